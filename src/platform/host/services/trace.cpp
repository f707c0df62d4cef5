// ZAV_TRACE: one line per platform event, written through at once so that a
// run that dies still leaves every event before its end in the file.
#include "platform/host/services/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/services/host_output.h"

namespace zavhost {
namespace {
int trace_fd = -1;
std::string trace_path;
// The first write that failed, for the process end; nothing more is tried.
std::string trace_failure_line;
}  // namespace

bool trace_open(const std::string& host_path, std::string* error) {
    trace_close();
    trace_failure_line.clear();
    error->clear();
    if (host_path.empty()) return true;
    trace_fd = output_open("ZAV_TRACE", host_path, error);
    trace_path = host_path;
    return trace_fd >= 0;
}

void trace_open(const std::string& host_path) {
    std::string ignored;
    trace_open(host_path, &ignored);
}

bool trace_enabled() { return trace_fd >= 0; }

void trace(const std::string& line) {
    if (trace_fd < 0 || !trace_failure_line.empty()) return;
    std::string text = line + "\n";
    if (!output_write(trace_fd, text.data(), text.size()))
        trace_failure_line = "ZAV_TRACE " + trace_path + ": writing failed (" + std::strerror(errno) + "); the trace is not complete";
}

void trace_close() {
    if (trace_fd < 0) return;
    if (::close(trace_fd) != 0 && trace_failure_line.empty())
        trace_failure_line = "ZAV_TRACE " + trace_path + ": writing failed (" + std::strerror(errno) + "); the trace is not complete";
    trace_fd = -1;
}

std::string trace_failure() { return trace_failure_line; }

}  // namespace zavhost
