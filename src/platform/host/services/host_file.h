// Small host files read whole: the machine file, the key script, a line of
// sysfs. Plain reads, so that a run sets up no stream (and no locale) at all.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <string>

namespace zavhost {

// The file's bytes into *text. False, with the host's error number in
// *reason (EISDIR for a folder), when it cannot be opened or read.
bool read_host_file(const std::string& path, std::string* text, int* reason);

// The largest machine file or script the host reads.
inline constexpr std::size_t input_file_limit = 1 << 20;

// A file the host takes as its input (the machine file, the key script):
// read only when it is a regular file of at most `limit` bytes, opened
// without waiting, so that a pipe or a device under the name is never read
// and never waited on. False with *why, the words that follow the file's
// name ("is a FIFO, not a regular file"), and *reason the host's error
// number where there is one (ENOENT for a missing file, 0 otherwise).
bool read_input_file(const std::string& path, std::size_t limit, std::string* text, std::string* why, int* reason);

}  // namespace zavhost
