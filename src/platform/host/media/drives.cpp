#include "platform/host/media/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/host/services/trace.h"
#include "platform/host/media/block_device.h"
#include "platform/host/media/fat/partition.h"
#include "platform/host/media/image_medium.h"
#include "platform/host/media/path_names.h"

namespace zavhost {
namespace {

// A disk that drives hold partitions of, as one open description: the
// image file's descriptor, or a device's claim, with the lock on it. Every
// drive on the disk shares it (each with its own window and volume), and
// the last one to let go closes it.
struct Disk {
    std::shared_ptr<fat::SectorDevice> device;
    std::shared_ptr<BlockDevice> block;  // when the disk is a real drive
    // Which host file or device it is.
    bool is_block = false;
    dev_t id_device = 0;
    ino_t id_inode = 0;
};

struct Drive {
    bool present = false;
    bool removable = false;
    bool configured_read_only = false;
    std::string label;
    std::string medium_path;  // host path of what it holds now
    std::shared_ptr<Medium> medium;
    std::shared_ptr<BlockDevice> device;  // the claimed device, when the medium is on one
    std::shared_ptr<Disk> disk;           // when the medium is a partition of it
    std::shared_ptr<fat::PartitionDevice> window;  // the partition's extent on it
    int partition = 0;                    // which, of what the drive holds now
    // The machine file's medium and partition: that file, whenever it goes
    // into the drive, is that partition of it.
    std::string configured_medium;
    int configured_partition = 0;
    std::vector<std::string> media;
    std::string short_refusal;  // why the last medium put in was not taken, for row 24
    // The entry the diskette key chose last, and what the drive held right
    // after: the next press goes on from there, past an entry it could not take.
    std::size_t media_choice = 0;
    bool media_chosen = false;
    std::string medium_after_choice;
    DriveFacts facts;
    DriveFacts start_facts;
    bool lifted = false;  // a check's target: written whatever its protection
};

std::array<Drive, 26> drives;
MediaMode media_mode = MediaMode::direct;
// A flush that failed when its medium left the drive, for the process end.
std::string lost_writes;

// Makes what was written to the medium durable; the host's line when the
// host could not (empty when it could).
std::string flush_medium(const std::shared_ptr<Medium>& medium, const std::string& host_path) {
    if (!medium || medium->flush() == rc_ok) return "";
    return "writing to " + host_path + " failed: what the run wrote may not all be on it";
}
char current = 'C';
char boot = 'C';

Drive* find(char letter) {
    if (letter < 'A' || letter > 'Z') return nullptr;
    Drive& d = drives[static_cast<std::size_t>(letter - 'A')];
    return d.present ? &d : nullptr;
}

// A medium the host may not write counts as write-protected. The mode bits
// count too: root may write any file, but a file with no write bit was
// plainly meant to be kept as it is.
bool host_denies_writing(const std::string& host_path, const struct stat& st) {
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(host_path.c_str(), W_OK) != 0;
}

// An image file that another drive holds already: both drives must work on
// one volume, or each would overwrite what the other wrote.
std::shared_ptr<Medium> image_in_another_drive(const struct stat& image, const Drive& self) {
    for (const Drive& d : drives) {
        struct stat st {};
        if (&d != &self && d.medium && d.partition == 0 && d.medium->is_image() &&
            ::stat(d.medium_path.c_str(), &st) == 0 && st.st_dev == image.st_dev && st.st_ino == image.st_ino)
            return d.medium;
    }
    return nullptr;
}

// Every image medium of the run that is still alive (in a drive, or kept by
// an open file after it left one), by its file. An image is opened once:
// its lock belongs to one open description, and a second open's lock
// would fail against the first even within this process.
struct OpenImage {
    dev_t device = 0;
    ino_t inode = 0;
    std::weak_ptr<Medium> medium;
};
std::vector<OpenImage> open_images;

std::shared_ptr<Medium> image_still_open(const struct stat& image) {
    std::shared_ptr<Medium> found;
    std::erase_if(open_images, [&](const OpenImage& o) {
        std::shared_ptr<Medium> alive = o.medium.lock();
        if (alive && o.device == image.st_dev && o.inode == image.st_ino) found = alive;
        return !alive;
    });
    return found;
}

bool same_disk(const Disk& disk, const struct stat& st) {
    if (S_ISBLK(st.st_mode)) return disk.is_block && disk.id_device == st.st_rdev;
    return !disk.is_block && disk.id_device == st.st_dev && disk.id_inode == st.st_ino;
}

// The drive that holds partitions of this file or device, if one does.
const Drive* drive_on_disk(const struct stat& st) {
    for (const Drive& d : drives)
        if (d.disk && same_disk(*d.disk, st)) return &d;
    return nullptr;
}

// A disk is held either whole or for its partitions: two open descriptions
// of one file would each write over what the other holds.
std::string partitioned_refusal(const std::string& host_path, const Drive& holder) {
    return host_path + " is partitioned (drive " + static_cast<char>('A' + (&holder - drives.data())) +
           ": holds a partition of it): name one of its partitions (partition = N)";
}

// What a host path holds as a medium: nothing usable (an empty drive), or a
// device that must not be used and why.
struct Opened {
    std::shared_ptr<Medium> medium;
    std::shared_ptr<BlockDevice> device;
    std::string refusal;
    std::shared_ptr<Disk> disk;
    int partition = 0;
    std::shared_ptr<fat::PartitionDevice> window;
    std::string short_refusal;  // for row 24, where a whole refusal does not fit
};

Opened whole(std::shared_ptr<Medium> medium, std::shared_ptr<BlockDevice> device) {
    Opened opened;
    opened.medium = std::move(medium);
    opened.device = std::move(device);
    return opened;
}

Opened refused(const std::string& why) {
    Opened opened;
    opened.refusal = why;
    return opened;
}

// An image another program holds a lock on (a QEMU, another run): neither
// may write over the other.
Opened refused_in_use(const std::string& host_path) {
    Opened opened = refused(host_path + " is in use by another program (it holds a lock on the image)");
    opened.short_refusal = "in use by another program";
    return opened;
}

// A real drive's medium is read afresh; a changed one that must not be
// written is refused, and the trace says why.
void reread_device(const Drive& d, char letter) {
    bool changed = false;
    std::string refusal;
    d.device->refresh(&changed, &refusal);
    d.medium->refresh(changed);
    if (!refusal.empty()) trace(std::string("reread ") + letter + ": not ready: " + refusal);
}

// A check's look at a device: read-only, refused as a run would refuse it,
// everything the run writes kept in memory.
Opened open_device_overlay(const std::string& host_path, bool read_only) {
    Opened opened;
    BlockDevice::claim(host_path, &opened.device, &opened.refusal, false, true);
    if (!opened.device) return opened;
    std::unique_ptr<Medium> medium;
    fat::open_device_medium(std::make_shared<fat::OverlayDevice>(opened.device), read_only, &medium);
    opened.medium = std::move(medium);
    return opened;
}

Opened open_device(const std::string& host_path, const struct stat& st, bool read_only) {
    if (const Drive* holder = drive_on_disk(st)) return refused(partitioned_refusal(host_path, *holder));
    // A device that a drive holds already (this one or another) stays on
    // its one claim and volume; the diskette in it may have changed.
    for (const Drive& d : drives) {
        if (d.device && d.device->device_number() == st.st_rdev) {
            reread_device(d, static_cast<char>('A' + (&d - drives.data())));
            if (read_only) d.medium->set_write_protected(true);
            return whole(d.medium, d.device);
        }
    }
    Opened opened;
    BlockDevice::claim(host_path, &opened.device, &opened.refusal);
    if (!opened.device) return opened;
    std::unique_ptr<Medium> medium;
    // A volume whose parameters do not add up is still handed back (foreign).
    fat::open_device_medium(opened.device, read_only, &medium);
    if (medium) medium->set_write_protected(read_only);
    opened.medium = std::move(medium);
    return opened;
}

// The disk opened once for every drive on its partitions: a device claimed
// (not judged as one volume), an image for writing where the host allows,
// or, in a check, read-only behind one overlay. Null with no refusal: the
// drive is empty.
std::shared_ptr<Disk> open_disk(const std::string& host_path, const struct stat& st, std::string* refusal) {
    auto disk = std::make_shared<Disk>();
    disk->is_block = S_ISBLK(st.st_mode);
    disk->id_device = disk->is_block ? st.st_rdev : st.st_dev;
    disk->id_inode = disk->is_block ? 0 : st.st_ino;
    if (disk->is_block) {
        BlockDevice::claim(host_path, &disk->block, refusal, true);
        if (!disk->block) return nullptr;
        disk->device = disk->block;
        return disk;
    }
    std::unique_ptr<fat::FileDevice> file;
    if (fat::FileDevice::open(host_path, media_mode == MediaMode::overlay, &file) != rc_ok) return nullptr;
    // Locked as a whole image is, for every drive on it.
    if (media_mode == MediaMode::direct && file->lock() != rc_ok) {
        *refusal = refused_in_use(host_path).refusal;
        return nullptr;
    }
    if (media_mode == MediaMode::overlay) disk->device = std::make_shared<fat::OverlayDevice>(std::move(file));
    else disk->device = std::move(file);
    return disk;
}

// Partition `number` of the disk at host_path, as the drive's medium: a
// window over the one open description of the disk, with a volume of its
// own; the same partition in two drives is one volume. A partition that
// cannot hold a drive is refused with the reason.
Opened open_partition(const Drive& self, const std::string& host_path, const struct stat& st, bool read_only,
                      int number) {
    Opened opened;
    const std::string named = host_path + " partition " + std::to_string(number);
    if (S_ISDIR(st.st_mode)) {
        opened.refusal = named + ": " + host_path + " is a folder, not a disk";
        return opened;
    }
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return opened;
    // A check claims no device.
    if (S_ISBLK(st.st_mode) && media_mode == MediaMode::overlay) return opened;
    for (const Drive& d : drives) {
        struct stat held {};
        if (&d != &self && d.medium && d.partition == 0 && !d.medium_path.empty() &&
            ::stat(d.medium_path.c_str(), &held) == 0 &&
            (S_ISBLK(st.st_mode) ? S_ISBLK(held.st_mode) && held.st_rdev == st.st_rdev
                                 : held.st_dev == st.st_dev && held.st_ino == st.st_ino)) {
            opened.refusal = named + ": drive " + static_cast<char>('A' + (&d - drives.data())) +
                             ": holds the whole disk";
            return opened;
        }
    }
    const Drive* holder = drive_on_disk(st);
    std::shared_ptr<Disk> disk = holder ? holder->disk : open_disk(host_path, st, &opened.refusal);
    if (!disk) return opened;
    for (const Drive& d : drives) {
        if (d.disk == disk && d.partition == number && d.medium) {
            if (read_only) d.medium->set_write_protected(true);
            return {d.medium, d.device, "", disk, number, d.window, ""};
        }
    }
    // A device without a medium: the drive is not ready.
    if (!disk->device->medium_present()) return opened;
    const std::string shown = disk->block ? host_path + disk->block->description() + " partition " +
                                                std::to_string(number)
                                          : named;
    std::vector<std::uint8_t> start(fat::disk_start_bytes, 0);
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(disk->device->size(), start.size()));
    if (disk->device->read(0, start.data(), length) != rc_ok) {
        opened.refusal = shown + ": the disk's first sectors cannot be read";
        return opened;
    }
    fat::Partition partition;
    std::string why = fat::find_partition(start.data(), length, disk->device->size(), number, &partition);
    if (!why.empty()) {
        opened.refusal = shown + ": " + why;
        return opened;
    }
    bool host_read_only = disk->device->read_only() ||
                          (!disk->is_block && host_denies_writing(host_path, st));
    auto window = std::make_shared<fat::PartitionDevice>(disk->device, partition);
    std::unique_ptr<Medium> medium;
    // A volume whose parameters do not add up is still handed back (foreign).
    fat::open_device_medium(window, read_only || host_read_only, &medium);
    if (!medium) return opened;
    medium->set_write_protected(read_only || host_read_only);
    return {std::shared_ptr<Medium>(std::move(medium)), disk->block, "", disk, number, window, ""};
}

Opened open_medium(const Drive& self, const std::string& host_path, const std::string& label, bool read_only,
                   int partition) {
    struct stat st {};
    if (host_path.empty() || ::stat(host_path.c_str(), &st) != 0) return {};
    if (partition != 0) return open_partition(self, host_path, st, read_only, partition);
    if (S_ISBLK(st.st_mode))
        return media_mode == MediaMode::overlay ? open_device_overlay(host_path, read_only)
                                                : open_device(host_path, st, read_only);
    // A pipe, a socket or a character device is no medium; opening one
    // could wait for ever.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};
    bool host_read_only = host_denies_writing(host_path, st);
    if (!S_ISDIR(st.st_mode)) {
        if (const Drive* holder = drive_on_disk(st)) return refused(partitioned_refusal(host_path, *holder));
        if (std::shared_ptr<Medium> shared = image_in_another_drive(st, self)) {
            if (read_only || host_read_only) shared->set_write_protected(true);
            return whole(shared, nullptr);
        }
        if (std::shared_ptr<Medium> kept = media_mode == MediaMode::direct ? image_still_open(st) : nullptr) {
            // Back in a drive (this one again, or after an open file kept
            // it): read afresh, as a medium put in is.
            kept->forget_cached();
            kept->set_write_protected(read_only || host_read_only);
            return whole(kept, nullptr);
        }
    }
    std::unique_ptr<Medium> medium;
    ReturnCode rc = rc_ok;
    if (media_mode == MediaMode::overlay && S_ISDIR(st.st_mode)) {
        std::unique_ptr<Medium> below;
        rc = open_directory_medium(host_path, label, true, &below);
        if (rc == rc_ok) medium = make_overlay_medium(std::move(below), read_only || host_read_only);
    } else if (media_mode == MediaMode::overlay) {
        rc = open_image_overlay(host_path, host_read_only, &medium);
    } else {
        rc = S_ISDIR(st.st_mode) ? open_directory_medium(host_path, label, read_only || host_read_only, &medium)
                                 : open_drive_image(host_path, host_read_only, &medium);
    }
    // A QEMU or another run works on the image: neither may write over the other.
    if (rc == rc_sharing_violation) return refused_in_use(host_path);
    // An image whose volume cannot be used still reaches the drive (as a
    // foreign medium), so that the formatter can lay a new volume on it.
    bool unusable_image = rc == rc_unrecognised_medium && !S_ISDIR(st.st_mode);
    if ((rc != rc_ok && !unusable_image) || !medium) return {};
    medium->set_write_protected(read_only || host_read_only);
    std::shared_ptr<Medium> opened(std::move(medium));
    if (!S_ISDIR(st.st_mode) && media_mode == MediaMode::direct) open_images.push_back({st.st_dev, st.st_ino, opened});
    return whole(opened, nullptr);
}

bool is_block_device(const std::string& host_path, dev_t* number) {
    struct stat st {};
    if (host_path.empty() || ::stat(host_path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *number = st.st_rdev;
    return true;
}

// A device of a media list is looked at before the run as the drive's
// medium is, so that F12 never reaches a device that must not be written.
std::string check_listed_device(const std::string& host_path) {
    dev_t number = 0;
    if (!is_block_device(host_path, &number)) return "";
    for (const Drive& d : drives)
        if (d.device && d.device->device_number() == number) return "";
    std::shared_ptr<BlockDevice> looked;
    std::string refusal;
    BlockDevice::claim(host_path, &looked, &refusal);
    return refusal;
}

// The machine file's partition for its own medium, wherever that file
// comes back into the drive (its media list, a script's insert).
int partition_for(const Drive& d, const std::string& host_path) {
    if (d.configured_partition == 0) return 0;
    struct stat a {}, b {};
    if (::stat(host_path.c_str(), &a) != 0 || ::stat(d.configured_medium.c_str(), &b) != 0) return 0;
    bool same = S_ISBLK(a.st_mode) ? S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev
                                   : a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return same ? d.configured_partition : 0;
}

bool host_write_protected(const Drive& d) {
    struct stat st {};
    return !d.medium_path.empty() && ::stat(d.medium_path.c_str(), &st) == 0 && host_denies_writing(d.medium_path, st);
}

DriveFacts::Holds kind_of(const std::string& host_path) {
    struct stat st {};
    if (host_path.empty() || ::stat(host_path.c_str(), &st) != 0) return DriveFacts::Holds::nothing;
    if (S_ISDIR(st.st_mode)) return DriveFacts::Holds::folder;
    if (S_ISBLK(st.st_mode)) return DriveFacts::Holds::device;
    return S_ISREG(st.st_mode) ? DriveFacts::Holds::image : DriveFacts::Holds::nothing;
}

// What the drive holds from now on; a check notes its state before the run
// writes to it, and a lifted target is not write-protected.
void put_medium(Drive& d, const Opened& opened, const std::string& host_path) {
    if (d.medium != opened.medium) {
        std::string lost = flush_medium(d.medium, d.medium_path);
        if (lost_writes.empty()) lost_writes = lost;
    }
    d.medium = opened.medium;
    d.device = opened.device;
    d.disk = d.medium ? opened.disk : nullptr;
    d.partition = d.medium ? opened.partition : 0;
    d.window = d.medium ? opened.window : nullptr;
    d.medium_path = d.medium ? host_path : "";
    d.facts = DriveFacts{};
    d.facts.host_path = host_path;
    d.facts.holds = d.medium ? kind_of(host_path) : DriveFacts::Holds::nothing;
    if (d.device) d.facts.device = d.device->description();
    d.facts.partition = d.partition;
    if (!d.medium || media_mode != MediaMode::overlay) return;
    d.facts.state = d.medium->state();
    d.facts.write_protected = d.medium->write_protected();
    std::uint32_t total = 0, available = 0, unit = 0;
    d.facts.holds_files = d.medium->is_image() && d.facts.state == MediumState::usable &&
                          d.medium->query_allocation(&total, &available, &unit) == rc_ok && total != available;
    if (d.lifted) d.medium->set_write_protected(false);
}

std::string base_name(const std::string& host_path) {
    std::filesystem::path p(host_path);
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    return name.empty() ? host_path : name;
}

}  // namespace

bool drives_start(const MachineConfig& config, std::string* error, MediaMode mode) {
    drives_stop();
    media_mode = mode;
    for (std::size_t i = 0; i < 26; ++i) {
        const DriveConfig& c = config.drives[i];
        Drive& d = drives[i];
        d = Drive{};
        if (!c.present) continue;
        const char letter = static_cast<char>('A' + i);
        d.present = true;
        d.removable = c.removable;
        // A real drive in C: to Z: is as removable as the kernel says,
        // unless the machine file says otherwise.
        dev_t number = 0;
        if (!c.removable_given && letter > 'B' && is_block_device(c.medium, &number)) d.removable = kernel_removable(number);
        d.configured_read_only = c.read_only;
        d.label = c.label;
        d.media = c.media;
        d.configured_medium = c.medium;
        d.configured_partition = c.partition;
        Opened opened = open_medium(d, c.medium, c.label, c.read_only, c.partition);
        if (!opened.refusal.empty()) {
            *error = std::string("drive ") + letter + ": " + opened.refusal + "; nothing was written to it";
            drives_stop();
            return false;
        }
        put_medium(d, opened, c.medium);
        d.start_facts = d.facts;
    }
    for (std::size_t i = 0; i < 26; ++i) {
        for (const std::string& listed : config.drives[i].media) {
            std::string refusal = check_listed_device(listed);
            if (!refusal.empty()) {
                *error = std::string("drive ") + static_cast<char>('A' + i) + ": media list: " + refusal +
                         "; nothing was written to it";
                drives_stop();
                return false;
            }
        }
    }
    current = config.current;
    boot = config.boot;
    return true;
}

std::string drives_stop() {
    // Flushed even where a tool that the process end cut short still holds
    // the medium.
    std::string failure = drives_flush();
    for (Drive& d : drives) {
        d.medium.reset();
        if (d.device) d.device->sync();
        d.device.reset();
        d.disk.reset();
        d.window.reset();
        d.partition = 0;
        d.medium_path.clear();
    }
    return failure;
}

std::string drives_flush() {
    std::string failure = std::exchange(lost_writes, "");
    for (const Drive& d : drives) {
        std::string lost = flush_medium(d.medium, d.medium_path);
        if (failure.empty()) failure = lost;
    }
    return failure;
}

namespace {

// Partition drives on a device whose medium changed: a partition that is
// no longer where it was (or no longer one) leaves its drive empty, and
// nothing of the old volume is written onto the new disk.
void reread_partitions(const std::shared_ptr<Disk>& disk) {
    std::vector<std::uint8_t> start(fat::disk_start_bytes, 0);
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(disk->device->size(), start.size()));
    const bool read = disk->device->medium_present() && disk->device->read(0, start.data(), length) == rc_ok;
    for (std::size_t i = 0; i < 26; ++i) {
        Drive& d = drives[i];
        if (d.disk != disk || !d.medium) continue;
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j) seen = seen || drives[j].medium == d.medium;
        if (!seen) d.medium->refresh(true);
        fat::Partition now;
        std::string why = read ? fat::find_partition(start.data(), length, disk->device->size(), d.partition, &now)
                               : "the disk's first sectors cannot be read";
        if (why.empty() && d.window && d.window->partition().offset == now.offset &&
            d.window->partition().bytes == now.bytes)
            continue;
        if (why.empty()) why = "it is no longer where it was";
        trace(std::string("reread ") + static_cast<char>('A' + i) + ": not ready: " + d.medium_path + " partition " +
              std::to_string(d.partition) + ": " + why);
        d.medium.reset();
        put_medium(d, Opened{}, "");
    }
}

}  // namespace

void drives_reread() {
    for (std::size_t i = 0; i < 26; ++i) {
        const Drive& d = drives[i];
        if (!d.device || !d.medium) continue;
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j) seen = seen || drives[j].device == d.device;
        if (seen) continue;
        if (!d.disk) {
            reread_device(d, static_cast<char>('A' + i));
            continue;
        }
        // One device under several partition drives is read afresh once.
        std::shared_ptr<Disk> disk = d.disk;
        bool changed = false;
        std::string refusal;
        disk->block->refresh(&changed, &refusal);
        for (std::size_t j = i; j < 26; ++j) {
            if (drives[j].disk != disk || !drives[j].medium) continue;
            bool seen_medium = false;
            for (std::size_t k = i; k < j; ++k) seen_medium = seen_medium || drives[k].medium == drives[j].medium;
            if (!changed && !seen_medium) drives[j].medium->refresh(false);
        }
        if (changed) reread_partitions(disk);
    }
}

bool drive_exists(char letter) { return find(letter) != nullptr; }

std::uint32_t drive_map() {
    std::uint32_t map = 0;
    for (std::size_t i = 0; i < 26; ++i)
        if (drives[i].present) map |= 1u << i;
    return map;
}

char current_drive() { return current; }
void set_current_drive(char letter) {
    if (drive_exists(letter)) current = letter;
}
char boot_drive() { return boot; }

bool drive_removable(char letter) {
    Drive* d = find(letter);
    return d != nullptr && d->removable;
}

std::shared_ptr<Medium> drive_medium(char letter) {
    Drive* d = find(letter);
    // A real drive without a medium it may use is as empty as a drive can be.
    if (d == nullptr || !d->medium || d->medium->state() == MediumState::absent) return nullptr;
    return d->medium;
}

ReturnCode present_medium(char letter, std::shared_ptr<Medium>* medium) {
    if (!drive_exists(letter)) return rc_invalid_drive;
    *medium = drive_medium(letter);
    return *medium ? rc_ok : rc_not_ready;
}

ReturnCode usable_medium(char letter, std::shared_ptr<Medium>* medium) {
    if (ReturnCode rc = present_medium(letter, medium); rc != rc_ok) return rc;
    return state_return_code((*medium)->state());
}

char drive_letter_of_number(std::uint16_t number) {
    if (number == 0) return current;
    if (number > 26) return 0;
    return static_cast<char>('A' + number - 1);
}

ReturnCode drive_insert(char letter, const std::string& host_path) {
    Drive* d = find(letter);
    if (d == nullptr) return rc_invalid_drive;
    if (!d->removable) return rc_access_denied;
    std::error_code ec;
    if (!std::filesystem::exists(host_path, ec)) return rc_file_not_found;
    Opened opened = open_medium(*d, host_path, d->label, d->configured_read_only, partition_for(*d, host_path));
    put_medium(*d, opened, host_path);
    d->short_refusal = opened.short_refusal;
    // A device that must not be written is not put in: the drive stays
    // empty, and the trace says why.
    trace(std::string("insert ") + letter + ": " + base_name(host_path) +
          (opened.refusal.empty() ? "" : " not taken: " + opened.refusal));
    return rc_ok;
}

ReturnCode drive_eject(char letter) {
    Drive* d = find(letter);
    if (d == nullptr) return rc_invalid_drive;
    put_medium(*d, Opened{}, "");
    trace(std::string("eject ") + letter + ":");
    return rc_ok;
}

ReturnCode drive_protect(char letter, bool on) {
    Drive* d = find(letter);
    if (d == nullptr) return rc_invalid_drive;
    if (!d->medium) return rc_not_ready;
    // A medium the host may not write stays protected.
    d->medium->set_write_protected(on || host_write_protected(*d));
    trace(std::string("protect ") + letter + ": " + (on ? "on" : "off"));
    return rc_ok;
}

DriveFacts drive_facts(char letter) {
    Drive* d = find(letter);
    return d == nullptr ? DriveFacts{} : d->facts;
}

DriveFacts drive_start_facts(char letter) {
    Drive* d = find(letter);
    return d == nullptr ? DriveFacts{} : d->start_facts;
}

void drive_lift_protection(char letter) {
    Drive* d = find(letter);
    if (d == nullptr || media_mode != MediaMode::overlay) return;
    d->lifted = true;
    if (d->medium) d->medium->set_write_protected(false);
}

ReturnCode drive_insert_stand_in(char letter) {
    Drive* d = find(letter);
    if (d == nullptr) return rc_invalid_drive;
    if (!d->removable || media_mode != MediaMode::overlay) return rc_access_denied;
    put_medium(*d, whole(make_blank_diskette(), nullptr), "");
    d->facts.holds = DriveFacts::Holds::stand_in;
    return rc_ok;
}

std::string drive_next_medium(char letter) {
    Drive* d = find(letter);
    std::string drive_text = std::string("Drive ") + letter + ":";
    if (d == nullptr || !d->removable || d->media.empty()) return drive_text + " has no media list";
    std::size_t next = 0;
    if (d->media_chosen && d->medium_path == d->medium_after_choice) {
        next = (d->media_choice + 1) % d->media.size();
    } else {
        for (std::size_t i = 0; i < d->media.size(); ++i)
            if (d->media[i] == d->medium_path) next = (i + 1) % d->media.size();
    }
    ReturnCode rc = drive_insert(letter, d->media[next]);
    d->media_choice = next;
    d->media_chosen = true;
    d->medium_after_choice = d->medium_path;
    if (rc != rc_ok || !d->medium)
        return drive_text + " cannot take " + base_name(d->media[next]) +
               (rc == rc_ok && !d->short_refusal.empty() ? ": " + d->short_refusal : "");
    return drive_text + " now holds " + base_name(d->media[next]);
}

ReturnCode normalise_path(const char* text, ZavPath* out) {
    if (text == nullptr) return rc_invalid_parameter;
    std::size_t length = strnlen(text, max_path_text + 1);
    return normalise_path(std::string_view(text, length), current_drive(), drive_map(), out);
}

bool drive_media_listed(char letter, std::string* now) {
    Drive* d = find(letter);
    if (d == nullptr || !d->removable || d->media.empty()) return false;
    *now = d->medium ? base_name(d->medium_path) : "";
    return true;
}

std::string drive_holds_text(char letter) {
    Drive* d = find(letter);
    if (d == nullptr || !d->medium) return "no medium";
    if (d->device) return d->medium_path + d->device->description();
    return base_name(d->medium_path);
}

bool same_file(Medium& a, const MediumPath& a_path, Medium& b, const MediumPath& b_path) {
    std::string host_a = a.host_file_of(a_path);
    return !host_a.empty() && host_a == b.host_file_of(b_path);
}

}  // namespace zavhost
