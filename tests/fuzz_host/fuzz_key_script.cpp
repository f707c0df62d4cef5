// Arbitrary text as a key script. An accepted script gives at most one
// command a line, in line order, each complete (a drive letter where one
// is needed, the medium's path as written); a refused one names the file
// and a line of it. Lines ended with CR LF read as the same script.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/host/console/keys.h"

namespace {

const std::string file_name = "fuzz.keys";

int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

bool same_commands(const std::vector<zavhost::ScriptCommand>& a, const std::vector<zavhost::ScriptCommand>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const zavhost::ScriptCommand &x = a[i], &y = b[i];
        if (x.kind != y.kind || x.line != y.line || x.key.character != y.key.character ||
            x.key.scan_code != y.key.scan_code || x.drive != y.drive || x.path != y.path || x.on != y.on)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<zavhost::ScriptCommand> commands;
    std::string error;
    const bool accepted = zavhost::parse_script(text, file_name, &commands, &error);
    if (accepted) {
        int previous = 0;
        for (const zavhost::ScriptCommand& c : commands) {
            FUZZ_CHECK(c.line > previous && c.line <= line_count(text));
            previous = c.line;
            if (c.kind == zavhost::ScriptCommand::Kind::key) {
                FUZZ_CHECK(zavhost::key_trace_text(c.key).rfind("key 0x", 0) == 0);
                // A key with a first part of 0 or 0xE0 carries its second part.
                if (c.key.character == zavhost::key_first_function || c.key.character == zavhost::key_first_extended)
                    FUZZ_CHECK(c.key.scan_code != 0);
            } else {
                FUZZ_CHECK(c.drive >= 'A' && c.drive <= 'Z');
            }
            if (c.kind == zavhost::ScriptCommand::Kind::insert)
                FUZZ_CHECK(!c.path.empty() && text.find(c.path) != std::string::npos);
        }
    } else {
        FUZZ_CHECK(commands.size() <= static_cast<std::size_t>(line_count(text)));
        FUZZ_CHECK(error.rfind(file_name + ":", 0) == 0);
        std::size_t digits = file_name.size() + 1, end = error.find(':', digits);
        FUZZ_CHECK(end != std::string::npos && end > digits && end - digits <= 10);
        long line = std::stol(error.substr(digits, end - digits));
        FUZZ_CHECK(line >= 1 && line <= line_count(text));
    }

    if (text.find('\r') == std::string::npos) {
        std::string crlf;
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        std::vector<zavhost::ScriptCommand> again;
        std::string error_again;
        const bool accepted_again = zavhost::parse_script(crlf, file_name, &again, &error_again);
        FUZZ_CHECK(accepted_again == accepted);
        if (accepted) FUZZ_CHECK(same_commands(commands, again));
        else FUZZ_CHECK(error_again == error);
    }
    return 0;
}
