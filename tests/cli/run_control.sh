#!/bin/bash
# How a run meets its surroundings: a job in the background of an interactive shell never
# stops on the terminal, while in the foreground q still ends the run; a hangup finishes the
# outputs like SIGTERM; FIFOs are read like pipes, and one whose writer leaves at once ends
# the run with an error instead of blocking.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
for tool in sox soxi python3 y4mcolorbars nohup; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
cd "$tmp" || exit 1

sox -n -r 44100 -c 2 -b 16 in.wav synth 3 sine 440 sine 660 gain -3
y4mcolorbars -n 100 -W 64 -H 48 -F 25:1 > v.y4m 2> /dev/null

# Runs the program on a pseudo-terminal the way a shell runs a job: "bg" in a process group
# of its own (as "tavrin ... &" does), "fg" in the terminal's foreground group, where q is
# pressed once the run asks for it. Prints how the job ended ("exit N", or "stopped SIGTTOU"
# when the system stopped it), the terminal's mode seen during the run and after it.
cat > pty_job.py << 'EOF2'
import os, pty, select, signal, sys, termios, time

mode, prog, args = sys.argv[1], sys.argv[2], sys.argv[3:]
def tty_mode(fd):
    lflag = termios.tcgetattr(fd)[3]
    return 'cooked' if lflag & termios.ECHO and lflag & termios.ICANON else 'raw'

pid, master = pty.fork()
if pid == 0:
    job = os.fork()
    if job == 0:
        if mode == 'bg':
            os.setpgid(0, 0)
        err = os.open('job.err', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(err, 2)
        os.execv(prog, [prog] + args)
    if mode == 'bg':
        try:
            os.setpgid(job, job)
        except OSError:
            pass
    deadline = time.time() + 60
    while True:
        done, status = os.waitpid(job, os.WUNTRACED | os.WNOHANG)
        if done:
            break
        if time.time() > deadline:
            os.kill(job, signal.SIGKILL)
            print('hung', flush=True)
            os._exit(0)
        time.sleep(0.05)
    if os.WIFSTOPPED(status):
        print('stopped', signal.Signals(os.WSTOPSIG(status)).name, flush=True)
        os.kill(job, signal.SIGKILL)
    else:
        print('exit', os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status), flush=True)
    os._exit(0)

out, during = b'', None
while True:
    if select.select([master], [], [], 0.05)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    if during is None and os.path.exists('job.err') and b'Press [q]' in open('job.err', 'rb').read():
        time.sleep(0.3)
        during = tty_mode(master)
        if mode == 'fg':
            os.write(master, b'q')
    if os.waitpid(pid, os.WNOHANG)[0]:
        break
while select.select([master], [], [], 0.2)[0]:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
print(out.decode(errors='replace').replace('\r', '').strip())
print('during', during)
print('after', tty_mode(master))
EOF2

# In the background the run finishes on its own and leaves the terminal alone; in the
# foreground the terminal is raw while it runs, q ends it early, and the settings come back.
python3 pty_job.py bg "$prog" -y -re -i v.y4m -f yuv4mpegpipe bg.y4m > bg.txt
[ "$(cat bg.txt)" = $'exit 0\nduring cooked\nafter cooked' ] || fail "background job: $(tr '\n' ' ' < bg.txt)"
pictures() { grep -ao 'FRAME' "$1" | wc -l; }
[ "$(pictures bg.y4m)" -eq 100 ] || fail "background job: $(pictures bg.y4m) pictures"
python3 pty_job.py fg "$prog" -y -re -i v.y4m -f yuv4mpegpipe fg.y4m > fg.txt
[ "$(cat fg.txt)" = $'exit 0\nduring raw\nafter cooked' ] || fail "foreground job: $(tr '\n' ' ' < fg.txt)"
n=$(pictures fg.y4m)
[ "$n" -gt 0 ] && [ "$n" -lt 100 ] || fail "foreground job: q did not stop it ($n pictures)"

# SIGHUP while the input is held open: exit 255 and a WAV whose header matches its data, as
# after SIGTERM.
mkfifo hold
"$prog" -y -i - hup.wav 2> hup.err < hold &
pid=$!
exec 3> hold
cat in.wav >&3
for _ in $(seq 1 300); do
    [ "$(stat -c %s hup.wav 2> /dev/null || echo 0)" -ge $((44 + 132300 * 4 - 65536)) ] && break
    sleep 0.1
done
sleep 1
kill -HUP "$pid" 2> /dev/null
wait "$pid"
rc=$?
exec 3>&-
[ "$rc" -eq 255 ] || fail "SIGHUP: exit $rc"
grep -q "^Received signal 1: terminating.$" hup.err || fail "SIGHUP: no message"
[ "$(soxi -s hup.wav 2> /dev/null)" = 132300 ] || fail "SIGHUP: samples $(soxi -s hup.wav 2> /dev/null)"
[ "$(stat -c %s hup.wav)" -eq $((44 + 132300 * 4)) ] || fail "SIGHUP: file size $(stat -c %s hup.wav)"
# A hangup ignored when the program starts (nohup) stays ignored.
rm -f hold
mkfifo hold
nohup "$prog" -y -i - nohup.wav > /dev/null 2> nohup.err < hold &
pid=$!
exec 3> hold
cat in.wav >&3
for _ in $(seq 1 300); do
    [ "$(stat -c %s nohup.wav 2> /dev/null || echo 0)" -ge $((44 + 132300 * 4 - 65536)) ] && break
    sleep 0.1
done
kill -HUP "$pid" 2> /dev/null
sleep 0.5
kill -0 "$pid" 2> /dev/null || fail "nohup: the hangup ended the run"
exec 3>&-
wait "$pid" || fail "nohup: exit $?"

# A FIFO named as the input is read like a pipe: a writer's WAV comes through whole, and a
# writer that closes at once gives an error, within the time limit either way.
mkfifo in.fifo
timeout 20 sh -c "cat in.wav > in.fifo" &
timeout 20 "$prog" -y -i in.fifo fifo.wav 2> fifo.err
rc=$?
wait
[ "$rc" -eq 0 ] || fail "FIFO with a WAV: exit $rc, $(tail -1 fifo.err)"
cmp -s <(tail -c 529200 fifo.wav) <(tail -c 529200 in.wav) || fail "FIFO with a WAV: samples differ"
timeout 20 sh -c ": > in.fifo" &
timeout 20 "$prog" -y -i in.fifo empty.wav 2> empty.err
rc=$?
wait
[ "$rc" -eq 1 ] || fail "empty FIFO: exit $rc (124 is the time limit)"
[ "$(tail -1 empty.err)" = "in.fifo: Unknown format" ] || fail "empty FIFO: $(tail -1 empty.err)"
[ ! -e empty.wav ] || fail "empty FIFO: an output was created"

exit $((fails > 0))
