/*
 * Answers name lookups and free-slot searches for FAT directories from memory. An index is made,
 * fed its clusters and slots in directory order, then announced through clusters_changed, which
 * trims the cache and rebuilds the sorted list of cluster owners. After that, note_write turns a
 * written sector and offset back into a slot number, and set_slot repairs the hash table, end
 * marker and free hint together. The table holds one slot per name, taken from those below the end
 * marker.
 */
#include "platform/host/media/fat/dir_index.h"

#include <algorithm>
#include <cstring>

namespace zavhost::fat {
namespace {

constexpr std::uint8_t never_used = 0x00;
constexpr std::uint8_t deleted = 0xE5;
constexpr std::uint8_t long_name = 0x0F;
constexpr std::uint8_t label_bit = 0x08;
constexpr std::uint32_t slot_bytes = 32;

// Past this, the least recently used indexes of a volume are dropped: one
// directory of the largest size the format allows still fits.
constexpr std::size_t index_memory_bound = 1536 * 1024;

bool is_free(std::uint8_t first) { return first == never_used || first == deleted; }

// Eleven bytes as two words, without a call.
bool same_name(const ShortName& a, const ShortName& b) {
    // Byte 7 is loaded twice, so that the second load ends at byte 10, the last of the name.
    std::uint64_t a8 = 0, b8 = 0;
    std::uint32_t a4 = 0, b4 = 0;
    std::memcpy(&a8, a.data(), 8);
    std::memcpy(&b8, b.data(), 8);
    std::memcpy(&a4, a.data() + 7, 4);
    std::memcpy(&b4, b.data() + 7, 4);
    return a8 == b8 && a4 == b4;
}

}  // namespace

bool DirIndex::findable(const Slot& s) {
    return !is_free(s.name[0]) && s.attributes != long_name && (s.attributes & label_bit) == 0;
}

// Eleven bytes as two words, each multiplied out; the high half mixes
// every byte into the low bits the table uses.
std::size_t DirIndex::hash(const ShortName& name) {
    std::uint64_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + 7, 4);
    const std::uint64_t h = head * 0x9E3779B97F4A7C15u ^ tail * 0xC2B2AE3D27D4EB4Fu;
    return static_cast<std::size_t>((h ^ (h >> 29)) >> 16);
}

void DirIndex::add_slot(const std::uint8_t* raw) {
    Slot s;
    fold_short_name(raw, &s.name);
    s.attributes = raw[11];
    slots_.push_back(s);
    auto slot = static_cast<std::uint32_t>(slots_.size() - 1);
    // Slots past the end marker are kept, since a write over the marker can uncover them, but stay
    // out of the table because a scan stops before them.
    if (end_ != no_slot) return;
    if (s.name[0] == never_used) end_ = slot;
    else if (findable(s)) insert(slot);
}

void DirIndex::end_walk(ReturnCode failure) { walk_failure_ = failure; }

std::uint32_t DirIndex::find(const ShortName& name, ReturnCode* rc) const {
    if (!table_.empty()) {
        const std::size_t mask = table_.size() - 1;
        // The probe ends at an empty place; the load limit in insert guarantees there is one.
        for (std::size_t i = hash(name) & mask; table_[i] != 0; i = (i + 1) & mask) {
            std::uint32_t slot = table_[i] - 1;
            if (same_name(slots_[slot].name, name)) {
                *rc = rc_ok;
                return slot;
            }
        }
    }
    // A scan that found no end marker among the slots known went on into
    // the part that could not be read.
    *rc = end_ == no_slot && walk_failure_ != rc_ok ? walk_failure_ : rc_file_not_found;
    return no_slot;
}

std::uint32_t DirIndex::first_free(ReturnCode* rc) {
    *rc = rc_ok;
    // The slot found is not reserved: until a write reaches set_slot, the next call returns the
    // same one.
    for (auto slot = free_hint_; slot < slots_.size(); ++slot) {
        if (is_free(slots_[slot].name[0])) {
            free_hint_ = slot;
            return slot;
        }
    }
    // The hint rests at the count, so slots added later are still looked at.
    free_hint_ = static_cast<std::uint32_t>(slots_.size());
    *rc = walk_failure_;
    return no_slot;
}

bool DirIndex::long_part(std::uint32_t slot) const {
    return slot < slots_.size() && !is_free(slots_[slot].name[0]) && slots_[slot].attributes == long_name;
}

void DirIndex::set_slot(std::uint32_t slot, const std::uint8_t* raw) {
    if (slot >= slots_.size()) return;
    const bool below_end = end_ == no_slot || slot < end_;
    // This must run before the new name is stored: remove finds the entry by hashing the old one.
    if (below_end && findable(slots_[slot])) remove(slot);
    const bool was_end = slot == end_;
    Slot& s = slots_[slot];
    fold_short_name(raw, &s.name);
    s.attributes = raw[11];
    if (is_free(s.name[0])) free_hint_ = std::min(free_hint_, slot);
    if (was_end && s.name[0] != never_used) {
        // If the marker was slot 5 and a file is written there, the search goes on from 6, which
        // becomes the marker if never used. Slot 5 itself is inserted at the end of this method.
        advance_end(slot);
    } else if (below_end && s.name[0] == never_used) {
        // A marker written inside the used part hides what follows it.
        const std::uint32_t old_end = std::min<std::uint32_t>(end_, slot_count());
        // Moved before the loop, so that remove, looking for another slot of the same name, does
        // not put a hidden one back.
        end_ = slot;
        for (std::uint32_t later = slot + 1; later < old_end; ++later)
            if (findable(slots_[later])) remove(later);
        return;
    }
    if ((end_ == no_slot || slot < end_) && findable(s)) insert(slot);
}

void DirIndex::advance_end(std::uint32_t from) {
    end_ = no_slot;
    for (std::uint32_t slot = from + 1; slot < slots_.size(); ++slot) {
        if (slots_[slot].name[0] == never_used) {
            end_ = slot;
            return;
        }
        if (findable(slots_[slot])) insert(slot);
    }
}

void DirIndex::grow_table() {
    std::vector<std::uint32_t> old = std::move(table_);
    // The size stays a power of two, as the mask needs.
    table_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    const std::size_t mask = table_.size() - 1;
    for (std::uint32_t value : old) {
        if (value == 0) continue;
        std::size_t i = hash(slots_[value - 1].name) & mask;
        while (table_[i] != 0) i = (i + 1) & mask;
        table_[i] = value;
    }
}

void DirIndex::insert(std::uint32_t slot) {
    // At most three places in four taken: probes stay short, memory small.
    if ((entries_ + 1) * 4 > table_.size() * 3) grow_table();
    // Taken after any growth, which changes the size: 16 places take 12 names (12 * 4 is not above
    // 16 * 3), and the 13th doubles the table.
    const std::size_t mask = table_.size() - 1;
    const ShortName& name = slots_[slot].name;
    std::size_t i = hash(name) & mask;
    for (; table_[i] != 0; i = (i + 1) & mask) {
        std::uint32_t other = table_[i] - 1;
        if (other == slot) return;
        if (same_name(slots_[other].name, name)) {
            // A scan meets the earlier of the two first.
            duplicates_ = true;
            if (slot < other) table_[i] = slot + 1;
            return;
        }
    }
    table_[i] = slot + 1;
    ++entries_;
}

void DirIndex::remove(std::uint32_t slot) {
    if (table_.empty()) return;
    const std::size_t mask = table_.size() - 1;
    const ShortName name = slots_[slot].name;
    std::size_t i = hash(name) & mask;
    while (table_[i] != 0 && table_[i] != slot + 1) i = (i + 1) & mask;
    if (table_[i] == 0) return;  // a later slot of the same name stands for it
    // Backward shift: every entry after the gap that may move into it does.
    table_[i] = 0;
    --entries_;
    for (std::size_t j = (i + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
        std::size_t home = hash(slots_[table_[j] - 1].name) & mask;
        // An entry stays when its home lies after the gap i and no later than j, going round the
        // table. With i = 3 and j = 5, home 4 stays, but home 2 must move to 3, or find would stop
        // at the gap and miss it. The second form serves a j that wrapped: with i = 14 and j = 1
        // in 16 places, homes 15, 0 and 1 stay.
        bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (stays) continue;
        table_[i] = table_[j];
        table_[j] = 0;
        i = j;
    }
    // Once set, duplicates_ stays set, and each removal that emptied a place walks the slots.
    if (!duplicates_) return;
    // Another slot of that name may now be the first.
    const std::uint32_t limit = end_ == no_slot ? slot_count() : end_;
    for (std::uint32_t other = 0; other < limit; ++other) {
        if (other != slot && findable(slots_[other]) && same_name(slots_[other].name, name)) {
            insert(other);
            return;
        }
    }
}

// ---- the indexes of a volume ------------------------------------------------

DirIndex* DirIndexes::get(std::uint32_t directory) {
    for (Entry& e : entries_) {
        if (e.index->directory() == directory) {
            e.last_use = ++clock_;
            return e.index.get();
        }
    }
    return nullptr;
}

// Subdirectory writes reach the new index only after clusters_changed has listed its clusters.
DirIndex* DirIndexes::make(std::uint32_t directory) {
    drop(directory);
    entries_.push_back(Entry{std::make_unique<DirIndex>(directory), ++clock_});
    return entries_.back().index.get();
}

// Drops one index a round until the total fits or only keep is left, which may exceed the bound
// alone. The caller must rebuild owners_ afterwards.
void DirIndexes::evict(const DirIndex* keep) {
    for (;;) {
        std::size_t total = 0;
        Entry* oldest = nullptr;
        for (Entry& e : entries_) {
            total += e.index->bytes();
            if (e.index.get() != keep && (oldest == nullptr || e.last_use < oldest->last_use)) oldest = &e;
        }
        if (total <= index_memory_bound || oldest == nullptr) return;
        entries_.erase(entries_.begin() + (oldest - entries_.data()));
    }
}

// Spares the index that get or make returned last, so the caller's pointer to it survives;
// pointers to other indexes may not.
void DirIndexes::clusters_changed() {
    const Entry* newest = nullptr;
    for (const Entry& e : entries_)
        if (newest == nullptr || e.last_use > newest->last_use) newest = &e;
    evict(newest != nullptr ? newest->index.get() : nullptr);
    owners_.clear();
    for (const Entry& e : entries_) {
        const auto& clusters = e.index->clusters();
        for (std::uint32_t i = 0; i < clusters.size(); ++i)
            owners_.push_back(Owner{clusters[i], e.index->directory(), i});
    }
    std::sort(owners_.begin(), owners_.end());
}

void DirIndexes::drop(std::uint32_t directory) {
    auto at = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.index->directory() == directory; });
    if (at == entries_.end()) return;
    entries_.erase(at);
    // The rest keep their order, so owners_ stays sorted for lower_bound.
    owners_.erase(std::remove_if(owners_.begin(), owners_.end(), [&](const Owner& o) { return o.directory == directory; }),
                  owners_.end());
}

void DirIndexes::drop_all() {
    entries_.clear();
    owners_.clear();
}

void DirIndexes::position(const DirIndex& index, std::uint32_t slot, std::uint32_t* sector, std::uint32_t* offset) const {
    const std::uint32_t bps = geo_.bytes_per_sector;
    if (index.directory() == 0) {
        std::uint64_t byte = std::uint64_t{slot} * slot_bytes;
        *sector = geo_.root_start + static_cast<std::uint32_t>(byte / bps);
        *offset = static_cast<std::uint32_t>(byte % bps);
        return;
    }
    // With 512-byte sectors and 1024-byte clusters, a cluster has 32 slots. Slot 50 is in the
    // directory's second cluster (50 / 32 = 1) at byte 18 * 32 = 576: second sector, offset 64.
    // The slot must lie in a cluster the index has.
    const std::uint32_t per_cluster = geo_.cluster_bytes / slot_bytes;
    std::uint32_t within = (slot % per_cluster) * slot_bytes;
    *sector = geo_.cluster_sector(index.clusters()[slot / per_cluster]) + within / bps;
    *offset = within % bps;
}

// Reverses position for one slot a call: offset must be where the slot begins in the sector, and
// raw its first bytes.
void DirIndexes::note_write(std::uint32_t sector, std::uint32_t offset, const std::uint8_t* raw) {
    const std::uint32_t bps = geo_.bytes_per_sector;
    if (sector >= geo_.root_start && sector < geo_.root_start + geo_.root_sectors) {
        for (Entry& e : entries_)
            if (e.index->directory() == 0)
                e.index->set_slot(((sector - geo_.root_start) * bps + offset) / slot_bytes, raw);
        return;
    }
    if (sector < geo_.data_start || owners_.empty()) return;
    std::uint32_t cluster = (sector - geo_.data_start) / geo_.sectors_per_cluster + 2;
    auto at = std::lower_bound(owners_.begin(), owners_.end(), Owner{cluster, 0, 0});
    for (; at != owners_.end() && at->cluster == cluster; ++at) {
        for (Entry& e : entries_) {
            if (e.index->directory() != at->directory) continue;
            std::uint32_t within = (sector - geo_.cluster_sector(cluster)) * bps + offset;
            e.index->set_slot(at->ordinal * (geo_.cluster_bytes / slot_bytes) + within / slot_bytes, raw);
        }
    }
}

void DirIndexes::data_written(std::uint32_t first_cluster, std::uint32_t count) {
    if (owners_.empty()) return;
    auto at = std::lower_bound(owners_.begin(), owners_.end(), Owner{first_cluster, 0, 0});
    std::vector<std::uint32_t> stale;
    // No cluster here is below first_cluster, so the subtraction cannot wrap. Directories are
    // gathered first because drop erases from owners_, which would invalidate the iterator.
    for (; at != owners_.end() && at->cluster - first_cluster < count; ++at) stale.push_back(at->directory);
    for (std::uint32_t directory : stale) drop(directory);
}

}  // namespace zavhost::fat
