#include "platform/host/console/screen.h"

#include <algorithm>

#include "platform/host/console/cp437.h"

namespace zavhost {

namespace {

constexpr std::uint8_t blank = 0x20;
constexpr int whole = 0xFFFF;

int index_of(int row, int column) { return row * Screen::columns + column; }

bool on_screen(int row, int column) { return row >= 0 && row < Screen::rows && column >= 0 && column < Screen::columns; }

bool same(ScreenCell a, ScreenCell b) { return a.character == b.character && a.attribute == b.attribute; }

}  // namespace

Screen::Screen(std::uint8_t attribute) { cells_.fill(ScreenCell{blank, attribute}); }

void Screen::line_feed() {
    cursor_column_ = 0;
    if (cursor_row_ < rows - 1) {
        ++cursor_row_;
        return;
    }
    ScreenCell fill{blank, cells_[index_of(rows - 1, 0)].attribute};
    scroll_up(0, 0, rows - 1, columns - 1, 1, fill);
}

void Screen::write(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t byte = data[i];
        if (byte == '\n') {
            line_feed();
        } else if (byte == '\r') {
            cursor_column_ = 0;
        } else {
            cells_[index_of(cursor_row_, cursor_column_)].character = byte;
            if (++cursor_column_ == columns) line_feed();
        }
    }
}

bool Screen::set_cursor(int row, int column) {
    if (!on_screen(row, column)) return false;
    cursor_row_ = row;
    cursor_column_ = column;
    return true;
}

ScreenCell Screen::cell(int row, int column) const {
    if (!on_screen(row, column)) return ScreenCell{blank, 0x07};
    return cells_[index_of(row, column)];
}

bool Screen::scroll_up(int top, int left, int bottom, int right, int lines, ScreenCell fill) {
    if (!on_screen(top, left)) return false;
    bottom = bottom == whole ? rows - 1 : std::min(bottom, rows - 1);
    right = right == whole ? columns - 1 : std::min(right, columns - 1);
    if (bottom < top || right < left) return false;
    int height = bottom - top + 1;
    int shift = std::min(lines, height);
    for (int row = top; row <= bottom; ++row) {
        int from = row + shift;
        for (int column = left; column <= right; ++column)
            cells_[index_of(row, column)] = from <= bottom ? cells_[index_of(from, column)] : fill;
    }
    return true;
}

void Screen::put_row_text(int row, const std::string& cp437_text) {
    if (row < 0 || row >= rows) return;
    for (int column = 0; column < columns; ++column) {
        auto at = static_cast<std::size_t>(column);
        cells_[index_of(row, column)].character =
            at < cp437_text.size() ? static_cast<std::uint8_t>(cp437_text[at]) : blank;
    }
}

std::string Screen::dump_text() const {
    std::string out;
    for (int row = 0; row < rows; ++row) {
        int end = columns;
        while (end > 0) {
            std::uint8_t c = cells_[index_of(row, end - 1)].character;
            if (c != blank && c != 0x00) break;
            --end;
        }
        for (int column = 0; column < end; ++column) append_utf8(out, cp437_to_unicode(cells_[index_of(row, column)].character));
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

std::string TerminalMirror::attribute_sgr(std::uint8_t attribute) {
    // The adapter's colour order (blue first) against the terminal's (red first).
    static constexpr int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int foreground = attribute & 0x07;
    bool bright = (attribute & 0x08) != 0;
    int background = (attribute >> 4) & 0x07;
    bool bright_background = (attribute & 0x80) != 0;
    std::string sgr = "\x1b[0";
    if (bright)
        sgr += ";" + std::to_string(90 + ansi[foreground]);
    else if (foreground != 7)
        sgr += ";" + std::to_string(30 + ansi[foreground]);
    if (bright_background)
        sgr += ";" + std::to_string(100 + ansi[background]);
    else if (background != 0)
        sgr += ";" + std::to_string(40 + ansi[background]);
    return sgr + "m";
}

std::string TerminalMirror::start() {
    // What a cleared terminal shows: blanks in its own colours.
    shown_.fill(ScreenCell{blank, 0x07});
    known_.fill(true);
    cursor_row_ = 0;
    cursor_column_ = 0;
    attribute_ = 0x07;
    return "\x1b[0m\x1b[H\x1b[2J";
}

void TerminalMirror::forget() {
    known_.fill(false);
    cursor_row_ = cursor_column_ = -1;
    attribute_ = -1;
}

void TerminalMirror::move_to(std::string& out, int row, int column) {
    if (row == cursor_row_ && column == cursor_column_) return;
    out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
    cursor_row_ = row;
    cursor_column_ = column;
}

std::string TerminalMirror::update(const Screen& screen) {
    std::string out;
    for (int row = 0; row < rows_; ++row) {
        for (int column = 0; column < columns_; ++column) {
            int i = index_of(row, column);
            ScreenCell cell = screen.cell(row, column);
            if (known_[i] && same(shown_[i], cell)) continue;
            if (out.empty()) out += "\x1b[?25l";  // no cursor flicker while drawing
            move_to(out, row, column);
            if (attribute_ != cell.attribute) {
                out += attribute_sgr(cell.attribute);
                attribute_ = cell.attribute;
            }
            append_utf8(out, cp437_to_unicode(cell.character));
            shown_[i] = cell;
            known_[i] = true;
            // In the last column the terminal's cursor waits to wrap; place it anew.
            if (++cursor_column_ >= columns_) cursor_row_ = cursor_column_ = -1;
        }
    }
    bool drawn = !out.empty();
    int row = std::min(screen.cursor_row(), std::max(rows_ - 1, 0));
    int column = std::min(screen.cursor_column(), std::max(columns_ - 1, 0));
    move_to(out, row, column);
    if (drawn) out += "\x1b[?25h";
    return out;
}

std::string TerminalMirror::finish(const Screen& screen) {
    std::string out = update(screen);
    out += "\x1b[0m\x1b[?25h";
    attribute_ = 0x07;
    return out;
}

std::string TerminalMirror::leave_below() {
    std::string out;
    if (rows_ > 0) out += "\x1b[" + std::to_string(rows_) + ";1H";
    out += "\r\n";
    cursor_row_ = cursor_column_ = -1;
    return out;
}

std::string TerminalMirror::leave_below_box(const Screen& screen) {
    constexpr int first_free_row = 21;
    int row = screen.cursor_row() < first_free_row ? first_free_row : screen.cursor_row() + 1;
    if (row >= rows_) return leave_below();
    cursor_row_ = cursor_column_ = -1;
    return "\x1b[" + std::to_string(row + 1) + ";1H";
}

std::string TerminalMirror::line_under_screen(const std::string& text) {
    if (terminal_rows_ <= Screen::rows) return "";
    std::string out = "\x1b[" + std::to_string(Screen::rows + 1) + ";1H\x1b[0m\x1b[2K";
    // One character a column: the text is cut in whole UTF-8 sequences.
    int shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
    for (std::size_t i = 0; i < size;) {
        std::uint8_t byte = data[i];
        if (pending_cr_) {
            pending_cr_ = false;
            if (byte != '\n') *out += '\r';
        }
        if (byte >= 0x20 && byte < 0x7F) {
            // Printable ASCII is the same in both: taken a run at a time.
            std::size_t end = i + 1;
            while (end < size && data[end] >= 0x20 && data[end] < 0x7F) ++end;
            out->append(reinterpret_cast<const char*>(data + i), end - i);
            line_open_ = true;
            i = end;
            continue;
        }
        if (byte == '\r') {
            pending_cr_ = true;
        } else if (byte == '\n') {
            *out += '\n';
            line_open_ = false;
        } else {
            append_utf8(*out, cp437_to_unicode(byte));
            line_open_ = true;
        }
        ++i;
    }
}

std::string StreamTranslator::cursor_moved() {
    if (!line_open_) return "";
    line_open_ = false;
    pending_cr_ = false;
    return "\n";
}

std::string StreamTranslator::finish() {
    // A CR that nothing followed moves nothing any more.
    pending_cr_ = false;
    return cursor_moved();
}

}  // namespace zavhost
