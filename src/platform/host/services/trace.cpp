// ZAV_TRACE: one line per platform event, written through at once so that a
// run that dies still leaves every event before its end in the file.
#include "platform/host/services/trace.h"

#include <cstdio>


namespace zavhost {
namespace {
std::FILE* trace_file = nullptr;
}

void trace_open(const std::string& host_path) {
    if (trace_file != nullptr) std::fclose(trace_file);
    trace_file = host_path.empty() ? nullptr : std::fopen(host_path.c_str(), "w");
}

bool trace_enabled() { return trace_file != nullptr; }

void trace(const std::string& line) {
    if (trace_file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), trace_file);
    std::fputc('\n', trace_file);
    std::fflush(trace_file);
}

void trace_close() {
    if (trace_file == nullptr) return;
    std::fclose(trace_file);
    trace_file = nullptr;
}

}  // namespace zavhost
