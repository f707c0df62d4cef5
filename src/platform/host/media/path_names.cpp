/*
 * Turns path text from the program into a drive letter and a list of checked components, and tells
 * device names from file names. normalise_path does the main work: it upper-cases the text,
 * settles the drive, resolves the components one by one and passes each to valid_83_name, which
 * looks its bytes up in a table built at compile time. zav_path_text writes the result back as
 * text. device_kind works on the raw text, without normalising it, and so ignores case itself.
 * Nothing here keeps state between calls.
 */
#include "platform/host/media/path_names.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zavhost {
namespace {

// The bytes an 8.3 name may hold, as a table: every name of every path is
// checked against it.
constexpr std::array<bool, 256> name_chars = [] {
    // Lower-case letters and the dot are left out. Names must be upper-cased before the check, and
    // a second dot is refused as a bad character: "A.B.C" has the extension "B.C", which is short
    // enough but holds a dot.
    std::array<bool, 256> allowed{};
    for (int c = 0x80; c < 256; ++c) allowed[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = true;
    for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
    for (char c : std::string_view("!#$%&'()-@^_`{}~")) allowed[static_cast<unsigned char>(c)] = true;
    return allowed;
}();

bool name_char(unsigned char c) { return name_chars[c]; }

}  // namespace

bool valid_83_name(std::string_view name) {
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8) return false;
    if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return false;
    for (char c : base)
        if (!name_char(static_cast<unsigned char>(c))) return false;
    for (char c : ext)
        if (!name_char(static_cast<unsigned char>(c))) return false;
    return true;
}

ReturnCode normalise_path(std::string_view text, char current_drive, std::uint32_t drive_map, ZavPath* out) {
    if (text.size() > max_path_text) return rc_invalid_name;
    std::string s = upper_ascii(text);
    for (char& c : s)
        if (c == '/') c = '\\';
    ZavPath result;
    std::size_t pos = 0;
    if (s.size() >= 2 && s[1] == ':') {
        char letter = s[0];
        if (letter < 'A' || letter > 'Z') return rc_invalid_drive;
        result.drive = letter;
        pos = 2;
    } else {
        result.drive = current_drive;
    }
    // The range test comes first because it keeps the shift within 0 to 25; it also catches a
    // current_drive that is no letter.
    if (result.drive < 'A' || result.drive > 'Z' || (drive_map & (1u << (result.drive - 'A'))) == 0)
        return rc_invalid_drive;
    // Only a wholly empty text is refused. "C:" alone goes on and gives the root.
    if (pos == s.size() && pos == 0) return rc_path_not_found;
    result.path.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), '\\')) + 1);
    const std::string_view all(s);
    // pos may equal the size, which gives one last empty component; the step to end + 1 then ends
    // the loop.
    while (pos <= all.size()) {
        std::size_t end = all.find('\\', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view component = all.substr(pos, end - pos);
        pos = end + 1;
        // Leading, doubled and trailing separators give empty components, so "C:\\ZAV\" is the
        // same as "C:\ZAV".
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!result.path.empty()) result.path.pop_back();
            continue;
        }
        // "NAME." names NAME, as the kernel has it.
        if (component.size() > 1 && component.back() == '.' && component.find('.') == component.size() - 1)
            component.remove_suffix(1);
        // Checked before a later ".." can drop it, so a bad name is refused even if it would not
        // be in the result.
        if (!valid_83_name(component)) return rc_invalid_name;
        result.path.emplace_back(component);
    }
    // The full form: "X:\" and the components with a '\' between them.
    std::size_t full_length = 3;
    // For "C:\ZAV\DLL" this is 3 + 4 + 4, less 1 for the separator the last component does not
    // have: 10. A text within the limit can still fail here, because a relative one gains the
    // drive and root.
    for (const std::string& component : result.path) full_length += component.size() + 1;
    if (!result.path.empty()) --full_length;
    if (full_length > max_path_text) return rc_invalid_name;
    *out = std::move(result);
    return rc_ok;
}

std::string path_as_passed(const char* text) {
    if (text == nullptr) return "(null)";
    // One character more than the limit is kept, so a text that is too long is still too long
    // after the cut.
    return std::string(text, strnlen(text, max_path_text + 1));
}

std::string zav_path_text(const ZavPath& path) {
    std::string text{path.drive, ':', '\\'};
    for (std::size_t i = 0; i < path.path.size(); ++i) {
        if (i > 0) text += '\\';
        text += path.path[i];
    }
    return text;
}

namespace {
// Only text is folded to upper case; capitals must be given in upper case already.
bool same_letters(std::string_view text, std::string_view capitals) {
    if (text.size() != capitals.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != capitals[i]) return false;
    }
    return true;
}
}  // namespace

// Asked of every name a handle is opened for: no copies made.
DeviceKind device_kind(std::string_view text, char* letter) {
    // The cut bounds the searches below, however long the text is.
    std::string_view s = text.substr(0, max_path_text);
    if (same_letters(s, "MACHINE$")) return DeviceKind::machine;
    if (drive_word(s, letter)) return DeviceKind::drive;
    std::size_t slash = s.find_last_of("\\/:");
    // The last component, also after a drive's colon: "C:\ZAV\NUL.TXT" gives "NUL.TXT", and its
    // part before the first dot matches NUL.
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last.empty() && !s.empty() && s.back() == ':') {
        // "NUL:" and "CON:"
        std::string_view bare = s.substr(0, s.size() - 1);
        std::size_t before = bare.find_last_of("\\/:");
        last = before == std::string_view::npos ? bare : bare.substr(before + 1);
    }
    std::string_view base = last.substr(0, last.find('.'));
    if (same_letters(base, "NUL")) return DeviceKind::null;
    if (same_letters(base, "CON")) return DeviceKind::console;
    return DeviceKind::none;
}

}  // namespace zavhost
