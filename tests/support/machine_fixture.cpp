/*
 * Lays out a test's machine folder (files, disk images, machine.ini), starts the real binary on it
 * and gathers what the run left behind into a RunResult. Names passed in are relative to that
 * folder. Media and machine.ini have to be in place before run(), which only points the program at
 * them; they stay there, so several runs can follow one another on the same machine. Each run
 * reuses the same names for its script, dumps and captured output, so runs on one Machine must not
 * overlap.
 */
#include "support/machine_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qtest {

namespace fs = std::filesystem;

// A final newline adds no empty entry, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The blank after the word keeps longer words out: "copy" finds "copy" and "copy X", not "copying
// X".
std::vector<std::string> RunResult::trace_of(const std::string& operation) const {
    std::vector<std::string> found;
    for (const auto& line : trace)
        if (line == operation || line.rfind(operation + " ", 0) == 0) found.push_back(line);
    return found;
}

Machine::Machine() : folder_("qdl") {}

void Machine::write_file(const std::string& relative, const std::string& bytes) const {
    write_host_file(path(relative), bytes);
}

std::string Machine::read_file(const std::string& relative) const { return read_host_file(path(relative)); }

bool Machine::exists(const std::string& relative) const { return fs::exists(path(relative)); }

void Machine::make_dir(const std::string& relative) const { fs::create_directories(path(relative)); }

void Machine::make_image(const std::string& relative, unsigned kib, const std::string& label) const {
    fs::create_directories(fs::path(path(relative)).parent_path());
    // A test machine makes its images anew, over what an earlier step left.
    std::vector<std::string> argv{ZAVIMG_BINARY, "create", "--force", path(relative), std::to_string(kib)};
    // The label is the last, optional argument, so an empty one is left off rather than passed as
    // an empty string.
    if (!label.empty()) argv.push_back(label);
    std::string out;
    if (run_command(argv, &out) != 0) throw std::runtime_error("zavimg create failed: " + out);
}

// Written in blocks of 1024 zero bytes, so 360 gives 368640 bytes; an existing file is cut to
// nothing first.
void Machine::make_blank_image(const std::string& relative, unsigned kib) const {
    fs::path p = path(relative);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string zeros(1024, '\0');
    for (unsigned i = 0; i < kib; ++i) out.write(zeros.data(), 1024);
}

void Machine::write_machine(const MachineSpec& spec) const {
    std::ostringstream ini;
    ini << "[machine]\n"
        << "version = " << spec.version << "\n"
        << "boot = " << spec.boot << "\n";
    // Empty fields leave their key out altogether, so the reader of the file applies its own
    // default instead of seeing an empty value.
    if (!spec.current.empty()) ini << "current = " << spec.current << "\n";
    ini << "program = " << spec.program << "\n"
        << "firmware = " << spec.firmware << "\n"
        << "colours = " << spec.colours << "\n";
    for (const auto& d : spec.drives) {
        ini << "\n[drive " << d.letter << "]\n";
        if (!d.removable.empty()) ini << "removable = " << d.removable << "\n";
        if (!d.medium.empty()) ini << "medium = " << d.medium << "\n";
        if (!d.media.empty()) ini << "media = " << d.media << "\n";
        if (!d.read_only.empty()) ini << "read-only = " << d.read_only << "\n";
        if (!d.label.empty()) ini << "label = " << d.label << "\n";
    }
    write_machine_text(ini.str());
}

void Machine::write_machine_text(const std::string& ini) const { write_file("machine.ini", ini); }

RunResult Machine::run(const RunOptions& options) const {
    std::map<std::string, std::string> env = options.env;
    // emplace does not replace an entry, so a test can name another machine file through
    // options.env; the assignments below do override it.
    env.emplace("ZAV_MACHINE", path("machine.ini"));
    if (options.screen) env["ZAV_SCREEN"] = path("screen.txt");
    if (options.trace) env["ZAV_TRACE"] = path("trace.txt");
    if (!options.script.empty()) {
        write_file("script.txt", options.script);
        env["ZAV_SCRIPT"] = path("script.txt");
    }
    if (!options.fault.empty()) env["ZAV_FAULT"] = options.fault;
    // The dumps are read back whenever they exist, so one left by an earlier run would pass for
    // this run's result.
    std::error_code ec;
    fs::remove(path("screen.txt"), ec);
    fs::remove(path("trace.txt"), ec);

    std::string stdin_path = options.stdin_path;
    if (stdin_path.empty() && !options.stdin_text.empty()) {
        write_file("stdin.txt", options.stdin_text);
        stdin_path = path("stdin.txt");
    }
    std::vector<std::string> argv{QUARNDEL_BINARY};
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    Command command{argv, env, stdin_path, path("stdout.txt"), path("stderr.txt")};
    command.signal = options.signal;
    command.signal_after = std::chrono::microseconds(options.signal_after_us);
    command.signal_when = options.signal_when;
    Ended ended = run_process(command, options.timeout_seconds);
    RunResult r;
    r.exit_code = ended.status;
    r.killed_by = ended.signal;
    r.timed_out = ended.timed_out;
    r.out = read_file("stdout.txt");
    r.err = read_file("stderr.txt");
    if (exists("screen.txt")) {
        r.screen = split_lines(read_file("screen.txt"));
        // A short dump is padded with empty rows and a longer one cut; without a dump, screen
        // stays empty.
        r.screen.resize(25);
    }
    if (exists("trace.txt")) r.trace = split_lines(read_file("trace.txt"));
    return r;
}

// Compares whole lines, unlike trace_of(), which looks at the first word.
bool RunResult::traced(const std::string& line) const {
    return std::find(trace.begin(), trace.end(), line) != trace.end();
}

std::string RunResult::screen_text() const {
    std::string text;
    for (const std::string& line : screen) text += line + "\n";
    return text;
}

// Reads pairs split by white space and stops at the first that does not parse; a repeated word
// keeps its last count.
std::map<std::string, unsigned long> read_fault_counts(const std::string& path) {
    std::map<std::string, unsigned long> counts;
    std::istringstream in(read_host_file(path));
    std::string word;
    unsigned long n = 0;
    while (in >> word >> n) counts[word] = n;
    return counts;
}

}  // namespace qtest
