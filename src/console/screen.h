// The framed screen: the banner box, its message area and the silenced
// standard streams.
#pragma once

#include <cstdint>

// Rows of the framed display.
inline constexpr std::int16_t banner_top_row = 3;
inline constexpr std::int16_t message_area_first_row = 8;
inline constexpr std::int16_t message_area_rows = 11;
inline constexpr std::int16_t message_base_row = 11;  // row of slot 0
inline constexpr std::int16_t message_column = 3;
inline constexpr std::int16_t message_width = 73;
inline constexpr std::uint16_t final_cursor_row = 21;

// A line of a double-line box: `indent` blanks, the left edge, `inner`
// cells, the right edge and a line end.
struct BoxShape {
    int indent;
    int inner;
};
inline constexpr BoxShape banner_box{2, message_width};

enum class BoxLine { top, text, bottom };

// In place of the index of a text's first character: the text centred.
inline constexpr int box_centred = -1;

// Composes one line of the box into line. A text line holds text from the
// index `first` of the line on, or centred; a text wider than the box is
// cut to it, and one that would pass the right edge is moved left.
void compose_box_line(char (&line)[80], BoxShape shape, BoxLine kind, const char* text = "",
                      int first = box_centred);

void draw_banner();
void silence_standard_streams();
// text of at most 73 characters (a longer one is cut); the row is 11 + slot.
void show_message(const char* text, std::int16_t slot, std::uint16_t clear_block);
void clear_message_rows(std::int16_t first_row, std::int16_t count);
void write_centred_text(std::int16_t slot, const char* text);
