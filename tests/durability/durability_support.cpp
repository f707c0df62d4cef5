#include "durability/durability_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/host/media/medium.h"

namespace qdur {

namespace fs = std::filesystem;

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// The rerun keys cover every state a cut-short run can leave. A diskette
// that is blank waits for its key (enter) and is formatted; one that holds
// files brings the warning, where enter is refused with a tone and F
// formats; a foreign or an empty one takes no key, and what is left over is
// never asked for. A fixed disk that is blank, foreign or holds files brings
// the warning (F); an empty one takes no key.
const RunCase run_cases[2] = {
    {"Diskette", zavdemo::HardDisk::none, {"TYPE=VTS", "SOURCE=D:\\INSTALL"}, "key enter\n", "key enter\nkey f\n",
     zavdemo::target_image, zavdemo::diskette_kib},
    {"FixedDisk", zavdemo::HardDisk::blank, {"TYPE=VTS", "SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n", "key f\n",
     zavdemo::hard_disk_image, 32 * 1024},
};

namespace {

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

}  // namespace

std::string copy_source(const std::string& copy_line) {
    std::vector<std::string> w = words_of(copy_line);
    return w.size() == 4 && w[0] == "copy" ? w[1] : "";
}

std::string copy_code(const std::string& copy_line) {
    std::vector<std::string> w = words_of(copy_line);
    return w.size() == 4 && w[0] == "copy" ? w[3] : "";
}

std::string copied_file(const std::string& copy_line) {
    std::vector<std::string> w = words_of(copy_line);
    if (w.size() != 4 || w[0] != "copy") return "";
    std::string name = w[1].substr(w[1].rfind('\\') + 1);
    std::string dir = w[2].size() > 2 && w[2][1] == ':' ? w[2].substr(2) : w[2];
    while (!dir.empty() && dir.front() == '\\') dir.erase(dir.begin());
    while (!dir.empty() && dir.back() == '\\') dir.pop_back();
    return dir.empty() ? name : dir + "\\" + name;
}

namespace {
std::mutex engine_lock;
}

TargetKind read_target(const std::string& image, qtest::VolumeView* view) {
    std::lock_guard<std::mutex> hold(engine_lock);
    *view = qtest::VolumeView{};
    {
        std::unique_ptr<zavhost::Medium> medium;
        zavhost::open_image_medium(image, true, &medium);
        if (!medium) return TargetKind::unreadable;
        if (medium->state() != zavhost::MediumState::usable) return TargetKind::no_volume;
    }
    return qtest::read_volume(image, view) ? TargetKind::volume : TargetKind::unreadable;
}

const char* kind_name(TargetKind kind) {
    switch (kind) {
        case TargetKind::no_volume: return "no volume";
        case TargetKind::volume: return "a volume";
        case TargetKind::unreadable: return "an unreadable volume";
    }
    return "?";
}

FsckReport run_fsck(const std::string& image) {
    FsckReport report;
    report.status = qtest::run_command({"fsck.fat", "-n", image}, &report.text);
    std::vector<std::string> lines = qtest::split_lines(report.text);
    // The banner ("fsck.fat 4.2 (2021-01-31)") and the summary
    // ("IMAGE: 71 files, 2085/2847 clusters") say nothing of the volume's faults.
    const std::string summary = image + ": ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line == "Leaving filesystem unchanged.") continue;
        if (i == 0 && line.rfind("fsck.fat ", 0) == 0) continue;
        if (i + 1 == lines.size() && line.rfind(summary, 0) == 0 && line.find(" files, ") != std::string::npos)
            continue;
        report.findings.push_back(line);
    }
    return report;
}

std::vector<std::string> beyond_lost_clusters(const FsckReport& report) {
    // Worded as dosfstools 4.x words them; an image damaged on purpose each
    // way shows the wording of every other finding (cross-links "share
    // clusters", "File size is ..., cluster chain length is ...", "Bad short
    // file name", "Start cluster beyond limit", "Contains a free cluster",
    // "Expected a valid '.' entry").
    static const std::regex allowed[] = {
        std::regex(R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)( in \d+ chains?)?\.)"),
        std::regex(R"(FATs differ but appear to be intact\.)"),
        std::regex(R"(\s+Using first FAT\.)"),
    };
    std::vector<std::string> beyond;
    for (const std::string& line : report.findings) {
        bool ok = std::any_of(std::begin(allowed), std::end(allowed),
                              [&](const std::regex& r) { return std::regex_match(line, r); });
        if (!ok) beyond.push_back(line);
    }
    // A status that says fsck.fat could not look at the volume at all.
    if (report.status != 0 && report.status != 1)
        beyond.push_back("fsck.fat ended with " + std::to_string(report.status));
    return beyond;
}

MachineTemplate::MachineTemplate(const RunCase& c) : case_(c), dir_("qdl-durable") {
    zavdemo::DemoOptions options;
    options.hard_disk = c.hard_disk;
    options.hard_disk_kib = c.target_kib;
    std::string error;
    if (!zavdemo::make_demo_machine(dir_.dir(), options, &error)) {
        problem_ = "the demo machine cannot be made: " + error;
        return;
    }
    // Each copy gets its blank target anew, all hole, as a fresh `truncate`
    // makes it: cheaper than reading 32 MiB of zeros for every run.
    fs::remove(dir_.path(c.target));
}

void MachineTemplate::copy_into(const qtest::Machine& m, const std::string& target_path) const {
    qtest::copy_tree_sparse(dir_.dir(), m.dir());
    make_sparse_file(target_path.empty() ? target_of(m) : target_path, std::uint64_t{case_.target_kib} * 1024);
    if (target_path.empty()) return;
    std::string ini = m.read_file(zavdemo::machine_file);
    const std::string name = case_.target;
    std::size_t replaced = 0;
    for (std::size_t at = ini.find(name); at != std::string::npos; at = ini.find(name, at + target_path.size())) {
        ini.replace(at, name.size(), target_path);
        ++replaced;
    }
    if (replaced == 0) throw std::runtime_error("the machine file does not name " + name);
    m.write_machine_text(ini);
}

qtest::RunResult MachineTemplate::run(const qtest::Machine& m, const std::string& script, const std::string& fault,
                                      const std::map<std::string, std::string>& env) const {
    qtest::RunOptions o;
    o.args = case_.args;
    o.script = script;
    o.fault = fault;
    o.env = env;
    o.env.emplace("SOURCE_DATE_EPOCH", "946684800");
    o.timeout_seconds = 60;
    return m.run(o);
}

namespace {

// A copy's source as a host file of the demo machine: C: is the running
// system's folder, D: the installation tree; a path without a drive is on
// the current drive, C:, in these runs.
std::string host_source(const std::string& machine_dir, const std::string& zav_path) {
    std::string path = zav_path;
    char drive = 'C';
    if (path.size() >= 2 && path[1] == ':') {
        drive = path[0];
        path = path.substr(2);
    }
    const char* folder = drive == 'C' ? zavdemo::system_folder : drive == 'D' ? zavdemo::install_folder : nullptr;
    if (folder == nullptr) return "";
    std::replace(path.begin(), path.end(), '\\', '/');
    return machine_dir + "/" + folder + path;
}

}  // namespace

CleanRun clean_run(const MachineTemplate& t) {
    CleanRun clean;
    qtest::Machine m;
    t.copy_into(m);
    qtest::RunResult r = t.run(m, t.run_case().script, "", {{"ZAV_FAULT_COUNT", m.path("counts.txt")}});
    if (r.exit_code != 0) {
        clean.problem = "the clean run ended with " + std::to_string(r.exit_code) + ": " + r.err + " " + r.row(10);
        return clean;
    }
    clean.counts = qtest::read_fault_counts(m.path("counts.txt"));
    clean.copies = r.trace_of("copy");
    if (read_target(t.target_of(m), &clean.target) != TargetKind::volume) {
        clean.problem = "the clean run left no readable volume";
        return clean;
    }
    FsckReport fsck = run_fsck(t.target_of(m));
    if (fsck.status != 0 || !fsck.findings.empty()) {
        clean.problem = "the clean run's volume: " + fsck.text;
        return clean;
    }
    for (const std::string& line : clean.copies) {
        const std::string file = copied_file(line);
        auto on_target = clean.target.files.find(file);
        const std::string source = host_source(m.dir(), copy_source(line));
        if (copy_code(line) != "0" || on_target == clean.target.files.end() || source.empty() ||
            on_target->second != qtest::read_host_file(source)) {
            clean.problem = "the clean run's '" + line + "' did not put its source's bytes into " + file;
            return clean;
        }
    }
    return clean;
}

void make_sparse_file(const std::string& path, std::uint64_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot size " + path);
}

std::uint64_t allocated_bytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

namespace {

// Once per process, where the kernel lets it: mounts made from now on are
// this process's and its children's alone, and go with the last of them.
void enter_own_mount_namespace() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    });
}

}  // namespace

std::string TmpfsMount::unavailable() {
    if (::geteuid() != 0) return "mounting a tmpfs needs root; run the tests as root to include the full-disk tests";
    return "";
}

TmpfsMount::TmpfsMount(const std::string& dir, std::uint64_t bytes) : dir_(dir) {
    enter_own_mount_namespace();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("qdl-tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, data.c_str()) == 0)
        mounted_ = true;
    else
        error_ = "mount -t tmpfs -o " + data + " on " + dir + ": " + std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(dir_, ec);
}

unsigned workers() {
    unsigned n = std::thread::hardware_concurrency() / 2;
    return std::clamp(n, 2u, 8u);
}

bool full_sweep() {
    const char* full = std::getenv("QUARNDEL_FULL_SWEEP");
    return full != nullptr && std::string(full) == "1";
}

}  // namespace qdur
