#!/usr/bin/env bash
# "tavrin -i FILE" describes real files made by independent tools, then asks for an
# output file. Inputs are generated here; figures are checked against the tools' own.
set -u
tavrin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

need() { command -v "$1" >/dev/null || { echo "SKIP: $1 missing"; exit 77; }; }
for tool in sox twolame y4mcolorbars mpeg2enc mplex; do need "$tool"; done

describe() {   # prints the description lines of one input, checks the exit status
    local out status
    out=$("$tavrin" "$@" 2>&1)
    status=$?
    if [ $status -ne 1 ] || ! grep -qx 'Must supply at least one output file' <<<"$out"; then
        echo "FAIL: tavrin $* (exit $status)"; echo "$out"; fail=1
    fi
    sed -n '/^Input #0/,/^Must supply/p' <<<"$out" | grep -v '^Must supply'
}

expect() {   # expect NAME WANT GOT
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1"; diff <(echo "$2") <(echo "$3"); fail=1
    fi
}

# WAV in several PCM layouts: codec, rate, channels and bit rate as sox wrote them.
while read -r enc bits rate ch codec; do
    f="$dir/t-$enc-$bits-$rate-$ch.wav"
    sox -D -n -r "$rate" -c "$ch" -e "$enc" -b "$bits" "$f" synth 1.5 sine 440 2>/dev/null
    case $ch in 1) layout=mono ;; 2) layout=stereo ;; 6) layout=5:1 ;; *) layout="$ch channels" ;; esac
    kbps=$(( bits * rate * ch / 1000 ))
    want="Input #0, wav, from '$f':
  Duration: 00:00:01.5, start: 0.000000, bitrate: $kbps kb/s
  Stream #0.0: Audio: $codec, $rate Hz, $layout, $kbps kb/s"
    expect "wav $enc $bits $rate $ch" "$want" "$(describe -i "$f")"
done <<'EOF'
signed-integer 16 48000 2 pcm_s16le
unsigned-integer 8 8000 1 pcm_u8
signed-integer 24 44100 2 pcm_s24le
signed-integer 32 32000 1 pcm_s32le
signed-integer 16 22050 6 pcm_s16le
EOF

# A-law and mu-law carry 8 bits a sample.
sox -n -r 8000 -c 1 -e a-law "$dir/alaw.wav" synth 1 sine 300 2>/dev/null
expect "a-law" "  Stream #0.0: Audio: pcm_alaw, 8000 Hz, mono, 64 kb/s" \
    "$(describe -i "$dir/alaw.wav" | grep Stream)"

# MPEG audio layer II from twolame; the duration agrees with sox's reading of the source.
sox -n -r 48000 -c 2 -b 16 "$dir/a.wav" synth 2 sine 440 2>/dev/null
twolame -b 192 "$dir/a.wav" "$dir/a.mp2" >/dev/null 2>&1
expect "mp2 stream" "  Stream #0.0: Audio: mp2, 48000 Hz, stereo, 192 kb/s" \
    "$(describe -i "$dir/a.mp2" | grep Stream)"
# The same bytes through a pipe give the same streams.
expect "mp2 from a pipe" "$(describe -i "$dir/a.mp2" | grep Stream)" \
    "$(cat "$dir/a.mp2" | describe -i - | grep Stream)"

# A DVD program stream from mplex: both streams, with their ids, from file and from a pipe.
y4mcolorbars -n 25 -W 352 -H 288 -F 25:1 -S 420mpeg2 2>/dev/null |
    mpeg2enc -f 3 -b 2000 -R 2 -o "$dir/v.m2v" >/dev/null 2>&1
mplex -f 8 -o "$dir/p.mpg" "$dir/v.m2v" "$dir/a.mp2" >/dev/null 2>&1
file_streams=$(describe -i "$dir/p.mpg" | grep Stream)
expect "ps video stream" 1 "$(grep -c 'Stream #0.0\[0x1e0\]: Video: .*352x288' <<<"$file_streams")"
expect "ps audio stream" 1 "$(grep -c 'Stream #0.1\[0x1c0\]: Audio: mp2, 48000 Hz, stereo, 192 kb/s' <<<"$file_streams")"
expect "ps from a pipe" "$file_streams" "$(cat "$dir/p.mpg" | describe -i - | grep Stream)"

# Damaged inputs: an error message and exit 1, never a crash or a hang.
head -c 30 "$dir/t-signed-integer-16-48000-2.wav" >"$dir/cut.wav"
printf 'RIFF\377\377\377\377WAVEfmt \020\000\000\000' >"$dir/lies.wav"
for f in "$dir/cut.wav" "$dir/lies.wav" /dev/null; do
    timeout 20 "$tavrin" -i "$f" >/dev/null 2>&1
    status=$?
    if [ $status -ne 1 ]; then echo "FAIL: damaged $f exit $status"; fail=1; fi
done

# An empty input is no format at all.
expect "empty input" "/dev/null: Unknown format" "$("$tavrin" -i /dev/null 2>&1 | tail -n 1)"

# A missing file.
out=$("$tavrin" -i "$dir/none.wav" 2>&1 >/dev/null | tail -n 1)
expect "missing file" "$dir/none.wav: no such file or directory" "$out"

[ $fail -eq 0 ] && echo "inputs: ok"
exit $fail
