// A small window of sectors over the device, for the volume's metadata (boot
// record, FAT, directories). File data goes past it in runs of whole
// clusters; the cache keeps itself coherent with those direct transfers.
// Its size is fixed: memory does not grow with the image.
//
// It holds the changes of one operation only, and writes them in the order
// a crash forgives: the table sectors (every copy) before any other sector,
// so no directory entry reaches the device ahead of the chain it names.
// Where the opposite order is needed (an entry removed before its chain is
// freed) the operation flushes between the two steps.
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

    // The table's sectors are numbered as in the first copy and read from
    // the ruling one; a dirty one is written to every copy when it leaves
    // the cache: this is the one place that keeps the copies equal. Copies
    // found differing are brought into line with the ruling one before the
    // first change of the volume is made, unless that change is held.
    void mirror_fats(std::uint32_t first_sector, std::uint32_t sectors_per_fat, std::uint32_t fat_count,
                     std::uint32_t ruling_copy = 0);
    // While held, changes write only their own sectors (into every copy);
    // the copies are not made equal yet. The write probe, before the user
    // has said whether the volume is used as it is.
    void hold_agreement(bool held) { agreement_held_ = held; }
    // Whether anything was changed through the cache yet.
    bool changed() const { return changed_; }

    // The returned pointer stays valid until the next call on the cache.
    ReturnCode read(std::uint32_t sector, const std::uint8_t** data);
    ReturnCode modify(std::uint32_t sector, std::uint8_t** data);

    // Byte ranges straight to the device (file data, zero fill).
    ReturnCode read_bytes(std::uint64_t offset, std::uint8_t* buffer, std::size_t count);
    ReturnCode write_bytes(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count);
    // The same from a host file's descriptor (SectorDevice::write_from).
    ReturnCode write_bytes_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied);

    // Writes every dirty sector, the table's first, each stretch of adjacent
    // ones in one write; after it the device holds all that was done.
    ReturnCode flush();
    // Forgets everything, dirty or not (after the volume was laid out anew).
    void discard();
    // After a failed flush: the directory and boot sectors that did not
    // reach the device are forgotten, so that no later flush writes half
    // of an operation that failed; the table's stay, to be written again.
    void drop_unwritten();

private:
    struct Slot {
        bool used = false;
        bool dirty = false;
        std::uint32_t sector = 0;
        std::uint64_t last_use = 0;
        std::vector<std::uint8_t> data;
    };
    bool is_fat_sector(std::uint32_t sector) const {
        return sector >= fat_first_ && sector - fat_first_ < fat_sectors_;
    }
    ReturnCode load(std::uint32_t sector, Slot** slot);
    // Writes one dirty slot; the table's dirty sectors go first when it is
    // not one of them.
    ReturnCode write_back(Slot& slot);
    // Writes the dirty slots of the table (fat true) or of the rest, in
    // sector order, adjacent ones together.
    ReturnCode write_dirty(bool fat);
    ReturnCode write_run(std::uint32_t first_sector, const std::uint8_t* bytes, std::size_t count);
    ReturnCode agree_fats();

    SectorDevice& device_;
    std::uint32_t bytes_per_sector_;
    std::uint32_t fat_first_ = 0;
    std::uint32_t fat_sectors_ = 0;
    std::uint32_t fat_count_ = 0;
    std::uint32_t ruling_ = 0;
    bool fats_agree_ = false;
    bool agreement_held_ = false;
    bool changed_ = false;
    std::uint64_t clock_ = 0;
    std::size_t last_ = 0;  // the slot used last: most lookups hit it again
    std::array<Slot, slot_count> slots_;
    std::vector<std::uint8_t> run_;  // adjacent dirty sectors gathered for one write
};

}  // namespace zavhost::fat
