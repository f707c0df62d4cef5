// Directories: the fixed root region and cluster-chained subdirectories,
// walked one 32-byte entry at a time. Long-name entries are read past (and
// erased with the entry they belong to), never written.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <array>
#include <climits>
#include <cstdint>

#include "platform/host/media/fat/fs.h"
#include "platform/host/media/fat/short_name.h"

namespace zavhost::fat {

inline constexpr std::uint32_t entry_bytes = 32;
inline constexpr std::uint32_t root_directory = 0;  // the "cluster" of the root
inline constexpr std::uint8_t attr_long_name = 0x0F;
inline constexpr std::uint8_t attr_volume_label = 0x08;
inline constexpr std::uint8_t attr_directory = 0x10;
inline constexpr std::uint8_t attr_archive = 0x20;
inline constexpr std::uint8_t entry_deleted = 0xE5;

namespace entry {
inline constexpr unsigned attributes = 11;
inline constexpr unsigned case_flags = 12;
inline constexpr unsigned create_tenths = 13;
inline constexpr unsigned create_time = 14;
inline constexpr unsigned create_date = 16;
inline constexpr unsigned access_date = 18;
inline constexpr unsigned cluster_high = 20;
inline constexpr unsigned write_time = 22;
inline constexpr unsigned write_date = 24;
inline constexpr unsigned first_cluster = 26;
inline constexpr unsigned size = 28;
}  // namespace entry

using RawEntry = std::array<std::uint8_t, entry_bytes>;

struct EntryPos {
    std::uint32_t sector = 0;
    std::uint32_t offset = 0;  // bytes into the sector
    bool operator==(const EntryPos&) const = default;
};

struct Found {
    EntryPos pos;
    RawEntry raw{};
    // The long-name parts just before the entry, erased along with it.
    std::array<EntryPos, 20> long_parts{};
    std::uint32_t long_count = 0;
};

inline std::uint8_t entry_attributes(const RawEntry& e) { return e[entry::attributes]; }
inline bool entry_is_directory(const RawEntry& e) { return (e[entry::attributes] & attr_directory) != 0; }
inline std::uint32_t entry_cluster(const RawEntry& e) { return get16(e.data() + entry::first_cluster); }
inline std::uint32_t entry_size(const RawEntry& e) { return get32(e.data() + entry::size); }
inline void set_entry_cluster(RawEntry& e, std::uint32_t c) { put16(e.data() + entry::first_cluster, c); }
inline void set_entry_size(RawEntry& e, std::uint32_t n) { put32(e.data() + entry::size, n); }

// A new entry stamped with the system's clock (local time).
RawEntry make_entry(const ShortName& name, std::uint8_t attributes, std::uint32_t cluster);
inline constexpr std::int64_t no_kept_time = INT64_MIN;
// Sets the time of last access to now, and of last writing to now or, for a
// copy, to the time it keeps (seconds since 1970).
void stamp_written(RawEntry& e, std::int64_t kept_write_time = no_kept_time);
// The time of last writing, in seconds since 1970 (the entry holds local time).
std::int64_t entry_write_time(const RawEntry& e);

// Walks every slot of a directory, used or not, to the end of its space.
class DirCursor {
public:
    DirCursor(Fs& fs, std::uint32_t directory);
    ReturnCode next(EntryPos* pos, RawEntry* raw, bool* done);
    // The rest of the next sector's slots at once, as many as the walk
    // still takes: *data points at the first (good until the next call on
    // the sector cache), *slots says how many.
    ReturnCode next_slots(const std::uint8_t** data, std::uint32_t* slots, bool* done);
    // For a subdirectory: its last cluster, once the cursor is done.
    std::uint32_t cluster() const { return walker_.cluster(); }
    std::uint32_t slots_seen() const { return seen_; }

private:
    // Past the end of the sector read: into the next one, or *done at the
    // end of the directory's space.
    ReturnCode next_sector(bool* done);
    // Slots the walk may still take: the root's entries, a directory's bound.
    std::uint32_t slots_left() const;

    Fs& fs_;
    bool root_;
    ChainWalker walker_;
    std::uint32_t sector_;            // the sector being read
    std::uint32_t sector_index_ = 0;  // in the root region, or in the cluster
    std::uint32_t offset_ = 0;
    std::uint32_t seen_ = 0;
    bool broken_ = false;  // a subdirectory whose first cluster is not one
};

// rc_file_not_found when no entry has the name (labels and long names are
// never matched).
ReturnCode find_entry(Fs& fs, std::uint32_t directory, const ShortName& name, Found* found);
// The root's volume-label entry; *present false when there is none.
ReturnCode find_label_entry(Fs& fs, Found* found, bool* present);
// A free slot for the entry; a full subdirectory grows by a cluster, a full
// root directory is rc_disk_full.
ReturnCode add_entry(Fs& fs, std::uint32_t directory, const RawEntry& raw, EntryPos* pos);
ReturnCode write_entry(Fs& fs, const EntryPos& pos, const RawEntry& raw);
// Marks the entry and its long-name parts deleted.
ReturnCode erase_entry(Fs& fs, const Found& found);
// Nothing but "." and "..".
ReturnCode directory_is_empty(Fs& fs, std::uint32_t directory, bool* empty);
// Lays out a new subdirectory in the cluster: "." and "..", then zeros.
ReturnCode init_directory(Fs& fs, std::uint32_t cluster, std::uint32_t parent, const RawEntry& like);
// Zeros the cluster from byte `from` of it on, straight to the device.
ReturnCode zero_cluster(Fs& fs, std::uint32_t cluster, std::uint32_t from = 0);

}  // namespace zavhost::fat
