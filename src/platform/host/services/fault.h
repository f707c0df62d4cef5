// ZAV_FAULT=OPERATION:N:CODE[,...]: the N-th call of an operation fails with
// CODE, or, where CODE names a signal, has the host receive that signal.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/zav.h"

namespace zavhost {

// Returns false with a message for a bad setting.
bool fault_configure(const std::string& setting, std::string* error);
// Counts one call of the operation; true when this call must fail with *code.
// A signal due at this call is raised here (SIGKILL does not return).
bool fault_take(const char* operation, ReturnCode* code);

// The `piece` word over one copy: the 32 KiB pieces of what it writes, each
// asked about once, in order, before any of its bytes are written, so that a
// faulted piece stops the copy where that piece begins.
class CopyPieces {
public:
    static constexpr std::size_t piece_bytes = 32 * 1024;

    // How many of count bytes from the copy's position `at` on may be
    // written: all of them, or those before the first faulted piece.
    std::size_t writable(std::uint64_t at, std::size_t count) {
        while (cleared_ < at + count && cleared_ < limit_) {
            if (fault_take("piece", &faulted_)) limit_ = cleared_;
            else cleared_ += piece_bytes;
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, limit_ - at));
    }
    // The faulted piece's code.
    ReturnCode faulted() const { return faulted_; }
    // A fault of code 0 stands for a write that did nothing: the piece is
    // passed over and the copy goes on.
    void pass_over() {
        cleared_ += piece_bytes;
        limit_ = UINT64_MAX;
    }

private:
    std::uint64_t cleared_ = 0;  // bytes whose pieces were asked about
    std::uint64_t limit_ = UINT64_MAX;
    ReturnCode faulted_ = rc_ok;
};

// ZAV_FAULT_COUNT=FILE: every operation's calls are counted, and written to
// FILE ("copy 83", one word a line) when the process ends. False, with the
// host's line, when FILE must not or cannot be written (see host_output.h).
bool fault_count_open(const std::string& host_path, std::string* error);
// The host's line when the counts could not be written; empty when they were.
std::string fault_count_write();

}  // namespace zavhost
