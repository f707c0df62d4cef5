// The installation diskette's configuration: its display, keyboard, country
// and code-page statements for a basic-type system, nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/install_filter.h"
#include "config_fixture.h"

namespace cfgtest {
namespace {

// Runs filter_install_config on small installation configurations and compares the whole text it
// writes. A row's configuration is put in place, the fixture's run_writer runs the filter, and the
// Outcome holds the text, the copies and an exit code if there was one. The rows show that values
// such as a display type or country code are carried over, while the paths after them give way to
// fixed ones. Two further tests settle which CONFIG.SYS is read, by giving each candidate its own
// code page.
struct InstallCase {
    const char* name;
    bool removable;
    std::string config;
    std::string written;
};
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

// Has to stay above install_cases: objects of one source file are initialised in order of
// definition, and a row of the table builds its text from this string.
const std::string long_value(90, 'L');

// The indented REM line gives nothing because no rule here searches inside a line: stripped of its
// blanks it still begins with REM, not with CODEPAGE.
const InstallCase install_cases[] = {
    {"RemovableTargetNamesTheDisketteTable", true, dos(install_config_example),
     dos("DEVINFO=SCR,VGA,\\ZAV\\VTBL850.DCP\nDEVINFO=KBD,US,\\ZAV\\KEYBOARD.DCP\nCOUNTRY=001,\\COUNTRY.SYS\n"
         "CODEPAGE=437,850\n")},
    {"FixedTargetNamesTheBootDrivesTable", false, dos(install_config_example),
     dos("DEVINFO=SCR,VGA,\\ZAV\\VIOTBL.DCP\nDEVINFO=KBD,US,\\ZAV\\KEYBOARD.DCP\nCOUNTRY=001,\\COUNTRY.SYS\n"
         "CODEPAGE=437,850\n")},
    {"EverythingElseIsDropped", true,
     dos("DEVICE=A:\\ZAV\\TESTCFG.SYS\nIFS=A:\\HPFS.IFS\nBASEDEV=DISK01.ADD\nSET PATH=A:\\\nPROTSHELL=A:\\X.EXE\n"
         "SET VIO_X=DEVICE(BVHYRK)\nSET VIDEO_DEVICES=VIO_X\n"),
     ""},
    {"TwoDisplayStatementsInTheirOrder", true, dos("DEVINFO=SCR,VGA,A:\\X\nDEVINFO=SCR,EGA,A:\\Y\n"),
     dos("DEVINFO=SCR,VGA,\\ZAV\\VTBL850.DCP\nDEVINFO=SCR,EGA,\\ZAV\\VTBL850.DCP\n")},
    {"RemLinesAreDroppedIndentedOnesTooForNoRuleTakesThem", true,
     dos("REM CODEPAGE=850\nrem COUNTRY=049,A:\\X\n  REM CODEPAGE=437\n"), ""},
    {"IndentedStatementsAreTaken", true, dos("   CODEPAGE=850\n"), dos("CODEPAGE=850\n")},
    {"LowerCaseKeywordsGetUpperCaseStatements", true, dos("codepage=437\ncountry=049,a:\\x\n"),
     dos("CODEPAGE=437\nCOUNTRY=049,\\COUNTRY.SYS\n")},
    {"ValueWithoutCommaEndsAtTheLineEnd", true, dos("COUNTRY=049\nDEVINFO=KBD,GR"),
     dos("COUNTRY=049,\\COUNTRY.SYS\nDEVINFO=KBD,GR,\\ZAV\\KEYBOARD.DCP\n")},
    {"LongValuesAreCarriedWhole", true, dos("DEVINFO=KBD," + long_value + ",A:\\X\n"),
     dos("DEVINFO=KBD," + long_value + ",\\ZAV\\KEYBOARD.DCP\n")},
    {"EmptyConfigurationAddsNothing", true, "", ""},
};

class InstallLines : public ConfigTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallLines, BecomeTheirStatementsWithoutCopies) {
    const InstallCase& c = GetParam();
    // Decides the display table: for the same input 1 gives VTBL850.DCP and 0 gives VIOTBL.DCP, as
    // the first two rows show.
    run.target_removable = c.removable ? 1 : 0;
    put_install_config(c.config);

    Outcome outcome = run_writer(filter_install_config);

    EXPECT_EQ(outcome.exit_code, std::nullopt);
    EXPECT_EQ(outcome.written, c.written);
    EXPECT_TRUE(outcome.copies.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallLines, ::testing::ValuesIn(install_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, InstallTreeConfigurationIsReadFromItsSecondDisk) {
    run.source_given = 1;
    copy_text(run.source_path, sizeof run.source_path, "C:\\INST\\");
    fake::put_file("C:\\INST\\DISK_1\\CONFIG.SYS", dos("CODEPAGE=850\n"));
    // A decoy: were this one read, 437 would be written instead of the 850 from DISK_1 below the
    // source path.
    put_install_config(dos("CODEPAGE=437\n"));

    Outcome outcome = run_writer(filter_install_config);

    EXPECT_EQ(outcome.written, dos("CODEPAGE=850\n"));
}

TEST_F(ConfigTest, StagedConfigurationIsNeverTheRunningSystemsOwn) {
    // The program lies in the root of the boot drive: the staged copy is kept
    // in the run's own folder, not in C:\ where the running system's is.
    put_running_config(dos("CODEPAGE=437\n"));
    put_install_config(dos("CODEPAGE=850\n"));

    Outcome outcome = run_writer(filter_install_config);

    EXPECT_EQ(outcome.written, dos("CODEPAGE=850\n"));
    // The 437 still found here shows that staging the installation's copy did not overwrite the
    // file in the root.
    EXPECT_EQ(fake::file("C:\\CONFIG.SYS"), dos("CODEPAGE=437\n"));
}

}  // namespace
}  // namespace cfgtest
