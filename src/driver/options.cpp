/*
 * Turns the command line into fields of the shared run object and prints the usage box. The usage
 * request has to be answered first, while standard output still reaches the user, since the
 * sequence silences the streams before it parses the options. Parsing takes the arguments in
 * order, and the first unknown one ends the run.
 */
#include "driver/options.h"

#include <cstring>

#include "console/prompts.h"
#include "console/screen.h"
#include "console/texts.h"
#include "run/run_context.h"
#include "runtime/format.h"
#include "runtime/scan.h"
#include "runtime/std_streams.h"

namespace {

// 77 characters wide, from the first column of its lines.
inline constexpr BoxShape usage_box{0, 75};

struct UsageLine {
    BoxLine kind;
    const char* text;
    int column;  // of the text's first character, column 1 being the left border; or box_centred
};

inline constexpr UsageLine usage_blank{BoxLine::text, "", box_centred};

// Longest SOURCE= value: room must stay for the backslash the boot-record
// stage may append.
inline constexpr std::size_t source_value_limit = sizeof(RunContext::source_path) - 2;

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The message quotes the argument as parse_options left it, already in upper case.
[[noreturn]] void reject_argument(const char* argument) {
    format_text(run.message_buffer, sizeof run.message_buffer, text_invalid_parameter_format, argument);
    fatal_stop(run.message_buffer, exit_invalid_parameter);
}

}  // namespace

// Looks at the first argument alone: a "?" further on reaches parse_options and is rejected there.
bool is_usage_request(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "?") == 0; }

void show_usage() {
    char version[16];
    format_text(version, sizeof version, text_version_format, program_version);
    const UsageLine lines[] = {
        {BoxLine::top, "", box_centred},
        {BoxLine::text, text_usage_title, 21},
        {BoxLine::text, version, 31},
        {BoxLine::text, text_rights_notice, box_centred},
        {BoxLine::text, text_ownership_notice, box_centred},
        usage_blank,
        {BoxLine::text, text_usage_line, 4},
        usage_blank,
        {BoxLine::text, text_usage_where, 4},
        {BoxLine::text, text_usage_structure, 23},
        usage_blank,
        {BoxLine::text, text_usage_disk_0, 23},
        {BoxLine::text, text_usage_disk_1, 23},
        usage_blank,
        {BoxLine::text, text_usage_target, 12},
        usage_blank,
        {BoxLine::text, text_usage_type_gx, 10},
        {BoxLine::text, text_usage_type_vts, 10},
        {BoxLine::bottom, "", box_centred},
    };
    char line[80];
    // Column 21 becomes offset 20; box_centred is a marker and goes through without the
    // subtraction.
    for (const UsageLine& u : lines) {
        // Column 1 is the line's first character.
        compose_box_line(line, usage_box, u.kind, u.text, u.column == box_centred ? box_centred : u.column - 1);
        write_text(stdout_handle, line);
    }
}

void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        // Done before the comparisons, so type=gx is taken as TYPE=GX.
        for (char* p = argument; *p != '\0'; ++p) *p = upper_letter(*p);

        if (starts_with(argument, "SOURCE=")) {
            const char* value = argument + 7;
            // Refused rather than cut, since a shortened path would name another place.
            if (std::strlen(value) > source_value_limit) reject_argument(argument);
            copy_text(run.source_path, sizeof run.source_path, value);
            run.source_given = 1;
        } else if (std::strcmp(argument, "TYPE=GX") == 0) {
            // Neither TYPE option clears the other's flag, so giving both sets both.
            run.type_gx = 1;
        } else if (std::strcmp(argument, "TYPE=VTS") == 0) {
            run.type_vts = 1;
        } else if (starts_with(argument, "TARGET=") && std::strlen(argument) == 8 && argument[7] >= 'A' &&
                   argument[7] <= 'Z') {
            // Exactly one letter follows the seven characters of TARGET=, so TARGET=B sets B,
            // while TARGET=B: has length 9 and is rejected.
            run.target_root[0] = argument[7];
        } else {
            reject_argument(argument);
        }
    }
}
