#!/bin/bash
# -formats: four sections and the closing note on stdout, exit status 1.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
"$prog" -formats > "$tmp/out" 2> "$tmp/err"
rc=$?
[ "$rc" -eq 1 ] || fail "exit status $rc"
[ "$(tail -n +7 "$tmp/err")" = "" ] || fail "stderr beyond the banner"

# Sections in order, each ended by an empty line (the protocol list by its own line).
awk '
    /^File formats:$/ { s = "f"; print "F"; next }
    /^Codecs:$/ { s = "c"; print "C"; next }
    /^Supported file protocols:$/ { s = "p"; print "P"; next }
    /^Frame size, frame rate abbreviations:$/ { s = "a"; print "A"; next }
    s == "f" && $0 != "" && $0 !~ /^ [D ][E ] [^ ]/ { print "bad format line: " $0 }
    s == "c" && $0 != "" && $0 !~ /^ [D ][E ][VAS?][S ][D ][T ] [^ ]/ { print "bad codec line: " $0 }
' "$tmp/out" > "$tmp/shape"
printf 'F\nC\nP\nA\n' | diff -u - "$tmp/shape" || fail "section order or line shapes"

# Names in each list are distinct and ascending in byte order.
sed -n '/^File formats:$/,/^$/p' "$tmp/out" | sed '1d;$d' | cut -c5- | awk '{ print $1 }' \
    > "$tmp/names"
LC_ALL=C sort -u "$tmp/names" | cmp -s - "$tmp/names" || fail "file formats not sorted"
sed -n '/^Codecs:$/,/^$/p' "$tmp/out" | sed '1d;$d' | cut -c9- > "$tmp/names"
LC_ALL=C sort -u "$tmp/names" | cmp -s - "$tmp/names" || fail "codecs not sorted"

cat > "$tmp/tail" <<'EOF2'
Frame size, frame rate abbreviations:
 ntsc pal qntsc qpal sntsc spal film ntsc-film sqcif qcif cif 4cif

Note, the names of encoders and decoders do not always match, so there are
several cases where the above table shows encoder only or decoder only entries
even though both encoding and decoding are supported. For example, the h263
decoder corresponds to the h263 and h263p encoders, for file formats it is even
worse.
EOF2
sed -n '/^Frame size, frame rate abbreviations:$/,$p' "$tmp/out" | diff -u "$tmp/tail" - \
    || fail "closing note"
# The protocol line: " name:" per protocol, then the section ends.
proto=$(sed -n '/^Supported file protocols:$/{n;p}' "$tmp/out")
echo "$proto" | grep -Eq '^( [a-z0-9]+:)*$' || fail "protocol line: $proto"
[ "$(sed -n '/^Supported file protocols:$/{n;n;p}' "$tmp/out")" = "Frame size, frame rate abbreviations:" ] \
    || fail "protocol section end"
# An empty line separates the lists.
[ "$(grep -B1 -x 'Codecs:' "$tmp/out" | head -n 1)" = "" ] || fail "no empty line before Codecs:"
[ "$(grep -B1 -x 'Supported file protocols:' "$tmp/out" | head -n 1)" = "" ] \
    || fail "no empty line before protocols"
exit $status
