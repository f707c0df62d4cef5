// Runs of the real quarndel binary on machines made by each test: the exit
// code, the final screen and the trace together.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "test_machine.h"

namespace {

using ptest::box_bottom;
using ptest::box_top;
using ptest::find_line;
using ptest::framed_at;
using ptest::framed_blank;
using ptest::framed_centred;
using ptest::has_line_starting;

// The banner checks and the expected usage box both use this text, so a change here moves two
// expectations at once. It is 51 characters long, which leaves an even number of blanks in the
// usage box's 75 columns.
const std::string rights_notice = "(C) Quellmoor Data Works 1995 - All Rights Reserved";
// At 52 characters it cannot be centred evenly in 75 columns: usage_centred puts 11 blanks before
// it and 12 after.
const std::string ownership_notice = "This Utility is the Property of Quellmoor Data Works";

// The trace, for failure messages.
std::string trace_text(const qtest::RunResult& r) {
    // The text begins with a line break because callers append it straight after a short case
    // label. Nothing is compared with it.
    std::string all = "\nexit " + std::to_string(r.exit_code) + "\nscreen:\n";
    // The bar marks where a row starts, so that leading blanks and empty rows can be seen in a
    // failure message.
    for (const auto& row : r.screen) all += "|" + row + "\n";
    all += "trace:\n";
    for (const auto& line : r.trace) all += "  " + line + "\n";
    return all + "stderr: " + r.err;
}

// Takes one carriage return off the end of each line, so that output with CR LF line ends can be
// compared with plain strings. The empty test must come first, as back() may not be called on an
// empty string.
std::vector<std::string> without_cr(const std::string& text) {
    std::vector<std::string> lines = qtest::split_lines(text);
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    return lines;
}

// Counts the lines that start with the prefix. rfind with position 0 can match at the start alone,
// so a line holding the text further on is not counted. Callers choose the prefix with care: "key
// " with its blank does not count lines of some longer word.
std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

// The banner box with only the given rows of text in its message area.
void expect_banner_rows(const qtest::RunResult& r, const std::map<int, std::string>& messages) {
    // The box spans rows 3 to 19, with its message area at rows 8 to 18. The title wording and its
    // column differ from those of the usage box ("Create" at 22 here, "Creation" at 21 there), so
    // the two cannot share one constant.
    EXPECT_EQ(r.row(3), box_top());
    EXPECT_EQ(r.row(4), framed_at("ZAV V2.0 BOOT System Create Utility", 22));
    EXPECT_EQ(r.row(5), framed_at("Version 0100", 32));
    EXPECT_EQ(r.row(6), framed_centred(rights_notice));
    EXPECT_EQ(r.row(7), framed_centred(ownership_notice));
    // A row without an entry in the map must be blank inside the frame, so a message left over
    // from an earlier step fails the check as surely as a wrong one. Entries for rows outside 8 to
    // 18 are not looked at.
    for (int row = 8; row <= 18; ++row) {
        auto found = messages.find(row);
        EXPECT_EQ(r.row(row), found != messages.end() ? framed_centred(found->second) : framed_blank()) << "row " << row;
    }
    EXPECT_EQ(r.row(19), box_bottom());
}

// The usual case of one message: the other ten rows of the message area must then be blank.
void expect_banner_with_message(const qtest::RunResult& r, int message_row, const std::string& message) {
    expect_banner_rows(r, {{message_row, message}});
}

// A stop with a message: the error signal after the last platform call,
// then the cursor below the box and the exit.
void expect_stop_signal(const qtest::RunResult& r, int exit_code) {
    // The two tones, the cursor line and the exit line need four lines of trace. The assertion
    // leaves this function before the index arithmetic below could pass the ends of a shorter
    // trace.
    ASSERT_GE(r.trace.size(), 4u);
    // An insertion prompt sounds the same high tone, so the first one found need not be the error
    // signal. The search begins 40 lines before the end, and the loop moves on to the last high
    // tone in the trace.
    int high = find_line(r.trace, "beep 1000 100", static_cast<int>(r.trace.size()) - 40);
    int last_high = high;
    while (high >= 0) {
        last_high = high;
        high = find_line(r.trace, "beep 1000 100", high + 1);
    }
    // This covers two cases: -1, when no high tone was found, and 0, when nothing stands before
    // it. The next line reads the entry at last_high - 1, which must be the low tone.
    ASSERT_GE(last_high, 1);
    EXPECT_EQ(r.trace[static_cast<std::size_t>(last_high) - 1], "beep 200 100");
    // Between the tones and the last two lines, nothing may happen but cursor moves and opening
    // the null device. The bound i + 2 leaves out the last two lines, which are compared exactly
    // below.
    for (std::size_t i = static_cast<std::size_t>(last_high) + 1; i + 2 < r.trace.size(); ++i)
        EXPECT_TRUE(r.trace[i].rfind("cursor", 0) == 0 || r.trace[i].rfind("open NUL", 0) == 0) << r.trace[i];
    EXPECT_EQ(r.trace[r.trace.size() - 2], "cursor 21 0");
    EXPECT_EQ(r.trace.back(), "exit " + std::to_string(exit_code));
}

// Gives the part of the trace before the first line with the prefix, or the whole trace if there
// is no such line. A count over the result is therefore a count over the full run when the awaited
// call did not happen, which is why callers also check for that call itself.
std::vector<std::string> before_first(const qtest::RunResult& r, const std::string& prefix) {
    int at = find_line(r.trace, prefix);
    return std::vector<std::string>(r.trace.begin(), at < 0 ? r.trace.end() : r.trace.begin() + at);
}

// GoogleTest makes a new fixture object for each test, so a test starts with its own machine,
// holding nothing but the system drive. Within one test the machine keeps its images and its
// written description from run to run; a test that needs an unused target makes the image again.
class ProgramRun : public ::testing::Test {
protected:
    qtest::Machine m;

    // A derived fixture that overrides this has to call it first, as FormatDecision does, or its
    // machine has no system drive.
    void SetUp() override { ptest::make_system_drive(m); }

    // The script is a list of lines, each ended by a line feed, that press keys or insert
    // diskettes. A fault has the form call:n:code and makes the n-th such call of the run give
    // that code: "label:1:30" fails the first label query with 30. If the script runs out while
    // the program waits for a key, the tests expect exit code 124.
    qtest::RunResult run(const std::vector<std::string>& args, const std::string& script = "",
                         const std::string& fault = "") const {
        qtest::RunOptions options;
        options.args = args;
        options.script = script;
        options.fault = fault;
        return m.run(options);
    }

    void need_mtools() const {
        if (!ptest::have_mtools()) GTEST_SKIP() << "mtools (mcopy) is not installed";
    }
};

// ---- usage ------------------------------------------------------------------

std::string usage_line(const std::string& text, int column) {
    // The frame character is a Unicode escape and takes several bytes in the output, so rows are
    // compared as whole strings and not by byte length.
    const std::string v = "\u2551";
    // Columns count from 1 with the frame in column 1, so the text area starts at column 2.
    // "Version 0100" at column 31 gets 29 blanks before it and, being 12 characters long, 34 after
    // it: 75 together. The column must be at least 2, and lead plus text at most 75, since these
    // unsigned subtractions would otherwise wrap to huge counts.
    std::size_t lead = static_cast<std::size_t>(column - 2);
    return v + std::string(lead, ' ') + text + std::string(75 - lead - text.size(), ' ') + v;
}

// Integer division puts an odd blank on the right. A text of 51 characters gives (75 - 51) / 2 =
// 12, hence column 14; one of 52 gives 11, hence column 13. The added 2 turns a count of blanks
// into a column as usage_line counts them.
std::string usage_centred(const std::string& text) {
    return usage_line(text, static_cast<int>((75 - text.size()) / 2) + 2);
}

// Builds the 19 lines in the order they are printed, with the blanks that pad each row to the
// frame. The comparison is exact, so a change of wording or column in the program has to be made
// here too.
std::vector<std::string> expected_usage_box() {
    std::string top = "\u2554", bottom = "\u255A";
    // The border is appended piece by piece because its character is longer than one byte, and
    // std::string's fill constructor repeats a single char.
    for (int i = 0; i < 75; ++i) {
        top += "\u2550";
        bottom += "\u2550";
    }
    top += "\u2557";
    bottom += "\u255D";
    // An empty text at column 2 gives no lead and 75 blanks, the narrowest column that usage_line
    // accepts.
    const std::string blank = usage_line("", 2);
    return {
        top,
        usage_line("ZAV V2.0 BOOT System Creation Utility", 21),
        usage_line("Version 0100", 31),
        usage_centred(rights_notice),
        usage_centred(ownership_notice),
        blank,
        usage_line("Usage: QUARNDEL <SOURCE=drive:\\path\\>  <TARGET=drive>  <TYPE=GX|VTS>", 4),
        blank,
        usage_line("Where : <SOURCE> = Fully Qualified Path to ZAV V2 Redirected Install", 4),
        usage_line("Disk Structure", 23),
        blank,
        usage_line("drive:\\path\\DISK_0\\", 23),
        usage_line("drive:\\path\\DISK_1\\", 23),
        blank,
        usage_line("<TARGET> = Target Drive (A .. Z) for Installed BOOT System", 12),
        blank,
        usage_line("<TYPE=GX>  = BOOT System supports GX via a single ZAV WIndow", 10),
        usage_line("<TYPE=VTS> = BOOT System supports the ZAV VTS", 10),
        bottom,
    };
}

// The expected box is the same for every case, so a case holds just its input: the arguments and
// the system version the machine reports.
struct UsageCase {
    std::vector<std::string> args;
    std::string version;
};

// A question mark as the first argument wins over what follows it, whether that is valid
// (TARGET=B) or not (bogus). The last case runs on version 30.0, which the version check refuses
// in other runs, to show that the help comes before that check.
TEST_F(ProgramRun, UsageBoxReachesRedirectedOutputByteForByte) {
    const UsageCase cases[] = {
        {{"?"}, "20.45"},
        {{"?", "TARGET=B"}, "20.45"},
        {{"?", "bogus"}, "20.45"},
        {{"?"}, "30.0"},
    };
    for (const auto& c : cases) {
        qtest::MachineSpec spec = ptest::standard_spec("", "");
        spec.version = c.version;
        m.write_machine(spec);
        qtest::RunResult r = run(c.args);
        std::string label = ::testing::PrintToString(c.args) + " on " + c.version;
        EXPECT_EQ(r.exit_code, 0) << label << trace_text(r);
        // The box is read from the captured standard output and not from the screen, since help
        // has to survive redirection to a file.
        std::vector<std::string> lines = without_cr(r.out);
        EXPECT_EQ(lines, expected_usage_box()) << label;
        // Every line is ended, and the only bytes are the box's.
        EXPECT_EQ(r.out.back(), '\n') << label;
        // These four checks show that the help path makes no screen call and sounds no tone, and
        // that it does not even ask for the version. This is how it can end with code 0 on a
        // system where a normal run stops.
        EXPECT_FALSE(has_line_starting(r.trace, "scroll")) << label;
        EXPECT_FALSE(has_line_starting(r.trace, "beep")) << label;
        EXPECT_FALSE(has_line_starting(r.trace, "cursor")) << label;
        EXPECT_FALSE(has_line_starting(r.trace, "version")) << label;
    }
}

// ---- options ----------------------------------------------------------------

struct RejectedCase {
    std::vector<std::string> args;
    // The message shows the argument in capitals, so this differs from args where a case is typed
    // in small letters: "target=bb" is reported as "TARGET=BB".
    std::string shown;  // the argument as the message names it
};

// The cases mark the edges of the accepted forms: a question mark that is not the first argument
// or not alone, a drive with a colon, two letters or a digit, an empty value, and a type with
// extra characters. In the one with three arguments the first two are good, and the message names
// the third.
TEST_F(ProgramRun, RejectedArgumentStopsInsideTheBanner) {
    const std::string long_source = "SOURCE=D:\\" + std::string(124, 'P');  // 127-character value
    const RejectedCase cases[] = {
        {{"TARGET=B", "?"}, "?"},
        {{"?X"}, "?X"},
        {{"/?"}, "/?"},
        {{"-?"}, "-?"},
        {{"xyz"}, "XYZ"},
        {{"TARGET=B:"}, "TARGET=B:"},
        {{"TARGET="}, "TARGET="},
        {{"target=bb"}, "TARGET=BB"},
        {{"TARGET=1"}, "TARGET=1"},
        {{"TYPE=GXX"}, "TYPE=GXX"},
        {{"TYPE="}, "TYPE="},
        {{"type=gx2"}, "TYPE=GX2"},
        {{"TYPE=GX", "source=d:\\x", "bogus"}, "BOGUS"},
        {{"SOURCES=D:\\"}, "SOURCES=D:\\"},
    };
    // One machine serves all the cases, because the arguments are refused before a drive is opened
    // or a label read, as the checks on "device" and "label" confirm.
    m.write_machine(ptest::standard_spec("", ""));
    for (const auto& c : cases) {
        qtest::RunResult r = run(c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_code, 3) << label << trace_text(r);
        expect_banner_with_message(r, 11, "Invalid Invocation Parameter \"" + c.shown + "\"");
        EXPECT_FALSE(has_line_starting(r.trace, "device")) << label;
        EXPECT_FALSE(has_line_starting(r.trace, "label")) << label;
        // Comparing the whole list of tones, and not just looking for them, shows that the error
        // signal sounds exactly once.
        EXPECT_EQ(r.trace_of("beep"), (std::vector<std::string>{"beep 200 100", "beep 1000 100"})) << label;
        int stop = find_line(r.trace, "cursor 21 0");
        EXPECT_GE(stop, 0) << label;
        // The first line with this prefix must also be the last line of the trace, so nothing runs
        // after the exit.
        EXPECT_EQ(find_line(r.trace, "exit 3"), static_cast<int>(r.trace.size()) - 1) << label;
    }

    // A value that would not leave room for the backslash: the message is
    // cut to the row's 73 characters.
    qtest::RunResult r = run({long_source});
    EXPECT_EQ(r.exit_code, 3) << trace_text(r);
    // The text up to the opening quote has 30 characters, the argument 134 and the closing quote
    // 1, which makes 165. The cut at 73 leaves 43 characters of the argument: "SOURCE=D:\" and 33
    // of the letters P. The closing quote is lost.
    std::string message = "Invalid Invocation Parameter \"" + long_source + "\"";
    EXPECT_EQ(r.row(11), framed_centred(message.substr(0, 73)));
    EXPECT_FALSE(has_line_starting(r.trace, "device"));
}

// ---- version check ------------------------------------------------------------

struct VersionCase {
    std::string version;
    // In these cases the shown numbers are the two parts of the version, each divided by ten with
    // the rest dropped: 10.30 gives 1.3, and 19.99 gives 1.9.
    std::string shown;
};

// The refused versions lie on both sides of the accepted 20.45, so the check has to refuse newer
// systems as well as older ones.
TEST_F(ProgramRun, WrongSystemStopsWithTwoLinesAndNoBanner) {
    const VersionCase cases[] = {{"30.0", "3.0"}, {"10.30", "1.3"}, {"19.99", "1.9"}};
    for (const auto& c : cases) {
        qtest::MachineSpec spec = ptest::standard_spec("", "");
        spec.version = c.version;
        spec.boot = "C";
        m.write_machine(spec);
        qtest::RunResult r = run({"TARGET=B"});
        EXPECT_EQ(r.exit_code, 5) << c.version << trace_text(r);
        // All 25 rows are checked, because the point is what is not there: rows outside 8 to 18
        // must be empty, with no banner and no box border. The order of the three tests matters,
        // as the texts of rows 10 and 12 replace the blank frame set just before.
        for (int row = 0; row < 25; ++row) {
            std::string expected;
            if (row >= 8 && row <= 18) expected = framed_blank();
            if (row == 10) expected = framed_centred("QUARNDEL Must be Run on an Active ZAV V2 System");
            if (row == 12) expected = framed_centred("Current System on Drive C is " + c.shown);
            EXPECT_EQ(r.row(row), expected) << c.version << " row " << row;
        }
        EXPECT_EQ(r.trace_of("beep"), (std::vector<std::string>{"beep 200 100", "beep 1000 100"}));
        EXPECT_FALSE(has_line_starting(r.trace, "scroll"));
        EXPECT_LT(find_line(r.trace, "beep 1000 100"), find_line(r.trace, "cursor 21 0"));
        // The boot drive is asked for when the second line is built, after
        // the tones and the first line.
        int boot_query = find_line(r.trace, "bootdrive");
        // find_line gives a negative index when nothing matches, so a run that did not ask for the
        // boot drive at all fails this line too.
        EXPECT_GT(boot_query, find_line(r.trace, "cursor 10 3")) << c.version << trace_text(r);
        EXPECT_LT(boot_query, find_line(r.trace, "cursor 12 3")) << c.version << trace_text(r);
        EXPECT_EQ(r.trace.back(), "exit 5");
    }
}

// ---- banner and boot-drive test --------------------------------------------------

TEST_F(ProgramRun, TargetOnTheBootDriveStopsBeforeAnyProbe) {
    // The letter is typed small, so the comparison with boot drive C has to be made after it is
    // changed to a capital. The stop comes before the drive is opened or its label read.
    qtest::MachineSpec spec = ptest::standard_spec("", "");
    spec.colours = "0x1F";
    m.write_machine(spec);
    qtest::RunResult r = run({"TARGET=c"});
    EXPECT_EQ(r.exit_code, 9) << trace_text(r);
    // Rows 0, 2 and 20 lie outside the box. They must read as empty even though the fill has given
    // the whole screen a colour.
    EXPECT_EQ(r.row(0), "");
    EXPECT_EQ(r.row(2), "");
    expect_banner_with_message(r, 11, "You cannot Install a BOOT System on the Active ZAV Drive");
    EXPECT_EQ(r.row(20), "");
    // The whole screen is filled with the cell found at row 1, column 1.
    EXPECT_EQ(r.trace_of("scroll"), std::vector<std::string>{"scroll 0 0 65535 65535 65535"});
    EXPECT_FALSE(has_line_starting(r.trace, "device"));
    EXPECT_FALSE(has_line_starting(r.trace, "label"));

    // A system started from A: without TARGET= builds on its own boot drive.
    spec.boot = "A";
    // Drive A takes the system folder as its contents, so that the machine can start from it. The
    // same spec is then written again, as a changed spec has no effect on the machine until
    // write_machine.
    spec.drives[0] = {'A', "yes", "system/", "", "", "ZAVSYS"};
    m.write_machine(spec);
    // With no arguments the target is A:, here also the boot drive, so the same stop with code 9
    // applies to a drive the user never named.
    r = run({});
    EXPECT_EQ(r.exit_code, 9) << trace_text(r);
    EXPECT_FALSE(has_line_starting(r.trace, "device"));
}

// ---- installation diskettes -------------------------------------------------------

TEST_F(ProgramRun, InstallDiskWaitEndsOnTheRightDiskette) {
    need_mtools();
    // The right diskette carries its label in small letters, as no tool of
    // the system writes one: put into the boot sector and the root's entry.
    m.make_image("small0.img", 1440, "DISK 0");
    std::string image = m.read_file("small0.img");
    // The label is searched with its padding to 11 characters, the fixed length of a FAT volume
    // label. Writing four characters over four keeps every offset in the image. The search can
    // start again at the same place, because the changed text no longer matches, so the loop moves
    // on.
    for (std::size_t at = image.find("DISK 0     "); at != std::string::npos; at = image.find("DISK 0     ", at))
        image.replace(at, 4, "disk");
    m.write_file("small0.img", image);
    ptest::put_into_image(m, "small0.img", "KELPWARD.COM", "installer stand-in");
    m.make_image("wrong.img", 1440, "OTHER");
    m.make_image("target.img", 1440, "TARGET");
    m.write_machine(ptest::standard_spec("wrong.img", "target.img"));
    // The first two keys are pressed with the wrong diskette still in the drive. The right one
    // goes in before the last key, so the label query after that key is the first that can
    // succeed.
    qtest::RunResult r = run({"TARGET=B", "TYPE=GX"}, "key x\nkey f1\ninsert A: small0.img\nkey space\n");
    std::string t = trace_text(r);
    // Four cycles: the wrong diskette, the two halves of F1, the right one.
    int first_copy = find_line(r.trace, "copy A:\\KELPWARD.COM");
    ASSERT_GE(first_copy, 0) << t;
    std::vector<std::string> before(r.trace.begin(), r.trace.begin() + first_copy);
    EXPECT_EQ(count_prefix(before, "beep 1000 100"), 4u) << t;
    EXPECT_EQ(count_prefix(before, "label A:"), 4u) << t;
    // F1 answers two key reads but leaves a single line in the trace. Four cycles therefore show
    // three key lines: x, F1 and the space.
    EXPECT_EQ(count_prefix(before, "key "), 2u + 1u) << t;
    EXPECT_TRUE(has_line_starting(before, "key 0x00 0x3B")) << t;
    // The label was read in small letters and still ended the wait, so the program's comparison
    // does not depend on case.
    EXPECT_TRUE(has_line_starting(before, "label A: 0 disk 0")) << t;
    // Each tone comes before the key it waits for.
    int tone = find_line(r.trace, "beep 1000 100");
    EXPECT_LT(tone, find_line(r.trace, "key 0x78"));
    EXPECT_EQ(r.trace[static_cast<std::size_t>(first_copy)], "copy A:\\KELPWARD.COM C:\\TOOLS 0");
}

TEST_F(ProgramRun, InstallDiskPromptStandsUntilAKeyIsPressed) {
    need_mtools();
    ptest::make_install_disks(m);
    m.write_machine(ptest::standard_spec("", "nothing.img"));
    // The keys run out while the drive is empty.
    qtest::RunResult r = run({"TARGET=B"}, "key x\n");
    EXPECT_EQ(r.exit_code, 124) << trace_text(r);
    expect_banner_rows(r, {{10, "Insert ZAV V2 Install Disk 0 in Drive A:"}, {12, "Then press any key to Continue"}});
    // A cycle sounds the tone, waits for a key and then asks for the label. The second cycle gets
    // as far as the wait, so there are two tones but one label query.
    EXPECT_EQ(count_prefix(r.trace, "beep 1000 100"), 2u);
    EXPECT_EQ(r.trace_of("label"), std::vector<std::string>{"label A: 21"});
}

TEST_F(ProgramRun, BasicTypeStagesFourFilesInOrderAndDropsTheInstaller) {
    need_mtools();
    ptest::make_install_disks(m);
    m.make_image("target.img", 1440, "TARGET");
    m.write_machine(ptest::standard_spec("disk0.img", "target.img"));
    // The first key accepts diskette 0. The second diskette goes in before the next key, which
    // answers the prompt for diskette 1.
    qtest::RunResult r = run({"TARGET=B"}, "key x\ninsert A: disk1.img\nkey y\n");
    std::string t = trace_text(r);
    std::vector<std::string> copies = r.trace_of("copy");
    // Four staging copies and at least two copies to the target are needed, as the code below
    // takes the first four and then reads copies[4].
    ASSERT_GE(copies.size(), 6u) << t;
    EXPECT_EQ(std::vector<std::string>(copies.begin(), copies.begin() + 4),
              (std::vector<std::string>{"copy A:\\KELPWARD.COM C:\\TOOLS 0", "copy A:\\KEYBOARD.DCP C:\\TOOLS 0",
                                        "copy A:\\VTBL850.DCP C:\\TOOLS 0", "copy A:\\CONFIG.SYS C:\\TOOLS 0"}))
        << t;
    // The query that finds diskette 1 must fall between the first and second copies: the installer
    // comes from diskette 0, and the other three files from diskette 1.
    int disk1 = find_line(r.trace, "label A: 0 DISK 1");
    EXPECT_GT(disk1, find_line(r.trace, "copy A:\\KELPWARD.COM"));
    EXPECT_LT(disk1, find_line(r.trace, "copy A:\\KEYBOARD.DCP"));
    // The staged installer runs, then is removed; the code-page files are
    // removed once they are on the target.
    int exec = find_line(r.trace, "exec C:\\TOOLS\\KELPWARD.COM \"B: C:\" 0 0");
    ASSERT_GE(exec, 0) << t;
    // The staged installer has to go in the very next call after it ran, before any file is copied
    // to the target.
    EXPECT_EQ(r.trace[static_cast<std::size_t>(exec) + 1], "delete C:\\TOOLS\\KELPWARD.COM 0") << t;
    EXPECT_EQ(copies[4], "copy C:\\TOOLS\\KEYBOARD.DCP B:\\ZAV 0");
    EXPECT_GE(find_line(r.trace, "delete C:\\TOOLS\\KEYBOARD.DCP 0"), 0) << t;
    EXPECT_GE(find_line(r.trace, "delete C:\\TOOLS\\VTBL850.DCP 0"), 0) << t;
    // The host folder "system" stands for drive C:, so these checks look at the real files and not
    // just at what the trace reports.
    EXPECT_FALSE(m.exists("system/TOOLS/KELPWARD.COM"));
    EXPECT_FALSE(m.exists("system/TOOLS/KEYBOARD.DCP"));
    // The run stops at the first missing system file: the staged
    // configuration stays for a later run.
    EXPECT_EQ(r.exit_code, 8) << t;
    EXPECT_TRUE(m.exists("system/TOOLS/CONFIG.SYS"));
}

TEST_F(ProgramRun, GraphicalTypesStageOnlyTheInstaller) {
    need_mtools();
    ptest::make_install_disks(m);
    for (const char* type : {"TYPE=GX", "TYPE=VTS"}) {
        // A run writes to its target image. The second type gets a new one, so that it meets an
        // empty target like the first and one key is enough for the script.
        m.make_image("target.img", 1440, "TARGET");
        m.write_machine(ptest::standard_spec("disk0.img", "target.img"));
        qtest::RunResult r = run({"TARGET=B", type}, "key x\n");
        std::string t = trace_text(r);
        // One copy from A: and no query for diskette 1 show that the graphical types need a single
        // installation diskette.
        EXPECT_EQ(count_prefix(r.trace, "copy A:"), 1u) << type << t;
        EXPECT_FALSE(has_line_starting(r.trace, "label A: 0 DISK 1")) << t;
        EXPECT_GE(find_line(r.trace, "delete C:\\TOOLS\\KELPWARD.COM 0"), 0) << t;
        // The first file of the graphical set is the user profile.
        EXPECT_GE(find_line(r.trace, "copy C:\\TOOLS\\QDL_USER.INI B:\\ZAV 2"), 0) << t;
        EXPECT_EQ(r.exit_code, 8);
    }
}

TEST_F(ProgramRun, FailedStagingCopyKeepsItsRowsUnderTheFailureLine) {
    need_mtools();
    // The second argument leaves the installer off the diskette, so the label is accepted and the
    // copy itself fails with code 2.
    ptest::make_install_disks(m, false);
    m.write_machine(ptest::standard_spec("disk0.img", "nothing.img"));
    qtest::RunResult r = run({"TARGET=B", "TYPE=VTS"}, "key x\n");
    EXPECT_EQ(r.exit_code, 8) << trace_text(r);
    // The failure line goes into row 10, above the rows that show the copy in progress. Those rows
    // stay, so the user can still read which file was going where.
    EXPECT_EQ(r.row(10), framed_centred("Failure While Copying (RC=2)"));
    EXPECT_EQ(r.row(11), framed_centred("Copying Files from Install Disk 0"));
    EXPECT_EQ(r.row(13), framed_centred("\"A:\\KELPWARD.COM\""));
    // The 33 and 34 blanks leave six cells for the arrows in a row of 73.
    EXPECT_EQ(r.row(14), "  \u2551" + std::string(33, ' ') + ptest::copy_arrows() + std::string(34, ' ') + "\u2551");
    EXPECT_EQ(r.row(15), framed_centred("\"C:\\TOOLS\""));
    EXPECT_EQ(r.row(12), framed_blank());
    EXPECT_EQ(r.trace_of("copy"), std::vector<std::string>{"copy A:\\KELPWARD.COM C:\\TOOLS 2"});
    expect_stop_signal(r, 8);
}

// ---- boot record and external programs ---------------------------------------------

TEST_F(ProgramRun, SourceWithoutBackslashRunsTheInstallerOfItsDiskZero) {
    // The path is given without its last backslash, and the trace must still show
    // D:\IMAGES\DISK_0, so the program adds one. Other tests give the same path with the
    // backslash.
    ptest::make_source_tree(m);
    m.make_image("target.img", 1440, "TARGET");
    m.write_machine(ptest::standard_spec("", "target.img"));
    qtest::RunResult r = run({"SOURCE=D:\\IMAGES", "TARGET=B"});
    std::string t = trace_text(r);
    EXPECT_GE(find_line(r.trace, "exec D:\\IMAGES\\DISK_0\\KELPWARD.COM \"B: C:\" 0 0"), 0) << t;
    // The installer runs from where it lies in the tree. Nothing was staged, so nothing may be
    // deleted: a delete here would take away the user's own file.
    EXPECT_FALSE(has_line_starting(r.trace, "delete")) << t;
    EXPECT_FALSE(has_line_starting(r.trace, "exec FORMAT.COM")) << t;
    // The code-page files then come from the tree's DISK_1.
    EXPECT_GE(find_line(r.trace, "copy D:\\IMAGES\\DISK_1\\KEYBOARD.DCP B:\\ZAV 0"), 0) << t;
    EXPECT_FALSE(has_line_starting(r.trace, "label A:")) << t;
}

struct ProgramFailureCase {
    std::string name;
    // Set for the formatter case: a blank disk sends the run to FORMAT.COM, and the write
    // protection makes that program fail.
    bool blank_read_only_target;
    bool installer_present;
    // With "exec:1:193" the installer is present, but starting it fails with 193. This is a
    // different path from a file that is not found.
    std::string fault;
    std::string program_row;  // the quoted program at slot 1
};

TEST_F(ProgramRun, FailedProgramStopsWithBothCodesAndItsPath) {
    const ProgramFailureCase cases[] = {
        {"formatter refuses", true, true, "", "\"FORMAT.COM\""},
        {"installer missing", false, false, "", "\"D:\\IMAGES\\DISK_0\\KELPWARD.COM\""},
        {"installer cannot start", false, true, "exec:1:193", "\"D:\\IMAGES\\DISK_0\\KELPWARD.COM\""},
    };
    for (const auto& c : cases) {
        // Each case has its own machine, so the tree and the target made for one cannot change the
        // outcome of the next.
        qtest::Machine fresh;
        ptest::make_system_drive(fresh);
        ptest::make_source_tree(fresh, c.installer_present);
        qtest::MachineSpec spec = ptest::standard_spec("", "target.img");
        if (c.blank_read_only_target) {
            fresh.make_blank_image("target.img", 1440);
            spec.drives[1].read_only = "yes";
        } else {
            fresh.make_image("target.img", 1440, "TARGET");
        }
        fresh.write_machine(spec);
        qtest::RunOptions options;
        options.args = {"SOURCE=D:\\IMAGES\\", "TARGET=B"};
        options.fault = c.fault;
        // A blank diskette is asked for once before it goes to formatting.
        options.script = "key a\n";
        qtest::RunResult r = fresh.run(options);
        std::string t = trace_text(r);
        EXPECT_EQ(r.exit_code, 6) << c.name << t;
        std::vector<std::string> execs = r.trace_of("exec");
        // The run has to stop at the first program that fails. In the formatter case this also
        // shows that the installer was not started on an unformatted disk.
        ASSERT_EQ(execs.size(), 1u) << c.name << t;
        // "exec PROGRAM "ARGS" RC RESULT": the screen shows the same two codes.
        std::string codes = execs[0].substr(execs[0].rfind('"') + 2);
        std::string start_rc = codes.substr(0, codes.find(' '));
        std::string result = codes.substr(codes.find(' ') + 1);
        EXPECT_TRUE(start_rc != "0" || result != "0") << c.name;
        EXPECT_EQ(r.row(10), framed_centred("Failure Executing Program (RC=" + start_rc + "/" + result + ")")) << c.name;
        EXPECT_EQ(r.row(12), framed_centred(c.program_row)) << c.name;
        EXPECT_EQ(r.row(11), framed_blank()) << c.name;
        expect_stop_signal(r, 6);
    }
    // The codes themselves, not only as the trace has them: a missing
    // installer fails to start with code 2, and no program gave a result.
    qtest::Machine missing;
    ptest::make_system_drive(missing);
    ptest::make_source_tree(missing, false);
    missing.make_image("target.img", 1440, "TARGET");
    missing.write_machine(ptest::standard_spec("", "target.img"));
    qtest::RunOptions options;
    options.args = {"SOURCE=D:\\IMAGES", "TARGET=B"};
    qtest::RunResult r = missing.run(options);
    EXPECT_EQ(r.row(10), framed_centred("Failure Executing Program (RC=2/0)")) << trace_text(r);
}

TEST_F(ProgramRun, InstallerPathTooLongForItsBufferIsAFailedStart) {
    need_mtools();
    ptest::make_install_disks(m);
    m.make_image("target.img", 1440, "TARGET");
    // A program folder of 245 characters: "\KELPWARD.COM" no longer fits.
    std::string zav_dir = "C:", host_dir = "system";
    // Each turn adds nine characters, so the path has 2 + 27 * 9 = 245. The 13 characters of
    // "\KELPWARD.COM" would bring it to 258. The host folder grows in step, because the program's
    // folder must exist on drive C:.
    for (int i = 0; i < 27; ++i) {
        zav_dir += "\\AAAAAAAA";
        host_dir += "/AAAAAAAA";
    }
    m.make_dir(host_dir);
    qtest::MachineSpec spec = ptest::standard_spec("disk0.img", "target.img");
    spec.program = zav_dir + "\\Q.EXE";
    m.write_machine(spec);
    qtest::RunResult r = run({"TARGET=B", "TYPE=GX"}, "key a\n");
    std::string t = trace_text(r);
    EXPECT_EQ(r.exit_code, 6) << t;
    // No start is attempted with a cut path. The stop is reported like a failed start, with 111 as
    // the start code and 0 as the result.
    EXPECT_FALSE(has_line_starting(r.trace, "exec")) << t;
    EXPECT_EQ(r.row(10), framed_centred("Failure Executing Program (RC=111/0)")) << t;
    // The row holds the opening quote and the first 72 characters of the folder. Neither the file
    // name nor a closing quote fits.
    EXPECT_EQ(r.row(12), framed_centred(("\"" + zav_dir).substr(0, 73))) << t;
    expect_stop_signal(r, 6);
}

// ---- target access -----------------------------------------------------------

struct AccessCase {
    std::string name;
    std::vector<std::string> args;
    std::string fault;
    bool read_only;
    bool probe_entry;
    // The code tells how far the access test came: 11 for a failed label query, 12 for a drive
    // that cannot be opened, 13 for one that cannot be written.
    int exit_code;
    std::string message;
};

TEST_F(ProgramRun, InaccessibleTargetStopsWithItsOwnCode) {
    const AccessCase cases[] = {
        {"label query fails on a fixed target", {"TARGET=E"}, "label:1:30", false, false, 11,
         "Could not access Drive \"E\" (RC=30)"},
        {"no such drive", {"TARGET=Q"}, "", false, false, 12, "Could not access Drive \"Q\" (RC=15)"},
        {"drive cannot be opened", {"TARGET=E"}, "device:1:32", false, false, 12,
         "Could not access Drive \"E\" (RC=32)"},
        {"write-protected", {"TARGET=B"}, "", true, false, 13, "Could not access Drive \"B\" (RC=19)"},
        {"probe folder name taken", {"TARGET=B"}, "", false, true, 13, "Could not access Drive \"B\" (RC=5)"},
    };
    for (const auto& c : cases) {
        qtest::Machine fresh;
        ptest::make_system_drive(fresh);
        ptest::make_source_tree(fresh);
        fresh.make_image("target.img", 1440, "TARGET");
        fresh.make_image("fixed.img", 2048, "FIXED");
        if (c.probe_entry) {
            if (!ptest::have_mtools()) GTEST_SKIP() << "mtools (mcopy) is not installed";
            // A file takes the name of the folder that the program makes to test writing. Making
            // the folder then fails with 5, though the disk itself is writable.
            ptest::put_into_image(fresh, "target.img", "QDL_KAK", "in the way");
        }
        qtest::MachineSpec spec = ptest::standard_spec("", "target.img");
        if (c.read_only) spec.drives[1].read_only = "yes";
        spec.drives.push_back({'E', "no", "fixed.img", "", "", ""});
        fresh.write_machine(spec);
        qtest::RunOptions options;
        options.args = c.args;
        // With a source tree no installation diskette is asked for, so the first problem a run
        // meets is its target.
        options.args.push_back("SOURCE=D:\\IMAGES");
        options.fault = c.fault;
        qtest::RunResult r = fresh.run(options);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << trace_text(r);
        expect_banner_with_message(r, 11, c.message);
        EXPECT_FALSE(has_line_starting(r.trace, "exec")) << c.name;
    }
}

// ---- insertion wait --------------------------------------------------------------

TEST_F(ProgramRun, InstallDiskStillInTheTargetDriveBringsThePrompt) {
    need_mtools();
    ptest::make_source_tree(m);
    ptest::make_install_disks(m);
    m.make_image("target.img", 1440, "TARGET");
    m.write_machine(ptest::standard_spec("", "disk1.img"));
    // The prompt stands while the keys run out.
    qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "key a\n");
    EXPECT_EQ(r.exit_code, 124) << trace_text(r);
    expect_banner_rows(r, {{10, "Insert the Target BOOT Disk into Drive B"}, {12, "Press any key to Continue"}});
    // The label is first read without a key, and read again after each key. One key therefore
    // gives two queries, both finding the installation diskette, and the run ends at the second
    // wait.
    EXPECT_EQ(r.trace_of("label"), (std::vector<std::string>{"label B: 0 DISK 1", "label B: 0 DISK 1"}));

    // The same machine is used again, with a script that changes the diskette before the second
    // key. Three queries then belong to two keys, and the last one finds the target.
    r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "key a\ninsert B: target.img\nkey b\n");
    std::string t = trace_text(r);
    EXPECT_EQ(r.trace_of("label"),
              (std::vector<std::string>{"label B: 0 DISK 1", "label B: 0 DISK 1", "label B: 0 TARGET"}))
        << t;
    // Only the part before the installer is counted, as tones sounded later in the run have
    // nothing to do with the insertion prompt.
    EXPECT_EQ(count_prefix(before_first(r, "exec"), "beep 1000 100"), 2u) << t;
    EXPECT_GE(find_line(r.trace, "exec D:\\IMAGES\\DISK_0\\KELPWARD.COM"), 0) << t;
}

TEST_F(ProgramRun, EmptyTargetDriveIsAskedForUntilADiskIsIn) {
    ptest::make_source_tree(m);
    m.make_image("target.img", 1440, "TARGET");
    m.write_machine(ptest::standard_spec("", "nothing.img"));
    qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "key a\nkey b\ninsert B: target.img\nkey c\n");
    std::string t = trace_text(r);
    // Code 21 for an empty drive keeps the wait going. The look before the prompt and the three
    // keys give four queries, and the last finds the disk.
    EXPECT_EQ(r.trace_of("label"), (std::vector<std::string>{"label B: 21", "label B: 21", "label B: 21",
                                                             "label B: 0 TARGET"}))
        << t;
    EXPECT_EQ(count_prefix(before_first(r, "exec"), "beep 1000 100"), 3u) << t;
    EXPECT_GE(find_line(r.trace, "exec D:\\IMAGES\\DISK_0\\KELPWARD.COM"), 0) << t;
    EXPECT_FALSE(has_line_starting(r.trace, "exec FORMAT.COM")) << t;

    // A key without a character counts as two presses.
    r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "key f1\ninsert B: target.img\nkey c\n");
    t = trace_text(r);
    EXPECT_EQ(r.trace_of("label"),
              (std::vector<std::string>{"label B: 21", "label B: 21", "label B: 21", "label B: 0 TARGET"}))
        << t;
    EXPECT_EQ(count_prefix(before_first(r, "exec"), "beep 1000 100"), 3u) << t;
    EXPECT_EQ(r.trace_of("key"), (std::vector<std::string>{"key 0x00 0x3B", "key 0x63"})) << t;
}

TEST_F(ProgramRun, UnreadableDiskEndsTheWaitAfterOneKeyAndIsFormatted) {
    ptest::make_source_tree(m);
    m.make_blank_image("blank.img", 1440);
    m.write_machine(ptest::standard_spec("", "blank.img"));
    qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "key a\n");
    std::string t = trace_text(r);
    // Unlike 21, code 27 means that a disk is there but cannot be read. The first 27 brings the
    // prompt, and the same answer after one key ends the wait, or a new disk could never get as
    // far as being formatted.
    EXPECT_EQ(r.trace_of("label"), (std::vector<std::string>{"label B: 27", "label B: 27"})) << t;
    EXPECT_EQ(r.trace_of("key"), std::vector<std::string>{"key 0x61"}) << t;
    // An unformatted disk cannot hold the folder of the write test, so that test must be left out
    // on this path.
    EXPECT_FALSE(has_line_starting(r.trace, "mkdir B:\\QDL_KAK")) << t;
    int format = find_line(r.trace, "exec FORMAT.COM \"B: /FS:FAT /ONCE /V:QUARNDEL\" 0 0");
    // This check belongs with the next one: an absent format line would give a negative index,
    // which is also less than the installer's position.
    EXPECT_GE(format, 0) << t;
    EXPECT_LT(format, find_line(r.trace, "exec D:\\IMAGES\\DISK_0\\KELPWARD.COM \"B: C:\" 0 0")) << t;
}

TEST_F(ProgramRun, BlankDiskAfterTheInstallDiskInTheSameDriveIsFormatted) {
    need_mtools();
    ptest::make_install_disks(m);
    m.make_blank_image("blank.img", 1440);
    m.write_machine(ptest::standard_spec("disk0.img", ""));
    // The label buffer still holds "DISK 0" when the blank diskette gives 27.
    qtest::RunResult r = run({"TYPE=GX"}, "key a\ninsert A: blank.img\nkey b\n");
    std::string t = trace_text(r);
    EXPECT_GE(find_line(r.trace, "copy A:\\KELPWARD.COM C:\\TOOLS 0"), 0) << t;
    EXPECT_GE(find_line(r.trace, "exec FORMAT.COM \"A: /FS:FAT /ONCE /V:QUARNDEL\" 0 0"), 0) << t;
    // A third key would mean that the old label was taken for the blank disk's own and the prompt
    // shown once more.
    EXPECT_EQ(count_prefix(r.trace, "key "), 2u) << t;
}

// ---- format decision ---------------------------------------------------------------

class FormatDecision : public ProgramRun {
protected:
    // The base setup comes first, since the source tree and the images are added to its machine. A
    // skip inside SetUp also keeps the test body from running, so the tests of this class need no
    // check of their own.
    void SetUp() override {
        ProgramRun::SetUp();
        if (!ptest::have_mtools()) GTEST_SKIP() << "mtools (mcopy) is not installed";
        ptest::make_source_tree(m);
        m.make_image("data.img", 1440, "DATA");
        // One file in the root is enough to make the volume count as holding data. Most tests of
        // this class depend on it for the question about formatting.
        ptest::put_into_image(m, "data.img", "LETTER.TXT", "some data");
    }
};

TEST_F(FormatDecision, TargetWithDataShowsTheWarningAtItsSlots) {
    m.write_machine(ptest::standard_spec("", "data.img"));
    qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "key x\n");
    // The key x is neither F nor Q, so the question stays and the run ends when the script has no
    // more keys. The rows below are thus those of a question still waiting.
    EXPECT_EQ(r.exit_code, 124) << trace_text(r);
    EXPECT_EQ(r.row(8), framed_blank());
    EXPECT_EQ(r.row(9), framed_centred("VOLUME LABEL: DATA"));
    EXPECT_EQ(r.row(10), framed_blank());
    EXPECT_EQ(r.row(11), framed_centred("***** Warning - Disk B: is about to be Formatted ******"));
    EXPECT_EQ(r.row(12), framed_centred("*** If you continue, Any existing Data will be lost ***"));
    EXPECT_EQ(r.row(13), framed_blank());
    EXPECT_EQ(r.row(14), framed_centred("Enter \"F\" to Format"));
    EXPECT_EQ(r.row(15), framed_blank());
    EXPECT_EQ(r.row(16), framed_centred("Enter \"Q\" to Quit  "));
    EXPECT_EQ(r.row(17), framed_blank());
    // The probe folder was made and removed before the question.
    EXPECT_GE(find_line(r.trace, "rmdir B:\\QDL_KAK 0"), 0);
    // The allocation query decides whether to ask at all, so it must come before the first key is
    // read.
    EXPECT_LT(find_line(r.trace, "alloc B: 0"), find_line(r.trace, "key 0x78"));
}

// Allocation figures that cannot be read prove nothing about the files on
// the volume: the user is asked, on a removable and on a fixed target alike.
TEST_F(FormatDecision, FailedAllocationQueryCountsAsATargetWithData) {
    qtest::MachineSpec removable = ptest::standard_spec("", "data.img");
    qtest::MachineSpec fixed = ptest::standard_spec("", "");
    fixed.drives.push_back({'E', "no", "data.img", "", "", ""});
    const std::pair<qtest::MachineSpec, char> targets[] = {{removable, 'B'}, {fixed, 'E'}};
    for (const auto& [spec, letter] : targets) {
        const std::string drive(1, letter);
        m.write_machine(spec);
        // The fault gives 21 for the first allocation query. The write test has passed by then, so
        // the volume is usable and only its contents are unknown.
        qtest::RunResult r = run({"TARGET=" + drive, "SOURCE=D:\\IMAGES"}, "key x\n", "alloc:1:21");
        std::string t = trace_text(r);
        EXPECT_GE(find_line(r.trace, "alloc " + drive + ": 21"), 0) << t;
        EXPECT_EQ(r.exit_code, 124) << t;
        EXPECT_EQ(r.row(9), framed_centred("VOLUME LABEL: DATA")) << t;
        EXPECT_EQ(r.row(11), framed_centred("***** Warning - Disk " + drive + ": is about to be Formatted ******")) << t;
        EXPECT_FALSE(has_line_starting(r.trace, "exec")) << t;

        // Nothing was written in the first run, so the same image can serve again to show that
        // this question can also be left with Q.
        r = run({"TARGET=" + drive, "SOURCE=D:\\IMAGES"}, "key q\n", "alloc:1:21");
        EXPECT_EQ(r.exit_code, 2) << trace_text(r);
    }
}

TEST_F(FormatDecision, QuitKeysEndTheRunOtherKeysBeep) {
    for (const char* quit : {"Q", "q"}) {
        m.write_machine(ptest::standard_spec("", "data.img"));
        qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, std::string("key x\nkey ") + quit + "\n");
        EXPECT_EQ(r.exit_code, 2) << quit << trace_text(r);
        expect_banner_with_message(r, 11, "QUARNDEL Process Aborted By User Request");
        int x = find_line(r.trace, "key 0x78");
        // The tone must be the next call after the wrong key, so the key is turned down at once
        // and the question is not built again.
        EXPECT_EQ(r.trace[static_cast<std::size_t>(x) + 1], "beep 1000 100");
        EXPECT_FALSE(has_line_starting(r.trace, "exec"));
    }
}

TEST_F(FormatDecision, FormatKeyFormatsAndATwoPartKeyIsNoChoice) {
    for (const char* format_key : {"F", "f"}) {
        m.write_machine(ptest::standard_spec("", "data.img"));
        // PgDn's second half is 0x51, "Q": it must not be read as the answer.
        qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, std::string("key pgdn\nkey z\nkey ") + format_key + "\n");
        std::string t = trace_text(r);
        std::vector<std::string> keys = r.trace_of("key");
        // Three key lines show that the run went on after PgDn and after z. Had the second half of
        // PgDn been taken for Q, the run would have ended with one.
        ASSERT_EQ(keys.size(), 3u) << t;
        EXPECT_EQ(keys[0], "key 0xE0 0x51");
        int pgdn = find_line(r.trace, "key 0xE0 0x51");
        int z = find_line(r.trace, "key 0x7A");
        // The slice runs from PgDn up to z. One tone in it means that both halves were turned down
        // together as one wrong key; read separately, they could not give this count.
        EXPECT_EQ(count_prefix(std::vector<std::string>(r.trace.begin() + pgdn, r.trace.begin() + z), "beep 1000 100"),
                  1u)
            << t;
        EXPECT_GE(find_line(r.trace, "exec FORMAT.COM \"B: /FS:FAT /ONCE /V:QUARNDEL\" 0 0"), 0) << t;
        EXPECT_NE(r.exit_code, 2) << t;
    }
}

TEST_F(FormatDecision, KeyHalfLeftFromTheInsertionWaitIsNoAnswer) {
    m.write_machine(ptest::standard_spec("", "nothing.img"));
    // PgDn's first half ends the insertion wait; its second half (0x51, "Q")
    // was pressed before the question stood on the screen.
    qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "insert B: data.img\nkey pgdn\nkey f\n");
    std::string t = trace_text(r);
    EXPECT_NE(r.exit_code, 2) << t;
    // No other key is read: PgDn's second half is dropped before the question, and f is its first
    // answer. The exit code above shows that the half was not taken for Q.
    EXPECT_EQ(r.trace_of("key"), (std::vector<std::string>{"key 0xE0 0x51", "key 0x66"})) << t;
    EXPECT_GE(find_line(r.trace, "exec FORMAT.COM \"B: /FS:FAT /ONCE /V:QUARNDEL\" 0 0"), 0) << t;
}

TEST_F(FormatDecision, EmptyTargetIsUsedAsItIs) {
    m.make_image("empty.img", 1440, "EMPTY");
    m.write_machine(ptest::standard_spec("", "empty.img"));
    qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"});
    std::string t = trace_text(r);
    // The script is empty, so a prompt of any kind would have ended the run before the installer.
    EXPECT_FALSE(has_line_starting(r.trace, "key")) << t;
    EXPECT_FALSE(has_line_starting(r.trace, "exec FORMAT.COM")) << t;
    EXPECT_GE(find_line(r.trace, "exec D:\\IMAGES\\DISK_0\\KELPWARD.COM \"B: C:\" 0 0"), 0) << t;
    // The target's folder is made in the call right after the installer, which has to put the boot
    // record on the disk before files are copied there.
    EXPECT_EQ(ptest::find_line(r.trace, "mkdir B:\\ZAV 0"), find_line(r.trace, "exec D:\\") + 1) << t;
}

TEST_F(FormatDecision, UnusableRemovableMediumIsFormattedWithoutWarning) {
    ptest::make_foreign_image(m, "foreign.img", 1440);
    m.make_blank_image("blank.img", 1440);
    for (const char* image : {"foreign.img", "blank.img"}) {
        m.write_machine(ptest::standard_spec("", image));
        qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "key a\n");
        std::string t = trace_text(r);
        EXPECT_GE(find_line(r.trace, "exec FORMAT.COM \"B: /FS:FAT /ONCE /V:QUARNDEL\" 0 0"), 0) << image << t;
        // The blank one waits one key in the insertion prompt; neither asks F or Q.
        EXPECT_LE(count_prefix(r.trace, "key"), 1u) << image << t;
        // Neither medium has a volume that could be asked about its free space, so the query is
        // left out. On a removable drive the run then goes straight to formatting.
        EXPECT_FALSE(has_line_starting(r.trace, "alloc")) << image << t;
    }
}

TEST_F(FormatDecision, UnusableFixedMediumIsFormattedOnlyAfterTheWarning) {
    ptest::make_foreign_image(m, "foreign.img", 4096);
    m.make_blank_image("blank.img", 4096);
    for (const char* image : {"foreign.img", "blank.img"}) {
        qtest::MachineSpec spec = ptest::standard_spec("", "");
        spec.drives.push_back({'E', "no", image, "", "", ""});
        m.write_machine(spec);
        qtest::RunResult r = run({"TARGET=E", "SOURCE=D:\\IMAGES"}, "key x\n");
        EXPECT_EQ(r.exit_code, 124) << image << trace_text(r);
        // There is no label to show, but the row keeps its heading. The blank after the colon
        // counts in the centring, so it belongs to the expected text.
        EXPECT_EQ(r.row(9), framed_centred("VOLUME LABEL: ")) << image;
        EXPECT_EQ(r.row(11), framed_centred("***** Warning - Disk E: is about to be Formatted ******")) << image;
        EXPECT_EQ(r.row(16), framed_centred("Enter \"Q\" to Quit  ")) << image;
        EXPECT_FALSE(has_line_starting(r.trace, "exec")) << image;

        r = run({"TARGET=E", "SOURCE=D:\\IMAGES"}, "key q\n");
        EXPECT_EQ(r.exit_code, 2) << image << trace_text(r);

        // This run comes last of the three because it alone changes the image. The two before it
        // end at the question.
        r = run({"TARGET=E", "SOURCE=D:\\IMAGES"}, "key F\n");
        std::string t = trace_text(r);
        int unlabel = find_line(r.trace, "setlabel E:");
        int format = find_line(r.trace, "exec CMD.EXE \"/C ECHO Y | FORMAT E: /FS:FAT /V:QUARNDEL\"");
        EXPECT_GE(unlabel, 0) << image << t;
        // The label is set before the format starts. Y is piped into FORMAT because nobody can
        // answer it at the keyboard, and this is why it runs through CMD.EXE here and not directly
        // as on a diskette.
        EXPECT_GT(format, unlabel) << image << t;
        EXPECT_GT(find_line(r.trace, "exec D:\\IMAGES\\DISK_0\\KELPWARD.COM \"E: C:\" 0 0"), format) << image << t;
    }
}

TEST_F(FormatDecision, FailedFixedFormatShowsNothingAndTheRunGoesOn) {
    m.make_blank_image("blank.img", 4096);
    qtest::MachineSpec spec = ptest::standard_spec("", "");
    spec.drives.push_back({'E', "no", "blank.img", "", "yes", ""});
    m.write_machine(spec);
    qtest::RunResult r = run({"TARGET=E", "SOURCE=D:\\IMAGES"}, "key f\n");
    std::string t = trace_text(r);
    std::vector<std::string> execs = r.trace_of("exec");
    ASSERT_EQ(execs.size(), 2u) << t;
    // The 0 after the arguments is the start code: CMD.EXE itself did start. The failure lies in
    // the result that follows.
    EXPECT_EQ(execs[0].rfind("exec CMD.EXE \"/C ECHO Y | FORMAT E: /FS:FAT /V:QUARNDEL\" 0 ", 0), 0u) << t;
    // The last two characters are a blank and a digit when the result has one digit, so " 0" would
    // mean success. A result such as 10 ends in "10" and still counts as a failure.
    EXPECT_NE(execs[0].substr(execs[0].size() - 2), " 0") << t;
    // The boot record cannot go onto the unformatted disk: that is the stop.
    EXPECT_EQ(execs[1].rfind("exec D:\\IMAGES\\DISK_0\\KELPWARD.COM \"E: C:\"", 0), 0u) << t;
    EXPECT_EQ(r.exit_code, 6) << t;
    EXPECT_EQ(r.row(12), framed_centred("\"D:\\IMAGES\\DISK_0\\KELPWARD.COM\""));
}

// ---- whole runs ---------------------------------------------------------------------

TEST_F(ProgramRun, ProgramInADriveRootStagesIntoItsOwnFolderAndBuildsACheckedTarget) {
    need_mtools();
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "dosfstools (fsck.fat) is not installed";
    ptest::make_full_system(m, false, false);
    ptest::make_install_disks(m);
    m.make_blank_image("target.img", 1440);
    // The diskette's CONFIG.SYS has the same name as the running system's file in the root of C:.
    // A program in that root must not stage beside itself, or it would overwrite this text and
    // later delete the file.
    const std::string running_config = "REM the running system\r\n";
    qtest::MachineSpec spec = ptest::standard_spec("disk0.img", "target.img");
    spec.program = "C:\\QUARNDEL.EXE";
    m.write_machine(spec);
    // The keys answer three prompts in turn: diskette 0, diskette 1 after the change, and the
    // blank target disk.
    qtest::RunResult r = run({"TARGET=B"}, "key a\ninsert A: disk1.img\nkey b\nkey c\n");
    std::string t = trace_text(r);
    ASSERT_EQ(r.exit_code, 0) << t;
    EXPECT_EQ(r.row(11), framed_centred("ZAV V2 BOOT Disk Creation Complete"));
    EXPECT_EQ(r.trace[r.trace.size() - 1], "exit 0");

    EXPECT_GE(find_line(r.trace, "mkdir C:\\QDLSTAGE 0"), 0) << t;
    EXPECT_GE(find_line(r.trace, "copy A:\\CONFIG.SYS C:\\QDLSTAGE 0"), 0) << t;
    EXPECT_GE(find_line(r.trace, "exec C:\\QDLSTAGE\\KELPWARD.COM \"B: C:\" 0 0"), 0) << t;
    EXPECT_GE(find_line(r.trace, "delete C:\\QDLSTAGE\\CONFIG.SYS 0"), 0) << t;
    // The staging folder can go only once it is empty, so this also shows that all the staged
    // files were deleted before.
    EXPECT_GE(find_line(r.trace, "rmdir C:\\QDLSTAGE 0"), 0) << t;
    EXPECT_FALSE(has_line_starting(r.trace, "delete C:\\CONFIG.SYS")) << t;
    EXPECT_EQ(m.read_file("system/CONFIG.SYS"), running_config);
    EXPECT_FALSE(m.exists("system/QDLSTAGE"));
    // A removable basic target gets the screen table staged from diskette 1
    // and no other.
    EXPECT_GE(find_line(r.trace, "copy C:\\QDLSTAGE\\VTBL850.DCP B:\\ZAV 0"), 0) << t;
    EXPECT_FALSE(has_line_starting(r.trace, "copy C:\\ZAV\\VIOTBL.DCP")) << t;

    // The boot files keep their attributes; bit 0x08 is never set.
    for (const auto& line : r.trace_of("setattr")) EXPECT_EQ(line.find(" 0x08 "), std::string::npos) << line;
    // The blank after the name in the search text keeps \ZAVLDR from matching \ZAVLDR.MSG.
    for (const char* file : {"\\ZAVLDR", "\\ZAVLDR.MSG", "\\ZAVKRNL"}) {
        int get = find_line(r.trace, std::string("getattr ") + file + " 0 ");
        ASSERT_GE(get, 0) << file << t;
        // The attributes are the last word of the getattr line, so the text after the last blank
        // is the value to be put back.
        std::string had = r.trace[static_cast<std::size_t>(get)].substr(r.trace[static_cast<std::size_t>(get)].rfind(' ') + 1);
        // The search starts four lines on, so that a setattr made to prepare the copy is not taken
        // for the one that restores the source. The next check then places it after the copy.
        int back = find_line(r.trace, std::string("setattr ") + file + " " + had + " ", get + 4);
        EXPECT_GT(back, find_line(r.trace, std::string("copy ") + file + " B:\\ 0")) << file << t;
    }

    std::string out;
    // With -n the checker changes nothing on the image, and exit code 0 means that it found no
    // errors. This judges the finished disk without relying on the program's own trace.
    EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", m.path("target.img")}, &out), 0) << out;
    ASSERT_EQ(qtest::run_command({"mlabel", "-i", m.path("target.img"), "-s", "::"}, &out,
                                 {{"MTOOLS_SKIP_CHECK", "1"}}),
              0)
        << out;
    EXPECT_NE(out.find("QUARNDEL"), std::string::npos) << out;
    EXPECT_EQ(qtest::run_command({"mtype", "-i", m.path("target.img"), "::ZAV/VTBL850.DCP"}, &out,
                                 {{"MTOOLS_SKIP_CHECK", "1"}}),
              0);
    // Reading the file back from the image shows that its contents arrived, and not just an entry
    // with its name.
    EXPECT_EQ(out, "screen table");
}

TEST_F(ProgramRun, FixedBasicTargetGetsTheScreenTableItsConfigurationNames) {
    ptest::make_full_system(m, false, false);
    ptest::make_source_tree(m);
    m.make_image("fixed.img", 4096, "FIXED");
    qtest::MachineSpec spec = ptest::standard_spec("", "");
    spec.drives.push_back({'E', "no", "fixed.img", "", "", ""});
    m.write_machine(spec);
    qtest::RunResult r = run({"TARGET=E", "SOURCE=D:\\IMAGES"});
    std::string t = trace_text(r);
    EXPECT_EQ(r.exit_code, 0) << t;
    int vtbl = find_line(r.trace, "copy D:\\IMAGES\\DISK_1\\VTBL850.DCP E:\\ZAV 0");
    int viotbl = find_line(r.trace, "copy C:\\ZAV\\VIOTBL.DCP E:\\ZAV 0");
    EXPECT_GE(vtbl, 0) << t;
    // Both tables go onto a fixed target, the staged one first. The removable target of the test
    // above must not get the second one.
    EXPECT_GT(viotbl, vtbl) << t;
    EXPECT_LT(viotbl, find_line(r.trace, "select C:")) << t;
    EXPECT_GE(find_line(r.trace, "copy \\ZAV\\DLL\\ZVVHADP.DLL E:\\ZAV\\DLL 0"), 0) << t;
}

// ---- firmware list -----------------------------------------------------------------

// A machine of the advanced class, whose firmware list holds the text and
// names FWA.SYS and FWB.SYS of the running system's \ZAV among others.
void make_advanced_firmware_machine(const qtest::Machine& m, const std::string& list) {
    // Writes a full system and a source tree, so that a run can get as far as the firmware files.
    // FWA.SYS and FWB.SYS exist, while any other name in the list leads to a failed copy.
    ptest::make_full_system(m, false, false);
    ptest::make_source_tree(m);
    m.make_image("target.img", 1440, "TARGET");
    m.write_file("system/ZAV/KRELM.SYS", list);
    m.write_file("system/ZAV/FWA.SYS", "a");
    m.write_file("system/ZAV/FWB.SYS", "b");
    qtest::MachineSpec spec = ptest::standard_spec("", "target.img");
    spec.firmware = "advanced";
    m.write_machine(spec);
}

TEST_F(ProgramRun, FirmwareListNamesItsFilesByTheFirstWordOfEachLine) {
    const std::string long_name = std::string(60, 'N') + ".SYS";
    // The list mixes the cases a reader of it must handle: an empty line, leading blanks, words
    // after the name, a name of 64 characters and a last line without a line end. The run stops at
    // the long name, so the last one is not reached.
    make_advanced_firmware_machine(m, "FWA.SYS\r\n\r\n   FWB.SYS extra words\r\n" + long_name + "\r\nFWC.SYS");
    qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"});
    std::string t = trace_text(r);
    int list = find_line(r.trace, "copy \\ZAV\\KRELM.SYS B:\\ZAV 0");
    ASSERT_GE(list, 0) << t;
    // The search starts just after the copy of the list itself, so the next copy must be the
    // list's first name.
    EXPECT_EQ(r.trace[static_cast<std::size_t>(find_line(r.trace, "copy", list + 1))], "copy \\ZAV\\FWA.SYS B:\\ZAV 0");
    EXPECT_GE(find_line(r.trace, "copy \\ZAV\\FWB.SYS B:\\ZAV 0"), 0) << t;
    EXPECT_FALSE(has_line_starting(r.trace, "copy \\ZAV\\extra")) << t;
    // The long name is passed whole; no such file: the run stops there.
    int failed = find_line(r.trace, "copy \\ZAV\\" + long_name + " B:\\ZAV ");
    ASSERT_GE(failed, 0) << t;
    EXPECT_EQ(r.exit_code, 8) << t;
    // The two quotes, "\ZAV\" and the 64 characters of the name make 71, so the whole name fits
    // within the 73 of the row.
    EXPECT_EQ(r.row(13), framed_centred(("\"\\ZAV\\" + long_name + "\"").substr(0, 73)));
}

TEST_F(ProgramRun, UnreadableFirmwareListEndsTheRunAsAFailedCopy) {
    make_advanced_firmware_machine(m, "FWA.SYS\r\n");
    // A run without a fault comes first, to learn which open to fail. This works because the
    // second run, with the same input, makes its opens in the same order.
    qtest::RunResult good = run({"TARGET=B", "SOURCE=D:\\IMAGES"});
    ASSERT_EQ(good.exit_code, 0) << trace_text(good);
    // The open of the list file is the n-th open of the run.
    std::vector<std::string> opens = good.trace_of("open");
    std::size_t n = 0;
    while (n < opens.size() && opens[n].rfind("open \\ZAV\\KRELM.SYS", 0) != 0) ++n;
    ASSERT_LT(n, opens.size()) << trace_text(good);
    // The first run has filled the target. A new image gives the second run the same start, so
    // that the counted open is still the one of the list.
    m.make_image("target.img", 1440, "TARGET");

    // The index counts from 0 but faults count from 1, hence n + 1. If the list is the third open,
    // n is 2 and the fault reads "open:3:5".
    qtest::RunResult r = run({"TARGET=B", "SOURCE=D:\\IMAGES"}, "", "open:" + std::to_string(n + 1) + ":5");
    std::string t = trace_text(r);
    EXPECT_EQ(r.exit_code, 8) << t;
    EXPECT_EQ(r.row(10), framed_centred("Failure While Copying (RC=5)")) << t;
    EXPECT_EQ(r.row(13), framed_centred("\"\\ZAV\\KRELM.SYS\"")) << t;
    EXPECT_EQ(r.row(15), framed_centred("\"B:\\ZAV\"")) << t;
    // With the list unreadable no name is known, so not even its first file may be copied.
    EXPECT_FALSE(has_line_starting(r.trace, "copy \\ZAV\\FWA.SYS")) << t;
}

}  // namespace
