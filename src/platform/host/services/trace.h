// ZAV_TRACE: one line per platform event, operation first, flushed at once.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

namespace zavhost {

void trace_open(const std::string& host_path);
bool trace_enabled();
void trace(const std::string& line);
void trace_close();

}  // namespace zavhost
