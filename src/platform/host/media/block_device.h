// Real drives: a block device (a USB or internal diskette drive, a loop
// device) holding a raw FAT12/FAT16 volume, as an image file does. The
// device is claimed for as long as it is in a drive (O_EXCL and flock on one
// descriptor), looked at before anything is written to it (its size, a
// partition table, another file system), and every read and write goes
// straight to the medium (O_DIRECT) in whole logical blocks: exactly the
// sectors meant are written, and a bad sector spoils only what lies on it.
// What is written is read back from the medium and compared, once an
// operation, in as few requests as the written runs allow.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/media/fat/sector_device.h"
#include "platform/host/media/read_ring.h"

namespace zavhost {

// What the start of a device holds, as far as a target may be written.
enum class DeviceContent {
    fits,               // blank, unreadable, foreign or a FAT12/FAT16 volume: a target
    too_large,          // more than the formatter's largest volume
    partition_table,    // an MBR with entries, or a GPT
    other_file_system,  // NTFS, exFAT, FAT32, ext2/3/4, ISO 9660
};

struct DeviceVerdict {
    DeviceContent content = DeviceContent::fits;
    std::string why;  // for a refusal: "holds a GPT partition table" and the like
};

// How many bytes from the device's start the verdict looks at (the ISO 9660
// volume descriptor lies at 32 KiB).
inline constexpr std::size_t device_start_bytes = 36 * 1024;

// Judges a device by its size and the first bytes it holds (fewer than
// device_start_bytes when it is smaller; unreadable parts as zero). A pure
// function, so that every refusal can be shown without a device.
DeviceVerdict judge_device_start(const std::uint8_t* start, std::size_t length, std::uint64_t device_bytes,
                                 std::uint32_t block_bytes);

// "1440 KB", "15.6 GB".
std::string size_text(std::uint64_t bytes);

class BlockDevice final : public fat::SectorDevice {
public:
    // Claims the block device at host_path and looks at its medium. On a
    // refusal (in use, locked, no read-write access, too large, partitioned,
    // another file system) *device stays null, *refusal says why and nothing
    // was written. A drive without a medium is claimed all the same; it is
    // not ready until one is there.
    // A partitioned disk (claimed for drives on its partitions) is not
    // judged as a volume: its partitions are, by the table above it. With
    // look_only the device is opened for reading alone (a check, a show):
    // refused as a run would refuse it, never written.
    static void claim(const std::string& host_path, std::shared_ptr<BlockDevice>* device, std::string* refusal,
                      bool partitioned_disk = false, bool look_only = false);
    // Writes what it holds and flushes the device's own cache; the claim
    // ends with the descriptor.
    ~BlockDevice() override;
    BlockDevice(const BlockDevice&) = delete;
    BlockDevice& operator=(const BlockDevice&) = delete;

    // What was written reaches the medium past the device's own cache
    // (fdatasync, only when something was written since the last time).
    void sync();

    dev_t device_number() const { return rdev_; }
    // " (TEAC FD-05PUB, 1440 KB)", with what is known; empty when nothing is.
    std::string description() const;

    bool medium_present() const override { return present_; }
    ReturnCode find_unreadable(std::uint64_t offset, std::uint32_t unit_bytes, std::uint32_t units,
                               std::vector<std::uint32_t>* unreadable) override;
    ReturnCode verify_written() override;
    // What was written reads back, and is durable: the read-back, then the
    // device's cache flushed.
    ReturnCode flush() override;

    // At a key wait: writes back, drops every cache of the device, reads
    // size, write protection and the first block afresh. *changed when the
    // medium is another one (or gone, or back); a changed medium that must
    // not be written is not present, and *refusal says why.
    void refresh(bool* changed, std::string* refusal);

    // The volume's operation ended: what is held goes to the medium.
    ReturnCode settle() override { return write_held(); }

    // Reads back one request at a time, as where the kernel gives no ring
    // (for tests of that way).
    void read_back_one_at_a_time() {
        ring_.reset();
        ring_tried_ = true;
    }

private:
    BlockDevice(int fd, std::string path, dev_t rdev);
    ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override;
    ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) override;
    ReturnCode do_write_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) override;

    // Size, logical block size and write protection, as the kernel has them.
    void query_kernel();
    // Looks at the medium's start (not a counted read); the refusal when
    // it must not be written.
    std::string examine();
    // One request: `blocks` blocks from `block` on, from the medium into
    // read_ (at most a buffer); each block counts for the injected faults.
    ReturnCode read_request(std::uint64_t block, std::size_t blocks);
    // The injected faults of a read of those blocks: each counts once, and
    // one that is unreadable gives its code.
    ReturnCode take_read_faults(std::uint64_t block, std::size_t blocks);
    // The reads, through the ring where there is one, else one at a time;
    // each gets 0 or its errno.
    void read_together(ReadRing::Read* reads, std::size_t count);
    // The same into the caller's buffer, in as many requests as it takes.
    ReturnCode read_blocks(std::uint64_t block, std::uint8_t* buffer, std::size_t blocks);
    ReturnCode read_first_block(std::vector<std::uint8_t>* block);
    // Whole blocks from `block` on, through the held run: a write that
    // continues it joins it, any other writes it out first.
    ReturnCode put_blocks(std::uint64_t block, const std::uint8_t* bytes, std::size_t blocks);
    // The held run to the medium, in one request.
    ReturnCode write_held();
    // Notes blocks that reached the medium, for the read-back.
    void note_written(std::uint64_t block, const std::uint8_t* bytes, std::size_t blocks);
    void drop_host_cache();
    // The volume's system area (boot sector, FATs, root) as the boot sector
    // in `first` lays it out; nothing when it holds no FAT volume.
    void learn_system_area(const std::uint8_t* first);

    int fd_;
    std::string path_;
    dev_t rdev_;
    bool opened_read_only_ = false;  // the kernel would not open it for writing at all
    bool partitioned_disk_ = false;  // claimed for its partitions, not as one volume
    std::uint32_t block_bytes_ = 512;
    bool present_ = false;
    std::vector<std::uint8_t> first_block_;  // as last seen; empty when it could not be read
    std::uint64_t seen_size_ = 0;
    // The requests' buffers: O_DIRECT wants them aligned.
    std::uint8_t* io_ = nullptr;     // the held run, and what a write-out sends
    std::uint8_t* read_ = nullptr;   // what a read brings
    // The read-back's requests go to the drive together where the kernel
    // gives a ring; else (and once it failed) one at a time.
    std::unique_ptr<ReadRing> ring_;
    bool ring_tried_ = false;
    std::uint64_t held_block_ = 0;   // the first block of the held run
    std::size_t held_blocks_ = 0;
    bool unflushed_ = false;         // written since the device's cache was last flushed
    // Runs of blocks written since the last read-back, by their first
    // block, with what they must hold; adjacent runs are one.
    std::map<std::uint64_t, std::vector<std::uint8_t>> written_;
    std::size_t written_bytes_ = 0;
    // The system area's blocks, read in one request the first time one is
    // needed and kept as written since (table and directory sectors are
    // read again and again; on a diskette each read waits for its sector
    // to come round). Dropped at every key wait, with the medium.
    std::uint64_t system_blocks_ = 0;
    bool system_loaded_ = false;
    std::vector<std::uint8_t> system_;
    // Blocks an injected fault made unreadable, with the code they fail with.
    std::map<std::uint64_t, ReturnCode> unreadable_;
};

// The kernel's removable flag for a block device (its disk's, for a
// partition); false when it is not known.
bool kernel_removable(dev_t device_number);

}  // namespace zavhost
