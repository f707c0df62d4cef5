// The one place for names: every path-taking operation passes its path
// through normalise_path before any drive sees it.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/media/medium.h"
#include "platform/host/services/text.h"

namespace zavhost {

// Longest path accepted, as given and in its full form ("C:\..."): a
// path the normaliser hands out must pass it again.
inline constexpr std::size_t max_path_text = 259;

struct ZavPath {
    char drive = 0;    // 'A' to 'Z'
    MediumPath path;   // from the drive's root; empty = the root
};

// Upper-cases, turns '/' into '\', takes the drive letter or the current
// drive, resolves against the root (the current directory of every drive),
// applies "." and ".." (stopping at the root) and checks every component as
// an 8.3 name. 15 for a drive outside drive_map (bit 0 = A), 123 for a bad
// name, 3 for an empty path.
ReturnCode normalise_path(std::string_view text, char current_drive, std::uint32_t drive_map, ZavPath* out);

// "C:\ZAV\DLL", "A:\".
std::string zav_path_text(const ZavPath& path);
// A path as the program passed it, for the trace: bounded like any path,
// "(null)" for none.
std::string path_as_passed(const char* text);

// A component as stored: upper-case, 1 to 8 name characters, optionally a
// dot and 1 to 3 extension characters.
bool valid_83_name(std::string_view name);

enum class DeviceKind { none, null, console, machine, drive };
// "NUL", "CON" (also as the last component of a path, with any extension),
// "MACHINE$", "X:" (a whole drive; *letter gets X).
DeviceKind device_kind(std::string_view text, char* letter);

}  // namespace zavhost
