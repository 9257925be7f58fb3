#!/bin/bash
# Outputs are opened only once the command line is complete and the run is ready to write:
# a wrong command line leaves every file as it was, an output that is one of the inputs is
# refused, every name that reaches the file protocol gets the overwrite question, and when
# an output is standard output nothing but its data goes there.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi y4mcolorbars mpeg2enc mplex twolame; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

sox -n -r 44100 -c 2 -b 16 in.wav synth 1 sine 440 sine 660 gain -3
cp in.wav orig.wav
keep() { printf 'keep' > "$1"; }
kept() { printf keep | cmp -s - "$1"; }

# The input forgotten (a sox habit): nothing is created or truncated, both words were outputs.
"$prog" -y in.wav out.wav 2> err
rc=$?
[ "$rc" -eq 1 ] && [ "$(tail -1 err)" = "Must supply at least one input file" ] || fail "no -i: exit $rc, $(tail -1 err)"
cmp -s in.wav orig.wav || fail "no -i: in.wav changed"
[ ! -e out.wav ] || fail "no -i: out.wav created"

# Errors found after the output name, while parsing or while setting the run up, leave an
# existing output untouched.
while IFS='|' read -r words message; do
    keep exists.wav
    # shellcheck disable=SC2086
    "$prog" -i in.wav -y exists.wav $words 2> err
    rc=$?
    [ "$rc" -eq 1 ] && [ "$(tail -1 err)" = "$message" ] || fail "$words: exit $rc, $(tail -1 err)"
    kept exists.wav || fail "$words: exists.wav was written"
done << EOF2
-bogus 1|$prog: unrecognized option '-bogus'
-vol loud|$prog: invalid value 'loud' for option '-vol'
-t|$prog: missing argument for option '-t'
-map 0:3|Could not find input stream #0.3
-map 0:0 -map 0:0|Number of stream maps must match number of output streams
EOF2
keep exists.mp2
"$prog" -i in.wav -y -ar 11025 exists.mp2 2> err
[ $? -eq 1 ] && grep -q "^Error while opening codec for output stream #0.0" err || fail "codec error: $(tail -1 err)"
kept exists.mp2 || fail "codec error: exists.mp2 was written"

# An output that is an input is refused, with -y too, under any name that reaches it.
ln -s in.wav link.wav
ln in.wav hard.wav
for args in "-i in.wav -y in.wav" "-i in.wav -y ./in.wav" "-i in.wav -y file:in.wav" \
    "-i file:in.wav -y link.wav" "-i link.wav -y hard.wav" "-i other.wav -i in.wav -y $tmp/in.wav"; do
    cp orig.wav other.wav
    # shellcheck disable=SC2086
    "$prog" $args 2> err
    rc=$?
    [ "$rc" -eq 1 ] && grep -q "^Output file '.*' is the same file as input #[01] ('.*')$" err \
        || fail "$args: exit $rc, $(tail -1 err)"
    cmp -s in.wav orig.wav || { fail "$args: the input was changed"; cp orig.wav in.wav; }
done
# Standard input redirected from the output file is the same file too.
"$prog" -i - -y in.wav < in.wav 2> err
[ $? -eq 1 ] && grep -q "^Output file 'in.wav' is the same file as input #0 ('pipe:')$" err \
    || fail "stdin is the output: $(tail -1 err)"
cmp -s in.wav orig.wav || { fail "stdin is the output: the input was changed"; cp orig.wav in.wav; }
# A copy of the input is another file.
cp in.wav copy.wav
"$prog" -i in.wav -y copy.wav 2> err || fail "copy of the input: exit $?"

# Names with colons are files like any other: asked about without -y, written with it.
for name in "show 12:30.wav" "./take:2.wav" "file:take:3.wav" "c:take.wav"; do
    path=${name#file:}
    keep "$path"
    "$prog" -i in.wav "$name" < /dev/null 2> err
    rc=$?
    [ "$rc" -eq 1 ] && [ "$(tail -1 err)" = "File '$name' already exists. Overwrite ? [y/N] Not overwriting - exiting" ] \
        || fail "'$name' without -y: exit $rc, $(tail -1 err)"
    kept "$path" || fail "'$name' without -y: overwritten"
    "$prog" -y -i in.wav "$name" 2> err || fail "'$name' with -y: exit $?"
    [ "$(soxi -s "$path" 2> /dev/null)" = 44100 ] || fail "'$name' with -y: not written"
done

# Two existing outputs and no answer: both stay as they were.
keep first.wav
keep second.wav
"$prog" -i in.wav first.wav second.wav < /dev/null 2> err
[ $? -eq 1 ] || fail "two outputs: exit status"
kept first.wav && kept second.wav || fail "two outputs: a file was written"
# An output that is an input is refused even when it is not the first output.
"$prog" -i in.wav -y other.wav in.wav 2> err
[ $? -eq 1 ] && grep -q "^Output file 'in.wav' is the same file as input #0" err || fail "second output is the input"
cmp -s in.wav orig.wav || { fail "second output is the input: changed"; cp orig.wav in.wav; }
cmp -s other.wav orig.wav || fail "second output is the input: the first output was written"

# A file over 2 GiB exists too (a 32-bit build must ask about it all the same).
if truncate -s 3G big.wav 2> /dev/null; then
    "$prog" -i in.wav big.wav < /dev/null 2> err
    [ "$(tail -1 err)" = "File 'big.wav' already exists. Overwrite ? [y/N] Not overwriting - exiting" ] \
        || fail "3 GiB file: $(tail -1 err)"
    [ "$(stat -c %s big.wav)" -eq $((3 << 30)) ] || fail "3 GiB file: overwritten"
    rm -f big.wav
fi

# Standard output carries the data only: the raw samples sox makes of the input, whatever
# the messages, for "-" and for /dev/stdout.
sox in.wav -t s16 ref.raw
for out in - /dev/stdout; do
    for extra in "-benchmark" "-x $tmp/missing.xml"; do
        # shellcheck disable=SC2086
        "$prog" $extra -i in.wav -y -f s16le "$out" > got.raw 2> err || fail "$extra $out: exit $?"
        cmp -s got.raw ref.raw || fail "$extra $out: standard output is not the samples"
    done
    grep -q "^could not open '$tmp/missing.xml'$" err || fail "-x $out: message not on stderr"
done
# A TY recording on a pipe (a real one: into a file, standard output could seek) is whole
# chunks of the recording and nothing else. The TY muxer is the program's own, so its absence
# is a failure.
"$prog" -formats 2> /dev/null | grep -Eq '^ [D ]E ty ' || fail "no ty muxer"
if true; then
    y4mcolorbars -n 25 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
        mpeg2enc -f 3 -b 2000 -o v.m2v > /dev/null 2>&1
    sox -n -r 48000 -c 2 a.wav synth 1 sine 440
    twolame -b 192 a.wav a.mp2 > /dev/null 2>&1
    mplex -f 8 -o p.mpg v.m2v a.mp2 > /dev/null 2>&1
    "$prog" -x "$tmp/missing.xml" -benchmark -i p.mpg -vcodec copy -acodec copy -f ty - 2> err | cat > pipe.ty
    rc=${PIPESTATUS[0]}
    [ "$rc" -eq 0 ] || fail "ty pipe: exit $rc"
    size=$(stat -c %s pipe.ty)
    [ "$size" -gt 0 ] && [ $((size % 131072)) -eq 0 ] || fail "ty pipe: $size bytes, not whole chunks"
    if grep -aq "could not open\|bench:" pipe.ty; then fail "ty pipe: messages inside the recording"; fi
fi
"$prog" -benchmark -i in.wav -y -f s16le - 2> err > /dev/null
grep -q "^bench: utime=[0-9.]*s$" err || fail "-benchmark to a pipe: no line on stderr"
# Into a file, the informational lines stay on standard output, as they always were.
"$prog" -benchmark -x "$tmp/missing.xml" -i in.wav -y plain.wav > out.txt 2> err || fail "plain: exit $?"
[ "$(head -1 out.txt)" = "could not open '$tmp/missing.xml'" ] && grep -q '^bench: utime=' out.txt \
    || fail "plain: stdout $(cat out.txt)"
# A resampling the program cannot do is refused before anything reaches the pipe.
sox -n -r 44100 -c 7 -b 16 seven.wav synth 0.2 sine 440
"$prog" -i seven.wav -ac 3 -f s16le - > got.raw 2> err
[ $? -ne 0 ] && grep -q "Can't resample.  Aborting." err || fail "resample: $(tail -1 err)"
[ ! -s got.raw ] || fail "resample: standard output not empty"

exit $((fails > 0))
