#!/bin/bash
# A run that stops on an error after its outputs have started (here the AC-3 encoder gives up
# on loud noise at a rate far too low for it) still ends them: a program stream is whole packs
# holding every frame muxed so far, a TY recording gets its master chunks and description;
# the run exits 1. Judged by a52dec and the program's own readers.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi a52dec y4mcolorbars mpeg2enc python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# Two seconds of silence the encoder can code at 64 kbit/s, then noise it cannot (sox -R:
# the same noise every time).
sox -R -n -r 48000 -c 6 -b 16 quiet.wav trim 0 2
sox -R -n -r 48000 -c 6 -b 16 loud.wav synth 3 whitenoise 2> /dev/null
sox -R quiet.wav loud.wav audio.wav
y4mcolorbars -n 125 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
    mpeg2enc -f 8 -b 2000 -o v.m2v > /dev/null 2>&1

"$prog" -i audio.wav -acodec ac3 -ab 64k -f dvd out.mpg 2> err < /dev/null
rc=$?
grep -q "Audio encoding failed" err || fail "dvd: the encoder did not fail as this test needs"
[ $rc -eq 1 ] || fail "dvd: exit $rc, not 1"
size=$(stat -c %s out.mpg)
[ "$size" -gt 0 ] && [ $((size % 2048)) -eq 0 ] || fail "dvd: $size bytes is not whole packs"
"$prog" -i out.mpg -acodec copy -y back.ac3 2> err < /dev/null || fail "dvd: not readable back"
a52dec -o wav back.ac3 > back.wav 2> /dev/null || fail "dvd: a52dec refused the audio"
seconds=$(soxi -D back.wav 2> /dev/null || echo 0)
python3 -c "import sys; sys.exit(0 if float('$seconds') >= 1.95 else 1)" ||
    fail "dvd: $seconds s of audio kept, not the frames coded before the failure (1.98 s)"

"$prog" -i v.m2v -i audio.wav -map 0:0 -map 1:0 -vcodec copy -acodec ac3 -ab 64k out.ty \
    2> err < /dev/null
rc=$?
grep -q "Audio encoding failed" err || fail "ty: the encoder did not fail as this test needs"
[ $rc -eq 1 ] || fail "ty: exit $rc, not 1"
grep -q "Generating master chunk" err || fail "ty: no master chunks"
grep -aq '<?xml' out.ty || fail "ty: no description at the end"
"$prog" -i out.ty -vcodec copy -an -y back.m2v 2> err < /dev/null || fail "ty: not readable back"

[ $fails -eq 0 ] && echo "outputs after a fatal error: all passed"
exit $((fails > 0))
