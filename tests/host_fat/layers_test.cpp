// The engine's lower layers, each on an in-memory image: the sector cache,
// the FAT table, chains and allocation.
#include <algorithm>
#include <cstring>

#include "fat_test_support.h"
#include "platform/host/boot/boot_code.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/media/fat/fs.h"
#include "platform/host/media/fat/volume.h"

namespace {

using namespace zavhost::fat;

struct MemoryVolume {
    explicit MemoryVolume(std::uint64_t kib) : device(std::vector<std::uint8_t>{}, kib * 1024) {
        Layout layout;
        EXPECT_EQ(choose_layout(kib * 1024, &layout), rc_ok);
        EXPECT_EQ(write_volume(device, layout, "", 1, zavhost::boot_sector_template()), rc_ok);
        EXPECT_EQ(probe_device(device, &geometry), BootKind::fat);
    }
    std::vector<std::uint8_t> bytes(std::uint64_t offset, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        EXPECT_EQ(device.read(offset, b.data(), n), rc_ok);
        return b;
    }
    MemoryDevice device;
    Geometry geometry;
};

std::uint32_t value_for(std::uint32_t c) { return (c * 2654435761u >> 7) & 0xFFF; }

TEST(FatTable, Fat12EntriesThatStraddleSectorsRoundTripAndAllCopiesStayEqual) {
    MemoryVolume v(1440);
    {
        Fs fs(v.device, v.geometry);
        for (std::uint32_t c = 2; c <= v.geometry.last_cluster(); ++c) ASSERT_EQ(fs.fat.set(c, value_for(c)), rc_ok);
        ASSERT_EQ(fs.cache.flush(), rc_ok);
    }
    // Packed independently: two entries in three bytes, low nibble first.
    const std::size_t fat_bytes = std::size_t{v.geometry.fat_sectors} * 512;
    auto fat1 = v.bytes(512, fat_bytes);
    auto fat2 = v.bytes(512 + fat_bytes, fat_bytes);
    EXPECT_EQ(fat1, fat2);
    for (std::uint32_t c = 2; c <= v.geometry.last_cluster(); ++c) {
        std::size_t at = c + c / 2;
        std::uint32_t pair = fat1[at] | fat1[at + 1] << 8;
        ASSERT_EQ((c & 1) ? pair >> 4 : pair & 0xFFF, value_for(c)) << "cluster " << c;
    }
    Fs fresh(v.device, v.geometry);
    for (std::uint32_t c : {341u, 682u, 1023u, 1364u, 2047u, v.geometry.last_cluster()}) {
        std::uint32_t value = 0;
        ASSERT_EQ(fresh.fat.get(c, &value), rc_ok);
        EXPECT_EQ(value, value_for(c)) << "cluster " << c;
    }
    std::uint32_t value = 0;
    EXPECT_NE(fresh.fat.get(v.geometry.last_cluster() + 1, &value), rc_ok) << "no entry past the last cluster";
}

TEST(SectorCache, DirtySectorsSurviveEvictionAndNeverOverwriteNewerDirectWrites) {
    MemoryVolume v(1440);
    SectorCache cache(v.device);
    // More dirty sectors than slots: evicted ones must reach the device.
    for (std::uint32_t s = 40; s < 40 + 3 * SectorCache::slot_count; ++s) {
        std::uint8_t* data = nullptr;
        ASSERT_EQ(cache.modify(s, &data), rc_ok);
        data[0] = static_cast<std::uint8_t>(s);
    }
    // A dirty sector, then file data written straight over part and all of it.
    std::uint8_t* data = nullptr;
    ASSERT_EQ(cache.modify(100, &data), rc_ok);
    data[0] = 0xAA;
    ASSERT_EQ(cache.modify(101, &data), rc_ok);
    data[0] = 0xAA;
    std::vector<std::uint8_t> direct(512, 0x5C);
    ASSERT_EQ(cache.write_bytes(100 * 512 + 100, direct.data(), 50), rc_ok);
    ASSERT_EQ(cache.write_bytes(101 * 512, direct.data(), 512), rc_ok);
    ASSERT_EQ(cache.flush(), rc_ok);

    for (std::uint32_t s = 40; s < 40 + 3 * SectorCache::slot_count; ++s) EXPECT_EQ(v.bytes(s * 512, 1)[0], s);
    auto s100 = v.bytes(100 * 512, 512);
    EXPECT_EQ(s100[0], 0xAA);
    EXPECT_EQ(s100[100], 0x5C);
    EXPECT_EQ(s100[149], 0x5C);
    EXPECT_EQ(v.bytes(101 * 512, 512), direct);
    const std::uint8_t* read = nullptr;
    ASSERT_EQ(cache.read(101, &read), rc_ok);
    EXPECT_EQ(read[0], 0x5C) << "the cached copy follows the direct write";
}

// Chains of n clusters whose last links back to cluster k of the chain.
TEST(ChainWalker, EveryLoopIsCaughtAndEveryWalkEnds) {
    MemoryVolume v(1440);
    Fs fs(v.device, v.geometry);
    const std::uint32_t base = 100;
    for (std::uint32_t n : {1u, 2u, 3u, 7u, 64u, 1000u}) {
        for (std::uint32_t k : {0u, n / 2, n - 1}) {
            for (std::uint32_t i = 0; i + 1 < n; ++i) ASSERT_EQ(fs.fat.set(base + i, base + i + 1), rc_ok);
            ASSERT_EQ(fs.fat.set(base + n - 1, base + k), rc_ok);
            ChainWalker walker(fs.fat, fs.geo, base);
            ReturnCode rc = rc_ok;
            bool end = false;
            std::uint32_t steps = 0;
            while (rc == rc_ok && !end && steps <= fs.geo.cluster_count) {
                rc = walker.advance(&end);
                ++steps;
            }
            EXPECT_EQ(rc, rc_read_fault) << "n=" << n << " k=" << k;
            EXPECT_LE(steps, 3 * n + 2) << "caught soon after the chain closes";
        }
        ASSERT_EQ(fs.fat.set(base + n - 1, fs.fat.end_of_chain()), rc_ok);
        ChainWalker walker(fs.fat, fs.geo, base);
        bool end = false;
        std::uint32_t length = 1;
        for (ReturnCode rc = rc_ok; rc == rc_ok && !end; length += end ? 0 : 1) rc = walker.advance(&end);
        EXPECT_EQ(length, n);
    }
}

TEST(FatTable, AllocationThatCannotBeMetTakesNothing) {
    MemoryVolume v(360);
    Fs fs(v.device, v.geometry);
    std::uint32_t free_before = 0, free_after = 0, first = 0;
    ASSERT_EQ(fs.fat.free_count(&free_before), rc_ok);
    ASSERT_EQ(fs.fat.allocate(10, 0, &first), rc_ok);
    std::uint32_t chain = first;
    ASSERT_EQ(fs.cache.flush(), rc_ok);
    auto fat_before = v.bytes(512, v.geometry.fat_sectors * 512);

    EXPECT_EQ(fs.fat.allocate(free_before, chain, &first), rc_disk_full);
    ASSERT_EQ(fs.cache.flush(), rc_ok);
    EXPECT_EQ(v.bytes(512, v.geometry.fat_sectors * 512), fat_before);

    ASSERT_EQ(fs.fat.release(chain), rc_ok);
    ASSERT_EQ(fs.fat.free_count(&free_after), rc_ok);
    EXPECT_EQ(free_after, free_before);
}

TEST(FatFile, TruncateKeepsThePrefixAndFreesTheRest) {
    MemoryVolume v(1440);
    std::shared_ptr<SectorDevice> device(&v.device, [](SectorDevice*) {});
    const std::string data = fattest::pattern(5000, 3);
    std::uint32_t free_empty = 0;
    ASSERT_EQ(Fs(v.device, v.geometry).fat.free_count(&free_empty), rc_ok);
    for (std::uint32_t length : {4999u, 4097u, 4096u, 513u, 1u, 0u}) {
        {
            auto volume = std::make_shared<FatVolume>(device, v.geometry);
            std::unique_ptr<VolumeFile> f;
            ASSERT_EQ(volume->open({"T.BIN"}, zavhost::OpenMode::write_truncate, &f), rc_ok);
            ASSERT_EQ(f->write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), rc_ok);
            ASSERT_EQ(f->close(), rc_ok);
        }

        Found found;
        ShortName name;
        Fs fs(v.device, v.geometry);
        ASSERT_EQ(encode_short_name("T.BIN", &name), rc_ok);
        ASSERT_EQ(find_entry(fs, root_directory, name, &found), rc_ok);
        FatFile file(fs, found.pos, found.raw);
        ASSERT_EQ(file.truncate(length), rc_ok);
        ASSERT_EQ(fs.cache.flush(), rc_ok);
        std::string back(length, '\0');
        std::size_t got = 0;
        FatFile again(fs, found.pos, file.entry());
        ASSERT_EQ(again.check_chain(), rc_ok);
        ASSERT_EQ(again.read(reinterpret_cast<std::uint8_t*>(back.data()), length + 10, &got), rc_ok);
        EXPECT_EQ(got, length);
        EXPECT_EQ(back, data.substr(0, length));
        std::uint32_t free_now = 0;
        Fs counted(v.device, v.geometry);
        ASSERT_EQ(counted.fat.free_count(&free_now), rc_ok);
        EXPECT_EQ(free_empty - free_now, (length + 511) / 512) << "length " << length;
    }
}

}  // namespace
