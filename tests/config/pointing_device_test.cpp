// Pointing-device statements: which driver a line loads, what is carried
// over, and when the serial port is noted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_statements.h"
#include "config/pointing_device.h"
#include "config_fixture.h"
#include "runtime/text_stream.h"

namespace cfgtest {
namespace {

using ::testing::ElementsAreArray;

// Feeds single lines to emit_pointing_device_line and checks all it leaves behind: its return
// value, the text in config_stream, the files copied and the serial_mouse note in the run. A line
// that names no known driver returns 0 and changes nothing; a line that is taken returns 1, writes
// its DEVICE statement with a fixed path and copies one driver. The order of the rules counts,
// since POINTDD wins over MOUSE on the same line.
struct PointingCase {
    const char* name;
    std::string line;  // as the filter hands it over: blanks stripped, line end kept
    std::uint16_t result;
    std::string written;
    std::vector<Copy> copies;
    // Set before the call so that "left alone" and "cleared" can be told apart: POINTDD keeps a 1
    // as 1, while VISION without SERIAL turns it into 0.
    std::uint16_t serial_before;
    std::uint16_t serial_after;
};
void PrintTo(const PointingCase& c, std::ostream* os) { *os << c.name; }

const Copy pointdd{"\\ZAV\\POINTDD.SYS", "A:\\ZAV"};
const Copy mouse{"\\ZAV\\MOUSE.SYS", "A:\\ZAV"};
const Copy pclogic{"\\ZAV\\PCLOGIC.SYS", "A:\\ZAV"};
const Copy vision{"\\ZAV\\VISION.SYS", "A:\\ZAV"};
const std::string long_parameters = " /" + std::string(120, 'P');

// PCLOGIC and VISION set the serial note on each line they take, to 1 if SERIAL stands there in
// upper case and to 0 if not; "serial=COM1" is therefore carried over as text and yet clears a 1.
// The VMOUSE row guards against a plain search for MOUSE.SYS, which would match inside VMOUSE.SYS.
const PointingCase pointing_cases[] = {
    {"PointddOpensWithTwoEmptyLines", "DEVICE=C:\\ZAV\\POINTDD.SYS\n", 1, "\n\nDEVICE=\\ZAV\\POINTDD.SYS\n", {pointdd},
     0, 0},
    {"PointddCarriesNothing", "DEVICE=C:\\ZAV\\POINTDD.SYS /X\n", 1, "\n\nDEVICE=\\ZAV\\POINTDD.SYS\n", {pointdd}, 1, 1},
    {"MouseOpensWithOneEmptyLine", "DEVICE=C:\\ZAV\\MOUSE.SYS\n", 1, "\nDEVICE=\\ZAV\\MOUSE.SYS\n", {mouse}, 0, 0},
    {"MouseCarriesSerialButNotesNothing", "DEVICE=C:\\ZAV\\MOUSE.SYS SERIAL=COM1\n", 1,
     "\nDEVICE=\\ZAV\\MOUSE.SYS SERIAL=COM1\n", {mouse}, 0, 0},
    {"PclogicWithSerialNotesThePort", "DEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM2\n", 1,
     "\nDEVICE=\\ZAV\\PCLOGIC.SYS SERIAL=COM2\n", {pclogic}, 0, 1},
    {"VisionWithoutSerialClearsThePort", "DEVICE=C:\\ZAV\\VISION.SYS\n", 1, "\nDEVICE=\\ZAV\\VISION.SYS\n", {vision}, 1,
     0},
    {"LowerCaseSerialIsNoSerialPort", "DEVICE=C:\\ZAV\\PCLOGIC.SYS serial=COM1\n", 1,
     "\nDEVICE=\\ZAV\\PCLOGIC.SYS serial=COM1\n", {pclogic}, 1, 0},
    {"VmouseIsNoPointingDevice", "DEVICE=C:\\ZAV\\VMOUSE.SYS\n", 0, "", {}, 1, 1},
    {"LowerCaseDriverIsNoPointingDevice", "device=c:\\zav\\mouse.sys\n", 0, "", {}, 0, 0},
    {"PointddWinsOverMouseOnTheSameLine", "DEVICE=C:\\ZAV\\POINTDD.SYS C:\\ZAV\\MOUSE.SYS\n", 1,
     "\n\nDEVICE=\\ZAV\\POINTDD.SYS\n", {pointdd}, 0, 0},
    {"BlanksBeforeParametersAreKept", "DEVICE=C:\\ZAV\\MOUSE.SYS   TYPE=X\n", 1,
     "\nDEVICE=\\ZAV\\MOUSE.SYS   TYPE=X\n", {mouse}, 0, 0},
    {"LineWithoutLineEndStillGetsOne", "DEVICE=C:\\ZAV\\VISION.SYS SERIAL=COM1", 1,
     "\nDEVICE=\\ZAV\\VISION.SYS SERIAL=COM1\n", {vision}, 0, 1},
    {"TabBeforeTheStatementIsSkipped", "\tDEVICE=C:\\ZAV\\MOUSE.SYS\tTYPE=X\n", 1,
     "\nDEVICE=\\ZAV\\MOUSE.SYS\tTYPE=X\n", {mouse}, 0, 0},
    {"LongParametersAreCarriedWhole", "DEVICE=C:\\ZAV\\PCLOGIC.SYS" + long_parameters + " SERIAL=COM1\n", 1,
     "\nDEVICE=\\ZAV\\PCLOGIC.SYS" + long_parameters + " SERIAL=COM1\n", {pclogic}, 0, 1},
};

class PointingLine : public ConfigTest, public ::testing::WithParamInterface<PointingCase> {};

TEST_P(PointingLine, WritesCopiesAndNotesAsItsDriverAsks) {
    const PointingCase& c = GetParam();
    run.serial_mouse = c.serial_before;
    // The function is called directly and not through run_writer, so the test has to open the
    // stream that the statement goes to.
    config_stream = text_open("A:\\CONFIG.SYS", "wt");
    ASSERT_NE(config_stream, nullptr);

    std::uint16_t result = emit_pointing_device_line(c.line.c_str());

    Outcome outcome = collect(std::nullopt);
    EXPECT_EQ(result, c.result);
    // Rows of this table hold bare line feeds and are converted here; wrapping a row's text in
    // dos() as well would convert it twice.
    EXPECT_EQ(outcome.written, dos(c.written));
    EXPECT_THAT(outcome.copies, ElementsAreArray(c.copies));
    EXPECT_EQ(run.serial_mouse, c.serial_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointingLine, ::testing::ValuesIn(pointing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cfgtest
