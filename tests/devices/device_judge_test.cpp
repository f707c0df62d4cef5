// Which devices may become a target, judged from their size and first bytes
// alone: no device needed. A user's USB stick named by mistake (partitioned,
// large, or holding another file system) is never formatted; a blank,
// unreadable, foreign or FAT12/FAT16 medium is a target. Where the field's
// own tools are there, they make the file systems.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/boot/boot_code.h"
#include "platform/host/media/block_device.h"
#include "platform/host/media/fat/format.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using zavhost::DeviceContent;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t diskette = 1440 * kib;

// Stores v low byte first, as on-disk fields keep it: 2048 (0x800) becomes 00 08 00 00. The caller
// must leave four bytes from at inside the buffer; nothing checks it.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Copies without the terminating zero, so the byte after the text keeps its value. Fields of fixed
// width need their padding spaces in the literal itself.
void put_text(Bytes& b, std::size_t at, const char* text) { std::memcpy(b.data() + at, text, std::strlen(text)); }
void sign(Bytes& b) {
    b[510] = 0x55;
    b[511] = 0xAA;
}

// As long as the start the judge is meant to look at. The cases index it directly, the furthest
// being "CD001" at 32769, so it must hold at least 32774 bytes.
Bytes zeros() { return Bytes(zavhost::device_start_bytes, 0); }

// The start of a volume the host's formatter lays out on a device of that size.
Bytes fat_volume(std::uint64_t bytes) {
    zavhost::fat::MemoryDevice device({}, bytes);
    zavhost::fat::Layout layout;
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
    // Bytes cannot do. After a failure the case still goes on with whatever was read.
    EXPECT_EQ(zavhost::fat::choose_layout(bytes, &layout), rc_ok);
    EXPECT_EQ(zavhost::fat::write_volume(device, layout, "TARGET", 0x12345678, zavhost::boot_sector_template()), rc_ok);
    Bytes start(zavhost::device_start_bytes, 0);
    EXPECT_EQ(device.read(0, start.data(), start.size()), rc_ok);
    return start;
}

// Fills the first of the four 16-byte table entries: active flag at 0, type at 4, first sector at
// 8, sector count at 12. The other three stay zero, so the type alone sets one caller's table
// apart from another's.
Bytes mbr(std::uint8_t type) {
    Bytes b = zeros();
    std::uint8_t* entry = b.data() + 446;
    entry[0] = 0x80;
    entry[4] = type;
    put32(b, 446 + 8, 2048);
    put32(b, 446 + 12, 100000);
    sign(b);
    return b;
}

// A jump instruction, the eight-byte name at offset 3 and the signature. The rest stays zero, so a
// case that needs volume parameters or a table area adds them itself.
Bytes boot_sector_with_oem(const char* oem) {
    Bytes b = zeros();
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    put_text(b, 3, oem);
    sign(b);
    return b;
}

struct JudgeCase {
    const char* name;
    // A function rather than ready bytes: the buffer is built when the test body calls it, so the
    // expectations inside fat_volume count for the running case.
    std::function<Bytes()> start;
    // Told to the judge apart from the buffer, which is how a 16 GB stick is judged from a short
    // start.
    std::uint64_t device_bytes;
    std::uint32_t block_bytes;
    DeviceContent content;
    const char* why;  // a part of the refusal's text
};
// GoogleTest finds this by argument type and shows the case's name; without it a failure would
// dump the struct's raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

// Sizes stay at or below 2 GB except in the two too_large rows. The sixteen-gigabyte stick also
// carries a partition table, yet its row expects the size as the reason.
const JudgeCase judge_cases[] = {
    {"BlankDiskette", zeros, diskette, 512, DeviceContent::fits, ""},
    {"FormattedDiskette", [] { return fat_volume(diskette); }, diskette, 512, DeviceContent::fits, ""},
    {"FormattedFat16Disk", [] { return fat_volume(64 * kib * kib); }, 64 * kib * kib, 512, DeviceContent::fits, ""},
    // What a volume's data holds decides nothing: an ISO image kept as a
    // file, bytes that look like an ext superblock in the FAT.
    {"DisketteWhoseDataLooksLikeOtherSignatures",
     [] {
         // Byte 1080 lies in sector 2 (1080 / 512), and 32769 in sector 64.
         Bytes b = fat_volume(diskette);
         b[1080] = 0x53;
         b[1081] = 0xEF;
         put_text(b, 32769, "CD001");
         return b;
     },
     diskette, 512, DeviceContent::fits, ""},
    // A boot sector of some other system, no table in it: formatted like a
    // foreign image.
    {"ForeignBootCode",
     [] {
         Bytes b = boot_sector_with_oem("OTHEROS ");
         // The values run on from 0x4E (0x90 + 446, cut to a byte), so the four entries' flag
         // bytes become 0x4E, 0x5E, 0x6E and 0x7E, none of them the 0x00 or 0x80 of a real entry.
         for (std::size_t i = 446; i < 510; ++i) b[i] = static_cast<std::uint8_t>(0x90 + i);
         return b;
     },
     diskette, 512, DeviceContent::fits, ""},
    {"SmallerThanTheLookedAtStart", [] { return Bytes(16 * kib, 0); }, 16 * kib, 512, DeviceContent::fits, ""},
    {"ExactlyTwoGigabytes", zeros, 2048 * kib * kib, 512, DeviceContent::fits, ""},
    {"LargerThanTwoGigabytes", zeros, 2048 * kib * kib + 512, 512, DeviceContent::too_large, "larger than 2 GB"},
    {"UsbStickOfSixteenGigabytes", [] { return mbr(0x0C); }, 16000 * kib * kib, 512, DeviceContent::too_large,
     "larger than 2 GB"},
    {"MbrWithAPartition", [] { return mbr(0x06); }, 1000 * kib * kib, 512, DeviceContent::partition_table,
     "an MBR partition table"},
    {"ProtectiveMbrAlone", [] { return mbr(0xEE); }, 1000 * kib * kib, 512, DeviceContent::partition_table,
     "a GPT partition table"},
    {"GptHeaderAtBlockOne",
     [] {
         Bytes b = mbr(0xEE);
         // The GPT header sits in block 1, whose offset depends on the block size: 512 here, 4096
         // in the next case.
         put_text(b, 512, "EFI PART");
         return b;
     },
     1000 * kib * kib, 512, DeviceContent::partition_table, "a GPT partition table"},
    {"GptHeaderOnFourKilobyteBlocks",
     [] {
         Bytes b = zeros();
         // No protective MBR here, so the header alone has to give the verdict, and block_bytes
         // must be 4096 for it to be in block 1.
         put_text(b, 4096, "EFI PART");
         return b;
     },
     1000 * kib * kib, 4096, DeviceContent::partition_table, "a GPT partition table"},
    {"Ntfs", [] { return boot_sector_with_oem("NTFS    "); }, 1000 * kib * kib, 512, DeviceContent::other_file_system,
     "NTFS"},
    {"ExFat", [] { return boot_sector_with_oem("EXFAT   "); }, 1000 * kib * kib, 512,
     DeviceContent::other_file_system, "exFAT"},
    {"Fat32",
     [] {
         Bytes b = boot_sector_with_oem("MSWIN4.1");
         b[11] = 0x00;  // 512 bytes a sector
         b[12] = 0x02;
         // Eight sectors a cluster, 32 reserved sectors, two FATs. The root entry count (17) and
         // the 16-bit FAT size (22) stay zero, as FAT32 requires.
         b[13] = 8;
         b[14] = 32;
         b[16] = 2;
         b[21] = 0xF8;
         put_text(b, 82, "FAT32   ");
         return b;
     },
     1000 * kib * kib, 512, DeviceContent::other_file_system, "FAT32"},
    {"Ext4",
     [] {
         Bytes b = zeros();
         // The ext superblock starts at 1024 and keeps its magic 0xEF53 at offset 56, low byte
         // first: 1024 + 56 = 1080.
         b[1080] = 0x53;
         b[1081] = 0xEF;
         return b;
     },
     100 * kib * kib, 512, DeviceContent::other_file_system, "ext2/ext3/ext4"},
    {"Iso9660",
     [] {
         Bytes b = zeros();
         // The volume descriptors start at sector 16 of 2048 bytes, 16 * 2048 = 32768: a type
         // byte, then the identifier.
         b[32768] = 0x01;
         put_text(b, 32769, "CD001");
         return b;
     },
     600 * kib * kib, 2048, DeviceContent::other_file_system, "ISO 9660"},
};

class DeviceJudge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(DeviceJudge, RefusesWhatMustNotBeFormattedAndTakesWhatMayBe) {
    const JudgeCase& c = GetParam();
    Bytes start = c.start();
    zavhost::DeviceVerdict verdict = zavhost::judge_device_start(start.data(), start.size(), c.device_bytes, c.block_bytes);
    // Compared as integers so that a failure prints readable numbers, with the judge's own reason
    // beside them.
    EXPECT_EQ(static_cast<int>(verdict.content), static_cast<int>(c.content)) << verdict.why;
    if (c.content == DeviceContent::fits) EXPECT_EQ(verdict.why, "");
    else EXPECT_NE(verdict.why.find(c.why), std::string::npos) << verdict.why;
}

INSTANTIATE_TEST_SUITE_P(Starts, DeviceJudge, ::testing::ValuesIn(judge_cases),
                         [](const ::testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

// The same judgement on what the field's own tools write.
struct ToolCase {
    const char* name;
    std::vector<std::string> argv;  // the image's path is appended
    std::uint64_t bytes;
    DeviceContent content;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class DeviceJudgeByTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(DeviceJudgeByTools, JudgesWhatTheToolsMake) {
    const ToolCase& c = GetParam();
    if (!qtest::have_program(c.argv[0])) GTEST_SKIP() << c.argv[0] << " is not installed here";
    qtest::ScratchDir scratch;
    const std::string image = scratch.path("made.img");
    // An empty file stretched to the wanted size reads as zeros, so the tool finds a blank medium
    // of exactly c.bytes.
    qtest::write_host_file(image, "");
    std::filesystem::resize_file(image, c.bytes);
    std::vector<std::string> argv = c.argv;
    argv.push_back(image);
    std::string out;
    ASSERT_EQ(qtest::run_command(argv, &out), 0) << out;
    std::string bytes = qtest::read_host_file(image).substr(0, zavhost::device_start_bytes);
    Bytes start(bytes.begin(), bytes.end());
    zavhost::DeviceVerdict verdict = zavhost::judge_device_start(start.data(), start.size(), c.bytes, 512);
    EXPECT_EQ(static_cast<int>(verdict.content), static_cast<int>(c.content)) << verdict.why;
}

// The FAT16 and FAT32 rows share one size, as do the FAT12 and ext2 rows, so only what the tool
// wrote can explain their different verdicts.
const ToolCase tool_cases[] = {
    {"MkfsFatDiskette", {"mkfs.fat", "-F", "12"}, diskette, DeviceContent::fits},
    {"MkfsFat16", {"mkfs.fat", "-F", "16"}, 64 * kib * kib, DeviceContent::fits},
    {"MkfsFat32", {"mkfs.fat", "-F", "32"}, 64 * kib * kib, DeviceContent::other_file_system},
    {"MkfsExt4", {"mkfs.ext4", "-q", "-F"}, 16 * kib * kib, DeviceContent::other_file_system},
    {"MkfsExt2", {"mkfs.ext2", "-q", "-F"}, diskette, DeviceContent::other_file_system},
};

INSTANTIATE_TEST_SUITE_P(Tools, DeviceJudgeByTools, ::testing::ValuesIn(tool_cases),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

// 1440 KB stays in kilobytes although it exceeds 1024; larger units get one decimal: 16000 / 1024
// = 15.625 reads 15.6 GB.
TEST(DeviceSizeText, ReadsAsPeopleSayIt) {
    EXPECT_EQ(zavhost::size_text(diskette), "1440 KB");
    EXPECT_EQ(zavhost::size_text(720 * kib), "720 KB");
    EXPECT_EQ(zavhost::size_text(32 * kib * kib), "32.0 MB");
    EXPECT_EQ(zavhost::size_text(16000ull * kib * kib), "15.6 GB");
}

}  // namespace
