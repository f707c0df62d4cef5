/*
 * Builds a demo machine, runs the program on it once in the constructor, then gives access to the
 * target image and the CONFIG.SYS read back from it.
 */
#include "system_run.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace boottest {

std::string system_skip_reason() {
    std::string missing = missing_tools({"qemu-system-i386", "mcopy", "mdel"});
    if (!missing.empty()) return missing;
    if (!zavdemo::demo_loader_present({}))
        return "the demo loader was not assembled (nasm missing?), so \\ZAVLDR is a stand-in";
    return "";
}

// ASSERT_* cannot be used in a constructor, so a failed step records an EXPECT failure and returns
// with ready_ false and result_ still default: check ready() first.
SystemRun::SystemRun(const SystemCase& c, const std::string& fault, bool without_installer) : case_(c) {
    zavdemo::DemoOptions demo;
    demo.firmware = c.firmware;
    demo.config = c.config;
    std::string error;
    ready_ = zavdemo::make_demo_machine(machine_.dir(), demo, &error);
    EXPECT_TRUE(ready_) << error;
    if (!ready_) return;
    if (without_installer) {
        std::error_code ec;
        // remove() also returns false, with ec clear, when the file does not exist, so a changed
        // tree layout fails here.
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

std::string SystemRun::image() const {
    return machine_.path(case_.hard_disk ? zavdemo::hard_disk_image : zavdemo::target_image);
}

std::string SystemRun::config() const {
    const std::string copy = machine_.path("CONFIG.target");
    std::string out;
    // -n overwrites an earlier CONFIG.target without asking, so config() can be called repeatedly.
    if (qtest::run_command({"mcopy", "-n", "-i", image(), "::CONFIG.SYS", copy}, &out, mtools_checked) != 0) {
        ADD_FAILURE() << out;
        return "";
    }
    return qtest::read_host_file(copy);
}

}  // namespace boottest
