// The one way the host process ends. It sits in the bottom room, yet the end
// closes what rooms above opened: the console and the running machine hand
// it their closing steps when they start. So it never calls up by name.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

namespace zavhost {

// Where a terminal's cursor is left for the shell's next line.
enum class ConsoleEnd {
    at_cursor,     // where the program put it (its own end: row 21)
    below_box,     // an end the program did not choose: row 21, or below the cursor when that is lower
    below_screen,  // a line of its own under the screen, for a host diagnostic
};

// Open files closed and media written out; set by the machine when it starts.
// It answers what could not be written (empty when all was): the process
// then says so on its standard error and does not end with 0.
void process_end_set_release(std::string (*release_media)());
// Screen dump written and the terminal put back, with the run's closing
// words below the box (empty: none); set by the console when it starts.
void process_end_set_console(void (*finish_console)(ConsoleEnd where, const std::string& words));
// The run's end in words for its status, made before the media are released
// (it may look at them); set by a console that shows them.
void process_end_set_words(std::string (*words)(int status));

// Ends the process: media released, console finished, the trace closed with
// "exit N".
[[noreturn]] void host_exit(int status);
// The same for an end the program did not ask for (a signal).
[[noreturn]] void host_exit_below_box(int status);
// A host diagnostic on the standard error the process started with, then
// host_exit(status). Used for 124 (keys ran out) and 125 (bad machine file).
[[noreturn]] void host_fail(int status, const std::string& message);

}  // namespace zavhost
