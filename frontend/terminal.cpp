// The terminal during a run: raw mode on descriptor 0 so a single "q" stops the run, signal
// handlers that end it cleanly, and the settings put back on every way out.
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "frontend/transcode.h"

volatile int received_signal = 0;

namespace {

struct termios saved_tty;
volatile sig_atomic_t tty_saved = 0;
bool exit_hook_installed = false;
bool q_pressed = false;

// A process outside the terminal's foreground process group that changes its settings or
// reads from it is stopped by the system (SIGTTOU, SIGTTIN): a run started with "&" would
// stop until someone brought it to the foreground. So the terminal is only touched from the
// foreground. Both calls are safe in a signal handler.
bool in_foreground() { return tcgetpgrp(0) == getpgrp(); }

void restore_tty() {
    if (tty_saved && in_foreground())
        tcsetattr(0, TCSANOW, &saved_tty);
}

// Only async-signal-safe work: note the signal and give the terminal back.
extern "C" void on_signal(int sig) {
    received_signal = sig;
    restore_tty();
}

extern "C" void at_exit_restore() { restore_tty(); }

}  // namespace

void signals_init() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void term_init() {
    q_pressed = false;
    struct termios tty;
    if (in_foreground() && tcgetattr(0, &tty) == 0) {
        saved_tty = tty;
        tty_saved = 1;
        tty.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        tty.c_oflag |= OPOST;
        tty.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN);
        tty.c_cflag &= ~(CSIZE | PARENB);
        tty.c_cflag |= CS8;
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &tty);
    }
    // Not a terminal: nothing to save or restore, and no key can be read.
    // No restart: a read blocked on a quiet pipe returns, and the loop sees the signal.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal or a dropped remote login ends the run like SIGTERM, so the outputs
    // are finished; a hangup that was ignored when the program started (nohup) stays ignored.
    struct sigaction hup = {};
    if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    if (!exit_hook_installed) {
        atexit(at_exit_restore);
        exit_hook_installed = true;
    }
}

void term_exit() {
    restore_tty();
    tty_saved = 0;
}

int signal_interrupt_cb() { return received_signal != 0; }

int decode_interrupt_cb() {
    if (q_pressed || received_signal)
        return 1;
    if (!tty_saved)
        return 0;
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(0, &rfds);
    struct timeval tv = {0, 0};
    // Looking does not stop a background process, reading does; the foreground is asked only
    // when there is a key to read, so the poll costs no more per packet than it did.
    if (select(1, &rfds, nullptr, nullptr, &tv) > 0 && in_foreground()) {
        unsigned char ch = 0;
        if (read(0, &ch, 1) == 1)
            q_pressed = ch == 'q';
    }
    return q_pressed ? 1 : 0;
}
