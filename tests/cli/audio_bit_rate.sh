#!/bin/bash
# Audio bit rates: without -ab, MP2 and AC-3 get the rate a user of the codec would pick for
# the layout, say so in the stream mapping, and mediainfo reads that rate from the stream;
# an explicit -ab is kept; a rate below 1000 (kbit/s written without the k) is refused with
# the unit spelled out, before any file is written.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox mediainfo a52dec; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# codec sample-rate channels bit-rate
while read -r ext rate channels want; do
    [ -f "in-$rate-$channels.wav" ] ||
        sox -n -r "$rate" -c "$channels" -b 16 "in-$rate-$channels.wav" synth 0.5 sine 440 gain -6
    out="out-$rate-$channels.$ext"
    "$prog" -y -i "in-$rate-$channels.wav" "$out" 2> err || { fail "$out: exit $?"; continue; }
    got=$(mediainfo --Inform="Audio;%BitRate%|%SamplingRate%|%Channels%" "$out" | tr -d '\n')
    [ "$got" = "$want|$rate|$channels" ] || fail "$out: mediainfo reads $got, wanted $want"
    s=""; [ "$channels" -gt 1 ] && s=s
    grep -q "^  Stream #0.0 -> #0.0 (no -ab given: $((want / 1000)) kbit/s for $channels channel$s)$" err ||
        fail "$out: mapping line $(grep 'Stream #0.0 ->' err)"
done << 'EOF2'
mp2 48000 2 192000
mp2 44100 1 128000
mp2 32000 2 192000
mp2 24000 2 128000
mp2 22050 1 64000
ac3 48000 1 96000
ac3 44100 2 192000
ac3 48000 3 320000
ac3 48000 4 384000
ac3 48000 5 384000
ac3 48000 6 448000
ac3 32000 6 448000
ac3 24000 2 96000
EOF2
# The 5.1 stream decodes whole with an independent decoder (0.5 s is 15 frames and a part).
frames=$(a52dec -o null6 out-48000-6.ac3 2>&1 | grep -o '^[0-9]* frames decoded' | cut -d' ' -f1)
[ "${frames:-0}" -ge 15 ] || fail "5.1 ac3: a52dec decoded ${frames:-no} frames"

# An explicit -ab stays as given, even the old default, and the mapping adds nothing.
for ext in mp2 ac3; do
    "$prog" -y -i in-48000-2.wav -ab 64k "ab.$ext" 2> err || fail "-ab 64k $ext: exit $?"
    [ "$(mediainfo --Inform='Audio;%BitRate%' "ab.$ext" | tr -d '\n')" = 64000 ] || fail "-ab 64k $ext: rate"
    grep -q "^  Stream #0.0 -> #0.0$" err || fail "-ab 64k $ext: mapping $(grep 'Stream #0.0 ->' err)"
done
# PCM has no bit rate to choose.
"$prog" -y -i in-48000-2.wav pcm.wav 2> err || fail "pcm: exit $?"
grep -q "^  Stream #0.0 -> #0.0$" err || fail "pcm: mapping $(grep 'Stream #0.0 ->' err)"

# -ab 192 is 192 bit/s: refused for the compressed codecs with the unit, and nothing written.
for ext in mp2 ac3; do
    "$prog" -y -i in-48000-2.wav -ab 192 "low.$ext" 2> err
    rc=$?
    [ "$rc" -eq 1 ] && [ "$(tail -1 err)" = "Output file #0: audio bit rate 192 is in bit/s; for 192 kbit/s write -ab 192k" ] \
        || fail "-ab 192 $ext: exit $rc, $(tail -1 err)"
    [ ! -e "low.$ext" ] || fail "-ab 192 $ext: a file was written"
done
"$prog" -y -i in-48000-2.wav -ab 192 low.wav 2> err || fail "-ab 192 to PCM: exit $?"

exit $((fails > 0))
