#include "support/machine_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qtest {

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_temp_dir() {
    static std::atomic<unsigned> counter{0};
    const char* base = std::getenv("TMPDIR");
    fs::path root = base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = root / ("qdl-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) return candidate.string();
    }
    throw std::runtime_error("cannot make a temporary machine folder");
}

struct Spawned {
    int status = -1;
    bool timed_out = false;
};

// Runs argv with the environment given, standard input from a file (or
// /dev/null), standard output and error into files.
Spawned spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const std::string& stdin_path, const std::string& out_path, const std::string& err_path,
                       int timeout_seconds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    Spawned result;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return result;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timed_out = true;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> base_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // A test decides every ZAV_ variable itself.
        if (entry.rfind("ZAV_", 0) == 0) continue;
        bool replaced = false;
        for (const auto& [key, value] : extra)
            if (entry.rfind(key + "=", 0) == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    return env;
}

}  // namespace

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

std::vector<std::string> RunResult::trace_of(const std::string& operation) const {
    std::vector<std::string> found;
    for (const auto& line : trace)
        if (line == operation || line.rfind(operation + " ", 0) == 0) found.push_back(line);
    return found;
}

Machine::Machine() : dir_(make_temp_dir()) {}

Machine::~Machine() {
    if (std::getenv("QTEST_KEEP") != nullptr) return;
    std::error_code ec;
    // Read-only files and folders made by tests must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::recursive_directory_iterator(); ++it)
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
}

void Machine::write_file(const std::string& relative, const std::string& bytes) const {
    fs::path p = fs::path(dir_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string Machine::read_file(const std::string& relative) const { return slurp(path(relative)); }

bool Machine::exists(const std::string& relative) const { return fs::exists(fs::path(dir_) / relative); }

void Machine::make_dir(const std::string& relative) const { fs::create_directories(fs::path(dir_) / relative); }

void Machine::make_image(const std::string& relative, unsigned kib, const std::string& label) const {
    fs::create_directories((fs::path(dir_) / relative).parent_path());
    std::vector<std::string> argv{ZAVIMG_BINARY, "create", path(relative), std::to_string(kib)};
    if (!label.empty()) argv.push_back(label);
    std::string out;
    if (run_command(argv, &out) != 0) throw std::runtime_error("zavimg create failed: " + out);
}

void Machine::make_blank_image(const std::string& relative, unsigned kib) const {
    fs::path p = fs::path(dir_) / relative;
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
    env.emplace("ZAV_MACHINE", path("machine.ini"));
    if (options.screen) env["ZAV_SCREEN"] = path("screen.txt");
    if (options.trace) env["ZAV_TRACE"] = path("trace.txt");
    if (!options.script.empty()) {
        write_file("script.txt", options.script);
        env["ZAV_SCRIPT"] = path("script.txt");
    }
    if (!options.fault.empty()) env["ZAV_FAULT"] = options.fault;
    std::error_code ec;
    fs::remove(path("screen.txt"), ec);
    fs::remove(path("trace.txt"), ec);

    std::string stdin_path;
    if (!options.stdin_text.empty()) {
        write_file("stdin.txt", options.stdin_text);
        stdin_path = path("stdin.txt");
    }
    std::vector<std::string> argv{QUARNDEL_BINARY};
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    Spawned s = spawn_and_wait(argv, base_environment(env), stdin_path, path("stdout.txt"), path("stderr.txt"),
                               options.timeout_seconds);
    RunResult r;
    r.exit_code = s.status;
    r.timed_out = s.timed_out;
    r.out = read_file("stdout.txt");
    r.err = read_file("stderr.txt");
    if (exists("screen.txt")) {
        r.screen = split_lines(read_file("screen.txt"));
        r.screen.resize(25);
    }
    if (exists("trace.txt")) r.trace = split_lines(read_file("trace.txt"));
    return r;
}

int run_command(const std::vector<std::string>& argv, std::string* out, const std::map<std::string, std::string>& env) {
    std::string tmp = make_temp_dir();
    Spawned s = spawn_and_wait(argv, base_environment(env), "", tmp + "/out", tmp + "/out2", 120);
    if (out != nullptr) *out = slurp(tmp + "/out") + slurp(tmp + "/out2");
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return s.timed_out ? -1 : s.status;
}

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace qtest
