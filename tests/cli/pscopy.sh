#!/bin/bash
# Stream copy of program streams as other tools write them, judged by libmpeg2, mediainfo,
# vcdimager and an independent reading of the outputs' timestamps:
# - pictures that share a PES packet (an mplex stream re-packed), copied into every muxer;
# - timestamps below zero (a dts before the first pts, a wrapped first dts, a copy after -ss);
# - the Video CD and Super VCD pack size, and audio a DVD cannot carry;
# - a long stretch of lost data in the middle of a recording.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in y4mcolorbars mpeg2enc mplex sox twolame lame mpeg2dec mediainfo vcdimager python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# Moving, noisy pictures: mpeg2enc gives them pictures of every type and size.
cat > moving.py << 'EOF'
import random, sys
w, h, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
out = sys.stdout.buffer
out.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A59:54 C420mpeg2\n" % (w, h))
rnd = random.Random(1)
noise = bytes(rnd.randrange(0, 40) for _ in range(w * h + 4096))
for k in range(n):
    row = bytes(((x + 3 * k) * 255 // w) & 0xFF for x in range(w)) * h
    nz = noise[(k * 7919) % 4096:][:w * h]
    out.write(b"FRAME\n" + bytes((a + b) & 0xFF for a, b in zip(row, nz)))
    out.write(bytes([(128 + k) & 0xFF]) * (w * h // 4) + bytes([(128 - k) & 0xFF]) * (w * h // 4))
EOF
python3 moving.py 480 576 50 | mpeg2enc -f 4 -a 2 -R 2 -o v4.m2v > /dev/null 2>&1
python3 moving.py 352 288 50 | mpeg2enc -f 8 -a 2 -R 2 -b 2000 -o v8.m2v > /dev/null 2>&1
y4mcolorbars -n 50 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null | mpeg2enc -f 1 -o v1.m1v > /dev/null 2>&1
y4mcolorbars -n 100 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null | mpeg2enc -f 8 -R 2 -o bars.m2v > /dev/null 2>&1
for r in 22050 44100 48000; do
    sox -n -r $r -c 2 -b 16 a$r.wav synth 4 sine 440 sine 660 gain -3 2> /dev/null
done
twolame -b 224 a44100.wav a44.mp2 > /dev/null 2>&1
twolame -b 192 a48000.wav a48.mp2 > /dev/null 2>&1
twolame -b 96 a22050.wav a22.mp2 > /dev/null 2>&1
lame -b 128 a44100.wav a44.mp3 > /dev/null 2>&1
mplex -f 4 -o svcd_in.mpg v4.m2v a44.mp2 > /dev/null 2>&1
mplex -f 8 -o dvd_in.mpg v8.m2v a48.mp2 > /dev/null 2>&1
mplex -f 1 -o vcd_in.mpg v1.m1v a44.mp2 > /dev/null 2>&1
mplex -f 8 -o bars.mpg bars.m2v a48.mp2 > /dev/null 2>&1
for f in v4.m2v v8.m2v v1.m1v bars.m2v a44.mp2 a48.mp2 a22.mp2 a44.mp3 svcd_in.mpg dvd_in.mpg \
    vcd_in.mpg bars.mpg; do
    [ -s "$f" ] || { echo "SKIP: the tools did not make $f"; exit 77; }
done

# Re-packs the video of a program stream (MPEG-2 PES headers) into new PES packets, each
# stamped, as ISO/IEC 13818-1 says, with the timestamps of the first picture whose start code
# begins in it: a negative N cuts a packet before every N-th picture start code (so sequence
# and GOP headers end the packet before their picture's), a positive N makes N-byte packets
# (that start inside pictures). Audio packets are kept. With a third argument every timestamp
# moves so that the first pts is 0 and the first dts wraps below it, to 2^33 - x.
cat > repack.py << 'EOF'
import sys
src = open(sys.argv[1], 'rb').read()
per = int(sys.argv[3])
rebase = len(sys.argv) > 4
def ts_read(b):
    return ((b[0] >> 1) & 7) << 30 | (b[1] << 7 | b[2] >> 1) << 15 | (b[3] << 7 | b[4] >> 1)
def ts_write(prefix, t):
    t &= (1 << 33) - 1
    return bytes([(prefix << 4) | ((t >> 29) & 0x0E) | 1, (t >> 22) & 0xFF, ((t >> 14) & 0xFE) | 1,
                  (t >> 7) & 0xFF, ((t << 1) & 0xFE) | 1])
video, stamps, audio = bytearray(), {}, []
i = 0
while i < len(src) - 3:
    if src[i:i + 3] != b'\0\0\1':
        i += 1
        continue
    c = src[i + 3]
    if c == 0xba:
        i += 14 + (src[i + 13] & 7)
        continue
    if c == 0xb9:
        break
    e = i + 6 + (src[i + 4] << 8 | src[i + 5])
    if c == 0xe0:
        flags, hl = src[i + 7], src[i + 8]
        data = src[i + 9 + hl:e]
        if flags & 0x80:
            pts = ts_read(src[i + 9:i + 14])
            dts = ts_read(src[i + 14:i + 19]) if flags & 0x40 else pts
            k = data.find(b'\0\0\1\0')
            if k >= 0:
                stamps[len(video) + k] = (pts, dts)
        video += data
    elif c == 0xc0:
        audio.append((len(video), src[i:e]))
    i = e
shift = 0
if rebase:
    shift = -stamps[min(stamps)][0]
    fix = lambda p: (p[0] + shift, p[1] + shift)
    stamps = {o: fix(p) for o, p in stamps.items()}
    def restamp(pkt):
        flags, out = pkt[7], bytearray(pkt)
        if flags & 0x80:
            out[9:14] = ts_write(3 if flags & 0x40 else 2, ts_read(pkt[9:14]) + shift)
        return bytes(out)
    audio = [(o, restamp(p)) for o, p in audio]
pics = []
k = video.find(b'\0\0\1\0')
while k >= 0:
    pics.append(k)
    k = video.find(b'\0\0\1\0', k + 4)
cuts = pics[-per::-per] + [len(video)] if per < 0 else None
out, scr, ai, pos = bytearray(), 0, 0, 0
def pack():
    global scr
    t = scr
    scr += 300
    out.extend(b'\0\0\1\xba' + bytes([0x44 | ((t >> 27) & 0x38) | ((t >> 28) & 3), (t >> 20) & 0xFF,
               ((t >> 12) & 0xF8) | 4 | ((t >> 13) & 3), (t >> 5) & 0xFF, ((t << 3) & 0xF8) | 4,
               1, 0x01, 0x89, 0xC3, 0xF8]))
while pos < len(video):
    end = min(pos + per, len(video)) if cuts is None else next(c for c in cuts if c > pos)
    end = min(end, pos + 65000)
    first = next((o for o in pics if pos <= o < end), None)
    hdr, flags = b'', 0
    if first in stamps:
        p, d = stamps[first]
        hdr, flags = (ts_write(3, p) + ts_write(1, d), 0xC0) if p != d else (ts_write(2, p), 0x80)
    body = bytes([0x81, flags, len(hdr)]) + hdr + bytes(video[pos:end])
    while ai < len(audio) and audio[ai][0] <= end:
        pack()
        out += audio[ai][1]
        ai += 1
    pack()
    out += b'\0\0\1\xe0' + len(body).to_bytes(2, 'big') + body
    pos = end
for _, a in audio[ai:]:
    pack()
    out += a
open(sys.argv[2], 'wb').write(out + b'\0\0\1\xb9')
EOF

# Reads the video timestamps of a program stream (MPEG-1 or MPEG-2 packets) or of a TY
# recording's video records: they must increase, and none may have wrapped (beyond 2^32,
# 13 hours). Prints the number of pictures.
cat > vts.py << 'EOF'
import sys
d = open(sys.argv[1], 'rb').read()
def ts(b):
    return ((b[0] >> 1) & 7) << 30 | (b[1] << 7 | b[2] >> 1) << 15 | (b[3] << 7 | b[4] >> 1)
def mpeg2_pes_ts(h):
    flags = h[1]
    if not flags & 0x80:
        return None
    return ts(h[8:13]) if flags & 0x40 else ts(h[3:8])
times, pictures = [], 0
if sys.argv[2] == 'ty':
    chunk = 131072
    for c in range(len(d) // chunk):
        ch = d[c * chunk:(c + 1) * chunk]
        if ch[:4] == b'\xf5\x46\x7a\xbd' or ch[:2] == b'\xff\xff' or ch[:16] == b'#' * 16:
            continue
        n = ch[0] | ch[1] << 8
        off = 4 + 16 * n
        for r in range(n):
            h = ch[4 + 16 * r:20 + 16 * r]
            size, sub, typ = h[0] << 12 | h[1] << 4 | h[2] >> 4, h[2] & 15, h[3]
            rec = ch[off:off + size]
            off += size
            if typ != 0xe0 or sub == 2:
                continue
            pictures += sub in (8, 10, 11)
            if rec[:4] == b'\0\0\1\xe0':
                t = mpeg2_pes_ts(rec[6:])
                if t is not None:
                    times.append(t)
else:
    i = 0
    while i < len(d) - 3:
        if d[i:i + 3] != b'\0\0\1':
            i += 1
            continue
        c = d[i + 3]
        if c == 0xba:
            i += 14 + (d[i + 13] & 7) if d[i + 4] >> 6 == 1 else 12
            continue
        e = i + 6 + (d[i + 4] << 8 | d[i + 5])
        if c == 0xe0:
            p = i + 6
            if d[p] >> 6 == 2:
                t, q = mpeg2_pes_ts(d[p:]), p + 3 + d[p + 2]
            else:
                while d[p] == 0xff:
                    p += 1
                if d[p] >> 6 == 1:
                    p += 2
                k = d[p] >> 4
                t = ts(d[p + 5:p + 10]) if k == 3 else ts(d[p:p + 5]) if k == 2 else None
                q = p + {2: 5, 3: 10}.get(k, 1)
            if t is not None:
                times.append(t)
            pictures += d[q:e].count(b'\0\0\1\0')
        i = e
bad = [(a, b) for a, b in zip(times, times[1:]) if b <= a]
if bad or not times or max(times) >= 1 << 32:
    sys.exit("timestamps %s, first faults %s" % (times[:8], bad[:3]))
print(pictures)
EOF

pictures_of() { mpeg2dec -s -o md5 "$1" 2> /dev/null | wc -l; }
# Video dts of a framecrc listing: they must increase; prints how many there are.
crc_dts() {
    awk -F', ' '$1 == 0 { if (n && $2 <= last) bad = 1; last = $2; n++ }
        END { if (bad || !n) exit 1; print n }' "$1"
}

# Pictures that share PES packets, into every muxer. The copy of the re-packed stream must be
# the copy of the stream it came from, byte for byte, when the video is copied alone: its
# pictures got the very timestamps the source stamped on each.
muxers="dvd svcd vcd mpeg vob ty framecrc"
ext() { case $1 in ty) echo ty ;; framecrc) echo txt ;; *) echo mpg ;; esac; }
for source in svcd_in dvd_in; do
    for m in $muxers; do
        "$prog" -y -i $source.mpg -vcodec copy -an -f "$m" "ref_${source}_$m.$(ext "$m")" \
            > /dev/null 2>&1 || fail "$source to $m: exit $?"
    done
    for per in -3 6000; do
        python3 repack.py $source.mpg rp.mpg $per || { fail "repack $source $per"; continue; }
        if [ $per -lt 0 ]; then
            packets=$(python3 -c "print(open('rp.mpg', 'rb').read().count(b'\0\0\1\xe0'))")
            [ "$packets" -le 20 ] || fail "$source: $packets video packets for 50 pictures"
        fi
        for m in $muxers; do
            name="$source $per to $m"
            out="rp_$m.$(ext "$m")"
            "$prog" -y -i rp.mpg -vcodec copy -acodec copy -f "$m" "$out" > /dev/null 2> err \
                || { fail "$name: exit $?: $(grep -i error err | head -2)"; continue; }
            case $m in
            framecrc) [ "$(crc_dts "$out")" = 50 ] || fail "$name: video dts" ;;
            ty) n=$(python3 vts.py "$out" ty) && [ "$n" = 50 ] || fail "$name: $n" ;;
            *)
                n=$(python3 vts.py "$out" ps) || fail "$name: $n"
                [ "$(pictures_of "$out")" = 50 ] || fail "$name: libmpeg2 pictures"
                [ "$(mediainfo --Inform='Video;%FrameCount%' "$out")" = 50 ] \
                    || fail "$name: mediainfo: $(mediainfo --Inform='Video;%FrameCount%' "$out")"
                ;;
            esac
            "$prog" -y -i rp.mpg -vcodec copy -an -f "$m" "v_$out" > /dev/null 2>&1
            cmp -s "v_$out" "ref_${source}_$m.$(ext "$m")" || fail "$name: timestamps differ"
        done
    done
done

# A copy of a copy is the copy: this program's packs are read back with the timestamps they
# were written with, also where a picture's headers end one pack and its picture starts the
# next one (black pictures of 2 KB in 2290-byte packs have such a pack).
python3 -c "
import sys
o = open('black.y4m', 'wb')
o.write(b'YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420mpeg2\n')
for k in range(100):
    o.write(b'FRAME\n' + bytes([16]) * (352 * 288) + bytes([128]) * (352 * 144))
"
mpeg2enc -f 8 -R 2 -g 6 -G 6 -o black.m2v < black.y4m > /dev/null 2>&1
"$prog" -y -i black.m2v -vcodec copy -f svcd -packetsize 2290 black1.mpg > /dev/null 2>&1
"$prog" -y -i black1.mpg -vcodec copy -f svcd -packetsize 2290 black2.mpg > /dev/null 2> err \
    || fail "copy of a copy: exit $?: $(grep -i error err | head -1)"
cmp -s black1.mpg black2.mpg || fail "copy of a copy differs"

# Timestamps below zero. A dts before the first pts shows as negative in framecrc...
"$prog" -y -i dvd_in.mpg -vcodec copy -an -f framecrc fc.txt > /dev/null 2>&1
[ "$(head -1 fc.txt | cut -d, -f2)" = " -3600" ] || fail "framecrc: first dts $(head -1 fc.txt)"
# ... also when the file holds it wrapped (first pts 0, first dts 2^33 - 3600), and a program
# stream copy moves such a start later rather than write wrapped times.
python3 repack.py dvd_in.mpg wrapped.mpg -1 rebase
"$prog" -y -i wrapped.mpg -vcodec copy -an -f framecrc fc.txt > /dev/null 2>&1
[ "$(head -1 fc.txt | cut -d, -f2)" = " -3600" ] || fail "wrapped: first dts $(head -1 fc.txt)"
crc_dts fc.txt > /dev/null || fail "wrapped: video dts do not increase"
for m in dvd ty; do
    "$prog" -y -i wrapped.mpg -vcodec copy -acodec copy -muxpreload 0 -f "$m" "w.$m" \
        > /dev/null 2>&1 || fail "wrapped to $m: exit $?"
done
python3 vts.py w.dvd ps > /dev/null || fail "wrapped to dvd: $(python3 vts.py w.dvd ps 2>&1)"
python3 vts.py w.ty ty > /dev/null || fail "wrapped to ty: $(python3 vts.py w.ty ty 2>&1)"
# After -ss the copy starts at the last timestamped packet before the target; these colour
# bars stamp only a few of their packets, so that lies more than the preload before it.
for m in dvd ty; do
    "$prog" -y -ss 1.7 -i bars.mpg -vcodec copy -acodec copy -f "$m" "ss.$m" > /dev/null 2>&1 \
        || fail "-ss to $m: exit $?"
done
python3 vts.py ss.ty ty > /dev/null || fail "-ss to ty: $(python3 vts.py ss.ty ty 2>&1)"
n=$(python3 vts.py ss.dvd ps) || fail "-ss to dvd: $n"
info=$(mediainfo --Inform="General;%Duration%" ss.dvd)
video=$(mediainfo --Inform="Video;%Duration%" ss.dvd)
own=$("$prog" -i ss.dvd 2>&1 | grep -o "Duration: [0-9:.]*, start: [0-9.]*")
python3 -c "
import sys
mi, video, own, n = int('$info'), int('$video'), '$own'.split(), int('${n:-0}')
h, m, s = own[1].rstrip(',').split(':')
dur, start = (int(h) * 3600 + int(m) * 60 + float(s)) * 1000, float(own[3]) * 1000
# The video runs from the landing picture to the end of the 4 s input, within a GOP (12
# pictures) of its pictures' time; the audio starts a little earlier. This program's own
# description of the file agrees.
ok = 4000 - 1700 - 100 <= video <= 4000 + 100 and abs(video - n * 40) <= 480 \
    and start < 1000 and abs(dur - mi) <= 500
sys.exit(0 if ok else 1)" || fail "-ss copy: mediainfo $info ms, video $video ms, $n pictures, \
described as $own"

# Video CD and Super VCD packs are 2324 bytes unless a size is given.
"$prog" -y -i vcd_in.mpg -vcodec copy -acodec copy -f vcd vcd.mpg > /dev/null 2>&1
"$prog" -y -i svcd_in.mpg -vcodec copy -acodec copy -f svcd svcd.mpg > /dev/null 2>&1
for f in vcd:vcd2 svcd:svcd; do
    name=${f%%:*}
    [ $(($(stat -c %s $name.mpg) % 2324)) = 0 ] || fail "$name: not a whole number of packs"
    mkdir -p "img_$name"
    (cd "img_$name" && vcdimager -t "${f#*:}" "../$name.mpg" > log 2>&1) \
        || fail "vcdimager rejects $name.mpg: $(tail -2 "img_$name/log")"
    grep -qi "unaligned" "img_$name/log" && fail "vcdimager: $(grep -i unaligned "img_$name/log")"
done

# DVD-Video audio is 48 kHz layer II, AC-3 or LPCM: anything else is written with one
# warning for each stream.
"$prog" -y -i a44100.wav -acodec ac3 -ab 192k a44.ac3 > /dev/null 2>&1
while IFS='|' read -r what input acodec warnings; do
    "$prog" -y -i v8.m2v $input -map 0:0 -map 1:0 -vcodec copy $acodec -f dvd d.vob \
        > /dev/null 2> err || fail "dvd with $what: exit $?"
    [ "$(grep -c "is not DVD-Video audio" err)" = "$warnings" ] \
        || fail "dvd with $what: $(grep -c "is not DVD-Video audio" err) warnings, not $warnings"
    [ "$(pictures_of d.vob)" = 50 ] || fail "dvd with $what: pictures"
done << 'EOF'
48 kHz layer II|-i a48.mp2|-acodec copy|0
44.1 kHz layer II|-i a44.mp2|-acodec copy|1
22.05 kHz layer II|-i a22.mp2|-acodec copy|1
layer III|-i a44.mp3|-acodec copy|1
44.1 kHz AC-3|-i a44.ac3|-acodec copy|1
48 kHz LPCM|-i a48000.wav|-acodec pcm_s16be|0
44.1 kHz LPCM|-i a44100.wav|-acodec pcm_s16be|1
EOF
"$prog" -y -i v8.m2v -i a44.mp2 -i a22.mp2 -map 0:0 -map 1:0 -map 2:0 -vcodec copy \
    -acodec copy -f dvd d.vob -acodec copy -newaudio > /dev/null 2> err
[ "$(grep -c "is not DVD-Video audio" err)" = 2 ] || fail "two streams: $(grep "DVD-Video" err)"

# A megabyte of zeros in the middle: reported with its offset, and every picture is kept.
python3 -c "
d = open('svcd_in.mpg', 'rb').read()
i = d.find(b'\0\0\1\xba', len(d) // 2)
for name, size in (('gap.mpg', 1 << 20), ('biggap.mpg', 48 << 20)):
    open(name, 'wb').write(d[:i] + bytes(size) + d[i:])
print(i)" > gap_at
/usr/bin/time -f %M -o rss_gap "$prog" -y -i gap.mpg -vcodec copy -acodec copy -f svcd gap_out.mpg \
    > /dev/null 2> err || fail "gap: exit $?"
grep -q "no start code in the 1048576 bytes at offset $(cat gap_at): reading on" err \
    || fail "gap: $(grep -i "start code" err || echo no warning)"
[ "$(pictures_of gap_out.mpg)" = 50 ] || fail "gap: $(pictures_of gap_out.mpg) pictures"
/usr/bin/time -f %M -o rss_big "$prog" -y -i biggap.mpg -vcodec copy -acodec copy -f svcd \
    big_out.mpg > /dev/null 2>&1 || fail "48 MB gap: exit $?"
cmp -s gap_out.mpg big_out.mpg || fail "48 MB gap: another copy than after 1 MB"
[ $(($(tail -1 rss_big) - $(tail -1 rss_gap))) -lt 4096 ] \
    || fail "memory grows with the gap: $(tail -1 rss_gap) KB, $(tail -1 rss_big) KB"

[ "$fails" -eq 0 ] || { echo "$fails failure(s)"; exit 1; }
echo "all program stream copy checks passed"
