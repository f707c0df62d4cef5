// The console device: the 80x25 screen model and where it is shown (a
// terminal drawn in place, a UTF-8 stream, the ZAV_SCREEN dump).
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/zav.h"

namespace zavhost::console {

struct Options {
    std::uint8_t colours = 0x07;   // attribute of every cell at start
    std::string screen_dump_path;  // ZAV_SCREEN, empty = none
    bool mirror = true;            // false: the screen model only, nothing shown (in-process tests)
    bool tones_wait = true;        // false with a key script: a scripted run is not kept waiting
};
// Starts (or, in tests, starts over) with a blank screen, the cursor at 0,0.
void start(const Options& options);
// Text written to the console device (standard output as inherited): lands
// on the screen at the cursor; mirrored on a terminal, or as a UTF-8 stream
// when the host's standard output is a file or pipe, at the next flush.
void write(const std::uint8_t* data, std::size_t size);
// False, and nothing changes, for a place outside the screen.
bool set_cursor(std::uint16_t row, std::uint16_t column);
ScreenCell read_cell(std::uint16_t row, std::uint16_t column);
bool scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
               std::uint16_t lines, ScreenCell fill);
// Shows on the terminal or the stream what changed since the last flush.
// Called before anything that waits or takes long; the console flushes
// itself before a tone, a host message and at the end.
void flush();
// The same before work that takes a while (a copy, a tool): on a terminal
// at once; on a stream only when the last text went out long enough ago.
void flush_paced();
// Before a key wait: what changed is shown; a terminal that cannot place
// the cursor gets the whole screen as text.
void waiting();
// A host message on row 24 (the F12 diskette key).
void status_line(const std::string& text);
// A line (UTF-8) on the terminal's row 23 while the host waits for a key,
// saying which keys do what; never in the screen or its dump. Empty: the
// screen's own row again.
void hint_line(const std::string& text);
// Draws what changed since the last call: a resize of the terminal redraws
// all of it. For waits, which draw nothing themselves.
void refresh();
// The terminal's bell, and a wait for the tone's length; no sound without a
// terminal, no wait with a script or with a screen dump.
void beep(std::uint16_t frequency, std::uint16_t duration);
// Screen dump written and the terminal put back, the terminal's cursor where
// the program left it; safe to call twice. The process end uses the same
// step with the cursor below the box or below the screen.
void finish();

}  // namespace zavhost::console
