// The boot record: what its parameter block says about the volume, and
// whether that adds up. Nothing here trusts a field before checking it.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>

#include "platform/host/media/fat/short_name.h"

namespace zavhost::fat {

enum class FatType { fat12, fat16 };

// Cluster counts at which the FAT format changes entry width.
inline constexpr std::uint32_t fat12_cluster_limit = 4085;   // fewer: FAT12
inline constexpr std::uint32_t fat16_cluster_limit = 65525;  // fewer: FAT16

// Offsets in the boot sector.
namespace bpb {
inline constexpr unsigned oem_name = 3;
inline constexpr unsigned bytes_per_sector = 11;
inline constexpr unsigned sectors_per_cluster = 13;
inline constexpr unsigned reserved_sectors = 14;
inline constexpr unsigned fat_count = 16;
inline constexpr unsigned root_entries = 17;
inline constexpr unsigned total_sectors16 = 19;
inline constexpr unsigned media = 21;
inline constexpr unsigned fat_sectors = 22;
inline constexpr unsigned sectors_per_track = 24;
inline constexpr unsigned heads = 26;
inline constexpr unsigned hidden_sectors = 28;
inline constexpr unsigned total_sectors32 = 32;
inline constexpr unsigned drive_number = 36;
inline constexpr unsigned extended_signature = 38;
inline constexpr unsigned serial_number = 39;
inline constexpr unsigned volume_label = 43;
inline constexpr unsigned file_system_type = 54;
inline constexpr unsigned end = 62;  // the boot code starts here
inline constexpr unsigned signature = 510;
inline constexpr std::uint8_t extended_signature_value = 0x29;
}  // namespace bpb

struct Geometry {
    std::uint32_t bytes_per_sector = 512;
    std::uint32_t sectors_per_cluster = 1;
    std::uint32_t reserved_sectors = 1;
    std::uint32_t fat_count = 2;
    std::uint32_t root_entries = 0;
    std::uint32_t total_sectors = 0;
    std::uint32_t fat_sectors = 0;
    std::uint8_t media = 0;
    // Derived.
    std::uint32_t fat_start = 0;
    std::uint32_t root_start = 0;
    std::uint32_t root_sectors = 0;
    std::uint32_t data_start = 0;
    std::uint32_t cluster_count = 0;
    std::uint32_t cluster_bytes = 0;
    FatType type = FatType::fat12;
    bool has_label_field = false;  // an extended parameter block, with the label at 43
    // The FAT copy the volume is read by: the first whose head is sound,
    // as fsck.fat reads a volume whose first copy is damaged.
    std::uint32_t ruling_fat = 0;

    std::uint32_t last_cluster() const { return cluster_count + 1; }
    bool is_cluster(std::uint32_t c) const { return c >= 2 && c <= last_cluster(); }
    std::uint32_t cluster_sector(std::uint32_t c) const { return data_start + (c - 2) * sectors_per_cluster; }
    std::uint64_t cluster_offset(std::uint32_t c) const {
        return std::uint64_t{cluster_sector(c)} * bytes_per_sector;
    }
};

enum class BootKind {
    fat,      // a FAT12/FAT16 volume whose parameters add up
    blank,    // no boot signature
    foreign,  // a signature, but nothing that claims to be FAT12/FAT16
    corrupt,  // claims to be FAT, but the parameters do not add up
};

// sector: the first 512 bytes of the image; image_bytes: the image's size.
BootKind inspect_boot_sector(const std::uint8_t* sector, std::uint64_t image_bytes, Geometry* geometry);

// Whether a FAT copy's first two entries (the table's first 4 bytes)
// carry the record's media byte and the end marks, as on every volume a
// formatter made.
bool fat_head_matches(const std::uint8_t* head, const Geometry& geometry);

// The record's copy of the label (encode_label's result), or "NO NAME".
void put_label_field(std::uint8_t* sector, const ShortName& label, bool empty);

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

}  // namespace zavhost::fat
