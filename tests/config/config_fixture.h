// A boot drive C: with the running system's drivers and libraries, a target
// A: with its two system directories, and the run's record reset: the
// ground every configuration test starts from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/generated_config.h"
#include "run/run_context.h"
#include "runtime/format.h"
#include "fake_platform.h"

namespace cfgtest {

// The text with every line end as CR LF, as the files hold it.
std::string dos(std::string_view text);

enum class SystemType { basic, gx, vts, gx_and_vts };

struct Copy {
    std::string source;
    std::string target;
    bool operator==(const Copy&) const = default;
};
void PrintTo(const Copy& copy, std::ostream* os);

// What a piece of the generator left behind.
struct Outcome {
    std::string written;                  // the target's CONFIG.SYS, bytes as stored
    std::vector<Copy> copies;             // in order, successful or not
    std::optional<std::uint16_t> exit_code;
    std::vector<fake::CopyRecord> copy_records;
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void use_type(SystemType type);
    void use_target(char letter);
    void put_running_config(std::string_view bytes);
    // The staged copy, in the run's staging folder C:\QDLSTAGE.
    void put_install_config(std::string_view bytes);

    // write_generated_config as the creation sequence calls it.
    Outcome generate();
    // One procedure writing into a config_stream that the test opens and
    // closes when the procedure returns; a stop closes it with the process.
    Outcome run_writer(void (*writer)());
    Outcome collect(std::optional<std::uint16_t> exit_code);
};

// Files of the running system that the worked examples copy.
extern const std::vector<std::string> boot_drive_files;
// The installation diskette's configuration of the worked example, line
// ends as LF.
inline constexpr const char* install_config_example =
    "DEVINFO=SCR,VGA,A:\\ZAV\\VTBL850.DCP\n"
    "DEVINFO=KBD,US,A:\\ZAV\\KEYBOARD.DCP\n"
    "COUNTRY=001,A:\\ZAV\\SYSTEM\\COUNTRY.SYS\n"
    "CODEPAGE=437,850\n";

}  // namespace cfgtest
