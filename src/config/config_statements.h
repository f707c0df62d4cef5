// What the configuration filters share: the reading of a configuration
// file line by line, the tests on a line, and the writing of statements
// into config_stream.
#pragma once

#include <cstddef>
#include <string>

#include "install/copy.h"
#include "platform/zav.h"
#include "runtime/text_stream.h"

// The open CONFIG.SYS of the target while write_generated_config runs; the
// filters only write statements into it.
extern TextStream* config_stream;

// A line is read with at most 254 characters; a longer one comes in pieces.
inline constexpr std::size_t config_line_limit = 255;

// A configuration that cannot be opened ends the run as a failed copy does.
TextStream* open_config_source(const char* path);
// The next line into message_buffer, REM lines dropped and the leading
// blanks removed; false at the end of the file or on a read error.
bool read_config_line(TextStream* source);
// Closes the source; a read that failed part way ends the run as a failed
// copy of path does.
void close_config_source(TextStream* source, const char* path);

// Letters in any case.
bool begins_with_nocase(const char* line, const char* keyword);
// Exact case, anywhere.
bool contains(const std::string& line, const char* text);

// The format with its "%s" replaced by the value.
std::string compose(const char* format, const std::string& value);

// The target's CONFIG.SYS.
std::string target_config_path();
// Into config_stream; a write that fails ends the run as a failed copy does.
void write_config_text(const std::string& text);
// The target's CONFIG.SYS could not be created, written or closed.
[[noreturn]] void stop_config_write_failure(ReturnCode rc);

enum class ValueScan { to_comma, word };

// A statement rebuilt from one value of the source statement.
struct ValueRule {
    const char* keyword;                 // begins the stripped line, letters in any case
    std::size_t value_position;          // where the value begins
    ValueScan scan;
    const char* statement;               // "%s" marks the value
    const char* fixed_target_statement;  // in place of statement on a fixed target, or nullptr
};

// When the line begins with the rule's keyword: writes its statement and a
// line end, and returns true.
bool apply_value_rule(const ValueRule& rule, const std::string& line);

// The first rule of the table whose keyword begins the line; false when none.
template <std::size_t N>
bool apply_value_rules(const ValueRule (&rules)[N], const std::string& line) {
    for (const ValueRule& rule : rules)
        if (apply_value_rule(rule, line)) return true;
    return false;
}
