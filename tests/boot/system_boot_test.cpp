// The whole promise: the real quarndel, run on the demo machine, writes a
// target that boots and holds every file its boot system needs. Each system
// type goes onto the 1.44 MB diskette, from the installation tree and from
// the installation diskettes, under both firmware kinds; the basic type
// also onto the FAT16 hard disk. QEMU boots each result once; the loader
// must show the CONFIG.SYS that the run generated, line by line, and find
// every file it names. A target from which files are taken away says
// which; a target the installer never finished is no system disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "system_run.h"

namespace {

using namespace boottest;
using zavdemo::Firmware;
using zavdemo::RunningConfig;

class SystemBoot : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemBoot, TargetBootsAndHoldsEveryFileItsConfigSysNames) {
    const std::string skip = system_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    SystemRun run(GetParam());
    ASSERT_TRUE(run.ready());
    ASSERT_FALSE(run.result().timed_out);
    ASSERT_EQ(run.result().exit_code, 0) << run.result().err << "\nrow 11: " << run.result().row(11);

    const std::string config = run.config();
    ASSERT_GT(text_lines(config).size(), 10u) << "the run wrote no CONFIG.SYS worth the name";
    const std::vector<NamedFile> named = named_files(config);
    BootResult boot = run.boot();
    EXPECT_EQ(check_loader_output(boot, text_lines(config), expected_report(named)), "");
    EXPECT_EQ(boot.exit_status, exit_all_present) << shown(boot);
}

const SystemCase system_cases[] = {
    {"BasicSourceDiskette", {"SOURCE=D:\\INSTALL"}, "key enter\n", false, Firmware::basic, RunningConfig::standard},
    {"BasicDiskettesDiskette",
     {},
     "insert A: disk0.img\nkey enter\ninsert A: disk1.img\nkey enter\ninsert A: target.img\nkey enter\n",
     false,
     Firmware::advanced,
     RunningConfig::standard},
    {"GxSourceDiskette", {"TYPE=GX", "SOURCE=D:\\INSTALL"}, "key enter\n", false, Firmware::advanced,
     RunningConfig::standard},
    {"GxDiskettesDiskette",
     {"TYPE=GX"},
     "insert A: disk0.img\nkey enter\ninsert A: target.img\nkey enter\n",
     false,
     Firmware::basic,
     RunningConfig::serial_mouse},
    {"VtsSourceDiskette", {"TYPE=VTS", "SOURCE=D:\\INSTALL"}, "key enter\n", false, Firmware::basic,
     RunningConfig::standard},
    {"VtsDiskettesDiskette",
     {"TYPE=VTS"},
     "insert A: disk0.img\nkey enter\ninsert A: target.img\nkey enter\n",
     false,
     Firmware::advanced,
     RunningConfig::standard},
    // The hard disk holds data: F at the warning formats it first.
    {"BasicSourceHardDisk", {"SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n", true, Firmware::basic,
     RunningConfig::standard},
};

INSTANTIATE_TEST_SUITE_P(Types, SystemBoot, ::testing::ValuesIn(system_cases),
                         [](const ::testing::TestParamInfo<SystemCase>& info) { return info.param.name; });

const SystemCase& case_named(const std::string& name) {
    for (const SystemCase& c : system_cases)
        if (name == c.name) return c;
    throw std::logic_error("no system case " + name);
}

// Two named files taken from a finished target: the loader names both,
// with the lines that name them, and QEMU ends with another status than
// that of a complete target. On the screen the loader's name, the two
// files, the summary and the halt line stand, with as much of the long
// CONFIG.SYS as the rows leave.
TEST(SystemBootChecks, FilesTakenFromAFinishedTargetAreNamed) {
    const std::string skip = system_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    SystemRun run(case_named("VtsSourceDiskette"));
    ASSERT_TRUE(run.ready());
    ASSERT_EQ(run.result().exit_code, 0) << run.result().err;
    const std::string config = run.config();
    const std::vector<NamedFile> named = named_files(config);
    const std::map<std::string, std::string> taken = {{"\\ZAV\\MOUSE.SYS", "missing"},
                                                      {"\\ZAV\\DLL\\BVHVGA.DLL", "missing"}};
    for (const auto& [path, what] : taken) {
        bool is_named = false;
        for (const auto& n : named) is_named = is_named || n.path == path;
        ASSERT_TRUE(is_named) << path << " is not named by the target's CONFIG.SYS";
        std::string target = "::" + path.substr(1);
        std::replace(target.begin(), target.end(), '\\', '/');
        ASSERT_EQ(delete_in(run.image(), target), "");
    }
    const std::vector<std::string> report = expected_report(named, taken);

    BootResult boot = run.boot();
    EXPECT_EQ(check_loader_output(boot, text_lines(config), report), "");
    EXPECT_NE(boot.exit_status, exit_all_present) << shown(boot);
    EXPECT_EQ(boot.exit_status, exit_files_missing) << shown(boot);

    BootOptions options;
    options.exit_device = false;
    options.screen_at_line = loader_end_line;
    BootResult seen = run.boot(options);
    ASSERT_EQ(seen.screen.size(), 25u) << shown(seen);
    const std::vector<std::string> lines = text_lines(config);
    ASSERT_GT(lines.size(), 18u) << "a CONFIG.SYS that fits the screen shows nothing here";
    // Of the 21 rows between the banner and the summary the two files take
    // two; CONFIG.SYS gets the rest, its last for the count of the lines
    // left out.
    const std::size_t shown_lines = 21 - taken.size() - 1;
    std::vector<std::string> wanted = {loader_banner};
    wanted.insert(wanted.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(shown_lines));
    wanted.push_back("... and " + std::to_string(lines.size() - shown_lines) + " more lines of CONFIG.SYS");
    wanted.insert(wanted.end(), report.begin(), report.end());
    wanted.push_back(loader_end_line);
    wanted.push_back("");
    EXPECT_EQ(seen.screen, wanted) << shown(seen);
}

// A run that stopped after formatting: the installer failed or was not
// there. The target boots to the formatter's record, not to the loader.
struct StoppedCase {
    const char* name;
    const char* fault;
    bool without_installer;
};
void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class StoppedRunBoot : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedRunBoot, TargetIsNotASystemDisk) {
    const std::string skip = system_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    const StoppedCase& c = GetParam();
    SystemRun run(case_named("BasicSourceDiskette"), c.fault, c.without_installer);
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.result().exit_code, 6) << run.result().err << "\nrow 10: " << run.result().row(10);
    BootResult boot = run.boot();
    EXPECT_EQ(boot.lines, std::vector<std::string>{not_system_line}) << shown(boot);
    EXPECT_EQ(boot.exit_status, exit_not_system) << shown(boot);
}

const StoppedCase stopped_cases[] = {
    {"InstallerFails", "exec:2:5", false},
    {"InstallerMissing", "", true},
};

INSTANTIATE_TEST_SUITE_P(Stops, StoppedRunBoot, ::testing::ValuesIn(stopped_cases),
                         [](const ::testing::TestParamInfo<StoppedCase>& info) { return info.param.name; });

}  // namespace
