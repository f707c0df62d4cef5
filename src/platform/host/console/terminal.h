// The host's terminal: raw keys set up once and put back on every way out
// (normal end, atexit, the ending signals, and the crash signals through the
// reset step it hands to the signal handlers).
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

namespace zavhost::terminal {

// The terminal the screen is drawn on: at a crash or a second signal its
// colours and cursor are put back. Watches its size.
void watch_output(int fd);
// Keys from the terminal on fd: raw, no echo, ISIG kept so that Ctrl-C is
// a break (SIGINT). False when fd is no terminal.
bool enter_raw(int fd);
// Modes back as they were; safe to call again, and from a signal.
void restore();

// The terminal changed its size since the last call. A change also makes
// the signals' wake descriptor readable, so that a wait sees it at once.
bool take_resize();

}  // namespace zavhost::terminal
