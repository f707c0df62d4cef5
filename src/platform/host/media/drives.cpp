#include "platform/host/media/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "platform/host/kernel/trace.h"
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
    std::vector<std::string> media;
    // The entry the diskette key chose last, and what the drive held right
    // after: the next press goes on from there, past an entry it could not take.
    std::size_t media_choice = 0;
    bool media_chosen = false;
    std::string medium_after_choice;
};

std::array<Drive, 26> drives;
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
    ReturnCode rc = S_ISDIR(st.st_mode) ? open_directory_medium(host_path, label, read_only || host_read_only, &medium)
                                        : open_image_medium(host_path, host_read_only, &medium);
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

std::string base_name(const std::string& host_path) {
    std::filesystem::path p(host_path);
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    return name.empty() ? host_path : name;
}

}  // namespace

void drives_start(const MachineConfig& config) {
    drives_stop();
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
        d.medium = open_medium(d, c.medium, c.label, c.read_only);
        if (d.medium) d.medium_path = c.medium;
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
    d->medium = open_medium(*d, host_path, d->label, d->configured_read_only);
    d->medium_path = d->medium ? host_path : "";
    trace(std::string("insert ") + letter + ": " + base_name(host_path));
    return rc_ok;
}

ReturnCode drive_eject(char letter) {
    Drive* d = find(letter);
    if (d == nullptr) return rc_invalid_drive;
    d->medium.reset();
    d->medium_path.clear();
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

}  // namespace zavhost
