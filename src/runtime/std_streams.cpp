#include "runtime/std_streams.h"

#include <cstddef>
#include <cstring>

namespace {

void write_bytes(FileHandle handle, const char* bytes, std::size_t size) {
    // A device that takes nothing must not keep the loop going.
    while (size > 0) {
        std::uint16_t chunk = size > 0x4000 ? 0x4000 : static_cast<std::uint16_t>(size);
        std::uint16_t actual = 0;
        if (sys_write(handle, bytes, chunk, &actual) != rc_ok || actual == 0 || actual > chunk) return;
        bytes += actual;
        size -= actual;
    }
}

}  // namespace

void write_text(FileHandle handle, const char* text) {
    // The buffer goes out when fewer than two bytes are left before the next
    // character, so a line end is never split; runs between line ends are
    // copied whole.
    char buffer[512];
    std::size_t used = 0;
    const char* p = text;
    const char* const end = text + std::strlen(text);
    while (p < end) {
        if (used + 2 > sizeof buffer) {
            write_bytes(handle, buffer, used);
            used = 0;
        }
        if (*p == '\n') {
            buffer[used++] = '\r';
            buffer[used++] = '\n';
            ++p;
            continue;
        }
        std::size_t room = sizeof buffer - 1 - used;
        std::size_t left = static_cast<std::size_t>(end - p);
        std::size_t span = left < room ? left : room;
        const void* line_end = std::memchr(p, '\n', span);
        std::size_t run = line_end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(line_end) - p) : span;
        std::memcpy(buffer + used, p, run);
        used += run;
        p += run;
    }
    write_bytes(handle, buffer, used);
}

FileHandle duplicate_stdout() {
    FileHandle duplicate = 0;
    if (sys_duplicate_handle(stdout_handle, &duplicate, true) != rc_ok) return stdout_handle;
    return duplicate;
}

void reopen_on_null(FileHandle handle) {
    FileHandle null_device = 0;
    if (sys_open_file("NUL", open_write_only | open_create | open_truncate | open_share_deny_none, &null_device) !=
        rc_ok)
        return;
    FileHandle target = handle;
    sys_duplicate_handle(null_device, &target, false);
    sys_close(null_device);
}

void restore_stdout(FileHandle saved) {
    FileHandle target = stdout_handle;
    sys_duplicate_handle(saved, &target, false);
}
