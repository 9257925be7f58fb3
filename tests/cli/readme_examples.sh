#!/bin/bash
# Every example of the README's usage block, taken from the README itself and run as shown on
# inputs made here by independent tools, so that the README and the program cannot drift
# apart: each example ends with the status it should and leaves its output.
set -u
prog="$1"
readme="$(cd "$(dirname "$0")/../.." && pwd)/README.md"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in y4mcolorbars mpeg2enc mplex sox twolame; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
[ -f "$readme" ] || { echo "FAIL: no README at $readme"; exit 1; }

# The example lines: those of the usage section's sh block that run the program, without
# their comments.
sed -n '/^## Usage/,/^## /p' "$readme" | sed -n '/^```sh$/,/^```$/p' |
    grep -E '^(tavrin |cat .*\| *tavrin )' | sed 's/ \+# .*$//' > "$tmp/examples"
[ -s "$tmp/examples" ] || { echo "FAIL: no examples found in the README's usage block"; exit 1; }

# The inputs the examples name: a program stream of MPEG-2 video and MP2 audio, its two
# elementary streams, a TY recording of it (made by the program, whose writer has tests of its
# own), a WAV file longer than a minute, YUV4MPEG2 colour bars and a TY description.
cd "$tmp" || exit 1
y4mcolorbars -n 25 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
    mpeg2enc -f 8 -b 2000 -o v.m2v > /dev/null 2>&1
sox -n -r 48000 -c 2 -b 16 tone.wav synth 1 sine 440 sine 660 gain -3 2> /dev/null
twolame -b 192 tone.wav a.mp2 > /dev/null 2>&1
mplex -f 8 -o rec.mpg v.m2v a.mp2 > /dev/null 2>&1
sox -n -r 48000 -c 2 -b 16 in.wav synth 61 sine 440 sine 660 gain -3 2> /dev/null
y4mcolorbars -n 15 -W 352 -H 240 -F 30000:1001 -S 420jpeg > in.y4m 2> /dev/null
printf '<?xml version="1.0"?>\n<Object><Duration>PT30M</Duration></Object>\n' > old.xml
"$prog" -i rec.mpg -vcodec copy -acodec copy rec.ty > /dev/null 2>&1 < /dev/null
for f in v.m2v a.mp2 rec.mpg rec.ty in.wav in.y4m; do
    [ -s "$f" ] || { echo "FAIL: could not make $f"; exit 1; }
done
n=0
while IFS= read -r example; do
    # Each example in a directory of its own that holds the inputs, so that none finds the
    # output of another.
    n=$((n + 1))
    mkdir "run$n" && cd "run$n" || exit 1
    for f in rec.mpg in.wav in.y4m v.m2v a.mp2 old.xml; do ln -s "../$f" "$f"; done
    # The recording is an input only where an example reads it; others write their own.
    case $example in *"-i rec.ty"*) ln -s ../rec.ty rec.ty ;; esac
    # Every file the example reads must be one made here: an unknown name is drift too.
    set -f
    prev=
    for w in $example; do
        case $prev in -i | -x | cat) [ "$w" = - ] || [ -e "$w" ] || fail "'$example': no input $w" ;; esac
        prev=$w
    done
    set +f
    # The program in place of its name (also after a pipe); standard input closed, as in a
    # script.
    cmd=$(printf '%s' "$example" | sed 's/\(^\|| *\)tavrin /\1"$prog" /')
    prog="$prog" bash -c "$cmd" > stdout 2> stderr < /dev/null
    rc=$?
    out=${example##* }
    want=0
    case $example in
    "tavrin -h" | "tavrin -formats")
        want=1 out=- ;;   # informational options end with status 1 once they have printed
    "tavrin -pix_fmt list" | "tavrin -json "*)
        out=- ;;   # -json: the description on standard output, status 0
    "tavrin -i "*)
        if [ "$(printf '%s' "$example" | wc -w)" -eq 3 ]; then
            # Inputs only: the description, then the missing output is refused.
            want=1 out=
            grep -q "^Input #0" stderr || fail "'$example': no description"
        fi ;;
    esac
    [ "$rc" -eq "$want" ] || fail "'$example': exit $rc, not $want: $(tail -n 2 stderr)"
    if [ "$out" = - ]; then
        [ -s stdout ] || fail "'$example': nothing on standard output"
    elif [ -n "$out" ]; then
        [ -s "$out" ] || fail "'$example': no $out"
    fi
    # The description example keeps the description it was given, with the recording's values.
    case $example in
    *"-x old.xml "*)
        grep -q "Successfully modified existing XML" stderr || fail "'$example': -x not used"
        tail -c 600 "$out" | tr -d '#' | grep -q '^<Object><Duration>[0-9]*</Duration></Object>$' ||
            fail "'$example': description not kept" ;;
    esac
    cd .. || exit 1
done < "$tmp/examples"

[ "$fails" -eq 0 ] || exit 1
echo "readme_examples: ok ($n examples)"
