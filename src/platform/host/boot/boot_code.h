// The two boot records: 512 bytes each with the 0x55 0xAA signature; bytes 3
// to 61 (the boot parameter block) are replaced by the volume's own.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <string>

namespace zavhost {

// The ZAV boot record, which KELPWARD.COM writes: it loads \ZAVLDR.
const std::uint8_t* boot_sector_template();

// The formatter's boot record: it shows that the volume is not a system
// disk and starts nothing.
const std::uint8_t* non_system_sector_template();

// The master boot record's code: its first 440 bytes go before a
// partitioned disk's signature and table, which stay the disk's.
const std::uint8_t* master_boot_template();

// Why the ZAV boot code cannot start the volume whose first sector this is
// (512 bytes), in a few words; empty when it can. It reads what the code
// reads: 512-byte sectors, 16-bit sums up to the file area, the root
// entries in a signed count, the geometry through the BIOS's CHS calls,
// from the hidden sectors on (where the volume starts on its disk), so a
// partition must end below cylinder 1024 of the block's geometry.
std::string system_boot_refusal(const std::uint8_t* boot_sector);

}  // namespace zavhost
