#include "platform/host/boot/boot_code.h"

#include "platform/host/boot/boot_sector_bytes.h"

namespace zavhost {
namespace {

// Low byte first, at any alignment: 0x00 0x02 gives 512.
unsigned get16(const std::uint8_t* s, unsigned at) { return s[at] | s[at + 1] << 8; }
std::uint32_t get32(const std::uint8_t* s, unsigned at) {
    return get16(s, at) | static_cast<std::uint32_t>(get16(s, at + 2)) << 16;
}

}  // namespace

const std::uint8_t* boot_sector_template() { return boot_sector_bytes; }
const std::uint8_t* non_system_sector_template() { return non_system_sector_bytes; }
const std::uint8_t* master_boot_template() { return mbr_sector_bytes; }

std::string system_boot_refusal(const std::uint8_t* s) {
    const unsigned bytes_per_sector = get16(s, 0x0B);
    const unsigned per_cluster = s[0x0D];
    const unsigned reserved = get16(s, 0x0E);
    const unsigned fats = s[0x10];
    const unsigned root_entries = get16(s, 0x11);
    const std::uint32_t total = get16(s, 0x13) != 0 ? get16(s, 0x13) : get32(s, 0x20);
    const unsigned fat_sectors = get16(s, 0x16);
    const unsigned per_track = get16(s, 0x18);
    const unsigned heads = get16(s, 0x1A);
    const std::uint32_t hidden = get32(s, 0x1C);

    if (bytes_per_sector != 512)
        return std::to_string(bytes_per_sector) + "-byte sectors, not 512";
    if (per_cluster == 0 || (per_cluster & (per_cluster - 1)) != 0 || reserved == 0 || fats == 0 ||
        fat_sectors == 0 || root_entries == 0 || total == 0)
        return "a parameter block that describes no FAT volume";
    if (root_entries > 32768) return "more than 32768 root directory entries";
    const std::uint32_t file_area = reserved + fats * fat_sectors + (root_entries * 32 + 511) / 512;
    if (file_area > 0xFFFF) return "a file area that begins beyond sector 65535";
    if (per_track == 0 || per_track > 63 || heads == 0 || heads > 256)
        return "a geometry of " + std::to_string(per_track) + " sectors a track and " + std::to_string(heads) +
               " heads, which the BIOS cannot read by";
    // The code reads a partition's sectors by CHS, from where it starts on
    // its disk: all of it must lie below cylinder 1024.
    const std::uint64_t last = std::uint64_t{hidden} + total - 1;
    if (hidden != 0 && last / (std::uint64_t{per_track} * heads) > 1023)
        return "a partition that ends past cylinder 1023, which the BIOS cannot reach by CHS";
    return "";
}

}  // namespace zavhost
