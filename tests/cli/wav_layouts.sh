#!/bin/bash
# WAV layouts beyond plain 16-bit: float samples, every integer depth in 1- to 4-byte
# containers, big-endian RIFX files, compressed tags named in the refusal; and the header of a
# WAV written to a pipe or cut short by a write failure, as sox reads them.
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

# wav.py make OUT SRC CHANNELS RATE TAG CONTAINER VALID [ext]: a WAV from raw signed 32-bit
# samples, each left-justified in a container of CONTAINER bytes with VALID bits (float for
# tag 3, at 1.6 times the source so that it overshoots full scale); ext writes the
# WAVE_FORMAT_EXTENSIBLE header. wav.py relabel IN OUT: the same bytes with the valid bits
# said to fill the container, which is how a left-justified sample reads.
cat > wav.py << 'PY'
import sys, struct
def make(out, src, ch, rate, tag, cont, valid, ext):
    raw = open(src, 'rb').read()
    vals = struct.unpack('<%di' % (len(raw) // 4), raw[:len(raw) // 4 * 4])
    data = bytearray()
    for v in vals:
        if tag == 3:
            data += struct.pack('<f' if cont == 4 else '<d', v / 2147483648.0 * 1.6)
            continue
        w = (v >> (32 - valid) if valid <= 32 else v << (valid - 32)) << (cont * 8 - valid)
        if cont == 1:
            w += 128   # one-byte WAV samples are unsigned
        data += (w & ((1 << (8 * cont)) - 1)).to_bytes(cont, 'little')
    block = ch * cont
    fmt = struct.pack('<HHIIHH', 0xFFFE if ext else tag, ch, rate, rate * block, block,
                      cont * 8 if ext else valid)
    if ext:
        fmt += struct.pack('<HHII', 22, valid, (1 << ch) - 1, tag)
        fmt += bytes([0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt
    body += b'data' + struct.pack('<I', len(data)) + data
    open(out, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
def relabel(src, out):
    b = bytearray(open(src, 'rb').read())
    cont = struct.unpack_from('<H', b, 32)[0] // struct.unpack_from('<H', b, 22)[0]
    struct.pack_into('<H', b, 34, cont * 8)
    if struct.unpack_from('<H', b, 20)[0] == 0xFFFE:
        struct.pack_into('<H', b, 38, cont * 8)
    open(out, 'wb').write(b)
if sys.argv[1] == 'make':
    a = sys.argv[2:]
    make(a[0], a[1], int(a[2]), int(a[3]), int(a[4]), int(a[5]), int(a[6]), a[7:] == ['ext'])
else:
    relabel(sys.argv[2], sys.argv[3])
PY
# near16 A B: the same number of 16-bit samples, none more than 1 apart (sox rounds where
# a wider sample is cut to 16 bits, tavrin keeps the top 16 bits).
near16() {
    python3 - "$1" "$2" << 'PY'
import sys, array
a = array.array('h', open(sys.argv[1], 'rb').read())
b = array.array('h', open(sys.argv[2], 'rb').read())
if len(a) != len(b) or not a:
    print('%d and %d samples' % (len(a), len(b))); sys.exit(1)
worst = max(abs(x - y) for x, y in zip(a, b))
sys.exit(0 if worst <= 1 else (print('differ by up to %d' % worst) or 1))
PY
}
data() { python3 -c "import sys, wave; w = wave.open(sys.argv[1]); sys.stdout.buffer.write(w.readframes(w.getnframes()))" "$1"; }

sox -n -r 8000 -c 2 -b 32 -e signed -t raw src.raw synth 0.25 sine 300-3000 gain -1

# Float WAV as sox writes it (plain and extensible), and with samples beyond full scale:
# against sox's own conversion to 16 bits without dither.
for args in "-c 2 -b 32" "-c 2 -b 64" "-c 4 -b 32" "-c 1 -b 64"; do
    sox -n -r 22050 $args -e floating-point f.wav synth 0.3 sine 440-2000 gain -2
    sox -D f.wav -b 16 -e signed -t raw ref.raw
    "$prog" -y -i f.wav -f s16le out.raw 2> err || fail "float $args: exit $?, $(tail -1 err)"
    near16 ref.raw out.raw || fail "float $args: samples against sox"
done
for cont in 4 8; do
    python3 wav.py make over.wav src.raw 2 8000 3 "$cont" $((cont * 8))
    sox -D over.wav -b 16 -e signed -t raw ref.raw 2> /dev/null
    "$prog" -y -i over.wav -f s16le out.raw 2> err || fail "float overshoot $cont: exit $?"
    near16 ref.raw out.raw || fail "float overshoot $cont: not clipped as sox clips"
done

# Integer depths in 1- to 4-byte containers, read as their container; the reference is sox's
# decode of the same bytes labelled with the container's depth (sox refuses padded samples).
for layout in "5 1" "8 1" "12 2" "20 3 ext" "24 3" "17 3" "31 4 ext" "32 4"; do
    set -- $layout
    python3 wav.py make d.wav src.raw 2 8000 1 "$2" "$1" ${3:-}
    python3 wav.py relabel d.wav full.wav
    sox -D full.wav -b 16 -e signed -t raw ref.raw
    "$prog" -y -i d.wav -f s16le out.raw 2> err || fail "$1-bit: exit $?, $(tail -1 err)"
    near16 ref.raw out.raw || fail "$1 bits in $2 bytes: samples against sox"
done
# Wider containers have no decoder: refused, naming the depth.
for layout in "36 5" "53 7 ext" "64 8"; do
    set -- $layout
    python3 wav.py make d.wav src.raw 2 8000 1 "$2" "$1" ${3:-}
    "$prog" -y -i d.wav out.wav 2> err
    rc=$?
    [ "$rc" -eq 1 ] || fail "$1-bit: exit $rc"
    grep -q "^$1-bit PCM samples in $2-byte containers are not supported$" err ||
        fail "$1-bit: $(grep -v '^ ' err | tail -2 | head -1)"
done

# Big-endian RIFX files as sox writes them.
for args in "-b 16 -c 1" "-b 24 -c 2" "-b 32 -c 2" "-b 8 -c 1" "-e floating-point -b 32 -c 2"; do
    sox -n -r 16000 $args -B rifx.wav synth 0.2 sine 500-1500 gain -2
    [ "$(head -c 4 rifx.wav)" = RIFX ] || { fail "sox $args -B wrote no RIFX file"; continue; }
    sox -D rifx.wav -b 16 -e signed -L -t raw ref.raw
    "$prog" -y -i rifx.wav -f s16le out.raw 2> err || fail "RIFX $args: exit $?, $(tail -1 err)"
    near16 ref.raw out.raw || fail "RIFX $args: samples against sox"
done

# Stream copies keep what a reader needs: a float WAV copies to the same bytes, an
# extensible one gets a plain header sox reads with the same samples, and big-endian RIFX
# samples, which no WAVE tag describes, are refused rather than stored as little-endian.
sox -n -r 8000 -c 2 -e floating-point -b 32 f.wav synth 0.1 sine 440
"$prog" -y -i f.wav -acodec copy copy.wav 2> err || fail "float copy: exit $?"
cmp -s copy.wav f.wav || fail "float copy: not the same file"
sox -n -r 8000 -c 3 -b 24 e.wav synth 0.1 sine 440
"$prog" -y -i e.wav -acodec copy copy.wav 2> err || fail "extensible copy: exit $?"
cmp -s <(sox e.wav -t raw - 2> /dev/null) <(sox copy.wav -t raw - 2> /dev/null) ||
    fail "extensible copy: sox reads other samples ($(soxi copy.wav 2>&1 | tail -1))"
"$prog" -y -i rifx.wav -acodec copy copy.wav 2> err
rc=$?
[ "$rc" -eq 1 ] && grep -q "codec not supported in WAVE format" err || fail "RIFX copy: exit $rc"

# Compressed tags without a decoder are named by tag and codec.
for layout in "ms-adpcm|0x0002 (ADPCM MS)" "ima-adpcm|0x0011 (IMA ADPCM)" "gsm-full-rate|0x0031 (GSM 6.10)"; do
    sox -n -r 8000 -c 1 -e "${layout%|*}" c.wav synth 0.1 sine 300
    "$prog" -y -i c.wav out.wav 2> err
    rc=$?
    [ "$rc" -eq 1 ] || fail "${layout%|*}: exit $rc"
    grep -q "^Unsupported codec: WAVE format tag ${layout#*|} for input stream #0.0$" err ||
        fail "${layout%|*}: $(tail -1 err)"
done
# ... while a stream copy of them still works.
"$prog" -y -i c.wav -acodec copy copy.wav 2> err || fail "GSM copy: exit $?"
cmp -s <(tail -c 150 c.wav) <(tail -c 150 copy.wav) || fail "GSM copy: payload differs"

# A WAV written to a pipe says "to the end" in its sizes: sox reads every sample, and
# tavrin reads it back whole.
sox -n -r 44100 -c 2 -b 16 in.wav synth 1.5 sine 440 sine 660 gain -3
"$prog" -i in.wav -f wav - 2> /dev/null | cat > piped.wav
sox -t wav - -t raw piped.raw < piped.wav 2> /dev/null
cmp -s piped.raw <(data in.wav) || fail "pipe: sox read $(stat -c %s piped.raw) bytes"
"$prog" -y -i piped.wav back.wav 2> /dev/null || fail "pipe read back: exit $?"
cmp -s back.wav in.wav || fail "pipe read back: not the input"
"$prog" -i in.wav -acodec pcm_s24le -f wav - 2> /dev/null | sox -D -t wav - -b 16 -e signed -t raw p24.raw 2> /dev/null
cmp -s p24.raw <(data in.wav) || fail "pipe 24-bit: sox read $(stat -c %s p24.raw) bytes"
# A seekable output keeps its exact sizes.
"$prog" -y -i in.wav file.wav 2> /dev/null
cmp -s file.wav in.wav || fail "file output: header differs from sox's"

# A write failure at any point leaves a header whose sizes cover the whole sample frames
# that reached the file: sox reads exactly those, and they are the input's first frames.
# (The limits fall into the first flush, the middle, and the trailer's last flush.)
for layout in "1 16" "7 16" "100 16" "258 16" "13 24" "200 24"; do
    set -- $layout
    rm -f cut.wav
    (ulimit -f "$1"; "$prog" -y -i in.wav -acodec "pcm_s$2le" cut.wav 2> err)
    rc=$?
    [ "$rc" -eq 1 ] || fail "ulimit -f $1, $2 bits: exit $rc"
    block=$((2 * $2 / 8))
    frames=$((($(stat -c %s cut.wav) - 44) / block))
    [ "$(soxi -s cut.wav 2> /dev/null)" = "$frames" ] ||
        fail "ulimit -f $1, $2 bits: sox reads $(soxi -s cut.wav 2>&1) frames, $frames reached the file"
    sox -D cut.wav -b 16 -e signed -t raw cut.raw 2> /dev/null
    cmp -s cut.raw <(data in.wav | head -c $((frames * 4))) || fail "ulimit -f $1, $2 bits: samples"
done
[ "$(stat -c %s in.wav)" -gt $((258 * 1024)) ] || fail "the trailer case needs a longer input"

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
