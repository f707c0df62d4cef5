// Thousands of files in one run: an advanced-firmware demo machine whose
// firmware list names N extra 2 KiB files of the running system's \ZAV, all
// copied onto a blank 64 MB fixed disk (TARGET=E). The running system is a
// folder in one set of machines and a FAT image in the other. Against its
// peers measured in the same round: cp -r of the same tree into a folder,
// and mformat with one mcopy -s of it. Prints figures; asserts nothing.
//
//   many_files_bench [ROUNDS] [LARGEST]     (default 5 rounds, 10000 files)
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/support/bench_support.h"
#include "demo/generator/demo_machine.h"

namespace {

using namespace bench;

// Used for the target disk, the system image and the mtools volume alike, so all of them are 65536
// KiB, or 67108864 bytes.
constexpr unsigned disk_kib = 64 * 1024;
constexpr std::uint64_t disk_bytes = std::uint64_t{disk_kib} * 1024;

// One demo machine with its own folder, disk and environment. The index into seconds is the round
// number; per_file() and ratios() pair series by that index, so each round must add exactly one
// value.
struct Machine {
    unsigned files = 0;
    fs::path dir;
    Env env;
    std::vector<double> seconds;  // one per round
};

// Builds the machine in dir and fills *m only once that has worked. The two kinds of machine
// differ only in system_drive.
bool make_machine(const fs::path& dir, unsigned files, bool system_image, Machine* m) {
    zavdemo::DemoOptions options;
    options.firmware = zavdemo::Firmware::advanced;
    options.extra_firmware_files = files;
    options.extra_file_bytes = 2048;
    options.hard_disk = zavdemo::HardDisk::blank;
    options.hard_disk_kib = disk_kib;
    options.system_drive = system_image ? zavdemo::SystemDrive::image : zavdemo::SystemDrive::folder;
    options.system_image_kib = disk_kib;
    std::string error;
    if (!zavdemo::make_demo_machine(dir.string(), options, &error)) {
        std::fprintf(stderr, "many_files_bench: %s\n", error.c_str());
        return false;
    }
    std::ofstream(dir / "script.txt") << "key F\n";  // format the blank disk after the warning
    m->files = files;
    m->dir = dir;
    m->env = {{"ZAV_MACHINE", (dir / zavdemo::machine_file).string()}, {"ZAV_SCRIPT", (dir / "script.txt").string()}};
    return true;
}

const std::vector<std::string> arguments{"TARGET=E", "SOURCE=D:\\INSTALL"};

std::vector<std::string> command() {
    std::vector<std::string> c{QUARNDEL_BINARY};
    c.insert(c.end(), arguments.begin(), arguments.end());
    return c;
}

// One run of the machine onto its blank disk; *seconds what it took.
bool timed_run(const Machine& m, double* seconds, const Env& extra = {}) {
    zero_image(m.dir / zavdemo::hard_disk_image, disk_bytes);
    Env env = m.env;
    env.insert(extra.begin(), extra.end());
    Child c = run(command(), env);
    if (c.status != 0) {
        std::fprintf(stderr, "many_files_bench: the run with %u files ended with %d\n", m.files, c.status);
        return false;
    }
    *seconds = c.seconds;
    return true;
}

// A round's figure for a short run: the median of several. A hundred files
// add a quarter to two thirds of a millisecond, not much more than two runs
// of the same machine differ by; one run a round would measure that.
bool timed_round(Machine& m) {
    const int times = m.files < 1000 ? 9 : 1;
    std::vector<double> round(times);
    for (double& t : round)
        if (!timed_run(m, &t)) return false;
    m.seconds.push_back(figures_of(round).median);
    return true;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "many_files_bench: %s\n", what.c_str());
    return 1;
}

// Time per extra file in each round: what the run took beyond the run
// without them, shared out.
std::vector<double> per_file(const Machine& m, const Machine& none) {
    // With 0.50 s for 1000 files and 0.10 s for none in the same round, the share is 0.0004 s a
    // file. m.files must not be 0, so main() leaves the baseline machine out.
    std::vector<double> v;
    for (std::size_t i = 0; i < m.seconds.size() && i < none.seconds.size(); ++i)
        v.push_back((m.seconds[i] - none.seconds[i]) / m.files);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const unsigned largest = argc > 2 ? static_cast<unsigned>(std::max(1000, std::atoi(argv[2]))) : 10000;
    Scratch scratch("qdl-many-files");
    const fs::path& work = scratch.path;
    bool all_met = true;

    std::vector<unsigned> counts{0, 100, 1000, largest};
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    struct Kind {
        const char* name;
        bool image;
        std::vector<Machine> machines;
    };
    std::vector<Kind> kinds{{"folder", false, {}}, {"FAT image", true, {}}};
    for (Kind& k : kinds) {
        for (unsigned n : counts) {
            Machine m;
            if (!make_machine(work / (std::string(k.image ? "image-" : "folder-") + std::to_string(n)), n, k.image, &m))
                return 1;
            k.machines.push_back(std::move(m));
        }
    }

    // The tree the largest run copies, for cp and mtools.
    const Machine& biggest = kinds[0].machines.back();
    double traced = 0;
    if (!timed_run(biggest, &traced, {{"ZAV_TRACE", (work / "trace.txt").string()}})) return 1;
    const fs::path tree = work / "tree";
    long files = tree_from_trace(biggest.dir, work / "trace.txt", 'E', tree);
    if (files < 0) return fail("a copied file was not found in the machine");
    malloc_trim(0);

    const bool mtools = have("mformat") && have("mcopy");
    std::vector<double> cp, mt;
    for (int r = 0; r < rounds; ++r) {
        for (Kind& k : kinds) {
            // The time per file is each run's excess over the run without
            // extra files, so that one must not be the run that follows
            // another process (cp, mtools): such a run takes about 0.3 ms
            // longer, half a hundred files' share or more. One untimed run
            // of its own kind goes first.
            double untimed = 0;
            if (!timed_run(k.machines.front(), &untimed)) return 1;
            for (Machine& m : k.machines)
                if (!timed_round(m)) return 1;
        }
        fs::remove_all(work / "cp-out");
        Child c = run({"cp", "-r", tree.string(), (work / "cp-out").string()});
        if (c.status != 0) return fail("cp -r failed");
        cp.push_back(c.seconds);
        if (mtools) {
            double t = mtools_script(work / "mtools.img", disk_bytes, tree);
            if (t < 0) return fail("the mtools script failed");
            mt.push_back(t);
        }
    }

    std::printf("%u extra 2 KiB files onto a blank 64 MB fixed disk (%ld files in all), %d rounds\n", largest, files,
                rounds);
    figure_line("cp -r of the same tree", figures_of(cp), 1e3, "ms");
    if (mtools) figure_line("mtools (mformat, one mcopy -s)", figures_of(mt), 1e3, "ms");
    for (Kind& k : kinds) {
        std::printf("running system in a %s\n", k.name);
        const Machine& none = k.machines.front();
        const Machine& most = k.machines.back();
        for (const Machine& m : k.machines)
            figure_line("whole run, " + std::to_string(m.files) + " extra files", figures_of(m.seconds), 1e3, "ms");
        all_met &= goal_line("quarndel / cp -r", figures_of(ratios(most.seconds, cp)), Goal::at_most, 1.5);
        if (mtools) all_met &= goal_line("quarndel / mtools (2x faster)", figures_of(ratios(most.seconds, mt)), Goal::at_most, 0.5);
        std::vector<double> first;
        for (const Machine& m : k.machines) {
            if (m.files == 0) continue;
            std::vector<double> pf = per_file(m, none);
            figure_line("time per file at " + std::to_string(m.files), figures_of(pf), 1e6, "us");
            if (first.empty()) first = pf;
        }
        all_met &= goal_line("per file, " + std::to_string(largest) + " / 100 (flat)",
                             figures_of(ratios(per_file(most, none), first)), Goal::at_most, 1.5);

        long smallest = 0, top = 0;
        for (const Machine& m : k.machines) {
            zero_image(m.dir / zavdemo::hard_disk_image, disk_bytes);
            int status = -1;
            long kib = peak_kib(command(), m.env, &status);
            if (kib < 0 || status != 0) return fail("the peak of a run could not be measured");
            all_met &= goal_value("peak memory, " + std::to_string(m.files) + " extra files", static_cast<double>(kib),
                                  Goal::at_most, 4096, " KiB");
            smallest = smallest == 0 ? kib : std::min(smallest, kib);
            top = std::max(top, kib);
        }
        all_met &= goal_value("peak, largest / smallest (flat)", static_cast<double>(top) / smallest, Goal::at_most, 1.25);
        if (have("fsck.fat")) {
            Child f = run({"fsck.fat", "-n", (most.dir / zavdemo::hard_disk_image).string()});
            std::printf("  fsck.fat -n of the last disk: %s\n", f.status == 0 ? "clean" : "ERRORS");
            all_met &= f.status == 0;
        }
    }
    std::printf("%s\n", all_met ? "every goal met" : "some goals NOT MET");
    return 0;
}
