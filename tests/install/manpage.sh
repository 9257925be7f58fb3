#!/bin/bash
# The installed manual page renders with man and with groff -wall without a single warning,
# lists every option and setting that tavrin -h lists, and has the sections a user looks
# for: exit status, environment (TAVRIN_CPU_MASK) and files (-passlogfile, -x).
set -u
. "$(dirname "$0")/common.sh"
need cmake man groff zcat

root=$tmp/root
install_into "$root"
page=$root/usr/share/man/man1/tavrin.1.gz
[ -f "$page" ] || { fail "no manual page at ${page#$root}"; exit 1; }

# man-db's own check (as Debian's tools run it), then groff with every warning.
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" \
    > /dev/null 2> "$tmp/man.err"
[ -s "$tmp/man.err" ] && { fail "man --warnings:"; cat "$tmp/man.err"; }
zcat "$page" | groff -man -Tutf8 -wall > /dev/null 2> "$tmp/groff.err"
[ -s "$tmp/groff.err" ] && { fail "groff -wall:"; cat "$tmp/groff.err"; }

LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2> /dev/null | col -b > "$tmp/page.txt"
# Every "-name" line of the help (options, codec and container settings) and every value
# listed under a setting.
"$root/usr/bin/tavrin" -h 2> /dev/null > "$tmp/help.txt"
awk '/^-/ { print $1 } /^   [^ ]/ { print $1 }' "$tmp/help.txt" | sort -u > "$tmp/names"
[ "$(wc -l < "$tmp/names")" -gt 150 ] || fail "only $(wc -l < "$tmp/names") names in the help"
tr -s ' ,.()' '\n' < "$tmp/page.txt" | sort -u > "$tmp/words"
missing=$(comm -23 "$tmp/names" "$tmp/words")
[ -z "$missing" ] || fail "in the help but not in the manual page: $(echo $missing)"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "CODEC OPTIONS" "CONTAINER OPTIONS" EXAMPLES \
               "EXIT STATUS" ENVIRONMENT FILES; do
    grep -qx "$section" "$tmp/page.txt" || fail "no $section section"
done
sed -n '/^ENVIRONMENT$/,/^FILES$/p' "$tmp/page.txt" | grep -q TAVRIN_CPU_MASK ||
    fail "ENVIRONMENT does not name TAVRIN_CPU_MASK"
sed -n '/^FILES$/,/^SEE ALSO$/p' "$tmp/page.txt" > "$tmp/files"
grep -q -- '-passlogfile' "$tmp/files" && grep -q -- '-x' "$tmp/files" ||
    fail "FILES does not describe the -passlogfile and -x files"
sed -n '/^EXIT STATUS$/,/^ENVIRONMENT$/p' "$tmp/page.txt" | grep -qE '^ +255 +The run was ended by a signal' ||
    fail "EXIT STATUS does not give 255 for a signal"
# whatis finds the page's one-line description.
grep -A1 -x NAME "$tmp/page.txt" | grep -q 'tavrin - convert audio and video' ||
    fail "NAME line: $(grep -A1 -x NAME "$tmp/page.txt")"

[ "$fails" = 0 ] || exit 1
echo "manual page checked: $(wc -l < "$tmp/names") names of the help in it, no warning"
