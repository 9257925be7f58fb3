#!/bin/bash
# Program stream output checked by independent tools: streams made by mpeg2enc, twolame and
# mplex (and the raw elementary streams themselves) are copied into every program stream
# format; libmpeg2 must decode exactly the source pictures, the audio bytes must come out
# unchanged and decode in mpg123 to the same samples, mediainfo must see the expected
# streams and duration, and vcdimager and dvdauthor must accept the VCD, SVCD and DVD files.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in y4mcolorbars mpeg2enc mplex sox twolame mpeg2dec mpg123 mediainfo vcdimager \
    dvdauthor python3; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# Five seconds of colour bars: MPEG-1 for VCD, 480x576 MPEG-2 for SVCD, MPEG-2 for DVD.
bars() { y4mcolorbars -n 125 -W "$1" -H "$2" -F 25:1 -S 420mpeg2 2> /dev/null; }
bars 352 288 | mpeg2enc -f 1 -o v1.m1v > /dev/null 2>&1
bars 480 576 | mpeg2enc -f 4 -o v4.m2v > /dev/null 2>&1
bars 352 288 | mpeg2enc -f 8 -o v8.m2v > /dev/null 2>&1
sox -n -r 44100 -c 2 -b 16 a44.wav synth 5 sine 440 sine 660 gain -3 2> /dev/null
sox -n -r 48000 -c 2 -b 16 a48.wav synth 5 sine 440 sine 660 gain -3 2> /dev/null
twolame -b 224 a44.wav a44.mp2 > /dev/null 2>&1
twolame -b 192 a48.wav a48.mp2 > /dev/null 2>&1
mplex -f 1 -o vcd_in.mpg v1.m1v a44.mp2 > /dev/null 2>&1
mplex -f 4 -o svcd_in.mpg v4.m2v a44.mp2 > /dev/null 2>&1
mplex -f 8 -o dvd_in.mpg v8.m2v a48.mp2 > /dev/null 2>&1
for f in v1.m1v v4.m2v v8.m2v a44.mp2 a48.mp2 vcd_in.mpg svcd_in.mpg dvd_in.mpg; do
    [ -s "$f" ] || { echo "SKIP: the tools did not make $f"; exit 77; }
done

# Pack layout check and payload extraction, written from the standards: every pack starts
# where the previous one ended, the PES packets fill it, and zero bytes (VCD padding
# sectors, the audio pack trailer) lie between packs only.
cat > psx.py << 'EOF'
import sys
d = open(sys.argv[1], 'rb').read()
want = int(sys.argv[2], 16)
out = open(sys.argv[3], 'wb')
mpeg2 = None
i = 0
while i < len(d) - 3:
    if d[i:i + 3] != b'\0\0\1':
        if d[i] == 0:
            i += 1
            continue
        sys.exit("no start code at %d" % i)
    c = d[i + 3]
    if c == 0xba:
        two = d[i + 4] >> 6 == 1
        if mpeg2 is None:
            mpeg2 = two
            print("MPEG-2" if two else "MPEG-1")
        elif mpeg2 != two:
            sys.exit("mixed pack headers at %d" % i)
        i += 14 + (d[i + 13] & 7) if two else 12
        continue
    if c == 0xb9:
        sys.exit("end code at %d" % i)
    n = (d[i + 4] << 8) | d[i + 5]
    p, e = i + 6, i + 6 + n
    if e > len(d):
        sys.exit("packet past the end at %d" % i)
    if c == want:
        if d[p] >> 6 == 2:
            p += 3 + d[p + 2]
        else:
            while d[p] == 0xff:
                p += 1
            if d[p] >> 6 == 1:
                p += 2
            p += {2: 5, 3: 10}.get(d[p] >> 4, 1)
        out.write(d[p:e])
    i = e
EOF
layout() { python3 psx.py "$1" "$2" "$3"; }

near() { python3 -c "import sys; sys.exit(0 if abs(float('$1') - float('$2')) <= float('$3') else 1)"; }
md5_of() { mpeg2dec $1 -o md5 "$2" 2> /dev/null | md5sum | cut -d' ' -f1; }
pcm_of() { mpg123 -q -s "$1" 2> /dev/null | md5sum | cut -d' ' -f1; }

# check NAME FILE M2V MP2 KIND: pictures, audio bytes, pack kind and mediainfo's view.
check() {
    local name=$1 file=$2 m2v=$3 mp2=$4 kind=$5
    [ "$(md5_of -s "$file")" = "$(md5_of "" "$m2v")" ] || fail "$name: pictures differ from $m2v"
    [ "$(mpeg2dec -s -o md5 "$file" 2> /dev/null | wc -l)" = 125 ] || fail "$name: picture count"
    local k
    k=$(layout "$file" c0 "$name.mp2") || fail "$name: layout: $k"
    [ "$k" = "$kind" ] || fail "$name: $k packs, expected $kind"
    cmp -s "$name.mp2" "$mp2" || fail "$name: audio bytes differ from $mp2"
    [ "$(pcm_of "$name.mp2")" = "$(pcm_of "$mp2")" ] || fail "$name: decoded audio differs"
    local info
    info=$(mediainfo --Inform="General;%Format%|%Duration%" "$file")
    [ "${info%%|*}" = "MPEG-PS" ] || fail "$name: mediainfo format: $info"
    near "${info##*|}" 5000 100 || fail "$name: mediainfo duration: $info"
    local vinfo
    vinfo=$(mediainfo --Inform="Video;%Format_Version%|%FrameRate%" "$file")
    local want="Version 2"
    [ "$m2v" = v1.m1v ] && want="Version 1"
    [ "$vinfo" = "$want|25.000" ] || fail "$name: mediainfo video: $vinfo"
    local ainfo
    ainfo=$(mediainfo --Inform="Audio;%Format%|%SamplingRate%|%BitRate%" "$file")
    local rates="44100|224000"
    [ "$mp2" = a48.mp2 ] && rates="48000|192000"
    [ "$ainfo" = "MPEG Audio|$rates" ] || fail "$name: mediainfo audio: $ainfo"
}

# Remux the DVD source into every format.
for f in mpeg vcd vob svcd dvd; do
    "$prog" -y -i dvd_in.mpg -vcodec copy -acodec copy -f "$f" "dvd_$f.mpg" > /dev/null 2>&1 \
        || fail "remux to $f: exit $?"
    kind=MPEG-2
    case $f in mpeg | vcd) kind=MPEG-1 ;; esac
    check "dvd_$f" "dvd_$f.mpg" v8.m2v a48.mp2 "$kind"
    # Standard output gives the same bytes, the last packs included.
    "$prog" -i dvd_in.mpg -vcodec copy -acodec copy -f "$f" - 2> /dev/null | cat > "pipe_$f.mpg"
    cmp -s "pipe_$f.mpg" "dvd_$f.mpg" || fail "remux to $f on standard output differs"
done
# Each disc source into its own format, with the disc's sector size for the CDs.
"$prog" -y -i vcd_in.mpg -vcodec copy -acodec copy -f vcd -packetsize 2324 -muxrate 1411200 \
    vcd.mpg > /dev/null 2>&1 || fail "vcd: exit $?"
check vcd vcd.mpg v1.m1v a44.mp2 MPEG-1
"$prog" -y -i svcd_in.mpg -vcodec copy -acodec copy -f svcd -packetsize 2324 svcd.mpg \
    > /dev/null 2>&1 || fail "svcd: exit $?"
check svcd svcd.mpg v4.m2v a44.mp2 MPEG-2
# Raw elementary streams straight into a program stream.
"$prog" -y -i v8.m2v -i a48.mp2 -map 0:0 -map 1:0 -vcodec copy -acodec copy -f dvd es_dvd.mpg \
    > /dev/null 2>&1 || fail "es to dvd: exit $?"
check es_dvd es_dvd.mpg v8.m2v a48.mp2 MPEG-2
"$prog" -y -i v1.m1v -i a44.mp2 -map 0:0 -map 1:0 -vcodec copy -acodec copy -f vcd \
    -packetsize 2324 -muxrate 1411200 es_vcd.mpg > /dev/null 2>&1 || fail "es to vcd: exit $?"
check es_vcd es_vcd.mpg v1.m1v a44.mp2 MPEG-1

# A pack size the muxer cannot fill is refused before anything is written.
"$prog" -y -i dvd_in.mpg -vcodec copy -acodec copy -f vob -packetsize 64 bad.mpg > /dev/null \
    2> err && fail "packet size 64 accepted"
grep -q "packet size 64 is too small" err || fail "packet size 64: $(tail -2 err)"

# A slow stream reaches a reader that follows the output while the run waits for more input:
# only the packs the muxer cannot finish yet are held back, not a whole buffer of them.
sox -n -r 48000 -c 2 -b 16 slow.wav synth 20 sine 440 2> /dev/null
mkfifo slow.fifo
"$prog" -y -i - -acodec mp2 -ab 64k -f mpeg slow.mpg < slow.fifo 2> slow.err &
pid=$!
exec 3> slow.fifo
cat slow.wav >&3
prev=-1
steady=0
for _ in $(seq 1 300); do
    sleep 0.1
    held=$(stat -c %s slow.mpg 2> /dev/null || echo 0)
    if [ "$held" -gt 0 ] && [ "$held" = "$prev" ]; then
        steady=$((steady + 1))
        [ "$steady" -ge 10 ] && break
    else
        steady=0
    fi
    prev=$held
done
exec 3>&-
wait "$pid" || fail "slow stream: exit $?, $(tail -1 slow.err)"
total=$(stat -c %s slow.mpg)
[ "$total" -gt 100000 ] && [ $((total - held)) -le 8192 ] \
    || fail "slow stream: $held of $total bytes written while the input waited"

# The authoring tools.
for f in vcd es_vcd; do
    mkdir -p "img_$f"
    (cd "img_$f" && vcdimager -t vcd2 "../$f.mpg" > log 2>&1) \
        || fail "vcdimager rejects $f.mpg: $(tail -3 "img_$f/log")"
done
mkdir -p img_svcd
(cd img_svcd && vcdimager -t svcd ../svcd.mpg > log 2>&1) \
    || fail "vcdimager rejects svcd.mpg: $(tail -3 img_svcd/log)"
grep -q "WARN" img_svcd/log && fail "vcdimager warns about svcd.mpg: $(grep WARN img_svcd/log)"
for f in dvd_dvd es_dvd; do
    VIDEO_FORMAT=PAL dvdauthor -o "dvd_$f" -t "$f.mpg" > "$f.log" 2>&1 \
        || fail "dvdauthor rejects $f.mpg: $(grep -E 'ERR' "$f.log" | head -3)"
    grep -qE "ERR|WARN" "$f.log" && fail "dvdauthor complains about $f.mpg: $(grep -E 'ERR|WARN' "$f.log" | head -3)"
    # One video object unit per half-second group of pictures.
    units=$(grep -o "fixed [0-9]* VOBUs" "$f.log" | tail -1 | cut -d' ' -f2)
    [ "${units:-0}" -ge 8 ] || fail "dvdauthor found ${units:-no} VOBUs in $f.mpg"
done

[ "$fails" -eq 0 ] || { echo "$fails failure(s)"; exit 1; }
echo "all program stream checks passed"
