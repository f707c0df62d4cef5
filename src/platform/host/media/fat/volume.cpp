#include "platform/host/media/fat/volume.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zavhost::fat {

BootKind probe_device(SectorDevice& device, Geometry* geometry) {
    std::uint8_t sector[512] = {};
    if (device.size() < sizeof sector || device.read(0, sector, sizeof sector) != rc_ok) return BootKind::blank;
    Geometry found;
    BootKind kind = inspect_boot_sector(sector, device.size(), &found);
    if (kind != BootKind::fat) return kind;
    // The first copy whose table starts as one rules, as fsck.fat has it; a
    // record over no such copy is a damaged volume, and nothing of it is
    // written as it is found.
    for (std::uint32_t copy = 0; copy < found.fat_count; ++copy) {
        std::uint8_t head[4] = {};
        std::uint64_t at = (std::uint64_t{found.fat_start} + std::uint64_t{copy} * found.fat_sectors) * found.bytes_per_sector;
        if (device.read(at, head, sizeof head) != rc_ok || !fat_head_matches(head, found)) continue;
        found.ruling_fat = copy;
        *geometry = found;
        return BootKind::fat;
    }
    return BootKind::corrupt;
}

FatVolume::FatVolume(std::shared_ptr<SectorDevice> device, const Geometry& geometry)
    : device_(std::move(device)), fs_(*device_, geometry) {}

FatVolume::~FatVolume() { fs_.cache.flush(); }

// A file being written names its chain on the medium only when it is closed:
// until then its table entries may grow, and an entry written before them
// would name a chain longer than its size if the run stopped between the two.
ReturnCode FatVolume::finish(ReturnCode rc) {
    ReturnCode flushed = fs_.flush();
    if (flushed == rc_ok && (flushed = device_->settle()) != rc_ok) {
        // The last sectors the cache let go of did not reach the medium:
        // what it holds is read again.
        fs_.cache.discard();
        fs_.indexes.drop_all();
    }
    return rc != rc_ok ? rc : flushed;
}

const RawEntry* FatVolume::writer_entry(const EntryPos& pos) const {
    for (const VolumeFile* f : open_files_)
        if (f->writer_ && f->file_.pos() == pos) return &f->file_.entry();
    return nullptr;
}

ReturnCode FatVolume::commit(ReturnCode rc) {
    rc = finish(rc);
    ReturnCode verified = device_->verify_written();
    return rc != rc_ok ? rc : verified;
}

// Follows the first count components, each a directory. A missing one, or a
// file on the way, is rc_path_not_found; a directory that leads back to one
// it lies in is a corrupt volume (rc_read_fault), never a walk in circles.
ReturnCode FatVolume::walk(const MediumPath& path, std::size_t count, std::uint32_t* directory) {
    // The directories passed, on the stack for the depths paths have; a
    // deeper one goes on in the heap.
    std::array<std::uint32_t, 32> near;
    std::vector<std::uint32_t> far;
    auto passed = [&](std::size_t i) { return i < near.size() ? near[i] : far[i - near.size()]; };
    std::uint32_t dir = root_directory;
    Found found;
    for (std::size_t i = 0; i < count; ++i) {
        if (i < near.size()) near[i] = dir;
        else far.push_back(dir);
        ShortName name;
        ReturnCode rc = encode_short_name(path[i], &name);
        if (rc != rc_ok) return rc;
        rc = find_entry(fs_, dir, name, &found);
        if (rc == rc_file_not_found) return rc_path_not_found;
        if (rc != rc_ok) return rc;
        if (!entry_is_directory(found.raw)) return rc_path_not_found;
        dir = entry_cluster(found.raw);
        if (!fs_.geo.is_cluster(dir)) return rc_read_fault;
        for (std::size_t j = 0; j <= i; ++j)
            if (passed(j) == dir) return rc_read_fault;
    }
    *directory = dir;
    return rc_ok;
}

// rc_file_not_found for a last component that is missing; *located then
// holds its directory and name still.
ReturnCode FatVolume::locate(const MediumPath& path, Located* located) {
    ReturnCode rc = walk(path, path.size() - 1, &located->parent);
    if (rc != rc_ok) return rc;
    rc = encode_short_name(path.back(), &located->name);
    if (rc != rc_ok) return rc;
    return find_entry(fs_, located->parent, located->name, &located->found);
}

bool FatVolume::is_open(const EntryPos& pos, bool writers_only) const {
    return std::any_of(open_files_.begin(), open_files_.end(), [&](const VolumeFile* f) {
        return f->file_.pos() == pos && (f->writer_ || !writers_only);
    });
}

void FatVolume::forget(VolumeFile* file) {
    open_files_.erase(std::remove(open_files_.begin(), open_files_.end(), file), open_files_.end());
}

void FatVolume::detach_all() {
    for (VolumeFile* f : open_files_) f->open_ = false;
    open_files_.clear();
    // Nothing of the old volume may be written over the new one later.
    fs_.cache.discard();
    fs_.indexes.drop_all();
}

ReturnCode FatVolume::forget_cached() {
    ReturnCode rc = finish(rc_ok);
    fs_.cache.discard();
    fs_.fat.forget();
    fs_.indexes.drop_all();
    return rc;
}

ReturnCode FatVolume::query_label(std::string* label) {
    label->clear();
    Found found;
    bool present = false;
    ReturnCode rc = find_label_entry(fs_, &found, &present);
    if (rc == rc_ok && present) *label = decode_label(found.raw.data());
    return finish(rc);
}

ReturnCode FatVolume::set_label(const std::string& label) {
    if (write_protected()) return rc_write_protected;
    ShortName text;
    bool empty = false;
    ReturnCode rc = encode_label(label, &text, &empty);
    if (rc != rc_ok) return rc;
    Found found;
    bool present = false;
    rc = find_label_entry(fs_, &found, &present);
    if (rc != rc_ok) return finish(rc);
    if (empty) {
        if (present) rc = erase_entry(fs_, found);
    } else if (present) {
        std::memcpy(found.raw.data(), text.data(), text.size());
        stamp_written(found.raw);
        rc = write_entry(fs_, found.pos, found.raw);
    } else {
        EntryPos pos;
        rc = add_entry(fs_, root_directory, make_entry(text, attr_volume_label, 0), &pos);
    }
    // The boot record's copy is kept in step, where the record has one.
    if (rc == rc_ok && fs_.geo.has_label_field) {
        std::uint8_t* boot = nullptr;
        rc = fs_.cache.modify(0, &boot);
        if (rc == rc_ok) put_label_field(boot, text, empty);
    }
    return commit(rc);
}

ReturnCode FatVolume::query_allocation(std::uint32_t* total_units, std::uint32_t* available_units,
                                       std::uint32_t* bytes_per_unit) {
    std::uint32_t available = 0, bad = 0;
    ReturnCode rc = fs_.fat.free_count(&available);
    if (rc == rc_ok) rc = fs_.fat.bad_count(&bad);
    if (rc == rc_ok) {
        // A cluster marked bad holds nothing and never will: a fresh
        // diskette with some still counts as empty.
        *total_units = fs_.geo.cluster_count - bad;
        *available_units = available;
        *bytes_per_unit = fs_.geo.cluster_bytes;
    }
    return finish(rc);
}

// The first change of a volume, a directory made, and that directory's
// removal are the program's write probe: they write their own sectors
// (into every FAT copy, from the ruling one) and nothing else, for the
// user has not yet said whether the volume is used as it is. The copies
// are made equal at the first change after it.
ReturnCode FatVolume::make_dir(const MediumPath& path) {
    const bool probe = !fs_.cache.changed();
    fs_.cache.hold_agreement(probe);
    ReturnCode rc = make_directory(path);
    fs_.cache.hold_agreement(false);
    probe_ = probe && rc == rc_ok ? path : MediumPath{};
    return rc;
}

ReturnCode FatVolume::remove_dir(const MediumPath& path) {
    const bool probe = !probe_.empty() && path == probe_;
    probe_.clear();
    fs_.cache.hold_agreement(probe);
    ReturnCode rc = remove_directory(path);
    fs_.cache.hold_agreement(false);
    return rc;
}

ReturnCode FatVolume::make_directory(const MediumPath& path) {
    if (path.empty()) return rc_access_denied;
    if (write_protected()) return rc_write_protected;
    Located at;
    ReturnCode rc = locate(path, &at);
    if (rc == rc_ok) return finish(rc_access_denied);
    if (rc != rc_file_not_found) return finish(rc);

    std::uint32_t cluster = 0;
    rc = fs_.fat.allocate(1, 0, &cluster);
    if (rc != rc_ok) return finish(rc);
    RawEntry raw = make_entry(at.name, attr_directory, cluster);
    rc = init_directory(fs_, cluster, at.parent, raw);
    EntryPos pos;
    if (rc == rc_ok) rc = add_entry(fs_, at.parent, raw, &pos);
    if (rc == rc_ok) rc = commit(rc_ok);
    if (rc == rc_ok) return rc;
    // The cluster goes back whether or not its name reached the medium: a
    // name that did is one whose table entry was written before it.
    fs_.fat.release(cluster);
    return finish(rc);
}

ReturnCode FatVolume::remove_directory(const MediumPath& path) {
    if (path.empty()) return rc_access_denied;
    if (write_protected()) return rc_write_protected;
    Located at;
    ReturnCode rc = locate(path, &at);
    if (rc == rc_file_not_found) rc = rc_path_not_found;
    if (rc != rc_ok) return finish(rc);
    if (!entry_is_directory(at.found.raw)) return finish(rc_path_not_found);
    std::uint32_t cluster = entry_cluster(at.found.raw);
    if (!fs_.geo.is_cluster(cluster) || cluster == at.parent) return finish(rc_read_fault);
    bool empty = false;
    rc = directory_is_empty(fs_, cluster, &empty);
    if (rc == rc_ok && !empty) rc = rc_directory_not_empty;
    if (rc == rc_ok) rc = erase_entry(fs_, at.found);
    if (rc == rc_ok) rc = fs_.flush();
    if (rc == rc_ok) {
        fs_.indexes.drop(cluster);
        rc = fs_.fat.release(cluster);
    }
    return commit(rc);
}

ReturnCode FatVolume::delete_file(const MediumPath& path) {
    if (path.empty()) return rc_access_denied;
    if (write_protected()) return rc_write_protected;
    Located at;
    ReturnCode rc = locate(path, &at);
    if (rc != rc_ok) return finish(rc);
    if (entry_attributes(at.found.raw) & (attr_directory | attribute_read_only)) return finish(rc_access_denied);
    // A file deleted while open is gone for its handles too; the chain it
    // was writing, which the medium does not name yet, goes with it.
    std::uint32_t writing = 0;
    for (VolumeFile* f : open_files_) {
        if (f->file_.pos() != at.found.pos) continue;
        if (f->writer_) writing = f->file_.first_cluster();
        f->open_ = false;
    }
    open_files_.erase(std::remove_if(open_files_.begin(), open_files_.end(), [](VolumeFile* f) { return !f->open_; }),
                      open_files_.end());
    rc = erase_entry(fs_, at.found);
    // The name is gone from the medium before its clusters are free.
    if (rc == rc_ok) rc = fs_.flush();
    const std::uint32_t cluster = entry_cluster(at.found.raw);
    if (rc == rc_ok && fs_.geo.is_cluster(cluster)) rc = fs_.fat.release(cluster);
    if (rc == rc_ok && fs_.geo.is_cluster(writing) && writing != cluster) rc = fs_.fat.release(writing);
    return commit(rc);
}

namespace {
EntryInfo info_of(const RawEntry& raw) {
    EntryInfo info;
    info.name = decode_short_name(raw.data());
    info.attributes = entry_attributes(raw);
    info.directory = entry_is_directory(raw);
    info.size = info.directory ? 0 : entry_size(raw);
    return info;
}
}  // namespace

ReturnCode FatVolume::stat(const MediumPath& path, EntryInfo* info) {
    if (path.empty()) {
        *info = EntryInfo{};
        info->attributes = attr_directory;
        info->directory = true;
        return rc_ok;
    }
    Located at;
    ReturnCode rc = locate(path, &at);
    // A file being written is looked up with the size it has now.
    const RawEntry* writing = rc == rc_ok ? writer_entry(at.found.pos) : nullptr;
    if (rc == rc_ok) *info = info_of(writing != nullptr ? *writing : at.found.raw);
    return finish(rc);
}

ReturnCode FatVolume::set_attributes(const MediumPath& path, std::uint8_t attributes) {
    if (path.empty()) return rc_access_denied;
    if (write_protected()) return rc_write_protected;
    Located at;
    ReturnCode rc = locate(path, &at);
    if (rc != rc_ok) return finish(rc);
    std::uint8_t kind = entry_attributes(at.found.raw) & attr_directory;
    if ((attributes & ~(settable_attribute_bits | attr_directory)) != 0 || (attributes & attr_directory) != kind)
        return finish(rc_access_denied);
    at.found.raw[entry::attributes] = static_cast<std::uint8_t>(kind | (attributes & settable_attribute_bits));
    rc = write_entry(fs_, at.found.pos, at.found.raw);
    // An open file writes its entry back whole; it must carry the new bits.
    for (VolumeFile* f : open_files_)
        if (f->file_.pos() == at.found.pos) f->file_.set_attributes(at.found.raw[entry::attributes]);
    return commit(rc);
}

ReturnCode FatVolume::list(const MediumPath& directory, std::vector<EntryInfo>* entries) {
    entries->clear();
    std::uint32_t dir = root_directory;
    ReturnCode rc = walk(directory, directory.size(), &dir);
    if (rc != rc_ok) return finish(rc);
    DirCursor cursor(fs_, dir);
    for (;;) {
        EntryPos pos;
        RawEntry raw{};
        bool done = false;
        rc = cursor.next(&pos, &raw, &done);
        if (rc != rc_ok || done || raw[0] == 0x00) break;
        if (raw[0] == entry_deleted || raw[0] == '.' || (entry_attributes(raw) & attr_volume_label) != 0) continue;
        const RawEntry* writing = writer_entry(pos);
        entries->push_back(info_of(writing != nullptr ? *writing : raw));
    }
    if (rc != rc_ok) entries->clear();
    return finish(rc);
}

ReturnCode FatVolume::open(const MediumPath& path, OpenMode mode, std::unique_ptr<VolumeFile>* file) {
    file->reset();
    if (path.empty()) return rc_access_denied;
    if (mode == OpenMode::read) {
        Located at;
        ReturnCode rc = locate(path, &at);
        if (rc != rc_ok) return finish(rc);
        if (entry_is_directory(at.found.raw)) return finish(rc_access_denied);
        if (is_open(at.found.pos, true)) return finish(rc_sharing_violation);
        // A broken chain is found here, before anyone copies half a file.
        rc = FatFile(fs_, at.found.pos, at.found.raw).check_chain();
        if (rc == rc_ok) file->reset(new VolumeFile(shared_from_this(), at.found.pos, at.found.raw, mode));
        return finish(rc);
    }

    if (write_protected()) return rc_write_protected;
    Located at;
    ReturnCode rc = locate(path, &at);
    if (rc == rc_ok) {
        const Found& found = at.found;
        if (entry_attributes(found.raw) & (attr_directory | attribute_read_only)) return finish(rc_access_denied);
        if (is_open(found.pos, false)) return finish(rc_sharing_violation);
        // The old file stays whole on the medium until the new one is.
        file->reset(new VolumeFile(shared_from_this(), found.pos, found.raw, mode));
        (*file)->file_.replace();
        return finish(rc_ok);
    }
    if (rc != rc_file_not_found) return finish(rc);
    // The lookup's "not here" leads straight to the create: the index of
    // the directory just searched knows its first free slot.
    RawEntry raw = make_entry(at.name, attr_archive, 0);
    EntryPos pos;
    rc = add_entry(fs_, at.parent, raw, &pos);
    // A file written whole names itself at its close: on a real drive that
    // spares a turn to the directory and back for every copy.
    if (rc != rc_ok || mode != OpenMode::write_whole) rc = finish(rc);
    if (rc != rc_ok) return rc;
    file->reset(new VolumeFile(shared_from_this(), pos, raw, mode));
    return rc_ok;
}

ReturnCode FatVolume::install_boot_code(const std::uint8_t* boot_sector_template, std::uint32_t hidden_sectors) {
    if (write_protected()) return rc_write_protected;
    std::uint8_t* boot = nullptr;
    ReturnCode rc = fs_.cache.modify(0, &boot);
    if (rc == rc_ok) {
        std::memcpy(boot, boot_sector_template, bpb::oem_name);
        std::memcpy(boot + bpb::end, boot_sector_template + bpb::end, 512 - bpb::end);
        put32(boot + bpb::hidden_sectors, hidden_sectors);
    }
    return commit(rc);
}

VolumeFile::VolumeFile(std::shared_ptr<FatVolume> volume, const EntryPos& pos, const RawEntry& raw, OpenMode mode)
    : volume_(std::move(volume)),
      file_(volume_->fs_, pos, raw),
      writer_(mode != OpenMode::read),
      whole_(mode == OpenMode::write_whole) {
    volume_->open_files_.push_back(this);
}

VolumeFile::~VolumeFile() { close(); }

ReturnCode VolumeFile::read(std::uint8_t* buffer, std::size_t count, std::size_t* actual) {
    *actual = 0;
    if (!open_) return rc_invalid_handle;
    if (writer_) return rc_access_denied;
    return file_.read(buffer, count, actual);
}

// A write through a handle is an operation of its own: its data and table
// entries are on the medium when it returns (and a failure is its own); the
// directory entry follows at the close. A file written whole is one
// operation with its close, which commits it all.
ReturnCode VolumeFile::write(const std::uint8_t* buffer, std::size_t count) {
    if (!open_) return rc_invalid_handle;
    if (!writer_) return rc_access_denied;
    if (volume_->write_protected()) return rc_write_protected;
    ReturnCode rc = file_.append(buffer, count);
    return whole_ ? rc : volume_->commit(rc);
}

ReturnCode VolumeFile::write_from(int source_fd, std::size_t count, std::size_t* moved) {
    *moved = 0;
    if (!open_) return rc_invalid_handle;
    if (!writer_) return rc_access_denied;
    if (volume_->write_protected()) return rc_write_protected;
    return file_.append_from(source_fd, count, moved);
}

ReturnCode VolumeFile::keep_write_time(std::int64_t seconds) {
    if (!open_) return rc_invalid_handle;
    if (!writer_) return rc_access_denied;
    if (volume_->write_protected()) return rc_write_protected;
    return file_.keep_write_time(seconds);
}

// Also after a close that failed: the copy that made the file removes it
// then.
bool VolumeFile::abandon() {
    if (!writer_) return false;
    if (closed_after_failure_) return kept_old_;
    if (!open_) return false;
    const bool kept = file_.abandon();
    volume_->forget(this);
    open_ = false;
    volume_->finish(rc_ok);
    return kept;
}

ReturnCode VolumeFile::close() {
    if (!open_) return rc_ok;  // deleted under it, or already closed: nothing left to write
    // On a real drive the bytes read back while the head is still over
    // them, before it turns to the table and the directory.
    ReturnCode rc = writer_ ? volume_->device_->verify_written() : rc_ok;
    if (rc == rc_ok && writer_) rc = file_.complete();
    open_ = false;
    volume_->forget(this);
    rc = volume_->finish(rc);
    if (rc != rc_ok && writer_) {
        // The medium does not name what the file wrote (its entry goes out
        // last): its clusters go back, and a file it replaced stays.
        kept_old_ = file_.abandon();
        closed_after_failure_ = true;
        volume_->finish(rc_ok);
        return rc;
    }
    // The read-back sees every sector the file changed.
    return writer_ && rc == rc_ok ? volume_->device_->verify_written() : rc;
}

}  // namespace zavhost::fat
