// The target drive: removable or fixed, ready, writable, empty, and whether
// it must be formatted.
#pragma once

#include <cstdint>

#include "platform/zav.h"

// 1 for a removable medium (and for a drive that is not ready), 0 for a
// fixed one. Ends the run (exit code 12) when the drive cannot be opened.
int probe_target_removable(char letter);
// True when the target must be formatted before the boot record goes on.
// Ends the run with exit code 2, 11 or 13.
bool check_target_readiness();
