#!/bin/bash
# The video stage on raw pictures: crop and pad exact to the pixel, scaling against y4mscaler,
# frame duplication and dropping, input offsets, frame limits, pixel-format conversion, the
# statistics file and the pass-1 log.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in python3 y4mcolorbars y4mscaler; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

cat > y4m.py << 'EOF'
# YUV4MPEG2 reading and writing for the checks below.
import math, sys
CHROMA = {'420jpeg': (2, 2), '420mpeg2': (2, 2), '420paldv': (2, 2), '422': (2, 1),
          '444': (1, 1), 'mono': (0, 0)}
def read(name):
    data = open(name, 'rb').read()
    nl = data.index(b'\n')
    p = {t[0]: t[1:] for t in data[:nl].decode().split()[1:]}
    w, h = int(p['W']), int(p['H'])
    sx, sy = CHROMA[p.get('C', '420jpeg')]
    cw, ch = (w // sx, h // sy) if sx else (0, 0)
    frames, pos = [], nl + 1
    while pos < len(data):
        e = data.index(b'\n', pos)
        assert data[pos:pos + 5] == b'FRAME', 'bad frame header'
        planes, q = [], e + 1
        for pw, ph in ((w, h), (cw, ch), (cw, ch)):
            planes.append([data[q + r * pw:q + (r + 1) * pw] for r in range(ph)])
            q += pw * ph
        assert q <= len(data), 'short frame'
        frames.append(planes)
        pos = q
    return p, w, h, frames
def write(name, w, h, frames, rate='25:1'):
    with open(name, 'wb') as f:
        f.write(b'YUV4MPEG2 W%d H%d F%s Ip A1:1 C420jpeg\n' % (w, h, rate.encode()))
        for y, u, v in frames:
            f.write(b'FRAME\n' + y + u + v)
def psnr(a, b):
    err = sum((x - y) ** 2 for ra, rb in zip(a, b) for x, y in zip(ra, rb))
    n = sum(len(r) for r in a)
    return 99.0 if err == 0 else 10 * math.log10(255 * 255 * n / err)
EOF
py() { python3 -c "import sys; sys.path.insert(0, '.'); from y4m import *; $1"; }

# Ten numbered pictures: a smooth luma field whose brightness steps with the picture number,
# so every output picture tells which input picture it came from.
py "
frames = []
for n in range(10):
    y = bytes(min(255, 40 + n * 16 + (x + r) // 8) for r in range(96) for x in range(128))
    u = bytes(96 + (x * 64) // 64 for r in range(48) for x in range(64))
    v = bytes(160 - (r * 64) // 48 for r in range(48) for x in range(64))
    frames.append((y, u, v))
write('num.y4m', 128, 96, frames)
"
frame_ids() { py "print(' '.join(str((f[0][0][0] - 40) // 16) for f in read('$1')[3]))"; }

y4mcolorbars -n 3 -W 320 -H 240 -F 25:1 -S 420jpeg > bars.y4m 2> /dev/null

# Crop: each output plane is the input plane's window, byte for byte.
"$prog" -y -i bars.y4m -croptop 10 -cropbottom 20 -cropleft 32 -cropright 16 \
    -f yuv4mpegpipe crop.y4m 2> err || fail "crop: exit $?"
py "
p, w, h, fr = read('crop.y4m'); _, _, _, src = read('bars.y4m')
assert (w, h, len(fr)) == (272, 210, 3), (w, h, len(fr))
for out, ref in zip(fr, src):
    for k, (top, left) in enumerate(((10, 32), (5, 16), (5, 16))):
        for r, row in enumerate(out[k]):
            assert row == ref[k][r + top][left:left + len(row)], ('plane', k, 'row', r)
" || fail "crop: pixels or geometry differ"

# Pad: the bands carry the pad colour (green: Y 150, U 44, V 21), the inside the input.
"$prog" -y -i bars.y4m -padtop 8 -padbottom 4 -padleft 16 -padright 2 -padcolor 00FF00 \
    -f yuv4mpegpipe pad.y4m 2> err || fail "pad: exit $?"
py "
p, w, h, fr = read('pad.y4m'); _, _, _, src = read('bars.y4m')
assert (w, h) == (338, 252), (w, h)
for out, ref in zip(fr, src):
    for k, (t, l, colour) in enumerate(((8, 16, 150), (4, 8, 44), (4, 8, 21))):
        ih, iw = len(ref[k]), len(ref[k][0])
        for r, row in enumerate(out[k]):
            if t <= r < t + ih:
                assert row[l:l + iw] == ref[k][r - t], ('inside', k, r)
                band = row[:l] + row[l + iw:]
            else:
                band = row
            assert band == bytes([colour]) * len(band), ('band', k, r, band[:4])
" || fail "pad: bands or inside differ"

# Crop, scale and pad together: the scaled picture sits inside the pad bands.
"$prog" -y -i bars.y4m -croptop 40 -cropbottom 40 -s 160x80 -padtop 16 -padleft 32 \
    -padcolor 000000 -f yuv4mpegpipe all.y4m 2> err || fail "crop+scale+pad: exit $?"
py "
p, w, h, fr = read('all.y4m')
assert (w, h) == (192, 96), (w, h)
y = fr[0][0]
assert all(row == bytes(192) for row in y[:16]), 'top band'
assert all(row[:32] == bytes(32) for row in y[16:]), 'left band'
assert all(any(row[32:]) for row in y[16:]), 'no picture inside'
" || fail "crop+scale+pad: geometry or bands"

# Scaling a smooth picture agrees with y4mscaler.
"$prog" -y -i num.y4m -s 64x48 -f yuv4mpegpipe small.y4m 2> err || fail "scale: exit $?"
y4mscaler -O size=64x48 < num.y4m > ref.y4m 2> /dev/null
s=$(py "
_, w, h, a = read('small.y4m'); _, rw, rh, b = read('ref.y4m')
assert (w, h) == (rw, rh) == (64, 48), (w, h, rw, rh)
print(round(min(psnr(x[0], y[0]) for x, y in zip(a, b)), 1))
") || fail "scale: unreadable output"
echo "scale 128x96 -> 64x48: luma PSNR against y4mscaler ${s:-?} dB"
py "sys.exit(0 if float('${s:-0}') >= 35 else 1)" || fail "scale: PSNR ${s:-?} dB"

# A pixel-format change alone keeps the luma as it is.
"$prog" -y -i num.y4m -pix_fmt yuv422p -f yuv4mpegpipe p422.y4m 2> err || fail "422: exit $?"
py "
p, w, h, a = read('p422.y4m'); _, _, _, b = read('num.y4m')
assert p['C'] == '422' and len(a) == 10
assert all(x[0] == y[0] for x, y in zip(a, b)), 'luma changed'
assert len(a[0][1]) == 96 and len(a[0][1][0]) == 64, 'chroma size'
" || fail "yuv422p: conversion"

# Raw output: the picture bytes and nothing else.
"$prog" -y -i num.y4m -f rawvideo raw.yuv 2> err || fail "rawvideo: exit $?"
py "
_, w, h, fr = read('num.y4m')
want = b''.join(b''.join(b''.join(plane) for plane in f) for f in fr)
assert open('raw.yuv', 'rb').read() == want
" || fail "rawvideo: bytes differ from the pictures"

# Frame-rate changes under -vsync 1: 25 to 50 fps duplicates, 25 to 10 fps drops; with
# -vsync 0 every picture is written once whatever the rate.
check_ids() {   # name, expected ids, command words...
    local name="$1" want="$2"
    shift 2
    "$prog" -y -v 2 -i num.y4m "$@" -f yuv4mpegpipe o.y4m 2> err || fail "$name: exit $?"
    local got
    got=$(frame_ids o.y4m)
    [ "$got" = "$want" ] || fail "$name: pictures '$got', expected '$want'"
}
check_ids "r 50" "0 1 2 2 3 3 4 4 5 5 6 6 7 7 8 8 9 9" -r 50
tr '\r' '\n' < err | grep -q "Lsize=.* dup=16 drop=0" || fail "r 50: counters $(tr '\r' '\n' < err | tail -2)"
check_ids "r 10" "0 1 3 5 8" -r 10
tr '\r' '\n' < err | grep -q "dup=0 drop=5" || fail "r 10: counters"
check_ids "vsync 0" "0 1 2 3 4 5 6 7 8 9" -vsync 0 -r 50
check_ids "vframes" "0 1 2 3" -vframes 4

# An input offset of 0.2 s (5 pictures) is filled by repeating the first picture; -ss on
# the output side skips pictures before 0.2 s; -ss on the input side seeks there (raw and
# y4m demuxers seek to a picture).
"$prog" -y -itsoffset 0.2 -i num.y4m -f yuv4mpegpipe o.y4m 2> err || fail "itsoffset: exit $?"
[ "$(frame_ids o.y4m)" = "0 0 0 0 0 1 2 3 4 5 6 7 8 9" ] || fail "itsoffset: $(frame_ids o.y4m)"
"$prog" -y -i num.y4m -ss 0.2 -f yuv4mpegpipe o.y4m 2> err || fail "output -ss: exit $?"
[ "$(frame_ids o.y4m)" = "5 6 7 8 9" ] || fail "output -ss: $(frame_ids o.y4m)"
"$prog" -y -f rawvideo -s 128x96 -pix_fmt yuv420p -ss 0.2 -i raw.yuv -f yuv4mpegpipe o.y4m \
    2> err || fail "input -ss: exit $?"
[ "$(frame_ids o.y4m)" = "5 6 7 8 9" ] || fail "input -ss: $(frame_ids o.y4m)"
"$prog" -y -ss 0.2 -i num.y4m -f yuv4mpegpipe o.y4m 2> err || fail "y4m input -ss: exit $?"
[ "$(frame_ids o.y4m)" = "5 6 7 8 9" ] || fail "y4m input -ss: $(frame_ids o.y4m)"

# The statistics file gets one line per picture; pass 1 creates its log under the prefix.
"$prog" -y -i num.y4m -vstats_file stats.log -pass 1 -passlogfile plog \
    -f yuv4mpegpipe o.y4m 2> err || fail "vstats: exit $?"
[ "$(grep -c '^frame= *[0-9]* q= [0-9.]* f_size= *18432 s_size= *[0-9]*kB time= [0-9.]* br= *[0-9.]*kbits/s avg_br= *[0-9.]*kbits/s type= [IPB?]$' stats.log)" -eq 10 ] \
    || fail "vstats: $(head -2 stats.log)"
grep -q "^frame=    10 .* time= 0.400 " stats.log || fail "vstats: last line $(tail -1 stats.log)"
[ -f plog-0.log ] || fail "pass 1: no plog-0.log"

exit $((fails > 0))
