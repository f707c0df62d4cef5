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
// Before the process stops: the terminal's own colours, the cursor shown and
// below the box, where the shell says the job stopped.
constexpr char suspend_text[] = "\x1b[0m\x1b[?25h\x1b[22;1H\x1b[J";

// Everything a signal handler touches: plain flags and the saved modes.
volatile sig_atomic_t raw_active = 0;
volatile sig_atomic_t resize_flag = 0;
volatile sig_atomic_t output_fd = -1;
int input_fd = -1;
struct termios saved_modes {};
struct termios raw_modes {};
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
    // The handler can interrupt code between a failed call and its look at errno, so the value is
    // put back.
    int saved_errno = errno;
    resize_flag = 1;
    signal_wake();
    errno = saved_errno;
}

// Ctrl-Z: the terminal as the shell wants it, then the stop SIGTSTP would
// have made; after fg the keys are raw again and the screen is drawn anew.
void on_suspend(int) {
    int saved_errno = errno;
    bool was_raw = raw_active != 0;
    restore_modes();
    int fd = output_fd;
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, suspend_text, sizeof suspend_text - 1);
        (void)ignored;
    }
    struct sigaction plain {}, ours {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(SIGTSTP, &plain, &ours);
    raise(SIGTSTP);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    // The stop happens here; the next line runs once the job goes on.
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    if (was_raw && tcsetattr(input_fd, TCSANOW, &raw_modes) == 0) raw_active = 1;
    resize_flag = 1;
    signal_wake();
    errno = saved_errno;
}

// Going on after any stop: what the terminal shows is not known any more.
void on_continue(int) {
    int saved_errno = errno;
    resize_flag = 1;
    signal_wake();
    errno = saved_errno;
}

void install_handler(int signal_number, void (*handler)(int)) {
    struct sigaction before {};
    // A job started with the signal ignored keeps it ignored.
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void install_handlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    signals_install();
    signals_set_terminal_reset(reset_for_signal);
    install_handler(SIGWINCH, on_resize);
    install_handler(SIGTSTP, on_suspend);
    install_handler(SIGCONT, on_continue);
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
    // Ctrl-Z suspends the run as any terminal program (on_suspend).
    if (tcsetattr(fd, TCSANOW, &modes) != 0) return false;
    raw_modes = modes;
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
