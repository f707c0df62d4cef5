/*
 * Reads the four-entry partition table in a disk's first sector and decides whether one entry may
 * hold a FAT volume. find_partition runs its checks in order, each assuming the earlier ones
 * passed: the number, then the sector as a whole, then the entry itself, then the entry against
 * its neighbours. The first failure returns its reason as text, and an empty string means success.
 * Only then is the caller's Partition filled, with byte offsets and a CHS geometry worked out from
 * the entry. PartitionDevice takes that result and shifts a volume's accesses to the partition's
 * place on the shared disk.
 */
#include "platform/host/media/fat/partition.h"

#include <cstdio>
#include <cstring>

#include "platform/host/media/fat/boot_record.h"
#include "platform/host/media/fat/format.h"

namespace zavhost::fat {
namespace {

constexpr std::uint8_t gpt_protective_type = 0xEE;
// A BIOS reaches cylinders 0 to 1023 through CHS.
constexpr std::uint32_t chs_cylinders = 1024;

struct Chs {
    std::uint32_t cylinder, head, sector;
};

// The sector byte's top two bits are bits 8 and 9 of the cylinder. FE FF FF gives head 254, sector
// 63 and cylinder 0xFF | 0x300 = 1023.
Chs decode_chs(const std::uint8_t* b) {
    return {b[2] | (static_cast<std::uint32_t>(b[1] & 0xC0) << 2), b[0], b[1] & 0x3Fu};
}

// Whether the CHS value names this sector under that geometry. Past what
// CHS reaches tools write cylinder 1023, which then agrees with anything.
bool chs_agrees(const std::uint8_t* bytes, std::uint64_t lba, std::uint32_t heads, std::uint32_t per_track) {
    Chs chs = decode_chs(bytes);
    if (lba >= std::uint64_t{chs_cylinders} * heads * per_track) return chs.cylinder == chs_cylinders - 1;
    // CHS sectors count from 1, hence the - 1. Bytes 01 01 00 (head 1, sector 1, cylinder 0) at 63
    // sectors a track name sector 63.
    return chs.sector >= 1 && chs.sector <= per_track && chs.head < heads &&
           (std::uint64_t{chs.cylinder} * heads + chs.head) * per_track + chs.sector - 1 == lba;
}

std::string hex_byte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

}  // namespace

PartitionEntry partition_entry(const std::uint8_t* s, int number) {
    // Entry 1 starts at byte 446 and entry 4 at 494, ending where the signature begins at 510. The
    // number must already be 1 to 4.
    const std::uint8_t* e = s + mbr_table_offset + mbr_entry_bytes * static_cast<std::size_t>(number - 1);
    PartitionEntry entry;
    entry.boot_flag = e[0];
    std::memcpy(entry.chs_first, e + 1, 3);
    entry.type = e[4];
    std::memcpy(entry.chs_last, e + 5, 3);
    entry.first_sector = get32(e + 8);
    entry.sectors = get32(e + 12);
    return entry;
}

std::string mbr_refusal(const std::uint8_t* s, std::size_t length, std::uint64_t disk_bytes) {
    if (length < disk_sector_bytes || s[510] != 0x55 || s[511] != 0xAA)
        return "the disk holds no master boot record (no 0x55 0xAA signature in its first sector)";
    if (length >= disk_start_bytes && std::memcmp(s + disk_sector_bytes, "EFI PART", 8) == 0)
        return "the disk holds a GPT partition table, not an MBR one";
    for (int n = 1; n <= 4; ++n)
        if (partition_entry(s, n).type == gpt_protective_type) return "the disk holds a GPT partition table, not an MBR one";
    // A FAT boot sector carries the same signature, so this comes before the flag check, which
    // would give a vaguer reason for it.
    Geometry whole;
    if (inspect_boot_sector(s, disk_bytes, &whole) == BootKind::fat)
        return "the disk is one FAT volume, with no partition table";
    for (int n = 1; n <= 4; ++n) {
        std::uint8_t flag = partition_entry(s, n).boot_flag;
        if (flag != 0x00 && flag != 0x80)
            return "the disk holds no master boot record (the entries of its first sector are no partition table)";
    }
    return "";
}

bool fat_partition_type(std::uint8_t type) { return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E; }

void partition_geometry(const PartitionEntry& e, std::uint64_t disk_bytes, std::uint32_t* per_track,
                        std::uint32_t* heads) {
    // Needs a non-empty entry: zero sectors would put the last one before the first.
    const std::uint64_t last = std::uint64_t{e.first_sector} + e.sectors - 1;
    const Chs end = decode_chs(e.chs_last);
    // The entry's own end comes first, since partitions commonly end on a cylinder boundary: end
    // head 15, sector 63 suggests 16 heads of 63.
    const std::uint32_t candidates[][2] = {
        {end.head + 1, end.sector}, {255, 63}, {16, 63}, {32, 63}, {64, 63}, {128, 63}, {240, 63}};
    for (const auto& c : candidates) {
        const std::uint32_t h = c[0], s = c[1];
        if (h == 0 || h > 256 || s == 0 || s > 63) continue;
        // The first sector must be within CHS reach for its value to say anything.
        if (e.first_sector >= std::uint64_t{chs_cylinders} * h * s) continue;
        // Both ends must agree, as one alone proves little: sector 63 written as head 1, sector 1
        // fits every head count here above 1.
        if (chs_agrees(e.chs_first, e.first_sector, h, s) && chs_agrees(e.chs_last, last, h, s)) {
            *heads = h;
            *per_track = s;
            return;
        }
    }
    // The BIOS's translation: as few heads as keep the cylinders to 1024.
    const std::uint64_t sectors = disk_bytes / disk_sector_bytes;
    *per_track = 63;
    *heads = 255;
    // 16 heads reach 1024 * 16 * 63 = 1032192 sectors, so a disk of 2000000 gets 32. Past 8257536
    // sectors the 255 set above stays.
    for (std::uint32_t h : {16u, 32u, 64u, 128u}) {
        if (sectors <= std::uint64_t{chs_cylinders} * h * 63) {
            *heads = h;
            return;
        }
    }
}

std::string find_partition(const std::uint8_t* start, std::size_t length, std::uint64_t disk_bytes, int number,
                           Partition* partition) {
    if (number < 1 || number > 4) return "it is no primary partition (1 to 4)";
    if (std::string why = mbr_refusal(start, length, disk_bytes); !why.empty()) return why;
    const PartitionEntry e = partition_entry(start, number);
    if (e.empty()) return "the entry is empty";
    if (!fat_partition_type(e.type))
        return "it is of type " + hex_byte(e.type) +
               ", another file system (a drive needs FAT12 or FAT16: type 0x01, 0x04, 0x06 or 0x0E)";
    if (e.first_sector == 0) return "it begins at sector 0, over the master boot record";
    const std::uint64_t disk_sectors = disk_bytes / disk_sector_bytes;
    // Summed in 64 bits, as two 32-bit fields could wrap and pass the check. The end is exclusive.
    const std::uint64_t end = std::uint64_t{e.first_sector} + e.sectors;
    if (end > disk_sectors)
        return "it runs past the end of the disk (sectors " + std::to_string(e.first_sector) + " to " +
               std::to_string(end - 1) + ", the disk has " + std::to_string(disk_sectors) + ")";
    for (int other = 1; other <= 4; ++other) {
        if (other == number) continue;
        const PartitionEntry o = partition_entry(start, other);
        if (o.empty()) continue;
        const std::uint64_t o_end = std::uint64_t{o.first_sector} + o.sectors;
        // Half-open ranges: a partition starting exactly where another ends does not overlap it.
        // Neighbours of any type count.
        if (o.first_sector < end && e.first_sector < o_end)
            return "it overlaps partition " + std::to_string(other) + " (sectors " + std::to_string(o.first_sector) +
                   " to " + std::to_string(o_end - 1) + ")";
    }
    if (std::uint64_t{e.sectors} * disk_sector_bytes > largest_image)
        return "it is larger than 2 GB, the largest volume the formatter makes";
    partition->number = number;
    partition->entry = e;
    partition->offset = std::uint64_t{e.first_sector} * disk_sector_bytes;
    partition->bytes = std::uint64_t{e.sectors} * disk_sector_bytes;
    partition_geometry(e, disk_bytes, &partition->sectors_per_track, &partition->heads);
    return "";
}

// The base is initialised before disk_, so read_only() is asked while the pointer still holds the
// disk, before the move empties it.
PartitionDevice::PartitionDevice(std::shared_ptr<SectorDevice> disk, const Partition& partition)
    : SectorDevice(partition.bytes, disk->read_only()), disk_(std::move(disk)), partition_(partition) {}

Placement PartitionDevice::placement() const {
    return {partition_.entry.first_sector, partition_.sectors_per_track, partition_.heads};
}

}  // namespace zavhost::fat
