#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/console/cp437.h"
#include "platform/host/console/screen.h"

namespace zavhost {
namespace {

void write_text(Screen& screen, const std::string& text) {
    screen.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string row_text(const Screen& screen, int row) {
    std::string text;
    for (int column = 0; column < Screen::columns; ++column)
        text += static_cast<char>(screen.cell(row, column).character);
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// ---- code page ------------------------------------------------------------------

TEST(CodePage437, BoxAndArrowBytesShowAsTheirUnicodeCharacters) {
    struct Case {
        std::uint8_t byte;
        const char* utf8;
    };
    const Case cases[] = {
        {0xC9, "╔"}, {0xCD, "═"}, {0xBB, "╗"}, {0xBA, "║"}, {0xC8, "╚"}, {0xBC, "╝"},
        {0xDA, "┌"}, {0xC4, "─"}, {0xB3, "│"}, {0xDB, "█"}, {0xB0, "░"},
        {0x18, "↑"}, {0x19, "↓"}, {0x1A, "→"}, {0x1B, "←"}, {0x10, "►"}, {0x11, "◄"},
        {0x20, " "}, {0x41, "A"}, {0x5C, "\\"}, {0x7F, "⌂"}, {0x82, "é"}, {0xE1, "ß"}, {0x00, " "},
    };
    for (const Case& c : cases) EXPECT_EQ(cp437_to_utf8(c.byte), c.utf8) << "byte " << int(c.byte);
}

TEST(CodePage437, EveryByteHasItsOwnCharacterSoHostTextMapsBack) {
    for (int byte = 1; byte < 256; ++byte) {
        char32_t c = cp437_to_unicode(static_cast<std::uint8_t>(byte));
        EXPECT_EQ(unicode_to_cp437(c), byte) << "byte " << byte;
    }
    EXPECT_EQ(unicode_to_cp437(U' '), 0x20);
    EXPECT_EQ(unicode_to_cp437(U'€'), -1);
}

TEST(CodePage437, HostTextBecomesCodePageBytesWithQuestionMarksForTheRest) {
    EXPECT_EQ(utf8_to_cp437("Drive A: now holds d\xC3\xA9.img"), "Drive A: now holds d\x82.img");
    EXPECT_EQ(utf8_to_cp437("\xE2\x82\xAC x"), "? x");     // no euro sign in the code page
    EXPECT_EQ(utf8_to_cp437("a\xFF" "b\xC3"), "a?b?");     // broken UTF-8
}

// ---- screen model ---------------------------------------------------------------

TEST(ScreenModel, StartsBlankInTheMachineColoursWithTheCursorHome) {
    Screen screen(0x1F);
    EXPECT_EQ(screen.cursor_row(), 0);
    EXPECT_EQ(screen.cursor_column(), 0);
    for (int row : {0, 12, 24})
        for (int column : {0, 40, 79}) {
            EXPECT_EQ(screen.cell(row, column).character, 0x20);
            EXPECT_EQ(screen.cell(row, column).attribute, 0x1F);
        }
}

TEST(ScreenModel, TextLandsAtTheCursorInTheCellsOwnAttribute) {
    Screen screen(0x07);
    screen.scroll_up(3, 0, 3, 79, 0xFFFF, ScreenCell{' ', 0x4E});
    ASSERT_TRUE(screen.set_cursor(3, 10));
    write_text(screen, "QDL");
    EXPECT_EQ(screen.cell(3, 10).character, 'Q');
    EXPECT_EQ(screen.cell(3, 12).character, 'L');
    EXPECT_EQ(screen.cell(3, 11).attribute, 0x4E);
    EXPECT_EQ(screen.cell(4, 10).attribute, 0x07);
    EXPECT_EQ(screen.cursor_row(), 3);
    EXPECT_EQ(screen.cursor_column(), 13);
}

TEST(ScreenModel, LineFeedStartsTheNextRowAndCarriageReturnTheSameRow) {
    Screen screen;
    write_text(screen, "abc\r\ndef\rX");
    EXPECT_EQ(row_text(screen, 0).substr(0, 4), "abc ");
    EXPECT_EQ(row_text(screen, 1).substr(0, 4), "Xef ");
    EXPECT_EQ(screen.cursor_row(), 1);
    EXPECT_EQ(screen.cursor_column(), 1);
    write_text(screen, "\n");
    EXPECT_EQ(screen.cursor_row(), 2);
    EXPECT_EQ(screen.cursor_column(), 0);
}

TEST(ScreenModel, TheEightiethCharacterWrapsToTheNextRow) {
    Screen screen;
    write_text(screen, std::string(80, 'x') + "y");
    EXPECT_EQ(row_text(screen, 0), std::string(80, 'x'));
    EXPECT_EQ(screen.cell(1, 0).character, 'y');
    EXPECT_EQ(screen.cursor_row(), 1);
    EXPECT_EQ(screen.cursor_column(), 1);
}

TEST(ScreenModel, WritingPastTheBottomRowScrollsInABlankRowOfTheBottomRowsColours) {
    Screen screen(0x07);
    write_text(screen, "top\nsecond");
    screen.scroll_up(24, 0, 24, 79, 1, ScreenCell{' ', 0x1F});
    ASSERT_TRUE(screen.set_cursor(24, 0));
    write_text(screen, "bottom\n");
    EXPECT_EQ(row_text(screen, 0).substr(0, 7), "second ");
    EXPECT_EQ(row_text(screen, 23).substr(0, 7), "bottom ");
    EXPECT_EQ(row_text(screen, 24), std::string(80, ' '));
    EXPECT_EQ(screen.cell(24, 5).attribute, 0x1F);
    EXPECT_EQ(screen.cursor_row(), 24);
    EXPECT_EQ(screen.cursor_column(), 0);

    // The last cell of the screen scrolls as soon as it is written.
    ASSERT_TRUE(screen.set_cursor(24, 79));
    write_text(screen, "z");
    EXPECT_EQ(screen.cell(23, 79).character, 'z');
    EXPECT_EQ(screen.cursor_row(), 24);
    EXPECT_EQ(screen.cursor_column(), 0);
}

TEST(ScreenModel, CursorStaysWhenAskedToLeaveTheScreen) {
    Screen screen;
    ASSERT_TRUE(screen.set_cursor(21, 0));
    EXPECT_FALSE(screen.set_cursor(25, 0));
    EXPECT_FALSE(screen.set_cursor(0, 80));
    EXPECT_FALSE(screen.set_cursor(-1, 0));
    EXPECT_EQ(screen.cursor_row(), 21);
    EXPECT_EQ(screen.cursor_column(), 0);
}

TEST(ScreenModel, WholeScreenScrollFillsEveryCellAndReadsBackInItsColours) {
    Screen screen(0x07);
    write_text(screen, "some text\nmore text");
    ASSERT_TRUE(screen.scroll_up(0, 0, 0xFFFF, 0xFFFF, 0xFFFF, ScreenCell{' ', 0x1F}));
    for (int row = 0; row < Screen::rows; ++row)
        for (int column = 0; column < Screen::columns; ++column) {
            ScreenCell cell = screen.cell(row, column);
            ASSERT_EQ(cell.character, ' ') << row << "," << column;
            ASSERT_EQ(cell.attribute, 0x1F) << row << "," << column;
        }
    // The cursor is not the fill's business.
    EXPECT_EQ(screen.cursor_row(), 1);
}

TEST(ScreenModel, RectangleScrollMovesOnlyItsOwnCells) {
    Screen screen;
    for (int row = 0; row < 8; ++row) {
        screen.set_cursor(row, 0);
        write_text(screen, std::string(20, static_cast<char>('a' + row)));
    }
    ASSERT_TRUE(screen.scroll_up(2, 5, 5, 9, 1, ScreenCell{'.', 0x70}));
    EXPECT_EQ(row_text(screen, 1).substr(0, 20), std::string(20, 'b'));
    EXPECT_EQ(row_text(screen, 2).substr(0, 20), "ccccc" + std::string(5, 'd') + std::string(10, 'c'));
    EXPECT_EQ(row_text(screen, 4).substr(0, 20), "eeeee" + std::string(5, 'f') + std::string(10, 'e'));
    EXPECT_EQ(row_text(screen, 5).substr(0, 20), "fffff.....ffffffffff");
    EXPECT_EQ(screen.cell(5, 5).attribute, 0x70);
    EXPECT_EQ(screen.cell(5, 4).attribute, 0x07);
    EXPECT_EQ(row_text(screen, 6).substr(0, 20), std::string(20, 'g'));
}

TEST(ScreenModel, ScrollLinesAndLimitsAreClampedToTheScreen) {
    struct Case {
        int top, left, bottom, right, lines;
        bool accepted;
        const char* row3;  // columns 0-3 of row 3 afterwards
    };
    const Case cases[] = {
        {3, 0, 4, 3, 2, true, "...."},        // as many lines as rows: filled
        {3, 0, 4, 3, 500, true, "...."},      // more lines than rows
        {3, 0, 4, 3, 0, true, "dddd"},        // no lines: nothing moves
        {3, 0, 200, 300, 1, true, "eeee"},    // bottom and right beyond the screen
        {25, 0, 30, 79, 1, false, "dddd"},    // a rectangle below the screen
        {3, 0, 2, 79, 1, false, "dddd"},      // bottom above top
    };
    for (const Case& c : cases) {
        Screen screen;
        for (int row = 0; row < 25; ++row) {
            screen.set_cursor(row, 0);
            write_text(screen, std::string(4, static_cast<char>('a' + row)));
        }
        EXPECT_EQ(screen.scroll_up(c.top, c.left, c.bottom, c.right, c.lines, ScreenCell{'.', 0x07}), c.accepted)
            << c.top << " " << c.bottom << " " << c.lines;
        EXPECT_EQ(row_text(screen, 3).substr(0, 4), c.row3) << c.top << " " << c.bottom << " " << c.lines;
    }
}

TEST(ScreenModel, RowTextReplacesTheWholeRowAndKeepsItsColours) {
    Screen screen(0x1F);
    write_text(screen, "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n" + std::string(70, '#'));
    screen.set_cursor(21, 0);
    screen.put_row_text(24, "Drive A: now holds disk1.img");
    EXPECT_EQ(row_text(screen, 24), "Drive A: now holds disk1.img" + std::string(52, ' '));
    EXPECT_EQ(screen.cell(24, 3).attribute, 0x1F);
    EXPECT_EQ(screen.cursor_row(), 21);
}

// ---- screen dump ------------------------------------------------------------------

TEST(ScreenDump, TwentyFiveUtf8LinesWithoutTrailingBlanks) {
    Screen screen(0x1F);
    screen.set_cursor(3, 2);
    const std::uint8_t top[] = {0xC9, 0xCD, 0xCD, 0xBB, ' ', ' ', ' '};
    screen.write(top, sizeof top);
    screen.set_cursor(11, 10);
    write_text(screen, "Message   ");
    screen.set_cursor(23, 0);
    write_text(screen, std::string(80, '-'));
    screen.scroll_up(23, 79, 23, 79, 1, ScreenCell{0x00, 0x07});  // a NUL cell counts as blank

    std::vector<std::string> lines = lines_of(screen.dump_text());
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[3], "  ╔══╗");
    EXPECT_EQ(lines[11], "          Message");
    EXPECT_EQ(lines[23], std::string(79, '-'));
    EXPECT_EQ(lines[24], "");
    for (const auto& line : lines) EXPECT_TRUE(line.empty() || line.back() != ' ') << "[" << line << "]";
}

// ---- terminal mirror -------------------------------------------------------------------

TEST(TerminalMirror, StartsInPlaceWithoutTheAlternateScreen) {
    TerminalMirror mirror(25, 80);
    std::string start = mirror.start();
    EXPECT_NE(start.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(start.find("\x1b[?1049h"), std::string::npos);
    EXPECT_EQ(start.find("\x1b[?47h"), std::string::npos);
    // The screen in the default colours is what the cleared terminal shows already.
    Screen screen(0x07);
    EXPECT_EQ(mirror.update(screen), "");
}

TEST(TerminalMirror, RedrawsOnlyTheCellsThatChanged) {
    TerminalMirror mirror(25, 80);
    mirror.start();
    Screen screen(0x07);
    screen.set_cursor(3, 2);
    const std::uint8_t corner[] = {0xC9, 0xCD};
    screen.write(corner, sizeof corner);
    std::string first = mirror.update(screen);
    EXPECT_NE(first.find("\x1b[4;3H╔═"), std::string::npos) << first;

    EXPECT_EQ(mirror.update(screen), "") << "nothing changed, nothing drawn";

    screen.set_cursor(11, 40);
    write_text(screen, "Q");
    std::string second = mirror.update(screen);
    EXPECT_NE(second.find("\x1b[12;41HQ"), std::string::npos) << second;
    EXPECT_EQ(second.find("╔"), std::string::npos) << "an unchanged cell was drawn again";

    screen.set_cursor(21, 0);
    EXPECT_EQ(mirror.update(screen), "\x1b[22;1H") << "a cursor move alone moves the terminal's cursor";
}

TEST(TerminalMirror, ColoursFollowTheAttributesAndAttribute07KeepsTheTerminalsLook) {
    struct Case {
        std::uint8_t attribute;
        const char* sgr;
    };
    const Case cases[] = {
        {0x07, "\x1b[0m"},       {0x1F, "\x1b[0;97;44m"}, {0x4E, "\x1b[0;93;41m"},
        {0x70, "\x1b[0;30;47m"}, {0x0A, "\x1b[0;92m"},    {0x17, "\x1b[0;44m"},
        {0x08, "\x1b[0;90m"},    {0x31, "\x1b[0;34;46m"}, {0xC7, "\x1b[0;101m"},
    };
    for (const Case& c : cases) EXPECT_EQ(TerminalMirror::attribute_sgr(c.attribute), c.sgr) << int(c.attribute);

    TerminalMirror mirror(25, 80);
    mirror.start();
    Screen screen(0x1F);
    std::string painted = mirror.update(screen);
    EXPECT_NE(painted.find("\x1b[0;97;44m"), std::string::npos);
}

TEST(TerminalMirror, FinishLeavesTheTerminalCursorAtTheScreenCursorInItsOwnColours) {
    TerminalMirror mirror(25, 80);
    mirror.start();
    Screen screen(0x1F);
    mirror.update(screen);
    screen.set_cursor(21, 0);
    std::string end = mirror.finish(screen);
    std::size_t cursor = end.find("\x1b[22;1H");
    ASSERT_NE(cursor, std::string::npos) << end;
    EXPECT_NE(end.find("\x1b[0m", cursor), std::string::npos) << end;
}

TEST(TerminalMirror, CellsBeyondASmallerTerminalAreNotDrawn) {
    TerminalMirror mirror(10, 40);
    mirror.start();
    Screen screen;
    screen.set_cursor(5, 50);
    write_text(screen, "R");
    screen.set_cursor(12, 0);
    write_text(screen, "B");
    screen.set_cursor(2, 2);
    write_text(screen, "V");
    std::string out = mirror.update(screen);
    EXPECT_EQ(out.find('R'), std::string::npos);
    EXPECT_EQ(out.find('B'), std::string::npos);
    EXPECT_NE(out.find("\x1b[3;3HV"), std::string::npos) << out;
}

TEST(TerminalMirror, ForgottenTerminalIsRedrawnWhole) {
    TerminalMirror mirror(25, 80);
    mirror.start();
    Screen screen;
    mirror.update(screen);
    mirror.forget();
    std::string out = mirror.update(screen);
    std::size_t blanks = 0;
    for (char c : out) blanks += c == ' ';
    EXPECT_EQ(blanks, 25u * 80u);
}

TEST(TerminalMirror, AnEndNotChosenByTheProgramLeavesTheCursorBelowTheBox) {
    struct Case {
        int terminal_rows;
        int cursor_row;
        const char* wanted;  // what the bytes end with
    };
    const Case cases[] = {
        {25, 12, "\x1b[22;1H"},       // a diskette prompt: row 21, under the box
        {25, 21, "\x1b[23;1H"},       // the row below the cursor when that is lower
        {25, 24, "\x1b[25;1H\r\n"},   // the bottom row: a line of its own below the screen
        {20, 12, "\x1b[20;1H\r\n"},   // a short terminal: below what it shows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.terminal_rows) + " rows, cursor on row " + std::to_string(c.cursor_row));
        TerminalMirror mirror(c.terminal_rows, 80);
        mirror.start();
        Screen screen;
        screen.set_cursor(c.cursor_row, 30);
        mirror.finish(screen);
        std::string out = mirror.leave_below_box(screen);
        std::string wanted = c.wanted;
        ASSERT_GE(out.size(), wanted.size()) << out;
        EXPECT_EQ(out.substr(out.size() - wanted.size()), wanted) << out;
    }
}

TEST(TerminalMirror, KnowsWhenTheTerminalIsSmallerThanTheScreen) {
    EXPECT_FALSE(TerminalMirror(25, 80).clipped());
    EXPECT_FALSE(TerminalMirror(40, 120).clipped());
    EXPECT_TRUE(TerminalMirror(24, 80).clipped());
    EXPECT_TRUE(TerminalMirror(30, 79).clipped());
    // Under the screen only where the terminal has a row there, cut to its width.
    EXPECT_EQ(TerminalMirror(25, 60).line_under_screen("note"), "");
    std::string under = TerminalMirror(30, 6).line_under_screen("a note \u2550\u2550");
    EXPECT_EQ(under.substr(0, 7), "\x1b[26;1H");
    EXPECT_EQ(under.substr(under.size() - 6), "a note") << under;
}

// ---- redirected stream ---------------------------------------------------------------------

TEST(RedirectedStream, TextIsPlainUtf8WithLineEndsAndNoEscapes) {
    StreamTranslator stream;
    const std::uint8_t box[] = {' ', ' ', 0xC9, 0xCD, 0xBB, '\r', '\n', ' ', ' ', 0xBA, 'x', 0xBA, '\r'};
    std::string out = stream.write(box, sizeof box);
    const std::uint8_t rest[] = {'\n', 0x1A, 0x1B, '\n'};
    out += stream.write(rest, sizeof rest);
    out += stream.finish();
    EXPECT_EQ(out, "  ╔═╗\n  ║x║\n→←\n");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST(RedirectedStream, ACursorMoveEndsTheOpenLine) {
    StreamTranslator stream;
    const std::uint8_t first[] = {'O', 'n', 'e'};
    std::string out = stream.write(first, sizeof first);
    out += stream.cursor_moved();
    out += stream.cursor_moved();  // no open line: nothing
    const std::uint8_t second[] = {'T', 'w', 'o', '\r', '\n'};
    out += stream.write(second, sizeof second);
    out += stream.cursor_moved();
    const std::uint8_t third[] = {'3'};
    out += stream.write(third, sizeof third);
    out += stream.finish();
    out += stream.finish();
    EXPECT_EQ(out, "One\nTwo\n3\n");
}

}  // namespace
}  // namespace zavhost
