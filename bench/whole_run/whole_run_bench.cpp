// A whole TYPE=VTS SOURCE= run onto a blank 1.44 MB diskette image, against
// cp -r of the same files into a folder and against mtools making the same
// diskette (mformat, mmd, one mcopy per target directory). Prints figures;
// asserts nothing.
//
//   whole_run_bench [RUNS]        (default 30 runs of each)
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo/generator/demo_machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Child {
    int status = -1;
    double seconds = 0;
    long max_rss_kib = 0;
    double user = 0, system = 0;  // CPU seconds
};

// Runs argv to its end with the extra variables (every inherited ZAV_
// variable dropped), all standard handles on /dev/null.
Child run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("ZAV_", 0) != 0) env.push_back(*e);
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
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
    Child c;
    pid_t pid = 0;
    auto start = std::chrono::steady_clock::now();
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return c;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return c;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.max_rss_kib = usage.ru_maxrss;
    c.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    c.system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void zero_image(const fs::path& p) {
    fs::remove(p);
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, zavdemo::diskette_kib * 1024u);
}

bool have(const char* tool) {
    return run({"sh", "-c", std::string("command -v ") + tool}).status == 0;
}

// Host path of a source as the program names it: drive-less and C: paths on
// the running system, D: in the installation tree.
fs::path host_source(const fs::path& machine, const std::string& zav) {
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

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "whole_run_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string quarndel = QUARNDEL_BINARY;
    const fs::path work = fs::temp_directory_path() / ("qdl-bench-" + std::to_string(getpid()));
    const fs::path machine = work / "machine";

    zavdemo::DemoOptions options;
    options.hard_disk = zavdemo::HardDisk::none;
    std::string error;
    if (!zavdemo::make_demo_machine(machine.string(), options, &error)) return fail(error);
    // A spawned child's peak counts the pages its parent had when it was
    // started (vfork), so the bench keeps its own small.
    malloc_trim(0);
    const fs::path script = machine / "script.txt";
    std::ofstream(script) << "key enter\n";  // the blank target already in A:
    const fs::path target = machine / zavdemo::target_image;
    const std::map<std::string, std::string> env{{"ZAV_MACHINE", (machine / zavdemo::machine_file).string()},
                                                 {"ZAV_SCRIPT", script.string()}};
    const std::vector<std::string> command{quarndel, "TYPE=VTS", "SOURCE=D:\\INSTALL"};

    // One traced run tells which files go where.
    zero_image(target);
    std::map<std::string, std::string> traced = env;
    traced["ZAV_TRACE"] = (work / "trace.txt").string();
    Child first = run(command, traced);
    if (first.status != 0) return fail("the traced run ended with " + std::to_string(first.status));
    const fs::path fileset = work / "fileset";
    std::map<std::string, std::vector<fs::path>> by_dir;  // target dir under the root -> sources
    std::set<std::string> seen;
    std::uintmax_t bytes = 0;
    {
        std::ifstream in(work / "trace.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string op, from, to, rc;
            w >> op >> from >> to >> rc;
            if (op != "copy" || to.rfind("A:\\", 0) != 0) continue;
            std::string dir = to.substr(3);
            std::replace(dir.begin(), dir.end(), '\\', '/');
            fs::path src = host_source(machine, from);
            fs::path dest = fileset / dir;
            fs::create_directories(dest);
            fs::copy_file(src, dest / src.filename(), fs::copy_options::overwrite_existing);
            if (seen.insert(dir + "/" + src.filename().string()).second) {
                by_dir[dir].push_back(src);
                bytes += fs::file_size(src);
            }
        }
    }
    std::size_t files = seen.size() + 1;  // and the generated CONFIG.SYS
    std::ofstream(fileset / "CONFIG.SYS") << "generated\r\n";

    std::vector<double> q, q_user, q_system, cp, mt;
    long peak_kib = 0;
    for (int i = 0; i < runs; ++i) {
        zero_image(target);
        Child c = run(command, env);
        if (c.status != 0) return fail("run " + std::to_string(i) + " ended with " + std::to_string(c.status));
        q.push_back(c.seconds);
        q_user.push_back(c.user);
        q_system.push_back(c.system);
        peak_kib = std::max(peak_kib, c.max_rss_kib);
    }
    struct rusage children {};
    getrusage(RUSAGE_CHILDREN, &children);  // only quarndel and the shell probe ran so far

    for (int i = 0; i < runs; ++i) {
        fs::path out = work / "cp-out";
        fs::remove_all(out);
        Child c = run({"cp", "-r", fileset.string(), out.string()});
        if (c.status != 0) return fail("cp -r failed");
        cp.push_back(c.seconds);
    }

    const bool mtools = have("mformat") && have("mcopy") && have("mmd");
    if (mtools) {
        const fs::path img = work / "mtools.img";
        const std::map<std::string, std::string> quiet{{"MTOOLS_SKIP_CHECK", "1"}};
        for (int i = 0; i < runs; ++i) {
            zero_image(img);
            double t = 0;
            std::vector<std::vector<std::string>> steps{{"mformat", "-i", img.string(), "-f", "1440", "-v", "QUARNDEL", "::"},
                                                        {"mmd", "-i", img.string(), "::ZAV", "::ZAV/DLL"}};
            for (const auto& [dir, sources] : by_dir) {
                std::vector<std::string> step{"mcopy", "-o", "-i", img.string()};
                for (const auto& s : sources) step.push_back(s.string());
                if (dir.empty()) step.push_back((fileset / "CONFIG.SYS").string());
                step.push_back("::" + dir + "/");
                steps.push_back(step);
            }
            for (const auto& step : steps) {
                Child c = run(step, quiet);
                if (c.status != 0) return fail("mtools step " + step[0] + " failed");
                t += c.seconds;
            }
            mt.push_back(t);
        }
    }

    const double mq = median(q), mcp = median(cp), mmt = median(mt);
    std::printf("whole run TYPE=VTS SOURCE=D:\\INSTALL onto a blank 1.44 MB image, %d runs each (medians)\n", runs);
    std::printf("  files copied            %zu files, %ju bytes (+ CONFIG.SYS), %zu target directories\n", files,
                bytes, by_dir.size());
    std::printf("  quarndel whole run      %8.2f ms  (format, boot record, copies, CONFIG.SYS; CPU %.2f ms user, %.2f ms system)\n",
                mq * 1000, median(q_user) * 1000, median(q_system) * 1000);
    std::printf("  cp -r of the files      %8.2f ms  ratio quarndel/cp     %.2f  (goal <= 3)\n", mcp * 1000,
                mcp > 0 ? mq / mcp : 0);
    if (mtools)
        std::printf("  mtools (mformat, mmd, %zu mcopy) %8.2f ms  ratio quarndel/mtools %.2f  (goal < 1)\n",
                    by_dir.size(), mmt * 1000, mmt > 0 ? mq / mmt : 0);
    else
        std::printf("  mtools                  not installed, no baseline\n");
    std::printf("  quarndel peak memory    %ld KiB per run (wait4), %ld KiB RUSAGE_CHILDREN  (goal < 8192)\n",
                peak_kib, children.ru_maxrss);
    std::printf("                          (an upper bound: it includes this bench's %ld KiB resident when spawning)\n",
                resident_kib());

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
