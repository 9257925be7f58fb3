#!/bin/bash
# -resampler: the soxr engine resamples WAV files as sox's rate -v does (as many samples,
# the same signal within a 16-bit rounding), the default stays the polyphase resampler, and
# what the soxr engine cannot do is refused before any output is written.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# snr A B: SNR in dB of B against A over their common length (16-bit WAVs, same layout).
snr() {
    python3 - "$1" "$2" << 'PY'
import sys, wave, array, math
def frames(name):
    w = wave.open(name)
    return array.array('h', w.readframes(w.getnframes()))
a, b = frames(sys.argv[1]), frames(sys.argv[2])
n = min(len(a), len(b))
sig = sum(x * x for x in a[:n])
err = sum((x - y) ** 2 for x, y in zip(a[:n], b[:n]))
print(200.0 if err == 0 else round(10 * math.log10(sig / err), 1))
PY
}
ge() { python3 -c "import sys; sys.exit(0 if float('$1') >= float('$2') else 1)"; }

# rate, channels in; rate, channels out
while read -r in_rate in_ch out_rate out_ch; do
    name="$in_rate-$in_ch-$out_rate-$out_ch"
    sox -D -n -r "$in_rate" -c "$in_ch" -b 16 "in-$name.wav" synth 2.5 sine 1000 sine 7000 fade 0.05 2.5 0.05 \
        vol 0.7 2> /dev/null
    "$prog" -y -i "in-$name.wav" -resampler soxr -ar "$out_rate" -ac "$out_ch" "ours-$name.wav" \
        2> err || { fail "$name: exit $?: $(tail -n 1 err)"; continue; }
    sox -D "in-$name.wav" -b 16 "sox-$name.wav" rate -v "$out_rate" 2> /dev/null
    if [ "$in_ch" = "$out_ch" ]; then
        [ "$(soxi -s "ours-$name.wav")" = "$(soxi -s "sox-$name.wav")" ] ||
            fail "$name: $(soxi -s "ours-$name.wav") samples, sox $(soxi -s "sox-$name.wav")"
        s=$(snr "sox-$name.wav" "ours-$name.wav")
        ge "$s" 85 || fail "$name: SNR $s dB against sox rate -v"
    else
        # Mono to stereo: both sides carry the resampled mono.
        sox "ours-$name.wav" left.wav remix 1 2> /dev/null
        sox "ours-$name.wav" right.wav remix 2 2> /dev/null
        cmp -s left.wav right.wav || fail "$name: the two sides differ"
        s=$(snr "sox-$name.wav" left.wav)
        ge "$s" 85 || fail "$name: SNR $s dB against sox rate -v"
    fi
done << 'EOF2'
44100 2 48000 2
48000 2 44100 2
22050 1 48000 1
48000 1 32000 2
EOF2

# The default is the polyphase resampler, by name or without the option.
sox -D -n -r 44100 -c 2 -b 16 a.wav synth 1 sine 440 2> /dev/null
"$prog" -y -i a.wav -ar 48000 default.wav 2> /dev/null || fail "default: exit $?"
"$prog" -y -i a.wav -resampler polyphase -ar 48000 polyphase.wav 2> /dev/null || fail "polyphase: exit $?"
"$prog" -y -i a.wav -resampler soxr -ar 48000 soxr.wav 2> /dev/null || fail "soxr: exit $?"
cmp -s default.wav polyphase.wav || fail "without -resampler the output is not the polyphase one"
cmp -s default.wav soxr.wav && fail "-resampler soxr changed nothing"

# Refusals: one line, exit 1, and no output file.
expect_refusal() {   # expect_refusal MESSAGE ARGS...
    local want=$1; shift
    rm -f refused.wav
    "$prog" -y "$@" 2> err > /dev/null
    local status=$?
    [ $status = 1 ] || fail "$*: exit $status"
    grep -qxF -e "$want" err || fail "$*: '$(tail -n 1 err)', wanted '$want'"
    [ -e refused.wav ] && fail "$*: refused.wav was written"
}
expect_refusal "Unknown resampler 'sox' (polyphase or soxr)" -i a.wav -resampler sox refused.wav
expect_refusal "-resampler soxr cannot stretch audio: use it with -async 0 or 1" \
    -i a.wav -resampler soxr -async 100 -ar 48000 refused.wav
expect_refusal "-resampler soxr cannot stretch audio: use it with -async 0 or 1" \
    -async 2 -i a.wav -ar 48000 refused.wav -resampler soxr
"$prog" -y -i a.wav -resampler soxr -async 1 -ar 48000 async1.wav 2> /dev/null ||
    fail "-resampler soxr -async 1: exit $?"

[ "$fails" = 0 ] || exit 1
echo "all resampler checks passed"
