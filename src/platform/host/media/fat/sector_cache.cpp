#include "platform/host/media/fat/sector_cache.h"

#include <algorithm>
#include <cstring>

namespace zavhost::fat {

SectorCache::SectorCache(SectorDevice& device, std::uint32_t bytes_per_sector)
    : device_(device), bytes_per_sector_(bytes_per_sector) {
    for (Slot& s : slots_) s.data.resize(bytes_per_sector);
}

void SectorCache::mirror_fats(std::uint32_t first_sector, std::uint32_t sectors_per_fat, std::uint32_t fat_count,
                              std::uint32_t ruling_copy) {
    fat_first_ = first_sector;
    fat_sectors_ = sectors_per_fat;
    fat_count_ = fat_count;
    ruling_ = ruling_copy < fat_count ? ruling_copy : 0;
}

// A stretch of the first table goes to every copy, so the copies stay equal.
ReturnCode SectorCache::write_run(std::uint32_t first_sector, const std::uint8_t* bytes, std::size_t count) {
    const std::uint64_t bps = bytes_per_sector_;
    ReturnCode rc = device_.write(first_sector * bps, bytes, count);
    if (rc == rc_ok && fat_count_ > 1 && is_fat_sector(first_sector)) {
        for (std::uint32_t copy = 1; copy < fat_count_ && rc == rc_ok; ++copy)
            rc = device_.write((first_sector + std::uint64_t{copy} * fat_sectors_) * bps, bytes, count);
    }
    return rc;
}

ReturnCode SectorCache::write_dirty(bool fat) {
    std::array<Slot*, slot_count> dirty{};
    std::size_t n = 0;
    for (Slot& s : slots_)
        if (s.used && s.dirty && is_fat_sector(s.sector) == fat) dirty[n++] = &s;
    std::sort(dirty.begin(), dirty.begin() + static_cast<std::ptrdiff_t>(n),
              [](const Slot* a, const Slot* b) { return a->sector < b->sector; });
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        // A stretch of the table stops where the table does: its copies follow it.
        while (end < n && dirty[end]->sector == dirty[end - 1]->sector + 1) ++end;
        run_.resize((end - i) * bytes_per_sector_);
        for (std::size_t k = i; k < end; ++k)
            std::memcpy(run_.data() + (k - i) * bytes_per_sector_, dirty[k]->data.data(), bytes_per_sector_);
        if (ReturnCode rc = write_run(dirty[i]->sector, run_.data(), run_.size()); rc != rc_ok) return rc;
        for (std::size_t k = i; k < end; ++k) dirty[k]->dirty = false;
        i = end;
    }
    return rc_ok;
}

ReturnCode SectorCache::write_back(Slot& slot) {
    if (!is_fat_sector(slot.sector)) {
        if (ReturnCode rc = write_dirty(true); rc != rc_ok) return rc;
    }
    ReturnCode rc = write_run(slot.sector, slot.data.data(), slot.data.size());
    if (rc == rc_ok) slot.dirty = false;
    return rc;
}

ReturnCode SectorCache::load(std::uint32_t sector, Slot** found) {
    if (slots_[last_].used && slots_[last_].sector == sector) {
        slots_[last_].last_use = ++clock_;
        *found = &slots_[last_];
        return rc_ok;
    }
    Slot* victim = nullptr;
    for (Slot& s : slots_) {
        if (s.used && s.sector == sector) {
            s.last_use = ++clock_;
            last_ = static_cast<std::size_t>(&s - slots_.data());
            *found = &s;
            return rc_ok;
        }
        // A clean slot goes before a changed one: changes then leave only
        // at the operation's end, in the order flush gives them.
        auto rank = [](const Slot& x) { return !x.used ? 0 : !x.dirty ? 1 : 2; };
        if (victim == nullptr || rank(s) < rank(*victim) || (rank(s) == rank(*victim) && s.last_use < victim->last_use))
            victim = &s;
    }
    if (victim->used && victim->dirty) {
        ReturnCode rc = write_back(*victim);
        if (rc != rc_ok) return rc;
    }
    victim->used = false;
    // A table sector comes from the copy that rules.
    std::uint64_t from = sector + (is_fat_sector(sector) ? std::uint64_t{ruling_} * fat_sectors_ : 0);
    ReturnCode rc = device_.read(from * bytes_per_sector_, victim->data.data(), victim->data.size());
    if (rc != rc_ok) return rc;
    victim->used = true;
    victim->dirty = false;
    victim->sector = sector;
    victim->last_use = ++clock_;
    last_ = static_cast<std::size_t>(victim - slots_.data());
    *found = victim;
    return rc_ok;
}

ReturnCode SectorCache::read(std::uint32_t sector, const std::uint8_t** data) {
    Slot* slot = nullptr;
    ReturnCode rc = load(sector, &slot);
    if (rc == rc_ok) *data = slot->data.data();
    return rc;
}

// A sector at a time, and only where a copy differs: a volume whose copies
// agree costs reads alone. The ruling copy's bytes come from the cache when
// it holds them, being newer than the device.
ReturnCode SectorCache::agree_fats() {
    std::vector<std::uint8_t> first(bytes_per_sector_), copy(bytes_per_sector_);
    const std::uint64_t bps = bytes_per_sector_;
    for (std::uint32_t i = 0; i < fat_sectors_; ++i) {
        const std::uint32_t sector = fat_first_ + i;
        auto cached = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.used && s.sector == sector; });
        ReturnCode rc = rc_ok;
        if (cached != slots_.end()) first = cached->data;
        else rc = device_.read((sector + std::uint64_t{ruling_} * fat_sectors_) * bps, first.data(), first.size());
        for (std::uint32_t c = 0; c < fat_count_ && rc == rc_ok; ++c) {
            if (c == ruling_) continue;
            const std::uint64_t at = (sector + std::uint64_t{c} * fat_sectors_) * bps;
            rc = device_.read(at, copy.data(), copy.size());
            if (rc == rc_ok && copy != first) rc = device_.write(at, first.data(), first.size());
        }
        if (rc != rc_ok) return rc;
    }
    return rc_ok;
}

ReturnCode SectorCache::modify(std::uint32_t sector, std::uint8_t** data) {
    if (device_.read_only()) return rc_write_protected;
    if (!fats_agree_ && !agreement_held_ && fat_count_ > 1) {
        ReturnCode rc = agree_fats();
        if (rc != rc_ok) return rc;
        fats_agree_ = true;
    }
    Slot* slot = nullptr;
    ReturnCode rc = load(sector, &slot);
    if (rc != rc_ok) return rc;
    slot->dirty = true;
    changed_ = true;
    *data = slot->data.data();
    return rc_ok;
}

namespace {
bool overlaps(std::uint64_t sector_start, std::uint64_t sector_size, std::uint64_t offset, std::size_t count) {
    return sector_start < offset + count && offset < sector_start + sector_size;
}
}  // namespace

ReturnCode SectorCache::read_bytes(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    // A cached sector that was changed but not yet written is newer than the image.
    for (Slot& s : slots_) {
        if (s.used && s.dirty && overlaps(std::uint64_t{s.sector} * bytes_per_sector_, bytes_per_sector_, offset, count)) {
            ReturnCode rc = write_back(s);
            if (rc != rc_ok) return rc;
        }
    }
    return device_.read(offset, buffer, count);
}

ReturnCode SectorCache::write_bytes(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    ReturnCode rc = device_.write(offset, buffer, count);
    if (rc != rc_ok) return rc;
    // Cached sectors of that range take the new bytes: a freed directory
    // cluster that became file data must not come back from a dirty slot.
    for (Slot& s : slots_) {
        std::uint64_t start = std::uint64_t{s.sector} * bytes_per_sector_;
        if (!s.used || !overlaps(start, bytes_per_sector_, offset, count)) continue;
        std::uint64_t from = start > offset ? start : offset;
        std::uint64_t to = std::min<std::uint64_t>(start + bytes_per_sector_, offset + count);
        // With 512-byte sectors, 1000 bytes written at 1600 meet sector 3 (1536 to 2048) from 1600
        // on: 448 bytes go from the buffer's start to byte 64 of the slot.
        std::memcpy(s.data.data() + (from - start), buffer + (from - offset), static_cast<std::size_t>(to - from));
        // A sector replaced whole now equals the device. One replaced in part keeps its flag, as
        // its other bytes may still be unwritten.
        if (from == start && to == start + bytes_per_sector_) s.dirty = false;
    }
    return rc_ok;
}

ReturnCode SectorCache::write_bytes_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) {
    // Cached sectors of the range are read again after it: a changed one
    // that the range covers only in part goes to the image first.
    for (Slot& s : slots_) {
        std::uint64_t start = std::uint64_t{s.sector} * bytes_per_sector_;
        if (!s.used || !overlaps(start, bytes_per_sector_, offset, count)) continue;
        bool covered = start >= offset && start + bytes_per_sector_ <= offset + count;
        if (s.dirty && !covered) {
            ReturnCode rc = write_back(s);
            if (rc != rc_ok) return rc;
        }
    }
    ReturnCode rc = device_.write_from(source_fd, offset, count, copied);
    // No slot has been dropped yet, so the caller can write the range another way with nothing
    // lost.
    if (rc == rc_invalid_function) return rc;  // nothing was written
    // The new bytes did not pass through here, so the slots cannot be patched. They are dropped
    // after a failure too, since part of the range may have changed.
    for (Slot& s : slots_)
        if (s.used && overlaps(std::uint64_t{s.sector} * bytes_per_sector_, bytes_per_sector_, offset, count))
            s.used = s.dirty = false;
    return rc;
}

ReturnCode SectorCache::flush() {
    ReturnCode rc = write_dirty(true);
    return rc == rc_ok ? write_dirty(false) : rc;
}

void SectorCache::drop_unwritten() {
    for (Slot& s : slots_)
        if (s.used && s.dirty && !is_fat_sector(s.sector)) s.used = s.dirty = false;
}

void SectorCache::discard() {
    for (Slot& s : slots_) {
        s.used = false;
        s.dirty = false;
    }
}

}  // namespace zavhost::fat
