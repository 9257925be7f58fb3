#!/bin/bash
# The video stage when the decoded pictures change size or chroma format mid-stream: raw
# picture files (rawvideo, yuv4mpegpipe) stop with a message naming both, exit 1 and keep
# every whole picture written before; other outputs scale to the size they were opened with.
# The streams come from mpeg2enc (cut together as recorders and editors do) and, for 4:2:2,
# from a small hand-written intra stream; the sanitizer build runs the same commands.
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

cat > make.py << 'EOF'
import math, sys
def y4m(name, w, h, n, rate, seed):
    # A moving scene: sinusoids and a sliding block.
    with open(name, 'wb') as f:
        f.write(b'YUV4MPEG2 W%d H%d F%s Ip A1:1 C420jpeg\n' % (w, h, rate.encode()))
        sine = [int(50 * math.sin(i * 2 * math.pi / 256)) for i in range(256)]
        for k in range(n):
            f.write(b'FRAME\n')
            f.write(bytes(max(0, min(255, 128 + sine[(i * 3 + 5 * k + seed) & 255]
                                     + sine[(j * 4 - 3 * k) & 255] // 2
                                     + (90 if ((i - 4 * k) & 63) < 20 and ((j + k) % 48) < 24 else 0)))
                          for j in range(h) for i in range(w)))
            for p in range(2):
                f.write(bytes(128 + sine[(i + j * (p + 1) + 2 * k + seed) & 255] // 2
                              for j in range(h // 2) for i in range(w // 2)))

class Bits:
    def __init__(self): self.v, self.n, self.out = 0, 0, bytearray()
    def put(self, n, v):
        for b in range(n - 1, -1, -1):
            self.v = (self.v << 1) | ((v >> b) & 1); self.n += 1
            if self.n == 8: self.out.append(self.v); self.v, self.n = 0, 0
    def align(self):
        while self.n: self.put(1, 0)
    def code(self, c): self.align(); self.out += bytes([0, 0, 1, c])

def intra422(name, w, h, n):
    # MPEG-2 4:2:2 intra pictures: every block a DC of the predictor only (mid grey).
    b = Bits()
    b.code(0xB3); b.put(12, w); b.put(12, h); b.put(4, 1); b.put(4, 3)
    b.put(18, 20000); b.put(1, 1); b.put(10, 112); b.put(1, 0); b.put(1, 0); b.put(1, 0)
    b.code(0xB5); b.put(4, 1); b.put(8, 0x85); b.put(1, 1); b.put(2, 2); b.put(2, 0); b.put(2, 0)
    b.put(12, 0); b.put(1, 1); b.put(8, 0); b.put(1, 1); b.put(2, 0); b.put(5, 0)
    for k in range(n):
        b.code(0xB8); b.put(1, 0); b.put(5, 0); b.put(6, 0); b.put(1, 1); b.put(6, 0); b.put(6, k)
        b.put(1, 1); b.put(1, 0)
        b.code(0x00); b.put(10, 0); b.put(3, 1); b.put(16, 0xFFFF); b.put(1, 0)
        b.code(0xB5); b.put(4, 8); b.put(16, 0xFFFF); b.put(2, 0); b.put(2, 3)
        for bit in (0, 1, 0, 0, 0, 0, 0, 0, 1, 0): b.put(1, bit)
        for row in range((h + 15) // 16):
            b.code(row + 1); b.put(5, 8); b.put(1, 0)
            for mb in range((w + 15) // 16):
                b.put(1, 1); b.put(1, 1)                  # increment 1, intra
                for blk in range(8):                      # 4 luma, 4 chroma blocks
                    if blk < 4: b.put(3, 0b100)           # luma DC size 0
                    else: b.put(2, 0b00)                  # chroma DC size 0
                    b.put(2, 0b10)                        # end of block
    b.code(0xB7)
    open(name, 'wb').write(b.out)

if sys.argv[1] == 'y4m': y4m(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], int(sys.argv[7]))
else: intra422(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
EOF
python3 make.py y4m a.y4m 352 288 8 25:1 0
python3 make.py y4m b.y4m 352 240 8 30000:1001 40
mpeg2enc -f 0 -b 3000 -V 230 -R 2 -o a.m1v < a.y4m > /dev/null 2>&1 || fail "mpeg2enc a"
mpeg2enc -f 0 -b 3000 -V 230 -R 2 -o b.m1v < b.y4m > /dev/null 2>&1 || fail "mpeg2enc b"
mpeg2enc -f 3 -b 4000 -R 2 -o a.m2v < a.y4m > /dev/null 2>&1 || fail "mpeg2enc a.m2v"
mpeg2enc -f 3 -b 4000 -R 2 -o b.m2v < b.y4m > /dev/null 2>&1 || fail "mpeg2enc b.m2v"
python3 make.py 422 c422.m2v 352 288 4
cat a.m1v b.m1v > ab.m1v
head -c 60000 a.m1v > cut.m1v && head -c 60000 b.m1v >> cut.m1v
cat a.m2v c422.m2v > chroma.m2v
cat a.m2v b.m2v > ab.m2v

# run STATUS NAME ARGS...: the exit status, stderr kept in NAME.err
run() {
    local status="$1" name="$2"
    shift 2
    "$prog" -y "$@" > /dev/null 2> "$name.err"
    local rc=$?
    [ "$rc" -eq "$status" ] || { fail "$name: exit $rc, expected $status"; tail -n 3 "$name.err"; }
    grep -q "AddressSanitizer\|runtime error" "$name.err" && fail "$name: sanitizer report"
}

# The first stream alone, as every raw output writes it.
run 0 a_raw -i a.m1v -f rawvideo a.yuv
run 0 a_y4m -i a.m1v -f yuv4mpegpipe a_alone.y4m
picture=$((352 * 288 * 3 / 2))
[ "$(stat -c %s a.yuv)" -eq $((8 * picture)) ] || fail "a.m1v: $(stat -c %s a.yuv) bytes of raw video"

# Whole streams one after the other: all eight pictures of the first, then a clear stop.
msg="the input pictures changed from 352x288 yuv420p to 352x240 yuv420p"
run 1 ab_raw -i ab.m1v -f rawvideo ab.yuv
grep -q "ab.yuv: $msg; rawvideo output cannot change its picture size or format, stopping after 8 pictures" \
    ab_raw.err || fail "ab -> rawvideo: $(grep -m1 changed ab_raw.err)"
cmp -s ab.yuv a.yuv || fail "ab -> rawvideo: not the first stream's pictures"
run 1 ab_y4m -i ab.m1v -f yuv4mpegpipe ab.y4m
grep -q "ab.y4m: $msg; yuv4mpegpipe output cannot change" ab_y4m.err || fail "ab -> y4m message"
cmp -s ab.y4m a_alone.y4m || fail "ab -> y4m: not the first stream's pictures"
# Outputs without a fixed picture size in a file go on, scaled to the size they opened with.
run 0 ab_null -i ab.m1v -f null -
grep -q "$msg; scaling them to 352x288 yuv420p" ab_null.err || fail "ab -> null: no scaling note"
run 0 ab_null_s -i ab.m1v -s 176x144 -f null -

# Stream analysis reads MPEG-2 past the change; the stream is still described, and its outputs
# opened, with the size it starts with.
"$prog" -i ab.m2v 2> ab_m2v.err
grep -q "Video: mpeg2video, yuv420p, 352x288," ab_m2v.err || fail "ab.m2v: $(grep -m1 Video: ab_m2v.err)"
run 1 ab_m2v_raw -i ab.m2v -f rawvideo ab_m2v.yuv
[ "$(stat -c %s ab_m2v.yuv)" -eq $((8 * picture)) ] || fail "ab.m2v -> rawvideo: $(stat -c %s ab_m2v.yuv) bytes"

# Streams cut mid-picture, as the report had them: the stop comes at whole pictures.
run 1 cut_raw -i cut.m1v -f rawvideo cut.yuv
size=$(stat -c %s cut.yuv)
[ $((size % picture)) -eq 0 ] && [ "$size" -gt 0 ] || fail "cut -> rawvideo: $size bytes"
run 1 cut_y4m -i cut.m1v -f yuv4mpegpipe cut.y4m
run 0 cut_null -i cut.m1v -f null -

# 4:2:0 then 4:2:2 at the same size.
run 1 chroma_raw -i chroma.m2v -f rawvideo chroma.yuv
grep -q "from 352x288 yuv420p to 352x288 yuv422p" chroma_raw.err || fail "4:2:2 -> rawvideo message"
[ "$(stat -c %s chroma.yuv)" -eq $((8 * picture)) ] || fail "4:2:2 -> rawvideo: $(stat -c %s chroma.yuv) bytes"
run 1 chroma_y4m -i chroma.m2v -f yuv4mpegpipe chroma.y4m
run 0 chroma_null -i chroma.m2v -f null -
# The hand-written 4:2:2 stream on its own decodes to mid grey (Y, then Cb and Cr at 176x288).
run 0 c422 -i c422.m2v -f rawvideo c422.yuv
python3 -c "
d = open('c422.yuv', 'rb').read()
assert len(d) == 4 * 352 * 288 * 2, len(d)
assert set(d) == {128}, sorted(set(d))[:4]
" || fail "4:2:2 stream: not four grey pictures"

[ "$fails" -eq 0 ] && echo "size changes: all passed"
exit $((fails > 0))
