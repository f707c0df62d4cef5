#include "platform/host/console/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/host/services/signals.h"

namespace zavhost::terminal {

namespace {

constexpr char colours_back[] = "\x1b[0m\x1b[?25h";

// Everything a signal handler touches: plain flags and the saved modes.
volatile sig_atomic_t raw_active = 0;
volatile sig_atomic_t resize_flag = 0;
volatile sig_atomic_t output_fd = -1;
int input_fd = -1;
struct termios saved_modes {};
bool handlers_installed = false;

void restore_modes() {
    if (raw_active) {
        tcsetattr(input_fd, TCSANOW, &saved_modes);
        raw_active = 0;
    }
}

// The step the signal handlers run before the process goes at once.
void reset_for_signal() {
    restore_modes();
    int fd = output_fd;
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, colours_back, sizeof colours_back - 1);
    (void)ignored;
}

void on_resize(int) {
    int saved_errno = errno;
    resize_flag = 1;
    signal_wake();
    errno = saved_errno;
}

void install_handlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    signals_install();
    signals_set_terminal_reset(reset_for_signal);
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

bool take_resize() {
    if (!resize_flag) return false;
    resize_flag = 0;
    return true;
}

}  // namespace zavhost::terminal
