// Real drives, timed two ways.
//  - On the test drive's model of a 3.5-inch 1.44 MB drive (simulated drive
//    time, whatever the machine does meanwhile): a verified TYPE=VTS run onto
//    a blank diskette and onto a formatted empty one, each against the floor
//    of the same run; beside it the way through an image file: the finished
//    image written with dd oflag=direct and read back with dd iflag=direct.
//  - On a plain loop device (the kernel's own path, wall time): the same run
//    against the run onto an image file; its system calls (fcntl, fdatasync);
//    device requests per copied file beyond its data's own; 10,000 extra
//    files onto a 64 MB device against the image run; peak memory.
// Prints figures; asserts nothing. Needs root, loop devices and /dev/fuse.
//
//   devices_bench [ROUNDS] [FILES]     (default 5 rounds, 10000 files)
//   BENCH_QUARNDEL=/path/to/quarndel   measures another build of the program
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
#include "support/loop_device.h"
#include "support/test_drive.h"

namespace {

using namespace bench;

constexpr std::uint64_t diskette_bytes = std::uint64_t{zavdemo::diskette_kib} * 1024;
constexpr unsigned disk_kib = 64 * 1024;

std::string program() {
    const char* other = std::getenv("BENCH_QUARNDEL");
    return other != nullptr && *other != '\0' ? other : QUARNDEL_BINARY;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "devices_bench: %s\n", what.c_str());
    return 1;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Machine {
    fs::path dir;
    Env env;
    std::vector<std::string> argv;
    fs::path target;  // the image the target drive holds (or the device is over)
    std::uint64_t target_bytes = 0;
};

// The demo machine; with files > 0 the advanced one whose firmware list
// names that many extra 2 KiB files, onto a blank 64 MB fixed disk E:.
bool make_machine(const fs::path& dir, unsigned files, Machine* m) {
    zavdemo::DemoOptions options;
    if (files > 0) {
        options.firmware = zavdemo::Firmware::advanced;
        options.extra_firmware_files = files;
        options.extra_file_bytes = 2048;
        options.hard_disk = zavdemo::HardDisk::blank;
        options.hard_disk_kib = disk_kib;
    }
    std::string error;
    if (!zavdemo::make_demo_machine(dir.string(), options, &error)) return false;
    std::ofstream(dir / "script.txt") << (files > 0 ? "key F\n" : "key enter\n");
    m->dir = dir;
    m->env = {{"ZAV_MACHINE", (dir / zavdemo::machine_file).string()}, {"ZAV_SCRIPT", (dir / "script.txt").string()}};
    m->argv = {program(), "SOURCE=D:\\INSTALL"};
    if (files > 0) {
        m->argv.push_back("TARGET=E");
        m->target = dir / zavdemo::hard_disk_image;
        m->target_bytes = std::uint64_t{disk_kib} * 1024;
    } else {
        m->argv.insert(m->argv.begin() + 1, "TYPE=VTS");
        m->target = dir / zavdemo::target_image;
        m->target_bytes = diskette_bytes;
    }
    return true;
}

// The machine's target drive holds the device instead of its image.
bool name_device(const Machine& m, const std::string& device) {
    const fs::path ini = m.dir / zavdemo::machine_file;
    std::string text = read_all(ini);
    const std::string image = m.target.filename().string();
    const std::string line = "medium    = " + image;
    std::size_t at = text.find(line);
    if (at == std::string::npos) return false;
    text.replace(at, line.size(), "medium    = " + device);
    std::ofstream(ini, std::ios::trunc) << text;
    return true;
}

std::string ms_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000);
    return text;
}

// The figures of one run on the model.
struct ModelRun {
    double ms = 0, floor_ms = 0;
    std::uint64_t reads = 0, writes = 0;
    std::vector<std::uint8_t> left;
};

// With BENCH_REQUESTS set, every request of the run with what it cost on
// the model, for finding where a run's drive time goes.
void print_requests(const std::vector<qtest::TestDrive::Request>& log) {
    qtest::DisketteModel model;
    for (const qtest::TestDrive::Request& r : log) {
        const double before = model.milliseconds();
        model.request(r.first, r.count);
        std::printf("    %s %5llu +%-4llu %8.1f ms\n", r.write ? "write" : "read ",
                    static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.count),
                    model.milliseconds() - before);
    }
}

bool model_run(const Machine& m, qtest::TestDrive& drive, bool formats, ModelRun* out) {
    drive.reset_counts();
    Child c = run(m.argv, m.env);
    if (c.status != 0) return false;
    if (std::getenv("BENCH_REQUESTS") != nullptr) print_requests(drive.requests());
    qtest::TestDrive::Counts counts = drive.counts();
    out->ms = counts.milliseconds;
    out->reads = counts.reads;
    out->writes = counts.writes;
    out->left = drive.contents();
    std::uint64_t data_start = 0;
    std::vector<bool> used = qtest::used_sectors(out->left, &data_start);
    if (used.empty()) return false;
    out->floor_ms = qtest::floor_milliseconds(used, data_start, formats);
    return true;
}

// The files a run copied onto its target: the copy lines of its trace.
long copies_in(const fs::path& trace) {
    std::istringstream lines(read_all(trace));
    std::string line;
    long n = 0;
    while (std::getline(lines, line))
        if (line.rfind("copy ", 0) == 0 && line.size() > 2 && line.compare(line.size() - 2, 2, " 0") == 0) ++n;
    return n;
}

// Zeros over the whole file, in place: a loop device stays bound to it.
void clear_in_place(const fs::path& path, std::uint64_t bytes) {
    std::ofstream clear(path, std::ios::binary | std::ios::in | std::ios::out);
    std::vector<char> zeros(1024 * 1024, 0);
    for (std::uint64_t at = 0; at < bytes; at += zeros.size())
        clear.write(zeros.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(zeros.size(), bytes - at)));
}

// Wall time of runs of one machine onto its image and onto a loop device
// over the same image, interleaved.
bool loop_against_image(const Machine& on_image, const Machine& on_device, int rounds, std::vector<double>* image_s,
                        std::vector<double>* device_s) {
    for (int i = 0; i < rounds; ++i) {
        zero_image(on_image.target, on_image.target_bytes);
        Child a = run(on_image.argv, on_image.env);
        clear_in_place(on_device.target, on_device.target_bytes);
        Child b = run(on_device.argv, on_device.env);
        if (a.status != 0 || b.status != 0) return false;
        image_s->push_back(a.seconds);
        device_s->push_back(b.seconds);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const unsigned many = argc > 2 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2]))) : 10000;
    Scratch scratch("qdl-devices");
    const fs::path& work = scratch.path;
    bool all_met = true;
    std::printf("program: %s\n", program().c_str());

    // ---- On the model of a 3.5-inch drive ---------------------------------
    const std::string no_drive = qtest::TestDrive::unavailable();
    if (!no_drive.empty()) {
        std::printf("timing model: skipped, %s\n", no_drive.c_str());
    } else {
        Machine vts;
        if (!make_machine(work / "model", 0, &vts)) return fail("the demo machine could not be made");
        zero_image(vts.target, diskette_bytes);
        qtest::TestDrive drive(vts.target.string());
        if (!drive.ready()) return fail("the test drive: " + drive.error());
        if (!name_device(vts, drive.device())) return fail("the demo machine file changed");
        ModelRun blank, formatted;
        if (!model_run(vts, drive, true, &blank)) return fail("the run onto the blank test drive failed");
        // The same diskette formatted and empty: the run finds it so, and
        // does not format again.
        {
            const fs::path empty = work / "empty.img";
            Child z = run({ZAVIMG_BINARY, "create", "--force", empty.string(), "1440"});
            if (z.status != 0) return fail("zavimg create failed");
            drive.change_diskette(empty.string());
        }
        if (!model_run(vts, drive, false, &formatted)) return fail("the run onto the formatted test drive failed");
        std::printf("TYPE=VTS, verified, on the model of a 3.5-inch 1.44 MB drive (simulated drive time)\n");
        std::printf("  onto a blank diskette:          %s, %llu reads, %llu writes; floor %s\n", ms_text(blank.ms).c_str(),
                    static_cast<unsigned long long>(blank.reads), static_cast<unsigned long long>(blank.writes),
                    ms_text(blank.floor_ms).c_str());
        all_met &= goal_value("blank diskette, run / floor", blank.ms / blank.floor_ms, Goal::at_most, 2.0);
        std::printf("  onto a formatted empty one:     %s, %llu reads, %llu writes; floor %s\n",
                    ms_text(formatted.ms).c_str(), static_cast<unsigned long long>(formatted.reads),
                    static_cast<unsigned long long>(formatted.writes), ms_text(formatted.floor_ms).c_str());
        all_met &= goal_value("formatted empty diskette, run / floor", formatted.ms / formatted.floor_ms, Goal::at_most,
                              2.5);
        // The other way: the run onto an image file (no drive time), then
        // the whole image onto the diskette and back.
        {
            const fs::path finished = work / "finished.img";
            std::ofstream(finished, std::ios::binary)
                .write(reinterpret_cast<const char*>(blank.left.data()), static_cast<std::streamsize>(blank.left.size()));
            drive.change_diskette(finished.string());
            drive.reset_counts();
            Child w = run({"dd", "if=" + finished.string(), "of=" + drive.device(), "bs=1440k", "oflag=direct",
                           "conv=notrunc,fsync", "status=none"});
            Child r = run({"dd", "if=" + drive.device(), "of=" + (work / "back.img").string(), "bs=1440k",
                           "iflag=direct", "status=none"});
            const qtest::TestDrive::Counts dd = drive.counts();
            const bool same = read_all(finished) == read_all(work / "back.img");
            if (w.status != 0 || r.status != 0 || !same) return fail("dd onto the test drive and back failed");
            std::printf("  the image-file way: dd oflag=direct of the whole image, read back: %s, %llu requests\n",
                        ms_text(dd.milliseconds).c_str(), static_cast<unsigned long long>(dd.reads + dd.writes));
            const double ratio = blank.ms / dd.milliseconds;
            std::printf("  the direct run onto a blank diskette takes %.2fx the image-file way%s\n", ratio,
                        ratio > 1 ? ": it scans the surface (a third of its floor) and seeks between data, FAT and"
                                    " directory for every file, where dd streams cylinder after cylinder; only"
                                    " holding the whole volume's tables until the end would close the gap, and that"
                                    " breaks the rule that a copy is on the diskette when it returns"
                                  : "");
        }
    }

    // ---- On a plain loop device -------------------------------------------
    const std::string no_loop = qtest::LoopDevice::unavailable();
    if (!no_loop.empty()) {
        std::printf("loop devices: skipped, %s\n", no_loop.c_str());
        std::printf("%s\n", all_met ? "every goal printed met" : "some goals NOT MET");
        return 0;
    }
    Machine vts_image, vts_device;
    if (!make_machine(work / "vts-image", 0, &vts_image) || !make_machine(work / "vts-device", 0, &vts_device))
        return fail("the demo machines could not be made");
    zero_image(vts_device.target, diskette_bytes);
    qtest::LoopDevice loop(vts_device.target.string());
    if (!loop.attached()) return fail("no loop device: " + loop.error());
    if (!name_device(vts_device, loop.path())) return fail("the demo machine file changed");
    malloc_trim(0);
    std::vector<double> image_s, device_s;
    if (!loop_against_image(vts_image, vts_device, rounds, &image_s, &device_s)) return fail("a 1.44 MB run failed");
    std::printf("TYPE=VTS, verified, onto a 1.44 MB loop device and onto the image file (%d rounds)\n", rounds);
    figure_line("onto the image file", figures_of(image_s), 1e3, "ms");
    figure_line("onto the loop device", figures_of(device_s), 1e3, "ms");
    all_met &= goal_line("loop device / image file", figures_of(ratios(device_s, image_s)), Goal::at_most, 12);

    std::string table;
    clear_in_place(vts_device.target, diskette_bytes);
    long calls = system_calls(vts_device.argv, vts_device.env, &table);
    if (calls < 0) {
        std::printf("  system calls: strace not installed or the run failed\n");
    } else {
        std::printf("  system calls of the device run: %ld (pread64 %ld, pwrite64 %ld, fcntl %ld, fdatasync %ld)\n", calls,
                    calls_in_table(table, "pread64"), calls_in_table(table, "pwrite64"), calls_in_table(table, "fcntl"),
                    calls_in_table(table, "fdatasync"));
        // The run onto the image makes the same few (the standard handles'):
        // none of them is the device's.
        std::string image_table;
        zero_image(vts_image.target, diskette_bytes);
        system_calls(vts_image.argv, vts_image.env, &image_table);
        all_met &= goal_value("fcntl calls beyond the image run's",
                              static_cast<double>(calls_in_table(table, "fcntl") - calls_in_table(image_table, "fcntl")),
                              Goal::at_most, 0);
        // One key wait (the target's), the end, and each eject: here two.
        all_met &= goal_value("fdatasync calls (the flush points: the key wait and the end)",
                              static_cast<double>(calls_in_table(table, "fdatasync")), Goal::at_most, 2);
    }
    {
        int status = -1;
        clear_in_place(vts_device.target, diskette_bytes);
        long kib = peak_kib(vts_device.argv, vts_device.env, &status);
        if (kib < 0 || status != 0) std::printf("  peak memory: could not be measured\n");
        else all_met &= goal_value("peak memory onto the device", static_cast<double>(kib), Goal::at_most, 4096, " KiB");
    }
    // Requests a copied file costs, counted where they arrive: on the test
    // drive, which passes every request of its loop device on whole.
    if (no_drive.empty()) {
        Machine counted;
        if (!make_machine(work / "counted", 0, &counted)) return fail("the demo machine could not be made");
        zero_image(counted.target, diskette_bytes);
        qtest::TestDrive drive(counted.target.string());
        if (!drive.ready() || !name_device(counted, drive.device())) return fail("the test drive: " + drive.error());
        drive.reset_counts();
        Env traced = counted.env;
        traced["ZAV_TRACE"] = (work / "counted-trace.txt").string();
        if (run(counted.argv, traced).status != 0) return fail("the counted run failed");
        std::uint64_t data_start = 0;
        const std::vector<bool> used = qtest::used_sectors(drive.contents(), &data_start);
        const long files = copies_in(work / "counted-trace.txt");
        std::uint64_t system = 0, data = 0;
        for (const auto& r : drive.requests()) ++(r.first + r.count <= data_start ? system : data);
        std::printf("  device requests: %llu to the system area, %llu to the data area, %ld files copied\n",
                    static_cast<unsigned long long>(system), static_cast<unsigned long long>(data), files);
        if (files > 0)
            all_met &= goal_value("requests per copied file beyond its data's own (system area)",
                                  static_cast<double>(system) / static_cast<double>(files), Goal::at_most, 8);
    }

    Machine many_image, many_device;
    if (!make_machine(work / "many-image", many, &many_image) || !make_machine(work / "many-device", many, &many_device))
        return fail("the machines with many files could not be made");
    zero_image(many_device.target, many_device.target_bytes);
    qtest::LoopDevice big(many_device.target.string());
    if (!big.attached()) return fail("no loop device: " + big.error());
    if (!name_device(many_device, big.path())) return fail("the demo machine file changed");
    malloc_trim(0);
    image_s.clear();
    device_s.clear();
    const int many_rounds = std::max(1, rounds / 2);
    if (!loop_against_image(many_image, many_device, many_rounds, &image_s, &device_s))
        return fail("a run with many files failed");
    std::printf("%u extra files onto a 64 MB loop device and onto the image file (%d rounds)\n", many, many_rounds);
    figure_line("onto the image file", figures_of(image_s), 1e3, "ms");
    figure_line("onto the loop device", figures_of(device_s), 1e3, "ms");
    all_met &= goal_line("loop device / image file", figures_of(ratios(device_s, image_s)), Goal::at_most, 30);

    std::printf("%s\n", all_met ? "every goal printed met" : "some goals NOT MET");
    return 0;
}
