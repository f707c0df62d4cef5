// The boot sector that KELPWARD.COM writes: 512 bytes with the 0x55 0xAA
// signature; bytes 3 to 61 (the boot parameter block) are replaced by the
// volume's own when it is installed.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>

namespace zavhost {
const std::uint8_t* boot_sector_template();
}
