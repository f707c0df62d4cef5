// Arbitrary text through the one path normaliser. What it accepts is
// clean (8.3 upper-case components, a drive of the map, a full form within
// the limit) and comes back unchanged when normalised again, from any
// current drive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/host/media/path_names.h"

namespace {

constexpr std::size_t max_path_text = 259;

}  // namespace

// The first byte chooses the current drive, the next four the drive map
// (bit 0 = A); the rest is the path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const char current = static_cast<char>('A' + data[0] % 27);  // one past Z: no such drive
    const std::uint32_t map = data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24;
    const std::string_view text(reinterpret_cast<const char*>(data + 5), size - 5);

    zavhost::ZavPath path;
    ReturnCode rc = zavhost::normalise_path(text, current, map, &path);
    if (rc == rc_ok) {
        FUZZ_CHECK(path.drive >= 'A' && path.drive <= 'Z');
        FUZZ_CHECK((map >> (path.drive - 'A')) & 1u);
        for (const std::string& component : path.path) {
            FUZZ_CHECK(zavhost::valid_83_name(component));
            FUZZ_CHECK(component != "." && component != "..");
            FUZZ_CHECK(zavhost::upper_ascii(component) == component);
        }
        const std::string full = zavhost::zav_path_text(path);
        FUZZ_CHECK(full.size() <= max_path_text);
        // The full form names the same place whatever drive is current.
        for (char other : {current, static_cast<char>(path.drive == 'A' ? 'B' : 'A')}) {
            zavhost::ZavPath again;
            FUZZ_CHECK(zavhost::normalise_path(full, other, map, &again) == rc_ok);
            FUZZ_CHECK(again.drive == path.drive && again.path == path.path);
        }
    } else {
        FUZZ_CHECK(rc == rc_invalid_name || rc == rc_invalid_drive || rc == rc_path_not_found);
    }

    // The other readers of path text: bounded, whatever they are given.
    const std::string terminated(text.substr(0, text.find('\0')));
    FUZZ_CHECK(zavhost::path_as_passed(terminated.c_str()).size() <= max_path_text + 1);
    char letter = 0;
    if (zavhost::device_kind(text, &letter) == zavhost::DeviceKind::drive) FUZZ_CHECK(letter >= 'A' && letter <= 'Z');
    return 0;
}
