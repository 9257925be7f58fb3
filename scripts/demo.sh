#!/usr/bin/env bash
# Installs what is missing, builds tavrin, and runs real jobs with it on samples
# made here by independent tools: it describes a WAV file and an MPEG program
# stream, converts the WAV (rate and channels, MP2, AC-3), and copies the streams
# out of the program stream, decodes its video, remuxes it and writes it as a TiVo
# TY recording; independent decoders then read every result.
set -euo pipefail
cd "$(dirname "$0")/.."
TAVRIN_NO_32BIT=1 bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
ninja -C build/demo tavrin
tavrin=$(pwd)/build/demo/tavrin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "--- tavrin -version"
"$tavrin" -version || true
echo "--- tavrin -formats"
"$tavrin" -formats 2>/dev/null || true
echo "--- tavrin -pix_fmt list (first lines)"
"$tavrin" -pix_fmt list | head -n 6

echo "--- making samples: a stereo tone (sox), MPEG-2 video (mpeg2enc), MP2 (twolame), a DVD program stream (mplex)"
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 3 sine 440 sine 660 2>/dev/null
y4mcolorbars -n 75 -W 720 -H 576 -F 25:1 -S 420mpeg2 2>/dev/null |
    mpeg2enc -f 8 -b 6000 -R 2 -o "$work/video.m2v" >/dev/null 2>&1
twolame -b 192 "$work/tone.wav" "$work/tone.mp2" >/dev/null 2>&1
mplex -f 8 -o "$work/dvd.mpg" "$work/video.m2v" "$work/tone.mp2" >/dev/null 2>&1

for f in tone.wav tone.mp2 dvd.mpg; do
    echo "--- tavrin -i $f"
    "$tavrin" -i "$work/$f" 2>&1 | sed -n '/^Input/,$p' || true
done

echo "--- tavrin -i tone.wav -ar 22050 -ac 1 mono.wav"
"$tavrin" -y -i "$work/tone.wav" -ar 22050 -ac 1 "$work/mono.wav" 2>&1 | tail -n 2
soxi "$work/mono.wav" | grep -E 'Channels|Sample Rate|Duration'

echo "--- tavrin -i tone.wav -acodec mp2 -ab 192k tone2.mp2, checked by mpg123"
"$tavrin" -y -i "$work/tone.wav" -acodec mp2 -ab 192k "$work/tone2.mp2" 2>&1 | tail -n 1
mpg123 -t "$work/tone2.mp2" 2>&1 | grep -E 'Decoding of|MPEG' | tail -n 2

echo "--- tavrin -i tone.wav -acodec ac3 -ab 192k tone.ac3, checked by a52dec"
"$tavrin" -y -i "$work/tone.wav" -acodec ac3 -ab 192k "$work/tone.ac3" 2>&1 | tail -n 1
a52dec -o wav "$work/tone.ac3" >"$work/ac3.wav" 2>/dev/null
soxi "$work/ac3.wav" | grep -E 'Channels|Duration'

echo "--- tavrin -i dvd.mpg -vcodec copy -an video-copy.m2v (byte-identical to what mplex took in?)"
"$tavrin" -y -i "$work/dvd.mpg" -vcodec copy -an "$work/video-copy.m2v" 2>&1 | tail -n 1
cmp "$work/video-copy.m2v" "$work/video.m2v" && echo "identical: $(stat -c %s "$work/video.m2v") bytes"

echo "--- tavrin -i dvd.mpg -f yuv4mpegpipe decoded.y4m (MPEG-2 decoding; picture count against libmpeg2)"
"$tavrin" -y -i "$work/dvd.mpg" -an -f yuv4mpegpipe "$work/decoded.y4m" 2>&1 | tail -n 1
ours=$(python3 -c "import sys; print(open(sys.argv[1], 'rb').read().count(b'FRAME\\n'))" "$work/decoded.y4m")
theirs=$(mpeg2dec -s -o md5 "$work/dvd.mpg" 2>/dev/null | grep -c . || true)
echo "pictures: tavrin $ours, mpeg2dec $theirs"

echo "--- tavrin -i dvd.mpg -vcodec copy -acodec copy -f dvd remux.mpg (remux, read back by mediainfo)"
"$tavrin" -y -i "$work/dvd.mpg" -vcodec copy -acodec copy -f dvd "$work/remux.mpg" 2>&1 | tail -n 1
mediainfo --Inform='General;%Format%, %Duration% ms' "$work/remux.mpg"

echo "--- tavrin -i dvd.mpg -vcodec copy -acodec copy rec.ty (a TiVo recording)"
"$tavrin" -y -i "$work/dvd.mpg" -vcodec copy -acodec copy "$work/rec.ty" 2>&1 | tail -n 1
size=$(stat -c %s "$work/rec.ty")
echo "rec.ty: $size bytes, $((size / 131072)) chunks of 128 KiB, first chunk starts with $(head -c 4 "$work/rec.ty" | od -An -tx1 | tr -d ' ')"
echo "its description (size in KiB, times in seconds):"
tail -c 4096 "$work/rec.ty" | tr -d '#' | grep -a -o -E '<(Duration|StartTime|StopTime|StreamFileSize)>[^<]*' | head -n 6

echo "--- encoding: 20 s of a moving YUV4MPEG2 scene and a tone to -target ntsc-dvd, then to a TY recording"
# The scene: texture rows sliding at different speeds and a band moving down, made by python3
# on the fly, with 10:11 pixels (4:3); on a slow machine its pace bounds the speed shown.
cat > "$work/scene.py" <<'PY'
import math, sys
w, h, n = 720, 480, int(sys.argv[1])
out = sys.stdout.buffer
out.write(b'YUV4MPEG2 W%d H%d F30000:1001 Ip A10:11 C420jpeg\n' % (w, h))
base = bytes(max(16, min(235, int(128 + 60 * math.sin(i / 11.0) + 30 * math.sin(i / 3.7)))) for i in range(2 * w))
cbase = bytes(int(128 + 40 * math.sin(i / 13.0)) for i in range(w))
for t in range(n):
    out.write(b'FRAME\n')
    rows = []
    for j in range(h):
        k = (3 * t + (j // 16) * 5) % w
        r = base[k:k + w]
        rows.append(bytes(235 - (v >> 2) for v in r) if (j + 2 * t) % 64 < 8 else r)
    out.write(b''.join(rows))
    for p in range(2):
        out.write(b''.join(cbase[(t + j * (p + 1)) % (w // 2):(t + j * (p + 1)) % (w // 2) + w // 2] for j in range(h // 2)))
PY
sox -n -r 48000 -c 2 -b 16 "$work/tone20.wav" synth 20.02 sine 440 sine 660 gain -3 2>/dev/null
# The status line as the run ends: pictures, encoding speed in pictures per second, quantiser.
python3 "$work/scene.py" 600 |
    "$tavrin" -y -i - -i "$work/tone20.wav" -target ntsc-dvd "$work/encoded-dvd.mpg" 2>&1 |
    tr '\r' '\n' | grep '^frame=' | tail -n 1
mediainfo --Inform='Video;video: %Format% %Format_Version%, %Width%x%Height%, %FrameRate% fps, %DisplayAspectRatio/String%, up to %BitRate_Maximum% bit/s' "$work/encoded-dvd.mpg"
mediainfo --Inform='Audio;audio: %Format%, %SamplingRate% Hz, %BitRate% bit/s' "$work/encoded-dvd.mpg"
if command -v dvdauthor >/dev/null; then
    dvdauthor -o "$work/dvd" -t "$work/encoded-dvd.mpg" 2>&1 | grep -E '^(WARN|ERR)' || true
    echo "dvdauthor made" $(ls "$work/dvd/VIDEO_TS")
fi
python3 "$work/scene.py" 600 |
    "$tavrin" -y -i - -i "$work/tone20.wav" -vcodec mpeg2video -b 4000k -s 544x480 \
        -acodec mp2 -ab 192k "$work/encoded.ty" 2>&1 |
    tr '\r' '\n' | grep '^frame=' | tail -n 1
"$tavrin" -y -i "$work/encoded.ty" -vcodec copy -an "$work/encoded-ty.m2v" 2>/dev/null
printf '\0\0\1\267' >> "$work/encoded-ty.m2v"
echo "the TY recording's video: $(mpeg2dec -o md5 "$work/encoded-ty.m2v" 2>/dev/null | grep -c .) pictures decoded by mpeg2dec"
