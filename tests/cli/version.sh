#!/bin/bash
# The version block: after the banner on stderr, exit status 1, nothing on stdout.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$prog" -version > "$tmp/out" 2> "$tmp/err"
rc=$?
cat > "$tmp/want" <<'EOF2'
tavrin      SVN-r9509
libplinth   3212289
libsonvid  3352580
libconmux 3345409
EOF2
status=0
[ "$rc" -eq 1 ] || { echo "FAIL: exit status $rc"; status=1; }
[ ! -s "$tmp/out" ] || { echo "FAIL: stdout not empty"; status=1; }
tail -n +7 "$tmp/err" | diff -u "$tmp/want" - || { echo "FAIL: version block"; status=1; }
head -n 1 "$tmp/err" | grep -q '^tavrin version SVN-r9509, ' || { echo "FAIL: banner"; status=1; }
exit $status
