// Whole runs of quarndel on the demo machine, each figure against its peer
// measured in the same round (runs interleaved):
//  - TYPE=VTS SOURCE= onto a blank 1.44 MB diskette image, the run flushing
//    its image itself, against cp -r of the same files into a folder (which
//    flushes nothing) and against the mtools script that makes the same
//    durable diskette (mformat, one mcopy -s of the same tree, mattrib giving
//    the boot files the attributes the run gave them, sync of the image); the
//    run's system calls and its flushes;
//  - its peak memory onto a 1.44 MB, a 64 MB and a 2 GB image;
//  - the extents a run's image lies in, 1.44 MB and 64 MB, against a file
//    of the same data ranges written in order;
//  - a 128 MiB file copied into a 2 GB image, against cp of that file (and,
//    for reference, cp with a sync of the copy, as durable as the run).
// Prints figures; asserts nothing.
//
//   whole_run_bench [ROUNDS]        (default 30 rounds; the large copy 1/3 of them)
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "bench/support/bench_support.h"
#include "demo/generator/demo_machine.h"

namespace {

using namespace bench;

constexpr std::uint64_t diskette_bytes = std::uint64_t{zavdemo::diskette_kib} * 1024;
constexpr std::uint64_t mib = 1024 * 1024;

struct Machine {
    fs::path dir;
    Env env;
    fs::path disk;  // the target image, made blank before every run
    std::uint64_t disk_bytes = 0;
};

// A demo machine in dir whose target is drive A: (hard_disk_kib 0) or a
// blank fixed disk E: of that size; the script answers the format warning.
bool make_machine(const fs::path& dir, zavdemo::DemoOptions options, unsigned hard_disk_kib, Machine* m) {
    options.hard_disk = hard_disk_kib == 0 ? zavdemo::HardDisk::none : zavdemo::HardDisk::blank;
    options.hard_disk_kib = hard_disk_kib;
    std::string error;
    if (!zavdemo::make_demo_machine(dir.string(), options, &error)) {
        std::fprintf(stderr, "whole_run_bench: %s\n", error.c_str());
        return false;
    }
    // The blank diskette in A: is taken as it is (enter); a blank fixed disk
    // is formatted after the warning (F).
    std::ofstream(dir / "script.txt") << (hard_disk_kib == 0 ? "key enter\n" : "key F\n");
    m->dir = dir;
    m->env = {{"ZAV_MACHINE", (dir / zavdemo::machine_file).string()}, {"ZAV_SCRIPT", (dir / "script.txt").string()}};
    m->disk = dir / (hard_disk_kib == 0 ? zavdemo::target_image : zavdemo::hard_disk_image);
    m->disk_bytes = hard_disk_kib == 0 ? diskette_bytes : std::uint64_t{hard_disk_kib} * 1024;
    return true;
}

std::vector<std::string> command(const Machine& m, const char* type) {
    std::vector<std::string> c{QUARNDEL_BINARY};
    if (type != nullptr) c.push_back(type);
    c.push_back("SOURCE=D:\\INSTALL");
    if (m.disk.filename() == zavdemo::hard_disk_image) c.push_back("TARGET=E");
    return c;
}

bool timed_run(const Machine& m, const char* type, double* seconds) {
    zero_image(m.disk, m.disk_bytes);
    Child c = run(command(m, type), m.env);
    if (c.status != 0) {
        std::fprintf(stderr, "whole_run_bench: a run on %s ended with %d\n", m.dir.c_str(), c.status);
        return false;
    }
    *seconds = c.seconds;
    return true;
}

// The installer's boot files, in the target's root.
const char* const boot_files[] = {"ZAVLDR", "ZAVLDR.MSG", "ZAVKRNL"};

// mattrib calls that give the boot files on an mtools image the attributes
// they have on the run's image (zavimg ls: "ZAVLDR  3122  R-SA-"), one call
// per set of attributes; false when a boot file is not listed.
bool boot_file_attributes(const fs::path& image, const fs::path& listing, std::vector<std::vector<std::string>>* calls) {
    if (run({ZAVIMG_BINARY, "ls", image.string()}, {}, listing).status != 0) return false;
    std::map<std::string, std::vector<std::string>> by_letters;
    for (const char* name : boot_files) {
        std::ifstream in(listing);
        std::string line, letters;
        while (letters.empty() && std::getline(in, line)) {
            std::istringstream w(line);
            std::string entry, size, attributes;
            if (w >> entry >> size >> attributes && entry == name && attributes.size() == 5) letters = attributes;
        }
        if (letters.empty()) return false;
        by_letters[letters].push_back(std::string("::/") + name);
    }
    const char flags[] = {'r', 'h', 's', 'a'};
    for (const auto& [letters, files] : by_letters) {
        std::vector<std::string> call;
        for (std::size_t i = 0; i < 4; ++i) call.push_back((letters[i] == '-' ? "-" : "+") + std::string{flags[i]});
        call.insert(call.end(), files.begin(), files.end());
        calls->push_back(std::move(call));
    }
    return true;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "whole_run_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    Scratch scratch("qdl-whole-run");
    const fs::path& work = scratch.path;
    bool all_met = true;

    // ---- TYPE=VTS onto the 1.44 MB diskette --------------------------------
    Machine vts;
    if (!make_machine(work / "vts", {}, 0, &vts)) return 1;
    zero_image(vts.disk, vts.disk_bytes);
    Env traced = vts.env;
    traced["ZAV_TRACE"] = (work / "trace.txt").string();
    if (run(command(vts, "TYPE=VTS"), traced).status != 0) return fail("the traced run failed");
    const fs::path tree = work / "tree";
    long files = tree_from_trace(vts.dir, work / "trace.txt", 'A', tree);
    if (files < 0) return fail("a copied file was not found in the machine");
    // A spawned child starts from this process's pages (vfork): keep them few.
    malloc_trim(0);

    // The mtools peer makes the same durable diskette: the boot files get
    // what the run gave them (in the demo the archive bit alone, as every
    // new file: the installer sets attributes on its source only), and the
    // image goes to the disk.
    MtoolsSteps durable;
    durable.sync = true;
    if (!boot_file_attributes(vts.disk, work / "listing.txt", &durable.mattrib))
        return fail("the boot files are not in the run's image");
    const bool mtools = have("mformat") && have("mcopy") && have("mattrib");
    std::vector<double> q, cp, mt;
    for (int i = 0; i < rounds; ++i) {
        double t = 0;
        if (!timed_run(vts, "TYPE=VTS", &t)) return 1;
        q.push_back(t);
        fs::remove_all(work / "cp-out");
        Child c = run({"cp", "-r", tree.string(), (work / "cp-out").string()});
        if (c.status != 0) return fail("cp -r failed");
        cp.push_back(c.seconds);
        if (mtools) {
            double m = mtools_script(work / "mtools.img", diskette_bytes, tree, durable);
            if (m < 0) return fail("the mtools script failed");
            mt.push_back(m);
        }
    }
    std::printf("TYPE=VTS SOURCE=D:\\INSTALL onto a blank 1.44 MB image: %ld files, %d rounds\n", files, rounds);
    figure_line("quarndel whole run (flushes below)", figures_of(q), 1e3, "ms");
    figure_line("cp -r of the same files (flushes nothing)", figures_of(cp), 1e3, "ms");
    all_met &= goal_line("quarndel / cp -r", figures_of(ratios(q, cp)), Goal::at_most, 1.2);
    if (mtools) {
        std::string attrib;
        for (const auto& call : durable.mattrib)
            for (const auto& word : call) attrib += " " + word;
        figure_line("mtools (mformat, mcopy -s, mattrib, sync)", figures_of(mt), 1e3, "ms");
        std::printf("    its mattrib:%s\n", attrib.c_str());
        all_met &= goal_line("quarndel / mtools, both durable", figures_of(ratios(q, mt)), Goal::at_most, 0.7);
    } else {
        std::printf("  mtools not installed: no comparison\n");
    }
    zero_image(vts.disk, vts.disk_bytes);
    std::string table;
    long calls = system_calls(command(vts, "TYPE=VTS"), vts.env, &table);
    if (calls < 0) {
        std::printf("  system calls: strace not installed or the run failed\n");
    } else {
        all_met &= goal_value("system calls (strace -f -c, whole process)", static_cast<double>(calls), Goal::at_most, 1200);
        // Without a flush the run is not comparable with a durable peer.
        long flushes = calls_in_table(table, "fdatasync") + calls_in_table(table, "fsync");
        all_met &= goal_value("flushes in the run (fdatasync, fsync)", static_cast<double>(flushes), Goal::at_least, 1);
    }
    if (std::getenv("BENCH_SHOW_CALLS") != nullptr) std::printf("%s", table.c_str());

    // ---- Peak memory from a diskette to a 2 GB disk ------------------------
    std::printf("peak memory of the TYPE=VTS run by target size\n");
    Machine disk64, disk2g;
    if (!make_machine(work / "disk64", {}, 64 * 1024, &disk64)) return 1;
    if (!make_machine(work / "disk2g", {}, 2 * 1024 * 1024, &disk2g)) return 1;
    long smallest = 0, largest = 0;
    for (const Machine* m : {&vts, &disk64, &disk2g}) {
        zero_image(m->disk, m->disk_bytes);
        int status = -1;
        long kib = peak_kib(command(*m, "TYPE=VTS"), m->env, &status);
        if (kib < 0 || status != 0) return fail("the peak of a run could not be measured");
        char what[64];
        std::snprintf(what, sizeof what, "peak onto a %s image", m == &vts ? "1.44 MB" : m == &disk64 ? "64 MB" : "2 GB");
        all_met &= goal_value(what, static_cast<double>(kib), Goal::at_most, 4096, " KiB");
        smallest = smallest == 0 ? kib : std::min(smallest, kib);
        largest = std::max(largest, kib);
    }
    all_met &= goal_value("peak, largest / smallest (flat)", static_cast<double>(largest) / smallest, Goal::at_most, 1.25);

    // ---- Extents of a whole run's image ---------------------------------------
    // The peer holds the image's own data ranges, written in order into a
    // fresh file: the fewest extents plain writes get on this file system.
    const int extent_rounds = std::min(rounds, 5);
    for (const Machine* m : {&vts, &disk64}) {
        std::vector<double> ours, peer;
        std::string why;
        for (int i = 0; i < extent_rounds && why.empty(); ++i) {
            double t = 0;
            if (!timed_run(*m, "TYPE=VTS", &t)) return 1;
            long n = extents(m->disk, &why);
            if (n < 0) break;
            const fs::path copy = work / "in-order.img";
            if (!write_in_order(m->disk, copy)) return fail("the image could not be written again in order");
            long p = extents(copy, &why);
            fs::remove(copy);
            if (p < 0) break;
            ours.push_back(static_cast<double>(n));
            peer.push_back(static_cast<double>(p));
        }
        std::printf("extents of the image after a TYPE=VTS run onto a %s image\n", m == &vts ? "1.44 MB" : "64 MB");
        if (!why.empty()) {
            std::printf("  not counted: %s\n", why.c_str());
            continue;
        }
        figure_line("quarndel's image", figures_of(ours), 1, "extents");
        figure_line("its data ranges written in order", figures_of(peer), 1, "extents");
        all_met &= goal_line("extents, quarndel / in order", figures_of(ratios(ours, peer)), Goal::at_most, 1.0);
    }

    // ---- A 128 MiB file into a 2 GB image ------------------------------------
    // Two machines alike but for one file the firmware list names: empty in
    // one, 128 MiB in the other. The difference of their runs is the copy.
    const int large_rounds = std::max(1, rounds / 3);
    Machine small, big;
    zavdemo::DemoOptions options;
    options.firmware = zavdemo::Firmware::advanced;
    options.extra_firmware_files = 1;
    options.extra_file_bytes = 0;
    if (!make_machine(work / "small", options, 2 * 1024 * 1024, &small)) return 1;
    options.extra_file_bytes = 128 * mib;
    if (!make_machine(work / "big", options, 2 * 1024 * 1024, &big)) return 1;
    malloc_trim(0);
    const fs::path big_file = big.dir / zavdemo::system_folder / "ZAV" / zavdemo::demo_extra_file_name(1);
    std::vector<double> copy_time, cp_time, durable_cp_time;
    for (int i = 0; i < large_rounds; ++i) {
        double t_small = 0, t_big = 0;
        if (!timed_run(small, nullptr, &t_small) || !timed_run(big, nullptr, &t_big)) return 1;
        copy_time.push_back(t_big - t_small);
        fs::remove(big.disk);  // its 128 MiB go back before cp writes as many
        fs::remove(work / "cp-big.bin");
        Child c = run({"cp", big_file.string(), (work / "cp-big.bin").string()});
        if (c.status != 0) return fail("cp of the large file failed");
        cp_time.push_back(c.seconds);
        // What the run's flush of its image costs cp, for reference.
        Child s = run({"sync", (work / "cp-big.bin").string()});
        if (s.status != 0) return fail("sync of the copied file failed");
        durable_cp_time.push_back(c.seconds + s.seconds);
        fs::remove(work / "cp-big.bin");
    }
    std::printf("a 128 MiB file copied into a 2 GB image, %d rounds\n", large_rounds);
    figure_line("quarndel, the copy's share of the run", figures_of(copy_time), 1e3, "ms");
    figure_line("cp of the file", figures_of(cp_time), 1e3, "ms");
    all_met &= goal_line("throughput, quarndel / cp", figures_of(ratios(cp_time, copy_time)), Goal::at_least, 0.5);
    figure_line("cp of the file, then sync of it", figures_of(durable_cp_time), 1e3, "ms");
    figure_line("throughput, quarndel / (cp, sync)", figures_of(ratios(durable_cp_time, copy_time)), 1, "");

    std::printf("%s\n", all_met ? "every goal met" : "some goals NOT MET");
    return 0;
}
