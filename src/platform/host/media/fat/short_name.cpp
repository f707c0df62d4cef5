#include "platform/host/media/fat/short_name.h"

#include <cstring>

namespace zavhost::fat {
namespace {

std::uint8_t upper(std::uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c; }

bool forbidden_in_label(std::uint8_t c) {
    return c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr;
}

bool valid_name_char(std::uint8_t c) { return c != ' ' && !forbidden_in_label(c); }

// Names are matched without regard to case and listed in capitals; a label
// is shown as it is stored (a diskette labelled "disk 1" by another system).
std::string trimmed(const std::uint8_t* raw, std::size_t n, bool capitals) {
    while (n > 0 && raw[n - 1] == ' ') --n;
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(capitals ? upper(raw[i]) : raw[i]);
    return s;
}

}  // namespace

ReturnCode encode_short_name(const std::string& name, ShortName* out) {
    out->fill(' ');
    std::size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return rc_invalid_name;
    for (std::size_t i = 0; i < base.size(); ++i) {
        auto c = static_cast<std::uint8_t>(base[i]);
        if (!valid_name_char(c)) return rc_invalid_name;
        (*out)[i] = upper(c);
    }
    for (std::size_t i = 0; i < ext.size(); ++i) {
        auto c = static_cast<std::uint8_t>(ext[i]);
        if (!valid_name_char(c)) return rc_invalid_name;
        (*out)[8 + i] = upper(c);
    }
    // A first byte of 0xE5 would read as a deleted entry; the format stores it as 0x05.
    if ((*out)[0] == 0xE5) (*out)[0] = 0x05;
    return rc_ok;
}

std::string decode_short_name(const std::uint8_t* raw) {
    std::uint8_t base[8];
    std::memcpy(base, raw, 8);
    if (base[0] == 0x05) base[0] = 0xE5;
    std::string name = trimmed(base, 8, true);
    std::string ext = trimmed(raw + 8, 3, true);
    return ext.empty() ? name : name + "." + ext;
}

void fold_short_name(const std::uint8_t* stored, ShortName* folded) {
    for (std::size_t i = 0; i < folded->size(); ++i) (*folded)[i] = upper(stored[i]);
}

ReturnCode encode_label(const std::string& label, ShortName* out, bool* empty) {
    out->fill(' ');
    std::size_t n = label.size();
    while (n > 0 && label[n - 1] == ' ') --n;
    *empty = n == 0;
    if (n > 11 || (n > 0 && label[0] == ' ')) return rc_invalid_name;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<std::uint8_t>(label[i]);
        if (forbidden_in_label(c)) return rc_invalid_name;
        (*out)[i] = c;
    }
    if ((*out)[0] == 0xE5) (*out)[0] = 0x05;
    return rc_ok;
}

std::string decode_label(const std::uint8_t* raw) {
    std::uint8_t copy[11];
    std::memcpy(copy, raw, 11);
    if (copy[0] == 0x05) copy[0] = 0xE5;
    return trimmed(copy, 11, false);
}

}  // namespace zavhost::fat
