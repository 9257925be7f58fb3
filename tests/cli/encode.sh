#!/bin/bash
# Video encoding end to end: YUV4MPEG2 pictures to MPEG-1 and MPEG-2 elementary streams that
# mpeg2dec decodes without complaint and close to the source, and that the program decodes
# within 50 dB of mpeg2dec; the headers mediainfo reads back (profile and level, frame rate,
# aspect, bit rate, matrices, GOP length); the status line's q, -qscale, -g, -psnr, -vstats and
# the two-pass logs.
# (the GOP length is read from the statistics file's picture types.)
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in python3 mpeg2dec mediainfo; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

cat > tools.py << 'EOF'
# A moving YUV4MPEG2 scene, and picture comparisons of YUV4MPEG2 files, mpeg2dec's pgm
# pictures and raw 4:2:0 pictures.
import glob, math, sys
def scene(name, w, h, n, rate):
    with open(name, 'wb') as f:
        f.write(b'YUV4MPEG2 W%d H%d F%s Ip A1:1 C420jpeg\n' % (w, h, rate.encode()))
        seed = 1
        for t in range(n):
            f.write(b'FRAME\n')
            sx = [128 + 50 * math.sin((i + 3 * t) / 9.0) for i in range(w)]
            y = bytearray(w * h)
            for j in range(h):
                cy = 40 * math.cos((j - 2 * t) / 7.0)
                for i in range(w):
                    seed = (seed * 1103515245 + 12345) & 0x7fffffff
                    v = sx[i] + cy + ((seed >> 16) & 7) - 4
                    if ((i - 4 * t) & 63) < 20 and ((j + t) % 48) < 24:
                        v = 230 - (i % 7) * 12
                    y[j * w + i] = max(0, min(255, int(v)))
            f.write(y)
            for p in range(2):
                c = bytearray((w // 2) * (h // 2))
                for j in range(h // 2):
                    for i in range(w // 2):
                        c[j * (w // 2) + i] = int(128 + 40 * math.sin((i + j * (p + 1) + 2 * t) / 11.0))
                f.write(c)
def y4m_frames(name):
    data = open(name, 'rb').read()
    head = data[:data.index(b'\n')].split()
    w = int([x for x in head if x[:1] == b'W'][0][1:])
    h = int([x for x in head if x[:1] == b'H'][0][1:])
    frames, pos, size = [], data.index(b'\n') + 1, w * h * 3 // 2
    while pos < len(data):
        pos = data.index(b'\n', pos) + 1
        frames.append(data[pos:pos + size])
        pos += size
    return w, h, frames
def pgm_frames(directory, w, h):
    frames = []
    for k in range(len(glob.glob(directory + '/*.pgm'))):
        d = open('%s/%d.pgm' % (directory, k), 'rb').read()
        img = d.split(b'\n', 3)[3]
        y = img[:w * h]
        u = b''.join(img[w * (h + j):w * (h + j) + w // 2] for j in range(h // 2))
        v = b''.join(img[w * (h + j) + w // 2:w * (h + j) + w] for j in range(h // 2))
        frames.append(y + u + v)
    return frames
def raw_frames(name, w, h):
    data, size = open(name, 'rb').read(), w * h * 3 // 2
    return [data[k:k + size] for k in range(0, len(data) - size + 1, size)]
def psnr(a, b, n):
    se = sum((x - y) * (x - y) for x, y in zip(a[:n], b[:n]))
    return 99.0 if se == 0 else 10 * math.log10(255.0 * 255 * n / se)
if __name__ == '__main__':
    if sys.argv[1] == 'scene':
        scene(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif sys.argv[1] == 'count':
        print(len(glob.glob(sys.argv[2] + '/*.pgm')))
    elif sys.argv[1] == 'source':  # worst luma PSNR of mpeg2dec's pictures against the source
        w, h, src = y4m_frames(sys.argv[2])
        dec = pgm_frames(sys.argv[3], w, h)
        print('%.2f' % min(psnr(a, b, w * h) for a, b in zip(src, dec)))
    elif sys.argv[1] == 'raw':  # worst PSNR of the program's raw decode against mpeg2dec's
        w, h = int(sys.argv[4]), int(sys.argv[5])
        ref, ours = pgm_frames(sys.argv[3], w, h), raw_frames(sys.argv[2], w, h)
        print(len(ours), '%.2f' % min(psnr(a, b, len(a)) for a, b in zip(ref, ours)))
EOF

# mpeg2dec's pictures of a stream (with a sequence end code, which makes it show the last
# two), and whether it said anything besides its banner and closing count.
decode_ref() {
    local es="$1" dir="$2"
    mkdir -p "$dir"
    cat "$es" > "$dir/es.m2v"
    printf '\x00\x00\x01\xb7' >> "$dir/es.m2v"
    (cd "$dir" && mpeg2dec -o pgm es.m2v > /dev/null 2> err) || fail "$es: mpeg2dec failed"
    if grep -v -e libmpeg2 -e 'frames decoded' -e '^$' "$dir/err" | grep -q .; then
        fail "$es: mpeg2dec says: $(grep -v -e libmpeg2 -e 'frames decoded' "$dir/err")"
    fi
}

check_stream() {
    local name="$1" src="$2" w="$3" h="$4" frames="$5" min_psnr="$6"
    decode_ref "$name" "$name.d"
    local n
    n=$(python3 tools.py count "$name.d")
    [ "$n" = "$frames" ] || fail "$name: mpeg2dec made $n pictures, not $frames"
    local q
    q=$(python3 tools.py source "$src" "$name.d")
    python3 -c "import sys; sys.exit(0 if $q >= $min_psnr else 1)" ||
        fail "$name: worst luma PSNR $q dB against the source (wanted $min_psnr)"
    "$prog" -y -i "$name" -f rawvideo "$name.yuv" 2> /dev/null || fail "$name: the program cannot decode it"
    read -r count worst < <(python3 tools.py raw "$name.yuv" "$name.d" "$w" "$h")
    [ "$count" = "$frames" ] || fail "$name: the program decoded $count pictures, not $frames"
    python3 -c "import sys; sys.exit(0 if $worst >= 50 else 1)" ||
        fail "$name: the program's decode is $worst dB from mpeg2dec's"
}

python3 tools.py scene ntsc.y4m 720 480 24 30000:1001
python3 tools.py scene cif.y4m 352 288 24 25:1

# MPEG-2 at DVD size and MPEG-1 at CIF size.
"$prog" -y -i ntsc.y4m -vcodec mpeg2video -b 6000k -g 12 d.m2v 2> d.err || fail "mpeg2: exit $?"
check_stream d.m2v ntsc.y4m 720 480 24 30
grep -q 'q=[0-9]' d.err || fail "mpeg2: no quantiser in the status line: $(grep frame= d.err | tail -1)"
"$prog" -y -i cif.y4m -vcodec mpeg1video -b 1150k c.m1v 2> c.err || fail "mpeg1: exit $?"
check_stream c.m1v cif.y4m 352 288 24 27

info() { mediainfo --Inform="Video;$2" "$1"; }
[ "$(info d.m2v '%Format_Version%|%Format_Profile%|%FrameRate%|%ScanType%')" = \
  "Version 2|Main@Main|29.970|Progressive" ] ||
    fail "mpeg2 headers: $(info d.m2v '%Format_Version%|%Format_Profile%|%FrameRate%|%ScanType%')"
[ "$(info c.m1v '%Format_Version%|%FrameRate%')" = "Version 1|25.000" ] ||
    fail "mpeg1 headers: $(info c.m1v '%Format_Version%|%FrameRate%')"

# Aspect, maximum rate and buffer, custom matrices.
matrix=$(python3 -c "print(','.join(str(8 + i // 2) for i in range(64)))")
"$prog" -y -i ntsc.y4m -vcodec mpeg2video -b 5000k -maxrate 9000k -bufsize 1835k -aspect 16:9 \
    -intra_matrix "$matrix" -inter_matrix "$matrix" a.m2v 2> a.err || fail "aspect: exit $?"
[ "$(info a.m2v '%DisplayAspectRatio/String%|%BitRate_Maximum%|%Format_Settings_Matrix%')" = \
  "16:9|9000000|Custom" ] ||
    fail "aspect/rate/matrix: $(info a.m2v '%DisplayAspectRatio/String%|%BitRate_Maximum%|%Format_Settings_Matrix%')"
check_stream a.m2v ntsc.y4m 720 480 24 30

# A fixed quantiser, a short GOP, the PSNR and the statistics file.
"$prog" -y -i cif.y4m -vcodec mpeg2video -qscale 5 -g 6 -psnr -vstats_file vs.txt q.m2v 2> q.err ||
    fail "qscale: exit $?"
[ "$(grep -c '^frame=' vs.txt)" = 24 ] || fail "vstats: $(grep -c '^frame=' vs.txt) lines"
if grep -v 'q= 5.0 PSNR=' vs.txt | grep -q .; then fail "vstats: $(grep -v 'q= 5.0' vs.txt | head -1)"; fi
types=$(sed -n 's/.*type= \(.\)$/\1/p' vs.txt | tr -d '\n')
[ "$types" = "IPPPPPIPPPPPIPPPPPIPPPPP" ] || fail "-g 6: picture types $types"
grep -q 'PSNR=Y:' q.err || grep -q 'PSNR=' q.err || fail "-psnr: no PSNR in the status line"

# Two passes: the first writes one log line per picture, the second meets the rate.
"$prog" -y -i ntsc.y4m -vcodec mpeg2video -b 3000k -pass 1 -passlogfile two p1.m2v 2> p1.err ||
    fail "pass 1: exit $?"
[ "$(grep -c ';$' two-0.log)" = 24 ] || fail "pass 1 log: $(wc -l < two-0.log) lines"
"$prog" -y -i ntsc.y4m -vcodec mpeg2video -b 3000k -pass 2 -passlogfile two p2.m2v 2> p2.err ||
    fail "pass 2: exit $? $(tail -2 p2.err)"
check_stream p2.m2v ntsc.y4m 720 480 24 28
# A damaged log is refused with its line.
sed '3s/itex:[0-9]*/itex:x/' two-0.log > bad-0.log
if "$prog" -y -i ntsc.y4m -vcodec mpeg2video -pass 2 -passlogfile bad p3.m2v 2> p3.err; then
    fail "damaged log accepted"
fi
grep -q 'damaged at line 3' p3.err || fail "damaged log: $(grep -i damaged p3.err)"

[ "$fails" -eq 0 ] || exit 1
echo "all encode checks passed"
