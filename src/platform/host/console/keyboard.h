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
// terminal, at an insertion wait F12 changes that drive's medium and is not
// handed over (elsewhere it does nothing), and row 23 says so. Ends the
// process with 124 when no key can come any more, and at an ending signal.
KeyEvent next_key();

// What touched a drive last, as the kernel's operations report it: a key
// wait that follows a label query, with no other drive operation between,
// is an insertion wait on the drive the query named.
void note_label_query(char letter);
void note_drive_operation();

}  // namespace zavhost::keyboard
