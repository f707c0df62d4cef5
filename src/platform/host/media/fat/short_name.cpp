#include "platform/host/media/fat/short_name.h"

#include <array>
#include <cstring>
#include <string_view>

namespace zavhost::fat {
namespace {

// What each byte is in a name, looked up instead of worked out: its capital
// (ASCII letters only), whether a label may hold it, and whether an 8.3 name
// may (a label's bytes but the blank).
struct NameBytes {
    std::array<std::uint8_t, 256> upper{};
    std::array<bool, 256> in_label{};
    std::array<bool, 256> in_name{};
};

constexpr NameBytes make_name_bytes() {
    NameBytes t;
    constexpr std::string_view forbidden = "\"*+,./:;<=>?[\\]|";
    for (unsigned c = 0; c < 256; ++c) {
        t.upper[c] = static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        t.in_label[c] = c >= 0x20 && c != 0x7F && forbidden.find(static_cast<char>(c)) == std::string_view::npos;
        t.in_name[c] = t.in_label[c] && c != ' ';
    }
    return t;
}

constexpr NameBytes name_bytes = make_name_bytes();

// Names are matched without regard to case and listed in capitals; a label
// is shown as it is stored (a diskette labelled "disk 1" by another system).
// Appends at most n (11) bytes, trailing blanks left out.
void append_trimmed(const std::uint8_t* raw, std::size_t n, bool capitals, char* out, std::size_t* length) {
    while (n > 0 && raw[n - 1] == ' ') --n;
    for (std::size_t i = 0; i < n; ++i) out[(*length)++] = static_cast<char>(capitals ? name_bytes.upper[raw[i]] : raw[i]);
}

}  // namespace

ReturnCode encode_short_name(const std::string& name, ShortName* out) {
    out->fill(' ');
    // Eight, a dot and three at most; a second dot is one of the bytes no
    // name may hold.
    const std::size_t n = name.size();
    if (n == 0 || n > 12) return rc_invalid_name;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    std::size_t i = 0;
    for (; i < n && bytes[i] != '.'; ++i) {
        if (i == 8 || !name_bytes.in_name[bytes[i]]) return rc_invalid_name;
        (*out)[i] = name_bytes.upper[bytes[i]];
    }
    if (i == 0 || n - i > 4) return rc_invalid_name;
    for (std::size_t e = i + 1; e < n; ++e) {
        if (!name_bytes.in_name[bytes[e]]) return rc_invalid_name;
        (*out)[8 + e - i - 1] = name_bytes.upper[bytes[e]];
    }
    // A first byte of 0xE5 would read as a deleted entry; the format stores it as 0x05.
    if ((*out)[0] == 0xE5) (*out)[0] = 0x05;
    return rc_ok;
}

std::string decode_short_name(const std::uint8_t* raw) {
    std::uint8_t base[8];
    std::memcpy(base, raw, 8);
    if (base[0] == 0x05) base[0] = 0xE5;
    char text[12];
    std::size_t length = 0;
    append_trimmed(base, 8, true, text, &length);
    const std::size_t dot = length;
    text[length++] = '.';
    append_trimmed(raw + 8, 3, true, text, &length);
    if (length == dot + 1) --length;  // no extension, no dot
    return std::string(text, length);
}

namespace {
// Eight bytes at once: a byte from 'a' to 'z' loses its 0x20 bit. The sums
// on the low seven bits of each byte never carry into the next one.
std::uint64_t capitals_of(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    const std::uint64_t low = w & (0x7F * ones);
    const std::uint64_t from_a = low + (0x80 - 'a') * ones;  // top bit: at least 'a'
    const std::uint64_t past_z = low + (0x7F - 'z') * ones;  // top bit: past 'z'
    const std::uint64_t lower = from_a & ~past_z & ~w & (0x80 * ones);
    return w ^ (lower >> 2);
}
}  // namespace

void fold_short_name(const std::uint8_t* stored, ShortName* folded) {
    std::uint64_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, stored, 8);
    std::memcpy(&tail, stored + 8, 3);
    head = capitals_of(head);
    tail = static_cast<std::uint32_t>(capitals_of(tail));
    std::memcpy(folded->data(), &head, 8);
    std::memcpy(folded->data() + 8, &tail, 3);
}

ReturnCode encode_label(const std::string& label, ShortName* out, bool* empty) {
    out->fill(' ');
    std::size_t n = label.size();
    while (n > 0 && label[n - 1] == ' ') --n;
    *empty = n == 0;
    if (n > 11 || (n > 0 && label[0] == ' ')) return rc_invalid_name;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<std::uint8_t>(label[i]);
        if (!name_bytes.in_label[c]) return rc_invalid_name;
        (*out)[i] = c;
    }
    if ((*out)[0] == 0xE5) (*out)[0] = 0x05;
    return rc_ok;
}

std::string decode_label(const std::uint8_t* raw) {
    std::uint8_t copy[11];
    std::memcpy(copy, raw, 11);
    if (copy[0] == 0x05) copy[0] = 0xE5;
    char text[11];
    std::size_t length = 0;
    append_trimmed(copy, 11, false, text, &length);
    return std::string(text, length);
}

}  // namespace zavhost::fat
