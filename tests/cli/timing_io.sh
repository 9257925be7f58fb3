#!/bin/bash
# Start offsets, input offsets and audio sync on real files; stream maps; the overwrite
# question; framecrc and null over every input kind; the outputs as mediainfo sees them.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi y4mcolorbars twolame lame mpeg2enc mplex mediainfo python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

sox -n -r 44100 -c 2 -b 16 in.wav synth 2 sine 440 sine 660 gain -3
sox -n -r 44100 -c 2 -b 16 other.wav synth 1 sine 1000 gain -6
# data PATH: the sample bytes of a WAV file.
data() { python3 -c "import sys, wave; w = wave.open(sys.argv[1]); sys.stdout.buffer.write(w.readframes(w.getnframes()))" "$1"; }

# -ss before the input seeks: the output is the input from 1 s on, exactly.
"$prog" -y -ss 1 -i in.wav ssi.wav 2> err || fail "input -ss: exit $?"
cmp -s <(data ssi.wav) <(data in.wav | tail -c +$((44100 * 4 + 1))) || fail "input -ss: samples"
# -ss after it drops the packets (1024 samples each) that start before 1 s.
"$prog" -y -i in.wav -ss 1 sso.wav 2> err || fail "output -ss: exit $?"
cmp -s <(data sso.wav) <(data in.wav | tail -c +$((44 * 1024 * 4 + 1))) || fail "output -ss: samples"

# -itsoffset moves copied timestamps (framecrc counts in 1/90000 s); -ss with it subtracts.
first_dts() { "$prog" "$@" -acodec copy -f framecrc - 2> /dev/null | head -1 | cut -d, -f2 | tr -d ' '; }
[ "$(first_dts -i in.wav)" = 0 ] || fail "copy: first dts $(first_dts -i in.wav)"
[ "$(first_dts -itsoffset 2 -i in.wav)" = 180000 ] || fail "itsoffset 2: $(first_dts -itsoffset 2 -i in.wav)"
# The seek target is subtracted, so the first packet after the seek still lands on 2 s;
# -copyts keeps the input's own times.
[ "$(first_dts -itsoffset 2 -ss 0.5 -i in.wav)" = 180000 ] || fail "itsoffset 2 -ss 0.5: first dts"
[ "$(first_dts -copyts -ss 0.5 -i in.wav)" = 45000 ] || fail "-ss 0.5 -copyts: first dts"

# -async 1 pads a late start with silence once; without it the samples are only re-timed.
"$prog" -y -v 3 -itsoffset 0.5 -i in.wav -async 1 async.wav 2> err || fail "async: exit $?"
grep -q "^adding 22050 audio samples of silence$" err || fail "async: no padding message"
cmp -s <(data async.wav) <(head -c $((22050 * 4)) /dev/zero; data in.wav) \
    || fail "async: not 0.5 s of silence followed by the input"
"$prog" -y -itsoffset 0.5 -i in.wav plain.wav 2> err || fail "no async: exit $?"
cmp -s <(data plain.wav) <(data in.wav) || fail "no async: samples changed"

# Stream maps: the second input's stream, a map per output stream, and the refusals.
"$prog" -y -i in.wav -i other.wav -map 1:0 map.wav 2> err || fail "map 1:0: exit $?"
cmp -s <(data map.wav) <(data other.wav) || fail "map 1:0: not the second input"
grep -q "^  Stream #1.0 -> #0.0$" err || fail "map 1:0: mapping line"
"$prog" -y -i in.wav -i other.wav -map 0:0 -map 1:0:0:0 map.wav 2> err
[ $? -eq 1 ] && grep -q "^Number of stream maps must match number of output streams$" err \
    || fail "map count: $(tail -1 err)"
"$prog" -y -i in.wav -i other.wav -map 1:0:0:0 map.wav 2> err || fail "sync map: exit $?"
grep -q "^  Stream #1.0 -> #0.0 \[sync #0.0\]$" err || fail "sync map: mapping line"
for args in "-map 0:3|Could not find input stream #0.3" "-map 2:0|Could not find input stream #2.0" \
    "-map 0:0:1:5|Could not find sync stream #1.5"; do
    "$prog" -y -i in.wav -i other.wav ${args%|*} map.wav 2> err
    rc=$?
    [ "$rc" -eq 1 ] && [ "$(tail -1 err)" = "${args#*|}" ] || fail "${args%|*}: exit $rc, $(tail -1 err)"
done
y4mcolorbars -n 5 -W 64 -H 48 -F 25:1 > v.y4m 2> /dev/null
"$prog" -y -i v.y4m -i in.wav -map 1:0 -map 0:0 -f framecrc fc.txt 2> err
[ $? -eq 1 ] && grep -q "^Codec type mismatch for mapping #1.0 -> #0.0$" err \
    || fail "map type mismatch: $(tail -1 err)"
"$prog" -y -i v.y4m -i in.wav -map 0:0 -map 1:0 -t 0.2 -f framecrc fc.txt 2> err \
    || fail "two maps: exit $?"
[ "$(cut -d, -f1 fc.txt | sort -u | tr -d '\n ')" = 01 ] || fail "two maps: streams in framecrc"

# The overwrite question: -y overwrites; without it, an answer that is not "y" keeps the file
# (standard input here is not a terminal, so nobody can answer yes).
printf 'keep' > exists.wav
"$prog" -i in.wav exists.wav < /dev/null 2> err
rc=$?
[ "$rc" -eq 1 ] || fail "no -y: exit $rc"
[ "$(tail -1 err)" = "File 'exists.wav' already exists. Overwrite ? [y/N] Not overwriting - exiting" ] \
    || fail "no -y: $(tail -1 err)"
[ "$(cat exists.wav)" = keep ] || fail "no -y: file changed"
echo y | "$prog" -i in.wav exists.wav 2> err
[ "$(cat exists.wav)" = keep ] || fail "no -y, piped y: file changed"
"$prog" -y -i in.wav exists.wav 2> err || fail "-y: exit $?"
[ "$(soxi -s exists.wav)" = 88200 ] || fail "-y: not overwritten"

# framecrc and null over every input kind the program reads.
inputs=(in.wav)
twolame -b 192 in.wav in.mp2 > /dev/null 2>&1 && inputs+=(in.mp2) || fail "twolame failed"
lame --quiet -b 128 in.wav in.mp3 && inputs+=(in.mp3) || fail "lame failed"
"$prog" -y -i in.wav -acodec ac3 in.ac3 2> /dev/null && inputs+=(in.ac3) || fail "ac3 encode: exit $?"
inputs+=(v.y4m)
y4mcolorbars -n 25 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
    mpeg2enc -f 3 -b 2000 -o v.m2v > /dev/null 2>&1
mplex -f 8 -o in.mpg v.m2v in.mp2 > /dev/null 2>&1 && inputs+=(in.mpg) || fail "mplex failed"
for f in "${inputs[@]}"; do
    # No MPEG video decoder is needed: program-stream video is copied.
    extra=()
    [ "$f" = in.mpg ] && extra=(-vcodec copy)
    "$prog" -i "$f" "${extra[@]}" -f framecrc - > crc.txt 2> err || fail "framecrc $f: exit $?"
    lines=$(wc -l < crc.txt)
    bad=$(grep -cvE '^[0-9]+, +-?[0-9]+, +[0-9]+, 0x[0-9a-f]{8}$' crc.txt)
    [ "$lines" -gt 0 ] && [ "$bad" -eq 0 ] || fail "framecrc $f: $lines lines, $bad malformed"
    "$prog" -i "$f" "${extra[@]}" -f null - 2> err || fail "null $f: exit $?"
    grep -q "^video:.*audio:.*muxing overhead" err || fail "null $f: no summary"
done
echo "framecrc and null over: ${inputs[*]}"

# The outputs as an independent reader sees them.
minfo() { mediainfo --Inform="$1" "$2" | tr -d '\n'; }
"$prog" -y -i in.wav -ar 22050 -ac 1 m.wav 2> /dev/null || fail "m.wav: exit $?"
got=$(minfo "Audio;%Format%|%SamplingRate%|%Channels%|%BitDepth%|%Duration%" m.wav)
[ "$got" = "PCM|22050|1|16|2000" ] || fail "mediainfo m.wav: $got"
"$prog" -y -i in.wav -f s16be m.raw 2> /dev/null || fail "s16be: exit $?"
[ "$(stat -c %s m.raw)" -eq $((88200 * 4)) ] || fail "s16be: size $(stat -c %s m.raw)"
"$prog" -y -i in.wav -acodec mp2 -ab 128k -ar 48000 m.mp2 2> /dev/null || fail "m.mp2: exit $?"
got=$(minfo "Audio;%Format%|%Format_Profile%|%BitRate%|%SamplingRate%|%Channels%" m.mp2)
[ "$got" = "MPEG Audio|Layer 2|128000|48000|2" ] || fail "mediainfo m.mp2: $got"
dur=$(minfo "Audio;%Duration%" m.mp2)
[ "${dur:-0}" -ge 1950 ] && [ "${dur:-0}" -le 2050 ] || fail "mediainfo m.mp2 duration: $dur"
"$prog" -y -i in.wav -acodec ac3 -ab 192k -ac 1 m.ac3 2> /dev/null || fail "m.ac3: exit $?"
got=$(minfo "Audio;%Format%|%BitRate%|%SamplingRate%|%Channels%" m.ac3)
[ "$got" = "AC-3|192000|44100|1" ] || fail "mediainfo m.ac3: $got"

exit $((fails > 0))
