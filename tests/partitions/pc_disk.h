// A PC's hard disk as a test makes it: a master boot record written here,
// byte by byte, with primary partitions of the given types and extents, and
// their volumes laid by mkfs.fat (which needs -h beside --offset, or the
// volume says it starts at sector 0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pctest {

inline constexpr std::uint64_t sector_bytes = 512;

struct Entry {
    std::uint8_t type = 0x06;
    std::uint32_t first = 0;
    std::uint32_t sectors = 0;
    bool active = false;
    // CHS values by this geometry (16 heads, 63 sectors a track by default);
    // heads 0: the CHS bytes left zero, as some tools leave them.
    std::uint32_t heads = 16;
    std::uint32_t per_track = 63;
    std::uint64_t offset() const { return std::uint64_t{first} * sector_bytes; }
    std::uint64_t bytes() const { return std::uint64_t{sectors} * sector_bytes; }
};

// The first sector: no boot code, the four entries (empty past those
// given), the signature.
std::string mbr_sector(const std::vector<Entry>& entries);

// A sparse disk image of that size whose first sector is mbr_sector.
// Empty on success, else what went wrong.
std::string make_disk(const std::string& path, std::uint64_t bytes, const std::vector<Entry>& entries);

// mkfs.fat on the entry's extent, with its first sector as hidden sectors.
std::string mkfs_partition(const std::string& disk, const Entry& entry, const std::string& label,
                           const std::string& fat_bits = "16");

// "disk.img@@OFFSET" for mtools.
std::string mtools_at(const std::string& disk, const Entry& entry);

// The entry's extent copied out into a file of its own (fsck.fat takes no
// offset); empty on success.
std::string copy_out(const std::string& disk, const Entry& entry, const std::string& to);

}  // namespace pctest
