// The drive table: what each drive of the machine holds now.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/machine_config/machine_config.h"
#include "platform/host/media/medium.h"
#include "platform/host/media/path_names.h"

namespace zavhost {

// How the drives hold their media.
enum class MediaMode {
    direct,   // a run: what the program writes reaches the images and folders
    overlay,  // a check: every medium opened read-only, seen through an overlay
              // that keeps in memory what the run writes
};

// Opens the media the machine file names; a medium path that does not exist
// leaves the drive empty. False, with the line to show, for a device that
// must not be written (in use, locked, no read-write access, too large,
// partitioned, another file system) or a partition that cannot hold a
// drive (no MBR, an empty entry, another type, past the disk's end,
// overlapping, too large); nothing is written to it then.
bool drives_start(const MachineConfig& config, std::string* error, MediaMode mode = MediaMode::direct);
// Drops every medium (written data reaches the host files and devices).
// What could not be written, as a line for the host's diagnostic (also
// writes lost earlier, when a medium left its drive); empty when all was.
std::string drives_stop();
// After every key wait: real drives forget what they hold of their media
// and read them afresh, since the diskette in one may have changed.
void drives_reread();
// Before every key wait: everything written to every medium is made
// durable. The host's line for a flush that failed (also one that failed
// when a medium left its drive); empty when all went well.
std::string drives_flush();

bool drive_exists(char letter);
std::uint32_t drive_map();  // bit 0 = A
char current_drive();
void set_current_drive(char letter);
char boot_drive();
bool drive_removable(char letter);
// Null when the drive is empty (or does not exist).
std::shared_ptr<Medium> drive_medium(char letter);
// The drive's medium: 15 for no such drive, 21 for an empty one.
ReturnCode present_medium(char letter, std::shared_ptr<Medium>* medium);
// The same in a state to hold files: 27 for a blank image, 26 for one
// without a FAT volume.
ReturnCode usable_medium(char letter, std::shared_ptr<Medium>* medium);

// Script and F12 changes of what a drive holds: a medium goes only into a
// removable drive, any drive can be emptied. host_path is absolute or
// relative to the current directory (callers resolve their own bases).
ReturnCode drive_insert(char letter, const std::string& host_path);
ReturnCode drive_eject(char letter);
ReturnCode drive_protect(char letter, bool on);
// F12: puts the next medium of the drive's media list into it (wrapping
// round, past an entry it cannot take); returns the text shown on row 24
// ("Drive A: now holds disk1.img").
std::string drive_next_medium(char letter);
// Whether F12 has a media list to go through in the drive (a removable one);
// *now gets the file or folder name of what it holds, empty for nothing.
bool drive_media_listed(char letter, std::string* now);

// What the drive holds, in words for the terminal: the image's or folder's
// name, a device with its model and size ("/dev/sdb (TEAC FD-05PUB, 1440
// KB)"), or "no medium".
std::string drive_holds_text(char letter);

// A path normalised against the running machine's drive table and current
// drive (see normalise_path).
ReturnCode normalise_path(const char* text, ZavPath* out);

// What a drive holds, as it was when the medium went in: before a check's
// run wrote anything to it. Only the kind and the path outside a check.
struct DriveFacts {
    enum class Holds { nothing, folder, image, device, stand_in };
    Holds holds = Holds::nothing;
    std::string host_path;               // what the machine names, when it names something
    MediumState state = MediumState::usable;
    bool holds_files = false;            // a FAT volume with allocation units in use
    bool write_protected = false;        // as the machine file and the host have it
    std::string device;                  // a device's model and size, " (TEAC FD-05PUB, 1440 KB)"
    int partition = 0;                   // the partition of host_path the drive is, 0 for all of it
};
DriveFacts drive_facts(char letter);
// The same of what the machine file put into the drive.
DriveFacts drive_start_facts(char letter);

// A check's target takes what the run writes, protected or not (its facts
// keep the protection), this medium and the ones put into it later.
void drive_lift_protection(char letter);
// A check's stand-in for the diskette a user would put into a removable
// drive: a blank 1.44 MB diskette in memory.
ReturnCode drive_insert_stand_in(char letter);

// "A:" for drive numbers 1 to 26 (0 = the current drive); 0 otherwise.
char drive_letter_of_number(std::uint16_t number);

// True when both paths name one host file (two drives on one folder, or a
// link inside a directory medium); copying a file onto itself would lose it.
bool same_file(Medium& a, const MediumPath& a_path, Medium& b, const MediumPath& b_path);

}  // namespace zavhost
