// What a run left on its media, as a test compares it: the files of an image
// volume read through the host's own medium, and a host folder with bytes
// and permission bits.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qtest {

// Every entry of an image volume by its path from the root ("ZAV\\CMD.EXE";
// a directory as "ZAV\\" with no bytes). False when the image holds no
// readable FAT volume.
struct VolumeView {
    std::string label;
    std::map<std::string, std::string> files;
    std::map<std::string, std::uint8_t> attributes;
};
bool read_volume(const std::string& image, VolumeView* view);
// The same, files and label only.
bool read_volume(const std::string& image, std::map<std::string, std::string>* files, std::string* label);

// A host folder as its relative paths ("TOOLS/QDL_SYS.INI", a folder as
// "TOOLS/") with permission bits and bytes: what the host can report of a
// directory medium after the process has ended.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::string& dir);

// Copies a folder tree; runs of zero bytes in a file are left as holes, so
// that copies of mostly empty images cost what their data costs.
void copy_tree_sparse(const std::string& from, const std::string& to);

}  // namespace qtest
