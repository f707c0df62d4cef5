// Keys as the keyboard service reports them, from the three sources the
// host reads: a script, a terminal's bytes, standard input's bytes. Pure
// logic, no I/O.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/zav.h"

namespace zavhost {

inline constexpr std::uint8_t key_first_function = 0x00;  // first part of f1..f12
inline constexpr std::uint8_t key_first_extended = 0xE0;  // first part of the cursor block
inline constexpr std::uint8_t scan_f12 = 0x86;

// A key with the character byte (CP437): the PC scan code where the key is
// known (letters, digits, punctuation, enter, esc, space, tab, backspace),
// else 0.
KeyEvent key_for_character(std::uint8_t character);
// The key a byte of standard input or of a terminal stands for: CR and LF
// are enter, DEL is backspace. False for the bytes that cannot be a key
// with a character (0x00, 0xE0).
bool key_for_byte(std::uint8_t byte, KeyEvent* key);
bool is_terminal_f12(KeyEvent key);

// ---- terminal bytes -----------------------------------------------------------
struct DecodedKey {
    enum class Status {
        key,         // `key` is one key; `length` bytes used
        ignored,     // `length` bytes that are no key of the keyboard (Alt combinations, mouse reports)
        incomplete,  // more bytes are needed before anything can be said
    };
    Status status = Status::incomplete;
    std::size_t length = 0;
    KeyEvent key{};
};
// Decodes the first key of what a terminal sent: xterm and VT sequences
// for F1-F12, the arrows, home/end, pgup/pgdn, ins/del; UTF-8 characters
// into CP437. `final` means no more bytes are coming soon: an ESC that no
// sequence follows is then the esc key.
DecodedKey decode_terminal_key(const std::uint8_t* bytes, std::size_t size, bool final);

// ---- scripts -----------------------------------------------------------------
// One command a line; blank lines and lines whose first non-blank character
// is '#' or ';' are comments ("key #" and "key ;" are keys).
struct ScriptCommand {
    enum class Kind { key, insert, eject, protect };
    Kind kind = Kind::key;
    int line = 0;
    KeyEvent key{};
    char drive = 0;       // insert, eject, protect: upper-case letter
    std::string path;     // insert: as written in the script
    bool on = false;      // protect
};
// Parses a whole script. On a bad line returns false with "FILE:LINE: message".
bool parse_script(const std::string& text, const std::string& file_name, std::vector<ScriptCommand>* commands,
                  std::string* error);

// "key 0x46" or "key 0xE0 0x48", as the trace shows a key.
std::string key_trace_text(KeyEvent key);

}  // namespace zavhost
