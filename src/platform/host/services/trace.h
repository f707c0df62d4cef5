// ZAV_TRACE: one line per platform event, operation first, flushed at once.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

namespace zavhost {

// False, with the host's line, when the trace must not or cannot be
// written there (see host_output.h).
bool trace_open(const std::string& host_path, std::string* error);
// The same for tests, which write their own traces.
void trace_open(const std::string& host_path);
bool trace_enabled();
void trace(const std::string& line);
void trace_close();
// The host's line for a write of the trace that failed; empty when none did.
std::string trace_failure();

}  // namespace zavhost
