// Partitions of a disk, as a PC has them: the four primary entries of a
// master boot record, what an entry must be for its extent to hold a ZAV
// volume, and the window through which a volume sees only its partition.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/media/fat/sector_device.h"

namespace zavhost::fat {

inline constexpr std::size_t mbr_table_offset = 446;
inline constexpr std::size_t mbr_entry_bytes = 16;
inline constexpr std::size_t disk_sector_bytes = 512;
// What the boot code may use of the first sector: the disk signature and
// the partition table after it are the disk's, never the code's.
inline constexpr std::size_t mbr_code_bytes = 440;
// Enough of the disk's start to tell an MBR from a GPT.
inline constexpr std::size_t disk_start_bytes = 2 * disk_sector_bytes;

struct PartitionEntry {
    std::uint8_t boot_flag = 0;  // 0x80 active
    std::uint8_t type = 0;
    std::uint8_t chs_first[3] = {};
    std::uint8_t chs_last[3] = {};
    std::uint32_t first_sector = 0;
    std::uint32_t sectors = 0;
    bool empty() const { return type == 0 || sectors == 0; }
};

// Entry number (1 to 4) of the table in the disk's first sector.
PartitionEntry partition_entry(const std::uint8_t* first_sector, int number);

// Why the disk's first sector (disk_start_bytes of its start, fewer for a
// tiny disk) is no master boot record with a partition table; empty when
// it is one. A GPT, a FAT volume on the whole disk and a sector without
// the signature are not.
std::string mbr_refusal(const std::uint8_t* start, std::size_t length, std::uint64_t disk_bytes);

// FAT12, FAT16 under 32 MB, FAT16, FAT16 by LBA: what a ZAV volume may lie in.
bool fat_partition_type(std::uint8_t type);

// The partition a drive is on: its extent in bytes, and what a boot record
// on it needs to know (where it starts, the disk's CHS geometry).
struct Partition {
    int number = 0;
    PartitionEntry entry;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::uint32_t sectors_per_track = 63;
    std::uint32_t heads = 16;
};

// Finds partition `number` of the disk whose start is given; empty when it
// may hold a drive, else why not ("the entry is empty", "it is of type
// 0x83, another file system ...", "the disk holds a GPT partition table").
std::string find_partition(const std::uint8_t* start, std::size_t length, std::uint64_t disk_bytes, int number,
                           Partition* partition);

// The geometry a volume on the partition gets: the entry's own CHS values
// where they agree with its sector numbers, else the translation a BIOS
// makes for a disk of this size (63 sectors a track, 16 to 255 heads).
void partition_geometry(const PartitionEntry& entry, std::uint64_t disk_bytes, std::uint32_t* sectors_per_track,
                        std::uint32_t* heads);

// A partition as a device of its own: offsets from the partition's start,
// and every access outside its extent refused before it reaches the disk
// (SectorDevice checks each range against the window's size), so nothing
// a volume does can touch the table, the gaps or another partition. The
// disk stays one open description shared by all windows on it.
class PartitionDevice final : public SectorDevice {
public:
    PartitionDevice(std::shared_ptr<SectorDevice> disk, const Partition& partition);

    const Partition& partition() const { return partition_; }
    const std::shared_ptr<SectorDevice>& disk() const { return disk_; }

    Placement placement() const override;
    bool medium_present() const override { return disk_->medium_present(); }
    ReturnCode find_unreadable(std::uint64_t offset, std::uint32_t unit_bytes, std::uint32_t units,
                               std::vector<std::uint32_t>* unreadable) override {
        return disk_->find_unreadable(partition_.offset + offset, unit_bytes, units, unreadable);
    }
    ReturnCode verify_written() override { return disk_->verify_written(); }
    ReturnCode settle() override { return disk_->settle(); }
    bool overlay_written() const override { return written_ && disk_->overlay_written(); }
    ReturnCode flush() override { return disk_->flush(); }

private:
    ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override {
        return disk_->read(partition_.offset + offset, buffer, count);
    }
    ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) override {
        written_ = true;
        return disk_->write(partition_.offset + offset, buffer, count);
    }
    ReturnCode do_write_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) override {
        written_ = true;
        return disk_->write_from(source_fd, partition_.offset + offset, count, copied);
    }
    ReturnCode do_write_zeros(std::uint64_t offset, std::size_t count) override {
        written_ = true;
        return disk_->write_zeros(partition_.offset + offset, count);
    }

    std::shared_ptr<SectorDevice> disk_;
    Partition partition_;
    bool written_ = false;  // behind a check's overlay: this partition, not only another one
};

}  // namespace zavhost::fat
