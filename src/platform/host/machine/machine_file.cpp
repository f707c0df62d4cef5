/*
 * Turns the text of a machine file, made of [machine] and [drive X] sections with key = value
 * lines, into a checked MachineConfig, or into one diagnostic of the form file:line: fault.
 * load_machine reads the file and works out its folder, parse_machine cuts the text into numbered
 * lines, and MachineParser takes them one at a time and fills a config of its own. Checks that
 * need the whole file, such as whether the boot drive has a section, wait for finish(), which must
 * come after the last line. The first fault ends the parse, and the caller's config is written
 * only on success.
 */
#include "platform/host/machine/machine_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "platform/host/services/host_file.h"
#include "platform/host/media/path_names.h"
#include "platform/host/services/text.h"

namespace zavhost {
namespace {

// Blanks of the file, CR among them: an editor on another system ends its
// lines with one.
constexpr std::string_view blanks = " \t\r\f\v";

// At most this much of a value or a line stands in a diagnostic.
constexpr std::size_t quoted_limit = 80;

// A value as a diagnostic quotes it: its first 80 characters, no more, so
// that a huge value makes no huge line.
std::string q(const std::string& text) {
    if (text.size() <= quoted_limit) return text;
    // Since the text is longer than the limit, text[80] exists. When a two-byte character fills
    // bytes 79 and 80, the cut steps back to 79 and the character is dropped whole.
    std::size_t cut = quoted_limit;
    // Not inside a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

// One drive letter, "C" or "C:".
bool parse_letter(const std::string& value, char* letter) {
    // Callers index the drive table with letter - 'A', so they depend on drive_word giving a
    // capital A to Z. An empty value fails here, since its size is neither 1 nor 2.
    if (value.size() == 2) return drive_word(value, letter);
    return value.size() == 1 && drive_word(value + ":", letter);
}

// The flag keeps its earlier value when the word is neither yes nor no.
bool parse_yes_no(const std::string& value, bool* flag) {
    std::string v = lower_ascii(value);
    if (v == "yes") *flag = true;
    else if (v == "no") *flag = false;
    else return false;
    return true;
}

bool parse_byte(const std::string& text, int base, unsigned* value) {
    // Three digits at most, so strtoul cannot overflow. The digit test below also refuses the
    // signs and leading blanks that strtoul would take: "+5" and "-1" fail. Decimal 300 and
    // hexadecimal 100 (256) pass both tests and are refused by the range check at the end.
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    *value = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, base));
    return *value <= 255;
}

bool parse_colours(const std::string& value, std::uint8_t* colours) {
    unsigned v = 0;
    // 0x1F and 31 give the same byte. A bare "0x" is too short for the hexadecimal branch and
    // fails in the decimal one at its 'x'. A leading zero does not mean octal: 010 is ten.
    bool ok = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')
                  ? parse_byte(value.substr(2), 16, &v)
                  : parse_byte(value, 10, &v);
    if (ok) *colours = static_cast<std::uint8_t>(v);
    return ok;
}

// The minor part is a whole number, not a fraction: 3.3 gives 3 and 3, while 3.30 gives 3 and 30.
// A third part, as in 3.3.1, is refused because "3.1" is not all digits. Neither output is written
// unless both parts parse.
bool parse_version(const std::string& value, std::uint8_t* major, std::uint8_t* minor) {
    std::size_t dot = value.find('.');
    unsigned a = 0, b = 0;
    if (dot == std::string::npos || !parse_byte(value.substr(0, dot), 10, &a) ||
        !parse_byte(value.substr(dot + 1), 10, &b))
        return false;
    *major = static_cast<std::uint8_t>(a);
    *minor = static_cast<std::uint8_t>(b);
    return true;
}

// A relative path counts from the machine file's folder: "../a.img" in "/m/cfg" becomes
// "/m/a.img". The work is purely on the text, so the path need not exist and symbolic links are
// not followed. An empty value stays empty instead of turning into the folder itself.
std::string resolve(const std::string& folder, const std::string& path) {
    if (path.empty()) return "";
    std::filesystem::path p(path);
    if (p.is_absolute() || folder.empty()) return p.lexically_normal().string();
    return (std::filesystem::path(folder) / p).lexically_normal().string();
}

// A key's position here is also its index in the parser's table of keys already seen. The last
// branch of machine_key and of drive_key takes whatever the earlier ones did not name, so a key
// added here needs a branch of its own there, or its value would be read as colours or as a label.
const char* const machine_keys[] = {"version", "boot", "current", "program", "firmware", "colours"};
const char* const drive_keys[] = {"removable", "medium", "media", "read-only", "label", "partition"};

// The key's place in its section's table; the table's size for none.
template <std::size_t N>
std::size_t key_index(const char* const (&keys)[N], const std::string& key) {
    // Callers have to compare the result with the table's size before using it as an index, since
    // N is one past the end.
    std::size_t index = 0;
    while (index < N && key != keys[index]) ++index;
    return index;
}

// A machine file read line by line: each section's keys have their own
// step, and what the whole file must hold is checked at its end.
class MachineParser {
public:
    MachineParser(const std::string& file_name, const std::string& folder) : file_name_(file_name), folder_(folder) {
        m_.file = file_name;
        m_.folder = folder;
    }

    bool line(int number, const std::string& raw) {
        // Set before anything can fail, because fail() puts this number into the diagnostic.
        line_number_ = number;
        // A NUL would cut a value short for whatever reads it as text.
        if (raw.find('\0') != std::string::npos) return fail("a NUL byte in the line");
        // The cut comes before any other reading and there is no quoting, so no value can contain
        // ';' or '#'.
        std::size_t comment = raw.find_first_of(";#");
        std::string line = trimmed(comment == std::string::npos ? raw : raw.substr(0, comment), blanks);
        if (line.empty()) return true;
        if (line[0] == '[') return section_header(line);

        // Only the first '=' separates, so a value may contain more of them. The key loses its
        // case here, while the value keeps its own because it may be a host path.
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) return fail("expected 'key = value' or '[section]', found '" + q(line) + "'");
        std::string key = lower_ascii(trimmed(line.substr(0, equals), blanks));
        std::string value = trimmed(line.substr(equals + 1), blanks);
        if (key.empty()) return fail("a value without a key");
        switch (section_) {
            case Section::none: return fail("key '" + q(key) + "' outside a section");
            case Section::machine: return machine_key(key, value);
            case Section::drive: return drive_key(key, value);
        }
        return false;
    }

    bool finish(MachineConfig* machine) {
        if (!have_machine_) return fail_at(line_number_ == 0 ? 1 : line_number_, "no [machine] section");
        if (boot_line_ == 0) return fail("no 'boot' key in [machine]");
        if (!m_.drive(m_.boot).present)
            return fail_at(boot_line_, std::string("boot drive ") + m_.boot + " has no [drive " + m_.boot + "] section");
        // This has to precede program_path(), which passes m_.current to normalise_path.
        if (current_line_ == 0) m_.current = m_.boot;
        else if (!m_.drive(m_.current).present)
            return fail_at(current_line_,
                           std::string("current drive ") + m_.current + " has no [drive " + m_.current + "] section");
        if (program_line_ == 0) return fail("no 'program' key in [machine]");
        if (!program_path()) return false;
        *machine = m_;
        return true;
    }

    const std::string& error() const { return error_; }

private:
    enum class Section { none, machine, drive };

    bool fail_at(int line, const std::string& fault) {
        error_ = file_name_ + ":" + std::to_string(line) + ": " + fault;
        return false;
    }
    bool fail(const std::string& fault) { return fail_at(line_number_, fault); }

    bool section_header(const std::string& line) {
        // A lone "[" fails this test, so the line has at least two characters below and size() - 2
        // cannot wrap round.
        if (line.back() != ']') return fail("section header '" + q(line) + "' lacks its ']'");
        std::string name = lower_ascii(trimmed(line.substr(1, line.size() - 2), blanks));
        if (name == "machine") {
            if (have_machine_) return fail("second [machine] section");
            have_machine_ = true;
            section_ = Section::machine;
            return true;
        }
        // The blank after the word is required: "[drive c]" is a drive section, while "[drive]"
        // and "[drivec]" fall through to the unknown section fault.
        if (name.rfind("drive", 0) == 0 && name.size() > 5 && std::isspace(static_cast<unsigned char>(name[5]))) {
            std::string letter_text = trimmed(name.substr(5), blanks);
            char letter = 0;
            if (!parse_letter(letter_text, &letter)) return fail("bad drive letter '" + q(letter_text) + "' (expected A to Z)");
            DriveConfig& d = m_.drives[static_cast<std::size_t>(letter - 'A')];
            if (d.present) return fail(std::string("second [drive ") + letter + "] section");
            d.present = true;
            // Only a default, which a removable key in the section may override. It cannot undo
            // such a key later, since a second header for the same drive is refused above.
            d.removable = letter == 'A' || letter == 'B';
            section_ = Section::drive;
            drive_letter_ = letter;
            return true;
        }
        return fail("unknown section '" + q(line) + "'");
    }

    bool machine_key(const std::string& key, const std::string& value) {
        std::size_t index = key_index(machine_keys, key);
        if (index == std::size(machine_keys)) return fail("unknown key '" + q(key) + "' in [machine]");
        if (machine_keys_seen_[index]) return fail("key '" + q(key) + "' given twice in [machine]");
        machine_keys_seen_[index] = true;
        if (key == "version") {
            if (!parse_version(value, &m_.version_major, &m_.version_minor))
                return fail("bad version '" + q(value) + "' (expected MAJOR.MINOR, each 0 to 255)");
        } else if (key == "boot") {
            if (!parse_letter(value, &m_.boot)) return fail("bad boot drive '" + q(value) + "'");
            // The line number doubles as the mark that the key was given, which works because
            // lines count from 1.
            boot_line_ = line_number_;
        } else if (key == "current") {
            if (!parse_letter(value, &m_.current)) return fail("bad current drive '" + q(value) + "'");
            current_line_ = line_number_;
        } else if (key == "program") {
            // Kept as text for now: the path can be checked only when the drives of the whole file
            // are known.
            program_text_ = value;
            program_line_ = line_number_;
        } else if (key == "firmware") {
            std::string v = lower_ascii(value);
            if (v != "basic" && v != "advanced") return fail("bad firmware '" + q(value) + "' (expected basic or advanced)");
            m_.advanced_firmware = v == "advanced";
        } else if (!parse_colours(value, &m_.colours)) {
            return fail("bad colours '" + q(value) + "' (expected 0x00 to 0xFF or 0 to 255)");
        }
        return true;
    }

    bool drive_key(const std::string& key, const std::string& value) {
        DriveConfig& d = m_.drives[static_cast<std::size_t>(drive_letter_ - 'A')];
        std::string where = std::string(" in [drive ") + drive_letter_ + "]";
        std::size_t index = key_index(drive_keys, key);
        if (index == std::size(drive_keys)) return fail("unknown key '" + q(key) + "'" + where);
        auto& seen = drive_keys_seen_[static_cast<std::size_t>(drive_letter_ - 'A')];
        if (seen[index]) return fail("key '" + q(key) + "' given twice" + where);
        seen[index] = true;
        if (key == "removable") {
            if (!parse_yes_no(value, &d.removable)) return fail("bad removable '" + q(value) + "' (expected yes or no)" + where);
            d.removable_given = true;
        } else if (key == "read-only") {
            if (!parse_yes_no(value, &d.read_only)) return fail("bad read-only '" + q(value) + "' (expected yes or no)" + where);
        } else if (key == "medium") {
            d.medium_name = value;
            d.medium = resolve(folder_, value);
        } else if (key == "media") {
            // Blanks separate the entries, so a path in this list cannot contain one, whereas the
            // medium key takes its whole value as one path. Both lists grow together, so an index
            // means the same entry in each.
            for (const std::string& entry : split_words(value, blanks)) {
                d.media_names.push_back(entry);
                d.media.push_back(resolve(folder_, entry));
            }
        } else if (key == "partition") {
            if (value.size() != 1 || value[0] < '1' || value[0] > '4')
                return fail("bad partition '" + value + "' (expected 1 to 4, a primary partition)" + where);
            d.partition = value[0] - '0';
        } else {
            // The size counts bytes, so a character outside ASCII takes up more than one of the
            // 11.
            if (value.size() > 11) return fail("label '" + q(value) + "' is longer than 11 characters" + where);
            d.label = upper_ascii(value);
        }
        return true;
    }

    // The program's module path: a full ZAV path on a drive of the machine.
    bool program_path() {
        // Bit 0 stands for A, bit 1 for B and so on: a machine with drives A and C gives 1 + 4 =
        // 5.
        std::uint32_t map = 0;
        for (std::size_t i = 0; i < 26; ++i)
            if (m_.drives[i].present) map |= 1u << i;
        const std::string& text = program_text_;
        // The length test comes first because the others read text[1] and text[2].
        if (text.size() < 3 || text[1] != ':' || (text[2] != '\\' && text[2] != '/'))
            return fail_at(program_line_, "program '" + q(text) + "' is not a full ZAV path (like C:\\TOOLS\\QUARNDEL.EXE)");
        ZavPath program;
        ReturnCode rc = normalise_path(text, m_.current, map, &program);
        if (rc == rc_invalid_drive)
            return fail_at(program_line_, "program '" + q(text) + "' is on a drive without a [drive] section");
        // An empty path is refused as well, since it names a drive but no file.
        if (rc != rc_ok || program.path.empty())
            return fail_at(program_line_, "program '" + q(text) + "' is not a valid ZAV path of 8.3 names");
        m_.program = zav_path_text(program);
        return true;
    }

    // References, not copies: both strings have to outlive the parser. They do in parse_machine,
    // where they are its own parameters.
    const std::string& file_name_;
    const std::string& folder_;
    MachineConfig m_;
    std::string error_;
    Section section_ = Section::none;
    char drive_letter_ = 0;
    int line_number_ = 0;
    bool have_machine_ = false;
    int boot_line_ = 0, current_line_ = 0, program_line_ = 0;  // 0: not given
    std::string program_text_;
    // One row per drive, so the same key may appear once in each drive's section.
    std::array<std::array<bool, std::size(drive_keys)>, 26> drive_keys_seen_{};
    std::array<bool, std::size(machine_keys)> machine_keys_seen_{};
};

}  // namespace

bool parse_machine(const std::string& text, const std::string& file_name, const std::string& folder,
                   MachineConfig* machine, std::string* error) {
    MachineParser parser(file_name, folder);
    int number = 0;
    // An editor may start a UTF-8 file with its byte-order mark.
    std::size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    // Empty lines are counted too, which keeps the numbers in step with an editor's. The last line
    // needs no newline, and a final newline does not produce an extra empty line: "a\nb" and
    // "a\nb\n" both give two lines.
    for (std::size_t at = start; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (!parser.line(++number, text.substr(at, end - at))) {
            *error = parser.error();
            return false;
        }
        at = end + 1;
    }
    if (!parser.finish(machine)) {
        *error = parser.error();
        return false;
    }
    return true;
}

bool load_machine(const std::string& path, MachineConfig* machine, std::string* error) {
    std::string text, why;
    int reason = 0;
    // A nonzero reason is an errno value and is put into words by strerror; otherwise the text in
    // why completes the sentence.
    if (!read_input_file(path, input_file_limit, &text, &why, &reason)) {
        *error = reason != 0 ? path + ": cannot read the machine file (" + std::strerror(reason) + ")"
                             : path + ": the machine file " + why;
        return false;
    }
    std::error_code ec;
    // With ec given, a failure yields an empty path instead of an exception. The folder is then
    // empty, and resolve() leaves relative paths relative.
    std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(path), ec).parent_path();
    return parse_machine(text, path, folder.string(), machine, error);
}

}  // namespace zavhost
