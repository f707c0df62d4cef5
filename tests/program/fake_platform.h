// A platform for in-process tests of the program's procedures: a screen of
// cells, handles that reach the screen or the null device, scripted keys and
// labels, and sys_exit as an exception the test catches.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/zav.h"

namespace fake {

struct Exit {
    std::uint16_t code;
};

struct Platform {
    ScreenCell cells[screen_rows][screen_columns];
    std::uint16_t cursor_row = 0;
    std::uint16_t cursor_column = 0;
    ScreenCell last_fill{0, 0};
    std::vector<std::string> events;          // "beep 200 100", "cursor 21 0", ...
    std::deque<KeyEvent> keys;                // kbd_read_char fails when empty
    std::map<std::uint16_t, std::string> labels;         // drive -> label (query gives 0)
    std::map<std::uint16_t, ReturnCode> label_codes;     // drive -> failing code
    // Results of the next label queries, before labels and label_codes apply.
    std::deque<std::pair<ReturnCode, std::string>> label_script;
    std::string null_output;                  // what reached the null device
};

extern Platform platform;

// A fresh platform and a fresh RunContext; the screen blank in attribute 0x07.
void reset();
// Row r of the screen as text (code page bytes), trailing blanks kept.
std::string row(int r);
void put_text(int r, int c, const std::string& text);
std::vector<std::string> events_of(const std::string& operation);

}  // namespace fake
