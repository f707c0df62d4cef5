/*
 * Reads a configuration source line by line through run.message_buffer and writes rebuilt
 * statements into config_stream. A filter opens a source, calls read_config_line until it returns
 * false, and then closes the source, which is where a read error comes to light. config_stream has
 * to be open before a statement is written, and a failed write ends the run.
 */
#include "config/config_statements.h"

#include <cstring>

#include "run/run_context.h"
#include "runtime/scan.h"

namespace {

bool is_rem_line(const char* line) { return begins_with_nocase(line, "REM "); }

}  // namespace

TextStream* open_config_source(const char* path) { return open_text_source(path, run.target_root); }

bool read_config_line(TextStream* source) {
    char* line = run.message_buffer;
    // Each read overwrites message_buffer, so a caller that needs the line for longer has to copy
    // it.
    while (text_read_line(source, line, config_line_limit)) {
        if (is_rem_line(line)) continue;
        std::size_t blanks = std::strspn(line, " ");
        // Source and destination overlap, which memcpy does not allow; the added 1 moves the
        // terminator too.
        std::memmove(line, line + blanks, std::strlen(line + blanks) + 1);
        return true;
    }
    return false;
}

void close_config_source(TextStream* source, const char* path) {
    // Ending the loop there would drop the rest of the statements, and the
    // files they name, from a target that the run then calls complete.
    ReturnCode read_rc = text_status(source);
    // The status had to be fetched before this call, since the stream cannot be asked once it is
    // closed.
    text_close(source);
    if (read_rc != rc_ok) stop_copy_failure(path, run.target_root, read_rc);
}

bool begins_with_nocase(const char* line, const char* keyword) {
    for (; *keyword != '\0'; ++line, ++keyword)
        if (*line == '\0' || upper_letter(*line) != upper_letter(*keyword)) return false;
    return true;
}

bool contains(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// Only the first "%s" is replaced, and a format without one comes back unchanged. The value is not
// scanned as a format, so a percent sign in it stays as it is.
std::string compose(const char* format, const std::string& value) {
    std::string text(format);
    std::size_t mark = text.find("%s");
    if (mark != std::string::npos) text.replace(mark, 2, value);
    return text;
}

TextStream* config_stream = nullptr;

void write_config_text(const std::string& text) {
    ReturnCode rc = rc_ok;
    if (!text_write(config_stream, text.c_str(), &rc)) stop_config_write_failure(rc);
}

std::string target_config_path() { return compose("%sCONFIG.SYS", run.target_root); }

void stop_config_write_failure(ReturnCode rc) {
    // A failure reported with rc still at rc_ok becomes a write fault, so the stop never carries a
    // success code.
    stop_copy_failure(target_config_path().c_str(), run.target_root, rc == rc_ok ? rc_write_fault : rc);
}

bool apply_value_rule(const ValueRule& rule, const std::string& line) {
    if (!begins_with_nocase(line.c_str(), rule.keyword)) return false;
    // A line that ends before the value has an empty one.
    const char* text = line.size() >= rule.value_position ? line.c_str() + rule.value_position : "";
    std::string value = rule.scan == ValueScan::to_comma ? scan_value_to_comma(text) : scan_word(text);
    const char* statement =
        rule.fixed_target_statement != nullptr && run.target_removable == 0 ? rule.fixed_target_statement
                                                                             : rule.statement;
    write_config_text(compose(statement, value) + "\n");
    return true;
}
