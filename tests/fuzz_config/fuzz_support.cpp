/*
 * Runs the configuration generator once on a faked machine and aborts the process when what it
 * leaves breaks a rule. The machine lives in shared global state, so the order of calls matters:
 * prepare_machine comes first, then put_file and use_install_tree change what it set up, then
 * generate_and_check runs the generator. That last step passes the written text through the
 * statement checks and then looks at the copies the fake platform recorded. release_machine ends a
 * series of such runs.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_statements.h"
#include "config/generated_config.h"
#include "config_machine.h"
#include "run/run_context.h"
#include "fake_platform.h"
#include "runtime/format.h"

namespace cfgfuzz {

namespace {

// Aborting, not throwing, makes a broken rule look like a crash to the fuzzer, which then keeps
// the input. The explicit precision is needed because a string_view has no terminator.
[[noreturn]] void fail(const char* why, std::string_view line) {
    std::fprintf(stderr, "configuration check failed: %s: \"%.*s\"\n", why, static_cast<int>(line.size()),
                 line.data());
    std::abort();
}

bool begins_with(std::string_view line, std::string_view start) { return line.substr(0, start.size()) == start; }

// The size test comes first because the subtraction would wrap for a line shorter than its ending.
bool ends_with(std::string_view line, std::string_view end) {
    return line.size() >= end.size() && line.substr(line.size() - end.size()) == end;
}

// Folds the line but not the start, so the start must be given in upper case: "set vio_x" matches
// "SET VIO_".
bool begins_with_nocase(std::string_view line, std::string_view start) {
    if (line.size() < start.size()) return false;
    for (std::size_t i = 0; i < start.size(); ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != start[i]) return false;
    }
    return true;
}

bool has_white_space(std::string_view text) { return text.find_first_of(" \t\n\v\f\r") != std::string_view::npos; }

// Statements whose whole form is known: the keyword, and what must end them.
struct StatementForm {
    std::string_view keyword;
    std::string_view ending;  // empty: any
};

// The first entry whose keyword opens the line decides, so a keyword that is a prefix of another
// must not stand before it. A new generator statement needs an entry here, or check_line reports
// it as unknown.
constexpr StatementForm fixed_forms[] = {
    {"PAUSEONERROR=NO", ""},       {"LIBPATH=.;\\ZAV\\DLL;", ""},
    {"SET PATH=\\ZAV", ""},        {"SET DPATH=\\ZAV", ""},
    {"PROTSHELL=\\ZAV\\", ".EXE"}, {"MEMMAN=", ",PROTECT"},
    {"SET RUNVANTREL=\\ZAV\\", ".EXE"}, {"SET AUTOSTART=PROGRAMS,TASKLIST,FOLDERS", ""},
    {"SET ZAV_SHELL=\\ZAV\\CMD.EXE", ""}, {"SET USER_INI=\\ZAV\\QDL_USER.INI", ""},
    {"SET SYSTEM_INI=\\ZAV\\QDL_SYS.INI", ""}, {"SWAPPATH=A:\\ 512", ""},
    {"SET PROMPT=[$p]", ""},       {"IOPL=YES", ""},
    {"SET KEYS=ON", ""},           {"IFS=\\ZAV\\HPFS.IFS /CACHE:64", ""},
    {"DEVINFO=SCR,", ".DCP"},      {"DEVINFO=KBD,", ",\\ZAV\\KEYBOARD.DCP"},
    {"COUNTRY=", ",\\COUNTRY.SYS"}, {"DEVICE=\\ZAV\\", ""},
};

void check_line(std::string_view line) {
    if (line.empty()) return;
    // Carried as read: any case, any text up to the line end.
    if (begins_with_nocase(line, "SET VIDEO_DEVICES") || begins_with_nocase(line, "SET VIO_")) return;
    if (begins_with(line, "BASEDEV=")) {
        // "BASEDEV=" is 8 characters long, so a size of 8 means that no name follows.
        if (line.size() == 8 || line.find(' ') != std::string_view::npos) fail("base device without one name", line);
        return;
    }
    if (begins_with(line, "CODEPAGE=")) {
        if (has_white_space(line)) fail("code page with white space", line);
        return;
    }
    for (const StatementForm& form : fixed_forms) {
        if (!begins_with(line, form.keyword)) continue;
        if (!form.ending.empty() && !ends_with(line, form.ending)) fail("statement cut short", line);
        return;
    }
    fail("line that no statement opens", line);
}

std::string generate() {
    try {
        write_generated_config();
    } catch (const fake::FakeExit& e) {
        std::fprintf(stderr, "the run stopped with exit code %u\n", e.code);
        std::abort();
    }
    if (config_stream != nullptr) fail("configuration stream left open", "");
    if (fake::open_handle_count() != 0) fail("a file left open", "");
    return fake::file("A:\\CONFIG.SYS");
}

void check_statements(const std::string& file) {
    // This also refuses an empty file, which the loop below would accept without looking at a
    // line.
    if (!ends_with(file, "SET KEYS=ON\r\n")) fail("file without its closing statement", file);
    std::string_view rest(file);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) fail("line without line end", rest);
        std::string_view line = rest.substr(0, end);
        // Lines are cut at CR LF, so a lone LF stays inside: "A\nB\r\n" arrives here as the one
        // line "A\nB".
        if (line.find('\n') != std::string_view::npos) fail("line end inside a statement", line);
        check_line(line);
        rest.remove_prefix(end + 2);
    }
}

void check_copies() {
    for (const fake::CopyRecord& c : fake::state().copies) {
        if (!begins_with(c.source, "\\ZAV\\")) fail("copy from outside \\ZAV", c.source);
        if (c.target != "A:\\ZAV" && c.target != "A:\\ZAV\\DLL") fail("copy to outside the target", c.target);
    }
}

}  // namespace

void prepare_machine(SystemType type, bool removable_target) {
    cfgtest::prepare_config_machine();
    fake::state().copies_always_succeed = true;
    run.type_gx = type == SystemType::gx;
    run.type_vts = type == SystemType::vts;
    run.target_removable = removable_target ? 1 : 0;
    // Both places start with an empty file, so a fuzz target has to replace just the one that it
    // feeds.
    fake::put_file("C:\\CONFIG.SYS", "");
    fake::put_file("C:\\QDLSTAGE\\CONFIG.SYS", "");
}

void put_file(const char* path, const std::uint8_t* data, std::size_t size) {
    fake::put_file(path, std::string(reinterpret_cast<const char*>(data), size));
}

void use_install_tree() {
    run.source_given = 1;
    copy_text(run.source_path, sizeof run.source_path, "C:\\INST\\");
}

void release_machine() { fake::release(); }

void generate_and_check() {
    check_statements(generate());
    check_copies();
}

}  // namespace cfgfuzz
