/*
 * Reads and changes directories through the sector cache: it steps over their 32-byte slots,
 * finds, adds and erases entries, and lays out the first cluster of a new directory. DirCursor
 * gives the slots in disk order, from the fixed root area or along a cluster chain. Lookups and
 * additions go through a DirIndex that index_of builds with one such walk and leaves in fs.indexes
 * for the next call; the label search and the emptiness test scan with the cursor instead. A
 * changed entry is written into the cached sector first and then reported with note_write, which
 * keeps the index in step.
 */
#include "platform/host/media/fat/directory.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/host/services/clock.h"

namespace zavhost::fat {
namespace {

// Directories hold at most 65536 entries in the FAT format.
constexpr std::uint32_t max_directory_slots = 65536;

struct DosStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint8_t tenths = 0;  // hundredths past the even second, for creation
};

DosStamp dos_stamp_of(const SystemTime& t) {
    DosStamp s;
    // Seven bits of years since 1980, four of month, five of day: 15 March 2024 gives 44 << 9 | 3
    // << 5 | 15 = 0x586F.
    s.date = static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
    // Five bits of hour, six of minute, five of two-second units: 13:45:30 gives 13 << 11 | 45 <<
    // 5 | 15 = 0x6DAF. An odd second is lost here, and tenths stays 0.
    s.time = static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    return s;
}

DosStamp dos_stamp(std::int64_t seconds) { return dos_stamp_of(system_time_of(seconds)); }

DosStamp dos_now() {
    const ClockReading now = clock_now();
    const SystemTime local = system_time_of(now.seconds);
    DosStamp s = dos_stamp_of(local);
    // The odd second the date cannot hold goes into the creation's hundredths.
    bool odd_second = seconds_of(local) + 1 == now.seconds;
    // 100 hundredths are the one second that separates the reading from the even second in the
    // time field.
    s.tenths = static_cast<std::uint8_t>(odd_second ? 100 : 0);
    return s;
}

}  // namespace

RawEntry make_entry(const ShortName& name, std::uint8_t attributes, std::uint32_t cluster) {
    // Starts as all zeros, so what is not set below, the file size among it, is zero in a new
    // entry.
    RawEntry e{};
    std::memcpy(e.data(), name.data(), name.size());
    e[entry::attributes] = attributes;
    DosStamp now = dos_now();
    e[entry::create_tenths] = now.tenths;
    put16(e.data() + entry::create_time, now.time);
    put16(e.data() + entry::create_date, now.date);
    put16(e.data() + entry::access_date, now.date);
    put16(e.data() + entry::write_time, now.time);
    put16(e.data() + entry::write_date, now.date);
    set_entry_cluster(e, cluster);
    return e;
}

// The creation fields stay as they are. The access date is today's even when the caller keeps an
// older write time.
void stamp_written(RawEntry& e, std::int64_t kept_write_time) {
    DosStamp now = dos_now();
    DosStamp written = kept_write_time == no_kept_time ? now : dos_stamp(kept_write_time);
    put16(e.data() + entry::access_date, now.date);
    put16(e.data() + entry::write_time, written.time);
    put16(e.data() + entry::write_date, written.date);
}

// The reverse of dos_stamp_of, good to two seconds. An entry whose date field is 0 reads as 1
// January 1980, because month and day are raised to 1.
std::int64_t entry_write_time(const RawEntry& e) {
    std::uint16_t date = get16(e.data() + entry::write_date);
    std::uint16_t time = get16(e.data() + entry::write_time);
    SystemTime t;
    t.year = 1980 + (date >> 9);
    t.month = (date >> 5) & 0x0F;
    t.day = date & 0x1F;
    t.hour = time >> 11;
    t.minute = (time >> 5) & 0x3F;
    t.second = (time & 0x1F) * 2;
    // A field out of range (others write such) is read as the nearest that exists.
    t.month = std::clamp(t.month, 1, 12);
    // Five bits cannot exceed 31, so only the lower bound needs a check.
    t.day = std::max(t.day, 1);
    t.hour = std::min(t.hour, 23);
    t.minute = std::min(t.minute, 59);
    // The field can hold up to 31 units, or 62 seconds; 58 is the last even second of a minute.
    t.second = std::min(t.second, 58);
    return seconds_of(t);
}

DirCursor::DirCursor(Fs& fs, std::uint32_t directory)
    : fs_(fs),
      root_(directory == root_directory),
      walker_(fs.fat, fs.geo, directory),
      sector_(root_ ? fs.geo.root_start : 0),
      broken_(!root_ && !fs.geo.is_cluster(directory)) {
    // Computed only for a cluster inside the volume: cluster_sector subtracts 2 and would wrap
    // round for 0 or 1. A broken cursor reports its fault at the first read instead.
    if (!root_ && !broken_) sector_ = fs.geo.cluster_sector(directory);
}

// sector_index_ counts from the start of the root area, or from the start of the current cluster
// in a subdirectory. Callers stop at done or at a failure, since offset_ is already back at 0 by
// then.
ReturnCode DirCursor::next_sector(bool* done) {
    const Geometry& g = fs_.geo;
    offset_ = 0;
    ++sector_index_;
    if (root_) {
        if (sector_index_ >= g.root_sectors) {
            *done = true;
            return rc_ok;
        }
        sector_ = g.root_start + sector_index_;
        return rc_ok;
    }
    if (sector_index_ >= g.sectors_per_cluster) {
        bool end = false;
        ReturnCode rc = walker_.advance(&end);
        if (rc != rc_ok) return rc;
        if (end) {
            *done = true;
            return rc_ok;
        }
        sector_index_ = 0;
    }
    sector_ = g.cluster_sector(walker_.cluster()) + sector_index_;
    return rc_ok;
}

// The root's last sector may have more room than the root has entries: 112 entries on 2048-byte
// sectors take two sectors with 128 slots, and this bound cuts the second sector's offer from 64
// to 48. In a subdirectory it also ends a walk along an overlong chain.
std::uint32_t DirCursor::slots_left() const {
    const std::uint32_t bound = root_ ? std::min(fs_.geo.root_entries, max_directory_slots) : max_directory_slots;
    return seen_ >= bound ? 0 : bound - seen_;
}

ReturnCode DirCursor::next(EntryPos* pos, RawEntry* raw, bool* done) {
    const std::uint8_t* data = nullptr;
    std::uint32_t slots = 0;
    ReturnCode rc = next_slots(&data, &slots, done);
    if (rc != rc_ok || *done) return rc;
    // One slot taken of those offered: the rest are offered again.
    const std::uint32_t offset = offset_ - slots * entry_bytes;
    // Copied out, so the caller's entry does not depend on the cached sector during later cache
    // calls.
    std::memcpy(raw->data(), data, entry_bytes);
    *pos = EntryPos{sector_, offset};
    // next_slots has moved past the whole offer, and this takes back all but one slot. At offset
    // 64 of a 512-byte sector it offers 14 and moves to 512; offset is 512 - 448 = 64 again, and
    // the cursor goes on from 96.
    offset_ = offset + entry_bytes;
    seen_ = seen_ - slots + 1;
    return rc_ok;
}

// Offers what remains of the current sector, moving to the next sector first if this one is used
// up. *data points into the cached sector, so the slots are to be used before the cache is called
// again.
ReturnCode DirCursor::next_slots(const std::uint8_t** data, std::uint32_t* slots, bool* done) {
    *done = false;
    *slots = 0;
    if (broken_) return rc_read_fault;
    const Geometry& g = fs_.geo;
    if (offset_ >= g.bytes_per_sector) {
        ReturnCode rc = next_sector(done);
        if (rc != rc_ok || *done) return rc;
    }
    const std::uint32_t left = slots_left();
    if (left == 0) {
        *done = true;
        return rc_ok;
    }
    const std::uint8_t* sector = nullptr;
    ReturnCode rc = fs_.cache.read(sector_, &sector);
    // offset_ and seen_ have not moved past the unread slots.
    if (rc != rc_ok) return rc;
    *slots = std::min((g.bytes_per_sector - offset_) / entry_bytes, left);
    *data = sector + offset_;
    offset_ += *slots * entry_bytes;
    seen_ += *slots;
    return rc_ok;
}

namespace {

// Walks the used entries up to the end marker, keeping the long-name parts
// that precede each short entry; stops when match says so.
template <typename Match>
ReturnCode scan_used(Fs& fs, std::uint32_t directory, Found* found, bool* hit, Match match) {
    *hit = false;
    // *hit still false with rc_ok means that the scan reached the end without a match.
    DirCursor cursor(fs, directory);
    Found current;
    for (;;) {
        bool done = false;
        ReturnCode rc = cursor.next(&current.pos, &current.raw, &done);
        if (rc != rc_ok) return rc;
        if (done || current.raw[0] == 0x00) return rc_ok;
        if (current.raw[0] == entry_deleted) {
            // A deleted slot breaks the run: parts before it do not belong to the next short
            // entry.
            current.long_count = 0;
            continue;
        }
        // Tested before match, because a long-name part's attributes include the volume label bit
        // and find_label_entry would otherwise take the part for a label.
        if (entry_attributes(current.raw) == attr_long_name) {
            if (current.long_count < current.long_parts.size()) current.long_parts[current.long_count++] = current.pos;
            continue;
        }
        if (match(current.raw)) {
            *found = current;
            *hit = true;
            return rc_ok;
        }
        // These parts belonged to the entry just passed over.
        current.long_count = 0;
    }
}

}  // namespace

namespace {

// The directory's index, built by one walk over its slots when there is none.
DirIndex* index_of(Fs& fs, std::uint32_t directory) {
    if (DirIndex* index = fs.indexes.get(directory)) return index;
    DirIndex* index = fs.indexes.make(directory);
    const std::uint32_t per_cluster = fs.geo.cluster_bytes / entry_bytes;
    // The slots are counted first, so that they are held without slack.
    std::uint64_t slots = fs.geo.root_entries;
    if (directory != root_directory && fs.geo.is_cluster(directory)) {
        ChainWalker walker(fs.fat, fs.geo, directory);
        slots = per_cluster;
        // Adds one cluster's slots for each link: with 2 KiB clusters a chain of three gives 64,
        // 128, 192. A failure merely ends the count, which only reserves room; the walk below
        // meets the failure itself and records it. The slot limit also bounds the count on a chain
        // that loops.
        for (bool end = false; walker.advance(&end) == rc_ok && !end && slots < max_directory_slots;) slots += per_cluster;
    }
    index->expect_slots(static_cast<std::size_t>(std::min<std::uint64_t>(slots, max_directory_slots)));
    // A sector's slots at a time: nothing else calls the cache meanwhile.
    DirCursor cursor(fs, directory);
    for (std::uint32_t slot = 0;;) {
        const std::uint8_t* data = nullptr;
        std::uint32_t slots = 0;
        bool done = false;
        ReturnCode rc = cursor.next_slots(&data, &slots, &done);
        if (rc != rc_ok || done) {
            index->end_walk(rc);
            break;
        }
        // A cluster is noted just before its first slot. With four 512-byte sectors per cluster
        // each offer has 16 slots, so this happens at slots 0, 64, 128 and so on. The root has no
        // chain and its cluster list stays empty.
        if (directory != root_directory && slot % per_cluster == 0) index->add_cluster(cursor.cluster());
        // Slots after the end marker are added too, so the index covers the directory's whole
        // space.
        for (std::uint32_t i = 0; i < slots; ++i, ++slot) index->add_slot(data + i * entry_bytes);
    }
    // Needed once the cluster list is complete, so that note_write can match a written sector to
    // this index.
    fs.indexes.clusters_changed();
    return index;
}

// A directory that could not be read to its end is read again next time:
// the failure may pass.
void keep_if_whole(Fs& fs, const DirIndex* index, ReturnCode rc) {
    // rc_file_not_found is an ordinary answer from a whole index. After a drop the index is gone,
    // so callers may only return rc.
    if (rc != rc_ok && rc != rc_file_not_found) fs.indexes.drop(index->directory());
}

EntryPos position_of(Fs& fs, const DirIndex& index, std::uint32_t slot) {
    EntryPos pos;
    fs.indexes.position(index, slot, &pos.sector, &pos.offset);
    return pos;
}

}  // namespace

// The index gives the slot, but it holds only names and attributes, so the full entry is read from
// its sector.
ReturnCode find_entry(Fs& fs, std::uint32_t directory, const ShortName& name, Found* found) {
    DirIndex* index = index_of(fs, directory);
    ReturnCode rc = rc_ok;
    std::uint32_t slot = index->find(name, &rc);
    if (slot == no_slot) {
        keep_if_whole(fs, index, rc);
        return rc;
    }
    const EntryPos pos = position_of(fs, *index, slot);
    const std::uint8_t* data = nullptr;
    rc = fs.cache.read(pos.sector, &data);
    if (rc != rc_ok) return rc;
    found->pos = pos;
    std::memcpy(found->raw.data(), data + pos.offset, entry_bytes);
    // The long-name parts right before it go with it.
    std::uint32_t first = slot;
    while (first > 0 && slot - first < found->long_parts.size() && index->long_part(first - 1)) --first;
    // The parts go in disk order: for slot 7 with parts in 5 and 6, first has moved back to 5 and
    // long_count becomes 2.
    found->long_count = 0;
    for (std::uint32_t part = first; part < slot; ++part) found->long_parts[found->long_count++] = position_of(fs, *index, part);
    return rc_ok;
}

ReturnCode find_label_entry(Fs& fs, Found* found, bool* present) {
    return scan_used(fs, root_directory, found, present,
                     [](const RawEntry& e) { return (entry_attributes(e) & attr_volume_label) != 0; });
}

ReturnCode write_entry(Fs& fs, const EntryPos& pos, const RawEntry& raw) {
    std::uint8_t* data = nullptr;
    ReturnCode rc = fs.cache.modify(pos.sector, &data);
    if (rc != rc_ok) return rc;
    std::memcpy(data + pos.offset, raw.data(), entry_bytes);
    // Comes after the copy, since the index takes the slot's new bytes from the sector itself. If
    // modify fails, neither has changed.
    fs.indexes.note_write(pos.sector, pos.offset, data + pos.offset);
    return rc_ok;
}

namespace {
// Only the first byte changes; the rest of the slot keeps its old contents.
ReturnCode mark_deleted(Fs& fs, const EntryPos& pos) {
    std::uint8_t* data = nullptr;
    ReturnCode rc = fs.cache.modify(pos.sector, &data);
    if (rc != rc_ok) return rc;
    data[pos.offset] = entry_deleted;
    fs.indexes.note_write(pos.sector, pos.offset, data + pos.offset);
    return rc_ok;
}
}  // namespace

// from is a byte offset within the cluster. With 8 KiB clusters and from 512, it writes 4096 bytes
// at 512 and then 3584 at 4608; from equal to the cluster size writes nothing.
ReturnCode zero_cluster(Fs& fs, std::uint32_t cluster, std::uint32_t from) {
    static const std::uint8_t zeros[4096] = {};
    std::uint64_t offset = fs.geo.cluster_offset(cluster);
    for (std::uint32_t done = from; done < fs.geo.cluster_bytes; done += sizeof zeros) {
        std::size_t n = std::min<std::size_t>(sizeof zeros, fs.geo.cluster_bytes - done);
        ReturnCode rc = fs.cache.write_bytes(offset + done, zeros, n);
        if (rc != rc_ok) return rc;
    }
    return rc_ok;
}

// Takes the first free slot if there is one, and otherwise grows a subdirectory by one cluster and
// uses its first slot.
ReturnCode add_entry(Fs& fs, std::uint32_t directory, const RawEntry& raw, EntryPos* pos) {
    DirIndex* index = index_of(fs, directory);
    ReturnCode rc = rc_ok;
    std::uint32_t slot = index->first_free(&rc);
    if (slot != no_slot) {
        *pos = position_of(fs, *index, slot);
        return write_entry(fs, *pos, raw);
    }
    if (rc != rc_ok) {
        keep_if_whole(fs, index, rc);
        return rc;
    }
    // The root area has a fixed size and cannot grow, a subdirectory stops at the format's limit,
    // and without a known last cluster there is nothing to link a new one to.
    if (directory == root_directory || index->slot_count() >= max_directory_slots || index->clusters().empty())
        return rc_disk_full;
    // A full subdirectory grows by a cluster at the end of its chain, zeroed
    // on the medium before the table links it: the directory never ends in
    // whatever the cluster held before.
    const std::uint32_t last = index->clusters().back();
    std::uint32_t added = 0;
    rc = fs.fat.allocate(1, 0, &added);
    if (rc != rc_ok) return rc;
    rc = zero_cluster(fs, added);
    // Its end mark is on the medium before the link to it: the chain never
    // leads into a free cluster.
    if (rc == rc_ok) rc = fs.flush();
    if (rc == rc_ok) rc = fs.fat.set(last, added);
    if (rc == rc_ok) {
        static const RawEntry never_used{};
        index->add_cluster(added);
        // The new cluster is known to be all zeros, so its slots enter the index without being
        // read back.
        for (std::uint32_t i = 0; i < fs.geo.cluster_bytes / entry_bytes; ++i) index->add_slot(never_used.data());
        fs.indexes.clusters_changed();
        *pos = EntryPos{fs.geo.cluster_sector(added), 0};
        rc = write_entry(fs, *pos, raw);
    }
    if (rc != rc_ok) {
        // The index may already list the added cluster, so it is dropped and built anew at the
        // next use.
        fs.indexes.drop(directory);
        // The old last cluster ends the chain again before the added one is released, so no link
        // is left to a free cluster. The first failure is what the caller gets, whatever these two
        // calls return.
        fs.fat.set(last, fs.fat.end_of_chain());
        fs.fat.release(added);
    }
    return rc;
}

// The short entry goes first: if a later write fails, what remains is leftover name parts and not
// a file with half its long name. The file's clusters are not released here.
ReturnCode erase_entry(Fs& fs, const Found& found) {
    ReturnCode rc = mark_deleted(fs, found.pos);
    for (std::uint32_t i = 0; i < found.long_count && rc == rc_ok; ++i) rc = mark_deleted(fs, found.long_parts[i]);
    return rc;
}

// *empty counts only when rc_ok is returned, since a scan that failed also leaves hit false.
// Leftover long-name parts do not make a directory non-empty, because scan_used passes over them.
ReturnCode directory_is_empty(Fs& fs, std::uint32_t directory, bool* empty) {
    Found found;
    bool hit = false;
    ReturnCode rc = scan_used(fs, directory, &found, &hit, [](const RawEntry& e) {
        return e[0] != '.' && (entry_attributes(e) & attr_volume_label) == 0;
    });
    *empty = !hit;
    return rc;
}

// Written straight to the device, "." and ".." with the zeros: the new
// directory is whole on the medium before the table or its parent names it.
ReturnCode init_directory(Fs& fs, std::uint32_t cluster, std::uint32_t parent, const RawEntry& like) {
    // Copied for its time stamps; name, attributes, cluster and size are replaced below.
    RawEntry dot = like;
    std::memset(dot.data(), ' ', 11);
    dot[0] = '.';
    dot[entry::attributes] = attr_directory;
    set_entry_cluster(dot, cluster);
    set_entry_size(dot, 0);
    RawEntry dotdot = dot;
    dotdot[1] = '.';
    // For a parent that is the root this is 0, as FAT expects in "..".
    set_entry_cluster(dotdot, parent);
    // The cluster's first sector with both entries, then zeros for the rest.
    std::vector<std::uint8_t> first(fs.geo.bytes_per_sector, 0);
    std::memcpy(first.data(), dot.data(), entry_bytes);
    std::memcpy(first.data() + entry_bytes, dotdot.data(), entry_bytes);
    const std::uint32_t sector = fs.geo.cluster_sector(cluster);
    const std::uint64_t offset = std::uint64_t{sector} * fs.geo.bytes_per_sector;
    ReturnCode rc = fs.cache.write_bytes(offset, first.data(), first.size());
    // Starts after the sector just written; with one sector per cluster nothing is left to zero.
    if (rc == rc_ok) rc = zero_cluster(fs, cluster, fs.geo.bytes_per_sector);
    if (rc != rc_ok) return rc;
    // These two entries did not go through write_entry, so they are reported here, one slot per
    // call.
    fs.indexes.note_write(sector, 0, first.data());
    fs.indexes.note_write(sector, entry_bytes, first.data() + entry_bytes);
    return rc_ok;
}

}  // namespace zavhost::fat
