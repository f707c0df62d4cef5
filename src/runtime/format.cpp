/*
 * Fills the caller's buffer without passing its size: text that is too long is cut, still ends in
 * a NUL and gives false.
 */
#include "runtime/format.h"

#include <cstdio>
#include <cstring>

bool format_text_v(char* buffer, std::size_t size, const char* format, std::va_list args) {
    if (size == 0) return false;
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return false;
    }
    // vsnprintf returns the full length without the NUL, so 8 characters do not fit a buffer of 8.
    return static_cast<std::size_t>(n) < size;
}

bool format_text(char* buffer, std::size_t size, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    bool fitted = format_text_v(buffer, size, format, args);
    va_end(args);
    return fitted;
}

bool copy_text(char* buffer, std::size_t size, const char* text) {
    if (size == 0) return false;
    std::size_t n = std::strlen(text);
    bool fitted = n < size;
    if (!fitted) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return fitted;
}
