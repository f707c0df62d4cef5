#include "platform/host/boot/boot_code.h"

#include <array>

namespace zavhost {
namespace {
// Stand-in until the assembled sector exists: jump past the parameter block
// to cli; hlt.
std::array<std::uint8_t, 512> make_sector() {
    std::array<std::uint8_t, 512> s{};
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    s[0x3E] = 0xFA;
    s[0x3F] = 0xF4;
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}
const std::array<std::uint8_t, 512> sector = make_sector();
}  // namespace
const std::uint8_t* boot_sector_template() { return sector.data(); }
}  // namespace zavhost
