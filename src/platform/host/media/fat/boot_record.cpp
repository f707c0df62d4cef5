#include "platform/host/media/fat/boot_record.h"

#include <cstring>

namespace zavhost::fat {
namespace {

constexpr char no_label_text[] = "NO NAME    ";

bool valid_sector_size(std::uint32_t n) { return n == 512 || n == 1024 || n == 2048 || n == 4096; }
bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }
bool valid_media(std::uint8_t media) { return media == 0xF0 || media >= 0xF8; }

constexpr std::uint32_t root_entry_group = 16;

bool names_other_type(const std::uint8_t* s, FatType type) {
    if (s[bpb::extended_signature] != bpb::extended_signature_value) return false;
    const char* named = reinterpret_cast<const char*>(s + bpb::file_system_type);
    return std::memcmp(named, type == FatType::fat12 ? "FAT16   " : "FAT12   ", 8) == 0;
}

// Whether the record means to describe a FAT12/FAT16 volume at all: the
// extended block names the file system, or the old block's fields look like
// one. An MBR, a FAT32 or a foreign boot sector does not.
bool claims_fat(const std::uint8_t* s) {
    if (s[bpb::extended_signature] == bpb::extended_signature_value || s[bpb::extended_signature] == 0x28) {
        const char* type = reinterpret_cast<const char*>(s + bpb::file_system_type);
        if (std::memcmp(type, "FAT12   ", 8) == 0 || std::memcmp(type, "FAT16   ", 8) == 0 ||
            std::memcmp(type, "FAT     ", 8) == 0)
            return true;
    }
    if (get16(s + bpb::fat_sectors) == 0) return false;  // FAT32 keeps its FAT size elsewhere
    std::uint8_t fats = s[bpb::fat_count];
    return valid_sector_size(get16(s + bpb::bytes_per_sector)) && valid_media(s[bpb::media]) && (fats == 1 || fats == 2);
}

}  // namespace

void put_label_field(std::uint8_t* sector, const ShortName& label, bool empty) {
    std::uint8_t* field = sector + bpb::volume_label;
    if (empty) {
        std::memcpy(field, no_label_text, label.size());
        return;
    }
    std::memcpy(field, label.data(), label.size());
    // The entry's 0x05 stands for a first byte of 0xE5; the record holds the byte itself.
    if (field[0] == 0x05) field[0] = 0xE5;
}

BootKind inspect_boot_sector(const std::uint8_t* s, std::uint64_t image_bytes, Geometry* out) {
    if (image_bytes < 512 || s[bpb::signature] != 0x55 || s[bpb::signature + 1] != 0xAA) return BootKind::blank;
    if (!claims_fat(s)) return BootKind::foreign;

    Geometry g;
    g.bytes_per_sector = get16(s + bpb::bytes_per_sector);
    g.sectors_per_cluster = s[bpb::sectors_per_cluster];
    g.reserved_sectors = get16(s + bpb::reserved_sectors);
    g.fat_count = s[bpb::fat_count];
    g.root_entries = get16(s + bpb::root_entries);
    g.total_sectors = get16(s + bpb::total_sectors16);
    if (g.total_sectors == 0) g.total_sectors = get32(s + bpb::total_sectors32);
    g.fat_sectors = get16(s + bpb::fat_sectors);
    g.media = s[bpb::media];
    g.has_label_field = s[bpb::extended_signature] == bpb::extended_signature_value;

    // The root directory comes in whole groups of 16 entries (512 bytes),
    // whatever the sector size: formatters round it so, and the last
    // sector of a root on larger sectors may hold unused room.
    if (!valid_sector_size(g.bytes_per_sector) || !power_of_two(g.sectors_per_cluster) || g.reserved_sectors == 0 ||
        g.fat_count == 0 || g.fat_count > 4 || g.root_entries == 0 || g.root_entries % root_entry_group != 0 ||
        g.fat_sectors == 0 || g.total_sectors == 0 || !valid_media(g.media))
        return BootKind::corrupt;
    g.cluster_bytes = g.bytes_per_sector * g.sectors_per_cluster;
    if (std::uint64_t{g.total_sectors} * g.bytes_per_sector > image_bytes) return BootKind::corrupt;

    // 64-bit sums: a corrupt block must not wrap round into something plausible.
    std::uint64_t fat_start = g.reserved_sectors;
    std::uint64_t root_start = fat_start + std::uint64_t{g.fat_count} * g.fat_sectors;
    std::uint64_t root_sectors = (std::uint64_t{g.root_entries} * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
    std::uint64_t data_start = root_start + root_sectors;
    if (data_start >= g.total_sectors) return BootKind::corrupt;  // FAT or root directory past the end
    g.fat_start = static_cast<std::uint32_t>(fat_start);
    g.root_start = static_cast<std::uint32_t>(root_start);
    g.root_sectors = static_cast<std::uint32_t>(root_sectors);
    g.data_start = static_cast<std::uint32_t>(data_start);
    g.cluster_count = (g.total_sectors - g.data_start) / g.sectors_per_cluster;
    if (g.cluster_count == 0 || g.cluster_count >= fat16_cluster_limit) return BootKind::corrupt;
    g.type = g.cluster_count < fat12_cluster_limit ? FatType::fat12 : FatType::fat16;
    // The count decides the entry width; a record that names the other
    // width would have every other reader take the table differently.
    if (names_other_type(s, g.type)) return BootKind::corrupt;

    // The FAT must hold an entry for every cluster, or its last entries would
    // lie in the next copy or the root directory.
    std::uint64_t entries = std::uint64_t{g.cluster_count} + 2;
    std::uint64_t fat_bytes_needed = g.type == FatType::fat12 ? (entries * 3 + 1) / 2 : entries * 2;
    if (fat_bytes_needed > std::uint64_t{g.fat_sectors} * g.bytes_per_sector) return BootKind::corrupt;

    *out = g;
    return BootKind::fat;
}

bool fat_head_matches(const std::uint8_t* head, const Geometry& g) {
    if (g.type == FatType::fat12) {
        std::uint32_t first = head[0] | ((head[1] & 0x0Fu) << 8);
        std::uint32_t second = (head[1] >> 4) | (std::uint32_t{head[2]} << 4);
        return first == (0xF00u | g.media) && second >= 0xFF8;
    }
    std::uint32_t first = get16(head);
    // The two top bits of the second entry say "shut down cleanly" and "no
    // disk error"; a volume may carry either state of each.
    std::uint32_t second = get16(head + 2) | 0xC000u;
    return first == (0xFF00u | g.media) && second >= 0xFFF8;
}

}  // namespace zavhost::fat
