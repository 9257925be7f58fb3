#!/bin/bash
# The audio stages at the end of a stream and between channel layouts: the resampler's last
# samples, 5.1 and 5.0 mixed down to stereo and mono, and the last partial frame of MP2 and
# AC-3, judged by sox, mpg123 and a52dec.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi mpg123 a52dec python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# snr REF OUT [SKIP [FIRST COUNT]]: SNR in dB of OUT against REF (16-bit WAVs of the same
# layout), OUT read from frame SKIP on; over frames FIRST to FIRST + COUNT of REF when given,
# else over the common length.
snr() {
    python3 - "$@" << 'PY'
import sys, wave, array, math
def frames(name):
    w = wave.open(name)
    return array.array('h', w.readframes(w.getnframes())), w.getnchannels()
a, ch = frames(sys.argv[1])
b, _ = frames(sys.argv[2])
skip = int(sys.argv[3]) * ch if len(sys.argv) > 3 else 0
b = b[skip:]
if len(sys.argv) > 5:
    first, count = int(sys.argv[4]) * ch, int(sys.argv[5]) * ch
    a, b = a[first:first + count], b[first:first + count]
n = min(len(a), len(b))
if n == 0 or (len(sys.argv) > 5 and n < len(a)):
    print(0.0); sys.exit()
sig = sum(x * x for x in a[:n])
err = sum((x - y) ** 2 for x, y in zip(a[:n], b[:n]))
print(100.0 if err == 0 else round(10 * math.log10(sig / err), 1))
PY
}
ge() { python3 -c "import sys; sys.exit(0 if float('$1') >= float('$2') else 1)"; }

# The resampler's held-back samples come out at the end: the length is sox's (the input
# length times the ratio, rounded to nearest), and the last 20 ms match sox's conversion.
while read -r from to; do
    for n in 44101 12345; do
        sox -r "$from" -n -c 2 -b 16 in.wav synth "${n}s" sine 440 sine 1250 gain -3
        sox in.wav -r "$to" ref.wav rate -v
        "$prog" -y -i in.wav -ar "$to" out.wav 2> err || fail "$from -> $to: exit $?"
        want=$(soxi -s ref.wav)
        [ "$(soxi -s out.wav)" = "$want" ] ||
            fail "$from -> $to, $n samples: $(soxi -s out.wav) samples, sox gives $want"
        tail=$((to / 50))
        s=$(snr ref.wav out.wav 0 $((want - tail)) "$tail")
        ge "$s" 30 || fail "$from -> $to, $n samples: the last 20 ms at $s dB against sox"
    done
done << 'LIST'
44100 48000
48000 44100
44100 22050
8000 48000
48000 32000
LIST

# 5.1 and 5.0 to stereo and mono with the ITU-R BS.775 weights, scaled so that they cannot
# clip, against sox's remix with the same weights; with a rate change too.
f=0.41421356 c=0.29289322 m=0.20710678 ms=0.14644661
sox -r 48000 -n -b 16 -c 6 s6.wav synth 1 sine 300 sine 500 sine 700 sine 60 sine 1100 sine 1300 gain -1
sox -r 48000 -n -b 16 -c 5 s5.wav synth 1 sine 300 sine 500 sine 700 sine 1100 sine 1300 gain -1
while read -r in ac remix; do
    sox -D "$in" ref.wav remix $remix
    "$prog" -y -i "$in" -ac "$ac" out.wav 2> err || fail "$in -ac $ac: exit $?, $(tail -1 err)"
    [ "$(soxi -s out.wav)" = 48000 ] || fail "$in -ac $ac: $(soxi -s out.wav) samples"
    s=$(snr ref.wav out.wav)
    ge "$s" 80 || fail "$in -ac $ac: $s dB against sox remix"
    sox -D "$in" ref.wav remix $remix rate -v 44100
    "$prog" -y -i "$in" -ac "$ac" -ar 44100 out.wav 2> err || fail "$in -ac $ac -ar 44100: exit $?"
    [ "$(soxi -s out.wav)" = 44100 ] || fail "$in -ac $ac -ar 44100: $(soxi -s out.wav) samples"
    s=$(snr ref.wav out.wav)
    ge "$s" 30 || fail "$in -ac $ac -ar 44100: $s dB against sox remix and rate"
done << LIST
s6.wav 2 1v$f,3v$c,5v$c 2v$f,3v$c,6v$c
s6.wav 1 1v$m,2v$m,3v$c,5v$ms,6v$ms
s5.wav 2 1v$f,3v$c,4v$c 2v$f,3v$c,5v$c
s5.wav 1 1v$m,2v$m,3v$c,4v$ms,5v$ms
LIST
# Full-scale surround cannot clip: every weight of a side adds up to one.
sox -r 48000 -n -b 16 -c 6 loud.wav synth 0.2 square 200 gain -0.01
"$prog" -y -i loud.wav -ac 2 out.wav 2> /dev/null
sox -D loud.wav ref.wav remix 1v$f,3v$c,5v$c 2v$f,3v$c,6v$c
s=$(snr ref.wav out.wav)
ge "$s" 80 || fail "full-scale 5.1: $s dB against sox remix"

# MP2 and AC-3 keep the end of the input: the last partial frame is padded with silence, so
# the decoded length after the codec delay (481 samples through mpg123, 256 through a52dec)
# covers the input, and its last 20 ms (or half, for a click) are there.
while read -r codec rate delay n; do
    sox -r "$rate" -n -c 2 -b 16 in.wav synth "${n}s" sine 440 sine 660 gain -3
    "$prog" -y -i in.wav -acodec "$codec" -ab 192k "out.$codec" 2> err || fail "$codec: exit $?"
    if [ "$codec" = mp2 ]; then
        mpg123 -q -w dec.wav out.mp2 2> /dev/null
    else
        a52dec -o wav out.ac3 > dec.wav 2> /dev/null
    fi
    got=$(soxi -s dec.wav 2> /dev/null || echo 0)
    [ "$got" -ge $((n + delay)) ] || fail "$codec, $n samples: $got decoded, $delay of them the delay"
    tail=$((rate / 50 < n / 2 ? rate / 50 : n / 2))
    s=$(snr in.wav dec.wav "$delay" $((n - tail)) "$tail")
    ge "$s" 15 || fail "$codec, $n samples: the last 20 ms at $s dB"
done << 'LIST'
mp2 44100 481 50000
mp2 48000 481 11520
mp2 48000 481 700
ac3 48000 256 50000
ac3 44100 256 15360
ac3 48000 256 900
LIST

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
