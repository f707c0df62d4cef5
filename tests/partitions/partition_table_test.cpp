// What a partition must be to hold a drive, the geometry a volume on it
// gets, and the window that keeps every access inside the partition; the
// formatter and the installer on a partition of a disk held in memory, the
// bytes outside it compared whole.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc_disk.h"
#include "platform/host/boot/boot_code.h"
#include "platform/host/media/fat/partition.h"
#include "platform/host/media/image_medium.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using namespace zavhost;
using pctest::Entry;

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t disk_bytes = 64 * mib;
// Sectors 2048 to 34815; the second partition starts at 34816, directly behind, so a write one
// sector past the first lands in the second. The second ends at 51199 of the disk's 131072
// sectors, which leaves a tail where overruns show.
const Entry first_partition{0x06, 2048, 32768};   // 16 MiB
const Entry second_partition{0x06, 34816, 16384};  // 8 MiB

// Gives find_partition's reason for refusing the partition, or an empty string when it is taken. A
// caller that wants only the reason leaves p null, and the result goes to a local that is thrown
// away.
std::string why_not(const std::string& start, std::uint64_t disk, int number, fat::Partition* p = nullptr) {
    fat::Partition ignored;
    return fat::find_partition(reinterpret_cast<const std::uint8_t*>(start.data()), start.size(), disk, number,
                               p != nullptr ? p : &ignored);
}

// The disk's first two sectors: the table, and a sector that a GPT would use.
std::string disk_start(const std::vector<Entry>& entries) {
    return pctest::mbr_sector(entries) + std::string(pctest::sector_bytes, '\0');
}

// One table and the partition number asked of it. The text in says is matched as a fragment of the
// reason, so wording around it may change without breaking the case.
struct Refusal {
    const char* name;
    std::string start;
    std::uint64_t disk;
    int number;
    const char* says;  // nullptr: the partition is taken
};

std::vector<Refusal> refusals() {
    std::string unsigned_sector = disk_start({first_partition});
    // Only the last signature byte goes; the entry stays valid, so the signature alone must cause
    // the refusal.
    unsigned_sector[511] = 0;
    // Type 0xEE over sectors 1 to 131071 is the protective entry of a GPT disk, covering all of
    // the 64 MiB but the first sector.
    std::string gpt = disk_start({Entry{0xEE, 1, 131071}});
    std::string gpt_header = disk_start({first_partition});
    // Offset 512 is the start of the second sector, where a GPT header has its signature. The
    // table before it holds a good FAT entry, so this case fails unless the second sector is
    // looked at too.
    std::memcpy(gpt_header.data() + 512, "EFI PART", 8);
    std::string boot_code = disk_start({first_partition});
    // Byte 462 is the flag of the second entry, where only 0x00 and 0x80 are valid. The case asks
    // for partition 1, whose own entry is good, so one bad entry must condemn the whole table.
    boot_code[446 + 16] = 0x33;  // a boot flag no table has
    // A 3 GiB disk: larger than any volume, fine while the partition is not.
    const std::uint64_t large_disk = 3ull << 30;
    // 2 GiB is 4194304 sectors. That count is accepted and one sector more is refused, both on a
    // 6291456-sector disk where either fits, so the size limit decides and not the end of the
    // disk.
    const std::uint32_t two_gib = (2u << 30) / 512;
    // Each refused table has one thing wrong, so the expected reason is the one that applies.
    // Overlapping, for example, starts at sector 30000, inside partition 1, but ends at 46383,
    // well within the disk. The accepted cases follow the refused ones.
    return {
        {"NoSignature", unsigned_sector, disk_bytes, 1, "holds no master boot record (no 0x55 0xAA"},
        {"Gpt", gpt, disk_bytes, 1, "holds a GPT partition table"},
        {"GptHeaderBesideATable", gpt_header, disk_bytes, 1, "holds a GPT partition table"},
        {"BootCodeNotATable", boot_code, disk_bytes, 1, "entries of its first sector are no partition table"},
        {"EmptyEntry", disk_start({first_partition}), disk_bytes, 2, "the entry is empty"},
        {"Ntfs", disk_start({Entry{0x07, 2048, 32768}}), disk_bytes, 1, "is of type 0x07, another file system"},
        {"Fat32", disk_start({Entry{0x0B, 2048, 32768}}), disk_bytes, 1, "is of type 0x0B, another file system"},
        {"Fat32Lba", disk_start({Entry{0x0C, 2048, 32768}}), disk_bytes, 1, "is of type 0x0C, another file system"},
        {"Linux", disk_start({Entry{0x83, 2048, 32768}}), disk_bytes, 1, "is of type 0x83, another file system"},
        {"Extended", disk_start({Entry{0x05, 2048, 32768}}), disk_bytes, 1, "is of type 0x05, another file system"},
        {"OverTheTable", disk_start({Entry{0x06, 0, 32768}}), disk_bytes, 1, "begins at sector 0"},
        {"PastTheEnd", disk_start({Entry{0x06, 2048, 131072}}), disk_bytes, 1,
         "runs past the end of the disk (sectors 2048 to 133119, the disk has 131072)"},
        {"Overlapping", disk_start({first_partition, Entry{0x06, 30000, 16384}}), disk_bytes, 2,
         "overlaps partition 1 (sectors 2048 to 34815)"},
        {"LargerThanTwoGigabytes", disk_start({Entry{0x0E, 2048, two_gib + 1}}), large_disk, 1,
         "is larger than 2 GB"},
        {"NoSuchNumber", disk_start({first_partition}), disk_bytes, 5, "is no primary partition"},
        {"Fat12", disk_start({Entry{0x01, 2048, 8192}}), disk_bytes, 1, nullptr},
        {"Fat16Small", disk_start({Entry{0x04, 2048, 32768}}), disk_bytes, 1, nullptr},
        {"Fat16", disk_start({first_partition, second_partition}), disk_bytes, 2, nullptr},
        {"Fat16Lba", disk_start({Entry{0x0E, 2048, 32768}}), disk_bytes, 1, nullptr},
        {"TwoGigabytesOnALargerDisk", disk_start({Entry{0x0E, 2048, two_gib}}), large_disk, 1, nullptr},
        {"BesideAnotherFileSystem", disk_start({Entry{0x83, 2048, 32768}, second_partition}), disk_bytes, 2, nullptr},
    };
}

TEST(PartitionTable, EveryPartitionThatCannotHoldADriveIsRefusedWithItsReason) {
    for (const Refusal& r : refusals()) {
        SCOPED_TRACE(r.name);
        const std::string why = why_not(r.start, r.disk, r.number);
        if (r.says == nullptr) EXPECT_EQ(why, "");
        else EXPECT_NE(why.find(r.says), std::string::npos) << "said: " << why;
    }
}

// A FAT boot sector sits where a table would, so its bytes must not be read as partition entries.
// The sector comes from the formatter itself, and the first 1024 bytes are passed on as a disk's
// start.
TEST(PartitionTable, AFatVolumeOnTheWholeDiskIsNoTable) {
    auto memory = std::make_shared<fat::MemoryDevice>(std::vector<std::uint8_t>{}, 1440 * 1024);
    std::unique_ptr<Medium> medium;
    fat::open_device_medium(memory, false, &medium);
    ASSERT_EQ(medium->format("WHOLE"), rc_ok);
    std::vector<std::uint8_t> bytes = memory->contents();
    const std::string start(bytes.begin(), bytes.begin() + 1024);
    EXPECT_NE(why_not(start, 1440 * 1024, 1).find("the disk is one FAT volume, with no partition table"), std::string::npos);
}

// The heads and per_track here are the expected result; those inside entry are what the table's
// CHS fields are encoded with.
struct GeometryCase {
    const char* name;
    Entry entry;
    std::uint64_t disk;
    std::uint32_t heads, per_track;
};

TEST(PartitionTable, AVolumeTakesTheEntrysGeometryWhereItAgreesElseTheBiosTranslation) {
    // Zero heads leave the CHS fields blank, so the disk's size decides: heads double from 16
    // until the cylinders fit in 1024, at 63 sectors a track. 700 MiB is 1433600 sectors, about
    // 1422 cylinders with 16 heads but 711 with 32. 9000 MiB would still need 2285 cylinders with
    // 128 heads, so it gets 255. The partition is the same in all these rows, which shows that its
    // own size plays no part.
    const GeometryCase cases[] = {
        {"Chs16", Entry{0x06, 2048, 32768, false, 16, 63}, disk_bytes, 16, 63},
        {"Chs255", Entry{0x06, 63, 32768, false, 255, 63}, disk_bytes, 255, 63},
        {"Chs32", Entry{0x06, 2048, 32768, false, 32, 63}, disk_bytes, 32, 63},
        {"Chs64By32", Entry{0x06, 2048, 32768, false, 64, 32}, disk_bytes, 64, 32},
        {"NoChsSmallDisk", Entry{0x06, 2048, 32768, false, 0, 63}, disk_bytes, 16, 63},
        {"NoChs700MiB", Entry{0x06, 2048, 32768, false, 0, 63}, 700 * mib, 32, 63},
        {"NoChs1500MiB", Entry{0x06, 2048, 32768, false, 0, 63}, 1500 * mib, 64, 63},
        {"NoChs3GiB", Entry{0x06, 2048, 32768, false, 0, 63}, 3000 * mib, 128, 63},
        {"NoChs9GiB", Entry{0x06, 2048, 32768, false, 0, 63}, 9000 * mib, 255, 63},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        fat::Partition p;
        ASSERT_EQ(why_not(disk_start({c.entry}), c.disk, 1, &p), "");
        EXPECT_EQ(p.heads, c.heads);
        EXPECT_EQ(p.sectors_per_track, c.per_track);
        EXPECT_EQ(p.offset, c.entry.offset());
        EXPECT_EQ(p.bytes, c.entry.bytes());
    }
}

// A disk in memory whose every byte outside the partitions is a pattern,
// so a stray write anywhere shows.
struct MemoryDisk {
    MemoryDisk() {
        // The pattern fills the partitions as well, so a volume formatted here meets old data and
        // not zeros. The table then replaces the first 512 bytes without changing the length, and
        // before keeps the whole image for later comparison.
        std::string bytes = qtest::pattern_bytes(disk_bytes, 26);
        const std::string mbr = pctest::mbr_sector({first_partition, second_partition});
        bytes.replace(0, mbr.size(), mbr);
        disk = std::make_shared<fat::MemoryDevice>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), disk_bytes);
        before = bytes;
    }
    // Finds the partition from the table on the disk, as a real caller would. Windows made here
    // share the one disk, so what is written through either shows up in now(). The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::shared_ptr<fat::PartitionDevice> window(int number) {
        fat::Partition p;
        std::vector<std::uint8_t> start(1024);
        EXPECT_EQ(disk->read(0, start.data(), start.size()), rc_ok);
        EXPECT_EQ(fat::find_partition(start.data(), start.size(), disk_bytes, number, &p), "");
        return std::make_shared<fat::PartitionDevice>(disk, p);
    }
    std::string now() const {
        std::vector<std::uint8_t> bytes = disk->contents();
        return std::string(bytes.begin(), bytes.end());
    }
    // The disk's bytes outside the entry's extent, as they were and are.
    void expect_untouched_outside(const Entry& e) const {
        const std::string after = now();
        // Equal lengths come first, since the comparisons below take positions that must lie
        // within both strings. A failed ASSERT leaves only this function, and the calling test
        // goes on.
        ASSERT_EQ(after.size(), before.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of image.
        EXPECT_TRUE(after.compare(0, e.offset(), before, 0, e.offset()) == 0) << "changed before the partition";
        const std::uint64_t end = e.offset() + e.bytes();
        EXPECT_TRUE(after.compare(end, std::string::npos, before, end, std::string::npos) == 0)
            << "changed after the partition";
    }
    std::shared_ptr<fat::MemoryDevice> disk;
    std::string before;
};

TEST(PartitionWindow, RefusesEveryAccessOutsideThePartitionAndWritesOnlyInside) {
    MemoryDisk d;
    auto window = d.window(2);
    ASSERT_EQ(window->size(), second_partition.bytes());
    std::uint8_t sector[512];
    std::memset(sector, 0xC3, sizeof sector);
    // Offset of the last whole sector in the window: 8 MiB less 512 is 8388096.
    const std::uint64_t last = second_partition.bytes() - 512;
    // The accesses start exactly at the end, run one byte over it, and, for write_zeros, begin
    // inside with only the second half outside. A request that fits in part must fail whole.
    EXPECT_EQ(window->read(last + 512, sector, 512), rc_sector_not_found);
    EXPECT_EQ(window->read(last + 1, sector, 512), rc_sector_not_found);
    EXPECT_EQ(window->write(last + 512, sector, 512), rc_sector_not_found);
    EXPECT_EQ(window->write_zeros(last, 1024), rc_sector_not_found);
    // Offset plus length wraps round 64 bits here: 2^64 - 101 + 512 comes to 411, which looks like
    // an end inside the partition. The bounds check must not rely on that sum.
    EXPECT_EQ(window->write(~std::uint64_t{0} - 100, sector, 512), rc_sector_not_found);
    // An extent of no bytes at sector 0 leaves the entire disk outside it, so everything is
    // compared.
    d.expect_untouched_outside(Entry{0x06, 0, 0});  // nothing written at all

    ASSERT_EQ(window->write(0, sector, 512), rc_ok);
    ASSERT_EQ(window->write(last, sector, 512), rc_ok);
    // Looks at the disk and not through the window, so a wrong base offset cannot cancel itself
    // out between write and read.
    const std::string after = d.now();
    EXPECT_EQ(after.substr(second_partition.offset(), 512), std::string(512, '\xC3'));
    EXPECT_EQ(after.substr(second_partition.offset() + last, 512), std::string(512, '\xC3'));
    d.expect_untouched_outside(second_partition);
    const fat::Placement placed = window->placement();
    EXPECT_EQ(placed.first_sector, second_partition.first);
    EXPECT_TRUE(placed.on_partition());
}

// Reads four bytes, lowest first: 00 08 00 00 gives 2048. The cast to an unsigned byte keeps
// values from 0x80 up from being sign-extended into the higher bits.
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// A 1.44 MB partition is a hard disk's, not a diskette: the formatter lays
// a fixed disk's volume there, placed where the partition starts.
TEST(PartitionWindow, TheFormatterAndTheInstallerPlaceTheVolumeAndTouchNothingOutside) {
    // 2880 sectors are 1474560 bytes, exactly a 1.44 MB diskette, so a formatter that went by size
    // alone would choose a diskette's layout.
    const Entry diskette_sized{0x01, 2048, 2880};
    for (const Entry& e : {first_partition, diskette_sized}) {
        SCOPED_TRACE(e.sectors);
        auto disk = std::make_shared<fat::MemoryDevice>(std::vector<std::uint8_t>{}, disk_bytes);
        const std::string mbr = pctest::mbr_sector({e});
        ASSERT_EQ(disk->write(0, reinterpret_cast<const std::uint8_t*>(mbr.data()), mbr.size()), rc_ok);
        std::vector<std::uint8_t> start(1024);
        ASSERT_EQ(disk->read(0, start.data(), start.size()), rc_ok);
        fat::Partition p;
        ASSERT_EQ(fat::find_partition(start.data(), start.size(), disk_bytes, 1, &p), "");
        std::unique_ptr<Medium> medium;
        fat::open_device_medium(std::make_shared<fat::PartitionDevice>(disk, p), false, &medium);
        ASSERT_EQ(medium->format("PART"), rc_ok);
        EXPECT_EQ(medium->hidden_sectors(), e.first);

        std::vector<std::uint8_t> bytes = disk->contents();
        std::string all(bytes.begin(), bytes.end());
        // Pads the copy to the disk's full length if it came back shorter, so the offsets below
        // are valid.
        all.resize(disk_bytes, '\0');
        EXPECT_EQ(all.substr(0, 512), mbr) << "the table changed";
        // The disk began blank, so the first nonzero byte after the table must be the first byte
        // of the volume's boot sector.
        EXPECT_EQ(all.find_first_not_of('\0', 512), e.offset()) << "a byte before the partition was written";
        const std::string boot = all.substr(e.offset(), 512);
        EXPECT_EQ(get32(boot, 0x1C), e.first) << "hidden sectors";
        EXPECT_EQ(static_cast<std::uint8_t>(boot[0x15]), 0xF8) << "a fixed disk's media byte";
        EXPECT_EQ(static_cast<std::uint8_t>(boot[0x18]), 63);
        EXPECT_EQ(static_cast<std::uint8_t>(boot[0x1A]), 16);

        // The installer writes the field whatever another formatter left there.
        std::string changed = boot;
        // Plants 63 as the hidden sector count, different from the real 2048, so the later check
        // passes only if the installer rewrote the field.
        changed[0x1C] = 63;
        changed[0x1D] = changed[0x1E] = changed[0x1F] = 0;
        ASSERT_EQ(disk->write(e.offset(), reinterpret_cast<const std::uint8_t*>(changed.data()), 512), rc_ok);
        // The sector was changed on the disk directly, behind the medium. Its cached copy has to
        // be dropped before the install, or the planted value might never be seen.
        ASSERT_EQ(medium->forget_cached(), rc_ok);
        ASSERT_EQ(medium->install_boot_code(boot_sector_template()), rc_ok);
        std::vector<std::uint8_t> installed(512);
        ASSERT_EQ(disk->read(e.offset(), installed.data(), 512), rc_ok);
        EXPECT_EQ(get32(std::string(installed.begin(), installed.end()), 0x1C), e.first);
        // The first 62 bytes hold the jump and the volume's own parameters, which differ from the
        // template's. The code runs from there for 448 bytes, up to the signature at 510.
        EXPECT_EQ(std::memcmp(installed.data() + 62, boot_sector_template() + 62, 448), 0);

        // fsck.fat judges the partition's extent on its own.
        if (!qtest::have_program("fsck.fat")) continue;
        qtest::ScratchDir scratch("part");
        bytes = disk->contents();
        // Takes everything from the partition's start, then cuts or pads it to the partition's
        // exact size, so the checker sees the extent and nothing after it.
        std::string volume(bytes.begin() + static_cast<std::ptrdiff_t>(e.offset()), bytes.end());
        volume.resize(e.bytes(), '\0');
        qtest::write_host_file(scratch.path("p.img"), volume);
        std::string report;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", scratch.path("p.img")}, &report), 0) << report;
    }
}

// The boot code reads a partition by CHS from where it starts: a partition
// that ends past cylinder 1023 of its geometry is one it cannot start.
TEST(PartitionWindow, TheInstallerTakesHiddenSectorsButNotAPartitionBeyondCylinder1023) {
    struct Case {
        const char* name;
        Entry entry;
        const char* refusal;  // nullptr: accepted
    };
    // With 2 heads and 32 sectors a cylinder is 64 sectors, so 1024 cylinders reach sector 65535.
    // The second case ends exactly there (2048 + 63488 = 65536); the third ends at sector 100351,
    // in cylinder 1567. The same extent with 16 heads and 63 sectors ends in cylinder 99, so the
    // geometry makes the difference and not the size.
    const Case cases[] = {
        {"16 heads", Entry{0x06, 2048, 98304, false, 16, 63}, nullptr},
        {"ends within reach", Entry{0x06, 2048, 63488, false, 2, 32}, nullptr},
        {"ends past cylinder 1023", Entry{0x06, 2048, 98304, false, 2, 32}, "past cylinder 1023"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<fat::MemoryDevice>(std::vector<std::uint8_t>{}, disk_bytes);
        const std::string mbr = pctest::mbr_sector({c.entry});
        ASSERT_EQ(disk->write(0, reinterpret_cast<const std::uint8_t*>(mbr.data()), mbr.size()), rc_ok);
        std::vector<std::uint8_t> start(1024);
        ASSERT_EQ(disk->read(0, start.data(), start.size()), rc_ok);
        fat::Partition p;
        ASSERT_EQ(fat::find_partition(start.data(), start.size(), disk_bytes, 1, &p), "");
        // Confirms that the table's geometry was taken; with a translated one the cases would not
        // test the limit they are meant to.
        EXPECT_EQ(p.heads, c.entry.heads);
        std::unique_ptr<Medium> medium;
        fat::open_device_medium(std::make_shared<fat::PartitionDevice>(disk, p), false, &medium);
        ASSERT_EQ(medium->format("PART"), rc_ok);
        std::uint8_t sector[512];
        ASSERT_EQ(medium->read_boot_sector(sector), rc_ok);
        // The verdict comes from the boot sector alone, so the formatter must have recorded the
        // geometry and hidden sectors there.
        const std::string why = system_boot_refusal(sector);
        if (c.refusal == nullptr) EXPECT_EQ(why, "");
        else EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
}

TEST(PartitionWindow, VolumesOnTwoPartitionsOfOneDiskKeepToTheirOwn) {
    MemoryDisk d;
    std::unique_ptr<Medium> one, two;
    fat::open_device_medium(d.window(1), false, &one);
    fat::open_device_medium(d.window(2), false, &two);
    // The second volume is made first and checked while the first partition still holds its
    // pattern. Formatting the first and adding a directory must then leave the label of its
    // neighbour alone.
    ASSERT_EQ(two->format("TWO"), rc_ok);
    d.expect_untouched_outside(second_partition);
    ASSERT_EQ(one->format("ONE"), rc_ok);
    ASSERT_EQ(one->make_dir({"ZAV"}), rc_ok);
    std::string label;
    ASSERT_EQ(two->query_label(&label), rc_ok);
    EXPECT_EQ(label, "TWO");
    ASSERT_EQ(one->query_label(&label), rc_ok);
    EXPECT_EQ(label, "ONE");
    const std::string after = d.now();
    EXPECT_EQ(after.substr(0, 512), d.before.substr(0, 512));
    const std::uint64_t end = second_partition.offset() + second_partition.bytes();
    EXPECT_TRUE(after.compare(end, std::string::npos, d.before, end, std::string::npos) == 0);
    // The gap between the table and the first partition, bytes 512 to 1 MiB, belongs to neither
    // volume and must keep its pattern.
    EXPECT_TRUE(after.compare(512, first_partition.offset() - 512, d.before, 512, first_partition.offset() - 512) == 0);
}

}  // namespace
