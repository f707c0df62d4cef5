// What the machine file describes: the machine and each of its drives. It
// stands in a room of its own, below the media and the machine file, so
// that the machine file's reader fills it and the drive table starts from
// it without either including the other.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zavhost {

struct DriveConfig {
    bool present = false;
    bool removable = false;
    bool removable_given = false;     // said in the file, not the drive letter's default
    bool read_only = false;
    std::string medium;               // host path, resolved against the machine folder; empty = none
    std::vector<std::string> media;   // host paths, in list order
    std::vector<std::string> media_names;  // the list entries as written
    std::string medium_name;          // the medium entry as written
    std::string label;
    // 1 to 4: the drive is that primary partition of the disk its medium
    // names (the same file in the media list or put in by a script too);
    // 0: the whole medium.
    int partition = 0;
};

struct MachineConfig {
    std::string file;    // the machine file as named
    std::string folder;  // relative paths are resolved against it
    std::uint8_t version_major = 20;
    std::uint8_t version_minor = 45;
    char boot = 'C';
    char current = 'C';
    std::string program;  // ZAV path of the module, normalised
    bool advanced_firmware = false;
    std::uint8_t colours = 0x07;
    std::array<DriveConfig, 26> drives{};

    const DriveConfig& drive(char letter) const { return drives[static_cast<std::size_t>(letter - 'A')]; }
};

}  // namespace zavhost
