/*
 * Converts between CP437 bytes, Unicode characters and UTF-8 text. One table of 256 characters is
 * the source for it all: a byte is looked up by index, a character by searching for it, and the
 * UTF-8 form of each byte is worked out from the same table at compile time. Host text goes the
 * other way in two steps, decode_utf8 and then unicode_to_cp437, with '?' where either fails.
 * Nothing is kept between calls, so they may come in any order.
 */
#include "platform/host/console/cp437.h"

namespace zavhost {

namespace {

// The index is the byte, sixteen entries to a row. Dropping an entry would shift all that follow
// and still compile, with a zero at the end. The last entry is written as an escape because a
// no-break space looks like a blank in the source.
constexpr char32_t cp437_table[256] = {
    // 0x00: the console shows glyphs, not controls, for these bytes.
    U' ', U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
    U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼',
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'~', U'⌂',
    // 0x80
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
    U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
    U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
    U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
    U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
    U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0',
};

// Every character of the code page lies below U+10000: three bytes at most.
constexpr Cp437Utf8 utf8_of(char32_t c) {
    // The size says how many bytes count; the others are zero padding. A three-byte form has no
    // terminator, so bytes must not be read as a C string.
    if (c < 0x80) return {1, {static_cast<char>(c), 0, 0}};
    if (c < 0x800)
        return {2, {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0}};
    // Four, six and six bits: byte 0xBA is U+2551, which gives E2 95 91.
    return {3,
            {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F))}};
}

constexpr bool all_below_u10000() {
    for (char32_t c : cp437_table)
        if (c >= 0x10000) return false;
    return true;
}
// A character past this limit would lose its top bits in utf8_of, so such a table does not
// compile.
static_assert(all_below_u10000());

constexpr std::array<Cp437Utf8, 256> make_utf8_table() {
    std::array<Cp437Utf8, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) table[byte] = utf8_of(cp437_table[byte]);
    return table;
}

static_assert(make_utf8_table()[0xBA].size == 3 && make_utf8_table()[0x41].bytes[0] == 'A');

}  // namespace

// Made by the compiler: no start-up work.
constinit const std::array<Cp437Utf8, 256> cp437_utf8_table = make_utf8_table();

char32_t cp437_to_unicode(std::uint8_t byte) { return cp437_table[byte]; }

// Returns the lowest matching byte from 1 up. Control characters give -1, since their places in
// the table hold glyphs: a newline has no byte here, while U+2665 gives 0x03. 0x7F is kept out of
// the shortcut for the same reason.
int unicode_to_cp437(char32_t character) {
    if (character >= 0x20 && character < 0x7F) return static_cast<int>(character);
    // 0x00 shares the blank's glyph; the blank is the byte that means it.
    for (int byte = 1; byte < 256; ++byte)
        if (cp437_table[byte] == character) return byte;
    return -1;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string cp437_to_utf8(std::uint8_t byte) {
    std::string out;
    append_utf8(out, cp437_table[byte]);
    return out;
}

// Writes *character only on success. A wrong byte counts before the end of the text: E2 95 alone
// gives 0, as more may come, but E2 41 gives -1 at once.
int decode_utf8(const std::uint8_t* text, std::size_t size, char32_t* character) {
    if (size == 0) return 0;
    std::uint8_t lead = text[0];
    int length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        *character = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a character.
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= size) return 0;
        if ((text[i] & 0xC0) != 0x80) return -1;
        value = (value << 6) | (text[i] & 0x3F);
    }
    // Overlong forms and surrogates are no characters.
    static constexpr char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The index is the length: C0 80 decodes to 0, below the 0x80 that two bytes must reach, and
    // is refused.
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    *character = value;
    return length;
}

std::string utf8_to_cp437(const std::string& text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        int length = decode_utf8(bytes + at, text.size() - at, &c);
        // Unlike a caller that reads a stream, this one has the whole text, so a cut-off character
        // is an error too. Each bad byte gets its own '?': a final E2 95 becomes two.
        if (length <= 0) {
            out += '?';
            ++at;
            continue;
        }
        int byte = unicode_to_cp437(c);
        out += byte < 0 ? '?' : static_cast<char>(byte);
        at += static_cast<std::size_t>(length);
    }
    return out;
}

}  // namespace zavhost
