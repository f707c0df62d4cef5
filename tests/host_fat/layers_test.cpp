// The engine's lower layers, each on an in-memory image: the sector cache,
// the FAT table, chains and allocation.
#include <algorithm>
#include <cstring>
#include <random>

#include "fat_test_support.h"
#include "platform/host/boot/boot_code.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/media/fat/fs.h"
#include "platform/host/media/fat/volume.h"

namespace {

using namespace zavhost::fat;

// Formats an image of kib KiB in memory with the engine's own layout and writer, then probes it,
// so geometry is what the engine reads back from the boot sector rather than what the layout asked
// for. The checks are EXPECTs because a constructor cannot use ASSERT: a failed format is
// reported, but the test runs on.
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

// Scatters cluster numbers over the 12-bit range by a wrapping 32-bit multiply, so neighbouring
// entries differ and a nibble stored in the wrong one shows up. For c = 2 the product wraps to
// 1013904226; shifted right by 7 that is 7921126, and its low 12 bits are 0xDE6.
std::uint32_t value_for(std::uint32_t c) { return (c * 2654435761u >> 7) & 0xFFF; }

TEST(FatTable, Fat12EntriesThatStraddleSectorsRoundTripAndAllCopiesStayEqual) {
    MemoryVolume v(1440);
    {
        // The inner scope ends this Fs after the flush, so what follows is judged from the
        // device's bytes and by an Fs with a cache of its own.
        Fs fs(v.device, v.geometry);
        for (std::uint32_t c = 2; c <= v.geometry.last_cluster(); ++c) ASSERT_EQ(fs.fat.set(c, value_for(c)), rc_ok);
        ASSERT_EQ(fs.cache.flush(), rc_ok);
    }
    // Packed independently: two entries in three bytes, low nibble first.
    const std::size_t fat_bytes = std::size_t{v.geometry.fat_sectors} * 512;
    // The first copy starts right after the single boot sector, and the second follows it without
    // a gap.
    auto fat1 = v.bytes(512, fat_bytes);
    auto fat2 = v.bytes(512 + fat_bytes, fat_bytes);
    EXPECT_EQ(fat1, fat2);
    for (std::uint32_t c = 2; c <= v.geometry.last_cluster(); ++c) {
        // Entry c starts at byte 1.5 * c, rounded down. An even c owns the low 12 bits of the
        // little-endian pair found there, an odd c the high 12. Entry 341 starts at 341 + 170 =
        // 511, so its two bytes lie in different sectors.
        std::size_t at = c + c / 2;
        std::uint32_t pair = fat1[at] | fat1[at + 1] << 8;
        ASSERT_EQ((c & 1) ? pair >> 4 : pair & 0xFFF, value_for(c)) << "cluster " << c;
    }
    Fs fresh(v.device, v.geometry);
    // These sit at sector ends: 341 and 682 start on a sector's last byte (511 and 1023) and run
    // into the next, while 1023, 1364 and 2047 finish exactly on a last byte (1535, 2047 and
    // 3071). The last cluster tests the upper bound.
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
    // Covers bytes 100 to 149 only, so the 0xAA still waiting at byte 0 has to survive beside the
    // new bytes.
    ASSERT_EQ(cache.write_bytes(100 * 512 + 100, direct.data(), 50), rc_ok);
    // Covers the whole sector, so nothing of the older dirty copy may remain; if the flush below
    // wrote that copy out, 0xAA would come back at byte 0.
    ASSERT_EQ(cache.write_bytes(101 * 512, direct.data(), 512), rc_ok);
    ASSERT_EQ(cache.flush(), rc_ok);

    for (std::uint32_t s = 40; s < 40 + 3 * SectorCache::slot_count; ++s) EXPECT_EQ(v.bytes(s * 512, 1)[0], s);
    auto s100 = v.bytes(100 * 512, 512);
    // Byte 0 comes from the cached change, bytes 100 and 149 are the first and last of the direct
    // write: both must be in the one sector that reached the device.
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
        // The last cluster links back to the start, to the middle or to itself. For n = 7 that is
        // k = 0, 3 and 6; for n = 1 all three are the same self-link.
        for (std::uint32_t k : {0u, n / 2, n - 1}) {
            for (std::uint32_t i = 0; i + 1 < n; ++i) ASSERT_EQ(fs.fat.set(base + i, base + i + 1), rc_ok);
            ASSERT_EQ(fs.fat.set(base + n - 1, base + k), rc_ok);
            ChainWalker walker(fs.fat, fs.geo, base);
            ReturnCode rc = rc_ok;
            bool end = false;
            std::uint32_t steps = 0;
            // The step limit keeps a walker that misses the loop from hanging the test; it leaves
            // with rc still rc_ok and fails the check below.
            while (rc == rc_ok && !end && steps <= fs.geo.cluster_count) {
                rc = walker.advance(&end);
                ++steps;
            }
            EXPECT_EQ(rc, rc_read_fault) << "n=" << n << " k=" << k;
            // The bound grows with the chain, not with the volume: a self-linked single cluster
            // must be caught within 5 calls, a chain of 1000 within 3002.
            EXPECT_LE(steps, 3 * n + 2) << "caught soon after the chain closes";
        }
        // Replaces only the back link of the last round; the other links of the chain are still in
        // place from it.
        ASSERT_EQ(fs.fat.set(base + n - 1, fs.fat.end_of_chain()), rc_ok);
        ChainWalker walker(fs.fat, fs.geo, base);
        bool end = false;
        std::uint32_t length = 1;
        // Length starts at 1 for the cluster the walker stands on, and a call that reports the end
        // adds nothing. With n = 1 the first call sets end and the length stays 1.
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
    // The first cluster is kept aside because the next allocate is handed the same output
    // variable.
    std::uint32_t chain = first;
    ASSERT_EQ(fs.cache.flush(), rc_ok);
    auto fat_before = v.bytes(512, v.geometry.fat_sectors * 512);

    // Ten clusters are already taken, so only free_before - 10 are left and the request falls
    // short by ten. Passing the existing chain to grow means that a link written before the
    // refusal would show in the comparison.
    EXPECT_EQ(fs.fat.allocate(free_before, chain, &first), rc_disk_full);
    // Without this flush, a change left in the cache would escape the comparison of the device's
    // bytes.
    ASSERT_EQ(fs.cache.flush(), rc_ok);
    EXPECT_EQ(v.bytes(512, v.geometry.fat_sectors * 512), fat_before);

    ASSERT_EQ(fs.fat.release(chain), rc_ok);
    ASSERT_EQ(fs.fat.free_count(&free_after), rc_ok);
    EXPECT_EQ(free_after, free_before);
}

TEST(FatFile, TruncateKeepsThePrefixAndFreesTheRest) {
    MemoryVolume v(1440);
    // The device is a member of v, so the shared pointer gets a deleter that does nothing; v has
    // to outlive every volume that uses it.
    std::shared_ptr<SectorDevice> device(&v.device, [](SectorDevice*) {});
    const std::string data = fattest::pattern(5000, 3);
    std::uint32_t free_empty = 0;
    ASSERT_EQ(Fs(v.device, v.geometry).fat.free_count(&free_empty), rc_ok);
    for (std::uint32_t length : {4999u, 4097u, 4096u, 513u, 1u, 0u}) {
        {
            // Each round writes the full 5000 bytes again over the file the previous round
            // shortened. The scope lets go of the volume before a separate Fs works on the same
            // device.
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
        // Opened from the entry as truncate left it; the one in found was read before the cut.
        FatFile again(fs, found.pos, file.entry());
        ASSERT_EQ(again.check_chain(), rc_ok);
        ASSERT_EQ(again.read(reinterpret_cast<std::uint8_t*>(back.data()), length + 10, &got), rc_ok);
        EXPECT_EQ(got, length);
        EXPECT_EQ(back, data.substr(0, length));
        std::uint32_t free_now = 0;
        Fs counted(v.device, v.geometry);
        ASSERT_EQ(counted.fat.free_count(&free_now), rc_ok);
        // Clusters here hold 512 bytes, so the file may keep its length divided by 512, rounded
        // up. Of the 10 clusters that 5000 bytes need, 4999 keeps all 10, 4097 keeps 9, 4096 keeps
        // 8, and 0 keeps none.
        EXPECT_EQ(free_empty - free_now, (length + 511) / 512) << "length " << length;
    }
}

// A fresh walk over the table counts each entry once, wherever it lies: in
// runs of free ones, two to three bytes, or across the end of a sector.
TEST(FatTable, AFreshCountFindsEveryFreeAndBadEntry) {
    struct Pattern {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything: the bad mark, which
        // depends on the volume, comes in as an argument.
        std::uint32_t (*value)(std::uint32_t cluster, bool straddles, std::uint32_t bad);
    };
    const Pattern patterns[] = {
        {"all free", [](std::uint32_t, bool, std::uint32_t) { return 0u; }},
        {"only straddling ones used", [](std::uint32_t, bool s, std::uint32_t) { return s ? 0x100u : 0u; }},
        {"only straddling ones free", [](std::uint32_t, bool s, std::uint32_t) { return s ? 0u : 0x100u; }},
        {"straddling ones bad", [](std::uint32_t c, bool s, std::uint32_t bad) { return s ? bad : c % 3 ? 0u : 7u; }},
        {"every ninth used", [](std::uint32_t c, bool, std::uint32_t) { return c % 9 ? 0u : 0x010u; }},
        {"mixed", [](std::uint32_t c, bool, std::uint32_t bad) {
             std::uint32_t h = c * 2654435761u >> 20;
             // h is the top 12 bits of the product. Multiples of 4 become bad and odd values free;
             // what remains leaves 2 when divided by 4, so it is never 0 and counts as used.
             // Cluster 2 gives 966, a used entry.
             return h % 4 == 0 ? bad : h % 2 ? 0u : h;
         }},
    };
    for (std::uint64_t kib : {360u, 1440u, 2880u, 16384u}) {
        MemoryVolume v(kib);
        const bool fat12 = v.geometry.type == FatType::fat12;
        for (const Pattern& p : patterns) {
            std::uint32_t free = 0, bad = 0;
            {
                Fs fs(v.device, v.geometry);
                const std::uint32_t mark = fs.fat.bad_mark();
                for (std::uint32_t c = 2; c <= v.geometry.last_cluster(); ++c) {
                    // Only 12-bit entries can cross a sector end; two-byte entries start at even
                    // offsets and so never begin at byte 511.
                    const bool straddles = fat12 && (c + c / 2) % 512 == 511;
                    const std::uint32_t value = p.value(c, straddles, mark) & (fat12 ? 0xFFF : 0xFFFF);
                    ASSERT_EQ(fs.fat.set(c, value), rc_ok);
                    // The tallies use the masked value, the one actually stored, and do not rely
                    // on the engine's own counts.
                    free += value == 0;
                    bad += value == mark;
                }
                ASSERT_EQ(fs.cache.flush(), rc_ok);
            }
            Fs fresh(v.device, v.geometry);
            std::uint32_t counted_free = 0, counted_bad = 0;
            ASSERT_EQ(fresh.fat.free_count(&counted_free), rc_ok);
            ASSERT_EQ(fresh.fat.bad_count(&counted_bad), rc_ok);
            EXPECT_EQ(counted_free, free) << kib << " KiB, " << p.name;
            EXPECT_EQ(counted_bad, bad) << kib << " KiB, " << p.name;
        }
    }
}

// The table as a plain list of values, and allocation as a plain scan: from
// the search position round the table once, each free cluster linked from the
// one before; a release frees the chain and moves the position back to the
// lowest cluster it freed. The engine must take exactly these clusters.
struct TableModel {
    // Values are indexed by cluster number, hence last + 1 of them. Slots 0 and 1 are no clusters,
    // but they hold 0, so count starts at index 2 to keep them out of the free total.
    explicit TableModel(const Geometry& g)
        : values(g.last_cluster() + 1, 0), last(g.last_cluster()), fat12(g.type == FatType::fat12) {}
    std::uint32_t end_mark() const { return fat12 ? 0xFFF : 0xFFFF; }
    std::uint32_t bad() const { return bad_cluster_mark(fat12 ? FatType::fat12 : FatType::fat16); }
    std::uint32_t count(std::uint32_t value) const {
        return static_cast<std::uint32_t>(std::count(values.begin() + 2, values.end(), value));
    }
    ReturnCode allocate(std::uint32_t n, std::uint32_t after, std::uint32_t* first, bool* contiguous) {
        *first = 0;
        *contiguous = true;
        if (n == 0) return rc_ok;
        // Checked before anything is changed, so a refused request leaves both the values and the
        // search position as they were.
        if (count(0) < n) return rc_disk_full;
        std::uint32_t c = next >= 2 && next <= last ? next : 2, head = 0, tail = 0, taken = 0;
        // There are last - 1 clusters from 2 to last, so the scan looks at each at most once. With
        // 2, 3 and 5 free, 4 used and the search at 2, a request for 3 links 2 to 3 to 5, is not
        // contiguous, and leaves the search at 6.
        for (std::uint32_t looked = 0; taken < n && looked < last - 1; ++looked) {
            if (values[c] == 0) {
                if (tail != 0) values[tail] = c;
                if (head == 0) head = c;
                *contiguous = *contiguous && (tail == 0 || c == tail + 1);
                tail = c;
                ++taken;
            }
            c = c == last ? 2 : c + 1;
        }
        values[tail] = end_mark();
        // The entry of after is overwritten, so it must be the last cluster of its chain. The
        // contiguous flag speaks only of the new clusters, not of the join between after and head.
        if (after != 0) values[after] = head;
        next = c;
        *first = head;
        return rc_ok;
    }
    void release(std::uint32_t c) {
        for (std::uint32_t steps = 0; c >= 2 && c <= last && steps < last - 1; ++steps) {
            std::uint32_t link = values[c];
            // The link is read before the entry is cleared, since it is the only way on to the
            // rest of the chain. A free entry, an end mark or a link outside 2 to last stops the
            // walk.
            if (link == 0) break;
            values[c] = 0;
            // The position only ever moves down here: with the search at 50, freeing 60 and then
            // 12 leaves it at 12.
            next = std::min(next, c);
            if (link >= (fat12 ? 0xFF8u : 0xFFF8u)) break;
            c = link;
        }
    }
    std::vector<std::uint32_t> values;
    std::uint32_t last;
    bool fat12;
    std::uint32_t next = 2;
};

// A failed ASSERT leaves only this function, not the test that called it, so a caller that must
// stop has to look at HasFailure itself.
void expect_table(FatTable& fat, const TableModel& model, const std::string& where) {
    std::uint32_t free = 0, bad = 0;
    ASSERT_EQ(fat.free_count(&free), rc_ok);
    ASSERT_EQ(fat.bad_count(&bad), rc_ok);
    EXPECT_EQ(free, model.count(0)) << where;
    EXPECT_EQ(bad, model.count(model.bad())) << where;
    for (std::uint32_t c = 2; c <= model.last; ++c) {
        std::uint32_t value = 0;
        ASSERT_EQ(fat.get(c, &value), rc_ok);
        ASSERT_EQ(value, model.values[c]) << where << ", cluster " << c;
    }
}

// Long runs, single clusters, chains grown, chains freed, entries written
// straight (a bad mark, a stray link, a freed one), and allocations that
// cannot be met: on FAT12 (entries across sector ends, more table sectors
// than the cache holds) and FAT16. The counts kept must be what a fresh walk
// finds, every entry what the model holds, every chain the model's.
TEST(FatTable, TakesTheClustersAPlainScanTakesAndKeepsExactCounts) {
    for (std::uint64_t kib : {1440u, 360u, 720u, 1200u, 2880u, 4096u, 16384u}) {
        MemoryVolume v(kib);
        Fs fs(v.device, v.geometry);
        TableModel model(v.geometry);
        // Seeded by the volume size, so each size replays the same steps on every run and a
        // reported step can be reached again.
        std::mt19937 random(static_cast<std::uint32_t>(kib));
        std::vector<std::uint32_t> chains;  // first clusters, each with its last
        // Runs parallel to chains: index i holds the last cluster of chains[i], so the two must be
        // extended, erased and cleared together.
        std::vector<std::uint32_t> ends;
        const std::uint32_t clusters = v.geometry.cluster_count;
        for (int step = 0; step < 400; ++step) {
            const std::string where = std::to_string(kib) + " KiB, step " + std::to_string(step);
            const unsigned kind = random() % 10;
            if (kind < 5 || chains.empty()) {
                // Kinds 0 to 4 allocate, 5 to 7 release, 8 and 9 write straight to the table; with
                // no chain on the list every kind allocates. Kind 0 asks for at least an eighth of
                // the volume and less than about a quarter, the others for 1 to 40 clusters.
                std::uint32_t n = kind == 0 ? clusters / 8 + random() % (clusters / 8) : 1 + random() % 40;
                if (random() % 25 == 0) n = model.count(0) + 1;  // more than there is
                const bool grow = !chains.empty() && random() % 3 == 0;
                const std::size_t which = grow ? random() % chains.size() : 0;
                const std::uint32_t after = grow ? ends[which] : 0;
                std::uint32_t first = 0, expected_first = 0;
                bool contiguous = false, expected_contiguous = false;
                const ReturnCode expected = model.allocate(n, after, &expected_first, &expected_contiguous);
                ASSERT_EQ(fs.fat.allocate(n, after, &first, &contiguous), expected) << where;
                EXPECT_EQ(first, expected_first) << where;
                EXPECT_EQ(contiguous, expected_contiguous) << where;
                if (expected == rc_ok) {
                    std::uint32_t end = expected_first;
                    // Follows the model's links from the first new cluster to the end mark, to
                    // learn which cluster a later growth must pass as after.
                    for (std::uint32_t steps = 0; model.values[end] != model.end_mark(); ++steps) {
                        ASSERT_LT(steps, clusters) << where << ": the model's chain loops";
                        end = model.values[end];
                    }
                    if (grow) ends[which] = end;
                    else {
                        chains.push_back(first);
                        ends.push_back(end);
                    }
                }
            } else if (kind < 8) {
                const std::size_t which = random() % chains.size();
                model.release(chains[which]);
                ASSERT_EQ(fs.fat.release(chains[which]), rc_ok) << where;
                chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(which));
                ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(which));
            } else {
                // Straight into the table: a cluster marked bad, freed, or given a
                // stray link. A chain it broke is dropped from the list.
                const std::uint32_t c = 2 + static_cast<std::uint32_t>(random() % clusters);
                const std::uint32_t values[] = {0, model.bad(), 2 + static_cast<std::uint32_t>(random() % clusters)};
                const std::uint32_t value = values[random() % 3];
                model.values[c] = value;
                ASSERT_EQ(fs.fat.set(c, value), rc_ok) << where;
                // The whole list goes, because nothing here records which chain held c. The
                // clusters of the forgotten chains stay in use in both tables, and the next step
                // allocates whatever kind it draws.
                chains.clear();
                ends.clear();
            }
            if (step % 50 == 0 || kind == 0) expect_table(fs.fat, model, where);
            if (HasFailure()) return;  // one divergence is enough to show
            if (step % 40 == 0) {
                // What a walk over the device's table counts now.
                ASSERT_EQ(fs.cache.flush(), rc_ok);
                // A second Fs has its own cache and sees only the device, hence the flush before
                // it.
                Fs fresh(v.device, v.geometry);
                std::uint32_t free = 0, bad = 0;
                ASSERT_EQ(fresh.fat.free_count(&free), rc_ok);
                ASSERT_EQ(fresh.fat.bad_count(&bad), rc_ok);
                EXPECT_EQ(free, model.count(0)) << where << ", counted afresh";
                EXPECT_EQ(bad, model.count(model.bad())) << where << ", counted afresh";
            }
        }
        expect_table(fs.fat, model, std::to_string(kib) + " KiB, at the end");
        ASSERT_EQ(fs.cache.flush(), rc_ok);
        Fs fresh(v.device, v.geometry);
        expect_table(fresh.fat, model, std::to_string(kib) + " KiB, counted afresh from the device");
    }
}

// What a volume counted and where it searched for free clusters belong to
// the medium it had: after forget_cached over other bytes, its figures and
// the clusters a new file gets are those of a volume mounted on them afresh.
TEST(FatVolume, ForgetsItsCountsAndSearchPositionWithTheMedium) {
    MemoryVolume first(1440), second(1440);
    std::shared_ptr<SectorDevice> device(&first.device, [](SectorDevice*) {});
    const std::string data = fattest::pattern(20000, 5);
    auto put = [&](FatVolume& volume, const std::string& name, std::size_t size) {
        std::unique_ptr<VolumeFile> f;
        ASSERT_EQ(volume.open({name}, zavhost::OpenMode::write_truncate, &f), rc_ok);
        ASSERT_EQ(f->write(reinterpret_cast<const std::uint8_t*>(data.data()), size), rc_ok);
        ASSERT_EQ(f->close(), rc_ok);
    };
    auto figures = [](FatVolume& volume) {
        std::uint32_t total = 0, available = 0, unit = 0;
        EXPECT_EQ(volume.query_allocation(&total, &available, &unit), rc_ok);
        return available;
    };
    const std::size_t fat_bytes = std::size_t{first.geometry.fat_sectors} * 512;
    const std::uint64_t image_bytes = 1440 * 1024;

    auto volume = std::make_shared<FatVolume>(device, first.geometry);
    // Sizes run from 3000 to 13000 bytes. Deleting F4 then leaves a gap before F5, so the volume's
    // count and search position both have a past that the second diskette does not share.
    for (int i = 0; i < 6; ++i) put(*volume, "F" + std::to_string(i) + ".BIN", 3000 + 2000 * i);
    ASSERT_EQ(volume->delete_file({"F4.BIN"}), rc_ok);
    const std::uint32_t before = figures(*volume);

    // The second diskette: two files, and a cluster marked bad in both copies.
    {
        std::shared_ptr<SectorDevice> other(&second.device, [](SectorDevice*) {});
        auto v2 = std::make_shared<FatVolume>(other, second.geometry);
        put(*v2, "A.BIN", 700);
        put(*v2, "B.BIN", 9000);
    }
    {
        Fs fs(second.device, second.geometry);
        ASSERT_EQ(fs.fat.set(40, fs.fat.bad_mark()), rc_ok);
        ASSERT_EQ(fs.cache.flush(), rc_ok);
    }
    const auto bytes = second.bytes(0, image_bytes);
    // Swaps the bytes underneath a volume that stays mounted, as a change of diskette would; until
    // forget_cached, what it holds describes the old contents.
    ASSERT_EQ(first.device.write(0, bytes.data(), bytes.size()), rc_ok);
    ASSERT_EQ(volume->forget_cached(), rc_ok);
    // The same bytes on a device of their own, so the freshly mounted volume serves as the
    // reference and its new file cannot touch the first image.
    MemoryDevice copy(bytes, image_bytes);
    std::shared_ptr<SectorDevice> copy_device(&copy, [](SectorDevice*) {});
    auto mounted = std::make_shared<FatVolume>(copy_device, second.geometry);

    const std::uint32_t after = figures(*volume);
    EXPECT_EQ(after, figures(*mounted));
    // The two diskettes must differ in free space, or a count kept from the old one would pass the
    // check above unnoticed.
    EXPECT_NE(after, before);
    put(*volume, "NEW.BIN", 5000);
    put(*mounted, "NEW.BIN", 5000);
    volume.reset();
    mounted.reset();
    std::vector<std::uint8_t> fat_of_copy(fat_bytes);
    ASSERT_EQ(copy.read(512, fat_of_copy.data(), fat_bytes), rc_ok);
    EXPECT_EQ(first.bytes(512, fat_bytes), fat_of_copy) << "the new file took the clusters a fresh volume gives it";
}

// A directory whose entry leads back to one it lies in ends a walk through it
// with rc_read_fault, however deep it lies; the same path unbroken is walked.
TEST(FatVolume, ADirectoryLeadingBackIsCaughtAtAnyDepth) {
    constexpr std::uint32_t depth = 40;
    for (std::uint32_t broken : {1u, 2u, 31u, 32u, 33u, 39u, 40u}) {
        SCOPED_TRACE("broken at depth " + std::to_string(broken));
        MemoryVolume v(1440);
        std::shared_ptr<SectorDevice> device(&v.device, [](SectorDevice*) {});
        zavhost::MediumPath path;
        {
            auto volume = std::make_shared<FatVolume>(device, v.geometry);
            for (std::uint32_t i = 0; i < depth; ++i) {
                path.push_back("D");
                ASSERT_EQ(volume->make_dir(path), rc_ok);
            }
            std::vector<zavhost::EntryInfo> entries;
            ASSERT_EQ(volume->list(path, &entries), rc_ok);
        }
        // The clusters of the directories down to the one broken; its entry
        // is then made to name the directory it lies in, the topmost one,
        // or the root.
        std::vector<std::uint32_t> cluster{root_directory};
        Found found;
        {
            Fs fs(v.device, v.geometry);
            ShortName name;
            ASSERT_EQ(encode_short_name("D", &name), rc_ok);
            for (std::uint32_t i = 1; i <= broken; ++i) {
                // cluster[i] is the directory at depth i, with the root at 0. After the last
                // round, found holds the entry of the directory to be broken, which is the one
                // rewritten below.
                ASSERT_EQ(find_entry(fs, cluster.back(), name, &found), rc_ok);
                cluster.push_back(entry_cluster(found.raw));
            }
            // Depth 1 leads to the root, other odd depths to the topmost directory, even depths to
            // the directory the entry lies in: 33 gets cluster[1], 32 gets cluster[31].
            const std::uint32_t target = broken == 1 ? root_directory : cluster[broken % 2 ? 1 : broken - 1];
            set_entry_cluster(found.raw, target);
            ASSERT_EQ(write_entry(fs, found.pos, found.raw), rc_ok);
            ASSERT_EQ(fs.cache.flush(), rc_ok);
        }
        auto volume = std::make_shared<FatVolume>(device, v.geometry);
        std::vector<zavhost::EntryInfo> entries;
        const zavhost::MediumPath through(path.begin(), path.begin() + broken);
        EXPECT_EQ(volume->list(through, &entries), rc_read_fault);
        zavhost::EntryInfo info;
        zavhost::MediumPath beyond(through);
        // No entry X was ever made, so the fault must come from the loop on the way there and not
        // be reported as a missing name.
        beyond.push_back("X");
        EXPECT_EQ(volume->stat(beyond, &info), rc_read_fault);
        // Stops one level short of the broken directory; for depth 1 the path is empty and means
        // the root. Listing there must still work, although the damaged entry is among those
        // listed.
        const zavhost::MediumPath above(path.begin(), path.begin() + broken - 1);
        EXPECT_EQ(volume->list(above, &entries), rc_ok);
    }
}

}  // namespace
