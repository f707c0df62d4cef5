#include "platform/host/media/fat/format.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/host/services/clock.h"
#include "platform/host/media/fat/directory.h"
#include "platform/host/media/fat/fat_table.h"
#include "platform/host/media/fat/short_name.h"

namespace zavhost::fat {
namespace {

struct DisketteLayout {
    std::uint32_t kib;
    std::uint8_t media;
    std::uint32_t sectors_per_track;
    std::uint32_t sectors_per_cluster;
    std::uint32_t root_entries;
    std::uint32_t fat_sectors;
};

// Two heads, one reserved sector and two FATs on all of them.
constexpr DisketteLayout diskettes[] = {
    {360, 0xFD, 9, 2, 112, 2},
    {720, 0xF9, 9, 2, 112, 3},
    {1200, 0xF9, 15, 1, 224, 7},
    {1440, 0xF0, 18, 1, 224, 9},
    {2880, 0xF0, 36, 2, 224, 9},
};

constexpr std::uint32_t sector_bytes = 512;

// Puts a cluster's entry into a FAT held whole in memory; *offset gets the
// place of its first byte. False for a cluster past the table's end.
bool put_fat_entry(std::vector<std::uint8_t>& fat, FatType type, std::uint32_t cluster, std::uint32_t value,
                   std::size_t* offset_out) {
    std::size_t offset = type == FatType::fat16 ? std::size_t{cluster} * 2 : cluster + cluster / 2;
    if (offset + 1 >= fat.size()) return false;
    *offset_out = offset;
    if (type == FatType::fat16) {
        put16(fat.data() + offset, value);
    } else if (cluster & 1) {
        fat[offset] = static_cast<std::uint8_t>((fat[offset] & 0x0F) | ((value << 4) & 0xF0));
        fat[offset + 1] = static_cast<std::uint8_t>(value >> 4);
    } else {
        fat[offset] = static_cast<std::uint8_t>(value);
        fat[offset + 1] = static_cast<std::uint8_t>((fat[offset + 1] & 0xF0) | ((value >> 8) & 0x0F));
    }
    return true;
}

std::uint32_t root_sectors_of(const Layout& l) { return (l.root_entries * 32 + sector_bytes - 1) / sector_bytes; }

// The FAT size that covers the clusters left beside it, and those clusters.
// Grows until it is enough; each step only shrinks the data area.
bool size_fat(Layout* l, std::uint32_t entry_bits) {
    std::uint32_t fixed = l->reserved_sectors + root_sectors_of(*l);
    std::uint32_t fat = 1;
    for (int step = 0; step < 64; ++step) {
        std::uint64_t overhead = fixed + std::uint64_t{l->fat_count} * fat;
        if (overhead >= l->total_sectors) return false;
        std::uint32_t clusters = static_cast<std::uint32_t>((l->total_sectors - overhead) / l->sectors_per_cluster);
        std::uint64_t bytes = (std::uint64_t{clusters} + 2) * entry_bits / 8 + 1;
        auto needed = static_cast<std::uint32_t>((bytes + sector_bytes - 1) / sector_bytes);
        if (needed <= fat) {
            l->fat_sectors = fat;
            l->cluster_count = clusters;
            return true;
        }
        fat = needed;
    }
    return false;
}

// The smallest clusters that bring the type's cluster count below limit;
// false when none do, or when the count then falls below least (a volume
// too small for the type).
bool smallest_clusters(const Layout& base, FatType type, std::uint32_t least, std::uint32_t limit, Layout* out) {
    for (std::uint32_t spc = 1; spc <= 64; spc *= 2) {
        Layout l = base;
        l.sectors_per_cluster = spc;
        l.type = type;
        if (!size_fat(&l, type == FatType::fat12 ? 12 : 16)) return false;
        if (l.cluster_count >= limit) continue;
        if (l.cluster_count < least) return false;
        *out = l;
        return true;
    }
    return false;
}

ReturnCode hard_disk_layout(std::uint32_t sectors, Layout* out) {
    Layout base;
    base.total_sectors = sectors;
    base.heads = sectors <= 1024u * 16 * 63 ? 16 : 255;
    // FAT16 wherever its cluster count can be reached, FAT12 below.
    if (smallest_clusters(base, FatType::fat16, fat12_cluster_limit, fat16_cluster_limit, out)) return rc_ok;
    // At the very top even 32 KiB clusters are too many: the volume stops at
    // the last cluster FAT16 can count and the rest of the image stays unused.
    {
        Layout l = base;
        l.sectors_per_cluster = 64;
        l.type = FatType::fat16;
        if (size_fat(&l, 16) && l.cluster_count >= fat16_cluster_limit) {
            l.cluster_count = fat16_cluster_limit - 1;
            l.fat_sectors = ((l.cluster_count + 2) * 2 + sector_bytes - 1) / sector_bytes;
            l.total_sectors = l.reserved_sectors + l.fat_count * l.fat_sectors + root_sectors_of(l) +
                              l.cluster_count * l.sectors_per_cluster;
            *out = l;
            return rc_ok;
        }
    }
    if (smallest_clusters(base, FatType::fat12, 1, fat12_cluster_limit, out)) return rc_ok;
    return rc_invalid_parameter;
}

}  // namespace

ReturnCode choose_layout(std::uint64_t image_bytes, Layout* layout) {
    if (image_bytes < smallest_image || image_bytes > largest_image) return rc_invalid_parameter;
    for (const DisketteLayout& d : diskettes) {
        if (image_bytes != std::uint64_t{d.kib} * 1024) continue;
        Layout l;
        l.total_sectors = d.kib * 2;
        l.sectors_per_cluster = d.sectors_per_cluster;
        l.root_entries = d.root_entries;
        l.fat_sectors = d.fat_sectors;
        l.sectors_per_track = d.sectors_per_track;
        l.heads = 2;
        l.media = d.media;
        l.drive_number = 0x00;
        l.type = FatType::fat12;
        l.cluster_count = (l.total_sectors - 1 - 2 * l.fat_sectors - root_sectors_of(l)) / l.sectors_per_cluster;
        *layout = l;
        return rc_ok;
    }
    return hard_disk_layout(static_cast<std::uint32_t>(image_bytes / sector_bytes), layout);
}

ReturnCode choose_partition_layout(std::uint64_t partition_bytes, const Placement& placement, Layout* layout) {
    if (partition_bytes < smallest_image || partition_bytes > largest_image) return rc_invalid_parameter;
    ReturnCode rc = hard_disk_layout(static_cast<std::uint32_t>(partition_bytes / sector_bytes), layout);
    if (rc != rc_ok) return rc;
    layout->hidden_sectors = placement.first_sector;
    layout->sectors_per_track = placement.sectors_per_track;
    layout->heads = placement.heads;
    return rc_ok;
}

std::uint32_t new_serial_number() {
    ClockReading now = clock_now();
    // Seconds spread over the word, nanoseconds on top: volumes made one
    // right after the other still differ (a fixed clock has none, so the
    // same SOURCE_DATE_EPOCH gives the same number).
    return static_cast<std::uint32_t>(now.seconds) * 2654435761u ^ static_cast<std::uint32_t>(now.nanoseconds);
}

ReturnCode write_volume(SectorDevice& device, const Layout& l, const std::string& label, std::uint32_t serial,
                        const std::uint8_t* boot_sector_template) {
    ShortName text;
    bool no_label = false;
    ReturnCode rc = encode_label(label, &text, &no_label);
    if (rc != rc_ok) return rc;
    if (std::uint64_t{l.total_sectors} * sector_bytes > device.size()) return rc_invalid_parameter;

    const std::uint32_t root_start = l.reserved_sectors + l.fat_count * l.fat_sectors;
    const std::uint32_t data_start = root_start + root_sectors_of(l);
    // A new FAT is zeros but for its first two entries, in its first
    // sector. It is built whole (at most 128 KiB) only for the marks of
    // clusters the medium cannot hold, which an image never has.
    std::vector<std::uint8_t> first_fat_sector(sector_bytes, 0);
    first_fat_sector[0] = l.media;
    first_fat_sector[1] = first_fat_sector[2] = 0xFF;
    if (l.type == FatType::fat16) first_fat_sector[3] = 0xFF;
    std::vector<std::uint8_t> fat;
    auto write_fat_sector = [&](std::uint32_t index) {
        ReturnCode result = rc_ok;
        for (std::uint32_t f = 0; f < l.fat_count && result == rc_ok; ++f)
            result = device.write(std::uint64_t{l.reserved_sectors + f * l.fat_sectors + index} * sector_bytes,
                                  fat.data() + std::size_t{index} * sector_bytes, sector_bytes);
        return result;
    };

    // The old boot sector goes first: a format that ends half way (a break
    // in the surface scan, a failed write) leaves no volume at all rather
    // than the old record over a new table. Then everything before the data
    // area, in large pieces: reserved sectors, the FATs, the root with the
    // label's entry. Most pieces of a fixed disk's tables are zeros alone.
    std::vector<std::uint8_t> sector(sector_bytes, 0);
    rc = device.write(0, sector.data(), sector.size());
    const RawEntry label_entry = make_entry(text, attr_volume_label, 0);
    // A diskette's area is one piece; a fixed disk's pieces of zeros alone
    // go as one stretch.
    constexpr std::uint32_t piece_sectors = 32;
    std::vector<std::uint8_t> piece(std::size_t{std::min(piece_sectors, data_start)} * sector_bytes);
    std::uint32_t zeros_from = 1;  // the first sector of zeros not written yet
    for (std::uint32_t first = 1; first < data_start && rc == rc_ok; first += piece_sectors) {
        const std::uint32_t count = std::min(piece_sectors, data_start - first);
        std::fill(piece.begin(), piece.end(), 0);
        bool zeros = true;
        for (std::uint32_t at = first; at < first + count; ++at) {
            std::uint8_t* into = piece.data() + std::size_t{at - first} * sector_bytes;
            if (at >= l.reserved_sectors && at < root_start && (at - l.reserved_sectors) % l.fat_sectors == 0) {
                std::memcpy(into, first_fat_sector.data(), sector_bytes);
                zeros = false;
            } else if (at == root_start && !no_label) {
                std::memcpy(into, label_entry.data(), label_entry.size());
                zeros = false;
            }
        }
        if (zeros && first + count < data_start) continue;
        if (zeros_from < first + (zeros ? count : 0))
            rc = device.write_zeros(std::uint64_t{zeros_from} * sector_bytes,
                                    std::size_t{first + (zeros ? count : 0) - zeros_from} * sector_bytes);
        if (rc == rc_ok && !zeros)
            rc = device.write(std::uint64_t{first} * sector_bytes, piece.data(), std::size_t{count} * sector_bytes);
        zeros_from = first + count;
    }
    if (rc != rc_ok) return rc;
    // On a real drive that area must hold before the surface is scanned: a
    // diskette that was never formatted fails here, at once.
    rc = device.verify_written();
    if (rc != rc_ok) return rc;

    // Clusters the medium cannot read are marked bad, so no file is ever
    // written into them.
    std::vector<std::uint32_t> unreadable;
    rc = device.find_unreadable(std::uint64_t{data_start} * sector_bytes, l.sectors_per_cluster * sector_bytes,
                                l.cluster_count, &unreadable);
    if (rc != rc_ok) return rc;
    if (!unreadable.empty()) {
        fat.assign(std::size_t{l.fat_sectors} * sector_bytes, 0);
        std::memcpy(fat.data(), first_fat_sector.data(), sector_bytes);
    }
    std::vector<bool> changed(l.fat_sectors, false);
    for (std::uint32_t index : unreadable) {
        std::size_t offset = 0;
        if (index >= l.cluster_count || !put_fat_entry(fat, l.type, index + 2, bad_cluster_mark(l.type), &offset))
            continue;
        changed[offset / sector_bytes] = true;
        changed[(offset + 1) / sector_bytes] = true;  // a FAT12 entry may end in the next sector
    }
    for (std::uint32_t s = 0; s < l.fat_sectors && rc == rc_ok; ++s)
        if (changed[s]) rc = write_fat_sector(s);
    if (rc != rc_ok) return rc;

    // The boot record last: until it is written the medium holds no volume.
    std::memcpy(sector.data(), boot_sector_template, sector_bytes);
    std::uint8_t* s = sector.data();
    std::memcpy(s + bpb::oem_name, "ZAVHOST ", 8);
    put16(s + bpb::bytes_per_sector, sector_bytes);
    s[bpb::sectors_per_cluster] = static_cast<std::uint8_t>(l.sectors_per_cluster);
    put16(s + bpb::reserved_sectors, l.reserved_sectors);
    s[bpb::fat_count] = static_cast<std::uint8_t>(l.fat_count);
    put16(s + bpb::root_entries, l.root_entries);
    put16(s + bpb::total_sectors16, l.total_sectors < 65536 ? l.total_sectors : 0);
    s[bpb::media] = l.media;
    put16(s + bpb::fat_sectors, l.fat_sectors);
    put16(s + bpb::sectors_per_track, l.sectors_per_track);
    put16(s + bpb::heads, l.heads);
    put32(s + bpb::hidden_sectors, l.hidden_sectors);
    put32(s + bpb::total_sectors32, l.total_sectors < 65536 ? 0 : l.total_sectors);
    s[bpb::drive_number] = l.drive_number;
    s[bpb::drive_number + 1] = 0;
    s[bpb::extended_signature] = bpb::extended_signature_value;
    put32(s + bpb::serial_number, serial);
    put_label_field(s, text, no_label);
    std::memcpy(s + bpb::file_system_type, l.type == FatType::fat12 ? "FAT12   " : "FAT16   ", 8);
    s[bpb::signature] = 0x55;
    s[bpb::signature + 1] = 0xAA;
    return device.write(0, s, sector_bytes);
}

}  // namespace zavhost::fat
