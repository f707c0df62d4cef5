#include "platform/host/media/fat/fat_file.h"

#include <algorithm>
#include <utility>

namespace zavhost::fat {

FatFile::FatFile(Fs& fs, const EntryPos& pos, const RawEntry& raw)
    : fs_(fs), pos_(pos), raw_(raw), walker_(fs.fat, fs.geo, entry_cluster(raw)) {}

void FatFile::replace() {
    replaced_raw_ = raw_;
    replaced_ = fs_.geo.is_cluster(first_cluster()) ? first_cluster() : 0;
    replacing_ = true;
    set_entry_cluster(raw_, 0);
    set_entry_size(raw_, 0);
    raw_[entry::attributes] |= attr_archive;
    stamp_written(raw_, kept_write_time_);
    entry_changed_ = true;
    rewind();
    position_ = 0;
}

bool FatFile::abandon() {
    if (fs_.geo.is_cluster(first_cluster())) fs_.fat.release(first_cluster());
    set_entry_cluster(raw_, 0);
    set_entry_size(raw_, 0);
    rewind();
    entry_changed_ = false;
    const bool kept = replacing_;
    replacing_ = false;
    replaced_ = 0;
    return kept;
}

ReturnCode FatFile::release_replaced() {
    ReturnCode rc = write_entry(fs_, pos_, raw_);
    // The entry names the new chain on the medium before the old one is free.
    if (rc == rc_ok) rc = fs_.flush();
    if (rc != rc_ok) {
        // The old entry stands, on the medium and here: abandon() can still
        // give the new chain back.
        write_entry(fs_, pos_, replaced_raw_);
        return rc;
    }
    entry_changed_ = false;
    replacing_ = false;
    std::uint32_t old = std::exchange(replaced_, 0);
    return fs_.geo.is_cluster(old) ? fs_.fat.release(old) : rc_ok;
}

void FatFile::rewind() {
    walker_ = ChainWalker(fs_.fat, fs_.geo, first_cluster());
    walker_index_ = 0;
}

ReturnCode FatFile::cluster_at(std::uint32_t index, std::uint32_t* cluster) {
    if (!fs_.geo.is_cluster(first_cluster())) return rc_read_fault;
    if (index < walker_index_) rewind();
    while (walker_index_ < index) {
        bool end = false;
        ReturnCode rc = walker_.advance(&end);
        if (rc != rc_ok) return rc;
        if (end) return rc_read_fault;  // shorter than the size says
        ++walker_index_;
    }
    *cluster = walker_.cluster();
    return rc_ok;
}

ReturnCode FatFile::check_chain() {
    if (size() == 0) return rc_ok;
    if (!fs_.geo.is_cluster(first_cluster())) return rc_read_fault;
    const std::uint64_t needed = (std::uint64_t{size()} + fs_.geo.cluster_bytes - 1) / fs_.geo.cluster_bytes;
    ChainWalker walker(fs_.fat, fs_.geo, first_cluster());
    std::uint64_t length = 1;
    for (bool end = false;;) {
        ReturnCode rc = walker.advance(&end);
        if (rc != rc_ok) return rc;
        if (end) break;
        ++length;
    }
    return length < needed ? rc_read_fault : rc_ok;
}

namespace {

// One transfer per run of adjacent clusters, starting at byte `at` of the
// file and `count` long; the chain is followed with cluster_at.
template <typename ClusterAt, typename Transfer>
ReturnCode for_each_run(const Geometry& g, std::uint64_t at, std::size_t count, ClusterAt cluster_at, Transfer transfer) {
    const std::uint32_t cs = g.cluster_bytes;
    std::size_t done = 0;
    while (done < count) {
        std::uint64_t pos = at + done;
        auto index = static_cast<std::uint32_t>(pos / cs);
        auto within = static_cast<std::uint32_t>(pos % cs);
        std::uint32_t c = 0;
        ReturnCode rc = cluster_at(index, &c);
        if (rc != rc_ok) return rc;
        std::uint64_t offset = g.cluster_offset(c) + within;
        std::size_t length = std::min<std::size_t>(count - done, cs - within);
        while (done + length < count) {
            std::uint32_t next = 0;
            rc = cluster_at(index + 1, &next);
            if (rc != rc_ok) return rc;
            if (next != c + 1) break;
            c = next;
            ++index;
            length += std::min<std::size_t>(count - done - length, cs);
        }
        rc = transfer(offset, done, length);
        if (rc != rc_ok) return rc;
        done += length;
    }
    return rc_ok;
}

}  // namespace

ReturnCode FatFile::read(std::uint8_t* buffer, std::size_t count, std::size_t* actual) {
    *actual = 0;
    if (position_ >= size()) return rc_ok;
    std::size_t n = std::min<std::size_t>(count, size() - position_);
    ReturnCode rc = for_each_run(
        fs_.geo, position_, n, [this](std::uint32_t i, std::uint32_t* c) { return cluster_at(i, c); },
        [&](std::uint64_t offset, std::size_t from, std::size_t length) {
            return fs_.cache.read_bytes(offset, buffer + from, length);
        });
    if (rc != rc_ok) return rc;
    position_ += static_cast<std::uint32_t>(n);
    *actual = n;
    return rc_ok;
}

ReturnCode FatFile::append(const std::uint8_t* buffer, std::size_t count) {
    std::size_t moved = 0;
    return append_runs(count, &moved, [&](std::uint64_t offset, std::size_t from, std::size_t length, std::size_t* done) {
        *done = length;
        return fs_.cache.write_bytes(offset, buffer + from, length);
    });
}

ReturnCode FatFile::append_from(int source_fd, std::size_t count, std::size_t* moved) {
    bool ended = false;
    return append_runs(count, moved, [&](std::uint64_t offset, std::size_t, std::size_t length, std::size_t* done) {
        *done = 0;
        if (ended) return rc_ok;
        ReturnCode rc = fs_.cache.write_bytes_from(source_fd, offset, length, done);
        ended = rc == rc_ok && *done < length;
        return rc;
    });
}

// Takes the clusters for count more bytes, has transfer fill them run by run
// (it may fill less: the source ended), and keeps what it filled. On a
// failure nothing of this call is kept.
template <typename Transfer>
ReturnCode FatFile::append_runs(std::size_t count, std::size_t* moved, Transfer transfer) {
    *moved = 0;
    if (count == 0) return rc_ok;
    const std::uint64_t old_size = size();
    const std::uint64_t new_size = old_size + count;
    if (new_size > 0xFFFFFFFFu) return rc_disk_full;
    const std::uint32_t cs = fs_.geo.cluster_bytes;
    const auto have = static_cast<std::uint32_t>((old_size + cs - 1) / cs);
    const auto need = static_cast<std::uint32_t>((new_size + cs - 1) / cs);

    std::uint32_t last = 0;
    if (have > 0) {
        ReturnCode rc = cluster_at(have - 1, &last);
        if (rc != rc_ok) return rc;
    }
    std::uint32_t added = 0;
    bool contiguous = false;
    ReturnCode rc = fs_.fat.allocate(need - have, last, &added, &contiguous);
    // No room for the new file beside the old one: the old one goes first.
    if (rc == rc_disk_full && replacing_) {
        rc = release_replaced();
        if (rc == rc_ok) rc = fs_.fat.allocate(need - have, last, &added, &contiguous);
    }
    if (rc != rc_ok) return rc;

    const RawEntry before = raw_;
    if (have == 0) {
        set_entry_cluster(raw_, added);
        rewind();
    }
    std::size_t filled = 0;
    auto run = [&](std::uint64_t offset, std::size_t from, std::size_t length) {
        // A directory cross-linked into this chain is no longer what its index says.
        const Geometry& g = fs_.geo;
        auto first = static_cast<std::uint32_t>((offset / g.bytes_per_sector - g.data_start) / g.sectors_per_cluster + 2);
        auto within = static_cast<std::uint32_t>(offset - g.cluster_offset(first));
        fs_.indexes.data_written(first, static_cast<std::uint32_t>((within + length + cs - 1) / cs));
        std::size_t done = 0;
        ReturnCode r = transfer(offset, from, length, &done);
        filled += done;
        return r;
    };
    // Where the bytes start: in the last cluster when it has room left,
    // else in the first one taken.
    const auto within_last = static_cast<std::uint32_t>(old_size % cs);
    const bool starts_in_last = have > 0 && within_last != 0;
    if (contiguous && (!starts_in_last || added == 0 || added == last + 1)) {
        // One run from end to end: no walk along the chain to find it.
        std::uint64_t start = starts_in_last ? fs_.geo.cluster_offset(last) + within_last : fs_.geo.cluster_offset(added);
        rc = run(start, 0, count);
        if (rc == rc_ok && added != 0) {
            walker_ = ChainWalker(fs_.fat, fs_.geo, added + (need - have) - 1);
            walker_index_ = need - 1;
        }
    } else {
        rc = for_each_run(fs_.geo, old_size, count, [this](std::uint32_t i, std::uint32_t* c) { return cluster_at(i, c); },
                          run);
    }
    // A transfer the device cannot make is no failure of the file, once
    // nothing has been written: the caller writes the bytes instead.
    if (rc == rc_invalid_function && filled > 0) rc = rc_write_fault;
    if (rc != rc_ok) {
        // Give back what this call took; the file is as it was before it.
        if (added != 0) {
            if (last != 0) fs_.fat.set(last, fs_.fat.end_of_chain());
            fs_.fat.release(added);
        }
        raw_ = before;
        rewind();
        return rc;
    }
    // The entry and the chain's table sectors reach the device once, when
    // the file is closed (or the volume does anything else), not per piece.
    set_entry_size(raw_, static_cast<std::uint32_t>(new_size));
    raw_[entry::attributes] |= attr_archive;
    stamp_written(raw_, kept_write_time_);
    entry_changed_ = true;
    *moved = filled;
    if (filled < count) {
        // The source ended early: the clusters past what it gave go back.
        return truncate(static_cast<std::uint32_t>(old_size + filled));
    }
    return rc_ok;
}

ReturnCode FatFile::complete() {
    if (replacing_) return release_replaced();
    if (!entry_changed_) return rc_ok;
    ReturnCode rc = write_entry(fs_, pos_, raw_);
    if (rc == rc_ok) entry_changed_ = false;
    return rc;
}

ReturnCode FatFile::truncate(std::uint32_t length) {
    // An empty file that still holds clusters (others write such) gives them back too.
    if (length >= size() && !(length == 0 && first_cluster() != 0)) return rc_ok;
    const std::uint32_t cs = fs_.geo.cluster_bytes;
    const std::uint32_t keep = static_cast<std::uint32_t>((std::uint64_t{length} + cs - 1) / cs);
    std::uint32_t cut = 0;  // first cluster to give back
    ReturnCode rc = rc_ok;
    if (keep == 0) {
        cut = first_cluster();
        set_entry_cluster(raw_, 0);
    } else {
        std::uint32_t last = 0;
        rc = cluster_at(keep - 1, &last);
        if (rc != rc_ok) return rc;
        if (walker_.peek(&cut) != rc_ok) cut = 0;  // a broken link past the cut: nothing to free there
        rc = fs_.fat.set(last, fs_.fat.end_of_chain());
        if (rc != rc_ok) return rc;
    }
    set_entry_size(raw_, length);
    raw_[entry::attributes] |= attr_archive;
    stamp_written(raw_, kept_write_time_);
    rc = write_entry(fs_, pos_, raw_);
    if (rc == rc_ok) entry_changed_ = false;
    // The shorter entry is on the medium before the clusters it let go are
    // free. A chain that is broken further on is freed as far as it goes.
    if (rc == rc_ok && fs_.geo.is_cluster(cut)) rc = fs_.flush();
    if (rc == rc_ok && fs_.geo.is_cluster(cut)) rc = fs_.fat.release(cut);
    rewind();
    position_ = std::min(position_, length);
    return rc;
}

ReturnCode FatFile::keep_write_time(std::int64_t seconds) {
    kept_write_time_ = seconds;
    stamp_written(raw_, kept_write_time_);
    // Written with the rest of the entry, once, when the file is closed.
    entry_changed_ = true;
    return rc_ok;
}

}  // namespace zavhost::fat
