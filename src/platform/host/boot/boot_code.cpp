#include "platform/host/boot/boot_code.h"

#include "platform/host/boot/boot_sector_bytes.h"

namespace zavhost {
const std::uint8_t* boot_sector_template() { return boot_sector_bytes; }
}  // namespace zavhost
