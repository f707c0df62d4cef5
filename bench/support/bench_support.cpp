/*
 * Starts programs as child processes, measures them, and turns the samples into figures and
 * printed goals. Nearly everything rests on run(), which hands back exit status, wall time and CPU
 * time; the memory, system call, mtools and extent measurements wrap a command line and pass it
 * through there, the first, second and last reading a temporary file afterwards. Samples collected
 * per round go through ratios() and figures_of() before the printing functions judge them. The
 * remaining helpers prepare images and host-side trees for the runs to work on.
 */
#include "bench/support/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "demo/generator/demo_machine.h"

extern char** environ;

namespace bench {

namespace {

// ZAV_ variables of the calling shell are dropped, so a run sees just those its caller names in
// extra and a stray setting cannot change what is measured.
std::vector<std::string> environment(const Env& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("ZAV_", 0) != 0) env.push_back(*e);
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

// Precision shrinks as the value grows: 2 prints as "2.00", 12 as "12.0", 4096 as "4096".
std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
    return text;
}

}  // namespace

// Runs argv to its end and waits for it. argv must not be empty, since its first entry is the
// program, looked up on PATH. Output goes to /dev/null, or standard output to the file out when
// one is given.
Child run(const std::vector<std::string>& argv, const Env& extra, const fs::path& out) {
    std::vector<std::string> env = environment(extra);
    // These pointers lead into the strings of env and copy, so neither vector may change or go
    // away before the spawn.
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    const std::string out_name = out.string();
    // File actions run in the order added: this one replaces the /dev/null just opened as
    // descriptor 1, so it has to come after the loop.
    if (!out.empty())
        posix_spawn_file_actions_addopen(&actions, 1, out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child c;
    pid_t pid = 0;
    auto start = std::chrono::steady_clock::now();
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // When the program cannot be started or waited for, the caller gets the Child with its initial
    // values.
    if (rc != 0) return c;
    int status = 0;
    struct rusage usage {};
    // wait4 rather than waitpid, because it also yields the resource usage of this one child;
    // getrusage would add up all children waited for so far.
    if (wait4(pid, &status, 0, &usage) != pid) return c;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal has no exit code and is reported as -1.
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    c.system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return c;
}

bool have(const std::string& tool) { return run({"sh", "-c", "command -v " + tool}).status == 0; }

// The helper program runs argv and leaves two numbers in the temporary file: the peak in KiB, then
// the status that goes to *status. The result is -1 when the helper fails or the numbers do not
// parse, so callers check both values.
long peak_kib(const std::vector<std::string>& argv, const Env& extra, int* status) {
    *status = -1;
    char name[] = "/tmp/bench-peak-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return -1;
    ::close(fd);
    std::vector<std::string> wrapped{PEAK_RSS_BINARY, name};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    long kib = -1;
    if (run(wrapped, extra).status == 0) {
        std::ifstream in(name);
        if (!(in >> kib >> *status)) kib = -1;
    }
    ::unlink(name);
    return kib;
}

// strace passes on the exit status of the program it traces, so a failing program gives -1 here
// just as a missing strace does. The summary goes to a file because run() discards standard error.
// table may be null.
long system_calls(const std::vector<std::string>& argv, const Env& extra, std::string* table) {
    if (!have("strace")) return -1;
    char name[] = "/tmp/bench-strace-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return -1;
    ::close(fd);
    std::vector<std::string> traced{"strace", "-f", "-c", "-o", name, "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    long calls = -1;
    if (run(traced, extra).status == 0) {
        std::ifstream in(name);
        std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        calls = calls_in_table(all, "total");
        if (table != nullptr) *table = all;
    }
    ::unlink(name);
    return calls;
}

long calls_in_table(const std::string& table, const std::string& name) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        // The errors column is blank for calls that never failed, so a row has five or six words.
        // The name is therefore taken from the end and the count from the front.
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        // "100.00 0.015534 7 2169 10 total": calls is the fourth column.
        if (w.size() >= 5 && w.back() == name) return std::atol(w[3].c_str());
    }
    // strace lists no row for a call that was not made, so absence means zero.
    return 0;
}

// Takes its samples by value because it sorts them. No samples leave only the count set, to 0.
Figures figures_of(std::vector<double> v) {
    Figures f;
    f.count = v.size();
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    // Quantile by linear interpolation between neighbours. With four samples, q = 0.25 gives pos
    // 0.75, hence a quarter of v[0] plus three quarters of v[1]; with five, the median falls
    // exactly on v[2].
    auto at = [&v](double q) {
        double pos = q * static_cast<double>(v.size() - 1);
        auto i = static_cast<std::size_t>(pos);
        double frac = pos - static_cast<double>(i);
        return i + 1 < v.size() ? v[i] * (1 - frac) + v[i + 1] * frac : v[i];
    };
    f.median = at(0.5);
    f.q1 = at(0.25);
    f.q3 = at(0.75);
    f.low = v.front();
    f.high = v.back();
    return f;
}

// Divides round by round, so both measurements of a pair come from the same round and slow drift
// of the machine largely cancels. Surplus rounds of the longer list and pairs with a divisor of
// zero or less are left out, so the result can be shorter than either input.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) r.push_back(a[i] / b[i]);
    return r;
}

// The median alone decides; the spread is printed for the reader. Callers combine the returned
// verdict into their final line.
bool goal_line(const std::string& what, const Figures& f, Goal goal, double bound) {
    bool met = goal == Goal::at_most ? f.median <= bound : f.median >= bound;
    std::printf("  %-44s %6.2f  (IQR %.2f-%.2f, range %.2f-%.2f, %zu rounds)  goal %s %.2f: %s\n", what.c_str(),
                f.median, f.q1, f.q3, f.low, f.high, f.count, goal == Goal::at_most ? "<=" : ">=", bound,
                met ? "met" : "NOT MET");
    return met;
}

bool goal_value(const std::string& what, double value, Goal goal, double bound, const std::string& unit) {
    bool met = goal == Goal::at_most ? value <= bound : value >= bound;
    std::printf("  %-44s %6s%s  goal %s %s%s: %s\n", what.c_str(), number_text(value).c_str(), unit.c_str(),
                goal == Goal::at_most ? "<=" : ">=", number_text(bound).c_str(), unit.c_str(), met ? "met" : "NOT MET");
    return met;
}

// scale converts the stored unit to the printed one: seconds with 1e3 come out as ms.
void figure_line(const std::string& what, const Figures& f, double scale, const std::string& unit) {
    std::printf("  %-44s %8.3f %s  (IQR %.3f-%.3f, range %.3f-%.3f, %zu rounds)\n", what.c_str(), f.median * scale,
                unit.c_str(), f.q1 * scale, f.q3 * scale, f.low * scale, f.high * scale, f.count);
}

// Makes a new sparse file that reads as zeros. Because the old file is removed first, a loop
// device bound to it would keep the old one; such images have to be cleared in place instead.
void zero_image(const fs::path& path, std::uint64_t bytes) {
    std::error_code ec;
    fs::remove(path, ec);
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, bytes);
}

// The process id in the name keeps benches running at the same time apart.
Scratch::Scratch(const std::string& name)
    : path(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    fs::create_directories(path);
}

Scratch::~Scratch() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

namespace {

// Host path of a source as the program names it: drive-less and C: paths on
// the running system, D: in the installation tree.
fs::path host_source(const fs::path& machine, const std::string& zav) {
    // Example: D:\INSTALL\A.TXT loses its drive and becomes INSTALL/A.TXT below the install
    // folder. Empty parts, such as the one before a leading backslash, are skipped.
    std::string rest = zav;
    fs::path base = machine / zavdemo::system_folder;
    if (rest.rfind("D:\\", 0) == 0) base = machine / zavdemo::install_folder;
    if (rest.size() > 1 && rest[1] == ':') rest = rest.substr(2);
    fs::path p = base;
    std::stringstream parts(rest);
    std::string part;
    while (std::getline(parts, part, '\\'))
        if (!part.empty()) p /= part;
    return p;
}

}  // namespace

// Rebuilds on the host the tree a traced run copied to the given drive, and returns its number of
// files, or -1 when a source is missing or cannot be copied.
long tree_from_trace(const fs::path& machine, const fs::path& trace, char drive, const fs::path& out) {
    const std::string prefix = std::string{drive} + ":\\";
    std::set<std::string> seen;
    std::ifstream in(trace);
    std::string line;
    fs::create_directories(out);
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string op, from, to, rc;
        w >> op >> from >> to >> rc;
        if (op != "copy" || to.rfind(prefix, 0) != 0) continue;
        // The target in a copy line is taken as a directory, and the file keeps its source name: a
        // copy to E:\ZAV lands in out/ZAV.
        std::string dir = to.substr(prefix.size());
        std::replace(dir.begin(), dir.end(), '\\', '/');
        fs::path src = host_source(machine, from);
        std::error_code ec;
        if (!fs::is_regular_file(src, ec)) return -1;
        fs::path dest = out / dir;
        fs::create_directories(dest);
        fs::copy_file(src, dest / src.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) return -1;
        // A set, so a file copied twice to the same place counts once.
        seen.insert(dir + "/" + src.filename().string());
    }
    std::ofstream(out / "CONFIG.SYS") << "generated\r\n";
    // The extra one is the CONFIG.SYS written above, which comes from no copy line.
    return static_cast<long>(seen.size()) + 1;
}

// Returns the summed wall time of the mtools processes alone, or -1 if one fails; creating the
// empty image and listing the tree are not timed.
double mtools_script(const fs::path& image, std::uint64_t bytes, const fs::path& tree, const MtoolsSteps& more) {
    const Env quiet{{"MTOOLS_SKIP_CHECK", "1"}};
    zero_image(image, bytes);
    std::vector<std::string> format{"mformat", "-i", image.string(), "-v", "QUARNDEL"};
    if (bytes == std::uint64_t{zavdemo::diskette_kib} * 1024) {
        format.insert(format.end(), {"-f", "1440"});
    } else {
        // A fixed disk's geometry, as the host's formatter lays it out.
        format.insert(format.end(), {"-T", std::to_string(bytes / 512), "-h", "16", "-s", "63"});
    }
    format.push_back("::");
    std::vector<std::string> copy{"mcopy", "-s", "-o", "-i", image.string()};
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(tree)) entries.push_back(e.path().string());
    // Directory iteration has no defined order; sorting gives mcopy the same sequence every time.
    std::sort(entries.begin(), entries.end());
    copy.insert(copy.end(), entries.begin(), entries.end());
    copy.push_back("::/");
    Child f = run(format, quiet);
    Child c = run(copy, quiet);
    if (f.status != 0 || c.status != 0) return -1;
    double seconds = f.seconds + c.seconds;
    for (const auto& call : more.mattrib) {
        std::vector<std::string> attrib{"mattrib", "-i", image.string()};
        attrib.insert(attrib.end(), call.begin(), call.end());
        Child a = run(attrib, quiet);
        if (a.status != 0) return -1;
        seconds += a.seconds;
    }
    if (more.sync) {
        Child s = run({"sync", image.string()});
        if (s.status != 0) return -1;
        seconds += s.seconds;
    }
    return seconds;
}

// Returns how many extents the file occupies, or -1 with the reason in *why, which is otherwise
// left alone.
long extents(const fs::path& file, std::string* why) {
    if (!have("filefrag")) {
        *why = "filefrag (e2fsprogs) not installed";
        return -1;
    }
    char name[] = "/tmp/bench-filefrag-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        *why = "no temporary file";
        return -1;
    }
    ::close(fd);
    // -s: delayed allocation places the bytes only when they go to the disk.
    Child c = run({"filefrag", "-s", file.string()}, {}, name);
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(name);
    // "/tmp/x.img: 3 extents found" (or "1 extent found")
    std::size_t at = text.rfind(": ");
    long count = -1;
    // The search starts from the last ": ", so a colon in the path does no harm, and requiring "
    // found" after it keeps other messages from being read as a count.
    if (c.status == 0 && at != std::string::npos && text.find(" found", at) != std::string::npos)
        count = std::atol(text.c_str() + at + 2);
    if (count < 0) *why = "the file system cannot tell (no FIEMAP)";
    return count;
}

// Copies a sparse file with its data written in ascending offset order, whatever order the source
// was written in, and keeps its holes.
bool write_in_order(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove(to, ec);
    int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    const off_t size = ::lseek(in, 0, SEEK_END);
    // Setting the full size first lets the loop skip holes, including one at the end, without
    // writing zeros.
    bool ok = size >= 0 && ::ftruncate(out, size) == 0;
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    while (ok && at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) break;  // no data past at
        // The end of the file counts as a hole, so the last data range is bounded too.
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        ok = hole > data && ::lseek(out, data, SEEK_SET) == data;
        for (off_t p = data; ok && p < hole;) {
            auto want = static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
            ssize_t got = ::pread(in, buffer.data(), want, p);
            // A short write counts as failure. A failed read makes got -1, but ok is then false
            // and the loop ends before p is used again.
            ok = got > 0 && ::write(out, buffer.data(), static_cast<std::size_t>(got)) == got;
            p += got;
        }
        at = hole;
    }
    // Closing can report a delayed write error, so it counts towards the result; &= still closes
    // the file when ok is already false.
    ok &= ::close(out) == 0;
    ::close(in);
    return ok;
}

}  // namespace bench
