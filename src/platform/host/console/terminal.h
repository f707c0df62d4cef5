// The host's terminal: raw keys set up once and put back on every way out
// (normal end, atexit, SIGINT, SIGTERM, SIGHUP, SIGQUIT, and the crash
// signals SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL).
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

namespace zavhost::terminal {

// The terminal the screen is drawn on: at a fatal signal its colours and
// cursor are put back. Installs the signal handlers.
void watch_output(int fd);
// Keys from the terminal on fd: raw, no echo, ISIG kept so that Ctrl-C is
// a break. Installs the signal handlers. False when fd is no terminal.
bool enter_raw(int fd);
// Modes back as they were; safe to call again, and from a signal.
void restore();

// Ctrl-C was pressed; the host ends with 130 at its next safe point. A
// second Ctrl-C before that ends the process at once.
bool break_requested();
// Becomes readable when a break is requested, to end a wait for a key or
// a tone.
int break_wake_fd();

// The terminal changed its size since the last call.
bool take_resize();

}  // namespace zavhost::terminal
