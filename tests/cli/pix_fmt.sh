#!/bin/bash
# -pix_fmt list: the table on stdout, exit status 0.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
"$prog" -pix_fmt list > "$tmp/out" 2> "$tmp/err"
rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL: exit status $rc"; status=1; }
[ "$(head -n 1 "$tmp/out")" = "name       nb_channels depth is_alpha" ] \
    || { echo "FAIL: header line"; status=1; }
[ "$(wc -l < "$tmp/out")" -eq 38 ] || { echo "FAIL: expected 37 formats"; status=1; }
# A few rows, built independently from the table's values.
for row in "yuv420p 3 8 n" "rgb32 4 8 y" "monob 1 1 n" "pal8 4 8 y" "gray16le 1 16 n"; do
    set -- $row
    want=$(printf '%-10s      %1d        %2d      %c   ' "$1" "$2" "$3" "$4")
    grep -qxF -- "$want" "$tmp/out" || { echo "FAIL: row for $1"; status=1; }
done
# The last row is the last format.
[ "$(tail -n 1 "$tmp/out")" = "$(printf '%-10s      %1d        %2d      %c   ' gray16le 1 16 n)" ] \
    || { echo "FAIL: last row"; status=1; }
# Options after the listing are never reached.
"$prog" -pix_fmt list -bogus > /dev/null 2>&1 || { echo "FAIL: -pix_fmt list -bogus"; status=1; }
exit $status
