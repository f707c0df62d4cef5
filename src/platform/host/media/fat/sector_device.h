// The bottom of the FAT engine: byte ranges of a volume image. A host file
// serves a real run; a memory buffer serves the fuzzer and unit tests; a
// real drive (a block device, media/block_device.h) adds the surface scan
// and the read-back of what was written. Every access is checked against
// the image's size here, once, so no layer above can reach outside the
// image whatever a corrupt volume says.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/zav.h"

namespace zavhost::fat {

// Where a volume lies on its disk, for the boot record on it: a volume on a
// partition starts at the partition's first sector, and a BIOS reads it by
// the disk's geometry. A whole image or device starts at sector 0 and has
// no disk around it (heads 0).
struct Placement {
    std::uint32_t first_sector = 0;
    std::uint32_t sectors_per_track = 0;
    std::uint32_t heads = 0;
    bool on_partition() const { return heads != 0; }
};

class SectorDevice {
public:
    virtual ~SectorDevice() = default;

    std::uint64_t size() const { return size_; }
    bool read_only() const { return read_only_; }

    // rc_sector_not_found for a range outside the image, rc_read_fault or
    // rc_write_fault when the host fails, rc_write_protected on a read-only device.
    ReturnCode read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count);
    ReturnCode write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count);
    // Writes count bytes taken from a host file's descriptor (from where it
    // stands, which moves on) without passing them through the host's
    // memory. *copied < count when the host file ends first.
    // rc_invalid_function, nothing copied, when this device or that
    // descriptor cannot: the caller reads and writes instead.
    ReturnCode write_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied);
    // Writes count zero bytes (the formatter's tables and root).
    ReturnCode write_zeros(std::uint64_t offset, std::size_t count);

    // False while a real drive holds no medium it may use: the drive is not
    // ready. An image is always there.
    virtual bool medium_present() const { return true; }
    // Of `units` units of unit_bytes from offset on, the indexes of those the
    // medium cannot read, in order; a real drive reads each sector for it.
    // An image has no bad sectors and reads nothing.
    virtual ReturnCode find_unreadable(std::uint64_t offset, std::uint32_t unit_bytes, std::uint32_t units,
                                       std::vector<std::uint32_t>* unreadable);
    // What was written since the last call is on the medium and reads back
    // as it was written; rc_write_fault (or an injected code) when it does
    // not. An image has nothing to check.
    virtual ReturnCode verify_written() { return rc_ok; }
    // The end of a volume operation: a device that gathers adjacent writes
    // into longer requests sends what it holds, so that the operation's
    // bytes are on the medium when it returns, and a failure is its result.
    virtual ReturnCode settle() { return rc_ok; }
    // Behind a check's overlay: whether anything was written to it yet.
    virtual bool overlay_written() const { return false; }
    // Everything written so far is durable on the medium (the host's
    // fdatasync); a failure is the flush's result. Nothing to do for a
    // device that was not written since the last flush.
    virtual ReturnCode flush() { return rc_ok; }
    virtual Placement placement() const { return {}; }

protected:
    SectorDevice(std::uint64_t size, bool read_only) : size_(size), read_only_(read_only) {}
    // A real drive's medium can change: another diskette, another size.
    void set_size(std::uint64_t size) { size_ = size; }
    void set_read_only(bool on) { read_only_ = on; }
    virtual ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) = 0;
    virtual ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) = 0;
    virtual ReturnCode do_write_from(int, std::uint64_t, std::size_t, std::size_t* copied) {
        *copied = 0;
        return rc_invalid_function;
    }
    // As writes of a buffer of zeros, a piece at a time.
    virtual ReturnCode do_write_zeros(std::uint64_t offset, std::size_t count);

private:
    bool in_range(std::uint64_t offset, std::size_t count) const;
    std::uint64_t size_;
    bool read_only_;
};

// `count` bytes from `offset` of a host descriptor, read as far as the host
// lets: 0, or the errno that stopped it (EIO where the file ended first).
int pread_all(int fd, std::uint8_t* buffer, std::size_t count, std::uint64_t offset);

// Locks the whole file of the descriptor's open description, the kind of
// lock QEMU takes and tests for: a write lock, or a read lock. Any lock
// another open description holds (another program, or a second open in
// this one) refuses it with rc_sharing_violation and nothing taken; a file
// system that has no such locks is used without one (rc_ok).
ReturnCode lock_whole_file(int fd, bool for_writing);

// A host image file. Opened read-only when the host does not let us write it
// (a file without write permission counts even for a privileged user).
// Every write reaches the file before it returns, so a failure (the host's
// disk full, an I/O error) is the result of the write that met it.
class FileDevice final : public SectorDevice {
public:
    // rc_not_ready when the file is missing or is not a regular file.
    static ReturnCode open(const std::string& host_path, bool read_only, std::unique_ptr<FileDevice>* device);
    ~FileDevice() override;
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    ReturnCode flush() override;
    // The image locked for as long as the device lives (lock_whole_file):
    // a write lock, a read lock when it is opened read-only.
    ReturnCode lock() { return lock_whole_file(fd_, !read_only()); }

private:
    FileDevice(int fd, std::uint64_t size, bool read_only) : SectorDevice(size, read_only), fd_(fd) {}
    ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override;
    ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) override;
    ReturnCode do_write_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) override;
    ReturnCode do_write_zeros(std::uint64_t offset, std::size_t count) override;
    int fd_;
    bool unflushed_ = false;  // written since the last flush
};

// An image in memory. Bytes past those given read as zero up to the logical
// size, so a short fuzz input can stand for a whole diskette; storage is
// taken in pages, only where something was given or written.
class MemoryDevice final : public SectorDevice {
public:
    MemoryDevice(const std::vector<std::uint8_t>& bytes, std::uint64_t logical_size, bool read_only = false);
    // The image up to its last page in use.
    std::vector<std::uint8_t> contents() const;

private:
    static constexpr std::size_t page_bytes = 64 * 1024;
    ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override;
    ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) override;
    std::vector<std::unique_ptr<std::uint8_t[]>> pages_;
};

// A device seen through a check's overlay: it reads from the device below
// until a page has been written, keeps what is written in memory, and never
// writes the device below (which a check opens read-only).
class OverlayDevice final : public SectorDevice {
public:
    explicit OverlayDevice(std::shared_ptr<SectorDevice> below);
    // Bytes the overlay holds: the pages written.
    std::uint64_t held_bytes() const { return pages_.size() * page_bytes; }
    bool overlay_written() const override { return !pages_.empty(); }

private:
    static constexpr std::size_t page_bytes = 4096;
    ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override;
    ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) override;
    std::shared_ptr<SectorDevice> below_;
    std::unordered_map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> pages_;
};

}  // namespace zavhost::fat
