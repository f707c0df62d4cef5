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

void draw_banner();
void silence_standard_streams();
// text of at most 73 characters (a longer one is cut); the row is 11 + slot.
void show_message(const char* text, std::int16_t slot, std::uint16_t clear_block);
void clear_message_rows(std::int16_t first_row, std::int16_t count);
void write_centred_text(std::int16_t slot, const char* text);
