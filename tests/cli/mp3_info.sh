#!/bin/bash
# MP3 files as lame writes them, with the info frame that counts their frames and records
# the encoder's delay and padding: decoded gapless as mpg123 does by default (sample for
# sample in length, and the same samples), described with the info frame's duration as
# mediainfo gives it, and copied byte for byte. Also files of one or two MPEG audio frames,
# which probe as MPEG audio without -f.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi lame mpg123 mediainfo twolame python3; do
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
print(100.0 if err == 0 else round(10 * math.log10(sig / max(err, 1e-9)), 1))
PY
}
ge() { python3 -c "import sys; sys.exit(0 if float('$1') >= float('$2') else 1)"; }
# The duration tavrin shows, in seconds.
shown() {
    "$prog" -i "$1" 2>&1 | sed -n 's/^  Duration: \([0-9]*\):\([0-9]*\):\([0-9.]*\),.*/\1 \2 \3/p' |
        awk '{ print $1 * 3600 + $2 * 60 + $3 }'
}

# CBR and VBR, MPEG-1, MPEG-2 and MPEG 2.5 rates, mono and stereo.
while read -r rate channels args; do
    what="$rate Hz, $channels ch, lame $args"
    sox -r "$rate" -n -c "$channels" -b 16 in.wav synth 2.345 sine 440 sine 1700 gain -4
    lame --quiet $args in.wav in.mp3
    python3 -c "import sys; d = open('in.mp3', 'rb').read(600); sys.exit(0 if b'Info' in d or b'Xing' in d else 1)" ||
        { fail "$what: lame wrote no info frame"; continue; }
    mpg123 -q -w ref.wav in.mp3 2> /dev/null
    "$prog" -y -i in.mp3 out.wav 2> err || { fail "$what: exit $?, $(tail -1 err)"; continue; }
    [ "$(soxi -s out.wav)" = "$(soxi -s ref.wav)" ] ||
        fail "$what: $(soxi -s out.wav) samples, mpg123 gives $(soxi -s ref.wav)"
    [ "$(soxi -s ref.wav)" = "$(soxi -s in.wav)" ] || fail "$what: mpg123 is not gapless here"
    s=$(snr ref.wav out.wav)
    ge "$s" 70 || fail "$what: $s dB against mpg123"
    # The info frame's count gives the duration, as mediainfo reads it (to the tenth shown).
    mi=$(mediainfo --Inform='General;%Duration%' in.mp3)
    python3 -c "import sys; sys.exit(0 if abs(float('$(shown in.mp3)') - $mi / 1000) <= 0.1 else 1)" ||
        fail "$what: duration $(shown in.mp3) s, mediainfo $mi ms"
    "$prog" -y -i in.mp3 -acodec copy copy.mp3 2> /dev/null || fail "$what: copy exit $?"
    cmp -s copy.mp3 in.mp3 || fail "$what: the copy differs"
done << 'LIST'
44100 2 -b 128
44100 2 -V 2
48000 1 -V 5
32000 2 -b 96
22050 1 -V 5
22050 2 -b 64
16000 1 -b 48
11025 2 -V 4
8000 1 -b 32
LIST

# A long VBR file: the duration comes from the frame count, not from the first frames' rate.
sox -r 44100 -n -c 2 -b 16 in.wav synth 7.4 sine 100-8000 gain -4 : synth 8 sine 440 gain -40
lame --quiet -V 4 in.wav vbr.mp3
mi=$(mediainfo --Inform='General;%Duration%' vbr.mp3)
python3 -c "import sys; sys.exit(0 if abs(float('$(shown vbr.mp3)') - $mi / 1000) <= 0.1 else 1)" ||
    fail "VBR: duration $(shown vbr.mp3) s, mediainfo $mi ms"
# A file without the info frame decodes whole, as before.
lame --quiet -t -b 128 in.wav plain.mp3
mpg123 -q -w ref.wav plain.mp3 2> /dev/null
"$prog" -y -i plain.mp3 out.wav 2> /dev/null
[ "$(soxi -s out.wav)" = "$(soxi -s ref.wav)" ] || fail "no info frame: $(soxi -s out.wav) samples"

# One or two frames (a click, a short silence) probe as MPEG audio without -f or a known
# extension: ending at the end of the file, before a cut-off header or an ID3v1 tag.
sox -r 48000 -n -c 2 -b 16 click.wav synth 0.01 sine 1000 gain -3
sox -r 44100 -n -c 1 -b 16 quiet.wav trim 0 0.03
twolame --quiet -b 192 click.wav one.mp2
lame --quiet -t quiet.wav two.mp3
{ cat one.mp2; printf 'TAG'; head -c 125 /dev/zero; } > tagged.bin
{ cat one.mp2; printf '\377\375'; } > cut.bin
for f in one.mp2 two.mp3 tagged.bin cut.bin; do
    cp "$f" probe.bin
    "$prog" -i probe.bin 2> err
    grep -qE '^  Stream #0.0: Audio: mp[23], ' err || fail "$f ($(stat -c %s "$f") bytes): $(grep -v '^ ' err | tail -2 | head -1)"
done

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
