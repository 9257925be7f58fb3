#!/bin/bash
# A program stream copy whose video ends long before its audio (and one whose audio ends
# long before its video): once a stream has ended the others stream on, so peak memory does
# not grow with the length of the tail, and every byte of both streams comes out. libmpeg2
# judges the pictures, mpg123 the audio, mplex makes the inputs.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in y4mcolorbars mpeg2enc mplex sox twolame mpeg2dec mpg123 python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
[ -x /usr/bin/time ] || { echo "SKIP: /usr/bin/time missing"; exit 77; }
slack_kb=1024
if grep -q "__asan_init" "$prog" 2> /dev/null; then
    # Freed blocks held back for checking would count as memory the program keeps; the
    # sanitizer's own bookkeeping still grows a little with the number of blocks.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"
    slack_kb=3072
fi
cd "$tmp" || exit 1

# 10 s of video; 200 s of 48 kHz audio at 192 kbit/s (576-byte frames of 24 ms), and the
# first 40 s of it cut at a frame boundary.
y4mcolorbars -n 250 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
    mpeg2enc -f 8 -o v10.m2v > /dev/null 2>&1
sox -n -r 48000 -c 2 -b 16 a.wav synth 200 sine 440 sine 660 gain -3 2> /dev/null
twolame -b 192 a.wav a200.mp2 > /dev/null 2>&1
head -c $((1667 * 576)) a200.mp2 > a40.mp2
head -c $((417 * 576)) a200.mp2 > a10.mp2
# 60 s of video: the 10 s stream six times over, without the inner sequence end codes.
python3 -c "
import sys
v = open('v10.m2v', 'rb').read()
body = v[:-4] if v.endswith(b'\0\0\1\xb7') else v
open('v60.m2v', 'wb').write(body * 5 + v)"
mplex -f 8 -o short_video.mpg v10.m2v a40.mp2 > /dev/null 2>&1
mplex -f 8 -o long_audio.mpg v10.m2v a200.mp2 > /dev/null 2>&1
mplex -f 8 -o long_video.mpg v60.m2v a10.mp2 > /dev/null 2>&1
for f in v10.m2v v60.m2v a40.mp2 a200.mp2 short_video.mpg long_audio.mpg long_video.mpg; do
    [ -s "$f" ] || { echo "SKIP: the tools did not make $f"; exit 77; }
done

# The payload of one stream id of a program stream, read from the standards' pack and PES
# layout (MPEG-1 and MPEG-2 headers).
cat > payload.py << 'EOF'
import sys
d = open(sys.argv[1], 'rb').read()
want = int(sys.argv[2], 16)
out = bytearray()
i = 0
while i + 4 <= len(d):
    if d[i:i + 3] != b'\0\0\1':
        i += 1
        continue
    c = d[i + 3]
    if c == 0xba:
        i += 14 + (d[i + 13] & 7) if d[i + 4] >> 6 == 1 else 12
        continue
    n = (d[i + 4] << 8) | d[i + 5]
    p, e = i + 6, i + 6 + n
    if c == want:
        if d[p] >> 6 == 2:
            p += 3 + d[p + 2]
        else:
            while d[p] == 0xff:
                p += 1
            if d[p] >> 6 == 1:
                p += 2
            p += {2: 5, 3: 10}.get(d[p] >> 4, 1)
        out += d[p:e]
    i = e
open(sys.argv[3], 'wb').write(out)
EOF

samples() { mpg123 -q -s "$1" 2> /dev/null | wc -c; }
pictures() { mpeg2dec $1 -o md5 "$2" 2> /dev/null | md5sum | cut -d' ' -f1; }
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1; }

# copy INPUT FORMAT M2V MP2: every picture and audio byte of the sources comes out.
copy() {
    local in=$1 f=$2 m2v=$3 mp2=$4 name="${1%.mpg}_$2"
    "$prog" -y -i "$in" -vcodec copy -acodec copy -f "$f" "$name.mpg" > /dev/null 2> err \
        || { fail "$name: exit $?: $(tail -1 err)"; return; }
    python3 payload.py "$name.mpg" c0 "$name.mp2"
    cmp -s "$name.mp2" "$mp2" || fail "$name: audio bytes differ from $mp2"
    [ "$(samples "$name.mp2")" = "$(samples "$mp2")" ] || fail "$name: decoded audio length"
    [ "$(pictures -s "$name.mpg")" = "$(pictures "" "$m2v")" ] \
        || fail "$name: pictures differ from $m2v"
}
for f in dvd mpeg; do
    copy short_video.mpg $f v10.m2v a40.mp2
    copy long_audio.mpg $f v10.m2v a200.mp2
    copy long_video.mpg $f v60.m2v a10.mp2
done

# 160 s more audio (3.8 MB, all of which a queue holding the tail would keep) may raise the
# peak by less than that, to the dvd, mpeg and TY writers and the null output alike.
for f in dvd mpeg ty null; do
    short=$(peak_kb "$prog" -y -i short_video.mpg -vcodec copy -acodec copy -f $f s.out)
    long=$(peak_kb "$prog" -y -i long_audio.mpg -vcodec copy -acodec copy -f $f l.out)
    [ -n "$short" ] && [ -n "$long" ] && [ "$long" -lt $((short + slack_kb)) ] \
        || fail "-f $f: peak memory $short KB with 30 s of audio after the video, $long KB with 190 s"
done

[ $fails -eq 0 ] || exit 1
echo "ok"
