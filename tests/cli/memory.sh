#!/bin/bash
# Peak memory of the program stays under 256 MB on every fuzz corpus file and on the inputs
# that ask for the most: sequence headers damaged to announce huge pictures, a real 1920x1088
# stream, headers of other formats claiming huge sizes. Each file is described (-i alone) and
# decoded to the null output, under /usr/bin/time. Under AddressSanitizer the same bound holds
# with the allocator's quarantine of freed blocks kept at 16 MB (its default, 256 MB, would
# alone fill it); the shadow memory counts.
set -u
prog="$1"
corpus="$(cd "$(dirname "$0")/../../fuzz/corpus" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
[ -x /usr/bin/time ] || { echo "SKIP: /usr/bin/time missing"; exit 77; }
command -v python3 > /dev/null || { echo "SKIP: python3 missing"; exit 77; }
cd "$tmp" || exit 1

limit_kb=$((256 * 1024))
if grep -q "__asan_init" "$prog" 2> /dev/null; then
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
fi

# Made here: small files whose headers claim the largest pictures.
cat > make.py << 'EOF'
import sys
def seq(w, h, ext_w=0, ext_h=0, mpeg2=False, chroma=1):
    # A sequence header (and extension) of w x h, then a GOP, an I picture and slices of noise.
    hdr = bytes([0, 0, 1, 0xB3, (w >> 4) & 0xFF, ((w & 15) << 4) | ((h >> 8) & 15), h & 0xFF,
                 0x13, 0xFF, 0xFF, 0xE0, 0x18])
    if mpeg2:
        hdr += bytes([0, 0, 1, 0xB5, 0x14, 0x88 | (chroma << 1) | (ext_w >> 1),
                      ((ext_w & 1) << 7) | (ext_h << 5) | 1, 0, 0x01, 0x80])
    body = bytes([0, 0, 1, 0xB8, 0, 8, 0, 0x40, 0, 0, 1, 0, 0, 0x0F, 0xFF, 0xF8])
    if mpeg2:
        body += bytes([0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF3, 0x41, 0x80])
    seed = 7
    for row in range(1, 0xB0):
        noise = bytearray()
        for k in range(300):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            noise.append((seed >> 16) & 0xFF | 0x01)
        body += bytes([0, 0, 1, row]) + bytes([0x42]) + bytes(noise)
    return hdr + body
out = sys.argv[1]
open(out + '/huge_mpeg2.m2v', 'wb').write(seq(4094, 4094, 3, 3, True) * 3)        # 16382x16382
open(out + '/big_mpeg1.m1v', 'wb').write(seq(4094, 4094) * 3)
open(out + '/odd_mpeg2.m2v', 'wb').write(seq(4095, 4095, 3, 3, True) * 3)
open(out + '/big_444.m2v', 'wb').write(seq(4094, 4094, 0, 0, True, 3) * 3)
open(out + '/big_422.m2v', 'wb').write(seq(4094, 2900, 0, 0, True, 2) * 3)
open(out + '/huge.y4m', 'wb').write(b'YUV4MPEG2 W16382 H16382 F25:1 Ip C420jpeg\nFRAME\n' + bytes(900000))
open(out + '/wide.y4m', 'wb').write(b'YUV4MPEG2 W60000 H8 F25:1 Ip C444\nFRAME\n' + bytes(900000))
EOF
mkdir inputs
python3 make.py inputs
cat > patch.py << 'EOF'
# Rewrites the size of every sequence header and sequence extension of a stream.
import sys
d = bytearray(open(sys.argv[1], 'rb').read()); w, h = int(sys.argv[3]), int(sys.argv[4]); i = 0
while True:
    i = d.find(b'\x00\x00\x01', i)
    if i < 0 or i + 8 > len(d): break
    p = i + 4
    if d[i + 3] == 0xB3:
        d[p] = (w >> 4) & 0xFF; d[p + 1] = ((w & 15) << 4) | ((h >> 8) & 15); d[p + 2] = h & 0xFF
    elif d[i + 3] == 0xB5 and d[p] >> 4 == 1:
        d[p + 1] = (d[p + 1] & 0xFE) | ((w >> 13) & 1)
        d[p + 2] = (d[p + 2] & 0x1F) | (((w >> 12) & 1) << 7) | (((h >> 12) & 3) << 5)
    i += 4
open(sys.argv[2], 'wb').write(d)
EOF
if command -v mpeg2enc > /dev/null; then
    # Real pictures under damaged headers: every slice decodes and every macroblock is touched.
    python3 -c "
import sys
w, h = 352, 288
sys.stdout.buffer.write(b'YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\\n' % (w, h))
for k in range(12):
    sys.stdout.buffer.write(b'FRAME\\n' + bytes((i * 3 + (i // w) * 2 + k * 5) & 255 for i in range(w * h)) + bytes([128]) * (w * h // 2))
" > small.y4m
    mpeg2enc -f 0 -b 3000 -V 230 -o small.m1v < small.y4m > /dev/null 2>&1
    mpeg2enc -f 3 -b 3000 -o small.m2v < small.y4m > /dev/null 2>&1
    python3 patch.py small.m1v inputs/patched_4094.m1v 4094 4094
    python3 patch.py small.m2v inputs/patched_16382.m2v 16382 16382
    python3 patch.py small.m2v inputs/patched_4096.m2v 4096 4096
    python3 -c "
import sys
w, h = 1920, 1088
sys.stdout.buffer.write(b'YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n' % (w, h))
for k in range(3):
    sys.stdout.buffer.write(b'FRAME\n' + bytes((i * 7 + k * 5) & 255 for i in range(w)) * h + bytes([128]) * (w * h // 2))
" | mpeg2enc -f 3 --no-constraints -b 15000 -V 900 -o inputs/hd.m2v > /dev/null 2>&1
fi

worst=0
worst_file=
check() {   # check WHAT ARGS...
    local what="$1"
    shift
    /usr/bin/time -f %M -o mem "$prog" "$@" > /dev/null 2> err < /dev/null
    local kb
    kb=$(tail -n 1 mem)
    case "$kb" in '' | *[!0-9]*) fail "$what: no memory figure"; return ;; esac
    [ "$kb" -le "$limit_kb" ] || fail "$what: $((kb / 1024)) MB"
    if [ "$kb" -gt "$worst" ]; then worst=$kb; worst_file=$what; fi
    grep -q "AddressSanitizer\|runtime error" err && fail "$what: sanitizer report"
}

for f in "$corpus"/*/* inputs/*; do
    [ -f "$f" ] || continue
    check "describe $f" -i "$f"
    check "decode $f" -y -i "$f" -f null -
done
# The large pictures also through an output that stores them.
for f in inputs/*; do
    check "rawvideo $f" -y -i "$f" -vframes 2 -f rawvideo out.yuv
done
echo "peak memory: $((worst / 1024)) MB at most ($worst_file), limit $((limit_kb / 1024)) MB"
[ "$fails" -eq 0 ] && echo "memory: all passed"
exit $((fails > 0))
