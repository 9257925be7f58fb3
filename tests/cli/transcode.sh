#!/bin/bash
# End-to-end conversions: resampling against sox, stream copy, limits, volume, pipes, signals,
# write failures, and MP2 / AC-3 output read back by independent decoders.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi mpg123 a52dec y4mcolorbars mpeg2enc mplex twolame python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done

cd "$tmp" || exit 1
sox -n -r 44100 -c 2 -b 16 in.wav synth 3 sine 440 sine 660 gain -3

# SNR in dB of b against the reference a (16-bit mono or interleaved WAV data, same layout),
# over the common length after skipping the first and last 0.05 s.
snr() {
    python3 - "$1" "$2" << 'EOF'
import sys, wave, array, math
def samples(name):
    w = wave.open(name)
    a = array.array('h', w.readframes(w.getnframes()))
    return a, w.getframerate() * w.getnchannels()
a, ra = samples(sys.argv[1])
b, _ = samples(sys.argv[2])
n = min(len(a), len(b))
skip = ra // 20
sig = sum(x * x for x in a[skip:n - skip])
err = sum((x - y) ** 2 for x, y in zip(a[skip:n - skip], b[skip:n - skip]))
print(100.0 if err == 0 else round(10 * math.log10(sig / err), 1))
EOF
}
ge() { python3 -c "import sys; sys.exit(0 if float('$1') >= float('$2') else 1)"; }
near() { python3 -c "import sys; sys.exit(0 if abs(float('$1') - float('$2')) <= float('$3') else 1)"; }

# 44.1 kHz stereo to 22.05 kHz mono, checked against sox's own conversion (averaged channels).
"$prog" -i in.wav -ar 22050 -ac 1 out.wav 2> err || fail "resample: exit $?"
[ "$(soxi -r out.wav)" = 22050 ] || fail "resample: rate $(soxi -r out.wav)"
[ "$(soxi -c out.wav)" = 1 ] || fail "resample: channels $(soxi -c out.wav)"
near "$(soxi -D out.wav)" 3.0 0.01 || fail "resample: duration $(soxi -D out.wav)"
sox -D in.wav -r 22050 ref.wav remix 1-2 rate -v
s=$(snr ref.wav out.wav)
echo "resample SNR $s dB"; ge "$s" 30 || fail "resample: SNR $s dB against sox"
grep -q "^Stream mapping:" err || fail "resample: no stream mapping"
grep -q "video:0kB audio:129kB global headers:0kB muxing overhead" err \
    || fail "resample: summary: $(tail -1 err)"

# Stream copy gives the same file; an existing output without -y from standard input refuses.
"$prog" -i in.wav -acodec copy copy.wav 2> /dev/null || fail "copy: exit $?"
cmp -s in.wav copy.wav || fail "copy: output differs from input"
"$prog" -i - -acodec copy copy.wav < in.wav 2> err
rc=$?
[ "$rc" -eq 1 ] || fail "existing output from stdin: exit $rc"
grep -q "^File 'copy.wav' already exists. Exiting.$" err || fail "existing output: $(tail -1 err)"

# -t 1 cuts to about one second (one 4096-byte packet of slack); -vol 512 doubles.
"$prog" -y -i in.wav -t 1 t1.wav 2> /dev/null || fail "-t: exit $?"
near "$(soxi -D t1.wav)" 1.0 0.03 || fail "-t: duration $(soxi -D t1.wav)"
"$prog" -y -i in.wav -vol 512 loud.wav 2> /dev/null || fail "-vol: exit $?"
sox -D in.wav ref2.wav vol 2
s=$(snr ref2.wav loud.wav)
ge "$s" 60 || fail "-vol 512: SNR $s dB against sox vol 2"

# Standard input to standard output: the PCM data arrive unchanged.
"$prog" -i - -f wav - < in.wav 2> /dev/null > piped.wav || fail "pipe: exit $?"
cmp -s <(tail -c 529200 in.wav) <(tail -c 529200 piped.wav) || fail "pipe: samples differ"

# SIGTERM while the input is held open: exit 255, a WAV whose header matches its data.
# The input comes through a FIFO held open by this shell, and the signal goes only once
# the output has grown to all but its last buffer, so a slow machine cannot race it.
mkfifo hold
"$prog" -y -i - sig.wav 2> err < hold &
pid=$!
exec 3> hold
cat in.wav >&3
for _ in $(seq 1 300); do
    [ "$(stat -c %s sig.wav 2> /dev/null || echo 0)" -ge $((44 + 132300 * 4 - 65536)) ] && break
    sleep 0.1
done
sleep 1
kill -TERM "$pid" 2> /dev/null
wait "$pid"
rc=$?
exec 3>&-
[ "$rc" -eq 255 ] || fail "SIGTERM: exit $rc"
grep -q "Received signal 15: terminating." err || fail "SIGTERM: no message"
[ "$(soxi -s sig.wav 2> /dev/null)" = 132300 ] || fail "SIGTERM: samples $(soxi -s sig.wav)"
size=$(stat -c %s sig.wav)
[ "$size" -eq $((44 + 132300 * 4)) ] || fail "SIGTERM: file size $size"

# Write failures: a full device, a file-size limit, a closed pipe.
"$prog" -y -i in.wav -f wav /dev/full 2> err
rc=$?
[ "$rc" -eq 1 ] || fail "/dev/full: exit $rc"
grep -q "No space left on device" err || fail "/dev/full: $(tail -1 err)"
(ulimit -f 100; "$prog" -y -i in.wav big.wav 2> err)
rc=$?
[ "$rc" -eq 1 ] || fail "ulimit -f: exit $rc"
grep -q "^big.wav: error while writing: File too large" err || fail "ulimit: $(tail -1 err)"
"$prog" -i in.wav -f wav - 2> err | head -c 100 > /dev/null
rc=${PIPESTATUS[0]}
[ "$rc" -eq 1 ] || fail "closed pipe: exit $rc"
grep -q "Broken pipe" err || fail "closed pipe: $(tail -1 err)"

# MP2 at 192 kbit/s decoded by mpg123: length and SNR against the source (mpg123's
# output is 481 samples late for layer II, so both sides are aligned first).
"$prog" -y -i in.wav -acodec mp2 -ab 192k out.mp2 2> /dev/null || fail "mp2: exit $?"
mpg123 -q -w mp2.wav out.mp2 2> /dev/null || fail "mp2: mpg123 refused"
[ "$(soxi -r mp2.wav)" = 44100 ] && [ "$(soxi -c mp2.wav)" = 2 ] || fail "mp2: layout"
near "$(soxi -D mp2.wav)" 3.0 0.05 || fail "mp2: duration $(soxi -D mp2.wav)"
sox mp2.wav mp2a.wav trim 481s
s=$(snr in.wav mp2a.wav)
echo "mp2 SNR $s dB"; ge "$s" 15 || fail "mp2: SNR $s dB"

# AC-3 decoded by a52dec.
"$prog" -y -i in.wav -acodec ac3 out.ac3 2> /dev/null || fail "ac3: exit $?"
a52dec -o wav out.ac3 > ac3.wav 2> /dev/null
[ "$(soxi -c ac3.wav 2> /dev/null)" = 2 ] || fail "ac3: a52dec output unreadable"
near "$(soxi -D ac3.wav)" 3.0 0.05 || fail "ac3: duration $(soxi -D ac3.wav)"

# null and framecrc: every packet accounted for.
"$prog" -i in.wav -f null - 2> err || fail "null: exit $?"
lines=$("$prog" -i in.wav -f framecrc - 2> /dev/null | wc -l)
[ "$lines" -eq 130 ] || fail "framecrc: $lines lines"

# Stream copy out of a program stream: the video elementary stream and the audio come
# out byte for byte as they went into mplex; -map picks a stream of a second input.
y4mcolorbars -n 25 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
    mpeg2enc -f 3 -b 2000 -R 2 -o v.m2v > /dev/null 2>&1
twolame -b 192 in.wav a.mp2 > /dev/null 2>&1
mplex -f 8 -o p.mpg v.m2v a.mp2 > /dev/null 2>&1
"$prog" -y -i p.mpg -vcodec copy -an copy.m2v 2> /dev/null || fail "video copy: exit $?"
cmp -s copy.m2v v.m2v || fail "video copy: bytes differ from the source stream"
"$prog" -y -i p.mpg -acodec copy -vn copy.mp2 2> /dev/null || fail "audio copy: exit $?"
cmp -s copy.mp2 a.mp2 || fail "audio copy: bytes differ from the source stream"
# Read from a pipe, the same stream comes out with the same timestamps.
cat p.mpg | "$prog" -i - -vn -acodec copy -f mp2 - > pipe.mp2 2> /dev/null || fail "pipe copy: exit $?"
cmp -s pipe.mp2 a.mp2 || fail "pipe copy: bytes differ from the source stream"
"$prog" -y -i in.wav -i a.mp2 -map 1:0 -acodec copy map.mp2 2> /dev/null || fail "map: exit $?"
cmp -s map.mp2 a.mp2 || fail "map: the mapped stream was not the one copied"

exit $((fails > 0))
