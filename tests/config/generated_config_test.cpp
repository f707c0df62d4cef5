// The target's CONFIG.SYS as a whole: the worked examples byte for byte with
// the copies they make, and the failures that must not pass for success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_fixture.h"
#include "runtime/text_stream.h"

namespace cfgtest {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Ends every row with CR LF, the last one too. An empty string therefore stands for a blank line
// in the expected file, while an empty vector gives no bytes at all.
std::string lines(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& row : rows) text += row + "\r\n";
    return text;
}

// The empty last entry is part of the expected file: a blank line between these rows and the rows
// of the system type.
const std::vector<std::string> common_head = {
    "PAUSEONERROR=NO", "LIBPATH=.;\\ZAV\\DLL;", "SET PATH=\\ZAV", "SET DPATH=\\ZAV", "",
};
const std::vector<std::string> basic_rows = {"PROTSHELL=\\ZAV\\CMD.EXE", "MEMMAN=NOSWAP,PROTECT"};
// The swap path names drive A: outright, so these rows, like gx_rows, fit only a run whose target
// is A:. The test for target B: looks for its own swap path instead of using them.
const std::vector<std::string> vts_rows = {
    "PROTSHELL=\\ZAV\\GXSHELL.EXE",    "SET RUNVANTREL=\\ZAV\\GXSHELL.EXE", "SET AUTOSTART=PROGRAMS,TASKLIST,FOLDERS",
    "SET ZAV_SHELL=\\ZAV\\CMD.EXE",     "SET USER_INI=\\ZAV\\QDL_USER.INI",  "SET SYSTEM_INI=\\ZAV\\QDL_SYS.INI",
    "DEVICE=\\ZAV\\GXDD.SYS",           "MEMMAN=SWAP,PROTECT",               "SWAPPATH=A:\\ 512",
};
// Differs from vts_rows in two places: RUNVANTREL names CMD.EXE instead of GXSHELL.EXE, and there
// is no AUTOSTART row.
const std::vector<std::string> gx_rows = {
    "PROTSHELL=\\ZAV\\GXSHELL.EXE",   "SET RUNVANTREL=\\ZAV\\CMD.EXE",     "SET ZAV_SHELL=\\ZAV\\CMD.EXE",
    "SET USER_INI=\\ZAV\\QDL_USER.INI", "SET SYSTEM_INI=\\ZAV\\QDL_SYS.INI", "DEVICE=\\ZAV\\GXDD.SYS",
    "MEMMAN=SWAP,PROTECT",             "SWAPPATH=A:\\ 512",
};
const std::vector<std::string> common_tail_of_head = {"SET PROMPT=[$p]", "IOPL=YES"};

// Gives the rows that do not depend on any configuration read: the common start, the rows of the
// type, then PROMPT and IOPL. Whatever is neither basic nor gx gets vts_rows, gx_and_vts included.
// For the basic type that makes 5 + 2 + 2 = 9 rows.
std::vector<std::string> head_of(SystemType type) {
    std::vector<std::string> rows = common_head;
    const std::vector<std::string>& own =
        type == SystemType::basic ? basic_rows : type == SystemType::gx ? gx_rows : vts_rows;
    rows.insert(rows.end(), own.begin(), own.end());
    rows.insert(rows.end(), common_tail_of_head.begin(), common_tail_of_head.end());
    return rows;
}

// Builds a complete expected file: the head, the rows derived from the configurations read, and
// SET KEYS=ON as the last row. With no derived rows the closing row follows the head directly. A
// file cut short by a stop lacks that closing row, so the StopPoint test builds on head_of
// instead.
std::vector<std::string> file_of(SystemType type, const std::vector<std::string>& derived) {
    std::vector<std::string> rows = head_of(type == SystemType::gx_and_vts ? SystemType::vts : type);
    rows.insert(rows.end(), derived.begin(), derived.end());
    rows.push_back("SET KEYS=ON");
    return rows;
}

const char* const running_config_of_filter_example =
    "IFS=C:\\ZAV\\HPFS.IFS /CACHE:384 /CRECL:4\n"
    "rem a comment\n"
    "BASEDEV=PRINT01.SYS\n"
    "BASEDEV=DISK01.ADD /V\n"
    "DEVINFO=SCR,VGA,C:\\ZAV\\VIOTBL.DCP\n"
    "SET VIDEO_DEVICES=VIO_YRK\n"
    "SET VIO_YRK=DEVICE(BVHYRK)\n"
    "DEVICE=C:\\ZAV\\POINTDD.SYS\n"
    "DEVICE=C:\\ZAV\\MOUSE.SYS\n"
    "COUNTRY=001,C:\\ZAV\\SYSTEM\\COUNTRY.SYS\n"
    "CODEPAGE=437,850\n"
    "DEVINFO=KBD,US,C:\\ZAV\\KEYBOARD.DCP\n"
    "DEVICE=C:\\ZAV\\COM.SYS\n";

// A null install_config stages no file, while an empty string stages an empty one. The basic type
// needs the file to exist, as the stop cases show, so its cases give at least the empty string.
// The copies list each source as the generator passes it, without a drive, and the folder it goes
// to.
struct WholeFileCase {
    const char* name;
    SystemType type;
    const char* running_config;
    const char* install_config;
    std::vector<std::string> file;
    std::vector<Copy> copies;
};
// GoogleTest finds this by its name and prints the case name in failure messages instead of the
// bytes of the struct.
void PrintTo(const WholeFileCase& c, std::ostream* os) { *os << c.name; }

const WholeFileCase whole_file_cases[] = {
    {"BasicTypeTakesDisplayKeyboardCountryAndCodePageFromTheInstallDisk", SystemType::basic,
     "IFS=C:\\ZAV\\HPFS.IFS /CACHE:384\nBASEDEV=DISK01.ADD /V\n", install_config_example,
     file_of(SystemType::basic, {"", "IFS=\\ZAV\\HPFS.IFS /CACHE:64", "BASEDEV=DISK01.ADD",
                                 "DEVINFO=SCR,VGA,\\ZAV\\VTBL850.DCP", "DEVINFO=KBD,US,\\ZAV\\KEYBOARD.DCP",
                                 "COUNTRY=001,\\COUNTRY.SYS", "CODEPAGE=437,850"}),
     {{"\\ZAV\\HPFS.IFS", "A:\\ZAV"}, {"\\ZAV\\DISK01.ADD", "A:\\ZAV"}}},
    {"VtsTypeWithSerialPointingDeviceGetsThePortDriver", SystemType::vts, "DEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM1\n",
     nullptr,
     file_of(SystemType::vts, {"", "DEVICE=\\ZAV\\PCLOGIC.SYS SERIAL=COM1", "DEVICE=\\ZAV\\COM.SYS"}),
     {{"\\ZAV\\PCLOGIC.SYS", "A:\\ZAV"}, {"\\ZAV\\COM.SYS", "A:\\ZAV"}}},
    {"GxTypeWithSerialPointingDeviceGetsThePortDriver", SystemType::gx, "DEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM1\n",
     nullptr, file_of(SystemType::gx, {"", "DEVICE=\\ZAV\\PCLOGIC.SYS SERIAL=COM1", "DEVICE=\\ZAV\\COM.SYS"}),
     {{"\\ZAV\\PCLOGIC.SYS", "A:\\ZAV"}, {"\\ZAV\\COM.SYS", "A:\\ZAV"}}},
    {"GxAndVtsTogetherWriteTheVtsFile", SystemType::gx_and_vts, "DEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM1\n", nullptr,
     file_of(SystemType::vts, {"", "DEVICE=\\ZAV\\PCLOGIC.SYS SERIAL=COM1", "DEVICE=\\ZAV\\COM.SYS"}),
     {{"\\ZAV\\PCLOGIC.SYS", "A:\\ZAV"}, {"\\ZAV\\COM.SYS", "A:\\ZAV"}}},
    {"GxTypeCarriesTheRunningSystemsStatements", SystemType::gx, running_config_of_filter_example, nullptr,
     file_of(SystemType::gx,
             {"", "IFS=\\ZAV\\HPFS.IFS /CACHE:64", "BASEDEV=DISK01.ADD", "DEVINFO=SCR,VGA,\\ZAV\\VIOTBL.DCP",
              "SET VIDEO_DEVICES=VIO_YRK", "", "SET VIO_YRK=DEVICE(BVHYRK)", "", "DEVICE=\\ZAV\\YRKRING0.SYS", "", "",
              "DEVICE=\\ZAV\\POINTDD.SYS", "", "DEVICE=\\ZAV\\MOUSE.SYS", "COUNTRY=001,\\COUNTRY.SYS",
              "CODEPAGE=437,850", "DEVINFO=KBD,US,\\ZAV\\KEYBOARD.DCP"}),
     {{"\\ZAV\\HPFS.IFS", "A:\\ZAV"},
      {"\\ZAV\\DLL\\UHPFS.DLL", "A:\\ZAV\\DLL"},
      {"\\ZAV\\DISK01.ADD", "A:\\ZAV"},
      {"\\ZAV\\DLL\\BVHYRK.DLL", "A:\\ZAV\\DLL"},
      {"\\ZAV\\YRKRING0.SYS", "A:\\ZAV"},
      {"\\ZAV\\YRK.RC", "A:\\ZAV"},
      {"\\ZAV\\POINTDD.SYS", "A:\\ZAV"},
      {"\\ZAV\\MOUSE.SYS", "A:\\ZAV"}}},
    {"BasicTypeCarriesOnlyFileSystemAndBaseDevices", SystemType::basic, running_config_of_filter_example, "",
     file_of(SystemType::basic, {"", "IFS=\\ZAV\\HPFS.IFS /CACHE:64", "BASEDEV=DISK01.ADD"}),
     {{"\\ZAV\\HPFS.IFS", "A:\\ZAV"}, {"\\ZAV\\DISK01.ADD", "A:\\ZAV"}}},
    {"BasicTypeNeverWritesThePortDriver", SystemType::basic, "DEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM1\n", "",
     file_of(SystemType::basic, {}), {}},
    {"LastSerialCapableDriverDecidesThePortDriver", SystemType::vts,
     "DEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM1\nDEVICE=C:\\ZAV\\VISION.SYS\n", nullptr,
     file_of(SystemType::vts, {"", "DEVICE=\\ZAV\\PCLOGIC.SYS SERIAL=COM1", "", "DEVICE=\\ZAV\\VISION.SYS"}),
     {{"\\ZAV\\PCLOGIC.SYS", "A:\\ZAV"}, {"\\ZAV\\VISION.SYS", "A:\\ZAV"}}},
    {"PointingStatementOnALastLineWithoutLineEndStillEndsItsLine", SystemType::vts,
     "DEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM1", nullptr,
     file_of(SystemType::vts, {"", "DEVICE=\\ZAV\\PCLOGIC.SYS SERIAL=COM1", "DEVICE=\\ZAV\\COM.SYS"}),
     {{"\\ZAV\\PCLOGIC.SYS", "A:\\ZAV"}, {"\\ZAV\\COM.SYS", "A:\\ZAV"}}},
};

// ConfigTest is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class WholeFile : public ConfigTest, public ::testing::WithParamInterface<WholeFileCase> {};

TEST_P(WholeFile, IsWrittenByteForByteWithItsCopiesInOrder) {
    const WholeFileCase& c = GetParam();
    use_type(c.type);
    put_running_config(dos(c.running_config));
    if (c.install_config != nullptr) put_install_config(dos(c.install_config));

    Outcome outcome = generate();

    EXPECT_EQ(outcome.exit_code, std::nullopt);
    EXPECT_EQ(outcome.written, lines(c.file));
    EXPECT_THAT(outcome.copies, ElementsAreArray(c.copies));
    // The copy list holds failed copies as well, so each return code is checked. The target is a
    // folder: "A:\ZAV" plus the source's part from its last backslash, "\HPFS.IFS", gives the file
    // that must now exist.
    for (const fake::CopyRecord& r : outcome.copy_records) {
        EXPECT_EQ(r.rc, rc_ok) << r.source;
        EXPECT_TRUE(fake::has_file(r.target + r.source.substr(r.source.rfind('\\')))) << r.source;
    }
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores only. The same holds for the other tables here.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, WholeFile, ::testing::ValuesIn(whole_file_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The running configuration is present but empty, so it adds no statements and the file ends right
// after the head with its closing row.
TEST_F(ConfigTest, TargetBGetsItsOwnFileAndSwapPath) {
    use_type(SystemType::vts);
    use_target('B');
    put_running_config("");

    Outcome outcome = generate();

    std::string file = outcome.written;
    // The CR LF on both sides pins a whole row, so a longer row that merely contains this text
    // does not match.
    EXPECT_THAT(file, HasSubstr("\r\nSWAPPATH=B:\\ 512\r\n"));
    EXPECT_FALSE(fake::has_file("A:\\CONFIG.SYS"));
    // "SET KEYS=ON" has 11 characters and its line end 2, hence the last 13 bytes.
    EXPECT_EQ(file.substr(file.size() - 13), "SET KEYS=ON\r\n");
}

// A stop ends the run as a failed copy does: exit code 8, the failure line at
// slot -1 (row 10), the file concerned at slot 2 (row 13) and where it was to
// go at slot 4 (row 15).
struct StopCase {
    // With source_given the installation configuration is read from DISK_1 under the source path,
    // otherwise from the staging folder. The arrange step is a plain function pointer, so the
    // lambdas in the table cannot capture anything; they work on the global fake state.
    const char* name;
    SystemType type;
    bool source_given;
    void (*arrange)();
    const char* failure_line;
    const char* source_row;
    const char* target_row;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase stop_cases[] = {
    {"RunningConfigurationThatCannotBeOpened", SystemType::gx, false,
     [] { fake::state().files.erase("C:\\CONFIG.SYS"); }, "Failure While Copying (RC=2)", "\"\\CONFIG.SYS\"",
     "\"A:\\\""},
    {"StagedInstallConfigurationThatIsMissing", SystemType::basic, false,
     [] { fake::state().files.erase("C:\\QDLSTAGE\\CONFIG.SYS"); }, "Failure While Copying (RC=2)",
     "\"C:\\QDLSTAGE\\CONFIG.SYS\"", "\"A:\\\""},
    {"InstallTreeWithoutItsConfiguration", SystemType::basic, true, [] { fake::make_dir("C:\\INST\\DISK_1"); },
     "Failure While Copying (RC=2)", "\"C:\\INST\\DISK_1\\CONFIG.SYS\"", "\"A:\\\""},
    // A read that fails part way is no end of the file: the statements after
    // it, and the files they name, would be missing from the target.
    {"RunningConfigurationThatFailsPartWay", SystemType::gx, false,
     [] {
         // The first row takes 18 characters and a line end, 20 bytes in all, so a fault at 24
         // lies four bytes into the CODEPAGE row. One whole statement has been read by then, and
         // treating the fault as the end of the file would give a plausible but shortened target.
         fake::put_file("C:\\CONFIG.SYS", dos("BASEDEV=DISK01.ADD\nCODEPAGE=850\nBASEDEV=DISK01.ADD\n"));
         fake::state().faults.read["C:\\CONFIG.SYS"] = fake::TransferFault{24, rc_read_fault};
     },
     "Failure While Copying (RC=30)", "\"\\CONFIG.SYS\"", "\"A:\\\""},
    {"StagedInstallConfigurationThatFailsPartWay", SystemType::basic, false,
     [] { fake::state().faults.read["C:\\QDLSTAGE\\CONFIG.SYS"] = fake::TransferFault{40, rc_read_fault}; },
     "Failure While Copying (RC=30)", "\"C:\\QDLSTAGE\\CONFIG.SYS\"", "\"A:\\\""},
    {"InstallTreeConfigurationThatFailsAtOnce", SystemType::basic, true,
     [] {
         // The file is there and complete, so the stop can only come from the failing read and not
         // from a missing file, which would show RC=2.
         fake::put_file("C:\\INST\\DISK_1\\CONFIG.SYS", dos(install_config_example));
         fake::state().faults.read["C:\\INST\\DISK_1\\CONFIG.SYS"] = fake::TransferFault{0, rc_access_denied};
     },
     "Failure While Copying (RC=5)", "\"C:\\INST\\DISK_1\\CONFIG.SYS\"", "\"A:\\\""},
    {"TargetConfigurationThatCannotBeCreated", SystemType::basic, false,
     [] { fake::state().faults.open["A:\\CONFIG.SYS"] = rc_write_protected; }, "Failure While Copying (RC=19)",
     "\"A:\\CONFIG.SYS\"", "\"A:\\\""},
    {"TargetConfigurationThatCannotBeWrittenWhole", SystemType::vts, false,
     [] { fake::state().faults.write["A:\\CONFIG.SYS"] = {100, rc_disk_full}; }, "Failure While Copying (RC=112)",
     "\"A:\\CONFIG.SYS\"", "\"A:\\\""},
    {"TargetConfigurationFullWhileTheFiltersWrite", SystemType::gx, false,
     [] {
         // The text is stored directly and not through dos, so it carries its own CR LF. The head
         // of the gx type takes 309 bytes and the 60 rows of 20 bytes would add 1200, so the limit
         // of 600 falls among the derived rows, in the fifteenth. The limit of 100 in the case
         // before falls within the head.
         std::string many;
         for (int i = 0; i < 60; ++i) many += "BASEDEV=DISK01.ADD\r\n";
         fake::put_file("C:\\CONFIG.SYS", many);
         fake::state().faults.write["A:\\CONFIG.SYS"] = {600, rc_disk_full};
     },
     "Failure While Copying (RC=112)", "\"A:\\CONFIG.SYS\"", "\"A:\\\""},
    {"TargetConfigurationThatCannotBeClosed", SystemType::gx, false,
     [] { fake::state().faults.close["A:\\CONFIG.SYS"] = rc_write_fault; }, "Failure While Copying (RC=29)",
     "\"A:\\CONFIG.SYS\"", "\"A:\\\""},
};

class Stop : public ConfigTest, public ::testing::WithParamInterface<StopCase> {};

// Every case starts from a machine on which both configurations are in place, and arrange then
// breaks one thing. It has to run after the two put calls, because they would restore a file that
// it erased or replaced.
TEST_P(Stop, EndsTheRunAsAFailedCopy) {
    const StopCase& c = GetParam();
    use_type(c.type);
    if (c.source_given) {
        run.source_given = 1;
        // The source path ends in a backslash, and DISK_1\CONFIG.SYS follows it directly in the
        // expected row.
        copy_text(run.source_path, sizeof run.source_path, "C:\\INST\\");
    }
    put_running_config(dos("BASEDEV=DISK01.ADD\n"));
    put_install_config(dos(install_config_example));
    c.arrange();

    Outcome outcome = generate();

    // An exit code that is absent compares unequal to 8, so a generator that returns normally
    // fails here too.
    EXPECT_EQ(outcome.exit_code, 8);
    EXPECT_THAT(fake::screen_row(10), HasSubstr(c.failure_line));
    EXPECT_THAT(fake::screen_row(13), HasSubstr(c.source_row));
    EXPECT_THAT(fake::screen_row(15), HasSubstr(c.target_row));
    // The whole list is compared, order included, so a missing, repeated or additional beep fails
    // the test.
    EXPECT_EQ(fake::state().beeps, (std::vector<fake::BeepRecord>{{200, 100}, {1000, 100}}));
}

INSTANTIATE_TEST_SUITE_P(Failures, Stop, ::testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each carried BASEDEV statement makes one copy, so 60 copies would mean that the generator worked
// through the whole input after the volume was full. The bound is loose on purpose of the check
// alone: it fixes no exact copy at which the run stops.
TEST_F(ConfigTest, FullTargetStopsTheRunAtTheWriteThatMeetsIt) {
    use_type(SystemType::gx);
    std::string many;
    for (int i = 0; i < 60; ++i) many += "BASEDEV=DISK01.ADD\n";
    put_running_config(dos(many));
    fake::state().faults.write["A:\\CONFIG.SYS"] = {600, rc_disk_full};

    Outcome outcome = generate();

    EXPECT_EQ(outcome.exit_code, 8);
    EXPECT_LT(outcome.copies.size(), 60u) << "the run went on writing into a full volume";
}

// A failed copy leaves the file as far as it was written: each rule copies
// before or after its statement as it must.
struct StopPointCase {
    // The failing copy is given as a full path with its drive, since it serves both as the key of
    // the fault and as the value compared with the last recorded source. The derived rows are
    // those already in the file after the head; an empty list means that not even a blank row was
    // written.
    const char* name;
    SystemType type;
    const char* running_config;
    const char* failing_copy;
    std::vector<std::string> derived_before_stop;
};
void PrintTo(const StopPointCase& c, std::ostream* os) { *os << c.name; }

// The rows left behind show the order within each rule. When BVHYRK.DLL fails, its SET row and the
// blank row after it are already written; when YRKRING0.SYS fails, its DEVICE row is there too. A
// failing MOUSE.SYS leaves nothing, so its copy precedes even the blank row. When COM.SYS fails,
// the VISION.SYS row stands but no row names COM.SYS.
const StopPointCase stop_point_cases[] = {
    {"FileSystemCopiesBeforeItsStatement", SystemType::basic, "IFS=C:\\ZAV\\HPFS.IFS\n", "C:\\ZAV\\HPFS.IFS", {}},
    {"FileSystemLibraryCopiedBeforeTheStatement", SystemType::gx, "IFS=C:\\ZAV\\HPFS.IFS\n",
     "C:\\ZAV\\DLL\\UHPFS.DLL", {}},
    {"BaseDeviceCopiesBeforeItsStatement", SystemType::basic, "BASEDEV=DISK01.ADD\n", "C:\\ZAV\\DISK01.ADD", {}},
    {"VideoHandlerWritesItsLineBeforeTheLibrary", SystemType::gx, "SET VIO_YRK=DEVICE(BVHYRK)\n",
     "C:\\ZAV\\DLL\\BVHYRK.DLL", {"SET VIO_YRK=DEVICE(BVHYRK)", ""}},
    {"YrkDeviceStatementComesBeforeItsDriver", SystemType::gx, "SET VIO_YRK=DEVICE(BVHYRK)\n",
     "C:\\ZAV\\YRKRING0.SYS", {"SET VIO_YRK=DEVICE(BVHYRK)", "", "DEVICE=\\ZAV\\YRKRING0.SYS"}},
    {"PointingDriverCopiedBeforeItsStatement", SystemType::gx, "DEVICE=C:\\ZAV\\MOUSE.SYS\n", "C:\\ZAV\\MOUSE.SYS",
     {}},
    {"PortDriverCopiedBeforeItsStatement", SystemType::vts, "DEVICE=C:\\ZAV\\VISION.SYS SERIAL=COM2\n",
     "C:\\ZAV\\COM.SYS", {"", "DEVICE=\\ZAV\\VISION.SYS SERIAL=COM2"}},
};

class StopPoint : public ConfigTest, public ::testing::WithParamInterface<StopPointCase> {};

// No installation configuration is staged, even for the basic type. The stop must still show RC=5
// from the copy and not RC=2 from a missing file, so the running system's statements have to be
// handled first.
TEST_P(StopPoint, LeavesWhatWasWrittenBeforeTheFailedCopy) {
    const StopPointCase& c = GetParam();
    use_type(c.type);
    put_running_config(dos(c.running_config));
    fake::state().faults.copy[c.failing_copy] = rc_access_denied;

    Outcome outcome = generate();

    ASSERT_EQ(outcome.exit_code, 8);
    // The closing SET KEYS=ON row is left out because the stop comes before the generator reaches
    // it.
    std::vector<std::string> file = head_of(c.type);
    file.insert(file.end(), c.derived_before_stop.begin(), c.derived_before_stop.end());
    EXPECT_EQ(outcome.written, lines(file));
    // Guards the call of back below, which is undefined on an empty list. The last record must be
    // the failing copy, so nothing may be copied after it.
    ASSERT_FALSE(outcome.copy_records.empty());
    EXPECT_EQ(fake::normalise(outcome.copy_records.back().source), c.failing_copy);
    EXPECT_THAT(fake::screen_row(10), HasSubstr("Failure While Copying (RC=5)"));
}

INSTANTIATE_TEST_SUITE_P(CopyOrder, StopPoint, ::testing::ValuesIn(stop_point_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cfgtest
