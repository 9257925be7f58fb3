#!/bin/bash
# YUV4MPEG2 headers state the source's field order and chroma siting: interlaced MPEG-2 is
# It or Ib with C420mpeg2, progressive MPEG-2 Ip C420mpeg2, MPEG-1 Ip C420jpeg, a y4m source
# keeps its own, -deinterlace gives Ip. y4mscaler reads the header, and mpeg2enc given the
# y4m of an interlaced stream encodes it interlaced again.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in python3 mpeg2enc y4mscaler; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

cat > scene.py << 'EOF'
# A moving 4:2:0 scene whose odd lines lag half a picture (interlaced material).
import math, sys
name, w, h, n, il, chroma = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
with open(name, 'wb') as f:
    f.write(b'YUV4MPEG2 W%d H%d F25:1 I%s A1:1 C%s\n' % (w, h, il.encode(), chroma.encode()))
    for k in range(n):
        f.write(b'FRAME\n')
        f.write(bytes(int(128 + 60 * math.sin((i - 6 * (k + (j & 1) / 2)) / 7.0)) for j in range(h) for i in range(w)))
        f.write(bytes([110]) * (w // 2 * h // 2) + bytes([150]) * (w // 2 * h // 2))
EOF
# The progressive_frame bits of every picture coding extension of an elementary stream.
progressive_frames() {
    python3 -c "
import sys
d = open('$1', 'rb').read(); i = 0; out = ''
while True:
    i = d.find(b'\x00\x00\x01\xb5', i)
    if i < 0: break
    if d[i + 4] >> 4 == 8: out += str(d[i + 8] >> 7)
    i += 4
print(out)"
}

python3 scene.py tff.y4m 352 288 6 t 420jpeg
python3 scene.py bff.y4m 352 288 6 b 420jpeg
python3 scene.py prog.y4m 352 288 6 p 420jpeg
python3 scene.py paldv.y4m 352 288 3 b 420paldv
mpeg2enc -f 3 -b 3000 -I 1 -o tff.m2v < tff.y4m > /dev/null 2>&1 || fail "mpeg2enc tff"
mpeg2enc -f 3 -b 3000 -I 1 -o bff.m2v < bff.y4m > /dev/null 2>&1 || fail "mpeg2enc bff"
mpeg2enc -f 3 -b 3000 -I 0 -o prog.m2v < prog.y4m > /dev/null 2>&1 || fail "mpeg2enc progressive"
mpeg2enc -f 0 -b 3000 -V 230 -o prog.m1v < prog.y4m > /dev/null 2>&1 || fail "mpeg2enc MPEG-1"
[ "$(progressive_frames tff.m2v)" = 000000 ] || fail "mpeg2enc -I 1 made progressive frames"

# input, extra options, the interlace and chroma tags expected
while read -r input opts il chroma; do
    [ "$opts" = - ] && opts=
    out="out_$input$opts.y4m"
    # shellcheck disable=SC2086
    "$prog" -y -i "$input" $opts -f yuv4mpegpipe "$out" 2> err || { fail "$input $opts: exit $?"; continue; }
    header=$(head -n 1 "$out")
    case "$header" in
    *" I$il "*" C$chroma") ;;
    *) fail "$input $opts: '$header', expected I$il and C$chroma" ;;
    esac
done << 'EOF'
tff.m2v - t 420mpeg2
bff.m2v - b 420mpeg2
prog.m2v - p 420mpeg2
prog.m1v - p 420jpeg
tff.m2v -deinterlace p 420mpeg2
paldv.y4m - b 420paldv
tff.y4m - t 420jpeg
EOF

# y4mscaler reads the interlacing and the siting from the header.
"$prog" -y -i tff.m2v -f yuv4mpegpipe - 2> /dev/null | y4mscaler -v 2 > /dev/null 2> scaler.log
grep -q "interlace:  top-field-first" scaler.log || fail "y4mscaler: $(grep -m1 interlace scaler.log)"
grep -q "chroma:  4:2:0 MPEG-2" scaler.log || fail "y4mscaler: $(grep -m1 chroma: scaler.log)"
"$prog" -y -i bff.m2v -f yuv4mpegpipe - 2> /dev/null | y4mscaler -v 2 > /dev/null 2> scaler.log
grep -q "interlace:  bottom-field-first" scaler.log || fail "y4mscaler: $(grep -m1 interlace scaler.log)"

# mpeg2enc encodes our y4m of an interlaced stream as interlaced pictures.
"$prog" -y -i tff.m2v -f yuv4mpegpipe - 2> /dev/null | mpeg2enc -f 3 -b 3000 -o again.m2v > enc.log 2>&1
grep -q "Interlaced input - selecting interlaced encoding" enc.log || fail "mpeg2enc: $(grep -m1 -i interlace enc.log)"
[ "$(progressive_frames again.m2v)" = 000000 ] || fail "mpeg2enc re-encoded progressive frames: $(progressive_frames again.m2v)"

[ "$fails" -eq 0 ] && echo "y4m fields: all passed"
exit $((fails > 0))
