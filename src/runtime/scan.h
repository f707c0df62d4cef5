// The character tests of the program and the scans that the configuration
// rules make on a line, each giving whole values however long the line is.
#pragma once

#include <string>
#include <vector>

// Blank, tab, line end, vertical tab, form feed, carriage return.
bool is_white_space(char c);
// The letters a to z as A to Z; every other byte as it is.
char upper_letter(char c);

// "%[^,],%*s": the characters up to, not including, the next comma, and
// never past the line end, so that a statement without its comma still
// stands on one line. Empty when the text begins with a comma.
std::string scan_value_to_comma(const char* text);

// "%s": white space skipped, then the run of characters up to the next
// white space. Also the first word of a statement.
std::string scan_word(const char* text);

// The text after the first word, without the line end that ends the line;
// its leading blanks are kept.
std::string scan_text_after_first_word(const char* line);

// The video-handler list "%*[^(](%[^,)],%[^)])": the first entry is always
// there, the first name (empty when the scan does not reach it); each further
// entry is a non-empty name of those the second field lists, the field being
// split at its commas.
std::vector<std::string> scan_video_handler_names(const char* line);
