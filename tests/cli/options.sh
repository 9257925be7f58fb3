#!/bin/bash
# Options outside the table reach the codec and container option contexts by name; every
# storing option of the table accepts its argument.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
no_output="Must supply at least one output file"

# accept ARGS...: parsing succeeds and stops at the missing output file.
accept() {
    "$prog" "$@" > "$tmp/out" 2> "$tmp/err"
    local rc=$?
    if [ "$rc" -ne 1 ] || [ "$(tail -n +7 "$tmp/err")" != "$no_output" ]; then
        echo "FAIL: tavrin $* was not accepted (exit $rc)"
        tail -n +7 "$tmp/err"
        fails=$((fails + 1))
    fi
}

# reject NAME ARGS...: the word NAME is reported as unrecognized on the last line.
reject() {
    local word="$1"
    shift
    "$prog" "$@" > "$tmp/out" 2> "$tmp/err"
    local rc=$?
    if [ "$rc" -ne 1 ] || [ "$(tail -n 1 "$tmp/err")" != "$prog: unrecognized option '$word'" ]; then
        echo "FAIL: tavrin $* should reject $word (exit $rc)"
        tail -n +7 "$tmp/err"
        fails=$((fails + 1))
    fi
}

# Codec options, with expressions, suffixes and flag edits.
accept -b 800k -g 2*25 -flags +gray
accept -vb 800k
accept -ab 64k -ar 22050 -ac 2
accept -flags +gray -flags -gray -flags2 +fast
accept -vqmin 3 -aflags +psnr -sdebug 1
accept -mv4 anything
accept -me_method epzs -strict -1
# Container options.
accept -probesize 5000 -muxrate 1411200 -fflags +genpts
# A type letter is only tried for a, v and s.
reject -xqmin -xqmin 3
reject -bogus -bogus 1
# A value the option system cannot parse makes the option unrecognized.
reject -flags -flags +foo
grep -q 'Unable to parse option value "+foo"' "$tmp/err" || {
    echo "FAIL: -flags +foo: no message from the option system"
    fails=$((fails + 1))
}

# Every storing and handler option with a sound argument.
accept -y -t 10 -fs 1000000 -ss 1:00:00 -itsoffset -2.5 -title T -timestamp 20070101T120000 \
    -author A -copyright C -comment "a comment" -album B -benchmark -dump -hex -re -loop_input \
    -loop_output 0 -v 1 -target pal-dvd -threads 2 -vsync 0 -async 1 -vglobal 1 -copyts \
    -shortest -dts_delta_threshold 5 -vframes 100 -dframes 1 -r 30000/1001 -s 720x576 \
    -aspect 4:3 -pix_fmt yuv420p -croptop 16 -cropbottom 16 -cropleft 8 -cropright 8 \
    -padtop 2 -padbottom 2 -padleft 4 -padright 4 -padcolor FF8000 -intra -vn -vdt 8 \
    -qscale 4.5 -qdiff 5 -rc_eq "tex^qComp" -rc_override "0,100,2/101,200,-150" -vcodec copy \
    -me_threshold 10 -strict 1 -sameq -pass 1 -passlogfile log -deinterlace -psnr -vstats \
    -vstats_file stats.log -vhook "hook.so x" -top 1 -dc 9 -vtag XVID -qphist -aframes 10 \
    -aq 3.5 -ar 48000 -ac 2 -an -acodec copy -atag 0x50 -vol 512 -alang eng -scodec copy \
    -slang fre -vc 0x2 -tvstd PAL -isync -muxdelay 0.5 -muxpreload 0.3
[ "$fails" -eq 0 ] || exit 1
echo "options: ok"
