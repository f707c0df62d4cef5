// The whole promise: the real quarndel, run on the demo machine, writes a
// target that boots. Each system type goes onto the 1.44 MB diskette, the
// basic type also onto the FAT16 hard disk; QEMU boots the result and the
// loader must show the CONFIG.SYS that the run generated, line by line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_harness.h"
#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"

namespace {

using namespace boottest;

struct SystemCase {
    const char* name;
    std::vector<std::string> args;
    const char* script;  // the keys a person would press
    bool hard_disk;      // TARGET=E, else the diskette in A:
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

class SystemBoot : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemBoot, TargetBootsAndShowsItsGeneratedConfigSys) {
    std::string missing = missing_tools({"qemu-system-i386", "mcopy"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!zavdemo::demo_loader_present({}))
        GTEST_SKIP() << "the demo loader was not assembled (nasm missing?), so \\ZAVLDR is a stand-in";
    const SystemCase& c = GetParam();

    qtest::Machine machine;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(machine.dir(), {}, &error)) << error;
    qtest::RunOptions options;
    options.args = c.args;
    options.script = c.script;
    qtest::RunResult run = machine.run(options);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.err << "\nrow 11: " << run.row(11);

    const std::string image =
        machine.path(c.hard_disk ? zavdemo::hard_disk_image : zavdemo::target_image);
    const std::string config_copy = machine.path("CONFIG.target");
    std::string copy;
    ASSERT_EQ(qtest::run_command({"mcopy", "-n", "-i", image, "::CONFIG.SYS", config_copy}, &copy, mtools_checked), 0)
        << copy;
    const std::vector<std::string> config = text_lines(qtest::read_host_file(config_copy));
    ASSERT_GT(config.size(), 10u) << "the run wrote no CONFIG.SYS worth the name";

    BootResult boot = boot_image(image, c.hard_disk ? Bus::hard_disk : Bus::diskette, machine.path("serial.txt"));
    EXPECT_EQ(check_shown_config(boot, config), "");
    EXPECT_EQ(boot.exit_status, exit_config_shown) << boot.command;
}

const SystemCase system_cases[] = {
    {"BasicOnDiskette", {"SOURCE=D:\\INSTALL"}, "key enter\n", false},
    {"GxOnDiskette", {"TYPE=GX", "SOURCE=D:\\INSTALL"}, "key enter\n", false},
    {"VtsOnDiskette", {"TYPE=VTS", "SOURCE=D:\\INSTALL"}, "key enter\n", false},
    // The hard disk holds data: F at the warning formats it first.
    {"BasicOnHardDisk", {"SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n", true},
};

INSTANTIATE_TEST_SUITE_P(Types, SystemBoot, ::testing::ValuesIn(system_cases),
                         [](const ::testing::TestParamInfo<SystemCase>& info) { return info.param.name; });

}  // namespace
