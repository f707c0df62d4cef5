#include "platform/host/services/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>

#include "platform/host/services/process_end.h"

namespace zavhost {
namespace {

// Everything a handler touches: plain flags, the wake pipe and one step.
volatile sig_atomic_t pending = 0;
volatile sig_atomic_t pending_by_kernel = 0;  // sent by the kernel: a key on the terminal
int wake_pipe[2] = {-1, -1};
void (*volatile terminal_reset)() = nullptr;
bool installed = false;
bool ending = false;
volatile sig_atomic_t starting = 0;

// The line for an ending signal while the host starts, made beforehand:
// a handler may only write it.
const char* starting_line(int signal_number) {
    switch (signal_number) {
        case SIGINT: return "zav host: SIGINT: the run ended before the program started\n";
        case SIGTERM: return "zav host: SIGTERM: the run ended before the program started\n";
        case SIGHUP: return "zav host: SIGHUP: the run ended before the program started\n";
        case SIGQUIT: return "zav host: SIGQUIT: the run ended before the program started\n";
    }
    return "zav host: the run ended before the program started\n";
}

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int crash_signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void reset_terminal() {
    void (*reset)() = terminal_reset;
    if (reset != nullptr) reset();
}

void on_ending_signal(int signal_number, siginfo_t* info, void*) {
    int saved_errno = errno;
    if (starting != 0) {
        const char* line = starting_line(signal_number);
        std::size_t length = 0;
        while (line[length] != '\0') ++length;
        reset_terminal();
        ssize_t ignored = ::write(2, line, length);
        (void)ignored;
        _exit(128 + signal_number);
    }
    if (pending == 0) {
        pending_by_kernel = info != nullptr && info->si_code == SI_KERNEL;
        pending = signal_number;
        signal_wake();
        errno = saved_errno;
        return;
    }
    // A second one: the user does not want to wait for the boundary.
    reset_terminal();
    _exit(128 + signal_number);
}

void on_crash_signal(int signal_number) {
    // Nothing is flushed: after a crash the host's state cannot be trusted.
    reset_terminal();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void handle(int signal_number, void (*handler)(int), void (*informed)(int, siginfo_t*, void*) = nullptr) {
    struct sigaction before {};
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    if (informed != nullptr) action.sa_sigaction = informed;
    else action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int s : ending_signals) sigaddset(&action.sa_mask, s);
    // Calls go on where they were: the waits for a key or a tone poll the
    // wake pipe, so nothing needs a call cut short.
    action.sa_flags = SA_RESTART | (informed != nullptr ? SA_SIGINFO : 0);
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void signals_install() {
    if (installed) return;
    installed = true;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    for (int s : ending_signals) handle(s, nullptr, on_ending_signal);
}

void signals_set_terminal_reset(void (*reset)()) {
    terminal_reset = reset;
    // Only a terminal needs anything done at a crash; elsewhere the crash
    // keeps its own ending (and a sanitizer its report).
    static bool crash_handlers = false;
    if (crash_handlers) return;
    crash_handlers = true;
    for (int s : crash_signals) handle(s, on_crash_signal);
}

void signals_set_starting(bool on) { starting = on ? 1 : 0; }

int pending_signal() { return pending; }

bool pending_signal_from_terminal() { return pending != 0 && pending_by_kernel != 0; }

int signal_wake_fd() { return wake_pipe[0]; }

void signal_wake() {
    if (wake_pipe[1] < 0) return;
    ssize_t ignored = ::write(wake_pipe[1], "w", 1);
    (void)ignored;
}

void signal_wake_drain() {
    if (wake_pipe[0] < 0) return;
    char bytes[64];
    while (::read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

void end_if_signalled() {
    int signal_number = pending;
    if (signal_number == 0 || ending) return;
    // Whatever the end itself calls must not start it again.
    ending = true;
    host_exit_below_box(128 + signal_number);
}

}  // namespace zavhost
