// Formatted text into fixed buffers: never a write past the buffer, and the
// result always terminated.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into buffer (size bytes with the terminator). Returns false when
// the text did not fit; the buffer then holds as much as fits.
bool format_text(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool format_text_v(char* buffer, std::size_t size, const char* format, std::va_list args);

// Copies text into buffer; false when it did not fit (the buffer then holds
// the cut text).
bool copy_text(char* buffer, std::size_t size, const char* text);
