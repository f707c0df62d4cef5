// A small window of sectors over the device, for the volume's metadata (boot
// record, FAT, directories). File data goes past it in runs of whole
// clusters; the cache keeps itself coherent with those direct transfers.
// Its size is fixed: memory does not grow with the image.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <array>
#include <cstdint>
#include <vector>

#include "platform/host/media/fat/sector_device.h"

namespace zavhost::fat {

class SectorCache {
public:
    static constexpr std::size_t slot_count = 8;

    explicit SectorCache(SectorDevice& device, std::uint32_t bytes_per_sector = 512);

    // A dirty sector of the first FAT is written to every copy when it
    // leaves the cache: this is the one place that keeps the copies equal.
    // Copies found differing are brought into line with the first (the
    // first copy rules) before the first change of the volume is made.
    void mirror_fats(std::uint32_t first_sector, std::uint32_t sectors_per_fat, std::uint32_t fat_count);

    // The returned pointer stays valid until the next call on the cache.
    ReturnCode read(std::uint32_t sector, const std::uint8_t** data);
    ReturnCode modify(std::uint32_t sector, std::uint8_t** data);

    // Byte ranges straight to the device (file data, zero fill).
    ReturnCode read_bytes(std::uint64_t offset, std::uint8_t* buffer, std::size_t count);
    ReturnCode write_bytes(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count);
    // The same from a host file's descriptor (SectorDevice::write_from).
    ReturnCode write_bytes_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied);

    // Whether the device holds writes back (SectorDevice::holds_writes).
    bool device_holds_writes() const { return device_.holds_writes(); }

    // Writes every dirty sector; after it the image holds all that was done.
    ReturnCode flush();
    // Forgets everything, dirty or not (after the volume was laid out anew).
    void discard();

private:
    struct Slot {
        bool used = false;
        bool dirty = false;
        std::uint32_t sector = 0;
        std::uint64_t last_use = 0;
        std::vector<std::uint8_t> data;
    };
    ReturnCode load(std::uint32_t sector, Slot** slot);
    ReturnCode write_back(Slot& slot);
    ReturnCode agree_fats();

    SectorDevice& device_;
    std::uint32_t bytes_per_sector_;
    std::uint32_t fat_first_ = 0;
    std::uint32_t fat_sectors_ = 0;
    std::uint32_t fat_count_ = 0;
    bool fats_agree_ = false;
    std::uint64_t clock_ = 0;
    std::size_t last_ = 0;  // the slot used last: most lookups hit it again
    std::array<Slot, slot_count> slots_;
};

}  // namespace zavhost::fat
