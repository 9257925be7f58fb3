#!/bin/bash
# -target: norm detection and its messages, the picture size and rate of each norm, the audio
# settings of the disc presets, stream copy into a VCD, and the refusals.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox y4mcolorbars mpeg2enc mplex twolame mediainfo python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1
sox -n -r 44100 -c 2 -b 16 in.wav synth 1 sine 440 gain -3
y4mcolorbars -n 3 -W 64 -H 48 -F 30000:1001 -S 420jpeg > ntsc.y4m 2> /dev/null
y4mcolorbars -n 3 -W 64 -H 48 -F 25:1 -S 420jpeg > pal.y4m 2> /dev/null
y4mcolorbars -n 3 -W 64 -H 48 -F 15:1 -S 420jpeg > odd.y4m 2> /dev/null

# Norm detection: the prefix, the current rate, the inputs' video streams, in that order.
# Each case: input, options before -target, target, expected announcement ("" for none).
# The preset's video codec is replaced by rawvideo so that the pictures can be read back.
while IFS='|' read -r input pre target said header; do
    "$prog" -y -i "$input" $pre -target "$target" -vcodec rawvideo -f yuv4mpegpipe o.y4m 2> err
    rc=$?
    [ "$rc" -eq 0 ] || { fail "$input $pre -target $target: exit $rc: $(tail -1 err)"; continue; }
    got=$(grep "for target" err)
    [ "$got" = "$said" ] || fail "$input $pre -target $target: said '$got', expected '$said'"
    [ "$(head -1 o.y4m | cut -d' ' -f2-4)" = "$header" ] \
        || fail "$input $pre -target $target: header $(head -1 o.y4m)"
done << 'EOF'
pal.y4m||vcd|Assuming PAL for target.|W352 H288 F25:1
ntsc.y4m||vcd|Assuming NTSC for target.|W352 H240 F30000:1001
ntsc.y4m|-r 24|vcd|Assuming NTSC for target.|W352 H240 F30000:1001
odd.y4m|-r 25|svcd|Assuming PAL for target.|W480 H576 F25:1
ntsc.y4m||pal-dvd||W720 H576 F25:1
pal.y4m||ntsc-svcd||W480 H480 F30000:1001
pal.y4m||film-dvd||W720 H480 F24000:1001
pal.y4m|-v 0|dvd||W720 H576 F25:1
EOF

# No norm anywhere: the three-line explanation and exit 1.
"$prog" -y -i odd.y4m -target vcd o.mpg 2> err
rc=$?
[ "$rc" -eq 1 ] || fail "no norm: exit $rc"
[ "$(tail -3 err)" = 'Could not determine norm (PAL/NTSC/NTSC-Film) for target.
Please prefix target with "pal-", "ntsc-" or "film-",
or set a framerate with "-r xxx".' ] || fail "no norm: $(tail -3 err)"

# Refusals: an unknown preset is named without its prefix.
"$prog" -y -i in.wav -target pal-foo o.mpg 2> err
[ $? -eq 1 ] && [ "$(tail -1 err)" = "Unknown target: foo" ] || fail "pal-foo: $(tail -1 err)"
if ! "$prog" -formats 2> /dev/null | grep -q "^ .E dv "; then
    "$prog" -y -i in.wav -target ntsc-dv50 o.dv 2> err
    [ $? -eq 1 ] && [ "$(tail -1 err)" = "Unknown input or output format: dv" ] \
        || fail "dv without a dv muxer: $(tail -1 err)"
fi

# The presets' audio: VCD and SVCD layer II at 224 kbit/s and 44.1 kHz (VCD stereo), DVD
# AC-3 at 448 kbit/s and 48 kHz; the muxer is the disc's. The audio is read back out of the
# disc stream and described by mediainfo. (A disc needs video: the colour bars give it.)
sox -n -r 32000 -c 1 -b 16 mono.wav synth 1 sine 440 gain -3
while IFS='|' read -r target input general raw audio; do
    "$prog" -y -i pal.y4m -i "$input" -target "$target" o.mpg 2> err || { fail "$target: exit $?: $(tail -1 err)"; continue; }
    grep -q "^Output #0, $general, to 'o.mpg':" err || fail "$target: muxer: $(grep '^Output' err)"
    "$prog" -y -i o.mpg -acodec copy -f "$raw" o.audio 2> err || { fail "$target: read back: $(tail -1 err)"; continue; }
    got=$(mediainfo --Inform="Audio;%Format%|%BitRate%|%SamplingRate%|%Channels%" o.audio | tr -d '\n')
    [ "$got" = "$audio" ] || fail "$target audio: $got, expected $audio"
done << 'EOF'
pal-vcd|mono.wav|vcd|mp2|MPEG Audio|224000|44100|2
pal-svcd|in.wav|svcd|mp2|MPEG Audio|224000|44100|2
pal-dvd|in.wav|dvd|ac3|AC-3|448000|48000|2
EOF

# A program stream copied into a VCD: packs of 2324 bytes, the MPEG-1 video unchanged.
y4mcolorbars -n 25 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
    mpeg2enc -f 1 -b 1150 -o v.m1v > /dev/null 2>&1
sox -n -r 44100 -c 2 -b 16 a.wav synth 1 sine 440 gain -3
twolame -b 224 a.wav a.mp2 > /dev/null 2>&1
mplex -f 1 -o in.mpg v.m1v a.mp2 > /dev/null 2>&1
"$prog" -y -i in.mpg -target vcd -vcodec copy -acodec copy vcd.mpg 2> err \
    || fail "vcd copy: exit $?: $(tail -1 err)"
grep -q "^Assuming PAL for target.$" err || fail "vcd copy: no norm message"
python3 - << 'EOF' || fail "vcd copy: pack sizes"
import re
d = open('vcd.mpg', 'rb').read()
packs = [m.start() for m in re.finditer(b'\x00\x00\x01\xba', d)]
assert len(packs) > 10 and packs[0] == 0, len(packs)
assert {b - a for a, b in zip(packs, packs[1:])} == {2324}, 'pack spacing'
EOF
"$prog" -y -i vcd.mpg -vcodec copy -an back.m1v 2> /dev/null || fail "vcd copy: re-read exit $?"
cmp -s back.m1v v.m1v || fail "vcd copy: video bytes changed"

exit $((fails > 0))
