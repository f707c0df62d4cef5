/*
 * Runs programs through sys_exec_program on a machine started inside the test process and checks
 * two separate outcomes: the code of the call itself, and the result the started tool ended with.
 * The fixture builds the media and starts the host before each test; a test then calls exec() with
 * a command line and looks at the volume label, the raw image or the trace to see what the tool
 * did. An image that a tool wrote to is compared as a host file, so several tests stop the machine
 * or eject the medium before they read it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host_machine.h"
#include "platform/host/services/fault.h"
#include "platform/host/boot/boot_code.h"
#include "platform/host/services/trace.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/media/drives.h"
#include "platform/zav.h"

namespace {

// An argument block: name, NUL, argument text, NUL, NUL.
std::string block(const std::string& name, const std::string& arguments) {
    // The NULs are appended as characters, because a string literal would end at its first NUL and
    // add nothing. For X and A: the block is 1 + 1 + 2 + 1 + 1 = 6 bytes.
    return name + '\0' + arguments + '\0' + '\0';
}

// A tool that started and then failed has rc_ok here and a non-zero result, so a check of only one
// of the two can miss a failure.
struct ToolRun {
    ReturnCode rc;
    std::uint16_t result;
};

ToolRun exec(const char* program, const std::string& name, const std::string& arguments) {
    // The call gets a bare pointer into this string, so it is kept in a named variable that lives
    // until the call is over.
    std::string b = block(name, arguments);
    // Zeroed first, so that a call which fails without filling it still gives a defined result of
    // 0.
    ExecResult result{0, 0};
    ReturnCode rc = sys_exec_program(program, b.data(), &result);
    return {rc, result.result_code};
}

// Drives are numbered from 1 for A:, so label_of(4) asks for D:. A failed query turns into a text
// that is none of the expected labels, and the comparison in the test then shows it.
std::string label_of(std::uint16_t drive) {
    VolumeLabelRecord record{};
    if (sys_query_volume_label(drive, &record) != rc_ok) return "(no label)";
    // The conversion copies the text up to its first NUL, so the returned string does not depend
    // on the local record.
    return reinterpret_cast<const char*>(record.bytes + volume_label_text_offset);
}

// C: the system folder with the tools in \ZAV; A: a diskette folder; D: a
// fixed drive holding an all-zero hard-disk image.
class ExecTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These files hold a few bytes of text, yet the runs below really format volumes. The work
        // is thus done by the host, and the file only has to exist under the tool's name.
        m.write_file("system/ZAV/CMD.EXE", "stand-in");
        m.write_file("system/ZAV/FORMAT.COM", "stand-in");
        m.write_file("system/ZAV/OTHER.EXE", "not a tool");
        // Kept outside \ZAV, so that its bare name is not found from C: while its full path is.
        m.write_file("system/TOOLS/KELPWARD.COM", "stand-in");
        m.make_dir("floppy");
        m.make_blank_image("fixed.img", 4096);
        spec.drives = {hosttest::drive('A', "floppy"), hosttest::system_drive(), hosttest::drive('D', "fixed.img")};
        m.start(spec);
        // A fatal failure in SetUp keeps the test body from running, so a missing D: is reported
        // here and not as a puzzling tool result.
        ASSERT_TRUE(zavhost::drive_medium('D')) << "drive D: holds the blank image fixed.img";
    }

    qtest::MachineSpec spec;
    // gtest makes a new fixture for each test, and this member's destructor stops the machine, so
    // host state does not run on into the next test.
    hosttest::HostMachine m;
};

TEST_F(ExecTest, OnlyExistingFilesOfTheToolsNamesStart) {
    struct Case {
        const char* program;
        ReturnCode rc;
    };
    // The rows stop at different points of the lookup: \ZAV exists but lacks the file, DISK_0 is
    // itself missing, Q: is no drive, OTHER.EXE exists but is not a tool's name, and \ZAV is a
    // folder.
    const Case cases[] = {
        {"KELPWARD.COM", rc_file_not_found},          // not in the root nor in \ZAV
        {"C:\\ZAV\\KELPWARD.COM", rc_file_not_found},
        {"A:\\DISK_0\\KELPWARD.COM", rc_path_not_found},
        {"Q:\\FORMAT.COM", rc_invalid_drive},
        {"OTHER.EXE", rc_bad_executable},
        {"C:\\ZAV\\OTHER.EXE", rc_bad_executable},
        {"C:\\ZAV", rc_access_denied},
    };
    for (const Case& c : cases) EXPECT_EQ(exec(c.program, "X", "A: C:").rc, c.rc) << c.program;
    // Found by its full path, and by a bare name in the current directory.
    EXPECT_EQ(exec("C:\\TOOLS\\KELPWARD.COM", "KELPWARD.COM", "A: C:").rc, rc_ok);
    // Copying the tool to the root of A: and making drive 1 current lets the bare name be found,
    // the same name that fails in the first row of the table.
    ASSERT_EQ(sys_copy_file("C:\\TOOLS\\KELPWARD.COM", "A:\\", 0), rc_ok);
    ASSERT_EQ(sys_select_drive(1), rc_ok);
    EXPECT_EQ(exec("KELPWARD.COM", "KELPWARD.COM", "A: C:").rc, rc_ok);
}

TEST_F(ExecTest, ToolsThatCannotDoTheirWorkEndWithANonZeroResult) {
    struct Case {
        const char* program;
        const char* arguments;
    };
    // TWELVECHARSX has 12 characters, one more than the 11 a FAT label can hold. Several CMD.EXE
    // rows wrap a usable FORMAT command in a form that is turned down: a second pipe, a
    // redirection, /K or a nested interpreter. If one with /ONCE got through, it could format D:
    // and end with 0, which the check of the result would catch.
    const Case cases[] = {
        {"FORMAT.COM", "A: /FS:FAT /ONCE /V:QUARNDEL"},   // a directory medium
        {"FORMAT.COM", "B: /FS:FAT /ONCE"},               // no such drive
        {"FORMAT.COM", "A:"},                             // no /FS:FAT
        {"FORMAT.COM", "A: /FS:NTFS /ONCE"},
        {"FORMAT.COM", "/FS:FAT /ONCE"},
        {"FORMAT.COM", "D: /FS:FAT /ONCE /V:TWELVECHARSX"},
        {"C:\\TOOLS\\KELPWARD.COM", "A: C:"},             // no FAT image in A:
        {"C:\\TOOLS\\KELPWARD.COM", "D:"},
        {"CMD.EXE", "/C OTHER.EXE"},
        {"CMD.EXE", "/C NOSUCH A:"},
        {"CMD.EXE", "/C ECHO Y"},
        {"CMD.EXE", "/C ECHO Y | ECHO N | FORMAT D: /FS:FAT"},
        {"CMD.EXE", "/C FORMAT D: /FS:FAT > NUL"},
        {"CMD.EXE", "/K FORMAT D: /FS:FAT /ONCE"},
        {"CMD.EXE", "/C DIR"},
        {"CMD.EXE", "/C CMD.EXE /C FORMAT D: /FS:FAT /ONCE"},  // the interpreter starts the two tools only
        {"CMD.EXE", "/C CMD /C FORMAT D: /FS:FAT /ONCE"},
    };
    for (const Case& c : cases) {
        // The block's name is X in each row and the tools still start, so the choice of tool rests
        // on the program path.
        ToolRun run = exec(c.program, "X", c.arguments);
        EXPECT_EQ(run.rc, rc_ok) << c.program << " " << c.arguments;
        EXPECT_NE(run.result, 0) << c.program << " " << c.arguments;
    }
}

TEST_F(ExecTest, TheInterpretersPipedAnswerReachesTheFormattersConfirmation) {
    std::string image_before = m.read_file("fixed.img");
    // Without /ONCE the formatter wants an answer, and the pipe gives it N. CMD.EXE itself
    // started, so rc is rc_ok and only the result tells of the refusal.
    ToolRun declined = exec("CMD.EXE", "CMD.EXE", "/C ECHO N | FORMAT D: /FS:FAT /V:QUARNDEL");
    EXPECT_EQ(declined.rc, rc_ok);
    EXPECT_NE(declined.result, 0);
    EXPECT_EQ(m.read_file("fixed.img"), image_before) << "an answer other than Y formats nothing";

    // Opened after the declined run, so the expected trace holds the second run alone.
    zavhost::trace_open(m.path("trace.txt"));
    ToolRun done = exec("CMD.EXE", "CMD.EXE", "/C ECHO Y | FORMAT D: /FS:FAT /V:QUARNDEL");
    zavhost::trace_close();
    EXPECT_EQ(done.rc, rc_ok);
    EXPECT_EQ(done.result, 0);
    // The tool's line comes first, since the exec line carries the outcome and can only follow the
    // tool's end. Its two numbers are the call's code and then the result.
    EXPECT_EQ(qtest::split_lines(m.read_file("trace.txt")),
              (std::vector<std::string>{"format \"D: /FS:FAT /V:QUARNDEL\" 0",
                                        "exec CMD.EXE \"/C ECHO Y | FORMAT D: /FS:FAT /V:QUARNDEL\" 0 0"}));
    EXPECT_EQ(label_of(4), "QUARNDEL");
    AllocationRecord alloc{};
    EXPECT_EQ(sys_query_allocation(4, &alloc), rc_ok);
}

TEST_F(ExecTest, TheInterpreterRunsBothFormsOfALineWithOrWithoutSlashC) {
    struct Case {
        const char* arguments;
        const char* label;
    };
    // Each row sets a different label on the same volume. A row that formatted nothing would leave
    // the label of the row before and fail.
    const Case cases[] = {
        {"/C FORMAT D: /FS:FAT /ONCE /V:ONE", "ONE"},
        {"FORMAT D: /FS:FAT /ONCE /V:TWO", "TWO"},
        {"ECHO Y | FORMAT D: /FS:FAT /V:THREE", "THREE"},
        {"/c echo y | format d: /fs:fat /v:four", "FOUR"},
    };
    for (const Case& c : cases) {
        ToolRun run = exec("CMD.EXE", "CMD.EXE", c.arguments);
        EXPECT_EQ(run.rc, rc_ok) << c.arguments;
        EXPECT_EQ(run.result, 0) << c.arguments;
        EXPECT_EQ(label_of(4), c.label) << c.arguments;
    }
}

// The boot code of a boot sector: what stands around its parameter block.
std::string code_of(const std::string& sector) { return sector.substr(0, 3) + sector.substr(62, 450); }
// The length is given because a sector can hold NULs, at which a plain conversion would stop.
// Leaving out bytes 3 to 61 keeps 3 + 450 = 453 of the 512.
std::string code_of(const std::uint8_t* record) { return code_of(std::string(reinterpret_cast<const char*>(record), 512)); }

// The formatter's volume starts nothing; only KELPWARD makes it a system disk.
TEST_F(ExecTest, FormatOnceAndTheBootRecordOnADiskette) {
    m.make_blank_image("disk.img", 1440);
    // Takes the place of the folder medium that the fixture put in A:, on which FORMAT fails.
    ASSERT_EQ(zavhost::drive_insert('A', m.path("disk.img")), rc_ok);
    VolumeLabelRecord record{};
    EXPECT_EQ(sys_query_volume_label(1, &record), rc_sector_not_found) << "blank";
    ToolRun format = exec("FORMAT.COM", "FORMAT.COM", "A: /FS:FAT /ONCE /V:QUARNDEL");
    EXPECT_EQ(format.rc, rc_ok);
    EXPECT_EQ(format.result, 0);
    EXPECT_EQ(label_of(1), "QUARNDEL");
    EXPECT_EQ(code_of(m.read_file("disk.img").substr(0, 512)), code_of(zavhost::non_system_sector_template()));
    ToolRun boot = exec("C:\\TOOLS\\KELPWARD.COM", "KELPWARD.COM", "A: C:");
    EXPECT_EQ(boot.rc, rc_ok);
    EXPECT_EQ(boot.result, 0);
    // The host may still write to the image as it ends, so the whole file is read and given to
    // fsck.fat only after the stop.
    zavhost::stop_machine();
    std::string image = m.read_file("disk.img");
    // Fatal, because the reads of bytes 510 and 511 below would go past the end of a shorter
    // image.
    ASSERT_GE(image.size(), 512u);
    EXPECT_EQ(code_of(image.substr(0, 512)), code_of(zavhost::boot_sector_template()));
    // Where char is signed, the byte 0xAA would compare as -86 and not as 170 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(image[510]), 0x55);
    EXPECT_EQ(static_cast<unsigned char>(image[511]), 0xAA);
    if (qtest::have_program("fsck.fat")) {
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", m.path("disk.img")}, &out), 0) << out;
    }
}

TEST_F(ExecTest, AFormatThatFindsTheMediumProtectedFails) {
    ASSERT_EQ(zavhost::drive_protect('D', true), rc_ok);
    // The answer is Y, so the protection and not a declined confirmation is what makes this run
    // fail.
    ToolRun run = exec("CMD.EXE", "CMD.EXE", "/C ECHO Y | FORMAT D: /FS:FAT /V:QUARNDEL");
    EXPECT_EQ(run.rc, rc_ok);
    EXPECT_NE(run.result, 0);
}

// A fault on a tool's result: the tool starts, does nothing and ends with the
// fault's code, directly or under the interpreter; each run of a tool counts,
// and its result is traced under the fault's word.
TEST_F(ExecTest, AFaultedResultEndsTheToolWithItsCodeAndDoesNothing) {
    m.make_blank_image("disk.img", 1440);
    ASSERT_EQ(zavhost::drive_insert('A', m.path("disk.img")), rc_ok);
    const std::string fixed_before = m.read_file("fixed.img");
    std::string error;
    // Each part is a tool, the number of its run and a code: the second format ends with 3 and the
    // first kelpward with 7. The runs on the other side of each fault must work as usual.
    ASSERT_TRUE(zavhost::fault_configure("format:2:3,kelpward:1:7", &error)) << error;
    zavhost::trace_open(m.path("trace.txt"));

    ToolRun first = exec("FORMAT.COM", "FORMAT.COM", "A: /FS:FAT /ONCE /V:FIRST");
    ToolRun piped = exec("CMD.EXE", "CMD.EXE", "/C ECHO Y | FORMAT D: /FS:FAT /V:QUARNDEL");
    ToolRun boot = exec("C:\\TOOLS\\KELPWARD.COM", "KELPWARD.COM", "A: C:");
    // Can succeed only because the first run put a FAT volume on A:, and because the fault was for
    // run 1 alone.
    ToolRun again = exec("C:\\TOOLS\\KELPWARD.COM", "KELPWARD.COM", "A: C:");
    zavhost::trace_close();

    EXPECT_EQ(first.rc, rc_ok);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(label_of(1), "FIRST");
    EXPECT_EQ(piped.rc, rc_ok);
    EXPECT_EQ(piped.result, 3);
    EXPECT_EQ(boot.rc, rc_ok);
    EXPECT_EQ(boot.result, 7);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(qtest::split_lines(m.read_file("trace.txt")),
              (std::vector<std::string>{"format \"A: /FS:FAT /ONCE /V:FIRST\" 0",
                                        "exec FORMAT.COM \"A: /FS:FAT /ONCE /V:FIRST\" 0 0",
                                        "format \"D: /FS:FAT /V:QUARNDEL\" 3",
                                        "exec CMD.EXE \"/C ECHO Y | FORMAT D: /FS:FAT /V:QUARNDEL\" 0 3",
                                        "kelpward \"A: C:\" 7",
                                        "exec C:\\TOOLS\\KELPWARD.COM \"A: C:\" 0 7",
                                        "kelpward \"A: C:\" 0",
                                        "exec C:\\TOOLS\\KELPWARD.COM \"A: C:\" 0 0"}));
    // Stopped before the comparison, so that a write held back until the end would show up too.
    zavhost::stop_machine();
    EXPECT_EQ(m.read_file("fixed.img"), fixed_before) << "the faulted format wrote to the disk";
}

// A volume whose sectors the boot code cannot read keeps its own boot
// record, and the installer says why; one it can read gets the ZAV code.
TEST_F(ExecTest, KelpwardRefusesAVolumeItsBootCodeCannotStart) {
    if (!qtest::have_program("mkfs.fat")) GTEST_SKIP() << "mkfs.fat (dosfstools) is needed";
    struct Case {
        const char* options;
        bool accepted;
    };
    // Hidden sectors on a whole image are only a value another formatter
    // left there: the installer sets them to 0, where the volume starts.
    const Case cases[] = {{"-S 1024", false}, {"-h 63", true}, {"-s 4", true}};
    for (const Case& c : cases) {
        std::string out;
        const std::string image = m.path("mkfs.img");
        // mkfs.fat -C makes the file itself and refuses one that exists, so the image of the
        // previous round is removed. In the first round there is none, and the failure is ignored.
        std::remove(image.c_str());
        std::vector<std::string> argv = {"mkfs.fat", "-C"};
        std::istringstream options(c.options);
        // Splits the options at blanks, since each must be an argument of its own: "-S 1024" gives
        // mkfs.fat, -C, -S, 1024, the image and 1440.
        for (std::string word; options >> word;) argv.push_back(word);
        argv.insert(argv.end(), {image, "1440"});
        ASSERT_EQ(qtest::run_command(argv, &out), 0) << out;
        const std::string before = m.read_file("mkfs.img");
        ASSERT_EQ(zavhost::drive_insert('A', image), rc_ok) << c.options;
        ToolRun run = exec("C:\\TOOLS\\KELPWARD.COM", "KELPWARD.COM", "A: C:");
        // Ejected before the image is read back and before the next round makes a new file under
        // the same name.
        ASSERT_EQ(zavhost::drive_eject('A'), rc_ok);
        EXPECT_EQ(run.rc, rc_ok) << c.options;
        const std::string after = m.read_file("mkfs.img");
        if (c.accepted) {
            EXPECT_EQ(run.result, 0) << c.options;
            EXPECT_EQ(code_of(after.substr(0, 512)), code_of(zavhost::boot_sector_template())) << c.options;
            // Bytes 3 to 61 are the parameter block, which must be kept but for the hidden
            // sectors. That field is at 0x1C, or 28, in the sector, so it starts at 25 in this
            // copy; with -h 63 its four bytes go from 63 to 0.
            std::string block = before.substr(3, 59);
            block.replace(0x1C - 3, 4, std::string(4, '\0'));
            EXPECT_EQ(after.substr(3, 59), block) << c.options;
        } else {
            EXPECT_NE(run.result, 0) << c.options;
            // Compared with == inside EXPECT_TRUE, so a failure does not print two images of 1440
            // * 1024 bytes.
            EXPECT_TRUE(after == before) << c.options << ": a refused volume was written";
        }
    }
}

}  // namespace
