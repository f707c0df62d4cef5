// The name index of a directory: every slot's name and attributes read once,
// a hash from name to slot, the end marker and the first free slot. It is
// kept in step by every write into the directory's sectors, so a lookup or a
// create costs the same in a directory of ten entries as in one of ten
// thousand. It answers exactly what a scan of the slots in order would.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/media/fat/boot_record.h"
#include "platform/host/media/fat/short_name.h"

namespace zavhost::fat {

inline constexpr std::uint32_t no_slot = 0xFFFFFFFF;

class DirIndex {
public:
    explicit DirIndex(std::uint32_t directory) : directory_(directory) {}

    std::uint32_t directory() const { return directory_; }
    // Slots known: every slot of the directory's space, unless a read failed
    // part-way (then up to there).
    std::uint32_t slot_count() const { return static_cast<std::uint32_t>(slots_.size()); }
    const std::vector<std::uint32_t>& clusters() const { return clusters_; }

    // Building, in the directory's order: each cluster as the walk enters
    // it, then its slots. A read that failed ends the walk: what lies past
    // it answers with that failure.
    void add_cluster(std::uint32_t cluster) { clusters_.push_back(cluster); }
    // Room for the slots about to be added, taken at once.
    void expect_slots(std::size_t count) { slots_.reserve(count); }
    void add_slot(const std::uint8_t* raw);
    void end_walk(ReturnCode failure);

    // The slot a scan up to the end marker would find for the name (labels
    // and long-name parts never match); no_slot with *rc rc_file_not_found,
    // or the failure a scan would have met first.
    std::uint32_t find(const ShortName& name, ReturnCode* rc) const;
    // The first slot that is free (never used, or deleted); no_slot with
    // rc_ok when every known slot is taken and the space is all known.
    std::uint32_t first_free(ReturnCode* rc);
    // A slot's first bytes changed (written, erased, taken).
    void set_slot(std::uint32_t slot, const std::uint8_t* raw);
    // Whether the slot holds a long-name part that is still in use.
    bool long_part(std::uint32_t slot) const;

    // Memory held, for the cache of indexes.
    std::size_t bytes() const { return slots_.bytes() + table_.capacity() * sizeof(std::uint32_t); }

private:
    struct Slot {
        ShortName name;  // folded to capitals; the first byte as stored
        std::uint8_t attributes;
    };
    // Slots in blocks of one size: a directory that grows never moves its
    // slots, so its index never holds them twice (a doubling vector's old
    // and new storage at once was most of a large run's peak).
    class Slots {
    public:
        Slot& operator[](std::size_t i) { return blocks_[i / per_block][i % per_block]; }
        const Slot& operator[](std::size_t i) const { return blocks_[i / per_block][i % per_block]; }
        std::size_t size() const { return size_; }
        void reserve(std::size_t count) { blocks_.reserve((count + per_block - 1) / per_block); }
        void push_back(const Slot& s) {
            if (size_ == blocks_.size() * per_block) blocks_.push_back(std::make_unique<Slot[]>(per_block));
            (*this)[size_++] = s;
        }
        std::size_t bytes() const {
            return blocks_.size() * per_block * sizeof(Slot) + blocks_.capacity() * sizeof(blocks_[0]);
        }

    private:
        static constexpr std::size_t per_block = 64;  // a 2 KiB cluster's worth
        std::vector<std::unique_ptr<Slot[]>> blocks_;
        std::size_t size_ = 0;
    };
    static bool findable(const Slot& s);
    static std::size_t hash(const ShortName& name);
    void insert(std::uint32_t slot);
    void remove(std::uint32_t slot);
    void grow_table();
    // The end marker moved past slot from: the slots it uncovered are found now.
    void advance_end(std::uint32_t from);

    std::uint32_t directory_;
    std::vector<std::uint32_t> clusters_;
    Slots slots_;
    std::uint32_t end_ = no_slot;   // the first never-used slot (a scan stops there)
    std::uint32_t free_hint_ = 0;   // no free slot lies below it
    ReturnCode walk_failure_ = rc_ok;
    // Open addressing, linear probing: slot + 1 of the first findable slot
    // of each name; 0 is an empty place.
    std::vector<std::uint32_t> table_;
    std::uint32_t entries_ = 0;
    bool duplicates_ = false;  // two findable slots of one name were seen
};

// The indexes of one volume's directories, by first cluster (0: the root).
// Their memory is bounded: past the bound the least recently used go, never
// the one asked for.
class DirIndexes {
public:
    explicit DirIndexes(const Geometry& geometry) : geo_(geometry) {}

    // The index of the directory, or nullptr when it was not built.
    DirIndex* get(std::uint32_t directory);
    // A new, empty index to be built (replacing any of that directory).
    DirIndex* make(std::uint32_t directory);
    // Whenever a built index's clusters changed (built, grown).
    void clusters_changed();
    void drop(std::uint32_t directory);
    void drop_all();

    // Where a directory's slot lies on the volume.
    void position(const DirIndex& index, std::uint32_t slot, std::uint32_t* sector, std::uint32_t* offset) const;
    // Bytes were written into a sector: the index that owns it takes them.
    void note_write(std::uint32_t sector, std::uint32_t offset, const std::uint8_t* raw);
    // File data was written over these clusters: an index that claimed one
    // (a cross-linked, corrupt volume) no longer knows its directory.
    void data_written(std::uint32_t first_cluster, std::uint32_t count);

private:
    struct Owner {
        std::uint32_t cluster;
        std::uint32_t directory;
        std::uint32_t ordinal;  // which of the directory's clusters
        bool operator<(const Owner& o) const { return cluster < o.cluster; }
    };
    struct Entry {
        std::unique_ptr<DirIndex> index;
        std::uint64_t last_use = 0;
    };
    void evict(const DirIndex* keep);

    const Geometry& geo_;
    std::vector<Entry> entries_;
    std::vector<Owner> owners_;  // every cluster of every index, sorted
    std::uint64_t clock_ = 0;
};

}  // namespace zavhost::fat
