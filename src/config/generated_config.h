// The target's CONFIG.SYS: the fixed statements of the system type, the
// statements the filters derive, and the closing statements.
#pragma once

#include "runtime/text_stream.h"

// The open CONFIG.SYS of the target while write_generated_config runs; the
// filters only write statements into it.
extern TextStream* config_stream;

void write_generated_config();
