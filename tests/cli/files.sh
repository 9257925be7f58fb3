#!/bin/bash
# File-name words, "--", and the -x description file.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

run() {
    "$prog" "$@" > "$tmp/out" 2> "$tmp/err"
    rc=$?
    tail -n +7 "$tmp/err" > "$tmp/msg"
}
no_output="Must supply at least one output file"

# After "--" every word is a file name, even one that looks like an option.
run -- -y
[ "$rc" -eq 1 ] || fail "-- -y: exit $rc"
[ "$(cat "$tmp/msg")" = "Unable for find a suitable output format for '-y'" ] \
    || fail "-- -y: $(cat "$tmp/msg")"
run -- -bogus
[ "$(cat "$tmp/msg")" = "Unable for find a suitable output format for '-bogus'" ] \
    || fail "-- -bogus: $(cat "$tmp/msg")"
# A lone "-" is standard output.
run -
[ "$(cat "$tmp/msg")" = "Unable for find a suitable output format for 'pipe:'" ] \
    || fail "-: $(cat "$tmp/msg")"
# Options before "--" still count.
run -bogus 1 -- x
[ "$(cat "$tmp/msg")" = "$prog: unrecognized option '-bogus'" ] || fail "-bogus --"

# A missing -x file is reported on stdout and parsing goes on.
run -x "$tmp/missing.xml"
[ "$rc" -eq 1 ] || fail "-x missing: exit $rc"
[ "$(cat "$tmp/out")" = "could not open '$tmp/missing.xml'" ] || fail "-x missing: stdout"
[ "$(cat "$tmp/msg")" = "$no_output" ] || fail "-x missing: stderr $(cat "$tmp/msg")"

# A file up to 16384 bytes is taken whole; a larger one is refused, never cut.
head -c 16384 /dev/zero | tr '\0' 'x' > "$tmp/full.xml"
run -x "$tmp/full.xml"
[ ! -s "$tmp/out" ] || fail "-x full: stdout"
[ "$(cat "$tmp/msg")" = "$no_output" ] || fail "-x full: $(cat "$tmp/msg")"
run -x "file:$tmp/full.xml"
[ "$(cat "$tmp/msg")" = "$no_output" ] || fail "-x file:: $(cat "$tmp/msg")"
printf 'y' >> "$tmp/full.xml"
run -x "$tmp/full.xml"
[ "$rc" -eq 1 ] || fail "-x big: exit $rc"
[ "$(cat "$tmp/msg")" = "XML file '$tmp/full.xml' is larger than 16384 bytes" ] \
    || fail "-x big: $(cat "$tmp/msg")"
# A pipe delivers in pieces; every piece is kept.
mkfifo "$tmp/fifo"
( printf '<a>'; sleep 0.2; printf '</a>' ) > "$tmp/fifo" &
run -x "$tmp/fifo"
wait
[ "$(cat "$tmp/msg")" = "$no_output" ] || fail "-x fifo: $(cat "$tmp/msg")"
# An empty file is fine too.
: > "$tmp/empty.xml"
run -x "$tmp/empty.xml"
[ "$(cat "$tmp/msg")" = "$no_output" ] || fail "-x empty: $(cat "$tmp/msg")"

# A directory opens but cannot be read: reported, and parsing goes on.
run -x "$tmp"
[ ! -s "$tmp/out" ] || fail "-x dir: stdout"
[ "$(cat "$tmp/msg")" = "could not read '$tmp'
$no_output" ] || fail "-x dir: $(cat "$tmp/msg")"

# Without an input the run cannot start.
run -i
[ "$(cat "$tmp/msg")" = "$prog: missing argument for option '-i'" ] || fail "-i alone"

[ "$fails" -eq 0 ] || exit 1
echo "files: ok"
