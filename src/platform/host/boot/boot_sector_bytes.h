// The assembled boot records, compiled in from the build's own nasm output.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>

namespace zavhost {
inline constexpr std::size_t boot_sector_size = 512;
extern const std::uint8_t boot_sector_bytes[boot_sector_size];        // boot.asm
extern const std::uint8_t non_system_sector_bytes[boot_sector_size];  // non_system.asm
extern const std::uint8_t mbr_sector_bytes[boot_sector_size];         // mbr.asm
}  // namespace zavhost
