// The machine the host presents: its file loaded, its drives opened, the
// standard handles set up. It lives in the kernel because it starts the
// handles; what the file describes is machine_config.h, below the media.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

#include "platform/host/machine_config/machine_config.h"
#include "platform/host/media/drives.h"

namespace zavhost {

// Used by the host's start and by in-process tests; may be called again to
// start over with another machine. A check starts it with its media behind
// overlays (MediaMode::overlay), so that nothing of the machine is written.
bool start_machine(const std::string& machine_path, std::string* error, MediaMode mode = MediaMode::direct);
// Closes every handle and every medium, so that all written data is on the
// host files; what could not be written, as drives_stop says it.
std::string stop_machine();
// The machine the host runs (set by start_machine).
const MachineConfig& machine();

}  // namespace zavhost
