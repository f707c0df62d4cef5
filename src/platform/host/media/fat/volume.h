// Volume operations on a mounted FAT12/FAT16 volume: paths, files and
// directories, the label, the allocation figures, the boot code. Every
// operation ends by writing what it changed to the device, so the image is
// consistent between any two calls. A file being written is the one
// exception: its data and table entries go out with each write (a copy's
// at its close), its directory entry only when it is closed, so that the
// medium never names a chain that is still growing. A file's write and
// close and every change of a directory, the label or the boot record also
// have the device confirm what it was given since the last confirmation (a
// real drive reads it back).
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <memory>
#include <string>
#include <vector>

#include "platform/host/media/fat/directory.h"
#include "platform/host/media/fat/fat_file.h"
#include "platform/host/media/medium.h"

namespace zavhost::fat {

// Reads and inspects the device's first sector and the start of its first FAT.
BootKind probe_device(SectorDevice& device, Geometry* geometry);

class FatVolume;

// An open file of a volume. Deleting the file, or laying the volume out
// anew, detaches it: later calls answer rc_invalid_handle.
class VolumeFile {
public:
    VolumeFile(std::shared_ptr<FatVolume> volume, const EntryPos& pos, const RawEntry& raw, OpenMode mode);
    ~VolumeFile();
    VolumeFile(const VolumeFile&) = delete;
    VolumeFile& operator=(const VolumeFile&) = delete;

    ReturnCode read(std::uint8_t* buffer, std::size_t count, std::size_t* actual);
    ReturnCode write(const std::uint8_t* buffer, std::size_t count);
    // Appends up to count bytes from a host file's descriptor (FatFile::append_from).
    ReturnCode write_from(int source_fd, std::size_t count, std::size_t* moved);
    std::uint32_t size() const { return file_.size(); }
    std::int64_t write_time() const { return entry_write_time(file_.entry()); }
    ReturnCode keep_write_time(std::int64_t seconds);
    ReturnCode close();
    // A copy that failed, before or at the close: the clusters it wrote go
    // back. True when it replaced a file that stays as it was; false: the
    // caller removes the entry.
    bool abandon();

private:
    friend class FatVolume;
    std::shared_ptr<FatVolume> volume_;
    FatFile file_;
    bool writer_;
    bool whole_;  // written whole and closed in one operation: one commit, at the close
    bool open_ = true;
    bool closed_after_failure_ = false;  // its clusters given back already
    bool kept_old_ = false;              // and the file it replaced stays
};

class FatVolume : public std::enable_shared_from_this<FatVolume> {
public:
    // The device must hold a volume that probe_device found to be FAT.
    FatVolume(std::shared_ptr<SectorDevice> device, const Geometry& geometry);
    ~FatVolume();
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    const Geometry& geometry() const { return fs_.geo; }
    bool write_protected() const { return protected_ || device_->read_only(); }
    void set_write_protected(bool on) { protected_ = on; }

    ReturnCode query_label(std::string* label);
    ReturnCode set_label(const std::string& label);
    ReturnCode query_allocation(std::uint32_t* total_units, std::uint32_t* available_units, std::uint32_t* bytes_per_unit);

    ReturnCode make_dir(const MediumPath& path);
    ReturnCode remove_dir(const MediumPath& path);
    ReturnCode delete_file(const MediumPath& path);
    ReturnCode stat(const MediumPath& path, EntryInfo* info);
    ReturnCode set_attributes(const MediumPath& path, std::uint8_t attributes);
    ReturnCode list(const MediumPath& directory, std::vector<EntryInfo>* entries);
    ReturnCode open(const MediumPath& path, OpenMode mode, std::unique_ptr<VolumeFile>* file);
    // The template's code around the volume's parameter block, whose
    // hidden-sectors field becomes where the volume starts on its disk.
    ReturnCode install_boot_code(const std::uint8_t* boot_sector_template, std::uint32_t hidden_sectors);

    // Before the volume is laid out anew: no open file may touch it again.
    void detach_all();
    // The medium may have changed behind the host's back (a diskette taken
    // out and put in, a real drive at a key wait): what the volume holds is
    // written out, then nothing it knew of the sectors, the table or the
    // directories is trusted; open files go on.
    ReturnCode forget_cached();
    // The table's view of every cluster; with owners, which file or
    // directory each used one belongs to (cluster_map.cpp).
    ReturnCode map_clusters(bool owners, ClusterMap* map);
    // Every changed sector goes to the device.
    ReturnCode write_back() { return finish(rc_ok); }

private:
    friend class VolumeFile;
    // The last component's directory and name, and its entry when it has one.
    struct Located {
        std::uint32_t parent = root_directory;
        ShortName name{};
        Found found;
    };
    ReturnCode make_directory(const MediumPath& path);
    ReturnCode remove_directory(const MediumPath& path);
    // The entry a file being written has now, where it differs from the medium's.
    const RawEntry* writer_entry(const EntryPos& pos) const;
    ReturnCode finish(ReturnCode rc);
    // finish, then the device confirms everything written since the last
    // confirmation.
    ReturnCode commit(ReturnCode rc);
    ReturnCode walk(const MediumPath& path, std::size_t count, std::uint32_t* directory);
    ReturnCode locate(const MediumPath& path, Located* located);
    bool is_open(const EntryPos& pos, bool writers_only) const;
    void forget(VolumeFile* file);

    std::shared_ptr<SectorDevice> device_;
    Fs fs_;
    bool protected_ = false;
    std::vector<VolumeFile*> open_files_;
    // The directory the write probe made, until it is removed or anything
    // else changes the volume.
    MediumPath probe_;
};

}  // namespace zavhost::fat
