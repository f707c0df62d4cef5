// The one copy operation: each file shown on the screen while it is copied,
// and the run ended at the first copy that fails.
#pragma once

#include "platform/zav.h"
#include "runtime/text_stream.h"

// Copies source into the directory target_dir under its own name, replacing
// a file of that name. Returns only when the copy succeeded (exit code 8).
void copy_file_shown(const char* source, const char* target_dir);
// As copy_file_shown, but a failure is returned instead of ending the run,
// for a caller that must put something back before it stops.
ReturnCode try_copy_file_shown(const char* source, const char* target_dir);
// Ends the run as a failed copy of source into target_dir does: the source,
// arrow and target rows, two beeps, the failure line, exit code 8.
[[noreturn]] void stop_copy_failure(const char* source, const char* target_dir, ReturnCode rc);
// Opens source for reading in text mode. A source that cannot be opened ends
// the run as a failed copy of it into target_dir does.
TextStream* open_text_source(const char* source, const char* target_dir);
