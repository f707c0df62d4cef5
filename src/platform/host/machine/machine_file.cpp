#include "platform/host/machine/machine_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/host/media/path_names.h"
#include "platform/host/text.h"

namespace zavhost {
namespace {

// Blanks of the file, CR among them: an editor on another system ends its
// lines with one.
constexpr std::string_view blanks = " \t\r\f\v";

// One drive letter, "C" or "C:".
bool parse_letter(const std::string& value, char* letter) {
    if (value.size() != 1 && !(value.size() == 2 && value[1] == ':')) return false;
    if (!std::isalpha(static_cast<unsigned char>(value[0]))) return false;
    *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    return true;
}

bool parse_yes_no(const std::string& value, bool* flag) {
    std::string v = lower_ascii(value);
    if (v == "yes") *flag = true;
    else if (v == "no") *flag = false;
    else return false;
    return true;
}

bool parse_byte(const std::string& text, int base, unsigned* value) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    *value = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, base));
    return *value <= 255;
}

bool parse_colours(const std::string& value, std::uint8_t* colours) {
    unsigned v = 0;
    bool ok = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')
                  ? parse_byte(value.substr(2), 16, &v)
                  : parse_byte(value, 10, &v);
    if (ok) *colours = static_cast<std::uint8_t>(v);
    return ok;
}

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

std::string resolve(const std::string& folder, const std::string& path) {
    if (path.empty()) return "";
    std::filesystem::path p(path);
    if (p.is_absolute() || folder.empty()) return p.lexically_normal().string();
    return (std::filesystem::path(folder) / p).lexically_normal().string();
}

const char* const machine_keys[] = {"version", "boot", "current", "program", "firmware", "colours"};
const char* const drive_keys[] = {"removable", "medium", "media", "read-only", "label"};

// The key's place in its section's table; the table's size for none.
template <std::size_t N>
std::size_t key_index(const char* const (&keys)[N], const std::string& key) {
    std::size_t index = 0;
    while (index < N && key != keys[index]) ++index;
    return index;
}

std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

}  // namespace

bool parse_machine(const std::string& text, const std::string& file_name, const std::string& folder,
                   MachineConfig* machine, std::string* error) {
    MachineConfig m;
    m.file = file_name;
    m.folder = folder;
    bool have_machine = false, have_boot = false, have_current = false, have_program = false;
    int boot_line = 0, current_line = 0, program_line = 0;
    std::string program_text;
    std::array<std::array<bool, std::size(drive_keys)>, 26> drive_keys_seen{};
    std::array<bool, std::size(machine_keys)> machine_keys_seen{};

    enum class Section { none, machine, drive } section = Section::none;
    char drive_letter = 0;
    int line_number = 0;
    auto fail = [&](int line, const std::string& fault) {
        *error = file_name + ":" + std::to_string(line) + ": " + fault;
        return false;
    };

    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        ++line_number;
        std::size_t comment = raw.find_first_of(";#");
        std::string line = trimmed(comment == std::string::npos ? raw : raw.substr(0, comment), blanks);
        if (line.empty()) continue;

        if (line[0] == '[') {
            if (line.back() != ']') return fail(line_number, "section header '" + line + "' lacks its ']'");
            std::string name = lower_ascii(trimmed(line.substr(1, line.size() - 2), blanks));
            if (name == "machine") {
                if (have_machine) return fail(line_number, "second [machine] section");
                have_machine = true;
                section = Section::machine;
                continue;
            }
            if (name.rfind("drive", 0) == 0 && name.size() > 5 && std::isspace(static_cast<unsigned char>(name[5]))) {
                std::string letter_text = trimmed(name.substr(5), blanks);
                char letter = 0;
                if (!parse_letter(letter_text, &letter))
                    return fail(line_number, "bad drive letter '" + letter_text + "' (expected A to Z)");
                DriveConfig& d = m.drives[static_cast<std::size_t>(letter - 'A')];
                if (d.present) return fail(line_number, std::string("second [drive ") + letter + "] section");
                d.present = true;
                d.removable = letter == 'A' || letter == 'B';
                section = Section::drive;
                drive_letter = letter;
                continue;
            }
            return fail(line_number, "unknown section '" + line + "'");
        }

        std::size_t equals = line.find('=');
        if (equals == std::string::npos) return fail(line_number, "expected 'key = value' or '[section]', found '" + line + "'");
        std::string key = lower_ascii(trimmed(line.substr(0, equals), blanks));
        std::string value = trimmed(line.substr(equals + 1), blanks);
        if (key.empty()) return fail(line_number, "a value without a key");
        if (section == Section::none) return fail(line_number, "key '" + key + "' outside a section");

        if (section == Section::machine) {
            std::size_t index = key_index(machine_keys, key);
            if (index == std::size(machine_keys)) return fail(line_number, "unknown key '" + key + "' in [machine]");
            if (machine_keys_seen[index]) return fail(line_number, "key '" + key + "' given twice in [machine]");
            machine_keys_seen[index] = true;
            if (key == "version") {
                if (!parse_version(value, &m.version_major, &m.version_minor))
                    return fail(line_number, "bad version '" + value + "' (expected MAJOR.MINOR, each 0 to 255)");
            } else if (key == "boot") {
                if (!parse_letter(value, &m.boot)) return fail(line_number, "bad boot drive '" + value + "'");
                have_boot = true;
                boot_line = line_number;
            } else if (key == "current") {
                if (!parse_letter(value, &m.current)) return fail(line_number, "bad current drive '" + value + "'");
                have_current = true;
                current_line = line_number;
            } else if (key == "program") {
                program_text = value;
                have_program = true;
                program_line = line_number;
            } else if (key == "firmware") {
                std::string v = lower_ascii(value);
                if (v != "basic" && v != "advanced")
                    return fail(line_number, "bad firmware '" + value + "' (expected basic or advanced)");
                m.advanced_firmware = v == "advanced";
            } else {
                if (!parse_colours(value, &m.colours))
                    return fail(line_number, "bad colours '" + value + "' (expected 0x00 to 0xFF or 0 to 255)");
            }
            continue;
        }

        DriveConfig& d = m.drives[static_cast<std::size_t>(drive_letter - 'A')];
        std::string where = std::string(" in [drive ") + drive_letter + "]";
        std::size_t index = key_index(drive_keys, key);
        if (index == std::size(drive_keys)) return fail(line_number, "unknown key '" + key + "'" + where);
        auto& seen = drive_keys_seen[static_cast<std::size_t>(drive_letter - 'A')];
        if (seen[index]) return fail(line_number, "key '" + key + "' given twice" + where);
        seen[index] = true;
        if (key == "removable") {
            if (!parse_yes_no(value, &d.removable)) return fail(line_number, "bad removable '" + value + "' (expected yes or no)" + where);
            d.removable_given = true;
        } else if (key == "read-only") {
            if (!parse_yes_no(value, &d.read_only)) return fail(line_number, "bad read-only '" + value + "' (expected yes or no)" + where);
        } else if (key == "medium") {
            d.medium_name = value;
            d.medium = resolve(folder, value);
        } else if (key == "media") {
            for (const std::string& entry : split_blanks(value)) {
                d.media_names.push_back(entry);
                d.media.push_back(resolve(folder, entry));
            }
        } else {
            if (value.size() > 11) return fail(line_number, "label '" + value + "' is longer than 11 characters" + where);
            d.label = upper_ascii(value);
        }
    }

    if (!have_machine) return fail(line_number == 0 ? 1 : line_number, "no [machine] section");
    if (!have_boot) return fail(line_number, "no 'boot' key in [machine]");
    if (!m.drive(m.boot).present)
        return fail(boot_line, std::string("boot drive ") + m.boot + " has no [drive " + m.boot + "] section");
    if (!have_current) m.current = m.boot;
    else if (!m.drive(m.current).present)
        return fail(current_line, std::string("current drive ") + m.current + " has no [drive " + m.current + "] section");
    if (!have_program) return fail(line_number, "no 'program' key in [machine]");

    std::uint32_t map = 0;
    for (std::size_t i = 0; i < 26; ++i)
        if (m.drives[i].present) map |= 1u << i;
    ZavPath program;
    if (program_text.size() < 3 || program_text[1] != ':' || (program_text[2] != '\\' && program_text[2] != '/'))
        return fail(program_line, "program '" + program_text + "' is not a full ZAV path (like C:\\TOOLS\\QUARNDEL.EXE)");
    ReturnCode rc = normalise_path(program_text, m.current, map, &program);
    if (rc == rc_invalid_drive)
        return fail(program_line, "program '" + program_text + "' is on a drive without a [drive] section");
    if (rc != rc_ok || program.path.empty())
        return fail(program_line, "program '" + program_text + "' is not a valid ZAV path of 8.3 names");
    m.program = zav_path_text(program);
    *machine = m;
    return true;
}

bool load_machine(const std::string& path, MachineConfig* machine, std::string* error) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int reason = errno;
        *error = path + ": cannot read the machine file" +
                 (reason != 0 ? std::string(" (") + std::strerror(reason) + ")" : std::string());
        return false;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        *error = path + ": the machine file is a directory";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(path), ec).parent_path();
    return parse_machine(text.str(), path, folder.string(), machine, error);
}

}  // namespace zavhost
