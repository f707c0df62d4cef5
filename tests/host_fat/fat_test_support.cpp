#include "fat_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fattest {

namespace fs = std::filesystem;

Scratch::Scratch() {
    std::string base = fs::temp_directory_path().string() + "/host-fat-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    dir_ = buf.data();
}

Scratch::~Scratch() {
    if (std::getenv("HOST_FAT_KEEP") != nullptr) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::recursive_directory_iterator(); ++it)
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
}

zavhost::MediumPath P(const std::string& path) {
    zavhost::MediumPath parts;
    std::stringstream s(path);
    std::string part;
    while (std::getline(s, part, '/'))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 12345;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

void write_host_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::unique_ptr<zavhost::Medium> open_image(const std::string& path, bool read_only) {
    std::unique_ptr<zavhost::Medium> m;
    ReturnCode rc = zavhost::open_image_medium(path, read_only, &m);
    EXPECT_EQ(rc, rc_ok) << path;
    return m;
}

std::unique_ptr<zavhost::Medium> engine_image(const std::string& path, std::uint64_t kib, const std::string& label) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(path, kib * 1024);
    auto m = open_image(path);
    if (m) {
        EXPECT_EQ(m->format(label), rc_ok);
    }
    return m;
}

ReturnCode put_file(zavhost::Medium& m, const std::string& path, const std::string& bytes) {
    std::unique_ptr<zavhost::OpenFile> f;
    ReturnCode rc = m.open_file(P(path), zavhost::OpenMode::write_truncate, &f);
    if (rc != rc_ok) return rc;
    // In pieces, as the host's copy writes.
    for (std::size_t at = 0; at < bytes.size() && rc == rc_ok; at += 8192) {
        std::size_t n = std::min<std::size_t>(8192, bytes.size() - at);
        rc = f->write(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
    }
    ReturnCode closed = f->close();
    return rc != rc_ok ? rc : closed;
}

std::string get_file(zavhost::Medium& m, const std::string& path, ReturnCode* rc) {
    std::unique_ptr<zavhost::OpenFile> f;
    *rc = m.open_file(P(path), zavhost::OpenMode::read, &f);
    if (*rc != rc_ok) return "";
    std::string bytes;
    std::uint8_t buf[5000];
    for (;;) {
        std::size_t got = 0;
        *rc = f->read(buf, sizeof buf, &got);
        if (*rc != rc_ok) return bytes;
        bytes.append(reinterpret_cast<char*>(buf), got);
        if (got < sizeof buf) break;
    }
    *rc = f->close();
    return bytes;
}

namespace {
std::string which(const std::string& program);
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string* out) {
    char name[] = "/tmp/host-fat-out-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    for (const auto& e : extra_env) env_strings.push_back(e);
    std::vector<char*> envp, args;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    std::string resolved = which(argv_copy[0]);
    if (!resolved.empty()) argv_copy[0] = resolved;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
        waitpid(pid, &status, 0);
        status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (out != nullptr) *out = read_host_file(name);
    ::unlink(name);
    return status;
}
}  // namespace

int run(const std::vector<std::string>& argv, std::string* out) { return spawn(argv, {}, out); }

int mtool(std::vector<std::string> argv, std::string* out) { return spawn(argv, {"MTOOLS_SKIP_CHECK=0"}, out); }

namespace {
std::string which(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
    std::stringstream s(dirs);
    std::string dir;
    while (std::getline(s, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
    return "";
}
}  // namespace

bool have(const std::string& program) { return !which(program).empty(); }

bool fsck_clean(const std::string& image, std::string* report) {
    int status = run({"fsck.fat", "-n", image}, report);
    // A clean check prints its version and one summary line; some faults
    // show only as text ("Not auto-correcting ..." under -n), so any other
    // line is a finding.
    int lines = 0;
    bool summary = false;
    std::stringstream s(*report);
    std::string line;
    while (std::getline(s, line)) {
        ++lines;
        if (line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos) summary = true;
    }
    return status == 0 && summary && lines == 2;
}

}  // namespace fattest
