// ZAV_FAULT: the N-th call of an operation returns a chosen code instead of
// doing its work.
#include "platform/host/services/fault.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/host/services/host_output.h"
#include "platform/host/services/text.h"

namespace zavhost {
namespace {

struct Fault {
    std::string operation;
    unsigned long call = 0;
    ReturnCode code = 0;
    int signal_number = 0;  // raised at that call instead of a code
};

// The signals a fault may raise: the ones that end a run, and SIGKILL, which
// nothing can catch (a crash at that very point).
const struct {
    const char* name;
    int number;
} fault_signals[] = {{"sigint", SIGINT}, {"sigterm", SIGTERM}, {"sighup", SIGHUP}, {"sigquit", SIGQUIT}, {"sigkill", SIGKILL}};

std::vector<Fault> faults;
std::map<std::string, unsigned long> calls;
// ZAV_FAULT_COUNT: where the calls are counted out when the process ends.
int count_fd = -1;
std::string count_path;

// The operation words of the trace (the tools' results among them), plus
// the untraced file calls, the pieces of a copy, the two points of a real
// drive (a read-back that does not match, a sector that cannot be read) and
// each write the host makes to an image or a device.
const char* const fault_operations[] = {
    "popups", "version", "bootdrive", "curdrive", "modulepath", "select", "label",  "setlabel", "alloc",
    "mkdir",  "rmdir",   "delete",    "copy",     "getattr",    "setattr", "exec",  "format",   "kelpward",
    "device", "ioctl",   "open",      "read",     "write",      "close",   "piece", "beep",     "key",
    "cursor", "scroll", "readback", "unreadable", "mediumwrite",
};

bool known_operation(const std::string& word) {
    for (const char* op : fault_operations)
        if (word == op) return true;
    return false;
}

bool parse_number(const std::string& text, unsigned long limit, unsigned long* value) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *value = std::strtoul(text.c_str(), nullptr, 10);
    return *value <= limit;
}

}  // namespace

bool fault_configure(const std::string& setting, std::string* error) {
    faults.clear();
    calls.clear();
    std::vector<Fault> parsed;
    if (trimmed(setting).empty()) return true;
    std::size_t start = 0;
    while (start <= setting.size()) {
        std::size_t comma = setting.find(',', start);
        std::string entry = trimmed(setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? setting.size() + 1 : comma + 1;
        if (entry.empty()) {
            *error = "ZAV_FAULT: empty entry in '" + setting + "'";
            return false;
        }
        std::size_t first = entry.find(':');
        std::size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
        if (second == std::string::npos || entry.find(':', second + 1) != std::string::npos) {
            *error = "ZAV_FAULT: '" + entry + "' is not OPERATION:N:CODE";
            return false;
        }
        Fault fault;
        fault.operation = lower_ascii(trimmed(entry.substr(0, first)));
        if (!known_operation(fault.operation)) {
            *error = "ZAV_FAULT: unknown operation '" + fault.operation + "' in '" + entry + "'";
            return false;
        }
        unsigned long code = 0;
        if (!parse_number(trimmed(entry.substr(first + 1, second - first - 1)), 0xFFFFFFFFUL, &fault.call) ||
            fault.call == 0) {
            *error = "ZAV_FAULT: call number in '" + entry + "' must be 1 or more";
            return false;
        }
        const std::string code_text = lower_ascii(trimmed(entry.substr(second + 1)));
        for (const auto& s : fault_signals)
            if (code_text == s.name) fault.signal_number = s.number;
        if (fault.signal_number == 0 && !parse_number(code_text, 0xFFFF, &code)) {
            *error = "ZAV_FAULT: code in '" + entry + "' must be 0 to 65535 or SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL";
            return false;
        }
        fault.code = static_cast<ReturnCode>(code);
        parsed.push_back(fault);
    }
    faults = parsed;
    return true;
}

bool fault_count_open(const std::string& host_path, std::string* error) {
    error->clear();
    if (count_fd >= 0) ::close(count_fd);
    count_fd = -1;
    count_path = host_path;
    if (host_path.empty()) return true;
    count_fd = output_open("ZAV_FAULT_COUNT", host_path, error);
    return count_fd >= 0;
}

std::string fault_count_write() {
    if (count_fd < 0) return "";
    std::string text;
    for (const char* op : fault_operations) {
        auto it = calls.find(op);
        text += std::string(op) + " " + std::to_string(it == calls.end() ? 0UL : it->second) + "\n";
    }
    bool written = output_write(count_fd, text.data(), text.size());
    int reason = errno;
    if (::close(count_fd) != 0 && written) {
        written = false;
        reason = errno;
    }
    count_fd = -1;
    if (written) return "";
    return "ZAV_FAULT_COUNT " + count_path + ": writing failed (" + std::strerror(reason) + ")";
}

bool fault_take(const char* operation, ReturnCode* code) {
    if (faults.empty() && count_fd < 0) return false;
    unsigned long call = ++calls[operation];
    for (const Fault& fault : faults) {
        if (fault.call != call || fault.operation != operation) continue;
        if (fault.signal_number == 0) {
            *code = fault.code;
            return true;
        }
        // As if the signal came from outside at this moment: an ending one
        // is noted and the call goes on; SIGKILL ends the process here.
        if (fault.signal_number == SIGKILL) fault_count_write();
        ::raise(fault.signal_number);
        return false;
    }
    return false;
}

}  // namespace zavhost
