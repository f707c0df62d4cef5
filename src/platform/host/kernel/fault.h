// ZAV_FAULT=OPERATION:N:CODE[,...]: the N-th call of an operation fails with CODE.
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
bool fault_take(const char* operation, ReturnCode* code);

}  // namespace zavhost
