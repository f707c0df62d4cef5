/*
 * Draws the framed banner once and then places messages in the rows inside it. Box lines are
 * composed in memory and written to stdout, while cursor calls choose the row. After
 * silence_standard_streams, stdout leads to the null device, and show_message brings the saved
 * handle back only for as long as it writes.
 */
#include "console/screen.h"

#include <algorithm>
#include <cstring>

#include "console/texts.h"
#include "run/run_context.h"
#include "platform/zav.h"
#include "runtime/format.h"
#include "runtime/std_streams.h"

namespace {

bool streams_silenced = false;

struct BannerRow {
    const char* text;
    int first_column;  // screen column of the text's first character, or box_centred
};

}  // namespace

void compose_box_line(char (&line)[80], BoxShape shape, BoxLine kind, const char* text, int first) {
    // A shape that leaves no room for the line end and a terminator is never
    // composed.
    if (shape.indent < 0 || shape.inner < 0 || shape.indent + shape.inner + 4 > static_cast<int>(sizeof line)) {
        line[0] = '\0';
        return;
    }
    char left = box_vertical, fill = ' ', right = box_vertical;
    if (kind == BoxLine::top) {
        left = box_top_left;
        fill = box_horizontal;
        right = box_top_right;
    } else if (kind == BoxLine::bottom) {
        left = box_bottom_left;
        fill = box_horizontal;
        right = box_bottom_right;
    }
    const std::size_t indent = static_cast<std::size_t>(shape.indent);
    const std::size_t inner = static_cast<std::size_t>(shape.inner);
    // The zeros supply the terminator after the line end. For banner_box, with indent 2 and inner
    // 73, the edges fall on columns 2 and 76, the line end on 77 and the terminator on 78.
    std::memset(line, 0, sizeof line);
    std::memset(line, ' ', indent);
    line[indent] = left;
    std::memset(line + indent + 1, fill, inner);
    line[indent + 1 + inner] = right;
    line[indent + 2 + inner] = '\n';
    if (kind != BoxLine::text) return;

    std::size_t n = std::min(std::strlen(text), inner);
    // Turns a screen column into an offset inside the box by taking off the indent and the left
    // edge: column 22 in banner_box gives 22 - 2 - 1 = 19.
    int lead = first == box_centred ? static_cast<int>(inner - n) / 2 : first - shape.indent - 1;
    // Keeps the text inside the edges: 60 characters at offset 19 would pass the right one, so the
    // offset drops to 73 - 60 = 13.
    lead = std::clamp(lead, 0, static_cast<int>(inner - n));
    std::memcpy(line + indent + 1 + lead, text, n);
}

void draw_banner() {
    ScreenCell cell{' ', 0x07};
    // Only the attribute of this cell is used, so the cleared screen keeps the colours already in
    // use.
    vio_read_cell(1, 1, &cell);
    cell.character = ' ';
    vio_scroll_up(0, 0, 0xFFFF, 0xFFFF, 0xFFFF, &cell);
    vio_set_cursor(banner_top_row, 0);

    char version[16];
    format_text(version, sizeof version, text_version_format, program_version);
    // The top edge is on row 3 and these four rows fill 4 to 7, so the message area begins at
    // message_area_first_row, 8. Adding or removing a row here means changing that constant.
    const BannerRow text_rows[] = {
        {text_banner_title, 22},
        {version, 32},
        {text_rights_notice, box_centred},
        {text_ownership_notice, box_centred},
    };

    char row[80];
    compose_box_line(row, banner_box, BoxLine::top);
    write_text(stdout_handle, row);
    for (const BannerRow& r : text_rows) {
        compose_box_line(row, banner_box, BoxLine::text, r.text, r.first_column);
        write_text(stdout_handle, row);
    }
    for (int i = 0; i < message_area_rows; ++i) write_text(stdout_handle, framed_blank_row);
    compose_box_line(row, banner_box, BoxLine::bottom);
    write_text(stdout_handle, row);
}

void silence_standard_streams() {
    // The duplicate must be taken before stdout is redirected, since show_message restores from
    // it.
    run.saved_stdout = duplicate_stdout();
    reopen_on_null(stderr_handle);
    reopen_on_null(stdout_handle);
    streams_silenced = true;
}

void show_message(const char* text, std::int16_t slot, std::uint16_t clear_block) {
    if (streams_silenced) restore_stdout(run.saved_stdout);
    if (clear_block != 0)
        clear_message_rows(message_area_first_row, message_area_rows);
    else
        clear_message_rows(static_cast<std::int16_t>(message_base_row + slot), 1);
    write_centred_text(slot, text);
    if (streams_silenced) reopen_on_null(stdout_handle);
}

void clear_message_rows(std::int16_t first_row, std::int16_t count) {
    for (std::int16_t i = 0; i < count; ++i) {
        vio_set_cursor(static_cast<std::uint16_t>(first_row + i), 0);
        write_text(stdout_handle, framed_blank_row);
    }
}

void write_centred_text(std::int16_t slot, const char* text) {
    vio_set_cursor(static_cast<std::uint16_t>(message_base_row + slot), message_column);
    // A longer text is cut to the width of the row.
    std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(message_width)) n = message_width;
    std::size_t lead = (message_width - n) / 2;
    char line[100] = {};
    // The lead is at most 36, for an empty text, so blank_source must hold at least that many
    // blanks.
    std::memcpy(line, blank_source, lead);
    std::memcpy(line + lead, text, n);
    write_text(stdout_handle, line);
}
