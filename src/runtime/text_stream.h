// Buffered text streams over platform files, with the system's text mode:
// reading turns CR LF into one line end and stops at 0x1A; writing turns
// every line end into CR LF and adds nothing at close.
#pragma once

#include <cstddef>

#include "platform/zav.h"

struct TextStream;

// mode "rt" or "wt"; nullptr when the file cannot be opened (*rc says why).
TextStream* text_open(const char* path, const char* mode, ReturnCode* rc = nullptr);
// Reads one line, or a piece of at most limit - 1 bytes of a longer one, into
// buffer with its terminator; the line end is kept when it fits. False at the
// end of the file or on a read error.
bool text_read_line(TextStream* stream, char* buffer, std::size_t limit);
// False when the bytes could not be written (full or write-protected volume);
// *rc receives the code of the stream's first failed write, rc_ok while none.
bool text_write(TextStream* stream, const char* text, ReturnCode* rc = nullptr);
// Closes and frees the stream; false when the last bytes could not be
// written or the file could not be closed (*rc says why, rc_ok after success).
bool text_close(TextStream* stream, ReturnCode* rc = nullptr);
// The code of the stream's first failed read or write, rc_ok while none.
ReturnCode text_status(const TextStream* stream);
// Closes every stream still open, as the runtime does when the process ends.
void text_close_all();
