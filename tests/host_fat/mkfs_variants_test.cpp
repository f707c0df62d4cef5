// Volumes as mkfs.fat lays them out, plain or with a few bytes changed: the
// less common ones are used like any other, and the damaged ones are
// foreign (nothing written to them as they are found), so that a run
// formats them. fsck.fat judges what the engine wrote.
#include <functional>
#include <sstream>

#include "fat_test_support.h"

namespace {

using namespace fattest;

// Runs the engine against volumes made by mkfs.fat, in two parameterised suites. In the first, a
// table row gives the mkfs options and an optional byte patch, and its usable flag sends the image
// either through writing and reading back or through refusal followed by a format. In the second,
// the two FAT copies are made to differ, then one kind of write per parameter must leave them
// equal. Both find their way in the raw image with the same small helpers, which compute offsets
// from the boot record, and both skip when the tools are absent.
std::uint32_t get16(const std::string& b, std::size_t at) {
    // Little-endian, low byte first: 0x40 0x0B reads as 0x0B40, or 2880. The casts matter where
    // char is signed, since a byte such as 0xF9 would otherwise widen to a negative number and
    // spoil the upper bits.
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
void put16(std::string& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
}
// Where FAT copy n starts, from the record as mkfs.fat wrote it.
std::size_t fat_at(const std::string& b, unsigned n = 0) {
    // Reserved sectors plus n FATs, times the sector size. With 1 reserved sector, 9 sectors per
    // FAT and 512-byte sectors, copy 1 starts at (1 + 9) * 512 = 5120. A patch that needs this
    // offset has to take it before it changes any of these fields.
    return (get16(b, 14) + std::size_t{n} * get16(b, 22)) * get16(b, 11);
}
// The root directory follows the last FAT, so asking for the copy numbered by the FAT count gives
// its start: (1 + 2 * 9) * 512 = 9728 on a 1440 KiB diskette.
std::size_t root_at(const std::string& b) { return fat_at(b, static_cast<std::uint8_t>(b[16])); }

using Patch = std::function<void(std::string&)>;

// The same change at the start of every FAT copy.
Patch every_copy(std::function<void(std::string&, std::size_t)> change) {
    return [change](std::string& b) {
        for (unsigned n = 0; n < static_cast<std::uint8_t>(b[16]); ++n) change(b, fat_at(b, n));
    };
}

struct Variant {
    // Also becomes the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> mkfs;  // options besides -C and -n
    // Passed to mkfs.fat as its block count, in units of 1024 bytes whatever the sector size.
    std::uint64_t kib;
    Patch patch;  // none: as mkfs.fat made it
    bool usable;
    bool judged_by_fsck = true;  // false where fsck.fat reports what the changed bytes say
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

const Variant variants[] = {
    // Used as they are.
    {"diskette_360k", {}, 360, nullptr, true},
    {"diskette_720k", {}, 720, nullptr, true},
    {"diskette_1200k", {}, 1200, nullptr, true},
    {"diskette_1440k", {}, 1440, nullptr, true},
    {"diskette_2880k", {}, 2880, nullptr, true},
    {"sectors_1024", {"-S", "1024"}, 8192, nullptr, true},
    {"sectors_2048", {"-S", "2048"}, 8192, nullptr, true},
    {"sectors_4096", {"-S", "4096"}, 8192, nullptr, true},
    // 112 entries fill less than one sector of 4096 bytes.
    {"sectors_4096_small_root", {"-S", "4096", "-r", "112"}, 8192, nullptr, true},
    {"one_fat", {"-f", "1"}, 1440, nullptr, true},
    {"clusters_2_sectors", {"-s", "2"}, 1440, nullptr, true},
    {"clusters_16_sectors", {"-s", "16"}, 1440, nullptr, true},
    {"clusters_64_sectors", {"-s", "64"}, 1440, nullptr, true},
    {"clusters_64k", {"-s", "128"}, 32768, nullptr, true},
    {"clusters_128k", {"-S", "4096", "-s", "32"}, 65536, nullptr, true},
    {"root_16_entries", {"-r", "16"}, 1440, nullptr, true},
    {"root_512_entries", {"-r", "512"}, 1440, nullptr, true},
    // The first copy's head damaged, the second sound: read by the second,
    // as fsck.fat reads it (which reports the copies that differ).
    {"first_fat_head_other_media", {}, 1440, [](std::string& b) { b[fat_at(b)] = static_cast<char>(0xF9); }, true, false},
    {"first_fat_head_zeroed", {}, 1440, [](std::string& b) { b.replace(fat_at(b), 3, 3, '\0'); }, true, false},
    {"first_fat16_head_no_end_mark", {}, 32768, [](std::string& b) { put16(b, fat_at(b) + 2, 0xFFF0); }, true, false},
    {"reserved_4_sectors", {"-R", "4"}, 1440, nullptr, true},
    {"reserved_32_sectors", {"-R", "32"}, 1440, nullptr, true},
    {"media_f8_on_a_diskette", {"-M", "0xF8"}, 1440, nullptr, true},
    {"hidden_sectors", {"-h", "63"}, 1440, nullptr, true},
    {"fat16_on_a_diskette", {"-F", "16", "-s", "1"}, 2880, nullptr, true},
    {"fat16_hard_disk", {}, 32768, nullptr, true},
    // fsck.fat reports the state these bits record; the engine leaves them as found.
    {"fat16_not_shut_down_cleanly",
     {}, 32768,
     [](std::string& b) {
         for (unsigned n : {0u, 1u}) put16(b, fat_at(b, n) + 2, get16(b, fat_at(b, n) + 2) & 0x7FFF);
     },
     true, false},
    {"fat16_after_a_disk_error",
     {}, 32768,
     [](std::string& b) {
         for (unsigned n : {0u, 1u}) put16(b, fat_at(b, n) + 2, get16(b, fat_at(b, n) + 2) & 0x3FFF);
     },
     true, false},
    // Names no 8.3 rule allows, holding no clusters: the root still counts as empty.
    {"root_with_unreadable_names",
     {}, 1440,
     [](std::string& b) {
         for (std::size_t slot = 1; slot <= 3; ++slot) {
             std::size_t at = root_at(b) + slot * 32;
             b.replace(at, 11, std::string("\x01?*<>|\x7F\"+,;", 11));
             b[at + 11] = 0;
         }
     },
     true, false},

    // Damaged: foreign.
    {"reserved_sectors_one_more", {}, 1440, [](std::string& b) { b[14] = 2; }, false},
    {"reserved_sectors_zero", {}, 1440, [](std::string& b) { b[14] = 0; }, false},
    {"reserved_sectors_high_byte", {}, 1440, [](std::string& b) { b[15] = 1; }, false},
    {"root_entries_not_whole_groups", {}, 1440, [](std::string& b) { b[17] = static_cast<char>(0xE1); }, false},
    {"root_entries_zero", {}, 1440, [](std::string& b) { put16(b, 17, 0); }, false},
    {"root_entries_not_whole_groups_on_4096_sectors",
     {"-S", "4096", "-r", "112"}, 8192, [](std::string& b) { put16(b, 17, 113); }, false},
    {"media_byte_another_valid_one", {}, 1440, [](std::string& b) { b[21] = static_cast<char>(0xF9); }, false},
    {"media_byte_not_a_media_byte", {}, 1440, [](std::string& b) { b[21] = 0x12; }, false},
    {"media_byte_f1", {}, 1440, [](std::string& b) { b[21] = static_cast<char>(0xF1); }, false},
    // A table head damaged in every copy: no copy describes the volume.
    {"fat_head_other_media", {}, 1440, every_copy([](std::string& b, std::size_t at) { b[at] = static_cast<char>(0xF9); }), false},
    {"fat_head_no_end_mark",
     {}, 1440,
     every_copy([](std::string& b, std::size_t at) {
         b[at + 1] = 0x0F;
         b[at + 2] = 0x00;
     }),
     false},
    {"fat_head_zeroed", {}, 1440, every_copy([](std::string& b, std::size_t at) { b.replace(at, 3, 3, '\0'); }), false},
    {"fat16_head_other_media", {}, 32768, every_copy([](std::string& b, std::size_t at) { put16(b, at, 0xFFF0); }), false},
    {"fat16_head_no_end_mark", {}, 32768, every_copy([](std::string& b, std::size_t at) { put16(b, at + 2, 0xFFF0); }), false},
    {"fat16_head_first_entry_not_all_ones",
     {}, 32768, every_copy([](std::string& b, std::size_t at) { put16(b, at, 0x00F8); }), false},
    {"sector_size_256", {}, 1440, [](std::string& b) { put16(b, 11, 256); }, false},
    {"sector_size_8192", {}, 1440, [](std::string& b) { put16(b, 11, 8192); }, false},
    {"sector_size_not_a_power_of_two", {}, 1440, [](std::string& b) { put16(b, 11, 768); }, false},
    {"cluster_size_not_a_power_of_two", {}, 1440, [](std::string& b) { b[13] = 6; }, false},
    {"cluster_size_zero", {}, 1440, [](std::string& b) { b[13] = 0; }, false},
    {"fat_count_zero", {}, 1440, [](std::string& b) { b[16] = 0; }, false},
    {"fat_too_small_for_the_clusters", {}, 1440, [](std::string& b) { put16(b, 22, 8); }, false},
    {"fat_size_zero", {}, 1440, [](std::string& b) { put16(b, 22, 0); }, false},
    {"total_beyond_the_medium", {}, 1440, [](std::string& b) { put16(b, 19, 2881); }, false},
    {"total_zero", {}, 1440, [](std::string& b) { put16(b, 19, 0); }, false},
    {"named_fat16_but_counts_as_fat12", {}, 1440, [](std::string& b) { b.replace(54, 8, "FAT16   "); }, false},
    {"named_fat12_but_counts_as_fat16", {}, 32768, [](std::string& b) { b.replace(54, 8, "FAT12   "); }, false},
};

class MkfsVariant : public ::testing::TestWithParam<Variant> {};

// fsck.fat's count of clusters from its summary line.
std::uint32_t fsck_total_clusters(const std::string& report) {
    auto at = report.find(" files, ");
    // Zero cannot match the total of a volume that has clusters, so a report without the summary
    // line fails the caller's comparison.
    if (at == std::string::npos) return 0;
    // The 8 skipped characters are the searched text itself. From " files, 5/2847 clusters" the
    // stream then reads 5, the slash and 2847.
    std::istringstream s(report.substr(at + 8));
    std::uint32_t used = 0, total = 0;
    char slash = 0;
    s >> used >> slash >> total;
    return total;
}

void expect_usable(const std::string& img, const Variant& v) {
    std::string report;
    // The tool has to accept the volume before the engine touches it, or a complaint afterwards
    // would say nothing about the engine. The report is kept for its cluster count.
    if (v.judged_by_fsck) {
        ASSERT_TRUE(fsck_clean(img, &report)) << "mkfs.fat's volume as it is: " << report;
    }
    {
        auto m = open_image(img);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->state(), zavhost::MediumState::usable);
        std::string label;
        EXPECT_EQ(m->query_label(&label), rc_ok);
        EXPECT_EQ(label, "VARIANT");
        std::uint32_t total = 0, available = 0, unit = 0;
        ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
        EXPECT_EQ(available, total) << "a fresh volume is empty";
        if (v.judged_by_fsck) {
            EXPECT_EQ(total, fsck_total_clusters(report));
        }
        ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
        // 70000 bytes take 137 clusters of 512 bytes, so the file needs a long chain on small
        // clusters, while a single cluster of 128 KiB holds it whole.
        ASSERT_EQ(put_file(*m, "ZAV/CMD.EXE", pattern(70000, 1)), rc_ok);
        ASSERT_EQ(put_file(*m, "CONFIG.SYS", pattern(600, 2)), rc_ok);
    }
    // The first medium went out of scope with its block, so this one has to find everything in the
    // image itself.
    auto m = open_image(img);
    ASSERT_TRUE(m);
    ReturnCode rc = rc_ok;
    EXPECT_EQ(get_file(*m, "ZAV/CMD.EXE", &rc), pattern(70000, 1));
    EXPECT_EQ(get_file(*m, "CONFIG.SYS", &rc), pattern(600, 2));
    if (v.judged_by_fsck) {
        EXPECT_TRUE(fsck_clean(img, &report)) << "after the engine wrote to it: " << report;
    }
}

// Works in two halves: every call up to the byte comparison must leave the image alone, and then a
// format has to turn the same open medium into a usable one.
void expect_foreign(const std::string& img) {
    const std::string before = read_host_file(img);
    std::unique_ptr<zavhost::Medium> m;
    // The return code is not looked at here; what counts is that a medium is handed over and
    // reports itself as foreign.
    zavhost::open_image_medium(img, false, &m);
    ASSERT_TRUE(m) << "a damaged volume still reaches the drive, to be formatted";
    EXPECT_EQ(m->state(), zavhost::MediumState::foreign);
    std::string label = "stale";
    EXPECT_EQ(m->query_label(&label), rc_ok);
    EXPECT_EQ(label, "");
    EXPECT_EQ(m->make_dir(P("QDL_KAK")), rc_unrecognised_medium);
    std::uint32_t total = 0, available = 0, unit = 0;
    EXPECT_EQ(m->query_allocation(&total, &available, &unit), rc_unrecognised_medium);
    std::unique_ptr<zavhost::OpenFile> f;
    EXPECT_EQ(m->open_file(P("CONFIG.SYS"), zavhost::OpenMode::write_truncate, &f), rc_unrecognised_medium);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both whole images on failure.
    EXPECT_TRUE(read_host_file(img) == before) << "a foreign volume was written as it was found";

    ASSERT_EQ(m->format("FIXED"), rc_ok);
    EXPECT_EQ(m->state(), zavhost::MediumState::usable);
    ASSERT_EQ(put_file(*m, "CONFIG.SYS", pattern(600, 2)), rc_ok);
    // Closes the medium before fsck.fat reads the image from outside.
    m.reset();
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

TEST_P(MkfsVariant, IsUsedWhenSoundAndForeignWhenDamaged) {
    if (!have("mkfs.fat") || !have("fsck.fat")) GTEST_SKIP() << "mkfs.fat and fsck.fat are needed (apt-get install dosfstools)";
    const Variant& v = GetParam();
    Scratch scratch;
    const std::string img = scratch.path("variant.img");
    std::vector<std::string> argv{"mkfs.fat", "-C", "-n", "VARIANT"};
    // The row's options go in ahead of the path and the size, which mkfs.fat takes as its last two
    // arguments.
    argv.insert(argv.end(), v.mkfs.begin(), v.mkfs.end());
    argv.push_back(img);
    argv.push_back(std::to_string(v.kib));
    std::string out;
    ASSERT_EQ(run(argv, &out), 0) << out;
    // A row with nullptr holds an empty function, which tests false and leaves the image exactly
    // as mkfs.fat made it.
    if (v.patch) {
        std::string bytes = read_host_file(img);
        v.patch(bytes);
        write_host_file(img, bytes);
    }
    if (v.usable) expect_usable(img, v);
    else expect_foreign(img);
}

INSTANTIATE_TEST_SUITE_P(Mkfs, MkfsVariant, ::testing::ValuesIn(variants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// FAT copies that disagree: reading changes nothing, the write probe (the
// first directory made, and its removal) writes only its own sectors, and
// the first change after it brings every copy into line with the first.
struct CopiesWrite {
    const char* name;
    // Must answer rc_ok on a volume that already holds the directory ZAV and the file FILE.BIN.
    // The boot sector is the image's own first 512 bytes, and only install_boot_code uses it.
    std::function<ReturnCode(zavhost::Medium&, const std::string& boot_sector)> write;
};

void PrintTo(const CopiesWrite& w, std::ostream* os) { *os << w.name; }

const CopiesWrite copies_writes[] = {
    {"make_dir_after_the_probe",
     [](zavhost::Medium& m, const std::string&) {
         EXPECT_EQ(m.make_dir(P("PROBE")), rc_ok);
         EXPECT_EQ(m.remove_dir(P("PROBE")), rc_ok);
         return m.make_dir(P("NEW"));
     }},
    {"make_two_dirs", [](zavhost::Medium& m, const std::string&) {
         EXPECT_EQ(m.make_dir(P("ONE")), rc_ok);
         return m.make_dir(P("TWO"));
     }},
    {"copy_a_file", [](zavhost::Medium& m, const std::string&) { return put_file(m, "ZAV/NEW.DLL", pattern(3000, 5)); }},
    {"replace_a_file", [](zavhost::Medium& m, const std::string&) { return put_file(m, "FILE.BIN", "short"); }},
    {"delete_a_file", [](zavhost::Medium& m, const std::string&) { return m.delete_file(P("FILE.BIN")); }},
    {"set_the_label", [](zavhost::Medium& m, const std::string&) { return m.set_label("AGREED"); }},
    {"set_attributes",
     [](zavhost::Medium& m, const std::string&) { return m.set_attributes(P("FILE.BIN"), attribute_read_only); }},
    {"install_boot_code",
     [](zavhost::Medium& m, const std::string& boot) {
         return m.install_boot_code(reinterpret_cast<const std::uint8_t*>(boot.data()));
     }},
};

class FatCopies : public ::testing::TestWithParam<CopiesWrite> {};

std::string fat_copy(const std::string& b, unsigned n) {
    // Sectors per FAT times the sector size gives the length, 9 * 512 = 4608 bytes on a 1440 KiB
    // diskette. Unused entries at the end are included.
    return b.substr(fat_at(b, n), std::size_t{get16(b, 22)} * get16(b, 11));
}

TEST_P(FatCopies, DisagreeingCopiesEndEqualOnceTheVolumeIsWritten) {
    if (!have("mkfs.fat") || !have("fsck.fat")) GTEST_SKIP() << "mkfs.fat and fsck.fat are needed (apt-get install dosfstools)";
    // The smaller size gives a FAT12 volume and the larger a FAT16 one, so each write is tried
    // with both entry widths.
    for (std::uint64_t kib : {1440u, 32768u}) {
        SCOPED_TRACE(kib);
        Scratch scratch;
        const std::string img = scratch.path("copies.img");
        std::string out;
        ASSERT_EQ(run({"mkfs.fat", "-C", "-n", "COPIES", img, std::to_string(kib)}, &out), 0) << out;
        {
            auto m = open_image(img);
            ASSERT_TRUE(m);
            ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
            ASSERT_EQ(put_file(*m, "FILE.BIN", pattern(9000, 3)), rc_ok);
        }
        // The second copy differs where files lie and at its far end, which
        // no change near the start of the volume touches.
        std::string bytes = read_host_file(img);
        const std::size_t second = fat_at(bytes, 1), fat_bytes = fat_copy(bytes, 1).size();
        // XOR with a non-zero value is sure to change the byte, whatever it held. Byte 6 belongs
        // to entry 4 on FAT12 and to entry 3 on FAT16. The first copy stays intact, so the files
        // remain readable through it.
        bytes[second + 6] = static_cast<char>(bytes[second + 6] ^ 0x5A);
        // On the diskette this is byte 4601 of 4608, part of entry 3067 and so beyond the last
        // cluster. Rewriting just the FAT sectors that a small change touches would leave it
        // different.
        bytes[second + fat_bytes - 7] = 0x33;
        write_host_file(img, bytes);
        std::string report;
        ASSERT_FALSE(fsck_clean(img, &report)) << "the copies were meant to differ";

        {
            // Only reading calls go in this block, and it closes the medium before the image is
            // compared, so a repair done on opening or closing would show up too.
            auto m = open_image(img);
            ASSERT_TRUE(m);
            std::vector<zavhost::EntryInfo> entries;
            EXPECT_EQ(m->list({}, &entries), rc_ok);
            ReturnCode rc = rc_ok;
            EXPECT_EQ(get_file(*m, "FILE.BIN", &rc), pattern(9000, 3));
            std::string label;
            EXPECT_EQ(m->query_label(&label), rc_ok);
            std::uint32_t total = 0, available = 0, unit = 0;
            EXPECT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
        }
        EXPECT_TRUE(read_host_file(img) == bytes) << "reading a volume changed it";

        {
            // Opened afresh, so the parameter's write is the first change this medium makes. The
            // temporary boot sector lives until the call has returned.
            auto m = open_image(img);
            ASSERT_TRUE(m);
            ASSERT_EQ(GetParam().write(*m, bytes.substr(0, 512)), rc_ok);
        }
        const std::string after = read_host_file(img);
        EXPECT_TRUE(fat_copy(after, 0) == fat_copy(after, 1)) << "the copies still differ";
        EXPECT_TRUE(fsck_clean(img, &report)) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, FatCopies, ::testing::ValuesIn(copies_writes),
                         [](const ::testing::TestParamInfo<CopiesWrite>& info) { return std::string(info.param.name); });

// The user's files on a diskette whose first FAT copy is damaged at its
// head while the second is sound: fsck.fat reads it by the second copy,
// and so does the engine. The volume holds files (the format warning
// comes), the write probe writes nothing but its own sectors, and a volume
// then used as it is ends with equal copies that fsck.fat accepts.
TEST(DamagedFirstFat, IsReadByTheSoundCopyAndTheProbeWritesOnlyItsOwn) {
    if (!have("mkfs.fat") || !have("fsck.fat")) GTEST_SKIP() << "mkfs.fat and fsck.fat are needed (apt-get install dosfstools)";
    for (std::uint64_t kib : {1440u, 32768u}) {
        SCOPED_TRACE(kib);
        Scratch scratch;
        const std::string img = scratch.path("damaged.img");
        std::string out;
        ASSERT_EQ(run({"mkfs.fat", "-C", "-n", "USERDISK", img, std::to_string(kib)}, &out), 0) << out;
        {
            auto m = open_image(img);
            ASSERT_TRUE(m);
            ASSERT_EQ(m->make_dir(P("LETTERS")), rc_ok);
            ASSERT_EQ(put_file(*m, "LETTERS/MOTHER.TXT", pattern(7000, 9)), rc_ok);
        }
        std::string bytes = read_host_file(img);
        bytes[fat_at(bytes)] = static_cast<char>(bytes[fat_at(bytes)] ^ 0x01);
        // And at its far end, past every entry, where no probe reaches.
        bytes[fat_at(bytes) + fat_copy(bytes, 0).size() - 7] = 0x33;
        write_host_file(img, bytes);
        std::string report;
        ASSERT_FALSE(fsck_clean(img, &report)) << "the first copy was meant to be damaged";
        std::string listing;
        run({"fsck.fat", "-n", "-l", img}, &listing);
        ASSERT_NE(listing.find("MOTHER.TXT"), std::string::npos) << "fsck.fat reads the file by the second copy: " << listing;

        {
            auto m = open_image(img);
            ASSERT_TRUE(m);
            ASSERT_EQ(m->state(), zavhost::MediumState::usable) << "a sound copy describes the volume";
            std::uint32_t total = 0, available = 0, unit = 0;
            ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
            EXPECT_LT(available, total) << "the volume holds files: the format warning comes";
            ReturnCode rc = rc_ok;
            EXPECT_EQ(get_file(*m, "LETTERS/MOTHER.TXT", &rc), pattern(7000, 9));
            // The write probe, then Q: nothing else.
            ASSERT_EQ(m->make_dir(P("QDLPROBE")), rc_ok);
            ASSERT_EQ(m->remove_dir(P("QDLPROBE")), rc_ok);
        }
        const std::string probed = read_host_file(img);
        // At most the table sectors of its cluster's entry (two where a
        // FAT12 entry straddles them) in each copy, its root sector and its
        // cluster: the copies were not made equal.
        const std::size_t sector_bytes = get16(bytes, 11);
        std::size_t changed = 0;
        for (std::size_t at = 0; at < bytes.size(); at += sector_bytes)
            if (bytes.compare(at, sector_bytes, probed, at, sector_bytes) != 0) ++changed;
        EXPECT_LE(changed, 2u * 2 + 1 + static_cast<std::uint8_t>(bytes[13])) << "the probe wrote more than its own sectors";
        EXPECT_FALSE(fat_copy(probed, 0) == fat_copy(probed, 1)) << "the copies were made equal before the warning";
        run({"fsck.fat", "-n", "-l", img}, &listing);
        EXPECT_NE(listing.find("MOTHER.TXT"), std::string::npos) << "the user's file is still there: " << listing;

        {
            auto m = open_image(img);
            ASSERT_TRUE(m);
            ASSERT_EQ(put_file(*m, "NEW.TXT", "used as it is"), rc_ok);
            ReturnCode rc = rc_ok;
            EXPECT_EQ(get_file(*m, "LETTERS/MOTHER.TXT", &rc), pattern(7000, 9));
        }
        const std::string used = read_host_file(img);
        EXPECT_TRUE(fat_copy(used, 0) == fat_copy(used, 1)) << "the copies still differ";
        EXPECT_TRUE(fsck_clean(img, &report)) << report;
    }
}

}  // namespace
