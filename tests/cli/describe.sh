#!/bin/bash
# Inputs made by mpeg2enc, twolame and mplex are described as mediainfo sees them, and a
# start offset in a program stream lands where it should: decoding starts within a picture of
# the target, stream copy at the key frame at or before it (the seek goes backward, so the
# requested picture is kept).
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox twolame y4mcolorbars mpeg2enc mplex mpeg2dec mediainfo python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

sox -n -r 48000 -c 2 -b 16 a48.wav synth 4 sine 440 2> /dev/null
sox -n -r 44100 -c 2 -b 16 a44.wav synth 4 sine 440 2> /dev/null
twolame -b 192 a48.wav a48.mp2 > /dev/null 2>&1
twolame -b 224 a44.wav a44.mp2 > /dev/null 2>&1
# 100 pictures of colour bars sliding sideways, so that every picture differs.
y4mcolorbars -n 100 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null > bars.y4m
python3 - <<'EOF'
data = open("bars.y4m", "rb").read()
head = data.index(b"\n") + 1
w, h = 352, 288
size = w * h * 3 // 2
out, pos, n = [data[:head]], head, 0
while pos < len(data):
    start = data.index(b"\n", pos) + 1
    pic = bytearray(data[start:start + size])
    k = (n * 4) % w
    for r in range(h):
        row = pic[r * w:(r + 1) * w]
        pic[r * w:(r + 1) * w] = row[k:] + row[:k]
    out.append(b"FRAME\n" + bytes(pic))
    pos, n = start + size, n + 1
open("moving.y4m", "wb").write(b"".join(out))
EOF

# describe FILE: the first video and audio stream lines of tavrin's description.
describe() { "$prog" -i "$1" 2>&1 | sed -n '/^Input/,$p'; }
# seconds "HH:MM:SS.d" -> milliseconds
to_ms() { echo "$1" | awk -F: '{ printf "%d", ($1 * 3600 + $2 * 60 + $3) * 1000 }'; }

# mode: mplex/mpeg2enc format, codec name, audio file, audio rate
for row in "1 mpeg1video a44.mp2 44100" "3 mpeg2video a48.mp2 48000" \
            "4 mpeg2video a44.mp2 44100" "8 mpeg2video a48.mp2 48000"; do
    set -- $row
    mode=$1 codec=$2 audio=$3 rate=$4
    mpeg2enc -f "$mode" -b 2500 -R 2 -o "v$mode.mpv" < moving.y4m > /dev/null 2>&1
    mplex -f "$mode" -o "p$mode.mpg" "v$mode.mpv" "$audio" > /dev/null 2>&1 \
        || { fail "mplex -f $mode"; continue; }
    for f in "v$mode.mpv" "p$mode.mpg"; do
        d=$(describe "$f")
        v=$(echo "$d" | grep -m1 'Video:')
        size=$(mediainfo --Inform='Video;%Width%x%Height%' "$f")
        fps=$(mediainfo --Inform='Video;%FrameRate%' "$f" | cut -d. -f1)
        echo "$v" | grep -q "Video: $codec, yuv420p, $size, " || fail "$f: '$v' (mediainfo $size)"
        echo "$v" | grep -q " $fps.00 fps" || fail "$f: rate in '$v' (mediainfo $fps)"
    done
    d=$(describe "p$mode.mpg")
    a=$(echo "$d" | grep -m1 'Audio:')
    br=$(( $(mediainfo --Inform='Audio;%BitRate%' "p$mode.mpg") / 1000 ))
    echo "$a" | grep -q "Audio: mp2, $rate Hz, stereo, $br kb/s" || fail "p$mode.mpg: '$a'"
    # Program streams carry timestamps, so the duration is measured, not estimated.
    ours=$(to_ms "$(echo "$d" | sed -n 's/.*Duration: \([0-9:.]*\),.*/\1/p')")
    theirs=$(mediainfo --Inform='General;%Duration%' "p$mode.mpg")
    diff=$((ours > theirs ? ours - theirs : theirs - ours))
    [ "$diff" -le 150 ] || fail "p$mode.mpg: duration $ours ms, mediainfo $theirs ms"
done

# Start offsets in a DVD program stream (key frame every 15 pictures, start time 0.12 s).
mpeg2dec -o md5 v8.mpv 2> /dev/null | cut -d' ' -f1 > all.md5
[ "$(wc -l < all.md5)" = 100 ] || fail "mpeg2dec: $(wc -l < all.md5) pictures in the source"
for ss in 1.0 1.5 2.5; do
    want=$(awk -v s="$ss" 'BEGIN { printf "%d", s * 25 + 0.5 }')
    # Decoding: the first picture out is the one at the target, give or take one.
    "$prog" -y -ss "$ss" -i p8.mpg -an -f yuv4mpegpipe cut.y4m 2> err || fail "-ss $ss decode: exit $?"
    got=$(python3 -c "print(100 - open('cut.y4m', 'rb').read().count(b'FRAME\n'))")
    [ $((got - want)) -ge -1 ] && [ $((got - want)) -le 1 ] \
        || fail "-ss $ss decode: starts at picture $got, wanted $want"
    # Copy: the pictures are a tail of the source that starts at the key frame before the target.
    "$prog" -y -ss "$ss" -i p8.mpg -vcodec copy -an -f mpeg2video cut.m2v 2> err \
        || fail "-ss $ss copy: exit $?"
    mpeg2dec -o md5 cut.m2v 2> /dev/null | cut -d' ' -f1 > cut.md5
    n=$(wc -l < cut.md5)
    first=$((100 - n))
    # The GOPs are open: the two B pictures before the key frame refer to the picture
    # before the cut, so only the pictures from the key frame on can match.
    tail -n $((n - 2)) all.md5 | cmp -s - <(tail -n $((n - 2)) cut.md5) \
        || fail "-ss $ss copy: not a tail of the source"
    [ $((first % 15)) = 0 ] && [ "$first" -le "$want" ] && [ $((want - first)) -lt 15 ] \
        || fail "-ss $ss copy: starts at picture $first, wanted the key frame before $want"
done

[ "$fails" = 0 ] || exit 1
echo "all description and start-offset checks passed"
