// What every layer above the FAT table works on: the volume's geometry, the
// sector cache over its device, the table and the directories' name indexes.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include "platform/host/media/fat/boot_record.h"
#include "platform/host/media/fat/dir_index.h"
#include "platform/host/media/fat/fat_table.h"
#include "platform/host/media/fat/sector_cache.h"
#include "platform/host/media/fat/sector_device.h"

namespace zavhost::fat {

struct Fs {
    Fs(SectorDevice& device, const Geometry& geometry)
        : geo(geometry), cache(device, geometry.bytes_per_sector), fat(cache, geo), indexes(geo) {
        cache.mirror_fats(geo.fat_start, geo.fat_sectors, geo.fat_count, geo.ruling_fat);
    }
    Fs(const Fs&) = delete;
    Fs& operator=(const Fs&) = delete;

    // Every change so far to the device, the table's first. A failure
    // leaves the medium as far as it got: the directory sectors that did
    // not reach it are forgotten, with every name index, so that no later
    // flush writes half of an operation that failed; the table's sectors
    // stay, to be written again.
    ReturnCode flush() {
        ReturnCode rc = cache.flush();
        if (rc != rc_ok) {
            cache.drop_unwritten();
            indexes.drop_all();
        }
        return rc;
    }

    const Geometry geo;
    SectorCache cache;
    FatTable fat;
    DirIndexes indexes;
};

}  // namespace zavhost::fat
