// The formatter: which layout an image of a given size gets, and laying
// out a new, empty volume on a device.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <string>

#include "platform/host/media/fat/boot_record.h"
#include "platform/host/media/fat/sector_device.h"

namespace zavhost::fat {

struct Layout {
    std::uint32_t total_sectors = 0;  // may be less than the image (a 2 GiB FAT16 volume)
    std::uint32_t bytes_per_sector = 512;
    std::uint32_t sectors_per_cluster = 1;
    std::uint32_t reserved_sectors = 1;
    std::uint32_t fat_count = 2;
    std::uint32_t root_entries = 512;
    std::uint32_t fat_sectors = 0;
    std::uint32_t sectors_per_track = 63;
    std::uint32_t heads = 16;
    std::uint32_t hidden_sectors = 0;  // where the volume starts on its disk
    std::uint8_t media = 0xF8;
    std::uint8_t drive_number = 0x80;
    FatType type = FatType::fat16;
    std::uint32_t cluster_count = 0;
};

// Smallest and largest images that have a layout.
inline constexpr std::uint64_t smallest_image = 160 * 1024;
inline constexpr std::uint64_t largest_image = std::uint64_t{2} * 1024 * 1024 * 1024;

// The standard diskette layouts for 360 KB, 720 KB, 1.2 MB, 1.44 MB and
// 2.88 MB images, a hard-disk layout otherwise (FAT16 where the cluster count
// reaches it, FAT12 below). rc_invalid_parameter for a size without one.
ReturnCode choose_layout(std::uint64_t image_bytes, Layout* layout);
// The volume of a partition: a hard-disk layout for any size (a partition
// of 1.44 MB is no diskette), placed where the partition lies on its disk.
ReturnCode choose_partition_layout(std::uint64_t partition_bytes, const Placement& placement, Layout* layout);

// Writes a new volume: boot record (the template's code around our
// parameter block), empty FATs, an empty root directory with the label's
// entry. The label must be valid (encode_label); empty = none. On a real
// drive the area before the data is confirmed first, then every cluster is
// read once and those the medium cannot read are marked bad; only a failure
// to write the boot record, the FATs or the root fails the format.
ReturnCode write_volume(SectorDevice& device, const Layout& layout, const std::string& label, std::uint32_t serial,
                        const std::uint8_t* boot_sector_template);

// A volume serial number from the system's clock.
std::uint32_t new_serial_number();

}  // namespace zavhost::fat
