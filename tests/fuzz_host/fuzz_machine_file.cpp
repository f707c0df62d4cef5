// Arbitrary text as a machine file. An accepted machine is whole (its boot
// and current drives exist, its program is a clean ZAV path that
// normalises to itself) and its host paths are bounded by what was
// written; a refused one names the file and a line of it. Lines ended
// with CR LF read as the same file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/host/machine/machine_file.h"
#include "platform/host/media/path_names.h"

namespace {

const std::string file_name = "fuzz.ini";
const std::string folder = "/machine";

// One more than the line feeds, so a last line without an end counts, and empty text has one line.
std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

void check_error(const std::string& text, const std::string& error) {
    FUZZ_CHECK(error.rfind(file_name + ":", 0) == 0);
    std::size_t digits = file_name.size() + 1, end = error.find(':', digits);
    // Tested before the conversion, because stoul throws on an empty field or on a number too
    // large for its type.
    FUZZ_CHECK(end != std::string::npos && end > digits && end - digits <= 10);
    unsigned long line = std::stoul(error.substr(digits, end - digits));
    FUZZ_CHECK(line >= 1 && line <= line_count(text));
}

void check_machine(const std::string& text, const zavhost::MachineConfig& m) {
    // The range is tested first, so a drive is looked up just for a letter from A to Z.
    FUZZ_CHECK(m.boot >= 'A' && m.boot <= 'Z' && m.drive(m.boot).present);
    FUZZ_CHECK(m.current >= 'A' && m.current <= 'Z' && m.drive(m.current).present);
    // Bit i stands for the letter 'A' + i, the form normalise_path takes: drives A and C alone
    // give 5.
    std::uint32_t map = 0;
    for (std::size_t i = 0; i < 26; ++i)
        if (m.drives[i].present) map |= 1u << i;
    zavhost::ZavPath program;
    FUZZ_CHECK(zavhost::normalise_path(m.program, m.current, map, &program) == rc_ok);
    // An accepted program is stored in its normal form already, so turning the parsed path back
    // into text must give the same string.
    FUZZ_CHECK(!program.path.empty() && zavhost::zav_path_text(program) == m.program);
    for (const zavhost::DriveConfig& d : m.drives) {
        if (!d.present) {
            FUZZ_CHECK(d.medium.empty() && d.media.empty());
            continue;
        }
        // Eleven characters are all that a FAT volume label holds.
        FUZZ_CHECK(d.label.size() <= 11);
        FUZZ_CHECK(d.media.size() == d.media_names.size());
        FUZZ_CHECK(d.medium.empty() == d.medium_name.empty());
        // A host path is the folder and what was written, at most.
        FUZZ_CHECK(d.medium.size() <= folder.size() + 1 + d.medium_name.size());
        FUZZ_CHECK(d.medium_name.size() <= text.size());
        for (std::size_t i = 0; i < d.media.size(); ++i) {
            FUZZ_CHECK(!d.media_names[i].empty());
            // For a name of 5 characters the bound is 8 for the folder, 1 for the separator and 5,
            // so 14.
            FUZZ_CHECK(d.media[i].size() <= folder.size() + 1 + d.media_names[i].size());
        }
    }
}

// Compares the resolved host paths but not the names as written, medium_name and media_names.
bool same_machine(const zavhost::MachineConfig& a, const zavhost::MachineConfig& b) {
    if (a.version_major != b.version_major || a.version_minor != b.version_minor || a.boot != b.boot ||
        a.current != b.current || a.program != b.program || a.advanced_firmware != b.advanced_firmware ||
        a.colours != b.colours)
        return false;
    for (std::size_t i = 0; i < 26; ++i) {
        const zavhost::DriveConfig &x = a.drives[i], &y = b.drives[i];
        if (x.present != y.present || x.removable != y.removable || x.read_only != y.read_only ||
            x.medium != y.medium || x.media != y.media || x.label != y.label)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    zavhost::MachineConfig machine;
    std::string error;
    const bool accepted = zavhost::parse_machine(text, file_name, folder, &machine, &error);
    if (accepted) check_machine(text, machine);
    else check_error(text, error);

    // Text that already has a CR is left out, since adding another before its line feeds would
    // make a different input and not the same lines with other ends.
    if (text.find('\r') == std::string::npos) {
        std::string crlf;
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        zavhost::MachineConfig again;
        std::string error_again;
        const bool accepted_again = zavhost::parse_machine(crlf, file_name, folder, &again, &error_again);
        FUZZ_CHECK(accepted_again == accepted);
        if (accepted) FUZZ_CHECK(same_machine(machine, again));
        else FUZZ_CHECK(error_again == error);
    }
    return 0;
}
