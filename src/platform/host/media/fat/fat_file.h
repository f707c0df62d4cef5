// A file's data: its cluster chain, read from a position, grown at its end,
// cut back. Transfers go to the device in runs of adjacent clusters.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>

#include "platform/host/media/fat/directory.h"

namespace zavhost::fat {

class FatFile {
public:
    // A file by its directory entry (as found) and the entry's place.
    FatFile(Fs& fs, const EntryPos& pos, const RawEntry& raw);

    // The file is written anew into free clusters while its entry still
    // names the old chain: a failure on the way leaves the old file as it
    // was. The entry moves to the new chain when it is next written, and
    // the old chain is freed after that (or at once, when the volume has no
    // room for both: then the new data reuses the old space).
    void replace();
    // Gives back the clusters written since the file was opened. A file
    // that replaces another leaves the old one as it stands (true); false
    // when there is none or it is gone already: the caller removes the entry.
    bool abandon();

    std::uint32_t size() const { return entry_size(raw_); }
    std::uint32_t first_cluster() const { return entry_cluster(raw_); }
    const EntryPos& pos() const { return pos_; }
    const RawEntry& entry() const { return raw_; }
    // Attribute bits changed by someone else; written with the next change.
    void set_attributes(std::uint8_t bits) { raw_[entry::attributes] = bits; }

    // Follows the whole chain once: rc_read_fault when it breaks, loops or
    // is shorter than the size says. A chain longer than that is let be.
    ReturnCode check_chain();

    // From the current position; *actual < count only at the end of the file.
    // A chain that ends before the size says, or breaks, is rc_read_fault.
    ReturnCode read(std::uint8_t* buffer, std::size_t count, std::size_t* actual);

    // Appends at the end; the entry is written by complete(). rc_disk_full when
    // the volume cannot hold it all; then nothing of this call is kept.
    ReturnCode append(const std::uint8_t* buffer, std::size_t count);
    // The same with the bytes taken from a host file's descriptor (see
    // SectorDevice::write_from); *moved < count when the source ended.
    // rc_invalid_function, the file unchanged, when the device cannot.
    ReturnCode append_from(int source_fd, std::size_t count, std::size_t* moved);
    // At the close: the entry written when it changed, and a file that
    // replaces another takes its place (the old chain is freed after the
    // entry names the new). Until then the medium names the old file, whole.
    ReturnCode complete();

    // Cuts the file to length (no longer than it is) and writes the entry.
    ReturnCode truncate(std::uint32_t length);

    // A copy keeps its source's time of last writing (seconds since 1970)
    // through every later change; the entry is written with it.
    ReturnCode keep_write_time(std::int64_t seconds);

private:
    // The cluster that holds byte index*cluster_bytes of the file.
    ReturnCode cluster_at(std::uint32_t index, std::uint32_t* cluster);
    // The next walk starts again from the (perhaps new) first cluster.
    void rewind();
    // The old chain goes: the entry, naming the new one, is written first.
    ReturnCode release_replaced();
    template <typename Transfer>
    ReturnCode append_runs(std::size_t count, std::size_t* moved, Transfer transfer);

    Fs& fs_;
    EntryPos pos_;
    RawEntry raw_;
    std::uint32_t position_ = 0;
    // Where the last walk stood: the cluster of the given index.
    ChainWalker walker_;
    std::uint32_t walker_index_ = 0;
    bool entry_changed_ = false;  // appended to since the entry was written
    std::int64_t kept_write_time_ = no_kept_time;
    std::uint32_t replaced_ = 0;  // the old chain, still named by the entry on the medium
    RawEntry replaced_raw_{};     // and that entry
    bool replacing_ = false;
};

}  // namespace zavhost::fat
