// A check (zavmachine check): the real program runs on the machine with its
// media behind overlays (MediaMode::overlay), and the host, instead of
// stopping at what the machine lacks, notes it and lets the run go on:
//
// - a file the run copies, reads or starts that is not there is noted and
//   becomes an empty file in its drive's overlay, so the copy succeeds;
// - a copy that does not fit on the target is noted and answered as done;
// - the drive the run opens whole is the target: its protection is lifted
//   (and noted), so the run goes on to its end;
// - keys are answered: "F" at every wait, and an insertion wait gets the
//   drive's media list in turn, then a blank diskette, before the check
//   gives up on it.
//
// What was noted is written out as the report when the process ends.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <string>

#include "platform/host/media/path_names.h"
#include "platform/zav.h"

namespace zavhost::preflight {

// Starts the check after the machine has started in overlay mode; the report
// goes to report_fd when the process ends.
void start(int report_fd);
bool active();

// The call frame's look at every operation, by its trace word: it tells a
// key wait's label query from the others.
void observe(const char* operation);

using CopyWork = ReturnCode (*)(const char* source, const char* target, std::uint16_t mode);
// sys_copy_file's work under a check.
ReturnCode copy(const char* source, const char* target, std::uint16_t mode, CopyWork work);
// sys_open_file's outcome under a check: a missing file opened for reading
// is noted and opened as an empty one.
ReturnCode open_outcome(const char* path, std::uint16_t mode, ReturnCode rc, FileHandle* handle);
// A program file that is not where the run starts it from: noted, and an
// empty file there, so the stand-in runs. rc is the lookup's code.
ReturnCode program_outcome(const ZavPath& program, ReturnCode rc);
// The drive the run opens whole (its removable probe) is the target.
void drive_opened(char letter);
// Before a volume-label query: in an insertion wait, the next medium.
void before_label(char letter);
// The check's answer at a key wait.
KeyEvent answer_key();

// Report lines, one a line. Lines for the user as they are; lines that
// begin with '!' are for the tool: "!missing N", "!protected", "!too-small",
// "!gave-up REASON", "!screen TEXT" (the message area's rows at the end).
std::string report();

}  // namespace zavhost::preflight
