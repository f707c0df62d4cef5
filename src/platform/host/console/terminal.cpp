#include "platform/host/console/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace zavhost::terminal {

namespace {

constexpr int break_status = 130;
constexpr char colours_back[] = "\x1b[0m\x1b[?25h";

// Everything a signal handler touches: plain flags and the saved modes.
volatile sig_atomic_t raw_active = 0;
volatile sig_atomic_t break_flag = 0;
volatile sig_atomic_t resize_flag = 0;
volatile sig_atomic_t output_fd = -1;
int input_fd = -1;
struct termios saved_modes {};
int wake_pipe[2] = {-1, -1};
bool handlers_installed = false;

void restore_modes() {
    if (raw_active) {
        tcsetattr(input_fd, TCSANOW, &saved_modes);
        raw_active = 0;
    }
}

void reset_output() {
    int fd = output_fd;
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, colours_back, sizeof colours_back - 1);
    (void)ignored;
}

void on_fatal_signal(int signal_number) {
    int saved_errno = errno;
    if (signal_number == SIGINT && !break_flag) {
        break_flag = 1;
        if (wake_pipe[1] >= 0) {
            ssize_t ignored = ::write(wake_pipe[1], "b", 1);
            (void)ignored;
        }
        errno = saved_errno;
        return;
    }
    restore_modes();
    reset_output();
    if (signal_number == SIGINT) _exit(break_status);
    // The signal's own ending, now that the terminal is back.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    errno = saved_errno;
}

void on_resize(int) { resize_flag = 1; }

void install_handlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    if (pipe(wake_pipe) == 0) {
        for (int fd : wake_pipe) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait for a key sees the break at once
    // The crash signals too: a host fault must not leave the terminal raw.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        // A signal the starting shell chose to ignore (a background job) stays ignored.
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    struct sigaction resize {};
    resize.sa_handler = on_resize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);
    std::atexit(restore);
}

}  // namespace

void watch_output(int fd) {
    output_fd = fd;
    install_handlers();
}

bool enter_raw(int fd) {
    if (raw_active) return true;
    struct termios modes {};
    if (!isatty(fd) || tcgetattr(fd, &modes) != 0) return false;
    input_fd = fd;
    saved_modes = modes;
    install_handlers();
    modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    modes.c_lflag |= ISIG;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    // No job control inside the machine: Ctrl-Z is a key like any other.
    modes.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (tcsetattr(fd, TCSANOW, &modes) != 0) return false;
    raw_active = 1;
    return true;
}

void restore() {
    restore_modes();
}

bool break_requested() { return break_flag != 0; }

int break_wake_fd() { return wake_pipe[0]; }

bool take_resize() {
    if (!resize_flag) return false;
    resize_flag = 0;
    return true;
}

}  // namespace zavhost::terminal
