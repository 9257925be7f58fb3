#!/usr/bin/env bash
# Installs what is missing, builds tavrin, and runs it on samples made here by
# independent tools: it lists what it supports and describes a WAV file and an
# MPEG program stream. (Conversions join this demo as the pipeline lands.)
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
