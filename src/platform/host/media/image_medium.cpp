// Image media: the state of the image decides the answer before the volume
// is asked (see the media-state table of the host documentation).
#include "platform/host/media/image_medium.h"

#include <algorithm>

#include "platform/host/boot/boot_code.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/media/fat/partition.h"
#include "platform/host/media/fat/volume.h"

namespace zavhost {
namespace fat {
namespace {

// Owns one file of a mounted volume and passes the OpenFile calls straight on to it. Only
// write_from does work of its own: it turns the source file into the host descriptor that the
// volume reads from.
class ImageFile final : public OpenFile {
public:
    explicit ImageFile(std::unique_ptr<VolumeFile> file) : file_(std::move(file)) {}
    ReturnCode read(std::uint8_t* buffer, std::size_t size, std::size_t* actual) override {
        return file_->read(buffer, size, actual);
    }
    ReturnCode write(const std::uint8_t* buffer, std::size_t size) override { return file_->write(buffer, size); }
    ReturnCode write_from(OpenFile& source, std::size_t count, std::size_t* moved) override {
        *moved = 0;
        int fd = source.host_descriptor();
        // A source without a descriptor is refused before anything is written. *moved is already
        // 0, so the caller can start over with plain reads and writes.
        if (fd < 0) return rc_invalid_function;
        ReturnCode rc = file_->write_from(fd, count, moved);
        // The source is told even when rc is a failure: if 1000 of 4096 bytes went across before
        // the error, it hears 1000, and its position agrees with what was really taken from the
        // descriptor.
        if (*moved > 0) source.taken(*moved);
        return rc;
    }
    std::uint32_t size() const override { return file_->size(); }
    std::int64_t write_time() const override { return file_->write_time(); }
    ReturnCode keep_write_time(std::int64_t seconds) override { return file_->keep_write_time(seconds); }
    ReturnCode close() override { return file_->close(); }
    bool abandon() override { return file_->abandon(); }

private:
    std::unique_ptr<VolumeFile> file_;
};

// Compares only how the volume is laid out, not what is on it. Two diskettes formatted alike count
// as the same layout, so a match doesn't prove that the medium is the same one.
bool same_layout(const Geometry& a, const Geometry& b) {
    return a.bytes_per_sector == b.bytes_per_sector && a.sectors_per_cluster == b.sectors_per_cluster &&
           a.reserved_sectors == b.reserved_sectors && a.fat_count == b.fat_count && a.root_entries == b.root_entries &&
           a.total_sectors == b.total_sectors && a.fat_sectors == b.fat_sectors && a.type == b.type &&
           a.ruling_fat == b.ruling_fat;
}

// Keeps state_ and volume_ in step: mount() sets both, and a volume exists only while the state is
// usable. The calls that need a volume first ask usable() and otherwise answer unusable_code(), so
// the volume never sees a call for a blank, foreign or absent medium. The device is shared with
// the volume and outlives it when the medium is mounted afresh.
class ImageMedium final : public Medium {
public:
    // Doesn't touch the device. Until mount() has run, the state is blank and there is no volume.
    ImageMedium(std::shared_ptr<SectorDevice> device, bool read_only) : device_(std::move(device)), protected_(read_only) {}

    // rc_unrecognised_medium when the record claims FAT but does not add up.
    ReturnCode mount() {
        // The old volume goes first, so each return below that isn't the FAT case leaves volume_
        // null.
        volume_.reset();
        if (!device_->medium_present()) {
            state_ = MediumState::absent;
            return rc_ok;
        }
        Geometry geometry;
        // The geometry is used in the FAT case alone; the other kinds only set the state.
        switch (probe_device(*device_, &geometry)) {
        case BootKind::fat:
            state_ = MediumState::usable;
            volume_ = std::make_shared<FatVolume>(device_, geometry);
            // A new volume doesn't know the medium's protection, so it has to be told again at
            // each mount.
            volume_->set_write_protected(protected_);
            return rc_ok;
        case BootKind::blank: state_ = MediumState::blank; return rc_ok;
        case BootKind::foreign: state_ = MediumState::foreign; return rc_ok;
        // Same state as a foreign medium, but a failing code: the caller learns that the
        // parameters don't add up, while the medium object remains fit for format().
        case BootKind::corrupt: state_ = MediumState::foreign; return rc_unrecognised_medium;
        }
        // Reached only by a kind outside the cases. state_ keeps its former value here, but with
        // volume_ null usable() is false all the same.
        return rc_unrecognised_medium;
    }

    MediumState state() const override { return state_; }
    bool is_image() const override { return true; }
    // Either source is enough: switching protected_ off does not make a read-only device writable.
    bool write_protected() const override { return protected_ || device_->read_only(); }
    void set_write_protected(bool on) override {
        protected_ = on;
        // Without a volume the flag just waits in protected_, and the next mount() hands it on.
        if (volume_) volume_->set_write_protected(on);
    }

    ReturnCode query_label(std::string* label) override {
        label->clear();
        if (state_ == MediumState::foreign) return rc_ok;  // a medium without a FAT has no label, and says so
        return usable() ? volume_->query_label(label) : unusable_code();
    }
    ReturnCode set_label(const std::string& label) override {
        return usable() ? volume_->set_label(label) : unusable_code();
    }
    ReturnCode map_clusters(bool owners, ClusterMap* map) override {
        return usable() ? volume_->map_clusters(owners, map) : unusable_code();
    }
    ReturnCode query_allocation(std::uint32_t* total, std::uint32_t* available, std::uint32_t* unit) override {
        return usable() ? volume_->query_allocation(total, available, unit) : unusable_code();
    }
    ReturnCode make_dir(const MediumPath& path) override { return usable() ? volume_->make_dir(path) : unusable_code(); }
    ReturnCode remove_dir(const MediumPath& path) override {
        return usable() ? volume_->remove_dir(path) : unusable_code();
    }
    ReturnCode delete_file(const MediumPath& path) override {
        return usable() ? volume_->delete_file(path) : unusable_code();
    }
    ReturnCode stat(const MediumPath& path, EntryInfo* info) override {
        return usable() ? volume_->stat(path, info) : unusable_code();
    }
    ReturnCode set_attributes(const MediumPath& path, std::uint8_t attributes) override {
        return usable() ? volume_->set_attributes(path, attributes) : unusable_code();
    }
    ReturnCode list(const MediumPath& directory, std::vector<EntryInfo>* entries) override {
        // Cleared before the state is checked, so an unusable medium can't leave the caller with
        // entries from an earlier call.
        entries->clear();
        return usable() ? volume_->list(directory, entries) : unusable_code();
    }
    ReturnCode open_file(const MediumPath& path, OpenMode mode, std::unique_ptr<OpenFile>* file) override {
        file->reset();
        if (!usable()) return unusable_code();
        std::unique_ptr<VolumeFile> opened;
        ReturnCode rc = volume_->open(path, mode, &opened);
        // Wrapped only on success; after a failed open *file stays null from the reset above.
        if (rc == rc_ok) *file = std::make_unique<ImageFile>(std::move(opened));
        return rc;
    }

    ReturnCode format(const std::string& label) override {
        // Protection, layout and label are all checked before anything is given up. A failure in
        // one of these checks leaves the old volume mounted and its open files attached.
        if (write_protected()) return rc_write_protected;
        Layout layout;
        const Placement placement = device_->placement();
        // A partition gets its layout from its size and its place on the disk, a whole image from
        // its size alone.
        ReturnCode rc = placement.on_partition() ? choose_partition_layout(device_->size(), placement, &layout)
                                                 : choose_layout(device_->size(), &layout);
        if (rc != rc_ok) return rc;
        ShortName text;
        bool empty = false;
        // Encoded only to find out whether the label is valid. The encoded text and the empty flag
        // are not used further; write_volume gets the label as it was given.
        rc = encode_label(label, &text, &empty);
        if (rc != rc_ok) return rc;
        // Files open on the old volume must not write into the new one.
        if (volume_) volume_->detach_all();
        volume_.reset();
        // A new volume is no system disk until the installer makes it one.
        rc = write_volume(*device_, layout, label, new_serial_number(), non_system_sector_template());
        // What a real drive was given must read back before the format counts.
        if (rc == rc_ok) rc = device_->verify_written();
        // Mounted even when writing or verifying failed, because the old volume is already gone
        // and state_ must describe what the device holds now. The earlier failure takes precedence
        // over the mount's code.
        ReturnCode mounted = mount();
        return rc != rc_ok ? rc : mounted;
    }

    // A medium laid out otherwise now (or no longer a FAT volume) is
    // mounted afresh, and files open on the old one may not touch it.
    ReturnCode forget_cached() override {
        // The code is kept while the probe goes on: a failure to let go of the cache is reported
        // ahead of whatever a new mount answers.
        ReturnCode rc = volume_ ? volume_->forget_cached() : rc_ok;
        Geometry now;
        BootKind kind = probe_device(*device_, &now);
        // With the same layout the volume object stays, and files open on it remain usable. A
        // changed cluster size, for example, would make their cluster positions meaningless, so
        // that case falls through to detaching.
        if (volume_ && kind == BootKind::fat && same_layout(now, volume_->geometry())) return rc;
        if (volume_) volume_->detach_all();
        ReturnCode mounted = mount();
        return rc != rc_ok ? rc : mounted;
    }

    // The same medium keeps its volume, and only what is held of it goes
    // (the volume's forget_cached: sectors, table counts, directory
    // indexes); another one is mounted afresh.
    void refresh(bool changed) override {
        if (!changed) {
            if (volume_) volume_->forget_cached();
            return;
        }
        // Must come before mount(), which drops volume_ and with it the means to reach the files
        // open on the old one. The mount's code isn't passed on; its outcome shows in state_, from
        // which later calls answer.
        if (volume_) volume_->detach_all();
        mount();
    }

    ReturnCode install_boot_code(const std::uint8_t* boot_sector_template) override {
        return usable() ? volume_->install_boot_code(boot_sector_template, hidden_sectors()) : unusable_code();
    }
    std::uint32_t hidden_sectors() const override { return device_->placement().first_sector; }
    // Of the parameter block a mounted volume changes only the label, so
    // the device's copy holds the fields the boot code reads.
    ReturnCode read_boot_sector(std::uint8_t* sector) override {
        return usable() ? device_->read(0, sector, 512) : unusable_code();
    }

    bool overlay_written() const override { return device_->overlay_written(); }

    // The volume writes back first, so that what it held is on the device when the device is
    // flushed. The device is flushed even if the write-back failed, and the first failure is the
    // one returned.
    ReturnCode flush() override {
        ReturnCode rc = volume_ ? volume_->write_back() : rc_ok;
        ReturnCode device = device_->flush();
        return rc != rc_ok ? rc : device;
    }

private:
    bool usable() const { return state_ == MediumState::usable && volume_ != nullptr; }
    // A usable state whose volume is gone still answers as not usable.
    ReturnCode unusable_code() const {
        // State usable maps to rc_ok, which a caller would take for a call that had worked; with
        // no volume behind it that has to become a failure.
        ReturnCode rc = state_return_code(state_);
        return rc == rc_ok ? rc_unrecognised_medium : rc;
    }

    std::shared_ptr<SectorDevice> device_;
    std::shared_ptr<FatVolume> volume_;
    MediumState state_ = MediumState::blank;
    bool protected_;
};

}  // namespace

// *medium is set whatever mount() answers, so a failing code here doesn't mean a null medium.
// Callers that want a usable volume must look at the code or the state.
ReturnCode open_device_medium(std::shared_ptr<SectorDevice> device, bool read_only, std::unique_ptr<Medium>* medium) {
    auto image = std::make_unique<ImageMedium>(std::move(device), read_only);
    ReturnCode rc = image->mount();
    *medium = std::move(image);
    return rc;
}

}  // namespace fat

ReturnCode open_image_medium(const std::string& host_path, bool read_only, std::unique_ptr<Medium>* medium) {
    medium->reset();
    std::unique_ptr<fat::FileDevice> device;
    ReturnCode rc = fat::FileDevice::open(host_path, read_only, &device);
    if (rc != rc_ok) return rc;
    // Read before the device is moved: within the call below, the move could be evaluated first
    // and leave the pointer null. Joined with read_only, it also reaches the volume, since mount()
    // passes on only the medium's own flag.
    bool host_read_only = device->read_only();
    return fat::open_device_medium(std::move(device), read_only || host_read_only, medium);
}

ReturnCode open_drive_image(const std::string& host_path, bool read_only, std::unique_ptr<Medium>* medium) {
    medium->reset();
    std::unique_ptr<fat::FileDevice> device;
    ReturnCode rc = fat::FileDevice::open(host_path, read_only, &device);
    if (rc != rc_ok) return rc;
    // Locked before the first probe, so the boot sector isn't read while another program holds the
    // image. On failure the device closes on return and *medium stays null.
    if (rc = device->lock(); rc != rc_ok) return rc;
    bool host_read_only = device->read_only();
    return fat::open_device_medium(std::move(device), read_only || host_read_only, medium);
}

ReturnCode open_partition_medium(const std::string& host_path, int number, bool read_only,
                                 std::unique_ptr<Medium>* medium, std::string* why) {
    medium->reset();
    why->clear();
    std::unique_ptr<fat::FileDevice> disk;
    ReturnCode rc = fat::FileDevice::open(host_path, read_only, &disk);
    if (rc != rc_ok) return rc;
    std::uint8_t start[fat::disk_start_bytes] = {};
    // A disk shorter than the buffer is read only as far as it goes, and the rest of start stays
    // zero. The minimum is taken in 64 bits, so a large disk's size isn't cut before the
    // comparison.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(disk->size(), sizeof start));
    rc = disk->read(0, start, length);
    if (rc != rc_ok) return rc;
    fat::Partition partition;
    *why = fat::find_partition(start, length, disk->size(), number, &partition);
    // The text is the result: empty means that partition was filled in, anything else is the
    // reason for the refusal.
    if (!why->empty()) return rc_unrecognised_medium;
    bool host_read_only = disk->read_only();
    std::shared_ptr<fat::SectorDevice> shared = std::move(disk);
    return fat::open_device_medium(std::make_shared<fat::PartitionDevice>(shared, partition),
                                   read_only || host_read_only, medium);
}

ReturnCode open_image_overlay(const std::string& host_path, bool read_only, std::unique_ptr<Medium>* medium) {
    medium->reset();
    std::unique_ptr<fat::FileDevice> device;
    // The host file is opened read-only whatever the caller asked. The read_only argument decides
    // only whether the medium appears protected, so the device's own state isn't joined to it here
    // as in the other openers.
    ReturnCode rc = fat::FileDevice::open(host_path, true, &device);
    if (rc != rc_ok) return rc;
    return fat::open_device_medium(std::make_shared<fat::OverlayDevice>(std::move(device)), read_only, medium);
}

std::unique_ptr<Medium> make_blank_diskette() {
    // 1440 * 1024 = 1,474,560 bytes, or 2,880 sectors of 512 bytes.
    constexpr std::uint64_t diskette_bytes = 1440 * 1024;
    std::unique_ptr<Medium> medium;
    // Behind an overlay like every medium of a check, so that it tells when the run wrote to it.
    auto memory = std::make_shared<fat::MemoryDevice>(std::vector<std::uint8_t>{}, diskette_bytes);
    // The code can go unused because open_device_medium sets the medium in every case.
    fat::open_device_medium(std::make_shared<fat::OverlayDevice>(std::move(memory)), false, &medium);
    return medium;
}

}  // namespace zavhost
