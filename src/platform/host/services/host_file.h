// Small host files read whole: the machine file, the key script, a line of
// sysfs. Plain reads, so that a run sets up no stream (and no locale) at all.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

namespace zavhost {

// The file's bytes into *text. False, with the host's error number in
// *reason (EISDIR for a folder), when it cannot be opened or read.
bool read_host_file(const std::string& path, std::string* text, int* reason);

}  // namespace zavhost
