// The small text steps that the host's readers share: the machine file, the
// fault list, the key script and the tools' arguments. Inline, so that the
// parts built on their own (the key decoder) need nothing else of the host.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>
#include <string_view>
#include <vector>

namespace zavhost {

inline std::string trimmed(std::string_view text, std::string_view blanks = " \t") {
    std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return "";
    std::size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

inline std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

inline std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The words of a line, split at any of the blanks.
inline std::vector<std::string> split_words(std::string_view text, std::string_view blanks = " \t") {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t begin = text.find_first_not_of(blanks, pos);
        if (begin == std::string_view::npos) break;
        std::size_t end = text.find_first_of(blanks, begin);
        if (end == std::string_view::npos) end = text.size();
        words.emplace_back(text.substr(begin, end - begin));
        pos = end;
    }
    return words;
}

// "A:" for a drive letter, "?:" for none: how drives are named in the trace
// and in the host's messages.
inline std::string drive_text(char letter) { return letter == 0 ? std::string("?:") : std::string{letter, ':'}; }

// A whole drive, "A:" in either case; *letter gets the capital.
inline bool drive_word(std::string_view word, char* letter) {
    if (word.size() != 2 || word[1] != ':') return false;
    char c = word[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return false;
    *letter = c;
    return true;
}

}  // namespace zavhost
