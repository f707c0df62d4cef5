// The file allocation table: entries read and written through the sector
// cache (FAT12 entries that straddle two sectors are handled in one place),
// chains walked with a bound and a loop check, clusters taken and given back.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>

#include "platform/host/media/fat/boot_record.h"
#include "platform/host/media/fat/sector_cache.h"

namespace zavhost::fat {

// FAT's mark for a cluster that the medium cannot hold data in.
inline constexpr std::uint32_t bad_cluster_mark(FatType type) { return type == FatType::fat12 ? 0xFF7 : 0xFFF7; }

class FatTable {
public:
    FatTable(SectorCache& cache, const Geometry& geometry) : cache_(cache), geo_(geometry) {}

    ReturnCode get(std::uint32_t cluster, std::uint32_t* value);
    ReturnCode set(std::uint32_t cluster, std::uint32_t value);

    std::uint32_t end_of_chain() const { return geo_.type == FatType::fat12 ? 0xFFF : 0xFFFF; }
    bool is_end(std::uint32_t value) const { return value >= (geo_.type == FatType::fat12 ? 0xFF8u : 0xFFF8u); }
    std::uint32_t bad_mark() const { return bad_cluster_mark(geo_.type); }

    // Counted once (a walk over the whole table), then kept in step by
    // every entry written.
    ReturnCode free_count(std::uint32_t* count);
    // Clusters marked bad, counted in the same walk and kept the same way.
    ReturnCode bad_count(std::uint32_t* count);
    // The counts and the search position are read afresh next time: the
    // table on the medium may have changed (another diskette).
    void forget() {
        counted_ = false;
        next_free_ = 2;
    }

    // Takes count free clusters as one chain ended by the end mark and hangs
    // it after the chain's last cluster `after` (0: a chain of its own).
    // rc_disk_full, before anything is taken, when there are not enough;
    // on any other failure everything taken is given back. *contiguous:
    // the clusters taken follow one another on the volume.
    ReturnCode allocate(std::uint32_t count, std::uint32_t after, std::uint32_t* first, bool* contiguous = nullptr);

    // Gives back the chain from first; stops quietly at a link that leads
    // nowhere, so a broken chain frees what it can and no more.
    ReturnCode release(std::uint32_t first);

private:
    // The table sector an operation last had from the cache. The cache's
    // pointer stays good until its next call, and while an operation holds
    // one, every call it makes goes through the holder, which lets go first:
    // entries of one sector then cost no call at all.
    struct Held {
        std::uint32_t base = 0;         // the sector's first byte in the table
        std::uint32_t limit = 0;        // entries that start below base + limit lie wholly in it; 0: none held
        std::uint32_t write_limit = 0;  // the same, once the sector was asked for to change
        const std::uint8_t* data = nullptr;
        std::uint8_t* writable = nullptr;
    };
    // Where the cluster's entry starts in the table (at most 2 * 65537).
    std::uint32_t entry_offset(std::uint32_t cluster) const {
        return geo_.type == FatType::fat12 ? cluster + cluster / 2 : cluster * 2;
    }
    // In the held sector when the entry lies wholly in it, else through the cache.
    ReturnCode entry(std::uint32_t cluster, std::uint32_t* value, Held& held);
    ReturnCode put_entry(std::uint32_t cluster, std::uint32_t value, Held& held);
    ReturnCode entry_from_cache(std::uint32_t cluster, std::uint32_t* value, Held& held);
    ReturnCode put_entry_through_cache(std::uint32_t cluster, std::uint32_t value, Held& held);
    // The chain allocate is taking: from `next` on, one lap at most.
    struct Taking {
        std::uint32_t next = 2;  // the cluster to look at next
        std::uint32_t head = 0, tail = 0, taken = 0;
        std::uint32_t linked = 0;  // free entries given a link in a held sector
        bool adjacent = true;
    };
    template <bool fat12>
    ReturnCode take_free(std::uint32_t count, Taking* taking, Held& held);
    // Writes the entry's two bytes at `at`; the counts follow.
    void store(std::uint32_t cluster, std::uint32_t value, std::uint8_t* at);
    void recount(std::uint32_t cluster, std::uint32_t old, std::uint32_t value);
    ReturnCode byte_at(std::uint32_t offset, std::uint8_t* byte);
    ReturnCode put_byte_at(std::uint32_t offset, std::uint8_t byte);
    ReturnCode count();

    SectorCache& cache_;
    const Geometry& geo_;
    bool counted_ = false;
    std::uint32_t free_ = 0;
    std::uint32_t bad_ = 0;
    std::uint32_t next_free_ = 2;  // where the search for a free cluster starts
};

// Follows a chain from its first cluster. A link out of range, to a free
// or bad cluster, or back into the chain (Brent's loop check: no memory per
// cluster) is rc_read_fault; so is a chain longer than the volume.
class ChainWalker {
public:
    ChainWalker(FatTable& fat, const Geometry& geometry, std::uint32_t first)
        : fat_(&fat), geo_(&geometry), current_(first), tortoise_(first) {}

    std::uint32_t cluster() const { return current_; }
    // Moves to the next cluster; *end (and no move) when this is the last.
    ReturnCode advance(bool* end);
    // The cluster after this one without moving; 0 at the end of the chain.
    ReturnCode peek(std::uint32_t* next);

private:
    FatTable* fat_;
    const Geometry* geo_;
    std::uint32_t current_;
    std::uint32_t tortoise_;
    std::uint32_t power_ = 1;
    std::uint32_t lambda_ = 0;
    std::uint32_t steps_ = 0;
};

}  // namespace zavhost::fat
