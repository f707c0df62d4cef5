// The running system's configuration, line by line: which lines become which
// statements, and which files they bring along.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/running_filter.h"
#include "config_fixture.h"

namespace cfgtest {
namespace {

using ::testing::ElementsAreArray;

// Runs filter_running_config over whole CONFIG.SYS texts and compares the statements written, the
// copies in their order, the exit code and the serial note. The system type decides how much is
// kept: the basic type carries file system and base device lines, the graphical ones also display,
// keyboard, country, code page, video and pointing lines. Some rules want their keyword at the
// start of the stripped line, others search the whole line, and many rows probe that difference.
// Two last tests cover the drive read from and the closing of files.
const std::string long_value(100, 'V');
// A name of 84 characters, far beyond the usual eight and three, to show that it is not cut. The
// test also creates a file of this name, as the source of the row's copy.
const std::string long_name = std::string(80, 'N') + ".ADD";
// The lengths are exact: the 18 characters up to the equals sign and 236 of A make 254, the most
// that one piece of a line holds, so CODEPAGE opens the second piece and is taken as a statement
// of its own. The 33 of B follow a blank, where the code page value ends, and are dropped. With
// one A more or less the keyword would no longer start a piece.
const std::string line_of_300 = "SET VIDEO_DEVICES=" + std::string(236, 'A') + "CODEPAGE=850 " + std::string(33, 'B');

struct LineCase {
    const char* name;
    SystemType type;
    std::string config;   // bytes of \CONFIG.SYS as stored
    std::string written;  // what the filter writes, line ends as CR LF
    std::vector<Copy> copies;
    // Left out by the rows whose run is not cut short; one row expects 8, where a handler list
    // without a parenthesis leads to an empty library name.
    std::optional<std::uint16_t> exit_code = std::nullopt;
    // Stays 0 even for a PCLOGIC line with SERIAL if the type is basic, since pointing lines are
    // not looked at there.
    std::uint16_t serial_mouse = 0;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const Copy hpfs{"\\ZAV\\HPFS.IFS", "A:\\ZAV"};
// Goes with HPFS.IFS for the graphical type only: the same kind of line gives one copy under basic
// and two under gx.
const Copy uhpfs{"\\ZAV\\DLL\\UHPFS.DLL", "A:\\ZAV\\DLL"};
const Copy disk01{"\\ZAV\\DISK01.ADD", "A:\\ZAV"};
const Copy mouse{"\\ZAV\\MOUSE.SYS", "A:\\ZAV"};
const Copy pointdd{"\\ZAV\\POINTDD.SYS", "A:\\ZAV"};
const Copy yrkring{"\\ZAV\\YRKRING0.SYS", "A:\\ZAV"};
const Copy yrkrc{"\\ZAV\\YRK.RC", "A:\\ZAV"};
// Given an empty name this yields \ZAV\DLL\.DLL, the copy expected of the row that ends with exit
// code 8.
Copy library(const std::string& name) { return {"\\ZAV\\DLL\\" + name + ".DLL", "A:\\ZAV\\DLL"}; }

// The leading line end is part of the statement and gives an empty line before it. The cache size
// is fixed: a line ending in "/C:1" is still written with /CACHE:64.
const char* const ifs_statement = "\nIFS=\\ZAV\\HPFS.IFS /CACHE:64\n";

// REM is tested before blanks are stripped, and the file system rule finds HPFS.IFS anywhere in
// the line. So "  REM IFS=C:\ZAV\HPFS.IFS" passes the REM test because of its indent and is then
// taken as a file system line. A SET line that is carried keeps its own line end and gets another,
// hence the empty line after it; the last line of a file without a line end gets just the one.
// Base devices are left out if their name begins with PRINT in any letter case, so PRIN.ADD is
// still carried.
const LineCase line_cases[] = {
    {"EmptyConfigurationWritesNothing", SystemType::gx, "", "", {}},
    // REM lines.
    {"RemLinesInAnyCaseAreDropped", SystemType::gx,
     dos("REM IFS=C:\\ZAV\\HPFS.IFS\nrem BASEDEV=DISK01.ADD\nRem CODEPAGE=437\n"), "", {}},
    {"RemWithoutBlankIsNoRemLineButNoStatementEither", SystemType::gx, dos("REM\nREMARK=1\n"), "", {}},
    {"RemGluedToAFileSystemNameStillCarriesIt", SystemType::basic, dos("REMIFS=C:\\ZAV\\HPFS.IFS\n"),
     dos(ifs_statement), {hpfs}},
    {"IndentedRemLineIsStrippedAndThenTaken", SystemType::basic, dos("  REM IFS=C:\\ZAV\\HPFS.IFS\n"),
     dos(ifs_statement), {hpfs}},
    // Indents: only blanks are stripped.
    {"BlankIndentIsStripped", SystemType::gx, dos("   CODEPAGE=850\n"), dos("CODEPAGE=850\n"), {}},
    {"TabIndentKeepsAStatementFromBeingRecognised", SystemType::gx,
     dos("\tDEVINFO=SCR,VGA,C:\\X\n\tBASEDEV=DISK01.ADD\n\tCODEPAGE=850\n"), "", {}},
    {"TabIndentedLinesStillFeedTheSearchingRules", SystemType::gx,
     dos("\tIFS=C:\\ZAV\\HPFS.IFS\n\tDEVICE=C:\\ZAV\\MOUSE.SYS\n"),
     dos(std::string(ifs_statement) + "\nDEVICE=\\ZAV\\MOUSE.SYS\n"), {hpfs, uhpfs, mouse}},
    // Letter case.
    {"LowerCaseKeywordsGetUpperCaseStatementsWithTheirValues", SystemType::gx,
     dos("devinfo=scr,vga,c:\\zav\\viotbl.dcp\ndevinfo=kbd,gr,c:\\x\ncountry=049,c:\\x\ncodepage=850\n"
         "set video_devices=vio_x\n"),
     dos("DEVINFO=SCR,vga,\\ZAV\\VIOTBL.DCP\nDEVINFO=KBD,gr,\\ZAV\\KEYBOARD.DCP\nCOUNTRY=049,\\COUNTRY.SYS\n"
         "CODEPAGE=850\nset video_devices=vio_x\n\n"),
     {}},
    {"LowerCaseFileSystemNameIsNotSearchedFor", SystemType::gx, dos("ifs=c:\\zav\\hpfs.ifs\n"), "", {}},
    {"LowerCaseBaseDeviceKeepsItsName", SystemType::basic, dos("basedev=disk01.add\n"),
     dos("BASEDEV=disk01.add\n"), {{"\\ZAV\\disk01.add", "A:\\ZAV"}}},
    {"LowerCaseMouseDriverIsNoPointingDevice", SystemType::gx, dos("device=c:\\zav\\mouse.sys\n"), "", {}},
    // Base devices.
    {"PrintBaseDevicesAreNotCarried", SystemType::basic,
     dos("BASEDEV=PRINT01.SYS\nbasedev=print02.sys /x\nBASEDEV=Printer.ADD\n"), "", {}},
    {"PrintBaseDevicesAreNotCarriedForTheGraphicalTypes", SystemType::vts, dos("BASEDEV=PRINT01.SYS\n"), "", {}},
    {"PrintBaseDeviceNamingAPointingDriverIsAPointingLine", SystemType::gx,
     dos("BASEDEV=PRINT01.SYS POINTDD\n"), dos("\n\nDEVICE=\\ZAV\\POINTDD.SYS\n"), {pointdd}},
    {"ShortPrefixOfPrintIsCarried", SystemType::basic, dos("BASEDEV=PRIN.ADD\n"), dos("BASEDEV=PRIN.ADD\n"),
     {{"\\ZAV\\PRIN.ADD", "A:\\ZAV"}}},
    {"BaseDeviceParametersAreDropped", SystemType::basic, dos("BASEDEV=DISK01.ADD /V /A:1\n"),
     dos("BASEDEV=DISK01.ADD\n"), {disk01}},
    {"BaseDeviceThatNamesNoFileIsDropped", SystemType::gx, dos("BASEDEV=\nBASEDEV= /V\nBASEDEV="), "", {}},
    {"FileSystemRuleDoesNotEndTheLine", SystemType::basic, dos("BASEDEV=DISK01.ADD HPFS.IFS\n"),
     dos(std::string(ifs_statement) + "BASEDEV=DISK01.ADD\n"), {hpfs, disk01}},
    {"EveryFileSystemLineCopiesAgain", SystemType::basic, dos("IFS=HPFS.IFS\nIFS=D:\\HPFS.IFS /C:1\n"),
     dos(std::string(ifs_statement) + ifs_statement), {hpfs, hpfs}},
    // The basic type keeps nothing else.
    {"BasicTypeDropsEverythingButFileSystemAndBaseDevices", SystemType::basic,
     dos("DEVINFO=SCR,VGA,C:\\X\nDEVINFO=KBD,US,C:\\X\nCOUNTRY=001,C:\\X\nCODEPAGE=437\nSET VIDEO_DEVICES=VIO_X\n"
         "SET VIO_X=DEVICE(BVHYRK)\nDEVICE=C:\\ZAV\\POINTDD.SYS\nDEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM1\n"),
     "", {}},
    // Pieces and line ends.
    {"LongLineComesInTwoPiecesEachTakenAlone", SystemType::gx, dos(line_of_300 + "\n"),
     dos(line_of_300.substr(0, 254) + "\nCODEPAGE=850\n"), {}},
    {"CarriedLastLineWithoutLineEndGetsNoEmptyLine", SystemType::gx, "SET VIDEO_DEVICES=VIO_X",
     dos("SET VIDEO_DEVICES=VIO_X\n"), {}},
    {"KeywordAloneOnALastLineGivesAnEmptyValue", SystemType::gx, "DEVINFO=SCR", dos("DEVINFO=SCR,,\\ZAV\\VIOTBL.DCP\n"),
     {}},
    {"EndOfFileMarkEndsTheFile", SystemType::basic, dos("BASEDEV=DISK01.ADD\n") + "\x1A" + dos("BASEDEV=LOST.ADD\n"),
     dos("BASEDEV=DISK01.ADD\n"), {disk01}},
    {"LoneCarriageReturnStaysInTheLine", SystemType::gx, "SET VIDEO_DEVICES=A\rB\r\n",
     "SET VIDEO_DEVICES=A\rB\r\n\r\n", {}},
    // Values.
    {"CodePageStopsAtTheFirstBlank", SystemType::gx, dos("CODEPAGE=437,850 ignored\n"), dos("CODEPAGE=437,850\n"),
     {}},
    {"ValueBeginningWithACommaIsEmpty", SystemType::gx, dos("COUNTRY=,C:\\X\n"), dos("COUNTRY=,\\COUNTRY.SYS\n"), {}},
    {"ValueWithoutCommaEndsAtTheLineEnd", SystemType::gx,
     dos("COUNTRY=049\nDEVINFO=KBD,GR\nDEVINFO=SCR,EGA") ,
     dos("COUNTRY=049,\\COUNTRY.SYS\nDEVINFO=KBD,GR,\\ZAV\\KEYBOARD.DCP\nDEVINFO=SCR,EGA,\\ZAV\\VIOTBL.DCP\n"), {}},
    {"LongValuesAreCarriedWhole", SystemType::gx,
     dos("DEVINFO=SCR," + long_value + ",C:\\X\nCOUNTRY=" + long_value + ",C:\\X\nCODEPAGE=" + long_value + "\n"),
     dos("DEVINFO=SCR," + long_value + ",\\ZAV\\VIOTBL.DCP\nCOUNTRY=" + long_value + ",\\COUNTRY.SYS\nCODEPAGE=" +
         long_value + "\n"),
     {}},
    {"LongBaseDeviceNameIsCarriedWhole", SystemType::basic, dos("BASEDEV=" + long_name + " /V\n"),
     dos("BASEDEV=" + long_name + "\n"), {{"\\ZAV\\" + long_name, "A:\\ZAV"}}},
    // Video handlers.
    {"YrkHandlerBringsItsRingDriverAndResources", SystemType::gx, dos("SET VIO_YRK=DEVICE(BVHYRK)\n"),
     dos("SET VIO_YRK=DEVICE(BVHYRK)\n\nDEVICE=\\ZAV\\YRKRING0.SYS\n"), {library("BVHYRK"), yrkring, yrkrc}},
    {"TwoHandlersCopyTwoLibraries", SystemType::vts, dos("SET VIO_VGA=DEVICE(BVHVGA,BVHSVGA)\n"),
     dos("SET VIO_VGA=DEVICE(BVHVGA,BVHSVGA)\n\n"), {library("BVHVGA"), library("BVHSVGA")}},
    {"YrkNamedSecondStillBringsTheRingDriver", SystemType::gx, dos("SET VIO_YRK=DEVICE(BVHVGA,BVHYRK)\n"),
     dos("SET VIO_YRK=DEVICE(BVHVGA,BVHYRK)\n\nDEVICE=\\ZAV\\YRKRING0.SYS\n"),
     {library("BVHVGA"), library("BVHYRK"), yrkring, yrkrc}},
    {"MoreThanTwoHandlersCopyEachLibrary", SystemType::gx, dos("SET VIO_X=DEVICE(BVHA,BVHB,BVHC)\n"),
     dos("SET VIO_X=DEVICE(BVHA,BVHB,BVHC)\n\n"), {library("BVHA"), library("BVHB"), library("BVHC")}},
    {"HandlerListWithoutParenthesisStopsAtTheEmptyLibraryName", SystemType::gx, dos("SET VIO_X=DEVICE\n"),
     dos("SET VIO_X=DEVICE\n\n"), {library("")}, 8},
    // Pointing devices.
    {"PointingDevicesInOrderOfTheirLines", SystemType::gx,
     dos("DEVICE=C:\\ZAV\\POINTDD.SYS\nDEVICE=C:\\ZAV\\MOUSE.SYS\n"),
     dos("\n\nDEVICE=\\ZAV\\POINTDD.SYS\n\nDEVICE=\\ZAV\\MOUSE.SYS\n"), {pointdd, mouse}},
    {"DriverEndingInMouseIsNoPointingDevice", SystemType::gx, dos("DEVICE=C:\\ZAV\\VMOUSE.SYS\n"), "", {}},
    {"SerialPortNotedByTheLastSerialCapableDriver", SystemType::gx,
     dos("DEVICE=C:\\ZAV\\VISION.SYS\nDEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM2\n"),
     dos("\nDEVICE=\\ZAV\\VISION.SYS\n\nDEVICE=\\ZAV\\PCLOGIC.SYS SERIAL=COM2\n"),
     {{"\\ZAV\\VISION.SYS", "A:\\ZAV"}, {"\\ZAV\\PCLOGIC.SYS", "A:\\ZAV"}}, std::nullopt, 1},
};

class RunningLines : public ConfigTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(RunningLines, BecomeTheirStatementsAndCopies) {
    const LineCase& c = GetParam();
    // Set before the filter runs, because the type selects the rules that apply to each line.
    use_type(c.type);
    fake::put_file("C:\\ZAV\\PRIN.ADD", "");
    fake::put_file("C:\\ZAV\\" + long_name, "");
    // These libraries are named by the handler rows and copied from the running system's DLL
    // folder. A new row with another library needs its file to be there too.
    for (const char* name : {"BVHVGA", "BVHSVGA", "BVHA", "BVHB", "BVHC"})
        fake::put_file(std::string("C:\\ZAV\\DLL\\") + name + ".DLL", "");
    put_running_config(c.config);

    Outcome outcome = run_writer(filter_running_config);

    EXPECT_EQ(outcome.written, c.written);
    // Order and number both count: two HPFS lines must give the same copy twice, and a ring driver
    // must follow the libraries of its line.
    EXPECT_THAT(outcome.copies, ElementsAreArray(c.copies));
    // The row that ends with 8 is checked for text and copies as well: its SET line is already
    // written and its copy already asked for when the run stops.
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(run.serial_mouse, c.serial_mouse);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunningLines, ::testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, RunningConfigurationIsReadFromTheCurrentDrive) {
    use_type(SystemType::basic);
    fake::state().drives['D'] = fake::DriveState{};
    fake::put_file("D:\\CONFIG.SYS", dos("BASEDEV=DISK01.ADD\n"));
    fake::put_file("D:\\ZAV\\DISK01.ADD", "");
    // A decoy on the boot drive: were it read, an IFS statement would appear in place of the
    // BASEDEV one.
    put_running_config(dos("IFS=HPFS.IFS\n"));
    // Drives are counted from 1 for A, so 4 makes D: the current drive. Both configurations are in
    // place by then.
    fake::state().current_drive = 4;

    Outcome outcome = run_writer(filter_running_config);

    EXPECT_EQ(outcome.written, dos("BASEDEV=DISK01.ADD\n"));
    EXPECT_EQ(fake::file("A:\\ZAV\\DISK01.ADD"), "");
}

TEST_F(ConfigTest, RunningConfigurationIsClosedAgain) {
    use_type(SystemType::gx);
    put_running_config(dos("CODEPAGE=850\n"));

    run_writer(filter_running_config);

    // Counts the open handles left after the run, so an output left open would fail this test just
    // as an unclosed CONFIG.SYS would.
    EXPECT_EQ(fake::open_handle_count(), 0u);
}

}  // namespace
}  // namespace cfgtest
