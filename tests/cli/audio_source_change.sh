#!/bin/bash
# Decoded audio that is not what the stream's header announced, or that changes rate or
# channels mid-stream: the audio stage follows the decoder (one message, then resampling to
# the output's rate and channels) and never writes past its buffers. Judged by sox.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi twolame python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# seconds FILE: the length of a WAV file by sox.
seconds() { soxi -D "$1"; }
near() { python3 -c "import sys; sys.exit(0 if abs(float('$1') - float('$2')) <= float('$3') else 1)"; }

# AC-3 at 48 kHz in a WAV whose header claims 11025 Hz stereo (format tag 0x2000): the
# decoder's real rate differs from the one the stage was set up with.
sox -n -r 48000 -c 2 -b 16 tone.wav synth 2 sine 440 sine 660 gain -3
"$prog" -i tone.wav -acodec ac3 -ab 192k tone.ac3 2> err || fail "ac3 encode: $(tail -1 err)"
python3 - tone.ac3 wrapped.wav << 'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
fmt = struct.pack('<HHIIHH', 0x2000, 2, 11025, 11025 * 4, 4, 16)
body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + data
open(sys.argv[2], 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
PY
for layout in "-ar 22050 -ac 1" "-ar 44100 -ac 2" "-ar 48000 -ac 2"; do
    rm -f out.wav
    # shellcheck disable=SC2086
    "$prog" -i wrapped.wav $layout out.wav 2> err || fail "wrapped ($layout): exit $?: $(tail -1 err)"
    [ -s out.wav ] || { fail "wrapped ($layout): no output"; continue; }
    near "$(seconds out.wav)" 2.0 0.1 || fail "wrapped ($layout): $(seconds out.wav) s, not 2 s"
done

# MP2 whose rate and channels change mid-stream: 1 s at 48 kHz stereo, then 1 s at 32 kHz
# mono, one file after the other.
sox -n -r 48000 -c 2 -b 16 a.wav synth 1 sine 440
sox -n -r 32000 -c 1 -b 16 b.wav synth 1 sine 880
twolame -b 192 a.wav a.mp2 > /dev/null 2>&1 && twolame -b 96 b.wav b.mp2 > /dev/null 2>&1 ||
    fail "twolame failed"
cat a.mp2 b.mp2 > ab.mp2
for layout in "-ar 44100 -ac 2" "-ar 22050 -ac 1"; do
    rm -f out.wav
    # shellcheck disable=SC2086
    "$prog" -i ab.mp2 $layout out.wav 2> err || fail "mp2 change ($layout): exit $?: $(tail -1 err)"
    grep -q "changed from 48000 Hz, 2 channels to 32000 Hz, 1 channels" err ||
        fail "mp2 change ($layout): no message"
    near "$(seconds out.wav)" 2.0 0.1 || fail "mp2 change ($layout): $(seconds out.wav) s, not 2 s"
done

[ $fails -eq 0 ] && echo "audio source changes: all passed"
exit $((fails > 0))
