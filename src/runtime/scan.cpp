/*
 * Cuts words, values and names out of a configuration line. Each scan finds its bounds with
 * strcspn or the two skip helpers and builds a string from them, so no length limit applies. A
 * part that is absent gives an empty string, not an error.
 */
#include "runtime/scan.h"

#include <cstring>

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

const char* skip_white_space(const char* p) {
    while (*p != '\0' && is_white_space(*p)) ++p;
    return p;
}

const char* skip_word(const char* p) {
    while (*p != '\0' && !is_white_space(*p)) ++p;
    return p;
}

}  // namespace

char upper_letter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string scan_value_to_comma(const char* text) {
    return std::string(text, std::strcspn(text, ",\n"));
}

std::string scan_word(const char* text) {
    const char* word = skip_white_space(text);
    return std::string(word, skip_word(word));
}

std::string scan_text_after_first_word(const char* line) {
    std::string rest(skip_word(skip_white_space(line)));
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    return rest;
}

std::vector<std::string> scan_video_handler_names(const char* line) {
    std::vector<std::string> names(1);
    // %*[^(] needs at least one character before the "(".
    const char* open = std::strchr(line, '(');
    if (open == nullptr || open == line) return names;
    const char* p = open + 1;
    std::size_t first = std::strcspn(p, ",)");
    if (first == 0) return names;
    names[0].assign(p, first);
    p += first;
    if (*p != ',') return names;
    ++p;
    std::size_t second = std::strcspn(p, ")");
    const char* end = p + second;
    // Splits the second field at its commas and drops empty pieces: "(A,B,,C)" gives "A" from the
    // first field, then "B" and "C". Without a ")" the field runs to the end of the text.
    while (p < end) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
        const char* name_end = comma != nullptr ? comma : end;
        if (name_end > p) names.emplace_back(p, name_end);
        p = comma != nullptr ? comma + 1 : end;
    }
    return names;
}
