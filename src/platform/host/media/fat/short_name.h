// 8.3 names as a directory entry holds them: eleven bytes, blank-padded.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <array>
#include <cstdint>
#include <string>

#include "platform/zav.h"

namespace zavhost::fat {

using ShortName = std::array<std::uint8_t, 11>;

// "CONFIG.SYS" -> "CONFIG  SYS"; upper-cases; rc_invalid_name for anything
// that is not a valid 8.3 name (too long, a wildcard, a second dot, "." ...).
ReturnCode encode_short_name(const std::string& name, ShortName* out);
// The entry's name as "NAME.EXT", upper-cased (others may store lower case).
std::string decode_short_name(const std::uint8_t* raw);
// Stored names are compared without regard to case: the stored side folded
// to capitals as encode_short_name gives them.
void fold_short_name(const std::uint8_t* stored, ShortName* folded);

// A volume label: at most 11 characters kept as given, blanks allowed inside;
// rc_invalid_name otherwise. An empty (or all-blank) label gives *empty.
ReturnCode encode_label(const std::string& label, ShortName* out, bool* empty);
std::string decode_label(const std::uint8_t* raw);

}  // namespace zavhost::fat
