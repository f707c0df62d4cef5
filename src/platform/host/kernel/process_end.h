// The one way the host process ends. It sits below the console, the keyboard
// and the machine: those hand it their closing steps when they start, so
// nothing above has to be called back by name from down here.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

namespace zavhost {

// Open files closed and media written out; set by the machine when it starts.
void process_end_set_release(void (*release_media)());
// Screen dump written and the terminal put back (below: the cursor on a line
// of its own under the screen); set by the console when it starts.
void process_end_set_console(void (*finish_console)(bool below));

// Ends the process: media released, console finished, the trace closed with
// "exit N".
[[noreturn]] void host_exit(int status);
// A host diagnostic on the standard error the process started with, then
// host_exit(status). Used for 124 (keys ran out) and 125 (bad machine file).
[[noreturn]] void host_fail(int status, const std::string& message);

}  // namespace zavhost
