// The keyboard: keys from the ZAV_SCRIPT script, else the terminal (raw),
// else standard input; script commands and F12 change the drives' media.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

#include "platform/zav.h"

namespace zavhost::keyboard {

// script_path empty: the terminal, else standard input, is the key source.
// Returns false with a message when the script cannot be read, or with
// "FILE:LINE: message" for its first bad line (the whole script is checked
// here).
bool start(const std::string& script_path, std::string* error);
// Keys from the host itself (a check answers the program's waits): no
// terminal, no script, no standard input.
void start_answered(KeyEvent (*answer)());
// Waits for the next key; carries out script commands up to it. On a
// terminal F12 changes the medium of the F12 drive and is not handed over,
// and row 23 shows the keys. Ends the process with 124 when no key can come
// any more, with 129 when the terminal is gone, and at an ending signal.
KeyEvent next_key();

// What the kernel's operations report. F12 works on the drive of the
// program's latest label query that has a media list (before there is one,
// on the first removable drive with a media list). A key wait that follows,
// with no other drive operation between, the target's allocation query
// finding files, or a fixed target found blank or without a FAT volume, is
// the format warning: row 23 then names what the target holds.
void note_label_query(char letter, ReturnCode rc);
enum class TargetState { holds_files, no_volume };
void note_target_state(char letter, TargetState state);
void note_drive_operation();

}  // namespace zavhost::keyboard
