// One medium interface, two kinds: a host directory and a FAT image file.
// Media receive clean paths only: the name normaliser has already upper-cased
// them, applied "." and "..", stopped at the root and checked 8.3.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/zav.h"

namespace zavhost {

// Components from the medium's root, each a valid upper-case 8.3 name
// ("CONFIG.SYS", "ZAV", "DLL"). Empty = the root directory itself.
using MediumPath = std::vector<std::string>;

struct EntryInfo {
    std::string name;            // upper-case 8.3 name as stored
    std::uint8_t attributes = 0; // FAT attribute bits (0x10 directory)
    std::uint32_t size = 0;
    bool directory = false;
};

// Where a volume's space goes, one entry a cluster (zavimg map).
enum class ClusterUse : std::uint8_t { free, used, bad };
struct ClusterMap {
    std::uint32_t system_sectors = 0;       // boot sector, tables and root directory, before cluster 2
    std::uint32_t sectors_per_cluster = 1;
    std::uint32_t bytes_per_sector = 512;
    bool fat12 = true;
    std::vector<ClusterUse> use;            // clusters 2 onwards
    // With owners asked for: the index + 1 into files of the file or
    // directory a used cluster belongs to; 0 where no entry reaches it.
    std::vector<std::uint32_t> owner;
    std::vector<std::string> files;         // "\ZAV\DLL\GXDRAW.DLL", directories too
};

// The state an image medium is in; decides the codes of the table in the
// host documentation.
enum class MediumState {
    usable,   // FAT12/FAT16 volume, or a directory
    blank,    // no boot signature: 27 for label, write probe and allocation
    foreign,  // signature but no FAT parameter block: label 0 "", others 26
    absent,   // a real drive without a medium it may use: 21 for everything
};

// The attribute bits a file may be given: never the label or directory bit,
// with which a FAT entry would no longer be a file.
inline constexpr std::uint8_t settable_attribute_bits =
    attribute_read_only | attribute_hidden | attribute_system | attribute_archive;

// The one place a medium's state becomes the code that a call needing a
// usable volume answers (0 for a usable one).
inline ReturnCode state_return_code(MediumState state) {
    switch (state) {
        case MediumState::usable: return rc_ok;
        case MediumState::blank: return rc_sector_not_found;
        case MediumState::foreign: return rc_unrecognised_medium;
        case MediumState::absent: return rc_not_ready;
    }
    return rc_unrecognised_medium;
}

enum class OpenMode {
    read,            // existing file, from its start
    write_truncate,  // created when missing, emptied when present
    // As write_truncate, for a file written whole and closed within one
    // operation (a copy): a new name reaches the medium with the file, at
    // the close, not before its bytes.
    write_whole,
};

class OpenFile {
public:
    virtual ~OpenFile() = default;
    // *actual < size only at the end of the file.
    virtual ReturnCode read(std::uint8_t* buffer, std::size_t size, std::size_t* actual) = 0;
    // Appends at the current position; 112 when the volume is full (nothing
    // of the failed write stays allocated).
    virtual ReturnCode write(const std::uint8_t* buffer, std::size_t size) = 0;
    virtual std::uint32_t size() const = 0;
    // The time of last writing, in seconds since 1970.
    virtual std::int64_t write_time() const = 0;
    // A copy keeps its source's time of last writing: given before the first
    // write, it is the file's time once it is closed (to the system's two
    // seconds, in local time).
    virtual ReturnCode keep_write_time(std::int64_t seconds) = 0;
    // Everything written is on the host file when close returns.
    virtual ReturnCode close() = 0;
    // A file whose writing failed, before its close or at it: what it wrote
    // goes. True where it replaced a file that is still whole (an image's
    // copy over an existing file writes into free clusters first), so the
    // old one stays; false: the caller removes what is left.
    virtual bool abandon() {
        close();
        return false;
    }

    // For a copy whose bytes need not pass through the host's memory: the
    // host descriptor that a read of this file reads from (-1: none), and
    // that the bytes were taken from it directly.
    virtual int host_descriptor() { return -1; }
    virtual void taken(std::size_t) {}
    // Appends up to count bytes taken from the source's host descriptor;
    // *moved < count when the source ended. rc_invalid_function, nothing
    // written, when this file cannot (the caller reads and writes).
    virtual ReturnCode write_from(OpenFile& source, std::size_t count, std::size_t* moved) {
        (void)source;
        (void)count;
        *moved = 0;
        return rc_invalid_function;
    }
};

class Medium {
public:
    virtual ~Medium() = default;

    virtual MediumState state() const = 0;
    virtual bool is_image() const = 0;
    // The host file that an existing entry is, or "" (an image's files are no
    // host files; an overlay answers for what the run has not changed).
    virtual std::string host_file_of(const MediumPath& /*path*/) { return ""; }
    virtual bool write_protected() const = 0;
    virtual void set_write_protected(bool on) = 0;

    // Label text, at most 11 characters, trailing blanks removed.
    virtual ReturnCode query_label(std::string* label) = 0;
    // An empty label removes it.
    virtual ReturnCode set_label(const std::string& label) = 0;
    virtual ReturnCode query_allocation(std::uint32_t* total_units, std::uint32_t* available_units,
                                        std::uint32_t* bytes_per_unit) = 0;

    virtual ReturnCode make_dir(const MediumPath& path) = 0;
    virtual ReturnCode remove_dir(const MediumPath& path) = 0;  // must be empty
    virtual ReturnCode delete_file(const MediumPath& path) = 0;
    // 2 file not found, 3 path not found (a directory on the way is missing).
    virtual ReturnCode stat(const MediumPath& path, EntryInfo* info) = 0;
    virtual ReturnCode set_attributes(const MediumPath& path, std::uint8_t attributes) = 0;
    virtual ReturnCode list(const MediumPath& directory, std::vector<EntryInfo>* entries) = 0;
    virtual ReturnCode open_file(const MediumPath& path, OpenMode mode, std::unique_ptr<OpenFile>* file) = 0;

    // The medium may have changed behind the host's back: nothing cached
    // of it is trusted any more.
    virtual ReturnCode forget_cached() { return rc_ok; }
    // Everything written to the medium is durable on it (the host's
    // fdatasync); the code of the flush that failed.
    virtual ReturnCode flush() { return rc_ok; }

    // Image media only; a directory medium answers rc_access_denied.
    // Lays out a new FAT volume on the whole image with the label.
    virtual ReturnCode format(const std::string& label) = 0;
    // Writes the boot sector's code from the 512-byte template, keeping the
    // volume's boot parameter block (bytes 3 to 61).
    // The hidden-sectors field is set to where the volume starts on its disk
    // (hidden_sectors), the one field of the block that changes: a volume
    // formatted elsewhere may hold another value there.
    virtual ReturnCode install_boot_code(const std::uint8_t* boot_sector_template) = 0;
    // Where the volume starts on its disk: a partition's first sector, 0 for
    // a volume that is the whole image or device.
    virtual std::uint32_t hidden_sectors() const { return 0; }
    // The volume's first 512 bytes as they stand, for a boot record to be
    // judged against the parameter block it will run with.
    virtual ReturnCode read_boot_sector(std::uint8_t* sector) = 0;

    // A real drive at a key wait: what is held of its medium is forgotten.
    // A changed medium (another diskette) is read afresh, and files open on
    // the old one are cut off, so nothing of it is written onto the new one.
    virtual void refresh(bool /*changed*/) {}

    // A FAT volume's clusters as its table holds them; with owners, every
    // directory walked as well. rc_invalid_function for other media.
    virtual ReturnCode map_clusters(bool owners, ClusterMap* map) {
        (void)owners;
        (void)map;
        return rc_invalid_function;
    }

    // Behind a check's overlay: whether the run has written to it yet.
    virtual bool overlay_written() const { return false; }
};

// Opens an image file as a medium in whatever state it is (blank, foreign or
// a FAT volume); fails only when the host file cannot be opened (rc 21: the
// drive is then empty). A volume whose parameters do not add up answers 26
// but still hands back the medium, in state foreign, so that it can be
// formatted.
ReturnCode open_image_medium(const std::string& host_path, bool read_only, std::unique_ptr<Medium>* medium);
// The same for a drive: the image stays locked while the medium lives (a
// write lock, a read lock when the host may not write it), so that no QEMU
// and no other run works on it meanwhile. rc_sharing_violation, and no
// medium, when another program holds a lock on it.
ReturnCode open_drive_image(const std::string& host_path, bool read_only, std::unique_ptr<Medium>* medium);
// Partition `number` (1 to 4) of the disk image or device at host_path as a
// medium of its own, for the tools; *why says why the partition cannot hold
// a drive (then the medium stays null).
ReturnCode open_partition_medium(const std::string& host_path, int number, bool read_only,
                                 std::unique_ptr<Medium>* medium, std::string* why);
// The same for a check: the image file is opened read-only and seen through
// an overlay that keeps in memory whatever the run writes.
ReturnCode open_image_overlay(const std::string& host_path, bool read_only, std::unique_ptr<Medium>* medium);
// A blank 1.44 MB diskette that lives in memory only: a check's stand-in
// for the diskette a user will put into an empty drive.
std::unique_ptr<Medium> make_blank_diskette();

// A host directory as a medium: names matched without regard to case, no
// symbolic link followed out of the folder.
ReturnCode open_directory_medium(const std::string& host_path, const std::string& label, bool read_only,
                                 std::unique_ptr<Medium>* medium);

// A folder seen through a check's overlay: what the run changes (files,
// directories, attributes, the label) is kept in memory and the medium below,
// opened read-only, is never written. Write protection is the overlay's own.
std::unique_ptr<Medium> make_overlay_medium(std::shared_ptr<Medium> below, bool write_protected);

}  // namespace zavhost
