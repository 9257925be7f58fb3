#!/bin/bash
# Reading TY recordings back, judged by libmpeg2, mediainfo and dvdauthor against the program
# streams the recordings were made from:
# - elementary streams come back byte for byte (video up to the writer's padding to 4 bytes);
# - a DVD copy decodes to the source's pictures and is accepted by dvdauthor;
# - the description matches what mediainfo says of the source; decoding matches the source's;
# - recordings from pipes, read from pipes; -ss through the master chunks;
# - the probe tells recordings from every other kind of input made here.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in y4mcolorbars mpeg2enc mplex sox twolame mpeg2dec mediainfo dvdauthor python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# MPEG video split at its start codes; each unit without trailing zero bytes, which are
# stuffing before a start code (the writer pads each record to 4 bytes with them). The source's
# sequence end code is not recorded: the writer drops a packet that holds only that code.
cat > units.py << 'EOF'
import sys
def units(b):
    starts, j = [], b.find(b"\0\0\1")
    while j >= 0:
        starts.append(j)
        j = b.find(b"\0\0\1", j + 3)
    out = []
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(b)
        u = b[s:e].rstrip(b"\0")
        out.append(u if len(u) >= 4 else b[s:s + 4])
    return out
src, got = (units(open(f, "rb").read()) for f in sys.argv[1:3])
if src and src[-1] == b"\0\0\1\xb7" and len(got) == len(src) - 1:
    src = src[:-1]
if src != got:
    n = next((i for i, (x, y) in enumerate(zip(src, got)) if x != y), min(len(src), len(got)))
    sys.exit("unit %d of %d differs (%d units read)" % (n, len(src), len(got)))
EOF

y4mcolorbars -S 420mpeg2 -F 25:1 -A 59:54 -n 50 -W 352 -H 288 2> /dev/null | mpeg2enc -f 8 -o v8.m2v > /dev/null 2>&1
y4mcolorbars -S 420mpeg2 -F 25:1 -n 50 -W 352 -H 288 2> /dev/null | mpeg2enc -f 3 -b 3000 -R 2 -o v3.m2v > /dev/null 2>&1
# Noise at 15 Mbit/s: pictures of about 75 KB, so that records are split over chunks.
python3 -c "
import random, sys
o = sys.stdout.buffer; r = random.Random(5)
o.write(b'YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420mpeg2\n')
for i in range(50): o.write(b'FRAME\n' + r.randbytes(352 * 288 * 3 // 2))
" | mpeg2enc -f 3 -b 15000 -V 998 -o noise.m2v > /dev/null 2>&1
sox -n -r 48000 -c 2 -b 16 b.wav synth 2.0 sine 330 vol 0.5 2> /dev/null
twolame -b 192 b.wav b.mp2 > /dev/null 2>&1
"$prog" -i b.wav -acodec ac3 b.ac3 > /dev/null 2>&1
mplex -f 8 -o dvd.mpg v8.m2v b.mp2 > /dev/null 2>&1
mplex -f 3 -o gen.mpg v3.m2v b.mp2 > /dev/null 2>&1
mplex -f 8 -o ac3.mpg v8.m2v b.ac3 > /dev/null 2>&1
mplex -f 3 -o noise.mpg noise.m2v b.mp2 > /dev/null 2>&1
for f in v8.m2v v3.m2v noise.m2v b.mp2 b.ac3 dvd.mpg gen.mpg ac3.mpg noise.mpg; do
    [ -s $f ] || { echo "could not make $f"; exit 1; }
done

export VIDEO_FORMAT=PAL
for c in dvd:v8:mp2 gen:v3:mp2 ac3:v8:ac3 noise:noise:mp2; do
    IFS=: read -r name m2v audio <<< "$c"
    "$prog" -y -i $name.mpg -vcodec copy -acodec copy $name.ty > /dev/null 2>&1 || fail "$name: writing"
    "$prog" -y -i $name.ty -vcodec copy -an $name.m2v > /dev/null 2> err || fail "$name: video copy: $(tail -1 err)"
    grep -q "chunk" err && fail "$name: warnings: $(grep chunk err | head -2)"
    python3 units.py $m2v.m2v $name.m2v || fail "$name: video differs from the source's"
    "$prog" -y -i $name.ty -vn -acodec copy $name.$audio > /dev/null 2>&1 || fail "$name: audio copy"
    cmp -s b.$audio $name.$audio || fail "$name: $audio differs from the source's"

    # A DVD program stream: the same pictures as the source for libmpeg2, and dvdauthor takes it.
    "$prog" -y -i $name.ty -vcodec copy -acodec copy -f dvd $name.back.mpg > /dev/null 2>&1 || fail "$name: -f dvd"
    [ "$(mpeg2dec -s -o md5 $name.back.mpg 2> /dev/null)" = "$(mpeg2dec -s -o md5 $name.mpg 2> /dev/null)" ] ||
        fail "$name: the DVD copy decodes to other pictures than the source"
    [ "$(mediainfo --Inform='General;%Format%' $name.back.mpg)" = "MPEG-PS" ] || fail "$name: mediainfo on the DVD copy"
    # Only the pictures' own square pixels (the noise source) may earn a warning.
    rm -rf dvdout
    dvdauthor -o dvdout -t $name.back.mpg > da.log 2>&1 || fail "$name: dvdauthor: $(tail -2 da.log)"
    grep -i warn da.log | grep -qv "aspect ratio" &&
        fail "$name: dvdauthor warns: $(grep -i warn da.log | head -2)"

    # Decoding gives the source's pictures.
    "$prog" -y -i $name.ty -f yuv4mpegpipe $name.ty.y4m > /dev/null 2>&1
    "$prog" -y -i $name.mpg -f yuv4mpegpipe $name.ps.y4m > /dev/null 2>&1
    cmp -s $name.ty.y4m $name.ps.y4m || fail "$name: decoded pictures differ from the source's"

    # The description: what mediainfo says of the source program stream.
    "$prog" -i $name.ty > /dev/null 2> desc
    mi() { mediainfo --Inform="$1" $name.mpg; }
    read -r w h fps <<< "$(mi 'Video;%Width% %Height% %FrameRate%')"
    read -r rate channels <<< "$(mi 'Audio;%SamplingRate% %Channels%')"
    grep -q "Video: mpeg2video, yuv420p, ${w}x${h}," desc || fail "$name: video line: $(grep Video: desc)"
    grep -q "$(printf '%.2f' "$fps") fps" desc || fail "$name: frame rate, mediainfo says $fps: $(grep Video: desc)"
    # AC-3 is named by its decoder.
    want_audio="Audio: $([ $audio = ac3 ] && echo liba52 || echo $audio), $rate Hz, $([ "$channels" = 2 ] && echo stereo || echo "$channels channels")"
    grep -q "$want_audio" desc || fail "$name: audio line, want \"$want_audio\": $(grep Audio: desc)"
    "$prog" -i $name.mpg > /dev/null 2> desc_src
    [ "$(grep Stream desc)" = "$(grep Stream desc_src)" ] ||
        fail "$name: streams described otherwise than the source's: $(grep Stream desc)"
    python3 - "$(grep -o 'Duration: [0-9:.]*' desc)" "$(mi 'General;%Duration%')" << 'EOF' || fail "$name: duration"
import sys
h, m, s = sys.argv[1].split()[1].split(":")
ours, theirs = int(h) * 3600 + int(m) * 60 + float(s), int(sys.argv[2]) / 1000
if abs(ours - theirs) > 1:
    sys.exit("duration %.1f s, mediainfo %.3f s" % (ours, theirs))
EOF
done

# A recording written to a pipe (data chunks only), read from a file and from a pipe, and a
# file recording read from a pipe.
"$prog" -y -i noise.mpg -vcodec copy -acodec copy -f ty - 2> /dev/null > piped.ty
"$prog" -y -i piped.ty -vcodec copy -an piped.m2v > /dev/null 2> err || fail "pipe recording: $(tail -1 err)"
python3 units.py noise.m2v piped.m2v || fail "pipe recording: video"
"$prog" -y -i noise.mpg -vcodec copy -acodec copy -f ty - 2> /dev/null |
    "$prog" -y -i - -vn -acodec copy pipe.mp2 > /dev/null 2> err || fail "pipe to pipe: $(tail -1 err)"
cmp -s b.mp2 pipe.mp2 || fail "pipe to pipe: audio"
cat noise.ty | "$prog" -y -i - -vcodec copy -an fromcat.m2v > /dev/null 2> err || fail "file from a pipe"
grep -q "chunk" err && fail "file from a pipe: warnings: $(grep chunk err | head -2)"
python3 units.py noise.m2v fromcat.m2v || fail "file from a pipe: video"

# -ss: 30 s whose pictures each show their number as their brightness, so the first picture
# of the output tells where it started. It must be within one GOP (mpeg2enc's are at most
# 15 pictures) of 10 s.
python3 -c "
import sys
o = sys.stdout.buffer
o.write(b'YUV4MPEG2 W176 H144 F25:1 Ip A1:1 C420mpeg2\n')
for i in range(750): o.write(b'FRAME\n' + bytes([16 + i // 4]) * (176 * 144) + bytes([128]) * (176 * 72))
" | mpeg2enc -f 8 -b 1000 -o count.m2v > /dev/null 2>&1
sox -n -r 48000 -c 2 -b 16 c.wav synth 30 sine 440 vol 0.3 2> /dev/null
twolame -b 128 c.wav c.mp2 > /dev/null 2>&1
mplex -f 8 -o count.mpg count.m2v c.mp2 > /dev/null 2>&1
"$prog" -y -i count.mpg -vcodec copy -acodec copy count.ty > /dev/null 2>&1
"$prog" -y -ss 10 -i count.ty -an -vframes 1 -f yuv4mpegpipe first.y4m > /dev/null 2> err || fail "-ss 10: $(tail -1 err)"
python3 - << 'EOF' || fail "-ss 10"
d = open("first.y4m", "rb").read()
frame = d.index(b"FRAME\n") + 6
y = d[frame:frame + 176 * 144]
level = round(sum(y) / len(y))
first = (level - 16) * 4        # the picture number, to within the 4 that share a level
if not 250 - 15 - 3 <= first <= 250 + 15:
    raise SystemExit("-ss 10 starts at picture %d (%.2f s)" % (first, first / 25))
EOF

# The probe: recordings are TY, nothing else is.
"$prog" -y -i count.mpg -vcodec copy -acodec copy -f ty - 2> /dev/null > count_pipe.ty
for c in dvd.ty:ty ac3.ty:ty piped.ty:ty count_pipe.ty:ty dvd.mpg:mpeg gen.mpg:mpeg noise.mpg:mpeg \
         v8.m2v:mpegvideo b.mp2:mp3 b.ac3:ac3 b.wav:wav first.y4m:yuv4mpegpipe; do
    IFS=: read -r f want <<< "$c"
    got=$("$prog" -i $f 2>&1 | sed -n "s/^Input #0, \([^,]*\), from.*/\1/p")
    [ "$got" = "$want" ] || fail "$f is read as \"$got\", not \"$want\""
done

[ $fails -eq 0 ] || exit 1
echo "all TY reading checks passed"
