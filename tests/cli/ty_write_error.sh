#!/bin/bash
# A failed write of a TY recording reports what the failing call did: the bytes it was
# asked for and its result (-1 with the system's reason), never "got: 0" for a call that
# returned -1; the run exits 1.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in y4mcolorbars mpeg2enc mplex twolame sox; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
# The TY muxer is the program's own: its absence is a failure, not a missing peer.
"$prog" -formats 2> /dev/null | grep -Eq '^ [D ]E ty ' || { echo "FAIL: no ty muxer"; exit 1; }
cd "$tmp" || exit 1

y4mcolorbars -n 50 -W 352 -H 288 -F 25:1 -S 420mpeg2 2> /dev/null |
    mpeg2enc -f 3 -b 2000 -o v.m2v > /dev/null 2>&1
sox -n -r 48000 -c 2 a.wav synth 2 sine 440
twolame -b 192 a.wav a.mp2 > /dev/null 2>&1
mplex -f 8 -o p.mpg v.m2v a.mp2 > /dev/null 2>&1

# A full device refuses the first write outright.
"$prog" -y -i p.mpg -vcodec copy -acodec copy -f ty /dev/full 2> err
rc=$?
[ "$rc" -eq 1 ] || fail "/dev/full: exit $rc"
grep -Eq "error: error on write: requested: [0-9]+ got: -1$" err || fail "/dev/full: $(grep -a 'error on' err)"
grep -q "^    System error string: No space left on device$" err || fail "/dev/full: no system reason"

# A file-size limit takes part of a write; the call after it fails and is the one reported,
# asked for what was left of the chunk.
(ulimit -f 200; "$prog" -y -i p.mpg -vcodec copy -acodec copy big.ty 2> err)
rc=$?
[ "$rc" -eq 1 ] || fail "ulimit: exit $rc"
requested=$(grep -ao 'requested: [0-9]* got: -1' err | cut -d' ' -f2)
size=$(stat -c %s big.ty)
[ -n "$requested" ] && [ $(((size + requested) % 131072)) -eq 0 ] \
    || fail "ulimit: $(grep -a 'error on' err) for a file of $size bytes"
grep -q "^    System error string: File too large$" err || fail "ulimit: no system reason"

exit $((fails > 0))
