#!/bin/bash
# Durations of bare MPEG video streams whose sequence header's bit rate tells nothing (the
# variable-rate marker 0x3FFFF) or the wrong thing (far below or above what the stream holds):
# taken from the GOP time codes and the pictures after the last GOP, and judged against the
# picture count over the frame rate (and mediainfo, where it reports one), within one GOP.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in python3 mpeg2enc; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

cat > tools.py << 'EOF'
import math, sys
def scene(name, w, h, n, rate):
    # A moving, noisy scene: the coded size of a picture varies a lot.
    with open(name, 'wb') as f:
        f.write(b'YUV4MPEG2 W%d H%d F%s Ip A1:1 C420jpeg\n' % (w, h, rate.encode()))
        sine = [int(50 * math.sin(i * 2 * math.pi / 256)) for i in range(256)]
        seed = 1
        for k in range(n):
            f.write(b'FRAME\n')
            row = bytearray()
            for j in range(h):
                for i in range(w):
                    seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                    row.append(max(0, min(255, 128 + sine[(i * 3 + 5 * k) & 255] + sine[(j * 4 - 3 * k) & 255] // 2 + (seed >> 27) - 8)))
            f.write(row)
            f.write(bytes([128]) * (w * h // 2))
def rate(src, dst, value):
    # Every sequence header's 18-bit bit rate field set to value.
    d = bytearray(open(src, 'rb').read()); i = 0
    while True:
        i = d.find(b'\x00\x00\x01\xb3', i)
        if i < 0: break
        p = i + 4
        d[p + 4] = (value >> 10) & 0xFF; d[p + 5] = (value >> 2) & 0xFF
        d[p + 6] = (d[p + 6] & 0x3F) | ((value & 3) << 6); i += 4
    open(dst, 'wb').write(d)
def zero_time_codes(src, dst):
    d = bytearray(open(src, 'rb').read()); i = 0
    while True:
        i = d.find(b'\x00\x00\x01\xb8', i)
        if i < 0: break
        d[i + 4] = d[i + 4] & 0x80; d[i + 5] = 0x08; d[i + 6] = 0; d[i + 7] &= 0x7F; i += 4
    open(dst, 'wb').write(d)
if sys.argv[1] == 'scene': scene(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
elif sys.argv[1] == 'rate': rate(sys.argv[2], sys.argv[3], int(sys.argv[4], 0))
else: zero_time_codes(sys.argv[2], sys.argv[3])
EOF
python3 tools.py scene pal.y4m 352 288 60 25:1
python3 tools.py scene ntsc.y4m 352 240 75 30000:1001
mpeg2enc -f 0 -b 3000 -V 230 -R 2 -o pal.m1v < pal.y4m > /dev/null 2>&1 || fail "mpeg2enc pal.m1v"
mpeg2enc -f 3 -b 3000 -R 2 -o pal.m2v < pal.y4m > /dev/null 2>&1 || fail "mpeg2enc pal.m2v"
mpeg2enc -f 3 -b 3000 -R 2 -o ntsc.m2v < ntsc.y4m > /dev/null 2>&1 || fail "mpeg2enc ntsc.m2v"
python3 tools.py rate pal.m1v vbr.m1v 0x3FFFF
python3 tools.py rate pal.m2v vbr.m2v 0x3FFFF
python3 tools.py rate ntsc.m2v vbr_ntsc.m2v 0x3FFFF
python3 tools.py rate pal.m1v low.m1v 1000         # 400 kbit/s announced for ~3 Mbit/s
python3 tools.py rate pal.m2v high.m2v 100000      # 40 Mbit/s announced
python3 tools.py zero vbr.m1v no_codes.m1v

# Milliseconds of the "Duration:" line of the description.
described_ms() {
    "$prog" -i "$1" 2>&1 | sed -n 's/.*Duration: \([0-9]*\):\([0-9]*\):\([0-9.]*\),.*/\1 \2 \3/p' |
        awk '{ printf "%d\n", (($1 * 60 + $2) * 60 + $3) * 1000 + 0.5 }'
}

# file, pictures, frame rate numerator and denominator, GOP length in pictures
while read -r file pictures num den gop; do
    want=$((pictures * 1000 * den / num))
    slack=$((gop * 1000 * den / num))
    got=$(described_ms "$file")
    [ -n "$got" ] || { fail "$file: no duration"; continue; }
    [ $((got - want)) -le "$slack" ] && [ $((want - got)) -le "$slack" ] ||
        fail "$file: ${got} ms, $pictures pictures are $want ms"
    if command -v mediainfo > /dev/null; then
        theirs=$(mediainfo --Inform='General;%Duration%' "$file" | cut -d. -f1)
        if [ -n "$theirs" ]; then
            [ $((got - theirs)) -le "$slack" ] && [ $((theirs - got)) -le "$slack" ] ||
                fail "$file: ${got} ms, mediainfo ${theirs} ms"
        fi
    fi
done << 'EOF'
vbr.m1v 60 25 1 15
vbr.m2v 60 25 1 15
vbr_ntsc.m2v 75 30000 1001 15
low.m1v 60 25 1 15
high.m2v 60 25 1 15
pal.m2v 60 25 1 15
EOF

# Time codes that do not follow the pictures are not used: the rate estimate stands (for the
# variable-rate marker that is next to nothing, as before).
[ "$(described_ms no_codes.m1v)" -lt 100 ] || fail "no_codes.m1v: $(described_ms no_codes.m1v) ms"

[ "$fails" -eq 0 ] && echo "elementary stream durations: all passed"
exit $((fails > 0))
