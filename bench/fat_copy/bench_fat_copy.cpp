// Prints how fast the FAT engine copies a graphical boot system's file set
// (about 100 files, 1.2 MB, invented contents) into a fresh 1.44 MB image,
// next to mtools (one mcopy per target directory) and cp -r, and the peak
// memory of one such copy into a 2 GB FAT16 image.
//   bench_fat_copy [ROUNDS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/host/media/medium.h"

// spawn() copies this list into the environment it hands to each child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// count above 1 puts a number after the stem. largest itself is not reached unless it equals
// smallest, since generate() draws from the half-open range between them.
struct Group {
    const char* dir;  // "" = the root
    const char* stem;
    int count;
    std::size_t smallest, largest;
};

// A graphical system's boot set: loader and kernel, drivers, the display
// and font libraries, the shell's resources.
const Group groups[] = {
    {"", "ZAVLDR", 1, 38000, 38000},       {"", "ZAVKRNL", 1, 120000, 120000},    {"", "CONFIG", 1, 900, 900},
    {"ZAV", "CMD", 3, 20000, 50000},       {"ZAV", "TOOL", 8, 2000, 14000},       {"ZAV/BOOT", "DRV", 14, 3000, 17000},
    {"ZAV/DLL", "LIB", 40, 2000, 22000},   {"ZAV/DLL/GFX", "GFX", 10, 4000, 24000},
    {"ZAV/FONTS", "FNT", 8, 1500, 12000},  {"ZAV/HELP", "HLP", 12, 800, 6000},
};
// All groups draw from this list at random, whatever the kind of file. A stem of at most seven
// characters plus one of these fits a FAT 8.3 name.
const char* const extensions[] = {"SYS", "DLL", "EXE", "FNT", "HLP", "BIN"};

// Filled by generate() in the parent and by child_copy() in the memory child, and read by
// engine_copy(). Files in the root are kept in by_dir under the key "", which does not appear in
// dirs because the root needs no making.
struct FileSet {
    std::vector<std::string> dirs;                       // relative, parents first
    std::map<std::string, std::vector<std::string>> by_dir;  // dir -> relative file paths
    std::size_t files = 0, bytes = 0;
};

// Writes the tree under root and records it as it goes. The generator starts from a fixed value,
// so every run of the benchmark gets the same names, sizes and bytes. Adding, removing or
// reordering calls to next() changes everything drawn after that point, and figures are then no
// longer comparable with earlier ones.
FileSet generate(const std::string& root) {
    FileSet set;
    std::uint32_t x = 0x9E3779B9;
    // A xorshift step: from a nonzero start the state stays nonzero, so the sequence does not get
    // stuck.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (const Group& g : groups) {
        std::string dir = g.dir;
        if (!dir.empty() && std::find(set.dirs.begin(), set.dirs.end(), dir) == set.dirs.end()) {
            // Enters missing parents first: for "ZAV/DLL/GFX" it tries "ZAV", then "ZAV/DLL".
            // engine_copy() and mmd make the directories in list order, so a child must not come
            // before its parent.
            for (auto slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1))
                if (std::find(set.dirs.begin(), set.dirs.end(), dir.substr(0, slash)) == set.dirs.end())
                    set.dirs.push_back(dir.substr(0, slash));
            set.dirs.push_back(dir);
        }
        for (int i = 0; i < g.count; ++i) {
            // The test for equal bounds avoids a remainder by zero. For 2000 and 14000 the size is
            // 2000 plus 0 to 11999.
            std::size_t size = g.smallest + (g.largest > g.smallest ? next() % (g.largest - g.smallest) : 0);
            // The number keeps names apart within a group, and the stem does so between groups
            // that share a directory, such as CMD0 to CMD2 and TOOL0 to TOOL7 in ZAV.
            std::string name = std::string(g.stem) + (g.count > 1 ? std::to_string(i) : "") + "." +
                               extensions[next() % (sizeof extensions / sizeof *extensions)];
            std::string rel = dir.empty() ? name : dir + "/" + name;
            std::string bytes(size, '\0');
            for (char& c : bytes) c = static_cast<char>(next() >> 24);
            fs::create_directories(fs::path(root + "/" + rel).parent_path());
            std::ofstream(root + "/" + rel, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
            set.by_dir[dir].push_back(rel);
            ++set.files;
            set.bytes += size;
        }
    }
    return set;
}

// Splits at slashes: "ZAV/DLL/LIB3.SYS" becomes the three parts ZAV, DLL and LIB3.SYS. Empty parts
// are dropped, so "" gives an empty path.
zavhost::MediumPath medium_path(const std::string& rel) {
    zavhost::MediumPath p;
    std::size_t start = 0;
    // The index runs one past the last character so that the final part, which has no slash after
    // it, is stored too.
    for (std::size_t i = 0; i <= rel.size(); ++i)
        if (i == rel.size() || rel[i] == '/') {
            if (i > start) p.push_back(rel.substr(start, i - start));
            start = i + 1;
        }
    return p;
}

// Removes the old file first so that nothing of an earlier round survives, then grows an empty
// one, which reads as zeros. If the file could not be created, resizing fails as well, so the last
// error code covers both steps.
bool make_image(const std::string& path, std::uint64_t bytes) {
    std::error_code ec;
    fs::remove(path, ec);
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, bytes, ec);
    return !ec;
}

// The host's copy: read the host file, write it through the medium.
bool engine_copy(zavhost::Medium& m, const std::string& src, const FileSet& set) {
    // Directories come first, because every file below is opened inside one of them.
    for (const std::string& d : set.dirs)
        if (m.make_dir(medium_path(d)) != rc_ok) return false;
    // One buffer serves all files, so the memory the copy itself needs does not grow with a file's
    // size.
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (const auto& [dir, files] : set.by_dir) {
        for (const std::string& rel : files) {
            int fd = ::open((src + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            std::unique_ptr<zavhost::OpenFile> out;
            if (m.open_file(medium_path(rel), zavhost::OpenMode::write_truncate, &out) != rc_ok) return false;
            for (;;) {
                ssize_t got = ::read(fd, buffer.data(), buffer.size());
                if (got <= 0) break;
                if (out->write(buffer.data(), static_cast<std::size_t>(got)) != rc_ok) return false;
            }
            ::close(fd);
            // The result of close counts as part of the copy: a file that was written but could
            // not be closed properly makes the whole copy fail.
            if (out->close() != rc_ok) return false;
        }
    }
    return true;
}

// Runs a program found through PATH and waits for it. Returns its exit status, or -1 if it could
// not be started or was ended by a signal. *usage is written only when the program was started, so
// callers should pass a zeroed structure.
int spawn(std::vector<std::string> argv, struct rusage* usage = nullptr) {
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which is why argv is taken by value and must not
    // change until the child has started.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; error messages of the tools still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string env_skip = "MTOOLS_SKIP_CHECK=1";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_skip.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
        struct rusage ru {};
        // wait4 reports the usage of this one child. getrusage for all children would give the
        // highest peak of any so far, which would blur the two memory measurements.
        wait4(pid, &status, 0, &ru);
        if (usage != nullptr) *usage = ru;
        status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sorts its own copy. With 7 rounds it takes the fourth value, with 4 rounds the upper of the
// middle two. The series must not be empty, which main() ensures by running at least one round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Tries each PATH entry in turn. For "/usr/bin:/bin" the first entry ends at 8, the second runs
// from 9 to 13, and start then becomes 14, past the size of 13, which ends the loop.
bool have(const char* program) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (access((path.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The child of the memory measurement: format a (sparse) image and copy.
int child_copy(const std::string& image, std::uint64_t bytes, const std::string& src) {
    FileSet set;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        std::string rel = fs::relative(e.path(), src).string();
        if (e.is_directory()) set.dirs.push_back(rel);
        else set.by_dir[fs::path(rel).parent_path().string()].push_back(rel);
    }
    // Directory iteration has no promised order. Sorting puts "ZAV" before "ZAV/DLL", since a
    // prefix sorts first, and so restores the parents-first rule.
    std::sort(set.dirs.begin(), set.dirs.end());
    if (!make_image(image, bytes)) return 1;
    std::unique_ptr<zavhost::Medium> m;
    if (zavhost::open_image_medium(image, false, &m) != rc_ok || m->format("BIGDISK") != rc_ok) return 1;
    std::uint32_t total = 0, available = 0, unit = 0;
    // The allocation query's numbers are not used, but the call belongs to the measured process,
    // so any memory it takes counts towards the peak.
    if (!engine_copy(*m, src, set) || m->query_allocation(&total, &available, &unit) != rc_ok) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program starts itself again in this form for the memory measurement: --child IMAGE BYTES
    // SOURCE. This must be tested before ROUNDS is read from the same argument position.
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child_copy(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
    // Text that is not a number reads as 0 and is raised to 1, so the medians have at least one
    // value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    // The process id in the name keeps simultaneous runs apart. As a local of main(), the folder
    // is also removed on the early returns.
    struct Scratch {
        std::string path = (fs::temp_directory_path() / ("bench-fat-copy-" + std::to_string(getpid()))).string();
        Scratch() { fs::create_directories(path); }
        ~Scratch() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } scratch;
    const std::string& work = scratch.path;
    const std::string src = work + "/system";
    FileSet set = generate(src);
    // The root is not in dirs, hence the extra one: six listed directories are printed as 7.
    std::printf("file set: %zu files in %zu directories, %zu bytes\n", set.files, set.dirs.size() + 1, set.bytes);
    const std::uint64_t diskette = 1440 * 1024;
    const std::string img = work + "/target.img";

    std::vector<double> format_times, engine_times, mtools_times, cp_times;
    bool mtools = have("mcopy") && have("mmd");
    for (int r = 0; r < rounds; ++r) {
        make_image(img, diskette);
        std::unique_ptr<zavhost::Medium> m;
        // The image is already made, so this figure covers opening the medium and formatting it.
        auto t = Clock::now();
        if (zavhost::open_image_medium(img, false, &m) != rc_ok || m->format("BENCH") != rc_ok) {
            std::fprintf(stderr, "bench_fat_copy: cannot format %s\n", img.c_str());
            return 1;
        }
        format_times.push_back(seconds_since(t));
        // Restarted so that the copy's figure leaves out formatting, as the mtools figure does.
        t = Clock::now();
        if (!engine_copy(*m, src, set)) {
            std::fprintf(stderr, "bench_fat_copy: the engine's copy failed\n");
            return 1;
        }
        engine_times.push_back(seconds_since(t));
        // Lets go of the image before make_image() removes and recreates the file under the same
        // path.
        m.reset();

        if (mtools) {
            // The same fresh volume for mtools: one mmd for the tree, one mcopy per directory.
            make_image(img, diskette);
            zavhost::open_image_medium(img, false, &m);
            m->format("BENCH");
            m.reset();
            t = Clock::now();
            std::vector<std::string> mmd{"mmd", "-i", img};
            for (const std::string& d : set.dirs) mmd.push_back("::/" + d);
            bool ok = spawn(mmd) == 0;
            for (const auto& [dir, files] : set.by_dir) {
                std::vector<std::string> mcopy{"mcopy", "-i", img};
                for (const std::string& rel : files) mcopy.push_back(src + "/" + rel);
                mcopy.push_back("::/" + dir + "/");
                // After a first failure the remaining mcopy calls are skipped, and the test below
                // then drops mtools for all later rounds and from the printed figures.
                ok = ok && spawn(mcopy) == 0;
            }
            mtools_times.push_back(seconds_since(t));
            if (!ok) {
                std::fprintf(stderr, "bench_fat_copy: mtools failed; its figure is left out\n");
                mtools = false;
            }
        }

        const std::string dst = work + "/copy";
        // The target must be gone before the clock starts: cp -r into an existing directory would
        // put the tree one level deeper, in copy/system.
        fs::remove_all(dst);
        t = Clock::now();
        spawn({"cp", "-r", src, dst});
        cp_times.push_back(seconds_since(t));
    }

    // The engine's image once more, for fsck's verdict on what was measured.
    make_image(img, diskette);
    {
        // The inner scope closes the medium before fsck.fat reads the image.
        std::unique_ptr<zavhost::Medium> m;
        zavhost::open_image_medium(img, false, &m);
        m->format("BENCH");
        engine_copy(*m, src, set);
    }
    const char* verdict = "not checked (no fsck.fat)";
    // With -n fsck.fat only reads the image, and an exit status of 0 means it found nothing to
    // correct.
    if (have("fsck.fat")) verdict = spawn({"fsck.fat", "-n", img}) == 0 ? "clean" : "ERRORS";

    double engine = median(engine_times), cp = median(cp_times);
    std::printf("rounds: %d (medians)\n", rounds);
    std::printf("engine format 1.44 MB:        %8.3f ms\n", median(format_times) * 1e3);
    std::printf("engine copy into 1.44 MB:     %8.3f ms   (fsck.fat -n: %s)\n", engine * 1e3, verdict);
    if (mtools) {
        double mt = median(mtools_times);
        std::printf("mtools (mmd + %zu mcopy):      %8.3f ms\n", set.by_dir.size(), mt * 1e3);
        std::printf("engine / mtools:              %8.3f    (goal: below 1)\n", engine / mt);
    } else {
        std::printf("mtools: not installed, no comparison\n");
    }
    std::printf("cp -r to the same file system: %8.3f ms\n", cp * 1e3);
    std::printf("engine / cp -r:               %8.3f    (goal: at most 2)\n", engine / cp);

    // Peak memory of one copy, in a fresh process each: a diskette and a
    // 2 GB FAT16 volume in a sparse file should cost the same.
    for (std::uint64_t bytes : {diskette, std::uint64_t{2} * 1024 * 1024 * 1024}) {
        struct rusage ru {};
        const std::string big = work + "/memory.img";
        int status = spawn({argv[0], "--child", big, std::to_string(bytes), src}, &ru);
        // Linux gives ru_maxrss in KiB, so 5120 prints as 5.00 MB.
        std::printf("peak memory, copy into a %-8s image: %6.2f MB%s\n", bytes == diskette ? "1.44 MB" : "2 GB",
                    ru.ru_maxrss / 1024.0,
                    status == 0 ? (bytes > diskette ? "   (goal: under 16 MB)" : "") : "   (the copy FAILED)");
        fs::remove(big);
    }
    return 0;
}
