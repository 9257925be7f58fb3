#!/bin/bash
# A run in which an output receives no data at all (a start offset beyond the end of the
# input, an input without samples) says so and exits 1 instead of leaving an empty file as
# a success; a start offset inside the input still makes a file that readers accept.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi y4mcolorbars mpeg2enc mplex twolame mediainfo; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

sox -n -r 44100 -c 2 -b 16 in.wav synth 2 sine 440 gain -3
sox -n -r 44100 -c 2 -b 16 silent.wav trim 0 0
[ "$(soxi -s silent.wav)" = 0 ] || { echo "SKIP: sox made samples for an empty file"; exit 77; }

# expect_empty OUTPUT ARGS...: exit 1 with the message for output #0.
expect_empty() {
    local out=$1
    shift
    "$prog" -y "$@" "$out" 2> err
    local rc=$?
    [ "$rc" -eq 1 ] && [ "$(tail -1 err)" = "Output file #0 ($out) received no data" ] \
        || fail "$* $out: exit $rc, $(tail -1 err)"
}
expect_empty ss_in.wav -ss 10 -i in.wav
expect_empty ss_out.wav -i in.wav -ss 10
expect_empty none.wav -i silent.wav
expect_empty none.mp2 -i silent.wav -acodec mp2
expect_empty ss_out.raw -i in.wav -ss 3 -f s16le
# Up to the end is still a result.
"$prog" -y -i in.wav -ss 1.5 tail.wav 2> err || fail "-ss 1.5: exit $?"
[ "$(soxi -s tail.wav)" -gt 0 ] || fail "-ss 1.5: no samples"

# A program stream copied with a start offset: beyond the end nothing reaches the file, and
# mediainfo finds no stream in it; inside the input (seeking to the key frame before the
# offset), both streams are there.
y4mcolorbars -n 25 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
    mpeg2enc -f 3 -b 2000 -o v.m2v > /dev/null 2>&1
sox -n -r 48000 -c 2 a.wav synth 1 sine 440
twolame -b 192 a.wav a.mp2 > /dev/null 2>&1
mplex -f 8 -o p.mpg v.m2v a.mp2 > /dev/null 2>&1
streams() { mediainfo --Inform="General;%VideoCount%|%AudioCount%" "$1" | tr -d '\n'; }
expect_empty beyond.mpg -i p.mpg -ss 100 -vcodec copy -acodec copy
[ "$(streams beyond.mpg)" = "|" ] || fail "beyond.mpg: mediainfo sees $(streams beyond.mpg)"
"$prog" -y -ss 0.5 -i p.mpg -vcodec copy -acodec copy -f dvd inside.mpg 2> err \
    || fail "-ss 0.5 copy: exit $?"
[ "$(mediainfo --Inform='General;%Format%' inside.mpg | tr -d '\n')" = MPEG-PS ] &&
    [ "$(streams inside.mpg)" = "1|1" ] || fail "inside.mpg: mediainfo sees $(streams inside.mpg)"

exit $((fails > 0))
