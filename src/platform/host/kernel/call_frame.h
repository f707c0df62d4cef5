// The one frame every kernel service runs in: its arguments checked, a due
// fault taken (ZAV_FAULT), its work done, and its outcome traced last. Each
// service then is its work alone.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

#include "platform/host/services/fault.h"
#include "platform/host/services/signals.h"
#include "platform/host/kernel/preflight.h"
#include "platform/host/services/trace.h"
#include "platform/zav.h"

namespace zavhost {

// What the frame does around the work.
struct CallFrame {
    const char* operation;     // the fault word, also the trace's first word
    bool arguments_ok = true;  // false: 87 at once, no fault counted
    // A pending signal (Ctrl-C among them) ends the run before the call: set
    // for every call that writes, so that a run never ends inside a write.
    bool boundary = false;
};

// work() -> ReturnCode; line(rc) -> the trace line, or "" for a service that
// is not traced (reading, writing and closing a handle). line is called only
// when a trace is written, so it must do nothing but make the text.
template <class Work, class Line>
ReturnCode run_call(const CallFrame& frame, Work&& work, Line&& line) {
    if (frame.boundary) end_if_signalled();
    preflight::observe(frame.operation);
    ReturnCode rc = rc_ok;
    if (!frame.arguments_ok) rc = rc_invalid_parameter;
    else if (!fault_take(frame.operation, &rc)) rc = work();
    // The line is only made for a trace that is written.
    if (trace_enabled()) {
        std::string text = line(rc);
        if (!text.empty()) trace(text);
    }
    return rc;
}

// The usual trace line: the call's words, then its code when it failed.
inline std::string words_then_failure(const std::string& words, ReturnCode rc) {
    return rc == rc_ok ? words : words + " " + std::to_string(rc);
}

// The kernel's own form: the call's words and its code, always.
inline std::string words_and_code(const std::string& words, ReturnCode rc) {
    return words + " " + std::to_string(rc);
}

}  // namespace zavhost
