// Whole runs of the real quarndel onto real drives: the demo machine with
// its target diskette behind a loop device the test attaches itself. The
// device is judged by fsck.fat, mtools and QEMU, and by its bytes where the
// run must leave it alone. Skipped, with the reason, without root or loop
// devices.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "demo/generator/demo_machine.h"
#include "device_test_support.h"
#include "support/machine_fixture.h"

namespace {

using namespace devtest;
namespace fs = std::filesystem;

constexpr std::size_t diskette_bytes = 1440 * 1024;
constexpr const char* demo_target_line = "medium    = target.img";

// The demo machine whose drive A: holds a loop device over target.img
// (blank, unless a test puts something else there first).
class DemoOnLoop : public ::testing::Test {
protected:
    void SetUp() override {
        DEVTEST_REQUIRE_LOOP_DEVICES();
        std::string error;
        ASSERT_TRUE(zavdemo::make_demo_machine(machine.dir(), {}, &error)) << error;
    }

    // Attaches target.img and names the device as drive A:'s medium.
    void attach_target(bool read_only = false, unsigned block_bytes = 0) {
        if (attach(machine.path(zavdemo::target_image), read_only, block_bytes)) name_in_drive_a(loop->path());
    }
    // A loop device over the image; the test is skipped (the caller then
    // returns) where none can be attached, as in a container without them.
    bool attach(const std::string& image, bool read_only = false, unsigned block_bytes = 0) {
        loop = std::make_unique<qtest::LoopDevice>(image, read_only, block_bytes);
        if (loop->attached()) return true;
        [this] { GTEST_SKIP() << "no loop device could be attached here: " << loop->error(); }();
        return false;
    }
    void name_in_drive_a(const std::string& medium) {
        std::string ini = machine.read_file(zavdemo::machine_file);
        std::size_t at = ini.find(demo_target_line);
        ASSERT_NE(at, std::string::npos) << "the demo machine file changed:\n" << ini;
        ini.replace(at, std::string(demo_target_line).size(), "medium    = " + medium);
        machine.write_file(zavdemo::machine_file, ini);
    }
    qtest::RunResult run(const std::string& script, const std::string& fault = "") {
        qtest::RunOptions options;
        options.args = {"TYPE=VTS", "SOURCE=D:\\INSTALL"};
        options.script = script;
        options.fault = fault;
        return machine.run(options);
    }
    std::string target_bytes() { return device_bytes(loop->path(), diskette_bytes); }
    bool attached() const { return loop && loop->attached(); }

    qtest::Machine machine;
    std::unique_ptr<qtest::LoopDevice> loop;
};

TEST_F(DemoOnLoop, VtsRunOntoTheDeviceLeavesAVolumeFsckAndMtoolsAccept) {
    attach_target();
    if (!attached()) return;
    qtest::RunResult r = run("key enter\n");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    EXPECT_TRUE(r.traced("exec FORMAT.COM \"A: /FS:FAT /ONCE /V:QUARNDEL\" 0 0"));

    if (!qtest::have_program("fsck.fat") || !qtest::have_program("mcopy"))
        GTEST_SKIP() << "dosfstools and mtools judge the device (apt-get install dosfstools mtools)";
    std::string report;
    EXPECT_TRUE(fsck_clean(loop->path(), &report)) << report;
    const std::string copy = machine.path("CONFIG.target");
    ASSERT_EQ(qtest::run_command({"mcopy", "-n", "-i", loop->path(), "::CONFIG.SYS", copy}, &report,
                                 boottest::mtools_checked),
              0)
        << report;
    EXPECT_GT(boottest::text_lines(qtest::read_host_file(copy)).size(), 10u);
    ASSERT_EQ(qtest::run_command({"mdir", "-i", loop->path(), "::ZAV/DLL"}, &report, boottest::mtools_checked), 0)
        << report;
    EXPECT_NE(report.find("VTSDESK  DLL"), std::string::npos) << report;
}

// A device of 4 KiB logical blocks under a volume of 512-byte sectors: every
// transfer goes in whole blocks, the parts a sector does not cover read first.
TEST_F(DemoOnLoop, VtsRunOntoADeviceOfFourKilobyteBlocksIsCleanToo) {
    attach_target(false, 4096);
    if (!attached()) return;
    qtest::RunResult r = run("key enter\n");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat judges the device (apt-get install dosfstools)";
    std::string report;
    EXPECT_TRUE(fsck_clean(loop->path(), &report)) << report;
}

TEST_F(DemoOnLoop, VtsRunOntoTheDeviceBootsInQemu) {
    std::string missing = boottest::missing_tools({"qemu-system-i386", "mcopy"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!zavdemo::demo_loader_present({})) GTEST_SKIP() << "the demo loader was not assembled (nasm missing?)";
    attach_target();
    if (!attached()) return;
    qtest::RunResult r = run("key enter\n");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    const std::string copy = machine.path("CONFIG.target");
    std::string report;
    ASSERT_EQ(qtest::run_command({"mcopy", "-n", "-i", loop->path(), "::CONFIG.SYS", copy}, &report,
                                 boottest::mtools_checked),
              0)
        << report;
    boottest::BootResult boot =
        boottest::boot_image(loop->path(), boottest::Bus::diskette, machine.path("serial.txt"));
    const std::string config = qtest::read_host_file(copy);
    EXPECT_EQ(boottest::check_loader_output(boot, boottest::text_lines(config),
                                            boottest::expected_report(boottest::named_files(config))),
              "");
    EXPECT_EQ(boot.exit_status, boottest::exit_all_present) << boottest::shown(boot);
}

// Without SOURCE=: the installation diskettes, then the device put into the
// same drive by the script, as a person changes diskettes.
TEST_F(DemoOnLoop, DeviceInsertedAfterTheInstallationDiskettesBecomesTheTarget) {
    if (!attach(machine.path(zavdemo::target_image))) return;
    qtest::RunOptions options;
    options.script = "insert A: disk0.img\nkey enter\ninsert A: disk1.img\nkey enter\ninsert A: " + loop->path() +
                     "\nkey enter\n";
    qtest::RunResult r = machine.run(options);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    EXPECT_TRUE(r.traced("insert A: " + loop->name()));
    EXPECT_TRUE(r.traced("exec FORMAT.COM \"A: /FS:FAT /ONCE /V:QUARNDEL\" 0 0"));
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat judges the device (apt-get install dosfstools)";
    std::string report;
    EXPECT_TRUE(fsck_clean(loop->path(), &report)) << report;
}

TEST_F(DemoOnLoop, ReadOnlyDeviceWithAnEmptyVolumeFailsTheWriteProbeAndStaysAsItWas) {
    fs::remove(machine.path(zavdemo::target_image));
    machine.make_image(zavdemo::target_image, 1440, "EMPTY");
    attach_target(true);
    if (!attached()) return;
    const std::string before = target_bytes();
    ASSERT_EQ(before.size(), diskette_bytes);
    qtest::RunResult r = run("");
    EXPECT_EQ(r.exit_code, 13) << r.err << r.screen_text();
    EXPECT_TRUE(r.traced("mkdir A:\\QDL_KAK 19"));
    EXPECT_TRUE(target_bytes() == before) << "the read-only device changed";
}

struct HeldCase {
    const char* name;
    Holder::Kind kind;
    const char* why;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class DeviceHeldElsewhere : public DemoOnLoop, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(DeviceHeldElsewhere, IsRefusedBeforeTheProgramStartsAndLeftUnchanged) {
    attach_target();
    if (!attached()) return;
    Holder holder(loop->path(), GetParam().kind);
    ASSERT_TRUE(holder.holding());
    qtest::RunResult r = run("key enter\n");
    EXPECT_EQ(r.exit_code, 125);
    EXPECT_NE(r.err.find("zav host: drive A: " + loop->path() + " (1440 KB) " + GetParam().why), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was written to it"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_TRUE(r.trace.empty()) << "the program started";
    EXPECT_TRUE(target_bytes() == std::string(diskette_bytes, '\0'));
}

const HeldCase held_cases[] = {
    {"OpenedExclusively", Holder::Kind::exclusive, "is in use"},
    {"Locked", Holder::Kind::flock, "is locked by another program"},
};
INSTANTIATE_TEST_SUITE_P(Holders, DeviceHeldElsewhere, ::testing::ValuesIn(held_cases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST_F(DemoOnLoop, DeviceTheUserMayNotWriteIsRefusedWithWhatItNeeds) {
    const std::string setpriv = qtest::find_program("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) runs the program as an unprivileged user";
    attach_target();
    if (!attached()) return;
    // Root's alone, as a device node the user has no group rights on; its
    // mode is put back however the test ends.
    struct stat node {};
    ASSERT_EQ(::stat(loop->path().c_str(), &node), 0);
    struct ModeBack {
        std::string path;
        mode_t mode;
        ~ModeBack() { ::chmod(path.c_str(), mode); }
    } mode_back{loop->path(), node.st_mode & 07777};
    ASSERT_EQ(::chmod(loop->path().c_str(), 0600), 0);
    // The unprivileged user must reach the machine file: its folder is
    // opened to others, the folders above must be open already.
    for (fs::path p = fs::path(machine.dir()).parent_path(); p != p.root_path(); p = p.parent_path())
        if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << p << " is closed to other users, so the unprivileged run cannot reach the machine";
    fs::permissions(machine.dir(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    qtest::Command command;
    command.argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", QUARNDEL_BINARY};
    command.env = {{"ZAV_MACHINE", machine.path(zavdemo::machine_file)}};
    command.out_path = machine.path("denied.out");
    command.err_path = machine.path("denied.err");
    qtest::Ended ended = qtest::run_process(command, 60);
    const std::string err = qtest::read_host_file(command.err_path);
    EXPECT_EQ(ended.status, 125) << err;
    EXPECT_NE(err.find("zav host: drive A: " + loop->path() + " (1440 KB) needs read-write access"), std::string::npos)
        << err;
    EXPECT_NE(err.find("disk or floppy group"), std::string::npos) << err;
}

// What a device holds that a target must not: a user's disk named by mistake.
struct ContentCase {
    const char* name;
    std::uint64_t size;
    void (*fill)(std::string& start);  // the first bytes of the backing file
    const char* why;
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class DeviceContentRefused : public DemoOnLoop, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(DeviceContentRefused, EndsTheRunBeforeItStartsAndNamesWhy) {
    const ContentCase& c = GetParam();
    const std::string backing = machine.path("stick.img");
    std::string start(64 * 1024, '\0');
    c.fill(start);
    qtest::write_host_file(backing, start);
    fs::resize_file(backing, c.size);
    if (!attach(backing)) return;
    name_in_drive_a(loop->path());
    qtest::RunResult r = run("key enter\n");
    EXPECT_EQ(r.exit_code, 125);
    EXPECT_NE(r.err.find("zav host: drive A: " + loop->path()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_TRUE(device_bytes(loop->path(), start.size()) == start) << "the device changed";
    EXPECT_EQ(fs::file_size(backing), c.size);
}

const ContentCase content_cases[] = {
    {"PartitionTable", 64ull << 20,
     [](std::string& s) {
         s[446] = static_cast<char>(0x80);
         s[446 + 4] = 0x06;
         s[446 + 8] = 0x08;    // from sector 2048
         s[446 + 13] = 0x01;   // 65536 sectors
         s[510] = 0x55;
         s[511] = static_cast<char>(0xAA);
     },
     "(64.0 MB) holds an MBR partition table"},
    {"ExtFileSystem", 16ull << 20,
     [](std::string& s) {
         s[1080] = 0x53;
         s[1081] = static_cast<char>(0xEF);
     },
     "(16.0 MB) holds an ext2/ext3/ext4 file system"},
    {"LargerThanTwoGigabytes", 3ull << 30, [](std::string&) {}, "(3.0 GB) is larger than 2 GB"},
};
INSTANTIATE_TEST_SUITE_P(Contents, DeviceContentRefused, ::testing::ValuesIn(content_cases),
                         [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

TEST_F(DemoOnLoop, BusyDevicePutInMidRunIsNotTakenAndTheDriveStaysNotReady) {
    const std::string busy_backing = machine.path("busy.img");
    qtest::write_host_file(busy_backing, std::string(diskette_bytes, '\0'));
    if (!attach(busy_backing)) return;
    name_in_drive_a("empty.img");  // nothing in A: at start
    Holder holder(loop->path(), Holder::Kind::exclusive);
    ASSERT_TRUE(holder.holding());

    qtest::RunResult r = run("insert A: " + loop->path() + "\nkey enter\ninsert A: target.img\nkey enter\n");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    const std::string refused = "insert A: " + loop->name() + " not taken: " + loop->path() + " (1440 KB) is in use";
    auto at = std::find_if(r.trace.begin(), r.trace.end(),
                           [&](const std::string& line) { return line.rfind(refused, 0) == 0; });
    ASSERT_NE(at, r.trace.end()) << "no trace line says why the busy device was not taken";
    auto label = std::find_if(at, r.trace.end(), [](const std::string& line) { return line.rfind("label A:", 0) == 0; });
    ASSERT_NE(label, r.trace.end());
    EXPECT_EQ(*label, "label A: 21");
    EXPECT_TRUE(device_bytes(loop->path(), diskette_bytes) == std::string(diskette_bytes, '\0'));
}

// Counting of the unreadable fault (each block read from the device counts,
// from the program's start): 1 is the first block, read afresh when the
// insertion wait's key comes; 2 to 34 the read-back of what the formatter
// writes before the data area (blocks 0 to 32: the cleared boot sector, the
// FATs, the root); from 35 on the surface scan from cluster 2 on, 128
// blocks a read. So 133 and 141 hit clusters 100 and 108, in the scan's
// first read.
TEST_F(DemoOnLoop, UnreadableClustersAreMarkedBadAndTheFreshDisketteStillCountsAsEmpty) {
    attach_target();
    if (!attached()) return;
    // The boot record's tool (the second program run) fails, so the run ends
    // right after the format and leaves a fresh diskette.
    qtest::RunResult first = run("key enter\n", "unreadable:133:30,unreadable:141:30,exec:2:1");
    ASSERT_EQ(first.exit_code, 6) << first.err << first.screen_text();
    std::vector<std::uint32_t> fat = fat12_entries(loop->path());
    ASSERT_GE(fat.size(), 2849u);
    for (std::uint32_t cluster = 2; cluster < 2849; ++cluster)
        ASSERT_EQ(fat[cluster], cluster == 100 || cluster == 108 ? 0xFF7u : 0u) << "cluster " << cluster;

    // The next run finds it empty: no warning, no format.
    qtest::RunResult second = run("");
    ASSERT_EQ(second.exit_code, 0) << second.err << second.screen_text();
    EXPECT_TRUE(second.traced("alloc A: 0 2845 2845"));
    EXPECT_TRUE(second.trace_of("exec FORMAT.COM").empty());
    fat = fat12_entries(loop->path());
    ASSERT_GE(fat.size(), 2849u);
    EXPECT_EQ(fat[100], 0xFF7u);
    EXPECT_EQ(fat[108], 0xFF7u);
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat judges the device (apt-get install dosfstools)";
    std::string report;
    EXPECT_TRUE(fsck_clean(loop->path(), &report)) << report;
}

TEST_F(DemoOnLoop, UnreadableBootSectorCannotBeFormattedAndTheToolFails) {
    attach_target();
    if (!attached()) return;
    // The first block read (the boot sector, at the insertion wait) is bad.
    qtest::RunResult r = run("key enter\n", "unreadable:1:30");
    EXPECT_EQ(r.exit_code, 6) << r.err << r.screen_text();
    EXPECT_NE(r.screen_text().find("Failure Executing Program (RC=0/3)"), std::string::npos) << r.screen_text();
    EXPECT_NE(r.screen_text().find("\"FORMAT.COM\""), std::string::npos) << r.screen_text();
}

// Counting of the readback fault (each read-back of what was written since
// the last): 1 and 2 the formatter's (its system area, then all of it), 3
// the boot record, 4 and 5 the directories \ZAV and \ZAV\DLL, 6 the close
// of the first file copied onto the target.
TEST_F(DemoOnLoop, ReadBackMismatchFailsTheCopyAndNamesTheFile) {
    attach_target();
    if (!attached()) return;
    qtest::RunResult r = run("key enter\n", "readback:6:29");
    EXPECT_EQ(r.exit_code, 8) << r.err << r.screen_text();
    const std::string screen = r.screen_text();
    EXPECT_NE(screen.find("Failure While Copying (RC=29)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\"C:\\TOOLS\\QDL_USER.INI\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("\"A:\\ZAV\""), std::string::npos) << screen;
    if (!qtest::have_program("fsck.fat") || !qtest::have_program("mdir"))
        GTEST_SKIP() << "dosfstools and mtools judge the device (apt-get install dosfstools mtools)";
    std::string report;
    EXPECT_TRUE(fsck_clean(loop->path(), &report)) << report;
    ASSERT_EQ(qtest::run_command({"mdir", "-b", "-i", loop->path(), "::ZAV"}, &report, boottest::mtools_checked), 0)
        << report;
    EXPECT_EQ(report.find("QDL_USER"), std::string::npos) << "the failed file was left behind:\n" << report;
}

}  // namespace

namespace {

// zavmachine knows a device as it knows an image: show describes it, check
// judges the run on the diskette in it (reading it only), and new names it
// by its absolute path and warns of one a run would refuse.
TEST_F(DemoOnLoop, ZavmachineShowsAndChecksADeviceAsItDoesAnImage) {
    attach_target();
    if (!attached()) return;
    const std::string machine_file = machine.path(zavdemo::machine_file);
    std::string out;
    ASSERT_EQ(qtest::run_command({ZAVMACHINE_BINARY, "show", "--machine", machine_file}, &out), 0) << out;
    EXPECT_NE(out.find("A: removable, device " + loop->path() + " (1440 KB), blank"), std::string::npos) << out;
    ASSERT_EQ(qtest::run_command({ZAVMACHINE_BINARY, "check", "--machine", machine_file, "TYPE=VTS",
                                  "SOURCE=D:\\INSTALL"},
                                 &out),
              0)
        << out;
    EXPECT_NE(out.find("target A: blank (the run formats it)"), std::string::npos) << out;
    EXPECT_NE(out.find("the run can complete"), std::string::npos) << out;
    EXPECT_TRUE(target_bytes() == std::string(diskette_bytes, '\0')) << "the check wrote to the device";

    // After a run the same drive holds files.
    qtest::RunResult r = run("key enter\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(qtest::run_command({ZAVMACHINE_BINARY, "show", "--machine", machine_file}, &out), 0) << out;
    EXPECT_NE(out.find("A: removable, device " + loop->path() + " (1440 KB), holds files, label QUARNDEL"),
              std::string::npos)
        << out;
}

TEST_F(DemoOnLoop, ZavmachineNewNamesADeviceByItsPathAndWarnsOfOneARunWouldRefuse) {
    const std::string big = machine.path("big.img");
    qtest::write_host_file(big, "");
    fs::resize_file(big, 3ull << 30);
    if (!attach(big)) return;
    std::string out;
    ASSERT_EQ(qtest::run_command({ZAVMACHINE_BINARY, "new", machine.path("mine"), "--system", machine.path("system"),
                                  "--program", "C:\\TOOLS\\QUARNDEL.EXE", "--target", loop->path()},
                                 &out),
              0)
        << out;
    EXPECT_NE(out.find("zavmachine: warning: --target " + loop->path() + " (3.0 GB) is larger than 2 GB"),
              std::string::npos)
        << out;
    EXPECT_NE(machine.read_file("mine/machine.ini").find("medium    = " + loop->path() + "\n"), std::string::npos);
}

// ---- the progress line ---------------------------------------------------------

// A run in a terminal of script(1)'s, its typescript: what the terminal was
// sent. ZAV_PROGRESS_AFTER makes the threshold one the test chooses, so that
// nothing here depends on how fast the machine is.
std::string typescript_of(qtest::Machine& machine, const std::string& after) {
    machine.write_file("keys.txt", "key enter\n");
    const std::string run = "exec " + std::string(QUARNDEL_BINARY) + " TYPE=VTS 'SOURCE=D:\\INSTALL'";
    std::string out;
    int status = qtest::run_command({"script", "-qec", run, machine.path("typescript")}, &out,
                                    {{"ZAV_MACHINE", machine.path(zavdemo::machine_file)},
                                     {"ZAV_SCRIPT", machine.path("keys.txt")},
                                     {"ZAV_SCREEN", machine.path("screen.txt")},
                                     {"ZAV_PROGRESS_AFTER", after},
                                     {"TERM", "xterm"}});
    EXPECT_EQ(status, 0) << out;
    return machine.read_file("typescript");
}

// Where the terminal was sent a progress line: row 23 (the terminal's 24th).
std::vector<std::size_t> progress_draws(const std::string& typescript) {
    static const std::regex drawn("\x1b\\[24;[0-9]+H[^\x1b]*(surface|writing|reading back)");
    std::vector<std::size_t> at;
    for (auto it = std::sregex_iterator(typescript.begin(), typescript.end(), drawn); it != std::sregex_iterator(); ++it)
        at.push_back(static_cast<std::size_t>(it->position()));
    return at;
}

TEST_F(DemoOnLoop, ProgressOfTheDriveShowsOnRow23OfTheTerminalOnlyAndGoesWithTheWork) {
    if (!qtest::have_program("script")) GTEST_SKIP() << "script(1) is needed for a terminal (apt-get install bsdutils)";
    attach_target();
    if (!attached()) return;
    const std::string shown = typescript_of(machine, "0");
    const std::vector<std::size_t> draws = progress_draws(shown);
    ASSERT_FALSE(draws.empty()) << shown;
    EXPECT_NE(shown.find("of 80 cylinders"), std::string::npos) << "no surface scan shown";
    // A copy names its file.
    EXPECT_TRUE(std::regex_search(shown, std::regex("\x1b\\[24;[0-9]+H[^\x1b]*\\\\ZAV\\\\")));
    // Gone with the work: row 23 is drawn blank from its first cell after the last line.
    EXPECT_NE(shown.find("\x1b[24;1H ", draws.back()), std::string::npos) << shown.substr(draws.back());
    // The screen and its dump never hold it.
    const std::string dump = machine.read_file("screen.txt");
    EXPECT_EQ(dump.find("cylinders"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("verified"), std::string::npos) << dump;
}

TEST_F(DemoOnLoop, ProgressIsNotShownForWorkUnderTheThresholdNorForAnImage) {
    if (!qtest::have_program("script")) GTEST_SKIP() << "script(1) is needed for a terminal (apt-get install bsdutils)";
    {
        qtest::Machine image;
        std::string error;
        ASSERT_TRUE(zavdemo::make_demo_machine(image.dir(), {}, &error)) << error;
        const std::string shown = typescript_of(image, "0");
        EXPECT_TRUE(progress_draws(shown).empty()) << shown;
        EXPECT_EQ(shown.find("cylinders"), std::string::npos);
    }
    attach_target();
    if (!attached()) return;
    // An hour: no work of this run lasts that long.
    const std::string shown = typescript_of(machine, "3600000");
    EXPECT_TRUE(progress_draws(shown).empty()) << shown;
    EXPECT_EQ(shown.find("cylinders"), std::string::npos);
}

}  // namespace
