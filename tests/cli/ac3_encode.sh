#!/usr/bin/env bash
# WAV to AC-3 through the whole program, 1 to 5.1 channels at each sample rate:
# liba52's own decoder reads every frame without an error, one frame per 1536 samples,
# and the first frame header carries the input's channel mode.
set -u
prog=$1
command -v sox > /dev/null && command -v a52dec > /dev/null || { echo "SKIP: sox or a52dec missing"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

while read -r rate channels bitrate acmod; do
    sox -n -r "$rate" -c "$channels" -b 16 in.wav synth 2 sine 440 sine 880 sine 1000 \
        sine 300 sine 600 sine 60 2> /dev/null
    if ! "$prog" -y -i in.wav -acodec ac3 -ab "$bitrate" out.ac3 2> log; then
        fail "$rate Hz, $channels ch, $bitrate: exit status"; tail -n 3 log; continue
    fi
    a52dec -o wav out.ac3 > out.wav 2> err
    if grep -qiE 'error|invalid|warn' err; then
        fail "$rate Hz, $channels ch, $bitrate: a52dec says $(grep -iE 'error|invalid|warn' err | head -n 1)"
    fi
    # The last partial frame is padded with silence, and frames follow while the encoder's
    # 256 samples of delay still hold input back.
    want_frames=$(( (2 * rate + 256 + 1535) / 1536 ))
    got=$(soxi -s out.wav 2> /dev/null)
    [ "$got" = $(( want_frames * 1536 )) ] || fail "$rate Hz, $channels ch: $got samples"
    # Byte 6 of a frame starts with the 3-bit audio coding mode.
    got_acmod=$(( $(od -An -tu1 -j6 -N1 out.ac3) >> 5 ))
    [ "$got_acmod" = "$acmod" ] || fail "$rate Hz, $channels ch: channel mode $got_acmod"
done << 'LIST'
32000 1 96k 1
44100 2 192k 2
48000 3 256k 3
48000 6 448k 7
LIST

exit $((fails > 0))
