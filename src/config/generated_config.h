// The target's CONFIG.SYS: the fixed statements of the system type, the
// statements the filters derive, and the closing statements.
#pragma once

void write_generated_config();
