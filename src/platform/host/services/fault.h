// ZAV_FAULT=OPERATION:N:CODE[,...]: the N-th call of an operation fails with
// CODE, or, where CODE names a signal, has the host receive that signal.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

#include "platform/zav.h"

namespace zavhost {

// Returns false with a message for a bad setting.
bool fault_configure(const std::string& setting, std::string* error);
// Counts one call of the operation; true when this call must fail with *code.
// A signal due at this call is raised here (SIGKILL does not return).
bool fault_take(const char* operation, ReturnCode* code);

// ZAV_FAULT_COUNT=FILE: every operation's calls are counted, and written to
// FILE ("copy 83", one word a line) when the process ends. False, with the
// host's line, when FILE must not or cannot be written (see host_output.h).
bool fault_count_open(const std::string& host_path, std::string* error);
// The host's line when the counts could not be written; empty when they were.
std::string fault_count_write();

}  // namespace zavhost
