#include "platform/host/media/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "platform/host/kernel/trace.h"

namespace zavhost {
namespace {

struct Drive {
    bool present = false;
    bool removable = false;
    bool configured_read_only = false;
    std::string label;
    std::string medium_path;  // host path of what it holds now
    std::shared_ptr<Medium> medium;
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

// What a host path holds as a medium; null for nothing usable in the drive.
std::shared_ptr<Medium> open_medium(const Drive& self, const std::string& host_path, const std::string& label,
                                    bool read_only) {
    struct stat st {};
    if (host_path.empty() || ::stat(host_path.c_str(), &st) != 0) return nullptr;
    // A pipe or a device is no medium; opening one could wait for ever.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return nullptr;
    bool host_read_only = host_denies_writing(host_path, st);
    if (!S_ISDIR(st.st_mode)) {
        if (std::shared_ptr<Medium> shared = image_in_another_drive(st, self)) {
            if (read_only || host_read_only) shared->set_write_protected(true);
            return shared;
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
    if ((rc != rc_ok && !unusable_image) || !medium) return nullptr;
    medium->set_write_protected(read_only || host_read_only);
    return std::shared_ptr<Medium>(std::move(medium));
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
void put_medium(Drive& d, std::shared_ptr<Medium> medium, const std::string& host_path) {
    d.medium = std::move(medium);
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

void drives_start(const MachineConfig& config, MediaMode mode) {
    drives_stop();
    media_mode = mode;
    for (std::size_t i = 0; i < 26; ++i) {
        const DriveConfig& c = config.drives[i];
        Drive& d = drives[i];
        d = Drive{};
        if (!c.present) continue;
        d.present = true;
        d.removable = c.removable;
        d.configured_read_only = c.read_only;
        d.label = c.label;
        d.media = c.media;
        put_medium(d, open_medium(d, c.medium, c.label, c.read_only), c.medium);
        d.start_facts = d.facts;
    }
    current = config.current;
    boot = config.boot;
}

void drives_stop() {
    for (Drive& d : drives) {
        d.medium.reset();
        d.medium_path.clear();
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
    return d == nullptr ? nullptr : d->medium;
}

ReturnCode present_medium(char letter, std::shared_ptr<Medium>* medium) {
    if (!drive_exists(letter)) return rc_invalid_drive;
    *medium = drive_medium(letter);
    return *medium ? rc_ok : rc_not_ready;
}

ReturnCode usable_medium(char letter, std::shared_ptr<Medium>* medium) {
    if (ReturnCode rc = present_medium(letter, medium); rc != rc_ok) return rc;
    switch ((*medium)->state()) {
        case MediumState::blank: return rc_sector_not_found;
        case MediumState::foreign: return rc_unrecognised_medium;
        case MediumState::usable: return rc_ok;
    }
    return rc_unrecognised_medium;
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
    put_medium(*d, open_medium(*d, host_path, d->label, d->configured_read_only), host_path);
    trace(std::string("insert ") + letter + ": " + base_name(host_path));
    return rc_ok;
}

ReturnCode drive_eject(char letter) {
    Drive* d = find(letter);
    if (d == nullptr) return rc_invalid_drive;
    put_medium(*d, nullptr, "");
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
    put_medium(*d, make_blank_diskette(), "");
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
    if (rc != rc_ok) return drive_text + " cannot take " + base_name(d->media[next]);
    return drive_text + " now holds " + base_name(d->media[next]);
}

}  // namespace zavhost
