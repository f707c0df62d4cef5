// A demo machine and one run of the real quarndel on it, for the boot tests
// that boot what the run wrote.
#pragma once

#include <string>
#include <vector>

#include "boot_harness.h"
#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"

namespace boottest {

struct SystemCase {
    const char* name;
    std::vector<std::string> args;
    const char* script;  // the keys a person would press
    bool hard_disk;      // TARGET=E, else the diskette in A:
    zavdemo::Firmware firmware;
    zavdemo::RunningConfig config;
};

inline void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

// Why a test of a run's target cannot run here; empty when it can.
std::string system_skip_reason();

// without_installer takes KELPWARD.COM out of the installation tree first.
class SystemRun {
public:
    explicit SystemRun(const SystemCase& c, const std::string& fault = "", bool without_installer = false);

    static constexpr const char* installer = "install/INSTALL/DISK_0/KELPWARD.COM";

    bool ready() const { return ready_; }
    const qtest::RunResult& result() const { return result_; }
    const qtest::Machine& machine() const { return machine_; }
    Bus bus() const { return case_.hard_disk ? Bus::hard_disk : Bus::diskette; }
    std::string image() const;

    // The CONFIG.SYS the run wrote, through mtools.
    std::string config() const;

    BootResult boot(const BootOptions& options = {}) const {
        return boot_image(image(), bus(), machine_.path("serial.txt"), options);
    }

private:
    SystemCase case_;
    qtest::Machine machine_;
    bool ready_ = false;
    qtest::RunResult result_;
};

}  // namespace boottest
