/*
 * Checks how code page 437 bytes turn into characters, into a 25 by 80 grid of coloured cells, and
 * from there into terminal output or plain text. Bytes enter a Screen through write, which moves
 * its cursor and scrolls; a TerminalMirror then compares that Screen with what it last drew and
 * returns the escape sequences for the difference. A mirror carries state from call to call, so
 * the tests call start first and treat each update as already shown. StreamTranslator skips the
 * grid and turns the same bytes into UTF-8 lines. Two small models written here, TerminalModel and
 * stream_text_of, work out the expected results independently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/console/cp437.h"
#include "platform/host/console/screen.h"

namespace zavhost {
namespace {

// The string holds raw code page bytes, not UTF-8, so "\xC9" is one cell. Passing size() keeps
// embedded NUL bytes in the write.
void write_text(Screen& screen, const std::string& text) {
    screen.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Gives one code page byte per cell, blanks included, so the result is a full row wide. A test
// that compares "abc " therefore also proves that the cell after the text is blank.
std::string row_text(const Screen& screen, int row) {
    std::string text;
    for (int column = 0; column < Screen::columns; ++column)
        text += static_cast<char>(screen.cell(row, column).character);
    return text;
}

// Splits after each line feed and marks a last line that lacks one, so a lost line end fails a
// comparison. "a\n\nb" gives "a", "" and "b<no line end>"; a text ending in a line feed gives no
// extra empty entry.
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
    // The expected text is UTF-8, so a single code page byte may stand against up to three bytes
    // here: 0xC9 against the three of ╔. Bytes below 0x20 are expected as glyphs rather than
    // control codes, and 0x00 as a space.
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
    // Byte 0 is left out because it shows as a space, just as 0x20 does, and a space maps back to
    // 0x20. The round trip can hold for the other 255 bytes alone.
    for (int byte = 1; byte < 256; ++byte) {
        char32_t c = cp437_to_unicode(static_cast<std::uint8_t>(byte));
        EXPECT_EQ(unicode_to_cp437(c), byte) << "byte " << byte;
    }
    EXPECT_EQ(unicode_to_cp437(U' '), 0x20);
    // A character outside the code page gives -1, which no byte value can be mistaken for.
    EXPECT_EQ(unicode_to_cp437(U'€'), -1);
}

// Two routes lead to the same UTF-8: a direct append for the byte, and the general encoder fed
// with the byte's Unicode value. Comparing them for all 256 bytes means a change to one route that
// the other lacks shows up here.
TEST(CodePage437, TheUtf8TableSaysWhatTheEncoderSaysForEveryByte) {
    for (int byte = 0; byte < 256; ++byte) {
        std::string from_table;
        append_cp437_utf8(from_table, static_cast<std::uint8_t>(byte));
        std::string encoded;
        append_utf8(encoded, cp437_to_unicode(static_cast<std::uint8_t>(byte)));
        EXPECT_EQ(from_table, encoded) << "byte " << byte;
    }
}

TEST(CodePage437, HostTextBecomesCodePageBytesWithQuestionMarksForTheRest) {
    EXPECT_EQ(utf8_to_cp437("Drive A: now holds d\xC3\xA9.img"), "Drive A: now holds d\x82.img");
    // Three UTF-8 bytes make one character, so they give one question mark, not three.
    EXPECT_EQ(utf8_to_cp437("\xE2\x82\xAC x"), "? x");     // no euro sign in the code page
    // The literal is split because a hex escape takes every hex digit after it, and "\xFFb" would
    // read the b as part of the number. The stray 0xFF and the lead byte cut off by the end of the
    // text each give one question mark, and the b between them survives.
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
    // A line count far above the one row of the rectangle just fills it, which recolours row 3 to
    // 0x4E before the text arrives. The text must then take over 0x4E from the cells and not the
    // 0x07 the screen was made with.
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
    // "abc" fills row 0, CR LF leads to column 0 of row 1, and "def" goes there. The lone CR
    // returns to column 0 without clearing, so X replaces only the d and leaves "Xef" with the
    // cursor in column 1.
    write_text(screen, "abc\r\ndef\rX");
    EXPECT_EQ(row_text(screen, 0).substr(0, 4), "abc ");
    EXPECT_EQ(row_text(screen, 1).substr(0, 4), "Xef ");
    EXPECT_EQ(screen.cursor_row(), 1);
    EXPECT_EQ(screen.cursor_column(), 1);
    // A line feed with no carriage return still goes to column 0: the cursor moves from row 1,
    // column 1 to row 2, column 0.
    write_text(screen, "\n");
    EXPECT_EQ(screen.cursor_row(), 2);
    EXPECT_EQ(screen.cursor_column(), 0);
}

TEST(ScreenModel, TheEightiethCharacterWrapsToTheNextRow) {
    Screen screen;
    // The wrap happens as the 80th character lands, so y needs no line feed to reach row 1, column
    // 0.
    write_text(screen, std::string(80, 'x') + "y");
    EXPECT_EQ(row_text(screen, 0), std::string(80, 'x'));
    EXPECT_EQ(screen.cell(1, 0).character, 'y');
    EXPECT_EQ(screen.cursor_row(), 1);
    EXPECT_EQ(screen.cursor_column(), 1);
}

TEST(ScreenModel, WritingPastTheBottomRowScrollsInABlankRowOfTheBottomRowsColours) {
    Screen screen(0x07);
    write_text(screen, "top\nsecond");
    // Gives the bottom row an attribute of its own, 0x1F, so the test can tell whether the row
    // scrolled in takes its colour from the bottom row or from the screen's starting 0x07.
    screen.scroll_up(24, 0, 24, 79, 1, ScreenCell{' ', 0x1F});
    ASSERT_TRUE(screen.set_cursor(24, 0));
    // The line feed on row 24 moves everything up one: "top" leaves the screen, "second" goes from
    // row 1 to row 0 and "bottom" from row 24 to row 23. The cursor stays on row 24.
    write_text(screen, "bottom\n");
    EXPECT_EQ(row_text(screen, 0).substr(0, 7), "second ");
    EXPECT_EQ(row_text(screen, 23).substr(0, 7), "bottom ");
    EXPECT_EQ(row_text(screen, 24), std::string(80, ' '));
    EXPECT_EQ(screen.cell(24, 5).attribute, 0x1F);
    EXPECT_EQ(screen.cursor_row(), 24);
    EXPECT_EQ(screen.cursor_column(), 0);

    // The last cell of the screen scrolls as soon as it is written.
    ASSERT_TRUE(screen.set_cursor(24, 79));
    // Column 79 of row 24 wraps at once and the wrap scrolls, so z is found on row 23 with the
    // cursor already at the start of the blank row 24.
    write_text(screen, "z");
    EXPECT_EQ(screen.cell(23, 79).character, 'z');
    EXPECT_EQ(screen.cursor_row(), 24);
    EXPECT_EQ(screen.cursor_column(), 0);
}

// Text of every kind of byte: each special byte after printable runs of
// every length (so at every place of an eight-byte word), rows that fill
// and wrap, long runs, enough rows to scroll.
std::string mixed_bytes() {
    // The NUL is built with a count because the literal "\0" would convert to an empty string. The
    // CR and LF mixtures matter to the stream test, where a CR is treated differently depending on
    // the byte after it.
    const std::string specials[] = {"\x7F", "\x80", "\x1F", "\x7E", "\xFF", std::string(1, '\0'), "\r",
                                    "\n",   "\r\n", "\x19", "\xBA", "\r\r\n", "\n\r"};
    std::string text;
    for (int length = 0; length < 25; ++length)
        for (const std::string& special : specials) {
            // The remainder keeps these bytes between 0x20 and 0x7E, so no control byte slips into
            // a run. The start shifts with the length: for length 3 the run is 0x20 + 21 onwards,
            // "567".
            for (int i = 0; i < length; ++i) text += static_cast<char>(0x20 + (length * 7 + i) % 0x5F);
            text += special;
        }
    // The last special ends in a CR, so these runs begin in column 0: 700 is eight full rows and
    // 60 cells, 1500 is eighteen rows and 60 cells. The CR then lets the 100 tildes overwrite that
    // last row and wrap. The closing CR leaves the text ending on a byte with nothing after it.
    text += std::string(700, '\xCD') + "\r\n" + std::string(1500, 'w') + "\r" + std::string(100, '~') + "\r";
    return text;
}

TEST(ScreenModel, TextLandsTheSameInOneWriteAsByteByByte) {
    const std::string text = mixed_bytes();
    // From column 79 the very first character wraps, from column 5 the runs sit at other offsets
    // in the row, and starting on row 20 brings in scrolling early.
    for (int start_column : {0, 5, 79}) {
        Screen whole(0x1F), bytewise(0x1F);
        whole.set_cursor(20, start_column);
        bytewise.set_cursor(20, start_column);
        write_text(whole, text);
        // Writing one byte per call rules out handling runs in bulk, so this screen is the
        // reference for the single large write.
        for (char c : text) write_text(bytewise, std::string(1, c));
        for (int row = 0; row < Screen::rows; ++row)
            for (int column = 0; column < Screen::columns; ++column) {
                ScreenCell a = whole.cell(row, column), b = bytewise.cell(row, column);
                ASSERT_EQ(a.character, b.character) << row << "," << column;
                ASSERT_EQ(a.attribute, b.attribute) << row << "," << column;
            }
        EXPECT_EQ(whole.cursor_row(), bytewise.cursor_row());
        EXPECT_EQ(whole.cursor_column(), bytewise.cursor_column());
    }
}

TEST(ScreenModel, CursorStaysWhenAskedToLeaveTheScreen) {
    Screen screen;
    ASSERT_TRUE(screen.set_cursor(21, 0));
    // Valid rows are 0 to 24 and valid columns 0 to 79. The three refused moves are one past each
    // end and one below zero, and none of them may shift the cursor, not even in the coordinate
    // that was valid.
    EXPECT_FALSE(screen.set_cursor(25, 0));
    EXPECT_FALSE(screen.set_cursor(0, 80));
    EXPECT_FALSE(screen.set_cursor(-1, 0));
    EXPECT_EQ(screen.cursor_row(), 21);
    EXPECT_EQ(screen.cursor_column(), 0);
}

TEST(ScreenModel, WholeScreenScrollFillsEveryCellAndReadsBackInItsColours) {
    Screen screen(0x07);
    write_text(screen, "some text\nmore text");
    // Bottom, right and line count all lie far beyond the screen and are cut down to it, which
    // makes the scroll a plain fill of all 2000 cells.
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
    // Row r is filled with the letter 'a' + r, so a letter found later tells which row it came
    // from.
    for (int row = 0; row < 8; ++row) {
        screen.set_cursor(row, 0);
        write_text(screen, std::string(20, static_cast<char>('a' + row)));
    }
    // Rows 2 to 5, columns 5 to 9 move up by one. Row 2 takes the d cells of row 3, row 4 takes
    // the f cells of row 5, and row 5, having nothing below it in the rectangle, gets the fill.
    // Rows 1 and 6 and the columns on either side must stay as they were.
    ASSERT_TRUE(screen.scroll_up(2, 5, 5, 9, 1, ScreenCell{'.', 0x70}));
    EXPECT_EQ(row_text(screen, 1).substr(0, 20), std::string(20, 'b'));
    EXPECT_EQ(row_text(screen, 2).substr(0, 20), "ccccc" + std::string(5, 'd') + std::string(10, 'c'));
    EXPECT_EQ(row_text(screen, 4).substr(0, 20), "eeeee" + std::string(5, 'f') + std::string(10, 'e'));
    EXPECT_EQ(row_text(screen, 5).substr(0, 20), "fffff.....ffffffffff");
    EXPECT_EQ(screen.cell(5, 5).attribute, 0x70);
    // The cell just left of the rectangle keeps 0x07, which also shows the attribute of a Screen
    // made without an argument.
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
    // Each case gets a new screen with row 3 holding "dddd" and row 4 "eeee". The text expected on
    // row 3 thus says what happened: "dddd" nothing, "eeee" a move by one, "...." a fill.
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
    // The line feeds bring the cursor down to the bottom row, where 70 '#' are longer than the 28
    // characters that replace them. Any '#' left after the new text would mean that the rest of
    // the row was not blanked.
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
    // Row 23 is used because 80 characters on row 24 would scroll the screen. Here the wrap merely
    // moves the cursor to row 24.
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
    // The start sequence clears the terminal but must not switch to the alternate screen, whose
    // contents disappear when a program leaves it.
    EXPECT_NE(start.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(start.find("\x1b[?1049h"), std::string::npos);
    EXPECT_EQ(start.find("\x1b[?47h"), std::string::npos);
    // The screen in the default colours is what the cleared terminal shows already.
    Screen screen(0x07);
    // After start the mirror assumes blank cells in attribute 0x07 and a cursor at home. A new
    // Screen(0x07) matches that in full, so there is nothing to send.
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
    // Escape sequences count from 1 and Screen from 0, so row 3, column 2 becomes "4;3". The two
    // characters follow one move because the terminal advances by itself.
    EXPECT_NE(first.find("\x1b[4;3H╔═"), std::string::npos) << first;

    EXPECT_EQ(mirror.update(screen), "") << "nothing changed, nothing drawn";

    screen.set_cursor(11, 40);
    write_text(screen, "Q");
    std::string second = mirror.update(screen);
    EXPECT_NE(second.find("\x1b[12;41HQ"), std::string::npos) << second;
    EXPECT_EQ(second.find("╔"), std::string::npos) << "an unchanged cell was drawn again";

    screen.set_cursor(21, 0);
    // The comparison is exact: with no cell changed, the whole output is the move to row 21,
    // column 0, with no colour sequence around it.
    EXPECT_EQ(mirror.update(screen), "\x1b[22;1H") << "a cursor move alone moves the terminal's cursor";
}

// What a terminal shows after it has been sent the mirror's bytes: the
// cursor moves, colours, clears and characters the mirror uses.
struct TerminalModel {
    int rows;
    int columns;
    std::vector<std::string> characters;  // UTF-8, a cell each
    std::vector<std::string> colours;     // the colour sequence a cell was drawn in
    // Both count from 0. After a character in the last column, column equals columns until the
    // next move or character.
    int row = 0;
    int column = 0;
    std::string colour = "\x1b[0m";
    int drawn = 0;    // characters drawn by the last feed
    int wrapped = 0;  // characters that wrapped to the next row (the mirror never lets one)

    TerminalModel(int r, int c)
        : rows(r), columns(c), characters(static_cast<std::size_t>(r * c), " "),
          colours(static_cast<std::size_t>(r * c), "\x1b[0m") {}

    std::size_t at(int r, int c) const { return static_cast<std::size_t>(r * columns + c); }

    // Reads the bytes as a terminal would, one escape sequence or one UTF-8 character at a time. A
    // failed ASSERT leaves only this function, so the caller goes on to compare a half-fed
    // terminal.
    void feed(const std::string& bytes) {
        // The drawn count starts afresh with each feed, while wrapped adds up over the terminal's
        // life, so one stray wrap fails every later check too.
        drawn = 0;
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (bytes[i] == '\x1b') {
                ASSERT_LT(i + 1, bytes.size());
                ASSERT_EQ(bytes[i + 1], '[');
                // Parameters run up to the first byte from 0x40 to 0x7E, which names the command.
                // In "\x1b[12;41H" the parameters are "12;41" and the command is H.
                std::size_t end = i + 2;
                while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) ++end;
                ASSERT_LT(end, bytes.size()) << "an escape sequence that does not end";
                std::string parameters = bytes.substr(i + 2, end - i - 2);
                char final = bytes[end];
                if (final == 'H') {
                    int r = 1, c = 1;
                    // Without parameters the move goes home, so r and c start at 1.
                    if (!parameters.empty()) std::sscanf(parameters.c_str(), "%d;%d", &r, &c);
                    row = r - 1;
                    column = c - 1;
                } else if (final == 'm') {
                    // The whole sequence is kept as text instead of being decoded, so a cell's
                    // colour can be compared directly with what attribute_sgr returns.
                    colour = bytes.substr(i, end - i + 1);
                } else if (final == 'J') {
                    // The clear covers the whole terminal whatever its parameter, takes the
                    // current colour and leaves the cursor where it is.
                    for (std::size_t k = 0; k < characters.size(); ++k) {
                        characters[k] = " ";
                        colours[k] = colour;
                    }
                }
                i = end + 1;
                continue;
            }
            std::size_t length = 1;
            // A plain char may be signed, which would make bytes from 0x80 up negative and defeat
            // the comparisons below. As unsigned, 0xE2 gives length 3 and ═ fills one cell.
            auto lead = static_cast<unsigned char>(bytes[i]);
            if (lead >= 0xF0) length = 4;
            else if (lead >= 0xE0) length = 3;
            else if (lead >= 0xC0) length = 2;
            // The wrap waits for the next character. Drawing in the last column is fine by itself;
            // drawing on without a cursor move counts as a wrap.
            if (column >= columns) {
                ++wrapped;
                column = 0;
                ++row;
            }
            ASSERT_LT(row, rows);
            characters[at(row, column)] = bytes.substr(i, length);
            colours[at(row, column)] = colour;
            ++column;
            ++drawn;
            i += length;
        }
    }
};

// Counts cells inside the part the terminal shows. A cell that differs in both character and
// attribute adds one, since it is drawn once.
int cells_that_differ(const Screen& a, const Screen& b, int rows, int columns) {
    int n = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            ScreenCell x = a.cell(r, c), y = b.cell(r, c);
            n += x.character != y.character || x.attribute != y.attribute;
        }
    return n;
}

// Each step changes the screen; after each the terminal must show the
// screen, and exactly the cells that changed must have been drawn.
TEST(TerminalMirror, WhatIsDrawnByDifferenceIsTheWholeScreen) {
    struct Step {
        const char* what;
        void (*change)(Screen&);
    };
    // The steps build on one another, each starting from the screen the one before left behind.
    // "the same text again" expects no drawing because "AB" already stands at row 10, column 20.
    const Step steps[] = {
        {"text at home", [](Screen& s) { s.set_cursor(0, 0); write_text(s, "Hello"); }},
        {"nothing", [](Screen&) {}},
        {"whole screen in new colours",
         [](Screen& s) { s.scroll_up(0, 0, 0xFFFF, 0xFFFF, 0xFFFF, ScreenCell{' ', 0x1F}); }},
        {"box row", [](Screen& s) {
             s.set_cursor(3, 2);
             // One corner, 73 lines and one corner make 75 cells, from column 2 to column 76.
             write_text(s, "\xC9" + std::string(73, '\xCD') + "\xBB");
         }},
        {"one cell inside a word", [](Screen& s) { s.set_cursor(3, 13); write_text(s, "X"); }},
        {"colours alone", [](Screen& s) { s.scroll_up(5, 10, 5, 17, 0xFFFF, ScreenCell{' ', 0x4E}); }},
        {"last column, then the next row", [](Screen& s) {
             // Z leaves the terminal at its right edge, so Q must be reached by a cursor move and
             // not by letting the terminal wrap.
             s.set_cursor(7, 79);
             write_text(s, "Z");
             s.set_cursor(8, 0);
             write_text(s, "Q");
         }},
        {"two changes one cell apart", [](Screen& s) {
             // Columns 20, 21, 23 and 24 change and column 22 does not. Four characters may be
             // drawn; running on through the gap would draw five.
             s.set_cursor(10, 20);
             write_text(s, "AB");
             s.set_cursor(10, 23);
             write_text(s, "CD");
         }},
        {"the same text again", [](Screen& s) { s.set_cursor(10, 20); write_text(s, "AB"); }},
        {"every other cell of a row", [](Screen& s) {
             for (int c = 0; c < 80; c += 2) {
                 s.set_cursor(12, c);
                 write_text(s, "*");
             }
         }},
        {"cells at each place of a word", [](Screen& s) {
             // A step of 9 moves the change one place further in each eight-cell group: columns 1,
             // 10, 19 up to 64 fall on places 1, 2, 3 up to 0.
             for (int c = 1; c < 80; c += 9) {
                 s.set_cursor(14, c);
                 write_text(s, "\x19");
             }
         }},
        {"a host line on the bottom row", [](Screen& s) { s.put_row_text(24, "Drive A: now holds disk1.img"); }},
        {"a line feed on the bottom row scrolls all", [](Screen& s) { s.set_cursor(24, 0); write_text(s, "\n"); }},
        {"a message row cleared and written", [](Screen& s) {
             s.set_cursor(11, 0);
             // The scroll in the step before moved the stars of row 12 up to row 11. The spaces
             // written here replace stars, so they count as changes and must be drawn as well.
             write_text(s, "  \xBA" + std::string(73, ' ') + "\xBA\r\n");
             s.set_cursor(11, 3);
             write_text(s, std::string(20, ' ') + "\"D:\\INSTALL\\DISK_1\\KEYBOARD.DCP\"");
         }},
    };
    for (auto [rows, columns] : {std::pair{25, 80}, std::pair{10, 40}, std::pair{40, 120}}) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(columns));
        // The terminal shows the overlap of its own size and the screen's: 10 by 40 for the small
        // one, but 25 by 80 for the 40 by 120 one.
        const int shown_rows = std::min(rows, Screen::rows), shown_columns = std::min(columns, Screen::columns);
        TerminalMirror mirror(rows, columns);
        TerminalModel terminal(rows, columns);
        terminal.feed(mirror.start());
        Screen screen(0x07), before(0x07);
        // Feeds one update to the model, then compares the drawn count, each visible cell and the
        // cursor. The count catches needless drawing, the cells catch drawing left out.
        auto check = [&](const std::string& what, int wanted_drawn) {
            SCOPED_TRACE(what);
            terminal.feed(mirror.update(screen));
            EXPECT_EQ(terminal.drawn, wanted_drawn);
            EXPECT_EQ(terminal.wrapped, 0);
            for (int r = 0; r < shown_rows; ++r)
                for (int c = 0; c < shown_columns; ++c) {
                    ScreenCell cell = screen.cell(r, c);
                    ASSERT_EQ(terminal.characters[terminal.at(r, c)], cp437_to_utf8(cell.character)) << r << "," << c;
                    ASSERT_EQ(terminal.colours[terminal.at(r, c)], TerminalMirror::attribute_sgr(cell.attribute))
                        << r << "," << c;
                }
            // A screen cursor outside a small terminal is held at its edge: row 24 shows as row 9
            // on ten rows.
            EXPECT_EQ(terminal.row, std::min(screen.cursor_row(), shown_rows - 1));
            EXPECT_EQ(terminal.column, std::min(screen.cursor_column(), shown_columns - 1));
        };
        for (const Step& step : steps) {
            step.change(screen);
            check(step.what, cells_that_differ(before, screen, shown_rows, shown_columns));
            // Must come after the check, since the expected count is the difference between the
            // screen last drawn and the present one.
            before = screen;
        }
        // The screen has not changed, yet each visible cell must be sent again: 2000 for the full
        // size, 400 for 10 by 40.
        mirror.forget();
        check("after forget", shown_rows * shown_columns);
    }
}

TEST(TerminalMirror, ColoursFollowTheAttributesAndAttribute07KeepsTheTerminalsLook) {
    struct Case {
        std::uint8_t attribute;
        const char* sgr;
    };
    // The low four bits choose the foreground and the high four the background. In 0x1F, F gives
    // bright white, 97, and 1 gives blue, 44. Foreground 7 and background 0 add no code and leave
    // the terminal's own colours, so 0x17 is just "0;44". The leading 0 clears whatever the
    // previous colour set.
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
    // The search starts at the cursor move, so a reset sent earlier does not count: the colours
    // must return to the terminal's own after it.
    EXPECT_NE(end.find("\x1b[0m", cursor), std::string::npos) << end;
}

TEST(TerminalMirror, CellsBeyondASmallerTerminalAreNotDrawn) {
    TerminalMirror mirror(10, 40);
    mirror.start();
    Screen screen;
    // R lies past column 39 and B below row 9, so both fall outside the 10 by 40 terminal. V lies
    // inside and must still be drawn at its proper place.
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
    // Every cell is blank, so each space in the output is one drawn cell, and 2000 spaces mean
    // that none was skipped or replaced by a clear.
    for (char c : out) blanks += c == ' ';
    EXPECT_EQ(blanks, 25u * 80u);
}

TEST(TerminalMirror, AnEndNotChosenByTheProgramLeavesTheCursorBelowTheBox) {
    struct Case {
        int terminal_rows;
        int cursor_row;
        const char* wanted;  // what the bytes end with
    };
    // The target is row 21 or the row after the cursor, whichever is lower on the screen, written
    // from 1: cursor 12 gives 22, cursor 21 gives 23. If the terminal has no such row, the cursor
    // goes to its last row and CR LF opens a new line.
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
        // The normal ending comes first and its bytes are dropped, so leave_below_box has to send
        // its own cursor move even after finish.
        mirror.finish(screen);
        std::string out = mirror.leave_below_box(screen);
        std::string wanted = c.wanted;
        // The length check stops the test here, because the unsigned subtraction below would wrap
        // around on a shorter output.
        ASSERT_GE(out.size(), wanted.size()) << out;
        EXPECT_EQ(out.substr(out.size() - wanted.size()), wanted) << out;
    }
}

TEST(TerminalMirror, KnowsWhenTheTerminalIsSmallerThanTheScreen) {
    EXPECT_FALSE(TerminalMirror(25, 80).clipped());
    EXPECT_FALSE(TerminalMirror(40, 120).clipped());
    // One missing row or one missing column is enough to count as clipped, even if the other
    // dimension has room to spare.
    EXPECT_TRUE(TerminalMirror(24, 80).clipped());
    EXPECT_TRUE(TerminalMirror(30, 79).clipped());
    // Under the screen only where the terminal has a row there, cut to its width.
    EXPECT_EQ(TerminalMirror(25, 60).line_under_screen("note"), "");
    // Thirty rows leave room at row 26, counted from 1. Six columns hold "a note" and nothing of
    // the blank and double lines after it.
    std::string under = TerminalMirror(30, 6).line_under_screen("a note \u2550\u2550");
    EXPECT_EQ(under.substr(0, 7), "\x1b[26;1H");
    EXPECT_EQ(under.substr(under.size() - 6), "a note") << under;
}

// ---- redirected stream ---------------------------------------------------------------------

TEST(RedirectedStream, TextIsPlainUtf8WithLineEndsAndNoEscapes) {
    StreamTranslator stream;
    // The CR ends this write and its LF opens the next, so the translator must hold the CR back
    // until it sees what follows. Written out at once, it would appear in the output.
    const std::uint8_t box[] = {' ', ' ', 0xC9, 0xCD, 0xBB, '\r', '\n', ' ', ' ', 0xBA, 'x', 0xBA, '\r'};
    std::string out = stream.write(box, sizeof box);
    // 0x1A and 0x1B are arrows in the code page. Passing 0x1B through unchanged would put a real
    // escape character into the text.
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
    // "One" has no line end yet, so the move supplies it. The second move, and the one after
    // "Two\r\n", find the line closed and add nothing; finish follows the same rule, so calling it
    // twice adds one line feed.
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

// The stream's text by its rule, a byte at a time: CR LF is a line end,
// a lone CR stays, every other byte is its UTF-8 character.
std::string stream_text_of(const std::string& bytes) {
    std::string out;
    // True while the current line has text without a line end, which decides whether one is added
    // at the end.
    bool open = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(bytes[i]);
        // Only the CR directly before the LF goes: "\r\r\n" becomes "\r\n", with the first CR kept
        // as a lone one.
        if (byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        if (byte == '\r' && i + 1 == bytes.size()) continue;  // nothing followed it
        if (byte == '\n') {
            out += '\n';
            open = false;
        } else {
            out += byte == '\r' ? std::string("\r") : cp437_to_utf8(byte);
            // A lone CR leaves the state as it was: it does not open an empty line, nor close one
            // that has text.
            open = byte != '\r' || open;
        }
    }
    if (open) out += '\n';
    return out;
}

TEST(RedirectedStream, TheTextIsTheSameHoweverTheWritesArePartedAndAsLong) {
    const std::string text = mixed_bytes();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::string wanted = stream_text_of(text);
    // The whole text in one piece, then pieces of 1, 7, 80 and 1500 bytes. With single bytes every
    // CR is parted from its LF, so the state kept between calls is put to the test throughout.
    for (std::size_t part : {text.size(), std::size_t{1}, std::size_t{7}, std::size_t{80}, std::size_t{1500}}) {
        StreamTranslator stream;
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += part)
            stream.append(bytes + at, std::min(part, text.size() - at), &out);
        // append adds to out and holds back what it cannot decide yet, so finish is needed to
        // close a line still open at the end.
        out += stream.finish();
        EXPECT_EQ(out, wanted) << "parts of " << part;
    }
}

}  // namespace
}  // namespace zavhost
