// The program's procedures run in-process over the fake platform: option
// fields, message placement, the banner's colours, the silenced streams, the
// key reads and waits, the fatal stop, the firmware list and the library set.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "console/prompts.h"
#include "console/screen.h"
#include "console/texts.h"
#include "driver/options.h"
#include "run/run_context.h"
#include "fake_platform.h"
#include "install/file_sets.h"
#include "install/library_set.h"
#include "media/probe.h"
#include "runtime/std_streams.h"
#include "runtime/volume_label.h"

namespace {

// A fresh machine and a fresh record of the run. The program's own state
// outlives a test when several run in one process: a stdout that
// show_message restores must still reach the screen.
void fresh_run() {
    fake::reset();
    run = RunContext{};
    // Asking for a new handle gives the run its own way to the screen, which stays valid when
    // stdout is redirected.
    sys_duplicate_handle(stdout_handle, &run.saved_stdout, true);
    volume_label_text[0] = '\0';
    drop_kept_key_half();
}

// SetUp covers the first run of a test; tests that loop over a table call fresh_run again for each
// row.
class Procedures : public ::testing::Test {
protected:
    void SetUp() override { fresh_run(); }
};

// Arguments as the platform hands them over: writable texts.
struct Arguments {
    // Owns the characters that pointers refers to, so the object must outlive the parse and must
    // not be copied: a copy's pointers would still lead to the first object.
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    explicit Arguments(const std::vector<std::string>& args) : texts(args) {
        // The program path takes index 0, so the first option is pointers[1].
        texts.insert(texts.begin(), "C:\\TOOLS\\QUARNDEL.EXE");
        // Pointers are taken only after the insert, because inserting moves the strings and a
        // short string keeps its characters inside the object.
        for (auto& t : texts) pointers.push_back(t.data());
        // The list ends in a null pointer, as argv does; count() leaves it out.
        pointers.push_back(nullptr);
    }
    int count() const { return static_cast<int>(texts.size()); }
};

// Two blanks, a bar, 73 blanks and a bar make 77 characters: the bars stand in columns 2 and 76,
// the text area is columns 3 to 75.
const std::string framed_blank = "  \xBA" + std::string(73, ' ') + "\xBA";

struct AcceptedCase {
    std::vector<std::string> args;
    std::string source_path;
    int source_given;
    int type_gx;
    int type_vts;
    char target;
};

TEST_F(Procedures, AcceptedOptionsSetTheirFields) {
    // The longest value accepted; one character more is refused in the test of the missing room
    // for the backslash.
    const std::string long_source = "D:\\" + std::string(123, 'X');  // 126 characters
    // A repeated SOURCE or TARGET replaces the earlier one, while TYPE values add up, so GX and
    // VTS can both be set. An empty SOURCE still counts as given. No backslash is appended while
    // parsing: "D:\IMAGES" stays as it is.
    const AcceptedCase cases[] = {
        {{}, "A:\\", 0, 0, 0, 'A'},
        {{"target=b"}, "A:\\", 0, 0, 0, 'B'},
        {{"TARGET=Z"}, "A:\\", 0, 0, 0, 'Z'},
        {{"TARGET=B", "TARGET=D"}, "A:\\", 0, 0, 0, 'D'},
        {{"TYPE=GX"}, "A:\\", 0, 1, 0, 'A'},
        {{"type=vts"}, "A:\\", 0, 0, 1, 'A'},
        {{"TYPE=GX", "TYPE=VTS"}, "A:\\", 0, 1, 1, 'A'},
        {{"TYPE=VTS", "type=gx", "TYPE=VTS"}, "A:\\", 0, 1, 1, 'A'},
        {{"source=d:\\inst\\"}, "D:\\INST\\", 1, 0, 0, 'A'},
        {{"SOURCE="}, "", 1, 0, 0, 'A'},
        {{"SOURCE=D:\\ONE\\", "SOURCE=E:\\TWO\\"}, "E:\\TWO\\", 1, 0, 0, 'A'},
        {{"SOURCE=" + long_source}, long_source, 1, 0, 0, 'A'},
        {{"SOURCE=D:\\IMAGES", "TYPE=GX", "TARGET=b"}, "D:\\IMAGES", 1, 1, 0, 'B'},
    };
    for (const auto& c : cases) {
        // Without a fresh run, a type flag set by one case would still be set in the next.
        fresh_run();
        Arguments a(c.args);
        parse_options(a.count(), a.pointers.data());
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.source_path, c.source_path) << label;
        EXPECT_EQ(run.source_given, c.source_given) << label;
        EXPECT_EQ(run.type_gx, c.type_gx) << label;
        EXPECT_EQ(run.type_vts, c.type_vts) << label;
        EXPECT_EQ(target_letter(), c.target) << label;
        EXPECT_TRUE(fake::events_of("beep").empty()) << label;
    }
}

// The parser changes the caller's own argument text, which is why Arguments hands over writable
// strings; digits and punctuation stay as they were.
TEST_F(Procedures, OptionsAreUpperCasedInPlaceOnlyForLetters) {
    Arguments a({"source=d:\\ab-c_1\\"});
    parse_options(a.count(), a.pointers.data());
    EXPECT_STREQ(a.pointers[1], "SOURCE=D:\\AB-C_1\\");
}

TEST_F(Procedures, SourceValueThatLeavesNoRoomForTheBackslashIsInvalid) {
    Arguments a({"SOURCE=D:\\" + std::string(124, 'x')});  // 127 characters
    try {
        parse_options(a.count(), a.pointers.data());
        FAIL() << "accepted";
    } catch (const fake::FakeExit& e) {
        EXPECT_EQ(e.code, 3);
    }
    // The default path and the clear flag show that the length is checked before anything is
    // stored.
    EXPECT_STREQ(run.source_path, "A:\\");
    EXPECT_EQ(run.source_given, 0);
}

struct CentringCase {
    std::size_t length;
    int first_column;
};

TEST_F(Procedures, MessagesAreCentredInTheirRow) {
    // The first column is 3 + (73 - length) / 2, rounded down: length 56 gives 3 + 17 / 2 = 11,
    // and length 72 gives 3 + 0 = 3. An odd spare blank therefore goes to the right of the text.
    const CentringCase cases[] = {{73, 3}, {72, 3}, {71, 4}, {56, 11}, {1, 39}};
    for (const auto& c : cases) {
        fresh_run();
        std::string text(c.length, 'M');
        show_message(text.c_str(), 0, 0);
        std::string expected = "  \xBA" + std::string(static_cast<std::size_t>(c.first_column) - 3, ' ') + text;
        // Padding to 76 characters puts the closing bar in column 76 whatever the length.
        expected += std::string(76 - expected.size(), ' ') + "\xBA";
        EXPECT_EQ(fake::full_screen_row(11).substr(0, 77), expected) << "length " << c.length;
    }
}

TEST_F(Procedures, EmptyMessageLeavesAFramedBlankRow) {
    fake::put_screen_text(11, 5, "old text");
    show_message("", 0, 0);
    EXPECT_EQ(fake::full_screen_row(11).substr(0, 77), framed_blank);
    // A text of length 0 would start at 3 + 73 / 2 = 39, and with nothing to write the cursor
    // stays there.
    EXPECT_EQ(fake::state().cursor_column, 3 + 36);
}

TEST_F(Procedures, OverlongMessageIsCutToTheRow) {
    // 81 characters for a text area of 73, so the last eight must disappear without touching the
    // frame.
    std::string text = std::string(73, 'a') + "OVERFLOW";
    // Message row 0 is screen row 11, so row 7 is screen row 18.
    show_message(text.c_str(), 7, 0);
    EXPECT_EQ(fake::full_screen_row(18).substr(0, 77), "  \xBA" + std::string(73, 'a') + "\xBA");
    EXPECT_EQ(fake::full_screen_row(18).substr(77), std::string(3, ' '));
}

// A text-mode write goes out in pieces of a 512-byte buffer that is sent
// when fewer than two bytes are left: every piece but the last is 511
// bytes, or 512 when a line end completes it, and no CR is parted from its
// LF. The pieces together are the text with each line end as CR LF.
TEST_F(Procedures, TextModeWritesFillTheirBufferAndNeverPartALineEnd) {
    // The letter changes from line to line, so a lost or swapped line shows up in the joined text.
    auto lines_of = [](std::size_t count, std::size_t width) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += std::string(width, static_cast<char>('a' + i % 26)) + "\n";
        return text;
    };
    // Line ends alone fill pieces to 512: 1200 of them make 2400 bytes, sent as four pieces of 512
    // and one of 352. Without line ends the pieces are 511: 2000 characters go out as three of 511
    // and one of 467.
    const std::string cases[] = {
        "",
        "one line\n",
        "\n\n\n",
        std::string(510, 'x') + "\n" + "after",      // the line end fills the buffer to 512
        std::string(511, 'x') + "\n" + "after",      // the buffer is full before the line end
        std::string(509, 'x') + "\n\n" + "after",    // the second line end waits for the next piece
        std::string(511, 'x'),
        std::string(512, 'x'),
        std::string(2000, 'y'),
        std::string(1200, '\n'),
        lines_of(40, 77),
        lines_of(30, 100),
        lines_of(300, 0),
    };
    for (const std::string& text : cases) {
        fresh_run();
        write_text(stdout_handle, text.c_str());
        std::string wanted;
        for (char c : text) wanted += c == '\n' ? std::string("\r\n") : std::string(1, c);
        const auto& writes = fake::state().console_writes;
        std::string joined;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const std::string& piece = writes[i].text;
            SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes, piece " + std::to_string(i));
            ASSERT_FALSE(piece.empty());
            // A CR at the end of a piece would have its LF in the next one.
            EXPECT_NE(piece.back(), '\r');
            if (i + 1 < writes.size()) {
                // A single byte cannot take the last place, since the buffer is sent once it holds
                // 511; only a CR LF added at 510 reaches 512.
                bool full = piece.size() == 511 || (piece.size() == 512 && piece.substr(510) == "\r\n");
                EXPECT_TRUE(full) << piece.size();
            } else {
                EXPECT_LE(piece.size(), 512u);
            }
            joined += piece;
        }
        // Checks content apart from piece sizes. For the empty text it holds only if nothing was
        // written, as empty pieces are refused above.
        EXPECT_EQ(joined, wanted) << "text of " << text.size() << " bytes";
    }
}

// The message area is screen rows 8 to 18. With a last argument of 0 a message clears its own row
// alone; with 1 it clears the whole area first.
TEST_F(Procedures, ClearBlockBlanksTheWholeAreaOtherwiseOnlyTheOwnRow) {
    for (int r = 8; r <= 18; ++r) fake::put_screen_text(r, 0, "  \xBA row " + std::to_string(r));
    show_message("KEEP", 2, 0);
    for (int r = 8; r <= 18; ++r) {
        // Message row 2 is screen row 11 + 2 = 13.
        if (r == 13)
            EXPECT_NE(fake::full_screen_row(r).find("KEEP"), std::string::npos);
        else
            EXPECT_NE(fake::full_screen_row(r).find("row " + std::to_string(r)), std::string::npos) << r;
    }
    show_message("AREA", 1, 1);
    for (int r = 8; r <= 18; ++r) {
        // Four characters leave 69 blanks, 34 on the left and 35 on the right.
        if (r == 12)
            EXPECT_EQ(fake::full_screen_row(r).substr(0, 77), "  \xBA" + std::string(34, ' ') + "AREA" + std::string(35, ' ') + "\xBA");
        else
            EXPECT_EQ(fake::full_screen_row(r).substr(0, 77), framed_blank) << r;
    }
    // The rows just outside the area must get neither text nor frame.
    EXPECT_EQ(fake::full_screen_row(7), std::string(80, ' '));
    EXPECT_EQ(fake::full_screen_row(19), std::string(80, ' '));
}

TEST_F(Procedures, BannerClearsTheScreenInTheColoursOfRowOneColumnOne) {
    // 0x1F differs from the 0x07 of a fresh screen, so the colour found later can only come from
    // this cell.
    fake::state().screen[1][1] = ScreenCell{'x', 0x1F};
    draw_banner();
    // 65535 for bottom, right and line count asks for the entire screen, whatever its size.
    EXPECT_EQ(fake::events_of("scroll"), std::vector<std::string>{"scroll 0 0 65535 65535 65535"});
    EXPECT_EQ(fake::state().last_scroll_fill.character, ' ');
    EXPECT_EQ(fake::state().last_scroll_fill.attribute, 0x1F);
    // The far corner has taken the colour too, so the fill covered the screen and not just the
    // box.
    EXPECT_EQ(fake::state().screen[24][79].attribute, 0x1F);
    EXPECT_EQ(fake::state().screen[1][1].character, ' ');
    // 0xC9 and 0xC8 are the upper and lower left corners of a double-line box in code page 437, so
    // the box spans rows 3 to 19.
    EXPECT_EQ(fake::full_screen_row(3).substr(0, 3), "  \xC9");
    EXPECT_EQ(fake::full_screen_row(19).substr(0, 3), "  \xC8");
    EXPECT_EQ(fake::state().cursor_row, 20);
}

TEST_F(Procedures, SilencedOutputReachesTheScreenOnlyThroughShowMessage) {
    silence_standard_streams();
    // The saved handle must be a different one, or show_message would have no way back to the
    // screen.
    EXPECT_NE(run.saved_stdout, stdout_handle);
    std::uint16_t actual = 0;
    sys_write(stdout_handle, "tool output", 11, &actual);
    EXPECT_EQ(fake::state().null_output, "tool output");
    show_message("VISIBLE", 0, 0);
    EXPECT_NE(fake::full_screen_row(11).find("VISIBLE"), std::string::npos);
    // Unchanged null output shows that the message went to the screen alone.
    EXPECT_EQ(fake::state().null_output, "tool output");
    // Both streams must be silent again after the message: show_message restores stdout only while
    // it writes.
    sys_write(stdout_handle, "more", 4, &actual);
    sys_write(stderr_handle, "err", 3, &actual);
    EXPECT_EQ(fake::state().null_output, "tool outputmoreerr");
}

TEST_F(Procedures, TwoPartKeyGivesItsScanCodeWithoutASecondRead) {
    // Three key events give five results. A character of 0x00 or 0xE0 marks a two-part key, whose
    // scan code read_key keeps for the next call; the scan code 0x21 of 'f' is not handed out.
    fake::state().keys = {KeyEvent{0x00, 0x3B}, KeyEvent{0xE0, 0x48}, KeyEvent{'f', 0x21}};
    fake::state().no_key_rc = rc_invalid_function;
    EXPECT_EQ(read_key(), 0x00);
    EXPECT_EQ(read_key(), 0x3B);
    EXPECT_EQ(read_key(), 0xE0);
    EXPECT_EQ(read_key(), 0x48);
    EXPECT_EQ(read_key(), 'f');
    // Counted before the last call: the two kept halves came without a platform read.
    EXPECT_EQ(fake::events_of("key").size(), 3u);
    // With no half kept and no key left, the platform read fails and the failure comes back as
    // key_error.
    EXPECT_EQ(read_key(), key_error);
}

TEST_F(Procedures, FatalStopSignalsShowsAndEndsBelowTheBox) {
    try {
        fatal_stop("STOPPED", 9);
        FAIL();
    } catch (const fake::FakeExit& e) {
        EXPECT_EQ(e.code, 9);
    }
    // The order matters as well as the count: the low tone comes first.
    EXPECT_EQ(fake::events_of("beep"), (std::vector<std::string>{"beep 200 100", "beep 1000 100"}));
    // The cursor is moved last, two rows below the box's bottom edge in row 19, so that whatever
    // is written next leaves the box intact.
    EXPECT_EQ(fake::state().events.back(), "cursor 21 0");
    EXPECT_NE(fake::full_screen_row(11).find("STOPPED"), std::string::npos);
}

// Labels in small letters, as a medium may carry them: the wait compares
// without regard to case, but the whole label.
TEST_F(Procedures, InstallDiskLabelMatchesInSmallLettersButNotWithMore) {
    // Four answers, one per key: a trailing blank, an extra character and a drive that is not
    // ready each bring the prompt back, and the fourth label ends the wait.
    fake::state().label_answers = {{rc_ok, "DISK 0 "}, {rc_ok, "DISK 00"}, {rc_not_ready, ""}, {rc_ok, "disk 0"}};
    fake::state().keys = {KeyEvent{'a', 0}, KeyEvent{'b', 0}, KeyEvent{'c', 0}, KeyEvent{'d', 0}};
    wait_for_install_disk('0');
    EXPECT_EQ(fake::events_of("label").size(), 4u);
    EXPECT_EQ(fake::events_of("beep").size(), 4u);
    // The label is kept as the medium spells it; case is ignored in the comparison alone.
    EXPECT_STREQ(volume_label_text, "disk 0");
    EXPECT_NE(fake::full_screen_row(10).find("Insert ZAV V2 Install Disk 0 in Drive A:"), std::string::npos);
    EXPECT_NE(fake::full_screen_row(12).find("Then press any key to Continue"), std::string::npos);
}

TEST_F(Procedures, InstallDiskInSmallLettersInTheTargetDriveStillBringsThePrompt) {
    // The target is described in three fields that must agree: removable, letter B, drive number
    // 2.
    run.target_removable = 1;
    run.target_root[0] = 'B';
    run.target_drive_number = 2;
    fake::state().drives['B'].removable = true;  // writable, nothing used
    // Entry: "disk 1"; after a key still "Disk 1"; then a readable target.
    fake::state().label_answers = {{rc_ok, "disk 1"}, {rc_ok, "Disk 1"}, {rc_ok, "TARGET"}};
    fake::state().keys = {KeyEvent{'a', 0}, KeyEvent{'b', 0}};
    // Unlike the wait for the installation diskette, this check queries the label once before
    // prompting, so three queries go with two keys and two beeps.
    EXPECT_FALSE(check_target_readiness());  // the volume is empty
    EXPECT_EQ(fake::events_of("label").size(), 3u);
    EXPECT_EQ(fake::events_of("beep").size(), 2u);
    EXPECT_NE(fake::full_screen_row(10).find("Insert the Target BOOT Disk into Drive B"), std::string::npos);
}

// later_wait is a plain function pointer, so the lambdas in the table cannot capture anything.
struct LaterWaitCase {
    const char* name;
    std::deque<fake::LabelAnswer> labels;  // of the later wait: on entry, after its key
    void (*later_wait)();
};

// The installation-diskette wait ends on the first half of F1; its second
// half was pressed before the next prompt stood and must not pass it.
TEST_F(Procedures, KeyHalfFromAnEarlierWaitDoesNotPassTheNextPrompt) {
    // In the second case the label query fails with rc_sector_not_found, and the check accepts
    // such a diskette by returning true.
    const LaterWaitCase cases[] = {
        {"diskette 1", {{rc_ok, "DISK 1"}}, [] { wait_for_install_disk('1'); }},
        {"target diskette", {{rc_sector_not_found, ""}, {rc_sector_not_found, ""}},
         [] { EXPECT_TRUE(check_target_readiness()); }},
    };
    for (const auto& c : cases) {
        fresh_run();
        run.target_removable = 1;
        run.target_root[0] = 'B';
        run.target_drive_number = 2;
        fake::state().label_answers = {{rc_ok, "DISK 0"}};
        // The first wait takes 0x00 and leaves 0x3B behind. If that half survived, the later
        // prompt would accept it and 'x' would stay in the queue.
        fake::state().keys = {KeyEvent{0x00, 0x3B}, KeyEvent{'x', 0x2D}};
        wait_for_install_disk('0');
        // Added only now, behind the answer the first wait has already used.
        for (const auto& answer : c.labels) fake::state().label_answers.push_back(answer);
        c.later_wait();
        EXPECT_TRUE(fake::state().keys.empty()) << c.name;
        EXPECT_EQ(fake::events_of("key"), (std::vector<std::string>{"key 0x00 0x3B", "key 0x78"})) << c.name;
        // One beep for each prompt; a prompt that came back would add another.
        EXPECT_EQ(fake::events_of("beep").size(), 2u) << c.name;
    }
}

TEST_F(Procedures, FirmwareListThatFailsPartWayEndsTheRunAsAFailedCopy) {
    fake::state().drives['B'].removable = true;
    fake::make_dir("B:\\ZAV");
    // The first line with its line end is 9 bytes, the count at which the fault below sets in.
    fake::put_file("C:\\ZAV\\KRELM.SYS", "FWA.SYS\r\nFWB.SYS\r\n");
    for (const char* f : {"FWA.SYS", "FWB.SYS", "CLOCK02.SYS", "KBD02.SYS", "SCREEN02.SYS"})
        fake::put_file(std::string("C:\\ZAV\\") + f, f);
    // The first line reads; the next read fails.
    fake::state().faults.read["C:\\ZAV\\KRELM.SYS"] = fake::TransferFault{9, rc_read_fault};
    // Selects the branch that copies the firmware named in KRELM.SYS.
    run.advanced_firmware = 1;
    run.target_system_dir[0] = 'B';
    // Compared at the end: the list must be closed although the run leaves by an exception.
    std::size_t handles_before = fake::open_handle_count();
    try {
        copy_machine_class_drivers();
        FAIL() << "the run went on";
    } catch (const fake::FakeExit& e) {
        EXPECT_EQ(e.code, 8);
    }
    // The list itself is copied first, then the one file whose name could be read. FWB.SYS and the
    // three drivers that follow the list are not reached.
    EXPECT_EQ(fake::state().copies,
              (std::vector<fake::CopyRecord>{{"\\ZAV\\KRELM.SYS", "B:\\ZAV", rc_ok},
                                             {"\\ZAV\\FWA.SYS", "B:\\ZAV", rc_ok}}));
    // 30 is the code of the read fault. The message names the list, because reading it failed, not
    // copying a firmware file.
    EXPECT_NE(fake::full_screen_row(10).find("Failure While Copying (RC=30)"), std::string::npos);
    EXPECT_NE(fake::full_screen_row(13).find("\"\\ZAV\\KRELM.SYS\""), std::string::npos);
    EXPECT_EQ(fake::open_handle_count(), handles_before);
}

// A line longer than one read still names one file, by its first word,
// however long that word is; the last line needs no line end.
TEST_F(Procedures, FirmwareListNamesOneFileByTheFirstWordOfEachLine) {
    fake::state().drives['B'].removable = true;
    fake::make_dir("B:\\ZAV");
    const std::string long_name(300, 'N');
    // FWX.SYS follows 300 blanks on the same line. A reader that took each read for a new line
    // would copy it, and it would split the 300-character name too. The line of blanks names
    // nothing, and leading blanks are skipped.
    fake::put_file("C:\\ZAV\\KRELM.SYS",
                   "FWA.SYS" + std::string(300, ' ') + "FWX.SYS\r\n   \r\n  " + long_name + "\r\nFWC.SYS");
    // FWX.SYS exists on the source, so a mistaken copy would succeed and show up in the list
    // below.
    for (const std::string& f : {std::string("FWA.SYS"), std::string("FWX.SYS"), long_name, std::string("FWC.SYS"),
                                 std::string("CLOCK02.SYS"), std::string("KBD02.SYS"), std::string("SCREEN02.SYS")})
        fake::put_file("C:\\ZAV\\" + f, f);
    run.advanced_firmware = 1;
    run.target_system_dir[0] = 'B';
    copy_machine_class_drivers();
    std::vector<std::string> copied;
    for (const fake::CopyRecord& c : fake::state().copies) {
        EXPECT_EQ(c.rc, rc_ok) << c.source;
        copied.push_back(c.source);
    }
    EXPECT_EQ(copied, (std::vector<std::string>{"\\ZAV\\KRELM.SYS", "\\ZAV\\FWA.SYS", "\\ZAV\\" + long_name,
                                                "\\ZAV\\FWC.SYS", "\\ZAV\\CLOCK02.SYS", "\\ZAV\\KBD02.SYS",
                                                "\\ZAV\\SCREEN02.SYS"}));
}

TEST(LibrarySet, GroupsAndTheRepeatedRowAsTheSystemNeedsThem) {
    ASSERT_EQ(library_set_size, 43u);
    const LibraryGroup order[] = {library_common, library_video_removable, library_video_fixed, library_graphical,
                                  library_vts};
    // The sizes add up to 43, the full set, so the nested loops visit each row once while i runs
    // on across the groups.
    const std::size_t sizes[] = {15, 1, 1, 24, 2};
    std::size_t i = 0;
    for (std::size_t g = 0; g < 5; ++g)
        for (std::size_t k = 0; k < sizes[g]; ++k, ++i) EXPECT_EQ(library_set[i].group, order[g]) << i;
    // The graphical group starts at row 15 + 1 + 1 = 17, so its row 20 is row 37 of the set and
    // repeats row 12 of the common group.
    EXPECT_STREQ(library_set[12].name, library_set[17 + 20].name);
    std::set<std::string> names;
    for (std::size_t r = 0; r < library_set_size; ++r) {
        std::string name = library_set[r].name;
        auto dot = name.find('.');
        // Names must fit the 8.3 form: one to eight characters, a dot, at most three more.
        EXPECT_TRUE(dot != std::string::npos && dot >= 1 && dot <= 8 && name.size() - dot - 1 <= 3) << name;
        names.insert(name);
    }
    // 43 rows with one repeated name leave 42, so no other name occurs twice.
    EXPECT_EQ(names.size(), 42u);
}

struct LibraryCopyCase {
    std::uint16_t type_gx, type_vts, removable;
    std::size_t copies;
    std::string sixteenth;
    std::string last;
};

TEST(LibrarySet, EachTypeCopiesItsRowsInOrder) {
    // With neither type set, the 15 common rows and one video row make 16, and removable picks
    // which. GX gives 15 + 24 = 39 and leaves out both video rows; VTS adds its own two for 41,
    // and setting GX as well changes nothing.
    const LibraryCopyCase cases[] = {
        {0, 0, 1, 16, "ZVVHINI.DLL", "ZVVHINI.DLL"},
        {0, 0, 0, 16, "ZVVHADP.DLL", "ZVVHADP.DLL"},
        {1, 0, 1, 39, "GXWINMG.DLL", "GXKEYTB.DLL"},
        {0, 1, 0, 41, "GXWINMG.DLL", "VTSDESK.DLL"},
        {1, 1, 1, 41, "GXWINMG.DLL", "VTSDESK.DLL"},
    };
    auto library_copy = [](const std::string& name) {
        return fake::CopyRecord{"\\ZAV\\DLL\\" + name, "B:\\ZAV\\DLL", rc_ok};
    };
    for (const auto& c : cases) {
        fresh_run();
        fake::state().drives['B'].removable = true;
        fake::make_dir("B:\\ZAV\\DLL");
        // Each file holds its own name, so the content check at the end shows that the right file
        // arrived under that name.
        for (std::size_t r = 0; r < library_set_size; ++r)
            fake::put_file(std::string("C:\\ZAV\\DLL\\") + library_set[r].name, library_set[r].name);
        run.type_gx = c.type_gx;
        run.type_vts = c.type_vts;
        run.target_removable = c.removable;
        run.target_library_dir[0] = 'B';
        copy_library_set();
        const auto& copies = fake::state().copies;
        // Has to stop the test on a mismatch, because the fixed indexes below need at least 16
        // copies.
        ASSERT_EQ(copies.size(), c.copies);
        EXPECT_EQ(copies[0], library_copy("ZVDOSCL.DLL"));
        EXPECT_EQ(copies[15], library_copy(c.sixteenth));
        EXPECT_EQ(copies.back(), library_copy(c.last));
        EXPECT_EQ(fake::file("B:\\ZAV\\DLL\\" + c.last), c.last);
        if (c.copies > 16) {
            // Without the two video rows, row 37 of the set becomes copy 35. The repeated library
            // is really copied twice, not skipped the second time.
            EXPECT_EQ(copies[12], copies[15 + 20]);
        }
    }
}

}  // namespace
