// The standard streams as the program uses them: every write reaches its
// handle before the call returns, and standard output and error can be put
// on the null device and back.
#pragma once

#include "platform/zav.h"

// Writes text in text mode (each line end as CR LF), flushed per call.
void write_text(FileHandle handle, const char* text);
// A new handle that refers to what standard output refers to now.
FileHandle duplicate_stdout();
// Points the handle at the null device "NUL".
void reopen_on_null(FileHandle handle);
// Points standard output back at what saved refers to.
void restore_stdout(FileHandle saved);
