/*
 * Keeps the grid of characters and attributes that the program draws on, and produces the bytes
 * that show it. Screen changes only its own cells and cursor. TerminalMirror holds a copy of what
 * the terminal shows, and update returns just the escape sequences and text that bring the
 * terminal in line with a Screen. That copy holds true only while the returned strings reach the
 * terminal in order; when something else has written there, forget makes the next update draw
 * everything again. StreamTranslator serves output without a cursor and turns the program's bytes
 * straight into UTF-8 text, with no grid.
 */
#include "platform/host/console/screen.h"

#include <algorithm>
#include <cstring>

#include "platform/host/console/cp437.h"

namespace zavhost {

namespace {

constexpr std::uint8_t blank = 0x20;
// As bottom or right of scroll_up: up to the edge of the screen.
constexpr int whole = 0xFFFF;

// Cells lie row after row, which lets whole rows and blocks be copied or filled at once. There is
// no range check here; callers make sure of row and column first.
std::size_t index_of(int row, int column) { return static_cast<std::size_t>(row * Screen::columns + column); }

bool on_screen(int row, int column) { return row >= 0 && row < Screen::rows && column >= 0 && column < Screen::columns; }

std::size_t length_to(const std::uint8_t* start, const void* end) {
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - start);
}

// The decimal digits of a value of 0 to 999 at *at; returns their count.
std::size_t put_number(char* at, int value) {
    // Negative values become 0 and 1234 becomes 234, so at most three characters are written. The
    // fixed buffers in append_sgr and move_to count on that.
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value) % 1000;
    std::size_t n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
    for (std::size_t i = n; i > 0; --i) {
        at[i - 1] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return n;
}

// Eight cells from column on are the same in both rows.
bool same_eight(const std::uint8_t* characters, const std::uint8_t* attributes, const std::uint8_t* shown_characters,
                const std::uint8_t* shown_attributes) {
    // memcpy loads the eight bytes without needing them aligned. An XOR is zero only for equal
    // words, so one OR tells whether any of the sixteen bytes differs.
    std::uint64_t a, b, c, d;
    std::memcpy(&a, characters, sizeof a);
    std::memcpy(&b, shown_characters, sizeof b);
    std::memcpy(&c, attributes, sizeof c);
    std::memcpy(&d, shown_attributes, sizeof d);
    return ((a ^ b) | (c ^ d)) == 0;
}

// How many of the first size bytes are printable ASCII (0x20 to 0x7E),
// looked at eight at a time while a whole word is.
std::size_t printable_run(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    std::size_t n = 0;
    while (size - n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + n, sizeof word);
        // A byte below 0x20, or one above 0x7E (the high bit among them).
        std::uint64_t below = (word - ones * 0x20) & ~word & high_bits;
        // Adding 1 to each byte turns 0x7F into 0x80, which sets the high bit, while 0x7E becomes
        // 0x7F and does not. A carry or borrow can reach a neighbour only from a byte that is
        // itself out of range, so the verdict on the whole word stays right.
        std::uint64_t above = ((word + ones * (0x7F - 0x7E)) | word) & high_bits;
        // The word only says that some byte ends the run; the loop below finds which.
        if ((below | above) != 0) break;
        n += sizeof word;
    }
    while (n < size && data[n] >= 0x20 && data[n] < 0x7F) ++n;
    return n;
}

}  // namespace

Screen::Screen(std::uint8_t attribute) {
    characters_.fill(blank);
    attributes_.fill(attribute);
}

// A line feed also returns to column 0. On the last row the cursor stays and the content moves up
// instead.
void Screen::line_feed() {
    cursor_column_ = 0;
    if (cursor_row_ < rows - 1) {
        ++cursor_row_;
        return;
    }
    // The new bottom row takes its colours from the first cell of the old one, read before the
    // scroll moves it.
    ScreenCell fill{blank, attributes_[index_of(rows - 1, 0)]};
    scroll_up(0, 0, rows - 1, columns - 1, 1, fill);
}

// Only LF and CR act; any other byte, control codes included, is stored as a character. Attributes
// stay as they are, so text takes on the colours already in the cells.
void Screen::write(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        std::uint8_t byte = data[i];
        if (byte == '\n') {
            line_feed();
            ++i;
        } else if (byte == '\r') {
            cursor_column_ = 0;
            ++i;
        } else {
            // The characters up to the row's end or the next CR or LF land in one go.
            const std::uint8_t* run = data + i;
            // cursor_column_ is always below columns here, because a full row wraps at once, and
            // the first byte is neither CR nor LF. So n is at least 1 and the loop moves on.
            std::size_t n = std::min(size - i, static_cast<std::size_t>(columns - cursor_column_));
            if (const void* lf = std::memchr(run, '\n', n)) n = length_to(run, lf);
            // Searches only the part already cut at an LF, so the run ends at whichever comes
            // first.
            if (const void* cr = std::memchr(run, '\r', n)) n = length_to(run, cr);
            std::memcpy(&characters_[index_of(cursor_row_, cursor_column_)], run, n);
            i += n;
            cursor_column_ += static_cast<int>(n);
            // The wrap comes with the last column, not with the next character. A full row
            // followed by LF therefore moves down two rows.
            if (cursor_column_ == columns) line_feed();
        }
    }
}

// A position off the screen leaves the cursor where it was, so the other methods can index with it
// unchecked.
bool Screen::set_cursor(int row, int column) {
    if (!on_screen(row, column)) return false;
    cursor_row_ = row;
    cursor_column_ = column;
    return true;
}

ScreenCell Screen::cell(int row, int column) const {
    if (!on_screen(row, column)) return ScreenCell{blank, 0x07};
    return ScreenCell{characters_[index_of(row, column)], attributes_[index_of(row, column)]};
}

// False means that the top left corner is off the screen or the rectangle is empty; nothing has
// changed then. The cursor is not moved in any case.
bool Screen::scroll_up(int top, int left, int bottom, int right, int lines, ScreenCell fill) {
    if (!on_screen(top, left)) return false;
    bottom = bottom == whole ? rows - 1 : std::min(bottom, rows - 1);
    right = right == whole ? columns - 1 : std::min(right, columns - 1);
    if (bottom < top || right < left) return false;
    int height = bottom - top + 1;
    // Scrolling by the height or more clears the rectangle: rows 5 to 10 with 9 lines give a shift
    // of 6, and each row is filled.
    int shift = std::min(lines, height);
    if (shift <= 0) return true;  // nothing moves
    const std::size_t width = static_cast<std::size_t>(right - left + 1);
    // Row by row from the top: each takes its cells from a row below that
    // has not moved yet.
    for (int row = top; row <= bottom; ++row) {
        // For rows 0 to 4 and a shift of 2, rows 0 to 2 take rows 2 to 4, then rows 3 and 4 are
        // filled. Going upwards from the bottom would overwrite rows before they were copied.
        int from = row + shift;
        std::size_t to = index_of(row, left);
        if (from <= bottom) {
            std::memcpy(&characters_[to], &characters_[index_of(from, left)], width);
            std::memcpy(&attributes_[to], &attributes_[index_of(from, left)], width);
        } else {
            std::memset(&characters_[to], fill.character, width);
            std::memset(&attributes_[to], fill.attribute, width);
        }
    }
    return true;
}

void Screen::put_row_text(int row, const std::string& cp437_text) {
    // The text goes in as plain cells: CR and LF do not act, a long text is cut, a short one is
    // padded with blanks. Attributes and cursor stay.
    if (row < 0 || row >= rows) return;
    std::size_t n = std::min(cp437_text.size(), static_cast<std::size_t>(columns));
    std::uint8_t* cells = &characters_[index_of(row, 0)];
    std::memcpy(cells, cp437_text.data(), n);
    std::memset(cells + n, blank, static_cast<std::size_t>(columns) - n);
}

void Screen::clear_rows(int first_row, std::uint8_t attribute) {
    if (first_row < 0) first_row = 0;
    if (first_row >= rows) return;
    std::size_t from = index_of(first_row, 0);
    // Rows are contiguous, so one fill covers everything from first_row to the end of the screen.
    // The cursor stays.
    std::memset(&characters_[from], blank, characters_.size() - from);
    std::memset(&attributes_[from], attribute, attributes_.size() - from);
}

std::string Screen::dump_text() const {
    std::string out;
    // Each row gives one line, blank ones too, so a line's place in the dump is its row on the
    // screen.
    for (int row = 0; row < rows; ++row) {
        const std::uint8_t* cells = row_characters(row);
        int end = columns;
        while (end > 0 && (cells[end - 1] == blank || cells[end - 1] == 0x00)) --end;
        for (int column = 0; column < end; ++column) append_cp437_utf8(out, cells[column]);
        out += '\n';
    }
    return out;
}

// ---- terminal mirror --------------------------------------------------------

TerminalMirror::TerminalMirror(int terminal_rows, int terminal_columns)
    : terminal_rows_(std::max(terminal_rows, 0)),
      terminal_columns_(std::max(terminal_columns, 0)),
      rows_(std::clamp(terminal_rows, 0, Screen::rows)),
      columns_(std::clamp(terminal_columns, 0, Screen::columns)) {}

// Each sequence starts with 0, a full reset, so the result does not depend on the colours set
// before. Attribute 0x1E is bright, foreground 6 and background 1, which gives ESC [0;93;44m.
// Colour 7 on 0 adds nothing, so 0x07 is ESC [0m, the terminal's own default colours.
void TerminalMirror::append_sgr(std::string& out, std::uint8_t attribute) {
    // The adapter's colour order (blue first) against the terminal's (red first).
    static constexpr int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int foreground = attribute & 0x07;
    bool bright = (attribute & 0x08) != 0;
    int background = (attribute >> 4) & 0x07;
    bool bright_background = (attribute & 0x80) != 0;
    char sgr[16] = "\x1b[0";
    // The length of ESC [0 already in the buffer. The longest sequence, such as ESC [0;97;107m,
    // takes 11 of the 16 bytes.
    std::size_t n = 3;
    if (bright) {
        sgr[n++] = ';';
        n += put_number(sgr + n, 90 + ansi[foreground]);
    } else if (foreground != 7) {
        sgr[n++] = ';';
        n += put_number(sgr + n, 30 + ansi[foreground]);
    }
    if (bright_background) {
        sgr[n++] = ';';
        n += put_number(sgr + n, 100 + ansi[background]);
    } else if (background != 0) {
        sgr[n++] = ';';
        n += put_number(sgr + n, 40 + ansi[background]);
    }
    sgr[n++] = 'm';
    out.append(sgr, n);
}

std::string TerminalMirror::attribute_sgr(std::uint8_t attribute) {
    std::string sgr;
    append_sgr(sgr, attribute);
    return sgr;
}

std::string TerminalMirror::start() {
    // What a cleared terminal shows: blanks in its own colours.
    shown_characters_.fill(blank);
    shown_attributes_.fill(0x07);
    row_known_.fill(true);
    cursor_row_ = 0;
    cursor_column_ = 0;
    attribute_ = 0x07;
    // Colours are reset before the erase, since many terminals erase in the current background
    // colour.
    return "\x1b[0m\x1b[H\x1b[2J";
}

// -1 equals no position and no attribute, so the next update has to move the cursor, set the
// colours and draw all the rows.
void TerminalMirror::forget() {
    row_known_.fill(false);
    cursor_row_ = cursor_column_ = -1;
    attribute_ = -1;
}

void TerminalMirror::move_to(std::string& out, int row, int column) {
    if (row == cursor_row_ && column == cursor_column_) return;
    char move[16] = "\x1b[";
    std::size_t n = 2;
    // The terminal counts from 1: row 0, column 9 is ESC [1;10H.
    n += put_number(move + n, row + 1);
    move[n++] = ';';
    n += put_number(move + n, column + 1);
    move[n++] = 'H';
    out.append(move, n);
    cursor_row_ = row;
    cursor_column_ = column;
}

// Records cells as shown while it composes them, so the returned string has to be written out, or
// the copy no longer matches the terminal.
std::string TerminalMirror::update(const Screen& screen) {
    std::string out;
    bool drawn = false;
    // The characters of a row are composed in a piece and appended before
    // each escape sequence and at the row's end.
    char piece[Screen::columns * 3];
    // On a terminal narrower than the screen only the columns that fit are compared and drawn.
    const std::size_t width = static_cast<std::size_t>(columns_);
    for (int row = 0; row < rows_; ++row) {
        const std::uint8_t* characters = screen.row_characters(row);
        const std::uint8_t* attributes = screen.row_attributes(row);
        std::uint8_t* shown_characters = &shown_characters_[index_of(row, 0)];
        std::uint8_t* shown_attributes = &shown_attributes_[index_of(row, 0)];
        // A row the terminal shows as it is is passed over in one comparison.
        bool known = row_known_[static_cast<std::size_t>(row)];
        if (known && std::memcmp(shown_characters, characters, width) == 0 &&
            std::memcmp(shown_attributes, attributes, width) == 0)
            continue;
        std::size_t used = 0;
        for (int column = 0; column < columns_; ++column) {
            if (known) {
                // Unchanged stretches are passed over eight cells at a time.
                while (column + 8 <= columns_ && same_eight(characters + column, attributes + column,
                                                            shown_characters + column, shown_attributes + column))
                    column += 8;
                while (column < columns_ && shown_characters[column] == characters[column] &&
                       shown_attributes[column] == attributes[column])
                    ++column;
                if (column == columns_) break;
            }
            std::uint8_t character = characters[column];
            std::uint8_t attribute = attributes[column];
            // The cursor is hidden at the first cell that has to be drawn. An update in which only
            // the cursor moved is thus a single move, or nothing at all.
            if (!drawn) {
                out += "\x1b[?25l";  // no cursor flicker while drawing
                drawn = true;
            }
            // Neighbouring changed cells need no move, as each character advances the terminal's
            // cursor. With columns 3, 4 and 9 changed there is one move to 3 and one to 9.
            if (row != cursor_row_ || column != cursor_column_) {
                out.append(piece, used);
                used = 0;
                move_to(out, row, column);
            }
            if (attribute_ != attribute) {
                out.append(piece, used);
                used = 0;
                append_sgr(out, attribute);
                attribute_ = attribute;
            }
            const Cp437Utf8& text = cp437_utf8(character);
            // Three bytes always: the piece has room for three a column.
            std::memcpy(piece + used, text.bytes, sizeof text.bytes);
            // Only text.size bytes count; the next character overwrites any surplus that was
            // copied.
            used += text.size;
            shown_characters[column] = character;
            shown_attributes[column] = attribute;
            // In the last column the terminal's cursor waits to wrap; place it anew.
            if (++cursor_column_ >= columns_) cursor_row_ = cursor_column_ = -1;
        }
        out.append(piece, used);
        row_known_[static_cast<std::size_t>(row)] = true;
    }
    // The cursor may stand in a part of the screen that the terminal has no room for; it is then
    // held at the last visible row or column. The inner max keeps a size of 0 from giving -1.
    int row = std::min(screen.cursor_row(), std::max(rows_ - 1, 0));
    int column = std::min(screen.cursor_column(), std::max(columns_ - 1, 0));
    move_to(out, row, column);
    if (drawn) out += "\x1b[?25h";
    return out;
}

std::string TerminalMirror::finish(const Screen& screen) {
    std::string out = update(screen);
    // Sent even when update had nothing to draw, so the terminal gets its default colours and a
    // visible cursor back.
    out += "\x1b[0m\x1b[?25h";
    attribute_ = 0x07;
    return out;
}

std::string TerminalMirror::leave_below() {
    std::string out;
    if (rows_ > 0) out += "\x1b[" + std::to_string(rows_) + ";1H";
    // From the last drawn row this reaches the row below it, and scrolls if the terminal ends
    // there.
    out += "\r\n";
    cursor_row_ = cursor_column_ = -1;
    return out;
}

std::string TerminalMirror::leave_below_box(const Screen& screen) {
    // Rows count from 0. With the cursor on row 5 the result is row 21, ESC [22;1H; with the
    // cursor on row 21 it is row 22, ESC [23;1H. If that row is not visible, leave_below takes
    // over.
    constexpr int first_free_row = 21;
    int row = screen.cursor_row() < first_free_row ? first_free_row : screen.cursor_row() + 1;
    if (row >= rows_) return leave_below();
    cursor_row_ = cursor_column_ = -1;
    return "\x1b[" + std::to_string(row + 1) + ";1H";
}

std::string TerminalMirror::line_under_screen(const std::string& text) {
    // Without a row to spare below the screen the text is left out, since it would overwrite a row
    // the mirror tracks.
    if (terminal_rows_ <= Screen::rows) return "";
    std::string out = "\x1b[" + std::to_string(Screen::rows + 1) + ";1H\x1b[0m\x1b[2K";
    // One character a column: the text is cut in whole UTF-8 sequences.
    int shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The loop can stop
        // only at a byte that starts a character, so the last one shown is whole.
        bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && ++shown > terminal_columns_) break;
        out += text[i];
    }
    cursor_row_ = cursor_column_ = -1;
    attribute_ = 0x07;
    return out;
}

// ---- redirected stream ----------------------------------------------------------

std::string StreamTranslator::write(const std::uint8_t* data, std::size_t size) {
    std::string out;
    append(data, size, &out);
    return out;
}

void StreamTranslator::append(const std::uint8_t* data, std::size_t size, std::string* out) {
    // Composed in a piece on the stack and appended a piece at a time: one
    // byte gives at most four (a held CR and three of UTF-8).
    char piece[1024];
    std::size_t used = 0;
    // Worked on in locals and stored back at the end. Since a held CR outlasts the call, CR and LF
    // split over two writes still come out as one LF.
    bool pending_cr = pending_cr_;
    bool line_open = line_open_;
    std::size_t i = 0;
    while (i < size) {
        // Leaves at least four bytes free, so even after a held CR there is room for a printable
        // run of at least one byte and the loop advances.
        if (used + 4 > sizeof piece) {
            out->append(piece, used);
            used = 0;
        }
        std::uint8_t byte = data[i];
        if (pending_cr) {
            pending_cr = false;
            // CR LF becomes a single LF, while a CR before anything else is passed on. CR CR LF
            // gives CR LF: the second CR sends out the first and is then dropped itself.
            if (byte != '\n') piece[used++] = '\r';
        }
        if (byte >= 0x20 && byte < 0x7F) {
            // Printable ASCII is the same in both: taken a run at a time.
            std::size_t run = printable_run(data + i, std::min(size - i, sizeof piece - used));
            std::memcpy(piece + used, data + i, run);
            used += run;
            line_open = true;
            i += run;
            continue;
        }
        if (byte == '\r') {
            pending_cr = true;
        } else if (byte == '\n') {
            piece[used++] = '\n';
            line_open = false;
        } else {
            // Control codes other than CR and LF, and bytes from 0x7F up, come out as their CP437
            // characters, just as Screen::write stores them as cells.
            const Cp437Utf8& text = cp437_utf8(byte);
            std::memcpy(piece + used, text.bytes, sizeof text.bytes);
            used += text.size;
            line_open = true;
        }
        ++i;
    }
    out->append(piece, used);
    pending_cr_ = pending_cr;
    line_open_ = line_open;
}

// A stream cannot move a cursor, so a move ends the line that has text in it. Several moves in a
// row add only one LF, because the first closes the line.
void StreamTranslator::cursor_moved(std::string* out) {
    if (!line_open_) return;
    line_open_ = false;
    pending_cr_ = false;
    *out += '\n';
}

std::string StreamTranslator::cursor_moved() {
    std::string out;
    cursor_moved(&out);
    return out;
}

std::string StreamTranslator::finish() {
    // A CR that nothing followed moves nothing any more.
    pending_cr_ = false;
    // Text that stops in mid-line gets its LF here: "abc" and a CR end as "abc" and LF.
    return cursor_moved();
}

}  // namespace zavhost
