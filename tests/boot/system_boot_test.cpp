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
#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"

namespace {

using namespace boottest;
using zavdemo::Firmware;
using zavdemo::RunningConfig;

struct SystemCase {
    const char* name;
    std::vector<std::string> args;
    const char* script;  // the keys a person would press
    bool hard_disk;      // TARGET=E, else the diskette in A:
    Firmware firmware;
    RunningConfig config;
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

std::string skip_reason() {
    std::string missing = missing_tools({"qemu-system-i386", "mcopy", "mdel"});
    if (!missing.empty()) return missing;
    if (!zavdemo::demo_loader_present({}))
        return "the demo loader was not assembled (nasm missing?), so \\ZAVLDR is a stand-in";
    return "";
}

// A demo machine and a run of quarndel on it; without_installer takes
// KELPWARD.COM out of the installation tree first.
class SystemRun {
public:
    explicit SystemRun(const SystemCase& c, const std::string& fault = "", bool without_installer = false)
        : case_(c) {
        zavdemo::DemoOptions demo;
        demo.firmware = c.firmware;
        demo.config = c.config;
        std::string error;
        ready_ = zavdemo::make_demo_machine(machine_.dir(), demo, &error);
        EXPECT_TRUE(ready_) << error;
        if (!ready_) return;
        if (without_installer) {
            std::error_code ec;
            ready_ = std::filesystem::remove(machine_.path(installer), ec);
            EXPECT_TRUE(ready_) << "no " << installer << " to take away";
            if (!ready_) return;
        }
        qtest::RunOptions options;
        options.args = c.args;
        options.script = c.script;
        options.fault = fault;
        result_ = machine_.run(options);
    }

    static constexpr const char* installer = "install/INSTALL/DISK_0/KELPWARD.COM";

    bool ready() const { return ready_; }
    const qtest::RunResult& result() const { return result_; }
    const qtest::Machine& machine() const { return machine_; }
    Bus bus() const { return case_.hard_disk ? Bus::hard_disk : Bus::diskette; }
    std::string image() const { return machine_.path(case_.hard_disk ? zavdemo::hard_disk_image : zavdemo::target_image); }

    // The CONFIG.SYS the run wrote, through mtools.
    std::string config() const {
        const std::string copy = machine_.path("CONFIG.target");
        std::string out;
        if (qtest::run_command({"mcopy", "-n", "-i", image(), "::CONFIG.SYS", copy}, &out, mtools_checked) != 0) {
            ADD_FAILURE() << out;
            return "";
        }
        return qtest::read_host_file(copy);
    }

    BootResult boot(const BootOptions& options = {}) const {
        return boot_image(image(), bus(), machine_.path("serial.txt"), options);
    }

private:
    SystemCase case_;
    qtest::Machine machine_;
    bool ready_ = false;
    qtest::RunResult result_;
};

class SystemBoot : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemBoot, TargetBootsAndHoldsEveryFileItsConfigSysNames) {
    const std::string skip = skip_reason();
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
    const std::string skip = skip_reason();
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
    const std::string skip = skip_reason();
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
