#include "boot_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host/boot/boot_code.h"
#include "platform/host/medium.h"

extern char** environ;

namespace boottest {

namespace fs = std::filesystem;

namespace {

constexpr const char* system_tool_dirs[] = {"/usr/local/sbin", "/usr/sbin", "/sbin"};

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

struct Child {
    pid_t pid = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& output_path) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [key, value] : env)
            if (entry.rfind(key + "=", 0) == 0) replaced = true;
        if (!replaced) environment.push_back(entry);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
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

    Child child;
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) == 0) child.pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return child;
}

// Polls the child until it ends, until done() says so, or until the
// deadline. Returns its exit status, or -1 when it was killed.
template <typename Done>
int wait_for(const Child& child, int timeout_seconds, Done done, bool* timed_out, bool* stopped) {
    *timed_out = false;
    *stopped = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    for (;;) {
        if (waitpid(child.pid, &status, WNOHANG) == child.pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        bool finished = done();
        if (finished || std::chrono::steady_clock::now() > deadline) {
            kill(-child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            (finished ? *stopped : *timed_out) = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string mtools(const std::string& tool, const std::vector<std::string>& args) {
    std::string path = find_tool(tool);
    if (path.empty()) return tool + " is missing";
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run = run_tool(argv, {{"MTOOLS_SKIP_CHECK", "0"}});
    if (run.status != 0) return tool + " failed: " + run.output;
    return "";
}

}  // namespace

std::string find_tool(const std::string& name) {
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
    }
    for (const char* dir : system_tool_dirs)
        if (executable(std::string(dir) + "/" + name)) return std::string(dir) + "/" + name;
    return "";
}

std::string missing_tools(const std::vector<std::string>& names) {
    std::string missing;
    for (const auto& name : names)
        if (find_tool(name).empty()) missing += (missing.empty() ? "" : ", ") + name;
    if (missing.empty()) return "";
    return "boot tests need " + missing +
           " (Debian packages qemu-system-x86, mtools, dosfstools); not found on this machine";
}

std::string loader_bytes() { return read_file(ZAVLDR_BINARY); }

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    fs::path root = ::testing::TempDir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = root / ("zavboot-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            dir_ = candidate.string();
            return;
        }
    }
    dir_ = root.string();
}

ScratchDir::~ScratchDir() {
    if (std::getenv("QTEST_KEEP") != nullptr) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

ToolRun run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 int timeout_seconds) {
    ToolRun run;
    static std::atomic<unsigned> counter{0};
    std::string output_path = fs::path(::testing::TempDir()) / ("zavboot-tool-" + std::to_string(getpid()) + "-" +
                                                                std::to_string(counter++));
    Child child = spawn(argv, env, output_path);
    if (child.pid < 0) {
        run.output = "cannot start " + argv[0];
        return run;
    }
    bool timed_out = false, stopped = false;
    run.status = wait_for(child, timeout_seconds, [] { return false; }, &timed_out, &stopped);
    run.output = read_file(output_path);
    if (timed_out) run.output += "\n(killed after " + std::to_string(timeout_seconds) + " s)";
    std::error_code ec;
    fs::remove(output_path, ec);
    return run;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_sparse_file(const std::string& path, std::uint64_t bytes) {
    { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
    std::error_code ec;
    fs::resize_file(path, bytes, ec);
    return ec ? "cannot size " + path + ": " + ec.message() : "";
}

std::string host_format(const std::string& image, const std::string& label) {
    std::unique_ptr<zavhost::Medium> medium;
    ReturnCode rc = zavhost::open_image_medium(image, false, &medium);
    if (rc != 0 || !medium) return "cannot open " + image + " (rc " + std::to_string(rc) + ")";
    rc = medium->format(label);
    return rc == 0 ? "" : "the host's formatter failed (rc " + std::to_string(rc) + ")";
}

std::string host_install_boot_code(const std::string& image) {
    {
        std::unique_ptr<zavhost::Medium> medium;
        ReturnCode rc = zavhost::open_image_medium(image, false, &medium);
        if (rc != 0 || !medium) return "cannot open " + image + " (rc " + std::to_string(rc) + ")";
        rc = medium->install_boot_code(zavhost::boot_sector_template());
        if (rc != 0) return "install_boot_code failed (rc " + std::to_string(rc) + ")";
    }
    // What the boot test relies on: the code is there, the volume's own
    // parameters are not touched.
    std::string sector = read_file(image).substr(0, 512);
    const auto* code = zavhost::boot_sector_template();
    for (std::size_t i = 0; i < 512; ++i) {
        bool parameter = i >= 3 && i < 62;
        if (!parameter && static_cast<std::uint8_t>(sector[i]) != code[i])
            return "byte " + std::to_string(i) + " of the boot record is not the template's";
    }
    return "";
}

std::string copy_in(const std::string& image, const std::string& host_file, const std::string& target) {
    return mtools("mcopy", {"-o", "-i", image, host_file, target});
}

std::string make_dir_in(const std::string& image, const std::string& target) {
    return mtools("mmd", {"-i", image, target});
}

std::string delete_in(const std::string& image, const std::string& target) {
    return mtools("mdel", {"-i", image, target});
}

std::uint64_t root_entry_offset(const std::string& image, const std::string& name11) {
    std::ifstream in(image, std::ios::binary);
    unsigned char bpb[512] = {};
    in.read(reinterpret_cast<char*>(bpb), sizeof bpb);
    auto u16 = [&](int at) { return static_cast<unsigned>(bpb[at] | (bpb[at + 1] << 8)); };
    std::uint64_t root = (u16(0x0E) + std::uint64_t{bpb[0x10]} * u16(0x16)) * 512;
    unsigned entries = u16(0x11);
    for (unsigned i = 0; i < entries; ++i) {
        char entry[32] = {};
        in.seekg(static_cast<std::streamoff>(root + i * 32));
        in.read(entry, sizeof entry);
        if (!in || entry[0] == 0) break;
        if (std::memcmp(entry, name11.data(), 11) == 0) return root + i * 32;
    }
    return 0;
}

BootResult boot_image(const std::string& image, Bus bus, const std::string& serial_path,
                      const std::string& stop_at_line, int timeout_seconds) {
    BootResult result;
    std::vector<std::string> argv = {
        find_tool("qemu-system-i386"),
        "-machine", "pc", "-m", "32", "-net", "none",
        "-display", "none", "-monitor", "none", "-no-reboot",
        "-serial", "file:" + serial_path,
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-drive", "file=" + image + (bus == Bus::diskette ? ",if=floppy" : ",if=ide") + ",format=raw",
        "-boot", bus == Bus::diskette ? "a" : "c",
    };
    for (const auto& a : argv) result.command += (result.command.empty() ? "" : " ") + a;
    { std::ofstream truncate(serial_path, std::ios::trunc); }
    std::string output_path = serial_path + ".qemu";
    Child child = spawn(argv, {}, output_path);
    if (child.pid < 0) return result;
    result.started = true;
    auto seen = [&] {
        if (stop_at_line.empty()) return false;
        for (const auto& line : text_lines(read_file(serial_path)))
            if (line == stop_at_line) return true;
        return false;
    };
    result.exit_status = wait_for(child, timeout_seconds, seen, &result.timed_out, &result.stopped);
    result.serial = read_file(serial_path);
    result.lines = text_lines(result.serial);
    result.qemu_output = read_file(output_path);
    return result;
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    auto finish = [&] {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        lines.push_back(line);
        line.clear();
    };
    for (char c : text) {
        if (c == '\n') finish();
        else line += c;
    }
    if (!line.empty()) finish();
    return lines;
}

std::string check_shown_config(const BootResult& boot, const std::vector<std::string>& expected) {
    std::ostringstream report;
    auto dump = [&] {
        report << "\nserial output:\n";
        for (const auto& l : boot.lines) report << "  |" << l << "\n";
        report << "command: " << boot.command << "\n";
        if (!boot.qemu_output.empty()) report << "qemu said: " << boot.qemu_output << "\n";
    };
    if (!boot.started) return "qemu-system-i386 could not be started";
    std::size_t at = 0;
    while (at < boot.lines.size() && boot.lines[at] != loader_banner) ++at;
    if (at == boot.lines.size()) {
        report << "no \"" << loader_banner << "\" line";
        dump();
        return report.str();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::size_t n = at + 1 + i;
        if (n >= boot.lines.size() || boot.lines[n] != expected[i]) {
            report << "CONFIG.SYS line " << i + 1 << " should be \"" << expected[i] << "\", is "
                   << (n < boot.lines.size() ? "\"" + boot.lines[n] + "\"" : std::string("missing"));
            dump();
            return report.str();
        }
    }
    std::size_t end = at + 1 + expected.size();
    if (end >= boot.lines.size() || boot.lines[end] != loader_end_line) {
        report << "the loader's closing line does not follow the last CONFIG.SYS line";
        dump();
        return report.str();
    }
    return "";
}

}  // namespace boottest
