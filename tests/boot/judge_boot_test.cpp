// Boots under other PC firmware than QEMU's: each image is booted in QEMU's
// own PC first, whose COM1 bytes must say what the image should (the
// loader's whole listing, or the boot record's one line); then under the
// judge, whose COM1 bytes must be the same, byte for byte. The images are
// what users boot: the diskette of each system type and the fixed disk a
// run of quarndel wrote, a target the run only formatted, one with two
// named files taken away, the boot record's own failures, and a volume on
// a partition of a disk with a master boot record (hidden sectors).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "boot_harness.h"
#include "system_run.h"

namespace {

using namespace boottest;
using zavdemo::Firmware;
using zavdemo::RunningConfig;

enum class Image {
    run_target,     // what the run of system wrote
    formatted_only, // a run without KELPWARD.COM: formatted, never made a system disk
    files_taken,    // a finished VTS diskette without two files CONFIG.SYS names
    no_loader,      // the boot code on a diskette without ZAVLDR
    loader_64kib,   // a ZAVLDR of 64 KiB: the record's read error
    partition,      // a FAT16 volume on the disk's first partition, from sector 2048
};

struct JudgedCase {
    const char* name;
    Image image;
    SystemCase system;  // for the images a run makes
};
void PrintTo(const JudgedCase& c, std::ostream* os) { *os << c.name; }

const SystemCase basic_diskette = {"BasicSourceDiskette", {"SOURCE=D:\\INSTALL"}, "key enter\n", false,
                                   Firmware::basic, RunningConfig::standard};
const SystemCase vts_diskette = {"VtsSourceDiskette", {"TYPE=VTS", "SOURCE=D:\\INSTALL"}, "key enter\n", false,
                                 Firmware::basic, RunningConfig::standard};

const JudgedCase judged_cases[] = {
    {"BasicDiskette", Image::run_target, basic_diskette},
    {"GxDiskette", Image::run_target,
     {"GxSourceDiskette", {"TYPE=GX", "SOURCE=D:\\INSTALL"}, "key enter\n", false, Firmware::advanced,
      RunningConfig::serial_mouse}},
    {"VtsDiskette", Image::run_target, vts_diskette},
    {"FixedDisk", Image::run_target,
     {"BasicSourceHardDisk", {"SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n", true, Firmware::basic,
      RunningConfig::standard}},
    {"FormattedOnly", Image::formatted_only, basic_diskette},
    {"TwoFilesTaken", Image::files_taken, vts_diskette},
    {"NoLoader", Image::no_loader, {}},
    {"LoaderOf64KiB", Image::loader_64kib, {}},
    {"VolumeOnAPartition", Image::partition, {}},
};

const char* const short_config =
    "PROTSHELL=\\ZAV\\CMD.EXE\r\n"
    "IFS=\\ZAV\\HPFS.IFS /CACHE:64\r\n"
    "BASEDEV=DISK01.ADD\r\n"
    "COUNTRY=001,\\COUNTRY.SYS\r\n"
    "SET KEYS=ON\r\n";

// An image and what QEMU's COM1 must show of it.
struct Prepared {
    std::string image;
    Bus bus = Bus::diskette;
    std::string last_line;
    std::vector<std::string> config;  // a loader's listing: CONFIG.SYS and the report
    std::vector<std::string> report;
    std::vector<std::string> lines;   // else exactly these lines
};

class JudgedBoot : public ::testing::TestWithParam<std::tuple<JudgedCase, Judge>> {
protected:
    // Empty when the image is ready, else what went wrong.
    std::string prepare(const JudgedCase& c, Prepared* p) {
        if (c.image == Image::run_target || c.image == Image::formatted_only || c.image == Image::files_taken) {
            run_ = std::make_unique<SystemRun>(c.system, "", c.image == Image::formatted_only);
            if (!run_->ready()) return "no demo machine";
            const int wanted = c.image == Image::formatted_only ? 6 : 0;
            if (run_->result().exit_code != wanted)
                return "the run ended with " + std::to_string(run_->result().exit_code) + ": " + run_->result().err;
            p->image = run_->image();
            p->bus = run_->bus();
            if (c.image == Image::formatted_only) {
                p->lines = {not_system_line, next_device_line};
                p->last_line = next_device_line;
                return "";
            }
            const std::string config = run_->config();
            std::map<std::string, std::string> taken;
            if (c.image == Image::files_taken) {
                taken = {{"\\ZAV\\MOUSE.SYS", "missing"}, {"\\ZAV\\DLL\\BVHVGA.DLL", "missing"}};
                for (const char* target : {"::ZAV/MOUSE.SYS", "::ZAV/DLL/BVHVGA.DLL"}) {
                    std::string rc = delete_in(p->image, target);
                    if (!rc.empty()) return rc;
                }
            }
            p->config = text_lines(config);
            p->report = expected_report(named_files(config), taken);
            p->last_line = loader_end_line;
            return "";
        }
        const std::string loader = loader_bytes();
        if (loader.empty()) return "no demo loader at " ZAVLDR_BINARY;
        const std::string loader_file = dir_.path("ZAVLDR");
        if (c.image == Image::partition) {
            // mkfs.fat writes the hidden sectors (-h); the boot code goes in
            // as KELPWARD.COM writes it.
            const std::string volume = dir_.path("volume.img");
            std::string out;
            if (qtest::run_command({"mkfs.fat", "-F", "16", "-h", "2048", "-g", "16/63", "-n", "PARTED", "-C", volume,
                                    "32768"},
                                   &out) != 0)
                return "mkfs.fat failed: " + out;
            std::string rc = put_boot_code(volume);
            qtest::write_host_file(loader_file, loader);
            if (rc.empty()) rc = copy_in(volume, loader_file, "::ZAVLDR");
            qtest::write_host_file(dir_.path("CONFIG.SYS"), short_config);
            if (rc.empty()) rc = copy_in(volume, dir_.path("CONFIG.SYS"), "::CONFIG.SYS");
            if (rc.empty()) rc = put_named_files(volume, dir_.dir(), named_files(short_config));
            p->image = dir_.path("disk.img");
            if (rc.empty()) rc = make_partitioned_disk(p->image, 64 * 1024 * 1024, volume, 2048, 0x06);
            p->bus = Bus::hard_disk;
            p->config = text_lines(short_config);
            p->report = expected_report(named_files(short_config));
            p->last_line = loader_end_line;
            return rc;
        }
        p->image = dir_.path("diskette.img");
        std::string rc = make_sparse_file(p->image, 1440 * 1024);
        if (rc.empty()) rc = host_format(p->image, "JUDGED");
        if (rc.empty()) rc = host_install_boot_code(p->image);
        if (rc.empty() && c.image == Image::loader_64kib) {
            qtest::write_host_file(loader_file, loader + qtest::pattern_bytes(65536 - loader.size(), 5));
            rc = copy_in(p->image, loader_file, "::ZAVLDR");
        }
        p->last_line = c.image == Image::no_loader ? "ZAV boot: no ZAVLDR" : "ZAV boot: disk read error";
        p->lines = {p->last_line};
        return rc;
    }

    qtest::ScratchDir dir_{"zavjudge"};
    std::unique_ptr<SystemRun> run_;
};

TEST_P(JudgedBoot, Com1IsQemusByteForByte) {
    const auto& [c, judge] = GetParam();
    std::string skip = system_skip_reason();
    if (skip.empty()) skip = missing_tools({"mkfs.fat"});
    if (skip.empty()) skip = judge_missing(judge);
    if (!skip.empty()) GTEST_SKIP() << skip;

    Prepared p;
    ASSERT_EQ(prepare(c, &p), "");
    BootResult qemu = boot_under(Judge::qemu, p.image, p.bus, dir_.path("qemu"), p.last_line);
    ASSERT_TRUE(qemu.stopped) << "QEMU never showed \"" << p.last_line << "\"" << shown(qemu);
    if (p.lines.empty()) {
        ASSERT_EQ(check_loader_output(qemu, p.config, p.report), "");
    } else {
        ASSERT_EQ(qemu.lines, p.lines) << shown(qemu);
    }

    BootResult judged = boot_under(judge, p.image, p.bus, dir_.path("judged"), p.last_line);
    ASSERT_TRUE(judged.started) << judge_name(judge) << " could not be started: " << judged.command;
    EXPECT_TRUE(judged.stopped) << judge_name(judge) << " never showed \"" << p.last_line << "\"" << shown(judged);
    EXPECT_TRUE(judged.serial == qemu.serial) << judge_name(judge) << "'s COM1 is not QEMU's:" << shown(judged)
                                              << "QEMU's:" << shown(qemu);
}

INSTANTIATE_TEST_SUITE_P(Images, JudgedBoot,
                         ::testing::Combine(::testing::ValuesIn(judged_cases),
                                            ::testing::Values(Judge::qemu_isa_486, Judge::bochs, Judge::dosbox)),
                         [](const ::testing::TestParamInfo<std::tuple<JudgedCase, Judge>>& info) {
                             std::string judge = judge_name(std::get<1>(info.param));
                             judge.erase(std::remove(judge.begin(), judge.end(), ' '), judge.end());
                             return std::string(std::get<0>(info.param).name) + "Under" + judge;
                         });

}  // namespace
