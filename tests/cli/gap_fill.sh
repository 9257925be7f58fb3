#!/bin/bash
# Frame duplication and silence padding fill timestamp gaps, but a gap never makes more
# output than one second plus what the input itself has delivered (and any -itsoffset the
# user asked for): a few bytes of damaged timestamps cannot make gigabytes. A capped gap is
# reported once, with its size; -vsync 0 writes every picture once, as before.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in python3 y4mcolorbars mpeg2enc sox soxi twolame; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

cat > ps.py << 'EOF2'
# Writes an MPEG-2 program stream from an MPEG video elementary stream without B pictures and
# an MPEG audio stream, each access unit in its own PES packet with the PTS given here, so
# that timestamps can jump where a test wants them to.
import sys

def ts_field(marker, t):
    t &= (1 << 33) - 1
    return bytes([(marker << 4) | ((t >> 29) & 0x0E) | 1, (t >> 22) & 0xFF,
                  ((t >> 14) & 0xFE) | 1, (t >> 7) & 0xFF, ((t << 1) & 0xFE) | 1])

def pack_header(scr):
    scr &= (1 << 33) - 1
    mux = 25200
    return (b'\x00\x00\x01\xba' +
            bytes([0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03), (scr >> 20) & 0xFF,
                   ((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03), (scr >> 5) & 0xFF,
                   ((scr << 3) & 0xF8) | 0x04, 0x01,
                   (mux >> 14) & 0xFF, (mux >> 6) & 0xFF, ((mux << 2) & 0xFC) | 3, 0xF8]))

def pes(stream_id, payload, pts):
    head = bytes([0x81, 0x80, 5]) + ts_field(2, pts)
    return b'\x00\x00\x01' + bytes([stream_id]) + (len(head) + len(payload)).to_bytes(2, 'big') + head + payload

def pictures(data):
    starts = [i for i in range(len(data) - 3) if data[i:i + 4] == b'\x00\x00\x01\x00']
    bounds = [0] + starts[1:] + [len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]

def mp2_frames(data):
    rates = [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384]
    freqs = [44100, 48000, 32000]
    out, i = [], 0
    while i + 4 <= len(data):
        assert data[i] == 0xFF and data[i + 1] & 0xF0 == 0xF0, 'lost sync'
        kbps, freq, pad = rates[data[i + 2] >> 4], freqs[(data[i + 2] >> 2) & 3], (data[i + 2] >> 1) & 1
        n = 144000 * kbps // freq + pad
        out.append(data[i:i + n])
        i += n
    return out

# usage: ps.py OUT VIDEO|- AUDIO|- video_start gap_after gap_seconds audio_start
out, video, audio = sys.argv[1], sys.argv[2], sys.argv[3]
vstart, gap_after, gap, astart = float(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
units = []
if video != '-':
    for n, pic in enumerate(pictures(open(video, 'rb').read())):
        t = vstart + n / 25 + (gap if n >= gap_after else 0)
        units.append((t, 0xE0, pic))
if audio != '-':
    for n, frame in enumerate(mp2_frames(open(audio, 'rb').read())):
        units.append((astart + n * 1152 / 48000, 0xC0, frame))
units.sort(key=lambda u: u[0])
with open(out, 'wb') as f:
    for t, sid, payload in units:
        ticks = round(t * 90000)
        f.write(pack_header(max(0, ticks - 9000)) + pes(sid, payload, ticks))
    f.write(b'\x00\x00\x01\xb9')
EOF2

# Ten pictures (I and P only, so presentation order is decoding order) and 2 s of MP2.
y4mcolorbars -n 10 -W 64 -H 48 -F 25:1 -S 420mpeg2 2> /dev/null | mpeg2enc -f 3 -b 500 -o v.m2v > /dev/null 2>&1
sox -n -r 48000 -c 2 a.wav synth 2 sine 440 gain -3
twolame -b 192 a.wav a.mp2 > /dev/null 2>&1
pictures() { grep -ao FRAME "$1" | wc -l; }

# name | gap after five pictures in s | extra words | pictures out | capped
# (The counts allow one picture either way: the decoder may hold one picture back, which
# moves the picture that fills the gap.)
while IFS='|' read -r name gap words want capped; do
    python3 ps.py "$name.mpg" v.m2v - 0.5 5 "$gap" 0
    # A broken cap would write 100000 pictures; the size limit stops that early.
    # shellcheck disable=SC2086
    (ulimit -f 4096; "$prog" -y $words -i "$name.mpg" -f yuv4mpegpipe "$name.y4m" 2> "$name.err")
    rc=$?
    [ "$rc" -eq 0 ] || fail "$name: exit $rc, $(tail -1 "$name.err")"
    got=$(pictures "$name.y4m")
    [ "$got" -ge $((want - 1)) ] && [ "$got" -le $((want + 1)) ] || fail "$name: $got pictures, wanted $want"
    warned=$(grep -c "^Gap of [0-9.]* s in the timestamps of output stream #0.0: filled with [0-9]* of [0-9]* repeated pictures, the rest of it skipped$" "$name.err")
    [ "$warned" -eq "$capped" ] || fail "$name: $warned gap warnings, wanted $capped"
done << 'EOF2'
none|0||10|0
short|0.4||20|0
long|9||41|1
vsync0|9|-vsync 0|10|0
huge|4000|-dts_delta_threshold 100000|41|1
EOF2
grep -q "^Gap of 4000.0[0-9]* s .*filled with 30 of 9999[0-9] repeated pictures" huge.err ||
    fail "huge: warning $(grep '^Gap' huge.err)"

# A delay the user asks for is filled whole: 2 s of pictures before the first one.
"$prog" -y -itsoffset 2 -i v.m2v -f yuv4mpegpipe delay.y4m 2> delay.err || fail "-itsoffset 2: exit $?"
n=$(pictures delay.y4m)
[ "$n" -ge 59 ] && [ "$n" -le 61 ] || fail "-itsoffset 2: $n pictures"
if grep -q "^Gap of" delay.err; then fail "-itsoffset 2: $(grep '^Gap of' delay.err)"; fi

# Audio starting 10 s after the video in the same file: -async 1 pads at most one second
# and a frame of silence; a user's -itsoffset of 5 s is padded whole.
python3 ps.py late.mpg v.m2v a.mp2 0.5 100 0 10.5
"$prog" -y -i late.mpg -vn -async 1 late.wav 2> late.err || fail "late audio: exit $?"
"$prog" -y -i late.mpg -vn plain.wav 2> /dev/null || fail "late audio without -async: exit $?"
[ "$(grep -c "^Gap of 10.000 s in the timestamps of output stream #0.0: filled with 49152 of 480000 samples of silence, the rest of it skipped$" late.err)" -eq 1 ] \
    || fail "late audio: $(grep '^Gap' late.err)"
extra=$(($(soxi -s late.wav) - $(soxi -s plain.wav)))
[ "$extra" -ge 48000 ] && [ "$extra" -le $((48000 + 3 * 1152)) ] || fail "late audio: $extra samples of silence"
"$prog" -y -i v.m2v -itsoffset 5 -i a.wav -map 1:0 -async 1 user.wav 2> user.err || fail "-itsoffset 5: exit $?"
[ "$(soxi -s user.wav)" -eq $((5 * 48000 + $(soxi -s a.wav))) ] || fail "-itsoffset 5: $(soxi -s user.wav) samples"
if grep -q "^Gap of" user.err; then fail "-itsoffset 5: $(grep '^Gap of' user.err)"; fi

exit $((fails > 0))
