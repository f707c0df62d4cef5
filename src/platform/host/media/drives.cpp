#include "platform/host/media/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/host/services/trace.h"
#include "platform/host/media/block_device.h"
#include "platform/host/media/image_medium.h"
#include "platform/host/media/path_names.h"

namespace zavhost {
namespace {

struct Drive {
    bool present = false;
    bool removable = false;
    bool configured_read_only = false;
    std::string label;
    std::string medium_path;  // host path of what it holds now
    std::shared_ptr<Medium> medium;
    std::shared_ptr<BlockDevice> device;  // the claimed device, when the medium is on one
    std::vector<std::string> media;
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
        if (&d != &self && d.medium && d.medium->is_image() && ::stat(d.medium_path.c_str(), &st) == 0 &&
            st.st_dev == image.st_dev && st.st_ino == image.st_ino)
            return d.medium;
    }
    return nullptr;
}

// What a host path holds as a medium: nothing usable (an empty drive), or a
// device that must not be used and why.
struct Opened {
    std::shared_ptr<Medium> medium;
    std::shared_ptr<BlockDevice> device;
    std::string refusal;
};

// A real drive's medium is read afresh; a changed one that must not be
// written is refused, and the trace says why.
void reread_device(const Drive& d, char letter) {
    bool changed = false;
    std::string refusal;
    d.device->refresh(&changed, &refusal);
    d.medium->refresh(changed);
    if (!refusal.empty()) trace(std::string("reread ") + letter + ": not ready: " + refusal);
}

Opened open_device(const std::string& host_path, const struct stat& st, bool read_only) {
    // A device that a drive holds already (this one or another) stays on
    // its one claim and volume; the diskette in it may have changed.
    for (const Drive& d : drives) {
        if (d.device && d.device->device_number() == st.st_rdev) {
            reread_device(d, static_cast<char>('A' + (&d - drives.data())));
            if (read_only) d.medium->set_write_protected(true);
            return {d.medium, d.device, ""};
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

Opened open_medium(const Drive& self, const std::string& host_path, const std::string& label, bool read_only) {
    struct stat st {};
    if (host_path.empty() || ::stat(host_path.c_str(), &st) != 0) return {};
    // A check writes nothing anywhere, so it claims no device either: the
    // drive then counts as not ready.
    if (S_ISBLK(st.st_mode)) return media_mode == MediaMode::overlay ? Opened{} : open_device(host_path, st, read_only);
    // A pipe, a socket or a character device is no medium; opening one
    // could wait for ever.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};
    bool host_read_only = host_denies_writing(host_path, st);
    if (!S_ISDIR(st.st_mode)) {
        if (std::shared_ptr<Medium> shared = image_in_another_drive(st, self)) {
            if (read_only || host_read_only) shared->set_write_protected(true);
            return {shared, nullptr, ""};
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
                                 : open_image_medium(host_path, host_read_only, &medium);
    }
    // An image whose volume cannot be used still reaches the drive (as a
    // foreign medium), so that the formatter can lay a new volume on it.
    bool unusable_image = rc == rc_unrecognised_medium && !S_ISDIR(st.st_mode);
    if ((rc != rc_ok && !unusable_image) || !medium) return {};
    medium->set_write_protected(read_only || host_read_only);
    return {std::shared_ptr<Medium>(std::move(medium)), nullptr, ""};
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
    d.medium_path = d.medium ? host_path : "";
    d.facts = DriveFacts{};
    d.facts.host_path = host_path;
    d.facts.holds = d.medium ? kind_of(host_path) : DriveFacts::Holds::nothing;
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
        Opened opened = open_medium(d, c.medium, c.label, c.read_only);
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
    std::string failure = std::exchange(lost_writes, "");
    for (Drive& d : drives) {
        // Flushed even where a tool that the process end cut short still
        // holds the medium.
        std::string lost = flush_medium(d.medium, d.medium_path);
        if (failure.empty()) failure = lost;
        d.medium.reset();
        if (d.device) d.device->sync();
        d.device.reset();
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

void drives_reread() {
    for (std::size_t i = 0; i < 26; ++i) {
        const Drive& d = drives[i];
        if (!d.device || !d.medium) continue;
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j) seen = seen || drives[j].device == d.device;
        if (!seen) reread_device(d, static_cast<char>('A' + i));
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
    Opened opened = open_medium(*d, host_path, d->label, d->configured_read_only);
    put_medium(*d, opened, host_path);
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
    put_medium(*d, Opened{make_blank_diskette(), nullptr, ""}, "");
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
    if (rc != rc_ok || !d->medium) return drive_text + " cannot take " + base_name(d->media[next]);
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
