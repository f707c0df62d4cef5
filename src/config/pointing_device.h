// Pointing-device statements of the running configuration.
#pragma once

#include <cstdint>

// For a line (leading blanks removed, line end kept) that loads one of the
// known pointing-device drivers: copies the driver, writes its statement,
// notes a serial port, and returns 1. Otherwise does nothing and returns 0.
std::uint16_t emit_pointing_device_line(const char* line);
