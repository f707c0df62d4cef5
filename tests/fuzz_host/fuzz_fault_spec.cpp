// Arbitrary text as a ZAV_FAULT setting. A setting that is accepted makes
// exactly the calls it names fail, with the codes it names (the first
// entry for a call wins); one that is refused says why and leaves no fault
// behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/host/services/fault.h"
#include "platform/host/services/text.h"

namespace {

struct Entry {
    std::string operation;
    unsigned long call = 0;
    unsigned long code = 0;
    bool signal = false;  // a signal's name for a code: raised, not returned
};

// A plain reading of an accepted setting: entries by commas, fields by colons.
std::vector<Entry> entries_of(const std::string& setting) {
    std::vector<Entry> entries;
    if (zavhost::trimmed(setting).empty()) return entries;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = setting.find(',', start);
        std::string entry = setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t a = entry.find(':'), b = entry.find(':', a + 1);
        Entry e;
        e.operation = zavhost::lower_ascii(zavhost::trimmed(entry.substr(0, a)));
        e.call = std::strtoul(zavhost::trimmed(entry.substr(a + 1, b - a - 1)).c_str(), nullptr, 10);
        const std::string code = zavhost::lower_ascii(zavhost::trimmed(entry.substr(b + 1)));
        e.signal = code.rfind("sig", 0) == 0;
        e.code = e.signal ? 0 : std::strtoul(code.c_str(), nullptr, 10);
        entries.push_back(e);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return entries;
}

constexpr unsigned long calls_checked = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string setting(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (!zavhost::fault_configure(setting, &error)) {
        FUZZ_CHECK(error.rfind("ZAV_FAULT: ", 0) == 0);
        ReturnCode code = 0;
        for (const char* operation : {"copy", "read", "mkdir", "label", "exec"})
            FUZZ_CHECK(!zavhost::fault_take(operation, &code));
        return 0;
    }
    const std::vector<Entry> entries = entries_of(setting);
    for (const Entry& e : entries) {
        FUZZ_CHECK(e.call >= 1 && e.code <= 0xFFFF);
        FUZZ_CHECK(!e.operation.empty());
    }
    // Each operation named, through its first calls; one with a signal due
    // there is not called here, as the signal would end the fuzzer.
    std::set<std::string> operations, signalled;
    for (const Entry& e : entries) operations.insert(e.operation);
    for (const Entry& e : entries)
        if (e.signal && e.call <= calls_checked) signalled.insert(e.operation);
    for (const std::string& operation : signalled) operations.erase(operation);
    for (const std::string& operation : operations) {
        for (unsigned long call = 1; call <= calls_checked; ++call) {
            const Entry* wanted = nullptr;
            for (const Entry& e : entries)
                if (e.operation == operation && e.call == call) {
                    wanted = &e;
                    break;
                }
            ReturnCode code = 0;
            bool fails = zavhost::fault_take(operation.c_str(), &code);
            FUZZ_CHECK(fails == (wanted != nullptr));
            if (wanted) FUZZ_CHECK(code == wanted->code);
        }
    }
    zavhost::fault_configure("", &error);
    return 0;
}
