#include "driver/options.h"

#include <cstring>

#include "console/prompts.h"
#include "console/texts.h"
#include "driver/run_context.h"
#include "runtime/format.h"
#include "runtime/std_streams.h"

namespace {

inline constexpr int usage_width = 77;   // border to border
inline constexpr int usage_inner = 75;

enum UsageLineKind { usage_top, usage_bottom, usage_blank, usage_text, usage_centred };

struct UsageLine {
    UsageLineKind kind;
    const char* text;
    int column;  // of the text's first character; column 1 is the left border
};

// Longest SOURCE= value: room must stay for the backslash the boot-record
// stage may append.
inline constexpr std::size_t source_value_limit = sizeof(RunContext::source_path) - 2;

void compose_usage_line(char (&line)[80], const UsageLine& u) {
    std::memset(line, 0, sizeof line);
    char left = box_vertical, fill = ' ', right = box_vertical;
    if (u.kind == usage_top) {
        left = box_top_left;
        fill = box_horizontal;
        right = box_top_right;
    } else if (u.kind == usage_bottom) {
        left = box_bottom_left;
        fill = box_horizontal;
        right = box_bottom_right;
    }
    line[0] = left;
    std::memset(line + 1, fill, usage_inner);
    line[usage_width - 1] = right;
    line[usage_width] = '\n';
    if (u.kind != usage_text && u.kind != usage_centred) return;
    std::size_t n = std::strlen(u.text);
    if (n > static_cast<std::size_t>(usage_inner)) n = usage_inner;
    std::size_t lead = u.kind == usage_centred ? (usage_inner - n) / 2 : static_cast<std::size_t>(u.column - 2);
    if (lead + n > static_cast<std::size_t>(usage_inner)) lead = usage_inner - n;
    std::memcpy(line + 1 + lead, u.text, n);
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

[[noreturn]] void reject_argument(const char* argument) {
    format_text(run.message_buffer, sizeof run.message_buffer, text_invalid_parameter_format, argument);
    fatal_stop(run.message_buffer, exit_invalid_parameter);
}

}  // namespace

bool is_usage_request(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "?") == 0; }

void show_usage() {
    char version[16];
    format_text(version, sizeof version, text_version_format, program_version);
    const UsageLine lines[] = {
        {usage_top, "", 0},
        {usage_text, text_usage_title, 21},
        {usage_text, version, 31},
        {usage_centred, text_rights_notice, 0},
        {usage_centred, text_ownership_notice, 0},
        {usage_blank, "", 0},
        {usage_text, text_usage_line, 4},
        {usage_blank, "", 0},
        {usage_text, text_usage_where, 4},
        {usage_text, text_usage_structure, 23},
        {usage_blank, "", 0},
        {usage_text, text_usage_disk_0, 23},
        {usage_text, text_usage_disk_1, 23},
        {usage_blank, "", 0},
        {usage_text, text_usage_target, 12},
        {usage_blank, "", 0},
        {usage_text, text_usage_type_gx, 10},
        {usage_text, text_usage_type_vts, 10},
        {usage_bottom, "", 0},
    };
    char line[80];
    for (const UsageLine& u : lines) {
        compose_usage_line(line, u);
        write_text(stdout_handle, line);
    }
}

void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        for (char* p = argument; *p != '\0'; ++p) *p = upper(*p);

        if (starts_with(argument, "SOURCE=")) {
            const char* value = argument + 7;
            if (std::strlen(value) > source_value_limit) reject_argument(argument);
            copy_text(run.source_path, sizeof run.source_path, value);
            run.source_given = 1;
        } else if (std::strcmp(argument, "TYPE=GX") == 0) {
            run.type_gx = 1;
        } else if (std::strcmp(argument, "TYPE=VTS") == 0) {
            run.type_vts = 1;
        } else if (starts_with(argument, "TARGET=") && std::strlen(argument) == 8 && argument[7] >= 'A' &&
                   argument[7] <= 'Z') {
            run.target_root[0] = argument[7];
        } else {
            reject_argument(argument);
        }
    }
}
