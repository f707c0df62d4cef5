// What the parts of the ZAV host offer one another. The program never
// includes this; it sees only platform/zav.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/zav.h"

namespace zavhost {

// ---- trace (trace.cpp) ------------------------------------------------------
// ZAV_TRACE: one line per platform event, operation first, flushed at once.
void trace_open(const std::string& host_path);
bool trace_enabled();
void trace(const std::string& line);

// ---- failure injection (fault.cpp) ------------------------------------------
// ZAV_FAULT=OPERATION:N:CODE[,...]. Returns false with a message for a bad setting.
bool fault_configure(const std::string& setting, std::string* error);
// Counts one call of the operation; true when this call must fail with *code.
bool fault_take(const char* operation, ReturnCode* code);

// ---- process end (host_main.cpp) ---------------------------------------------
// Ends the process: the screen dump written, the terminal put back, the trace
// closed with "exit N".
[[noreturn]] void host_exit(int status);
// A host diagnostic on the standard error the process started with, then
// host_exit(status). Used for 124 (keys ran out) and 125 (bad machine file).
[[noreturn]] void host_fail(int status, const std::string& message);

// ---- drives (drives.cpp) ------------------------------------------------------
// Script and F12 changes of what a drive holds: a medium goes only into a
// removable drive, any drive can be emptied. host_path is absolute or
// relative to the current directory (callers resolve their own bases).
ReturnCode drive_insert(char letter, const std::string& host_path);
ReturnCode drive_eject(char letter);
ReturnCode drive_protect(char letter, bool on);
// F12: puts the next medium of the drive's media list into it (wrapping
// round, past an entry it cannot take); returns the text shown on row 24
// ("Drive A: now holds disk1.img").
std::string drive_next_medium(char letter);

// ---- console (console.cpp) ----------------------------------------------------
namespace console {
struct Options {
    std::uint8_t colours = 0x07;   // attribute of every cell at start
    std::string screen_dump_path;  // ZAV_SCREEN, empty = none
    bool mirror = true;            // false: the screen model only, nothing shown (in-process tests)
};
// Starts (or, in tests, starts over) with a blank screen, the cursor at 0,0.
void start(const Options& options);
// Text written to the console device (standard output as inherited): lands
// on the screen at the cursor; mirrored live on a terminal, or as a UTF-8
// stream when the host's standard output is a file or pipe.
void write(const std::uint8_t* data, std::size_t size);
// False, and nothing changes, for a place outside the screen.
bool set_cursor(std::uint16_t row, std::uint16_t column);
ScreenCell read_cell(std::uint16_t row, std::uint16_t column);
bool scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
               std::uint16_t lines, ScreenCell fill);
// A host message on row 24 (the F12 diskette key).
void status_line(const std::string& text);
// The terminal's bell, and a wait for the tone's length; no sound without a
// terminal, no wait with a script or with a screen dump.
void beep(std::uint16_t frequency, std::uint16_t duration);
// Screen dump written and the terminal put back; safe to call twice.
void finish();
// The same, with the terminal's cursor on a line of its own below the
// screen, so that a host diagnostic written next stands apart from it.
void finish_below();
}  // namespace console

// ---- keyboard (keyboard.cpp) --------------------------------------------------
namespace keyboard {
// script_path empty: the terminal, else standard input, is the key source.
// Returns false with a message when the script cannot be read, or with
// "FILE:LINE: message" for its first bad line (the whole script is checked
// here).
bool start(const std::string& script_path, std::string* error);
bool scripted();
// Waits for the next key; carries out script commands up to it; F12 on a
// terminal changes drive A's medium and is not handed over. Ends the process
// with 124 when no key can come any more.
KeyEvent next_key();
// Ctrl-C on the terminal: ends the process with 130, the terminal put back.
// The console and keyboard calls check it; long host operations may too.
void check_break();
}  // namespace keyboard

}  // namespace zavhost
