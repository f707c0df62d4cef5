// The formatter's layouts, judged by the standard values, by mkfs.fat and
// by fsck.fat; the boot record it writes; the boot code it installs.
#include <filesystem>
#include <fstream>

#include "fat_test_support.h"
#include "platform/host/boot/boot_code.h"
#include "platform/host/media/fat/format.h"

namespace {

using namespace fattest;
namespace fs = std::filesystem;

// Little-endian: bytes 40 0B give 0x0B40, which is 2880. The casts keep bytes from 0x80 up from
// being sign-extended. The caller must make sure that at + 1 lies inside the string.
std::uint32_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

// The members' order matters: bpb_of and the diskette table both fill them by position.
struct Bpb {
    std::uint32_t bytes_per_sector, sectors_per_cluster, reserved, fats, root_entries, total, media, fat_sectors,
        sectors_per_track, heads, hidden;
    bool operator==(const Bpb&) const = default;
};
Bpb bpb_of(const std::string& b) {
    // The 16-bit total at offset 19 is zero when the count doesn't fit, and the 32-bit one at 32
    // then holds it. A 1440 KiB diskette has 2880 in the first; 65536 sectors would need the
    // second.
    std::uint32_t total = u16(b, 19) != 0 ? u16(b, 19) : u32(b, 32);
    return {u16(b, 11), static_cast<std::uint8_t>(b[13]), u16(b, 14), static_cast<std::uint8_t>(b[16]), u16(b, 17),
            total, static_cast<std::uint8_t>(b[21]), u16(b, 22), u16(b, 24), u16(b, 26), u32(b, 28)};
}
// Lets a failed comparison print both blocks field by field instead of as raw bytes.
std::ostream& operator<<(std::ostream& o, const Bpb& p) {
    return o << "bps " << p.bytes_per_sector << " spc " << p.sectors_per_cluster << " res " << p.reserved << " fats "
             << p.fats << " root " << p.root_entries << " total " << p.total << " media " << p.media << " fat "
             << p.fat_sectors << " spt " << p.sectors_per_track << " heads " << p.heads << " hidden " << p.hidden;
}

struct Diskette {
    const char* name;
    std::uint64_t kib;
    Bpb expected;
};
// The rows agree with themselves: total is twice the KiB, and total / (sectors per track * heads)
// gives the tracks, such as 2880 / (18 * 2) = 80 for d1440K and 720 / (9 * 2) = 40 for d360K.
const Diskette diskettes[] = {
    {"d360K", 360, {512, 2, 1, 2, 112, 720, 0xFD, 2, 9, 2, 0}},
    {"d720K", 720, {512, 2, 1, 2, 112, 1440, 0xF9, 3, 9, 2, 0}},
    {"d1200K", 1200, {512, 1, 1, 2, 224, 2400, 0xF9, 7, 15, 2, 0}},
    {"d1440K", 1440, {512, 1, 1, 2, 224, 2880, 0xF0, 9, 18, 2, 0}},
    {"d2880K", 2880, {512, 2, 1, 2, 224, 5760, 0xF0, 9, 36, 2, 0}},
};

void PrintTo(const Diskette& d, std::ostream* os) { *os << d.name; }

class DisketteLayout : public ::testing::TestWithParam<Diskette> {};

TEST_P(DisketteLayout, HasTheStandardParametersThatMkfsGivesToo) {
    Scratch scratch;
    const std::string img = scratch.path("a.img");
    // The returned medium is dropped at once, so it is already destroyed when the image is read
    // below.
    engine_image(img, GetParam().kib, "");
    std::string boot = read_host_file(img).substr(0, 512);
    EXPECT_EQ(bpb_of(boot), GetParam().expected);
    EXPECT_EQ(boot.substr(54, 8), "FAT12   ");
    EXPECT_EQ(static_cast<std::uint8_t>(boot[36]), 0x00) << "diskette drive number";
    // The skip comes after the checks against the table, so those run on hosts without mkfs.fat
    // too.
    if (!have("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is needed for the comparison (apt-get install dosfstools)";
    const std::string theirs = scratch.path("mkfs.img");
    std::string out;
    ASSERT_EQ(run({"mkfs.fat", "-C", theirs, std::to_string(GetParam().kib)}, &out), 0) << out;
    EXPECT_EQ(bpb_of(boot), bpb_of(read_host_file(theirs).substr(0, 512)));
    EXPECT_TRUE(fsck_clean(img, &out)) << out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, DisketteLayout, ::testing::ValuesIn(diskettes),
                         [](const ::testing::TestParamInfo<Diskette>& info) { return std::string(info.param.name); });

struct HardDisk {
    const char* name;
    std::uint64_t kib;
    const char* type;
    std::uint32_t heads;
};
// The ends of the list are the limits of what format accepts: the refusal test below tries 159 KiB
// and 2 GiB plus 1 KiB. m504 is exactly 1024 cylinders * 16 heads * 63 sectors * 512 bytes, the
// most that 16 heads reach with 1024 cylinders; larger disks expect 255.
const HardDisk hard_disks[] = {
    {"k160", 160, "FAT12   ", 16},   {"k1000", 1000, "FAT12   ", 16},    {"k3000", 3000, "FAT16   ", 16},
    {"m32", 32768, "FAT16   ", 16},  {"m504", 516096, "FAT16   ", 16},  {"m600", 614400, "FAT16   ", 255},
    {"g2", 2097152, "FAT16   ", 255},
};

void PrintTo(const HardDisk& h, std::ostream* os) { *os << h.name; }

class HardDiskLayout : public ::testing::TestWithParam<HardDisk> {};

TEST_P(HardDiskLayout, FollowsTheClusterCountAndPassesFsck) {
    Scratch scratch;
    const std::string img = scratch.path("hd.img");
    auto m = engine_image(img, GetParam().kib, "HARDDISK");
    ASSERT_TRUE(m);
    std::string boot(512, '\0');
    {
        // Just the boot sector is read, since the largest image here is 2 GiB.
        std::ifstream in(img, std::ios::binary);
        in.read(boot.data(), 512);
    }
    Bpb p = bpb_of(boot);
    EXPECT_EQ(boot.substr(54, 8), GetParam().type);
    EXPECT_EQ(p.media, 0xF8u);
    EXPECT_EQ(p.sectors_per_track, 63u);
    EXPECT_EQ(p.heads, GetParam().heads);
    EXPECT_EQ(p.hidden, 0u);
    EXPECT_EQ(static_cast<std::uint8_t>(boot[36]), 0x80) << "hard-disk drive number";
    // The volume may leave a tail of the image unused but must not reach past its end.
    EXPECT_LE(std::uint64_t{p.total} * 512, GetParam().kib * 1024);
    // The type is what the cluster count makes it, never the size alone.
    std::uint32_t root_sectors = (p.root_entries * 32 + 511) / 512;
    // What is left after the reserved sectors, the FATs and the root goes to clusters, and a
    // partial one at the end is dropped. With d1440K's numbers: 2880 - 1 - 2 * 9 - 14 = 2847,
    // where 14 is 224 * 32 / 512.
    std::uint32_t clusters = (p.total - p.reserved - p.fats * p.fat_sectors - root_sectors) / p.sectors_per_cluster;
    std::uint32_t total = 0, available = 0, unit = 0;
    ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
    EXPECT_EQ(total, clusters);
    if (std::string(GetParam().type) == "FAT12   ") {
        EXPECT_LT(clusters, 4085u);
    } else {
        // At 32 KiB a cluster, 2 GiB divides into 65536 units, over this limit before any overhead
        // is taken off, so g2 tests the upper edge.
        EXPECT_TRUE(clusters >= 4085u && clusters < 65525u) << clusters;
    }
    EXPECT_LE(unit, 32768u) << "clusters every system of the family can read";
    if (have("fsck.fat")) {
        std::string report;
        EXPECT_TRUE(fsck_clean(img, &report)) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HardDiskLayout, ::testing::ValuesIn(hard_disks),
                         [](const ::testing::TestParamInfo<HardDisk>& info) { return std::string(info.param.name); });

TEST(Format, SizesWithoutALayoutAreRefusedAndTheImageIsLeftAlone) {
    Scratch scratch;
    for (std::uint64_t bytes : {std::uint64_t{159} * 1024, std::uint64_t{2} * 1024 * 1024 * 1024 + 1024, std::uint64_t{512}}) {
        const std::string img = scratch.path("odd.img");
        // The name is reused in each round, so the file is emptied before resizing; otherwise
        // bytes of the previous size could remain.
        write_host_file(img, "");
        fs::resize_file(img, bytes);
        auto m = open_image(img);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->format("X"), rc_invalid_parameter) << bytes;
        EXPECT_EQ(m->state(), zavhost::MediumState::blank);
        std::ifstream in(img, std::ios::binary);
        // The filler is not zero, so the zeros compared below can only have come from the image.
        std::string head(512, '\1');
        in.read(head.data(), 512);
        EXPECT_EQ(head.substr(0, static_cast<std::size_t>(in.gcount())), std::string(static_cast<std::size_t>(in.gcount()), '\0'));
    }
}

// A new volume gets the record that starts nothing: only the installer
// makes a system disk.
TEST(Format, BootRecordCarriesTheNonSystemCodeLabelSerialAndSignature) {
    Scratch scratch;
    const std::string img = scratch.path("a.img");
    engine_image(img, 1440, "ZAVSYS");
    std::string first = read_host_file(img);
    const auto* tmpl = reinterpret_cast<const char*>(zavhost::non_system_sector_template());
    // If both templates held the same code, the comparisons below could not tell which one was
    // written. 448 bytes run from 62 up to the signature at 510.
    ASSERT_NE(std::string(tmpl + 62, 448), std::string(reinterpret_cast<const char*>(zavhost::boot_sector_template()) + 62, 448));
    // The jump (0 to 2) and everything from 62 on come from the template; bytes 3 to 61 belong to
    // the volume and are checked by field.
    EXPECT_EQ(first.substr(0, 3), std::string(tmpl, 3));
    EXPECT_EQ(first.substr(62, 450), std::string(tmpl + 62, 450));
    EXPECT_EQ(first.substr(510, 2), "\x55\xAA");
    // 0x29 says that the serial number at 39, the label at 43 and the type text at 54 are present.
    EXPECT_EQ(static_cast<std::uint8_t>(first[38]), 0x29);
    EXPECT_EQ(first.substr(43, 11), "ZAVSYS     ");
    // The label's root entry: first entry of the root, attribute 0x08.
    const std::size_t root = 19 * 512;
    EXPECT_EQ(first.substr(root, 11), "ZAVSYS     ");
    EXPECT_EQ(first[root + 11], 0x08);

    auto m = open_image(img);
    ASSERT_EQ(m->format(""), rc_ok);
    std::string second = read_host_file(img);
    EXPECT_EQ(second.substr(43, 11), "NO NAME    ");
    // A zero first byte marks a slot never used and ends the directory. The first format put
    // ZAVSYS here, so this also shows that the root was cleared.
    EXPECT_EQ(second[root], '\0') << "no label entry when there is no label";
    EXPECT_NE(u32(first, 39), u32(second, 39)) << "each format gets its own serial number";
    std::string label = "stale";
    EXPECT_EQ(m->query_label(&label), rc_ok);
    EXPECT_EQ(label, "");

    ASSERT_EQ(m->set_label("LATER"), rc_ok);
    // The image is read while the medium is still open, so set_label must have reached the file by
    // the time it returns.
    EXPECT_EQ(read_host_file(img).substr(43, 11), "LATER      ");
    ASSERT_EQ(m->set_label(""), rc_ok);
    EXPECT_EQ(read_host_file(img).substr(43, 11), "NO NAME    ");
    EXPECT_EQ(m->query_label(&label), rc_ok);
    EXPECT_EQ(label, "");
}

TEST(Format, InstallingBootCodeKeepsTheParameterBlockOfAnyVolume) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("mkfs.img");
    std::string out;
    ASSERT_EQ(run({"mkfs.fat", "-C", "-n", "THEIRS", img, "1440"}, &out), 0) << out;
    const std::string before = read_host_file(img);
    std::uint8_t code[512];
    // A recognisable pattern that differs from the parameters in bytes 3 to 61, so code copied
    // over them would show.
    for (int i = 0; i < 512; ++i) code[i] = static_cast<std::uint8_t>(0xC0 + i % 16);
    code[510] = 0x55;
    code[511] = 0xAA;
    auto m = open_image(img);
    ASSERT_EQ(m->install_boot_code(code), rc_ok);
    const std::string after = read_host_file(img);
    EXPECT_EQ(after.substr(3, 59), before.substr(3, 59));
    EXPECT_EQ(after.substr(0, 3), std::string(reinterpret_cast<char*>(code), 3));
    EXPECT_EQ(after.substr(62, 450), std::string(reinterpret_cast<char*>(code) + 62, 450));
    // The FATs, the root and the data must stay as mkfs.fat left them; installing changes the
    // first sector alone.
    EXPECT_EQ(after.substr(512), before.substr(512));
    EXPECT_TRUE(fsck_clean(img, &out)) << out;
    std::string label;
    EXPECT_EQ(m->query_label(&label), rc_ok);
    EXPECT_EQ(label, "THEIRS");

    m->set_write_protected(true);
    EXPECT_EQ(m->install_boot_code(code), rc_write_protected);
    const std::string blank_img = scratch.path("blank.img");
    write_host_file(blank_img, std::string(1440 * 1024, '\0'));
    auto blank = open_image(blank_img);
    // An all-zero image holds no volume whose parameters could be kept. Any refusal will do, so no
    // particular code is expected.
    EXPECT_NE(blank->install_boot_code(code), rc_ok);
}

}  // namespace
