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
bool scripted();
// Waits for the next key; carries out script commands up to it; F12 on a
// terminal changes drive A's medium and is not handed over. Ends the process
// with 124 when no key can come any more.
KeyEvent next_key();
// Ctrl-C on the terminal: ends the process with 130, the terminal put back.
// The console and keyboard calls check it; long host operations may too.
void check_break();

}  // namespace zavhost::keyboard
