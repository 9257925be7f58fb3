#!/bin/bash
# TAVRIN_CPU_MASK=0 keeps every kernel to its portable version, and the output does not
# change: MPEG-2 video decoded to raw pictures and to RGB, MPEG audio layers II and III
# decoded and resampled, each run with the processor's extensions and without them.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in python3 mpeg2enc sox lame twolame; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# A moving, noisy scene, so that the transforms, the half-sample predictions and the
# short cuts all have work.
python3 - << 'EOF2'
import random
w, h, n = 176, 144, 10
random.seed(5)
with open('in.y4m', 'wb') as f:
    f.write(b'YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420mpeg2\n' % (w, h))
    for t in range(n):
        f.write(b'FRAME\n')
        f.write(bytes((x * 3 + y * 2 + 5 * t + random.randrange(24)) & 255
                      for y in range(h) for x in range(w)))
        f.write(bytes((128 + x - y + t) & 255 for y in range(h // 2) for x in range(w // 2)) * 2)
EOF2
mpeg2enc -f 3 -b 3000 -R 2 -o v.m2v < in.y4m > /dev/null 2>&1 || fail "mpeg2enc failed"
sox -n -r 44100 -c 2 -b 16 tone.wav synth 2 sine 440 sine 3000 > /dev/null 2>&1
lame --quiet -b 128 tone.wav a.mp3 || fail "lame failed"
twolame --quiet -b 192 tone.wav a.mp2 || fail "twolame failed"

# run NAME ARGS...: the same command with the full mask and with TAVRIN_CPU_MASK=0.
run() {
    local name=$1; shift
    "$prog" -v 2 -y "$@" "simd.$name" 2> simd.log || fail "$name: exit $?"
    TAVRIN_CPU_MASK=0 "$prog" -v 2 -y "$@" "plain.$name" 2> plain.log ||
        fail "$name (portable): exit $?"
    [ -s "plain.$name" ] || fail "$name: no output"
    cmp -s "simd.$name" "plain.$name" || fail "$name: portable and SIMD outputs differ"
}

run yuv -i v.m2v -f rawvideo
grep -q "video DSP table for cpu flags: none" plain.log ||
    fail "the mask did not reach the DSP table: $(grep 'DSP table' plain.log)"
grep "video DSP table for cpu flags:" simd.log | grep -q -v ": none" ||
    fail "without the mask the DSP table had no extensions: $(grep 'DSP table' simd.log)"
run rgb -i v.m2v -pix_fmt rgb24 -f rawvideo
run mp3.raw -i a.mp3 -ar 22050 -f s16le
run mp2.raw -i a.mp2 -f s16le

[ $fails -eq 0 ] || exit 1
echo "cpu_mask: all checks passed"
