#!/bin/bash
# The status line: on a terminal it is rewritten in place twice a second; in a log (standard
# error not a terminal) it is a whole line every few seconds. When the input's length is
# known it ends with how far the run is and how long it still needs. A run that wrote
# nothing shows a time of 0.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in python3 y4mcolorbars sox; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

# -re reads the pictures at their rate, so a run of 150 pictures at 25 fps lasts 6 s.
y4mcolorbars -n 150 -W 64 -H 48 -F 25:1 > six.y4m 2> /dev/null
y4mcolorbars -n 50 -W 64 -H 48 -F 25:1 > two.y4m 2> /dev/null
progress='done=[0-9]{1,3}% left=[0-9]+:[0-5][0-9]:[0-5][0-9]'

# A log: whole lines, at most one every five seconds, with the progress while running; the
# last line is the summary line without it.
"$prog" -y -re -i six.y4m -f yuv4mpegpipe out.y4m 2> log.txt || fail "log: exit $?"
if grep -q $'\r' log.txt; then fail "log: carriage returns in the log"; fi
mapfile -t lines < <(grep '^frame=' log.txt)
[ "${#lines[@]}" -ge 2 ] && [ "${#lines[@]}" -le 3 ] || fail "log: ${#lines[@]} status lines in 6 s"
for ((i = 0; i + 1 < ${#lines[@]}; i++)); do
    grep -Eq " $progress\$" <<< "${lines[i]}" || fail "log: no progress at the end of '${lines[i]}'"
done
last=${lines[${#lines[@]} - 1]}
grep -q " Lsize=.* time=6.0 " <<< "$last" && ! grep -q "done=" <<< "$last" || fail "log: last line '$last'"
[ "$(tail -1 log.txt | cut -c1-6)" = "video:" ] || fail "log: no summary after the last line"
[ "$(grep -c '^$' log.txt)" -eq 0 ] || fail "log: empty lines"

# A terminal: lines rewritten in place, about two a second, with the progress of a file of
# known length; from a pipe the length is not known and no progress is shown.
cat > on_tty.py << 'EOF2'
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    if sys.argv[1] == 'pipe':
        r, w = os.pipe()
        if os.fork() == 0:
            os.close(r)
            data = memoryview(open(sys.argv[2], 'rb').read())
            while data:
                data = data[os.write(w, data):]
            os._exit(0)
        os.close(w)
        os.dup2(r, 0)
        args = ['-i', '-']
    else:
        args = ['-i', sys.argv[2]]
    os.execv(sys.argv[3], [sys.argv[3], '-y', '-re'] + args + ['-f', 'yuv4mpegpipe', 'tty.y4m'])
out = b''
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
EOF2
python3 on_tty.py file two.y4m "$prog" > tty.txt
updates=$(tr '\r' '\n' < tty.txt | grep -Ec "^frame=.* $progress +\$")
[ "$updates" -ge 2 ] && [ "$updates" -le 6 ] || fail "terminal: $updates lines with progress in 2 s"
tr '\r' '\n' < tty.txt | grep -q "^frame=.* Lsize=.*time=2.0 " || fail "terminal: no last line"
python3 on_tty.py pipe two.y4m "$prog" > pipe.txt
[ "$(tr '\r' '\n' < pipe.txt | grep -c '^frame=')" -ge 2 ] || fail "terminal, pipe: no status lines"
if grep -q "done=" pipe.txt; then fail "terminal, pipe: progress without a known length"; fi

# Nothing written: the time is 0, not a huge number, and the bit rate 0.
sox -n -r 44100 -c 2 -b 16 in.wav synth 1 sine 440
"$prog" -y -i in.wav -ss 5 late.wav 2> err
grep -q "^size= *0kB time=0.0 bitrate= *0.0kbits/s" err || fail "nothing written: $(grep '^size' err)"

exit $((fails > 0))
