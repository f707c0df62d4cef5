// The console's screen model and the two ways it leaves the process: the
// 80x25 cells are the truth; a terminal is redrawn from them by difference,
// a file or pipe receives the written text as UTF-8. Pure logic, no I/O.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/zav.h"

namespace zavhost {

class Screen {
public:
    static constexpr int rows = screen_rows;
    static constexpr int columns = screen_columns;

    explicit Screen(std::uint8_t attribute = 0x07);

    // Console output: each byte lands at the cursor in the cell's attribute;
    // CR and LF move the cursor, past the bottom row the screen scrolls.
    void write(const std::uint8_t* data, std::size_t size);
    // False, and nothing moves, outside the screen.
    bool set_cursor(int row, int column);
    int cursor_row() const { return cursor_row_; }
    int cursor_column() const { return cursor_column_; }
    // Callers check the position; outside it a blank is returned.
    ScreenCell cell(int row, int column) const;
    // The row's 80 characters and 80 attributes; callers check the row.
    const std::uint8_t* row_characters(int row) const { return &characters_[static_cast<std::size_t>(row * columns)]; }
    const std::uint8_t* row_attributes(int row) const { return &attributes_[static_cast<std::size_t>(row * columns)]; }
    // bottom, right 0xFFFF = the last row, column; lines beyond the height
    // (0xFFFF among them) fill the rectangle. False for a rectangle that
    // does not start on the screen.
    bool scroll_up(int top, int left, int bottom, int right, int lines, ScreenCell fill);
    // Host text over a whole row, keeping the row's attributes; the cursor
    // stays where it is.
    void put_row_text(int row, const std::string& cp437_text);
    // Blanks in the attribute from the row to the bottom.
    void clear_rows(int first_row, std::uint8_t attribute);
    void set_all_attributes(std::uint8_t attribute) { attributes_.fill(attribute); }

    // The screen as 25 lines of UTF-8, trailing blanks removed, each ended
    // by '\n'.
    std::string dump_text() const;

private:
    void line_feed();

    // Characters and attributes apart: text lands in a row as one copy,
    // and a row compares as two.
    std::array<std::uint8_t, rows * columns> characters_{};
    std::array<std::uint8_t, rows * columns> attributes_{};
    int cursor_row_ = 0;
    int cursor_column_ = 0;
};

// What a live terminal shows, kept to redraw only what changed. The
// terminal's own colours stand for attribute 0x07.
class TerminalMirror {
public:
    // The terminal's size; cells outside it are not drawn.
    TerminalMirror(int terminal_rows, int terminal_columns);

    // Smaller than the screen: part of it is not shown.
    bool clipped() const { return terminal_rows_ < Screen::rows || terminal_columns_ < Screen::columns; }
    int terminal_rows() const { return terminal_rows_; }
    int terminal_columns() const { return terminal_columns_; }

    // Clears the terminal in place (no alternate screen) and homes it.
    std::string start();
    // Bytes that bring the terminal to the screen, the cursor included.
    std::string update(const Screen& screen);
    // Colours back to the terminal's own, the cursor at the screen's cursor.
    std::string finish(const Screen& screen);
    // After finish: the cursor at the start of the line below the screen
    // (the terminal scrolls by one when the screen fills it).
    std::string leave_below();
    // After finish, for an end the program did not choose: the cursor at the
    // start of row 21 (below the box), or of the row below the screen's
    // cursor when that is lower.
    std::string leave_below_box(const Screen& screen);
    // Host text (UTF-8) on the terminal's row under the screen, for a
    // terminal taller than the screen; cut to the terminal's width.
    std::string line_under_screen(const std::string& text);
    // The terminal's content is unknown (a resize): the next update redraws all.
    void forget();

    static std::string attribute_sgr(std::uint8_t attribute);

private:
    void move_to(std::string& out, int row, int column);
    static void append_sgr(std::string& out, std::uint8_t attribute);

    int terminal_rows_;
    int terminal_columns_;
    int rows_;
    int columns_;
    std::array<std::uint8_t, Screen::rows * Screen::columns> shown_characters_{};
    std::array<std::uint8_t, Screen::rows * Screen::columns> shown_attributes_{};
    // Whether the terminal is known to show shown_ in all of a row's
    // columns: cells are drawn by whole rows, so a row is known or not.
    std::array<bool, Screen::rows> row_known_{};
    int cursor_row_ = -1;  // -1: not known
    int cursor_column_ = -1;
    int attribute_ = -1;   // -1: not known
};

// The text of a redirected console: CP437 as UTF-8, CR LF as '\n', no
// escape sequences. A cursor move ends an open line, so that each framed
// message stands on a line of its own.
class StreamTranslator {
public:
    std::string write(const std::uint8_t* data, std::size_t size);
    // The same, appended to *out.
    void append(const std::uint8_t* data, std::size_t size, std::string* out);
    std::string cursor_moved();
    // The same, appended to *out.
    void cursor_moved(std::string* out);
    std::string finish();

private:
    bool pending_cr_ = false;
    bool line_open_ = false;
};

}  // namespace zavhost
