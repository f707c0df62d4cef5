#include "platform/host/media/fat/fat_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zavhost::fat {

ReturnCode FatTable::byte_at(std::uint32_t offset, std::uint8_t* byte) {
    const std::uint8_t* data = nullptr;
    const std::uint32_t bps = geo_.bytes_per_sector;
    ReturnCode rc = cache_.read(geo_.fat_start + offset / bps, &data);
    if (rc == rc_ok) *byte = data[offset % bps];
    return rc;
}

ReturnCode FatTable::put_byte_at(std::uint32_t offset, std::uint8_t byte) {
    std::uint8_t* data = nullptr;
    const std::uint32_t bps = geo_.bytes_per_sector;
    ReturnCode rc = cache_.modify(geo_.fat_start + offset / bps, &data);
    if (rc == rc_ok) data[offset % bps] = byte;
    return rc;
}

namespace {

// An entry's value from its two bytes.
inline std::uint32_t decoded(bool fat12, std::uint32_t cluster, const std::uint8_t* at) {
    const std::uint32_t pair = at[0] | (at[1] << 8);
    if (!fat12) return pair;
    return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
}

// The new pair of bytes from the old one: a FAT12 entry shares a byte with
// its neighbour. The value is already cut to the entry's width.
inline void encode(bool fat12, std::uint32_t cluster, std::uint32_t value, std::uint8_t* at) {
    if (!fat12) {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
    } else if (cluster & 1) {
        at[0] = static_cast<std::uint8_t>((at[0] & 0x0F) | ((value << 4) & 0xF0));
        at[1] = static_cast<std::uint8_t>(value >> 4);
    } else {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>((at[1] & 0xF0) | (value >> 8));
    }
}

// Whether `bytes` bytes (a multiple of four) are all zero: the words are
// spelled out one by one, no loop left to run.
template <std::size_t bytes>
inline bool zero_bytes(const std::uint8_t* at) {
    static_assert(bytes % 4 == 0);
    std::uint64_t any = 0;
    [&]<std::size_t... i>(std::index_sequence<i...>) {
        ((any |= [&] {
             std::uint64_t word = 0;
             std::memcpy(&word, at + 8 * i, 8);
             return word;
         }()),
         ...);
    }(std::make_index_sequence<bytes / 8>{});
    if constexpr (bytes % 8 != 0) {
        std::uint32_t word = 0;
        std::memcpy(&word, at + bytes - 4, 4);
        any |= word;
    }
    return any == 0;
}

}  // namespace

// Most entries lie in the sector held; the rest go to the cache.
inline ReturnCode FatTable::entry(std::uint32_t cluster, std::uint32_t* value, Held& held) {
    const std::uint32_t at = entry_offset(cluster) - held.base;
    if (at < held.limit && cluster <= geo_.last_cluster()) {
        *value = decoded(geo_.type == FatType::fat12, cluster, held.data + at);
        return rc_ok;
    }
    return entry_from_cache(cluster, value, held);
}

inline ReturnCode FatTable::put_entry(std::uint32_t cluster, std::uint32_t value, Held& held) {
    const std::uint32_t at = entry_offset(cluster) - held.base;
    if (at < held.write_limit && cluster <= geo_.last_cluster()) {
        store(cluster, value, held.writable + at);
        return rc_ok;
    }
    return put_entry_through_cache(cluster, value, held);
}

inline void FatTable::recount(std::uint32_t cluster, std::uint32_t old, std::uint32_t value) {
    if (!counted_ || cluster < 2) return;
    const std::uint32_t bad = bad_mark();
    free_ += static_cast<std::uint32_t>(value == 0) - static_cast<std::uint32_t>(old == 0);
    bad_ += static_cast<std::uint32_t>(value == bad) - static_cast<std::uint32_t>(old == bad);
}

inline void FatTable::store(std::uint32_t cluster, std::uint32_t value, std::uint8_t* at) {
    const bool fat12 = geo_.type == FatType::fat12;
    value &= fat12 ? 0xFFFu : 0xFFFFu;
    const std::uint32_t old = decoded(fat12, cluster, at);
    encode(fat12, cluster, value, at);
    recount(cluster, old, value);
}

// An entry's two bytes are taken from one sector when they lie in one (every
// FAT16 entry, most FAT12 ones) and a byte at a time when a FAT12 entry
// straddles two sectors: that case is handled here and nowhere else.
ReturnCode FatTable::entry_from_cache(std::uint32_t cluster, std::uint32_t* value, Held& held) {
    held = Held{};
    if (cluster > geo_.last_cluster()) return rc_read_fault;
    const std::uint32_t bps = geo_.bytes_per_sector;
    const std::uint32_t offset = entry_offset(cluster);
    const std::uint32_t within = offset % bps;
    std::uint8_t lo = 0, hi = 0;
    if (within != bps - 1) {
        const std::uint8_t* data = nullptr;
        ReturnCode rc = cache_.read(geo_.fat_start + offset / bps, &data);
        if (rc != rc_ok) return rc;
        held.base = offset - within;
        held.limit = bps - 1;
        held.data = data;
        lo = data[within];
        hi = data[within + 1];
    } else {
        ReturnCode rc = byte_at(offset, &lo);
        if (rc == rc_ok) rc = byte_at(offset + 1, &hi);
        if (rc != rc_ok) return rc;
    }
    const std::uint8_t pair[2] = {lo, hi};
    *value = decoded(geo_.type == FatType::fat12, cluster, pair);
    return rc_ok;
}

ReturnCode FatTable::put_entry_through_cache(std::uint32_t cluster, std::uint32_t value, Held& held) {
    held = Held{};
    if (cluster > geo_.last_cluster()) return rc_write_fault;
    const std::uint32_t bps = geo_.bytes_per_sector;
    const std::uint32_t offset = entry_offset(cluster);
    const std::uint32_t within = offset % bps;
    if (within != bps - 1) {
        std::uint8_t* data = nullptr;
        ReturnCode rc = cache_.modify(geo_.fat_start + offset / bps, &data);
        if (rc != rc_ok) return rc;
        held = Held{offset - within, bps - 1, bps - 1, data, data};
        store(cluster, value, data + within);
        return rc_ok;
    }
    std::uint8_t pair[2] = {};
    ReturnCode rc = byte_at(offset, &pair[0]);
    if (rc == rc_ok) rc = byte_at(offset + 1, &pair[1]);
    if (rc != rc_ok) return rc;
    store(cluster, value, pair);
    rc = put_byte_at(offset, pair[0]);
    if (rc == rc_ok) rc = put_byte_at(offset + 1, pair[1]);
    if (rc != rc_ok) counted_ = false;  // half an entry may have changed: the table is counted afresh
    return rc;
}

ReturnCode FatTable::get(std::uint32_t cluster, std::uint32_t* value) {
    Held held;
    return entry(cluster, value, held);
}

ReturnCode FatTable::set(std::uint32_t cluster, std::uint32_t value) {
    Held held;
    return put_entry(cluster, value, held);
}

ReturnCode FatTable::count() {
    if (counted_) return rc_ok;
    // One walk over the table, a sector at a time (each read once, in
    // order): this runs over the whole table of a 2 GB volume. A FAT12
    // entry that straddles two sectors takes its low byte from the first.
    const std::uint32_t bps = geo_.bytes_per_sector;
    const std::uint32_t last = geo_.last_cluster();
    const std::uint32_t bad_value = bad_mark();
    const bool fat12 = geo_.type == FatType::fat12;
    std::uint32_t free = 0, bad = 0;
    auto tally = [&](std::uint32_t v) {
        free += v == 0;
        bad += v == bad_value;
    };
    std::uint32_t c = 2;
    std::uint8_t straddling[2] = {};
    bool carried = false;  // straddling[0] holds the low byte of entry c
    for (std::uint32_t sector = entry_offset(c) / bps; c <= last; ++sector) {
        const std::uint8_t* data = nullptr;
        ReturnCode rc = cache_.read(geo_.fat_start + sector, &data);
        if (rc != rc_ok) return rc;
        const std::uint32_t base = sector * bps;
        if (carried) {
            straddling[1] = data[0];
            tally(decoded(fat12, c, straddling));
            carried = false;
            ++c;
        }
        // Free entries mostly come in long runs: sixteen entries at a time,
        // then four.
        if (!fat12) {
            const std::uint32_t end = std::min(last + 1, (base + bps) / 2);
            for (const std::uint8_t* at = data + (2 * c - base); c < end;) {
                const std::uint32_t run = c + 16 <= end && zero_bytes<32>(at) ? 16 : c + 4 <= end && zero_bytes<8>(at) ? 4 : 0;
                if (run != 0) {
                    free += run;
                    c += run;
                    at += 2 * run;
                    continue;
                }
                tally(at[0] | (at[1] << 8));
                ++c;
                at += 2;
            }
            continue;
        }
        while (c <= last) {
            const std::uint32_t within = c + c / 2 - base;
            if (within >= bps - 1) {
                if (within == bps - 1) {
                    straddling[0] = data[within];
                    carried = true;
                }
                break;
            }
            const std::uint8_t* at = data + within;
            if ((c & 1) == 0 && within + 24 <= bps && c + 15 <= last && zero_bytes<24>(at)) {
                free += 16;  // sixteen entries in twenty-four bytes
                c += 16;
            } else if ((c & 1) == 0 && within + 12 <= bps && c + 7 <= last && zero_bytes<12>(at)) {
                free += 8;  // eight entries in twelve bytes
                c += 8;
            } else if ((c & 1) == 0 && within + 2 < bps && c < last) {
                // Two entries in three bytes.
                tally(at[0] | ((at[1] & 0x0F) << 8));
                tally((at[1] >> 4) | (at[2] << 4));
                c += 2;
            } else {
                tally(decoded(true, c, at));
                ++c;
            }
        }
    }
    free_ = free;
    bad_ = bad;
    counted_ = true;
    return rc_ok;
}

ReturnCode FatTable::free_count(std::uint32_t* count_out) {
    ReturnCode rc = count();
    if (rc == rc_ok) *count_out = free_;
    return rc;
}

ReturnCode FatTable::bad_count(std::uint32_t* count_out) {
    ReturnCode rc = count();
    if (rc == rc_ok) *count_out = bad_;
    return rc;
}

// Each cluster taken is linked from the one before. Entries of the sector
// held are read and linked in place, the sector kept in plain locals that
// the bytes written cannot reach; a link written there takes a free entry.
template <bool fat12>
ReturnCode FatTable::take_free(std::uint32_t count, Taking* taking, Held& held) {
    const std::uint32_t last = geo_.last_cluster();
    const std::uint32_t clusters = geo_.cluster_count;
    std::uint32_t base = held.base, limit = held.limit, write_limit = held.write_limit;
    const std::uint8_t* data = held.data;
    std::uint8_t* writable = held.writable;
    auto hold = [&](const Held& h) {
        base = h.base;
        limit = h.limit;
        write_limit = h.write_limit;
        data = h.data;
        writable = h.writable;
    };
    std::uint32_t head = 0, tail = 0, taken = 0, linked = 0;
    std::uint32_t c = taking->next;
    bool adjacent = true;
    ReturnCode rc = rc_ok;
    // One lap round the table at most: the count says the clusters are there.
    for (std::uint32_t looked = 0; taken < count && looked < clusters; ++looked) {
        std::uint32_t v = 0;
        const std::uint32_t at = (fat12 ? c + c / 2 : 2 * c) - base;
        if (at < limit) {
            v = decoded(fat12, c, data + at);
        } else {
            Held fresh;
            rc = entry_from_cache(c, &v, fresh);
            hold(fresh);
            if (rc != rc_ok) break;
        }
        if (v == 0) {
            if (tail != 0) {
                const std::uint32_t tail_at = (fat12 ? tail + tail / 2 : 2 * tail) - base;
                if (tail_at < write_limit) {
                    encode(fat12, tail, c, writable + tail_at);
                    ++linked;
                } else {
                    Held fresh;
                    rc = put_entry_through_cache(tail, c, fresh);
                    hold(fresh);
                    if (rc != rc_ok) break;
                }
            }
            if (head == 0) head = c;
            adjacent = adjacent && (tail == 0 || c == tail + 1);
            tail = c;
            ++taken;
            // The free clusters right after it whose entries lie in the
            // sector held for writing go in a tight loop: as above, each is
            // read, then linked from the one before, within the same bounds.
            if (write_limit != 0 && (fat12 ? c + c / 2 : 2 * c) - base < write_limit) {
                const std::uint32_t top = base + write_limit - 1;  // the last byte an entry of the sector starts at
                const std::uint32_t stop = std::min({fat12 ? (2 * top + 1) / 3 : top / 2, last, c + (count - taken),
                                                     c + (clusters - 1 - looked)});
                const std::uint32_t from = c;
                while (c < stop) {
                    const std::uint32_t next = c + 1;
                    if (decoded(fat12, next, data + ((fat12 ? next + next / 2 : 2 * next) - base)) != 0) break;
                    encode(fat12, c, next, writable + ((fat12 ? c + c / 2 : 2 * c) - base));
                    c = next;
                }
                const std::uint32_t run = c - from;
                linked += run;
                taken += run;
                looked += run;
                tail = c;
            }
        }
        c = c == last ? 2 : c + 1;
    }
    held = Held{base, limit, write_limit, data, writable};
    *taking = Taking{c, head, tail, taken, linked, adjacent};
    return rc;
}

ReturnCode FatTable::allocate(std::uint32_t count, std::uint32_t after, std::uint32_t* first, bool* contiguous) {
    *first = 0;
    if (contiguous != nullptr) *contiguous = true;
    if (count == 0) return rc_ok;
    std::uint32_t available = 0;
    ReturnCode rc = free_count(&available);
    if (rc != rc_ok) return rc;
    if (available < count) return rc_disk_full;

    // The chain is taken, then its last cluster gets the end mark.
    Held held;
    Taking taking;
    taking.next = next_free_ >= 2 && next_free_ <= geo_.last_cluster() ? next_free_ : 2;
    rc = geo_.type == FatType::fat12 ? take_free<true>(count, &taking, held) : take_free<false>(count, &taking, held);
    if (counted_) free_ -= taking.linked;
    const std::uint32_t head = taking.head;
    if (rc == rc_ok && taking.taken < count) rc = rc_read_fault;  // the table changed under the count
    if (rc == rc_ok) rc = put_entry(taking.tail, end_of_chain(), held);
    if (rc == rc_ok && after != 0) rc = put_entry(after, head, held);
    if (rc != rc_ok) {
        // What was linked goes back; the last one taken may still read free.
        if (head != 0) release(head);
        if (after != 0) set(after, end_of_chain());
        return rc;
    }
    next_free_ = taking.next;
    *first = head;
    if (contiguous != nullptr) *contiguous = taking.adjacent;
    return rc_ok;
}

ReturnCode FatTable::release(std::uint32_t first) {
    Held held;
    std::uint32_t c = first;
    for (std::uint32_t steps = 0; geo_.is_cluster(c) && steps < geo_.cluster_count; ++steps) {
        std::uint32_t next = 0;
        ReturnCode rc = entry(c, &next, held);
        if (rc != rc_ok) return rc;
        if (next == 0) break;  // already free: the chain looped back or was broken
        rc = put_entry(c, 0, held);
        if (rc != rc_ok) return rc;
        if (c < next_free_) next_free_ = c;
        if (is_end(next)) break;
        c = next;
    }
    return rc_ok;
}

ReturnCode ChainWalker::peek(std::uint32_t* next) {
    std::uint32_t v = 0;
    ReturnCode rc = fat_->get(current_, &v);
    if (rc != rc_ok) return rc;
    if (fat_->is_end(v)) {
        *next = 0;
        return rc_ok;
    }
    if (!geo_->is_cluster(v)) return rc_read_fault;
    *next = v;
    return rc_ok;
}

ReturnCode ChainWalker::advance(bool* end) {
    std::uint32_t next = 0;
    ReturnCode rc = peek(&next);
    if (rc != rc_ok) return rc;
    *end = next == 0;
    if (*end) return rc_ok;
    if (++steps_ >= geo_->cluster_count || next == tortoise_) return rc_read_fault;
    if (++lambda_ == power_) {
        tortoise_ = next;
        power_ *= 2;
        lambda_ = 0;
    }
    current_ = next;
    return rc_ok;
}

}  // namespace zavhost::fat
