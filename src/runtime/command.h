// The runtime's command execution: a line run by the system's command
// interpreter.
#pragma once

// Runs "CMD.EXE /C line" to its end. Returns the interpreter's result code,
// or -1 when it could not be started.
int run_command(const char* line);
