// Host-core pieces that host_main, the operations and the tests share.
#pragma once

#include <string>

namespace zavhost {

// The whole host state from a machine file: the drive table with its media
// and the standard handles. Used by host_main and by in-process tests; may
// be called again to start over with another machine.
bool start_machine(const std::string& machine_path, std::string* error);
// Closes every handle and every medium, so that all written data is on the
// host files.
void stop_machine();

void trace_close();

// From now on host_exit finishes the console too.
void note_console_started();

}  // namespace zavhost
