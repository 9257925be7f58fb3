#!/bin/bash
# The README's batch conversion, run as it is written there: GNU parallel converts every
# recording of a folder, one job per file; a damaged one fails alone, parallel's exit status
# counts it, its job log gives each job's status, and the README's retry reruns only it.
set -u
prog="$1"
readme="$(cd "$(dirname "$0")/../.." && pwd)/README.md"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in parallel sox mpg123; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done

batch=$(grep -m1 '^parallel --joblog jobs.log ' "$readme")
retry=$(grep -m1 '^parallel --retry-failed' "$readme" | sed 's/ *#.*//')
failed=$(grep -m1 "^awk -F '\\\\t' 'NR > 1" "$readme" | sed 's/ *#.*//')
[ -n "$batch" ] && [ -n "$retry" ] && [ -n "$failed" ] || { fail "README lacks the batch commands"; exit 1; }

mkdir -p "$tmp/bin" "$tmp/recordings"
ln -s "$prog" "$tmp/bin/tavrin"
export PATH=$tmp/bin:$PATH
cd "$tmp/recordings" || exit 1
for name in first "with space" third; do
    sox -n -r 48000 -c 2 -b 16 "$name.wav" synth 2 sine 440 2> /dev/null
done
printf 'RIFF\377\377\377\377WAVEfmt ' > damaged.wav

bash -c "$batch" > batch.out 2>&1
status=$?
[ $status = 1 ] || fail "parallel exit $status, wanted 1 (one failed job): $(tail -n 3 batch.out)"
for name in first "with space" third; do
    mpg123 -t "$name.mp2" 2> /dev/null || fail "$name.mp2 does not decode"
done
[ "$(wc -l < jobs.log)" = 5 ] || fail "jobs.log has $(wc -l < jobs.log) lines"
got=$(bash -c "$failed")
case $got in
    "1 tavrin -y -v 0 -i damaged.wav "*) ;;
    *) fail "failed jobs: '$got'" ;;
esac

# Once the damaged recording is replaced, the retry converts only it.
sox -n -r 48000 -c 2 -b 16 damaged.wav synth 1 sine 660 2> /dev/null
touch -d '2000-01-01' first.mp2
bash -c "$retry" > retry.out 2>&1 || fail "retry exit $?: $(tail -n 3 retry.out)"
mpg123 -t damaged.mp2 2> /dev/null || fail "damaged.mp2 after the retry does not decode"
[ "$(stat -c %Y first.mp2)" = "$(date -d '2000-01-01' +%s)" ] || fail "the retry ran a job that had succeeded"

[ "$fails" = 0 ] || exit 1
echo "the README's batch conversion checked"
