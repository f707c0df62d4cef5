#include "console/screen.h"

#include <cstring>

#include "console/texts.h"
#include "driver/run_context.h"
#include "platform/zav.h"
#include "runtime/format.h"
#include "runtime/std_streams.h"

namespace {

bool streams_silenced = false;

// Column 0 of the centred notices in the banner.
inline constexpr int centred = 0;

struct BannerRow {
    const char* text;
    int first_column;  // screen column of the text's first character, or centred
};

// A box row: two blanks, the left edge, 73 inner cells, the right edge, a line end.
void compose_box_row(char (&row)[80], char left, char fill, char right) {
    std::memset(row, 0, sizeof row);
    row[0] = ' ';
    row[1] = ' ';
    row[2] = left;
    std::memset(row + 3, fill, message_width);
    row[3 + message_width] = right;
    row[4 + message_width] = '\n';
}

void compose_text_row(char (&row)[80], const char* text, int first_column) {
    compose_box_row(row, box_vertical, ' ', box_vertical);
    std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(message_width)) n = message_width;
    std::size_t lead = first_column == centred ? (message_width - n) / 2 : static_cast<std::size_t>(first_column - 3);
    if (lead + n > static_cast<std::size_t>(message_width)) lead = message_width - n;
    std::memcpy(row + 3 + lead, text, n);
}

}  // namespace

void draw_banner() {
    ScreenCell cell{' ', 0x07};
    vio_read_cell(1, 1, &cell);
    cell.character = ' ';
    vio_scroll_up(0, 0, 0xFFFF, 0xFFFF, 0xFFFF, &cell);
    vio_set_cursor(banner_top_row, 0);

    char version[16];
    format_text(version, sizeof version, text_version_format, program_version);
    const BannerRow text_rows[] = {
        {text_banner_title, 22},
        {version, 32},
        {text_rights_notice, centred},
        {text_ownership_notice, centred},
    };

    char row[80];
    compose_box_row(row, box_top_left, box_horizontal, box_top_right);
    write_text(stdout_handle, row);
    for (const BannerRow& r : text_rows) {
        compose_text_row(row, r.text, r.first_column);
        write_text(stdout_handle, row);
    }
    for (int i = 0; i < message_area_rows; ++i) write_text(stdout_handle, framed_blank_row);
    compose_box_row(row, box_bottom_left, box_horizontal, box_bottom_right);
    write_text(stdout_handle, row);
}

void silence_standard_streams() {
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
    std::memcpy(line, blank_source, lead);
    std::memcpy(line + lead, text, n);
    write_text(stdout_handle, line);
}
