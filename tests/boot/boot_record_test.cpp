// The boot record that KELPWARD.COM writes, and the demo loader, booted in
// QEMU: on every layout the host's formatter makes, on volumes made by
// another formatter, with ZAVLDR and CONFIG.SYS anywhere in the root, and
// with the failures a user can meet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "platform/host/boot/boot_code.h"

namespace {

using namespace boottest;
using qtest::pattern_bytes;
using qtest::read_host_file;
using qtest::write_host_file;

// A basic-type CONFIG.SYS as the program writes it, empty line included.
const char* const basic_config =
    "PAUSEONERROR=NO\r\n"
    "LIBPATH=.;\\ZAV\\DLL;\r\n"
    "SET PATH=\\ZAV\r\n"
    "SET DPATH=\\ZAV\r\n"
    "\r\n"
    "PROTSHELL=\\ZAV\\CMD.EXE\r\n"
    "MEMMAN=NOSWAP,PROTECT\r\n"
    "SET PROMPT=[$p]\r\n"
    "IOPL=YES\r\n"
    "\r\n"
    "IFS=\\ZAV\\HPFS.IFS /CACHE:64\r\n"
    "BASEDEV=DISK01.ADD\r\n"
    "DEVINFO=SCR,VGA,\\ZAV\\VTBL850.DCP\r\n"
    "DEVINFO=KBD,US,\\ZAV\\KEYBOARD.DCP\r\n"
    "COUNTRY=001,\\COUNTRY.SYS\r\n"
    "CODEPAGE=437,850\r\n"
    "SET KEYS=ON\r\n";

// Long enough to take several clusters of every layout below.
std::string long_config() {
    std::string text;
    for (int i = 1; i <= 180; ++i)
        text += "REM line " + std::to_string(i) + " of a configuration that spans clusters\r\n";
    return text + "SET KEYS=ON\r\n";
}

// A ZAVLDR of the given size whose first bytes jump to the real loader at
// its very end: it starts only when every sector came to its place.
std::string relocated_loader(const std::string& loader, std::size_t size) {
    std::size_t at = (size - loader.size()) / 512 * 512;
    std::string file = pattern_bytes(size, 7);
    unsigned segment = 0x1000 + static_cast<unsigned>(at / 16);
    const char jump[] = {'\xEA', 0, 0, static_cast<char>(segment & 0xFF), static_cast<char>(segment >> 8)};
    file.replace(0, sizeof jump, jump, sizeof jump);
    file.replace(at, loader.size(), loader);
    return file;
}

enum class Maker { host, mkfs };

struct VolumeCase {
    const char* name;
    Maker maker;
    std::uint64_t kib;
    Bus bus;
    const char* mkfs_options;  // for Maker::mkfs
    bool long_config;
    unsigned filler_kib;       // a file this large before ZAVLDR
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = missing_tools({"qemu-system-i386", "mcopy", "mmd", "mdel", "mkfs.fat", "fsck.fat"});
        if (!missing.empty()) GTEST_SKIP() << missing;
        loader_ = loader_bytes();
        if (loader_.empty()) GTEST_SKIP() << "the demo loader was not assembled (nasm missing?): " << ZAVLDR_BINARY;
    }

    std::string image() const { return dir_.path("disk.img"); }
    std::string serial() const { return dir_.path("serial.txt"); }

    // volume_kib: for mkfs.fat, a volume smaller than the image.
    std::string make_volume(Maker maker, std::uint64_t kib, const char* mkfs_options = "",
                            std::uint64_t volume_kib = 0) {
        std::string rc = make_sparse_file(image(), kib * 1024);
        if (!rc.empty()) return rc;
        if (maker == Maker::host) return host_format(image(), "ZAVTEST");
        std::vector<std::string> argv = {"mkfs.fat"};
        std::string options = mkfs_options;
        for (std::size_t start = 0; start < options.size();) {
            std::size_t end = options.find(' ', start);
            if (end == std::string::npos) end = options.size();
            if (end > start) argv.push_back(options.substr(start, end - start));
            start = end + 1;
        }
        argv.push_back(image());
        if (volume_kib > 0) argv.push_back(std::to_string(volume_kib));
        std::string out;
        return qtest::run_command(argv, &out) == 0 ? "" : "mkfs.fat failed: " + out;
    }

    // Files go in through mtools, in the order given, so that the tests
    // decide where in the root and on the volume ZAVLDR lands.
    std::string put(const std::string& name, const std::string& bytes, const std::string& target = "") {
        std::string host = dir_.path("put-" + name);
        write_host_file(host, bytes);
        return copy_in(image(), host, target.empty() ? "::" + name : target);
    }

    // Twenty small files first (and a large one where asked): ZAVLDR's
    // entry is then in the root's second sector and its clusters are not
    // the volume's first.
    std::string put_fillers(unsigned large_kib = 0) {
        std::vector<std::string> argv = {"mcopy", "-o", "-i", image()};
        if (large_kib > 0) {
            write_host_file(dir_.path("LARGE.DAT"), pattern_bytes(large_kib * 1024, 99));
            argv.push_back(dir_.path("LARGE.DAT"));
        }
        for (int i = 1; i <= 20; ++i) {
            std::string name = "NOTE" + std::to_string(i) + ".TXT";
            write_host_file(dir_.path(name), pattern_bytes(100 + 37 * i, i));
            argv.push_back(dir_.path(name));
        }
        argv.push_back("::");
        std::string out;
        return qtest::run_command(argv, &out, mtools_checked) == 0 ? "" : "mcopy failed: " + out;
    }

    // Sets the size field of a root entry, leaving its clusters as they are.
    void set_entry_size(const std::string& name11, std::uint32_t size) {
        std::uint64_t at = root_entry_offset(image(), name11);
        ASSERT_NE(at, 0u) << name11 << " is not in the root";
        std::string bytes = read_host_file(image());
        for (int i = 0; i < 4; ++i) bytes[at + 0x1C + i] = static_cast<char>(size >> (8 * i));
        write_host_file(image(), bytes);
    }

    // The clusters of a root file on a FAT12 diskette, from its FAT.
    std::vector<unsigned> fat12_chain_of(const std::string& name11) {
        std::vector<unsigned> chain;
        std::uint64_t entry = root_entry_offset(image(), name11);
        if (entry == 0) return chain;
        std::string bytes = read_host_file(image());
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        const unsigned char* fat = b + 512;
        for (unsigned c = b[entry + 0x1A] | b[entry + 0x1B] << 8; c >= 2 && c < 0xFF7 && chain.size() < 4096;) {
            chain.push_back(c);
            unsigned at = c * 3 / 2;
            unsigned v = fat[at] | fat[at + 1] << 8;
            c = c & 1 ? v >> 4 : v & 0xFFF;
        }
        return chain;
    }

    qtest::ScratchDir dir_{"zavboot"};
    std::string loader_;
};

class BootsFromVolume : public BootTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(BootsFromVolume, LoaderShowsEveryLineOfConfigSys) {
    const VolumeCase& c = GetParam();
    std::string config = c.long_config ? long_config() : basic_config;
    ASSERT_EQ(make_volume(c.maker, c.kib, c.mkfs_options), "");
    ASSERT_EQ(host_install_boot_code(image()), "");
    ASSERT_EQ(make_dir_in(image(), "::ZAV"), "");
    ASSERT_EQ(put_fillers(c.filler_kib), "");
    ASSERT_EQ(put("ZAVLDR", loader_), "");
    ASSERT_EQ(put("CONFIG.SYS", config), "");

    BootResult boot = boot_image(image(), c.bus, serial());
    EXPECT_EQ(check_shown_config(boot, text_lines(config)), "");
    EXPECT_EQ(boot.exit_status, exit_config_shown) << boot.command;
}

// The host's layouts: the standard diskettes, FAT16 hard disks with 16 heads
// below 504 MiB and 255 above, a hard disk small enough for FAT12; and
// volumes that mkfs.fat lays out otherwise. On the 600 MiB disk the BIOS
// translates to 32 heads, not the volume's 255: the files sit beyond the
// 32nd track, where the two geometries name different sectors.
const VolumeCase volume_cases[] = {
    {"HostDiskette1440", Maker::host, 1440, Bus::diskette, "", false, 0},
    {"HostDiskette720", Maker::host, 720, Bus::diskette, "", false, 0},
    {"HostDiskette2880", Maker::host, 2880, Bus::diskette, "", true, 0},
    {"HostHardDisk32MiB", Maker::host, 32 * 1024, Bus::hard_disk, "", true, 0},
    {"HostHardDisk600MiB", Maker::host, 600 * 1024, Bus::hard_disk, "", false, 3 * 1024},
    {"HostHardDiskFat12", Maker::host, 2 * 1024, Bus::hard_disk, "", true, 0},
    {"MkfsDiskette1440", Maker::mkfs, 1440, Bus::diskette, "-F 12", false, 0},
    {"MkfsHardDiskFat12", Maker::mkfs, 16 * 1024, Bus::hard_disk, "-F 12 -g 16/63", true, 0},
    {"MkfsHardDiskLargeClusters", Maker::mkfs, 256 * 1024, Bus::hard_disk, "-F 16 -s 64 -g 16/63", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Layouts, BootsFromVolume, ::testing::ValuesIn(volume_cases),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return info.param.name; });

// The template as it is, parameter block included, is a 1.44 MB diskette
// that a checker accepts and that boots: the formatter may rely on it.
TEST_F(BootTest, TemplateAloneMakesABootableDiskette) {
    std::string bytes(1440 * 1024, '\0');
    std::memcpy(bytes.data(), zavhost::boot_sector_template(), 512);
    const unsigned char fat_head[] = {0xF0, 0xFF, 0xFF};
    for (unsigned fat_sector : {1u, 10u}) std::memcpy(&bytes[fat_sector * 512], fat_head, sizeof fat_head);
    write_host_file(image(), bytes);
    std::string check;
    ASSERT_EQ(qtest::run_command({"fsck.fat", "-n", image()}, &check), 0) << check;

    ASSERT_EQ(put("ZAVLDR", loader_), "");
    ASSERT_EQ(put("CONFIG.SYS", basic_config), "");
    BootResult boot = boot_image(image(), Bus::diskette, serial());
    EXPECT_EQ(check_shown_config(boot, text_lines(basic_config)), "");
}

// The FAT12 cluster numbers whose entry straddles two FAT sectors.
bool straddles(unsigned cluster) { return cluster * 3 / 2 % 512 == 511; }

// A loader of 120 clusters laid into the holes of a diskette, through the
// FAT12 entry that straddles the FAT's first two sectors: only a loader
// whose every sector came to its place starts. CONFIG.SYS then runs across
// the entry that straddles the FAT's second and third sectors.
TEST_F(BootTest, FragmentedFilesAcrossFatSectorBordersAreRead) {
    ASSERT_EQ(make_volume(Maker::host, 1440), "");
    ASSERT_EQ(host_install_boot_code(image()), "");
    ASSERT_EQ(put("BIG.DAT", pattern_bytes(337 * 512, 3)), "");  // clusters 2 to 338
    for (int i = 1; i <= 40; ++i) ASSERT_EQ(put("S" + std::to_string(i), pattern_bytes(300, i)), "");
    for (int i = 1; i <= 40; i += 2) ASSERT_EQ(delete_in(image(), "::S" + std::to_string(i)), "");
    ASSERT_EQ(put("ZAVLDR", relocated_loader(loader_, 120 * 512)), "");
    ASSERT_EQ(put("BIG2.DAT", pattern_bytes(190 * 512, 5)), "");
    std::string config = long_config();
    ASSERT_EQ(put("CONFIG.SYS", config), "");

    for (const char* name : {"ZAVLDR     ", "CONFIG  SYS"}) {
        unsigned straddling = 0;
        for (unsigned c : fat12_chain_of(name)) straddling += straddles(c) ? 1 : 0;
        ASSERT_GT(straddling, 0u) << "no cluster of " << name << " has an entry across two FAT sectors";
    }
    std::vector<unsigned> chain = fat12_chain_of("ZAVLDR     ");
    ASSERT_EQ(chain.size(), 120u);
    unsigned pieces = 1;
    for (std::size_t i = 1; i < chain.size(); ++i) pieces += chain[i] != chain[i - 1] + 1 ? 1 : 0;
    ASSERT_GT(pieces, 10u) << "the loader did not land in the holes";

    BootResult boot = boot_image(image(), Bus::diskette, serial());
    EXPECT_EQ(check_shown_config(boot, text_lines(config)), "");
}

// 65535 bytes, the largest ZAVLDR, in two 32 KiB clusters of a hard disk.
TEST_F(BootTest, LargestLoaderStartsFromLargeClusters) {
    ASSERT_EQ(make_volume(Maker::mkfs, 256 * 1024, "-F 16 -s 64 -g 16/63"), "");
    ASSERT_EQ(host_install_boot_code(image()), "");
    ASSERT_EQ(put("ZAVLDR", relocated_loader(loader_, 65535)), "");
    ASSERT_EQ(put("CONFIG.SYS", basic_config), "");
    BootResult boot = boot_image(image(), Bus::hard_disk, serial());
    EXPECT_EQ(check_shown_config(boot, text_lines(basic_config)), "");
}

enum class Fault {
    no_loader,
    loader_is_directory,
    loader_in_subdirectory,
    loader_too_large,
    loader_chain_short,
    no_config,
    config_chain_short,
};

struct FailureCase {
    const char* name;
    Fault fault;
    Bus bus;
    const char* line;       // the one line that tells the user
    bool loader_starts;     // the loader's banner comes before it
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class BootFailure : public BootTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BootFailure, ShowsOneLineAndStops) {
    const FailureCase& c = GetParam();
    if (c.fault == Fault::loader_chain_short || c.fault == Fault::config_chain_short) {
        // A 1.44 MB FAT12 volume at the start of a 32 MiB disk: the cluster
        // numbers that end a chain then name sectors that the disk has, so
        // only the reader's own check stops at the early end.
        ASSERT_EQ(c.bus, Bus::hard_disk);
        ASSERT_EQ(make_volume(Maker::mkfs, 32 * 1024, "-F 12", 1440), "");
    } else {
        ASSERT_EQ(make_volume(Maker::host, c.bus == Bus::diskette ? 1440 : 32 * 1024), "");
    }
    ASSERT_EQ(host_install_boot_code(image()), "");
    switch (c.fault) {
    case Fault::no_loader:
        break;
    case Fault::loader_is_directory:
        ASSERT_EQ(make_dir_in(image(), "::ZAVLDR"), "");
        break;
    case Fault::loader_in_subdirectory:
        ASSERT_EQ(make_dir_in(image(), "::ZAV"), "");
        ASSERT_EQ(put("ZAVLDR", loader_, "::ZAV/ZAVLDR"), "");
        break;
    case Fault::loader_too_large:
        ASSERT_EQ(put("ZAVLDR", relocated_loader(loader_, 65536)), "");
        break;
    case Fault::loader_chain_short:
        // The entry claims one byte more than its one cluster holds: a
        // reader that took the end-of-chain mark for a cluster would read
        // one sector more and start the loader.
        ASSERT_EQ(put("ZAVLDR", loader_), "");
        set_entry_size("ZAVLDR     ", static_cast<unsigned char>(read_host_file(image())[0x0D]) * 512u + 1);
        break;
    case Fault::no_config:
    case Fault::config_chain_short:
        ASSERT_EQ(put("ZAVLDR", loader_), "");
        break;
    }
    if (c.fault != Fault::no_config) {
        ASSERT_EQ(put("CONFIG.SYS", basic_config), "");
        if (c.fault == Fault::config_chain_short) set_entry_size("CONFIG  SYS", 5000);
    }

    // A boot record that fails halts; the loader ends QEMU itself.
    BootResult boot = boot_image(image(), c.bus, serial(), c.loader_starts ? "" : c.line);
    ASSERT_TRUE(boot.started) << boot.command;
    std::string shown;
    for (const auto& l : boot.lines) shown += "  |" + l + "\n";
    EXPECT_FALSE(boot.timed_out) << "no \"" << c.line << "\" within the time; serial:\n" << shown;
    ASSERT_FALSE(boot.lines.empty()) << boot.command;
    EXPECT_EQ(boot.lines.back(), c.line) << shown;
    bool banner = false;
    for (const auto& l : boot.lines) banner = banner || l == loader_banner;
    EXPECT_EQ(banner, c.loader_starts) << shown;
    if (c.loader_starts) {
        EXPECT_EQ(boot.exit_status, exit_loader_failed) << shown;
    }
}

const FailureCase failure_cases[] = {
    {"NoLoaderOnDiskette", Fault::no_loader, Bus::diskette, "ZAV boot: no ZAVLDR", false},
    {"NoLoaderOnHardDisk", Fault::no_loader, Bus::hard_disk, "ZAV boot: no ZAVLDR", false},
    {"LoaderNameIsADirectory", Fault::loader_is_directory, Bus::diskette, "ZAV boot: no ZAVLDR", false},
    {"LoaderOnlyInASubdirectory", Fault::loader_in_subdirectory, Bus::diskette, "ZAV boot: no ZAVLDR", false},
    {"LoaderOf64KiB", Fault::loader_too_large, Bus::hard_disk, "ZAV boot: disk read error", false},
    {"LoaderChainEndsEarly", Fault::loader_chain_short, Bus::hard_disk, "ZAV boot: disk read error", false},
    {"NoConfigSys", Fault::no_config, Bus::diskette, "ZAVLDR: no CONFIG.SYS on the boot volume", true},
    {"ConfigChainEndsEarly", Fault::config_chain_short, Bus::hard_disk, "ZAVLDR: CONFIG.SYS is damaged", true},
};

INSTANTIATE_TEST_SUITE_P(Faults, BootFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
