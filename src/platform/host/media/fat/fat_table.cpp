#include "platform/host/media/fat/fat_table.h"

namespace zavhost::fat {

ReturnCode FatTable::byte_at(std::uint64_t offset, std::uint8_t* byte) {
    const std::uint8_t* data = nullptr;
    std::uint32_t bps = geo_.bytes_per_sector;
    ReturnCode rc = cache_.read(geo_.fat_start + static_cast<std::uint32_t>(offset / bps), &data);
    if (rc == rc_ok) *byte = data[offset % bps];
    return rc;
}

ReturnCode FatTable::put_byte_at(std::uint64_t offset, std::uint8_t byte) {
    std::uint8_t* data = nullptr;
    std::uint32_t bps = geo_.bytes_per_sector;
    ReturnCode rc = cache_.modify(geo_.fat_start + static_cast<std::uint32_t>(offset / bps), &data);
    if (rc == rc_ok) data[offset % bps] = byte;
    return rc;
}

// An entry's two bytes are taken from one sector when they lie in one (every
// FAT16 entry, most FAT12 ones) and a byte at a time when a FAT12 entry
// straddles two sectors: that case is handled here and nowhere else.
ReturnCode FatTable::get(std::uint32_t cluster, std::uint32_t* value) {
    if (cluster > geo_.last_cluster()) return rc_read_fault;
    const std::uint32_t bps = geo_.bytes_per_sector;
    std::uint64_t offset = entry_offset(cluster);
    std::uint8_t lo = 0, hi = 0;
    if (offset % bps != bps - 1) {
        const std::uint8_t* data = nullptr;
        ReturnCode rc = cache_.read(geo_.fat_start + static_cast<std::uint32_t>(offset / bps), &data);
        if (rc != rc_ok) return rc;
        lo = data[offset % bps];
        hi = data[offset % bps + 1];
    } else {
        ReturnCode rc = byte_at(offset, &lo);
        if (rc == rc_ok) rc = byte_at(offset + 1, &hi);
        if (rc != rc_ok) return rc;
    }
    std::uint32_t pair = lo | (hi << 8);
    if (geo_.type == FatType::fat16) *value = pair;
    else *value = (cluster & 1) ? pair >> 4 : pair & 0xFFF;
    return rc_ok;
}

ReturnCode FatTable::set(std::uint32_t cluster, std::uint32_t value) {
    if (cluster > geo_.last_cluster()) return rc_write_fault;
    const std::uint32_t bps = geo_.bytes_per_sector;
    std::uint64_t offset = entry_offset(cluster);
    // The new pair of bytes from the old one: a FAT12 entry shares a byte
    // with its neighbour.
    auto merged = [&](std::uint8_t* lo, std::uint8_t* hi) {
        if (geo_.type == FatType::fat16) {
            *lo = static_cast<std::uint8_t>(value);
            *hi = static_cast<std::uint8_t>(value >> 8);
            return;
        }
        std::uint32_t v = value & 0xFFF;
        if (cluster & 1) {
            *lo = static_cast<std::uint8_t>((*lo & 0x0F) | ((v << 4) & 0xF0));
            *hi = static_cast<std::uint8_t>(v >> 4);
        } else {
            *lo = static_cast<std::uint8_t>(v);
            *hi = static_cast<std::uint8_t>((*hi & 0xF0) | (v >> 8));
        }
    };
    if (offset % bps != bps - 1) {
        std::uint8_t* data = nullptr;
        ReturnCode rc = cache_.modify(geo_.fat_start + static_cast<std::uint32_t>(offset / bps), &data);
        if (rc == rc_ok) merged(&data[offset % bps], &data[offset % bps + 1]);
        return rc;
    }
    std::uint8_t lo = 0, hi = 0;
    ReturnCode rc = byte_at(offset, &lo);
    if (rc == rc_ok) rc = byte_at(offset + 1, &hi);
    if (rc != rc_ok) return rc;
    merged(&lo, &hi);
    rc = put_byte_at(offset, lo);
    if (rc == rc_ok) rc = put_byte_at(offset + 1, hi);
    return rc;
}

ReturnCode FatTable::count() {
    if (counted_) return rc_ok;
    // One walk over the table, a sector at a time: this runs over the whole
    // table of a 2 GB volume.
    const std::uint32_t bps = geo_.bytes_per_sector;
    const std::uint8_t* data = nullptr;
    std::uint32_t loaded = 0xFFFFFFFF;
    auto byte = [&](std::uint64_t offset, std::uint8_t* b) {
        auto sector = static_cast<std::uint32_t>(offset / bps);
        if (sector != loaded) {
            ReturnCode rc = cache_.read(geo_.fat_start + sector, &data);
            if (rc != rc_ok) return rc;
            loaded = sector;
        }
        *b = data[offset % bps];
        return rc_ok;
    };
    std::uint32_t free = 0, bad = 0;
    const std::uint32_t bad_value = bad_mark();
    for (std::uint32_t c = 2; c <= geo_.last_cluster(); ++c) {
        std::uint64_t offset = entry_offset(c);
        std::uint8_t lo = 0, hi = 0;
        ReturnCode rc = byte(offset, &lo);
        if (rc == rc_ok) rc = byte(offset + 1, &hi);
        if (rc != rc_ok) return rc;
        std::uint32_t pair = lo | (hi << 8);
        std::uint32_t v = geo_.type == FatType::fat16 ? pair : (c & 1) ? pair >> 4 : pair & 0xFFF;
        if (v == 0) ++free;
        else if (v == bad_value) ++bad;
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

ReturnCode FatTable::allocate(std::uint32_t count, std::uint32_t after, std::uint32_t* first, bool* contiguous) {
    *first = 0;
    if (contiguous != nullptr) *contiguous = true;
    if (count == 0) return rc_ok;
    std::uint32_t available = 0;
    ReturnCode rc = free_count(&available);
    if (rc != rc_ok) return rc;
    if (available < count) return rc_disk_full;

    // Each cluster taken is linked from the one before; the last gets the
    // end mark once the chain is whole.
    std::uint32_t head = 0, tail = 0, taken = 0;
    bool adjacent = true;
    std::uint32_t c = next_free_ >= 2 && next_free_ <= geo_.last_cluster() ? next_free_ : 2;
    // One lap round the table at most: the count above says the clusters are there.
    for (std::uint32_t looked = 0; taken < count && looked < geo_.cluster_count && rc == rc_ok; ++looked) {
        std::uint32_t v = 0;
        rc = get(c, &v);
        if (rc == rc_ok && v == 0) {
            if (tail != 0) rc = set(tail, c);
            if (rc == rc_ok) {
                if (head == 0) head = c;
                adjacent = adjacent && (tail == 0 || c == tail + 1);
                tail = c;
                ++taken;
                --free_;
            }
        }
        c = c == geo_.last_cluster() ? 2 : c + 1;
    }
    if (rc == rc_ok && taken < count) rc = rc_read_fault;  // the table changed under the count
    if (rc == rc_ok) rc = set(tail, end_of_chain());
    if (rc == rc_ok && after != 0) rc = set(after, head);
    if (rc != rc_ok) {
        // The last one taken may still read free; the rest go back.
        std::uint32_t v = 1;
        if (tail != 0 && get(tail, &v) == rc_ok && v == 0) ++free_;
        if (head != 0) release(head);
        if (after != 0) set(after, end_of_chain());
        return rc;
    }
    next_free_ = c;
    *first = head;
    if (contiguous != nullptr) *contiguous = adjacent;
    return rc_ok;
}

ReturnCode FatTable::release(std::uint32_t first) {
    std::uint32_t c = first;
    for (std::uint32_t steps = 0; geo_.is_cluster(c) && steps < geo_.cluster_count; ++steps) {
        std::uint32_t next = 0;
        ReturnCode rc = get(c, &next);
        if (rc != rc_ok) return rc;
        if (next == 0) break;  // already free: the chain looped back or was broken
        rc = set(c, 0);
        if (rc != rc_ok) return rc;
        if (counted_) ++free_;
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
