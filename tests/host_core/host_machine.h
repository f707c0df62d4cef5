// A machine folder whose host state is started in this process, so that the
// platform operations can be called directly.
#pragma once

#include <string>

#include "platform/zav.h"
#include "support/machine_fixture.h"

namespace hosttest {

class HostMachine : public qtest::Machine {
public:
    ~HostMachine();
    // Writes machine.ini from the MachineSpec and starts the host on it; the
    // standard output and error handles go to the null device.
    void start(const qtest::MachineSpec& spec);
    void start_text(const std::string& ini);
};

// [drive C] on the folder "system" with \ZAV; the usual boot drive.
qtest::DriveSpec system_drive(const std::string& folder = "system");
// [drive X] holding the medium (relative to the machine folder), and the
// diskette key's list when one is given.
qtest::DriveSpec drive(char letter, const std::string& medium, const std::string& media = "");

// The whole content of a file read through the platform calls, or
// "(cannot open)".
std::string read_zav_file(const char* path);
// Makes or empties the file and writes the bytes through the handle calls,
// as a program writes one; the first code that is not 0.
ReturnCode write_zav_file(const char* path, const std::string& bytes);

}  // namespace hosttest
