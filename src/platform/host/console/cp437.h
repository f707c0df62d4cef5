// Code page 437, the console's character set, and Unicode: one table for
// the screen mirror, the redirected stream, the screen dump and the keys a
// UTF-8 terminal sends.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <array>
#include <cstdint>
#include <string>

namespace zavhost {

// The Unicode character shown for a CP437 byte. The C0 range and 0x7F are
// the console's glyphs (0x18 is the arrow up, not a control); 0x00 shows as
// a blank.
char32_t cp437_to_unicode(std::uint8_t byte);
// The CP437 byte that shows the character, or -1 when the code page has none.
int unicode_to_cp437(char32_t character);

void append_utf8(std::string& out, char32_t character);
// The UTF-8 text of a CP437 byte, at most three bytes, from a table made
// once: for the paths that turn every byte the program writes.
struct Cp437Utf8 {
    std::uint8_t size;
    char bytes[3];
};
extern const std::array<Cp437Utf8, 256> cp437_utf8_table;
inline const Cp437Utf8& cp437_utf8(std::uint8_t byte) { return cp437_utf8_table[byte]; }
inline void append_cp437_utf8(std::string& out, std::uint8_t byte) {
    const Cp437Utf8& text = cp437_utf8(byte);
    out.append(text.bytes, text.size);
}
// The UTF-8 text of a CP437 byte.
std::string cp437_to_utf8(std::uint8_t byte);
// Host text (UTF-8) in the console's code page; characters it lacks become '?'.
std::string utf8_to_cp437(const std::string& text);

// Decodes one UTF-8 character at the start of text. Returns the number of
// bytes it takes; 0 when text ends inside it; -1 when the bytes are no
// UTF-8 (one byte is then to be skipped).
int decode_utf8(const std::uint8_t* text, std::size_t size, char32_t* character);

}  // namespace zavhost
