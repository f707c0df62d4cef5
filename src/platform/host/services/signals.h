// The signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and Ctrl-C
// on a terminal, which is SIGINT) and the crash signals. An ending signal is
// only noted when it arrives; the run ends at the next boundary between two
// platform operations, never inside one that writes. It sits below the
// console and the keyboard, beside the process end.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

namespace zavhost {

// Handlers for the ending signals; a signal the starting shell chose to
// ignore (a background job) stays ignored. Safe to call again.
void signals_install();
// While the host starts (the machine file, the script, the media, the
// outputs opened), an ending signal ends the process at once, whatever it
// waits on, with 128 + its number and one line: there is no run to end at
// a boundary yet, and no screen to dump.
void signals_set_starting(bool starting);
// A step that puts the terminal's modes and colours back, safe inside a
// signal handler; the terminal sets it. It runs at a second ending signal
// and at a crash signal, which end the process at once; the crash signals
// get their handlers here, as only a terminal needs them.
void signals_set_terminal_reset(void (*reset)());

// The ending signal that arrived, 0 for none.
int pending_signal();
// It came from the kernel, not from kill(): a key on the terminal (Ctrl-C).
bool pending_signal_from_terminal();
// Readable once a signal has arrived (an ending one, or a resize the
// terminal reports through signal_wake): a wait for a key or a tone polls it.
int signal_wake_fd();
// Makes signal_wake_fd readable; safe inside a signal handler.
void signal_wake();
// Empties signal_wake_fd, before the reason is looked at.
void signal_wake_drain();

// The boundary between platform operations: when an ending signal is
// pending, ends the process as that signal asks (status 128 + its number,
// the screen dump and the trace's exit line written, every medium flushed,
// the terminal's next line below the box). Returns when none is pending.
void end_if_signalled();

}  // namespace zavhost
