// The boot records and the demo loader, booted in QEMU: the one KELPWARD.COM
// writes on every layout the host's formatter makes and on every volume of
// another formatter that it accepts, with ZAVLDR and CONFIG.SYS anywhere in
// the root; the loader's check of the files CONFIG.SYS names; the failures
// a user can meet; and the formatter's record, which starts nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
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
    bool fillers = true;       // twenty small files before ZAVLDR
    const char* refusal = nullptr;  // what KELPWARD says of a volume it refuses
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
        std::istringstream options(mkfs_options);
        for (std::string word; options >> word;) argv.push_back(word);
        argv.push_back(image());
        if (volume_kib > 0) argv.push_back(std::to_string(volume_kib));
        std::string out;
        return qtest::run_command(argv, &out) == 0 ? "" : "mkfs.fat failed: " + out;
    }

    // CONFIG.SYS and every file it names.
    std::string put_config(const std::string& config, const std::vector<std::string>& skip = {}) {
        std::string rc = put("CONFIG.SYS", config);
        return rc.empty() ? put_named_files(image(), dir_.dir(), named_files(config), skip) : rc;
    }

    // Boots and checks that the loader shows the whole CONFIG.SYS and finds
    // every file it names.
    void expect_all_present(const std::string& config, Bus bus) {
        BootResult boot = boot_image(image(), bus, serial());
        EXPECT_EQ(check_loader_output(boot, text_lines(config), expected_report(named_files(config))), "");
        EXPECT_EQ(boot.exit_status, exit_all_present) << shown(boot);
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

TEST_P(BootsFromVolume, KelpwardsRecordStartsTheLoaderWhichFindsEveryNamedFile) {
    const VolumeCase& c = GetParam();
    std::string config = c.long_config ? long_config() : basic_config;
    ASSERT_EQ(make_volume(c.maker, c.kib, c.mkfs_options), "");
    std::string refusal;
    const std::string before = read_host_file(image());
    ASSERT_EQ(host_install_boot_code(image(), &refusal), "");
    if (c.refusal != nullptr) {
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << "refusal: \"" << refusal << "\"";
        EXPECT_TRUE(read_host_file(image()) == before) << "a refused volume was written";
        return;
    }
    ASSERT_EQ(refusal, "") << "KELPWARD refuses a volume that should boot";
    ASSERT_EQ(make_dir_in(image(), "::ZAV"), "");
    if (c.fillers) {
        ASSERT_EQ(put_fillers(c.filler_kib), "");
    }
    ASSERT_EQ(put("ZAVLDR", loader_), "");
    ASSERT_EQ(put_config(config), "");
    expect_all_present(config, c.bus);
}

// The host's layouts: the standard diskettes, FAT16 hard disks with 16 heads
// below 504 MiB and 255 above, a hard disk small enough for FAT12; and
// volumes that mkfs.fat lays out otherwise: clusters of every size, one
// FAT, small and large roots, reserved sectors up to where the boot code's
// sums end, FAT16 on a diskette. On the 600 MiB disk the BIOS translates to
// 32 heads, not the volume's 255: the files sit beyond the 32nd track,
// where the two geometries name different sectors. The rest are volumes
// the boot code cannot read: KELPWARD.COM leaves them as they are.
const VolumeCase volume_cases[] = {
    {"HostDiskette1440", Maker::host, 1440, Bus::diskette, "", false, 0},
    {"HostDiskette720", Maker::host, 720, Bus::diskette, "", false, 0},
    {"HostDiskette2880", Maker::host, 2880, Bus::diskette, "", true, 0},
    {"HostHardDisk32MiB", Maker::host, 32 * 1024, Bus::hard_disk, "", true, 0},
    {"HostHardDisk600MiB", Maker::host, 600 * 1024, Bus::hard_disk, "", false, 3 * 1024},
    {"HostHardDiskFat12", Maker::host, 2 * 1024, Bus::hard_disk, "", true, 0},
    {"MkfsDiskette1440", Maker::mkfs, 1440, Bus::diskette, "-F 12", false, 0},
    {"MkfsDisketteClusters4KiB", Maker::mkfs, 1440, Bus::diskette, "-F 12 -s 8", true, 0},
    {"MkfsDisketteOneFat", Maker::mkfs, 1440, Bus::diskette, "-F 12 -f 1", true, 0},
    {"MkfsDisketteRootOf16", Maker::mkfs, 1440, Bus::diskette, "-F 12 -r 16", false, 0, false},
    {"MkfsDisketteRootOf1024", Maker::mkfs, 1440, Bus::diskette, "-F 12 -r 1024", false, 0},
    {"MkfsDisketteReserved8", Maker::mkfs, 1440, Bus::diskette, "-F 12 -R 8", false, 0},
    {"MkfsDisketteFat16", Maker::mkfs, 2880, Bus::diskette, "-F 16 -s 1", true, 0},
    {"MkfsHardDiskFat12", Maker::mkfs, 16 * 1024, Bus::hard_disk, "-F 12 -g 16/63", true, 0},
    {"MkfsHardDiskLargeClusters", Maker::mkfs, 256 * 1024, Bus::hard_disk, "-F 16 -s 64 -g 16/63", true, 0},
    {"MkfsHardDiskOneFatSmallClusters", Maker::mkfs, 32 * 1024, Bus::hard_disk, "-F 16 -f 1 -s 1 -r 2048 -g 16/63", true, 0},
    {"MkfsHardDiskReserved65000", Maker::mkfs, 64 * 1024, Bus::hard_disk, "-F 16 -R 65000 -g 16/63", false, 0},
    {"MkfsDisketteSectors1024", Maker::mkfs, 1440, Bus::diskette, "-S 1024", false, 0, true, "1024-byte sectors"},
    {"MkfsHardDiskSectors2048", Maker::mkfs, 64 * 1024, Bus::hard_disk, "-F 16 -S 2048", false, 0, true, "2048-byte sectors"},
    // The installer puts 0 where another formatter left hidden sectors on a whole image.
    {"MkfsDisketteHiddenSectors", Maker::mkfs, 1440, Bus::diskette, "-h 63", false, 0},
    {"MkfsHardDiskReserved65400", Maker::mkfs, 64 * 1024, Bus::hard_disk, "-F 16 -R 65400 -g 16/63", false, 0, true,
     "beyond sector 65535"},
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
    ASSERT_EQ(put_config(basic_config), "");
    expect_all_present(basic_config, Bus::diskette);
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
    ASSERT_EQ(put_config(config), "");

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

    expect_all_present(config, Bus::diskette);
}

// 65535 bytes, the largest ZAVLDR, in two 32 KiB clusters of a hard disk.
TEST_F(BootTest, LargestLoaderStartsFromLargeClusters) {
    ASSERT_EQ(make_volume(Maker::mkfs, 256 * 1024, "-F 16 -s 64 -g 16/63"), "");
    ASSERT_EQ(host_install_boot_code(image()), "");
    ASSERT_EQ(put("ZAVLDR", relocated_loader(loader_, 65535)), "");
    ASSERT_EQ(put_config(basic_config), "");
    expect_all_present(basic_config, Bus::hard_disk);
}

enum class Fault {
    no_loader,
    loader_is_directory,
    loader_in_subdirectory,
    loader_too_large,
    loader_chain_short,
    no_config,
    config_chain_short,
    too_many_names,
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
        // The entry claims one byte more than its clusters hold: a reader
        // that took the end-of-chain mark for a cluster would read one
        // sector more and start the loader.
        {
            ASSERT_EQ(put("ZAVLDR", loader_), "");
            const std::uint32_t cluster = static_cast<unsigned char>(read_host_file(image())[0x0D]) * 512u;
            const auto clusters = static_cast<std::uint32_t>((loader_.size() + cluster - 1) / cluster);
            set_entry_size("ZAVLDR     ", clusters * cluster + 1);
        }
        break;
    case Fault::no_config:
    case Fault::config_chain_short:
        ASSERT_EQ(put("ZAVLDR", loader_), "");
        break;
    case Fault::too_many_names: {
        // 127 files besides the loader's own two: one more than its table.
        ASSERT_EQ(put("ZAVLDR", loader_), "");
        std::string config;
        for (int i = 1; i <= 127; ++i) config += "DEVICE=\\ZAV\\D" + std::to_string(1000 + i) + ".SYS\r\n";
        ASSERT_EQ(put("CONFIG.SYS", config), "");
        break;
    }
    }
    if (c.fault != Fault::no_config && c.fault != Fault::too_many_names) {
        ASSERT_EQ(put("CONFIG.SYS", basic_config), "");
        if (c.fault == Fault::config_chain_short) set_entry_size("CONFIG  SYS", 5000);
    }

    // A boot record that fails halts; the loader ends QEMU itself.
    BootResult boot = boot_image(image(), c.bus, serial(), c.loader_starts ? "" : c.line);
    ASSERT_TRUE(boot.started) << boot.command;
    std::string listing;
    for (const auto& l : boot.lines) listing += "  |" + l + "\n";
    EXPECT_FALSE(boot.timed_out) << "no \"" << c.line << "\" within the time; serial:\n" << listing;
    ASSERT_FALSE(boot.lines.empty()) << boot.command;
    EXPECT_EQ(boot.lines.back(), c.line) << listing;
    bool banner = false;
    for (const auto& l : boot.lines) banner = banner || l == loader_banner;
    EXPECT_EQ(banner, c.loader_starts) << listing;
    if (c.loader_starts) {
        EXPECT_EQ(boot.exit_status, exit_loader_failed) << listing;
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
    {"ConfigNamesTooManyFiles", Fault::too_many_names, Bus::diskette, "ZAVLDR: CONFIG.SYS names too many files", true},
};

INSTANTIATE_TEST_SUITE_P(Faults, BootFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Every kind of statement that names a file, in the forms a hand-written
// CONFIG.SYS has them (lower case, drive letters, relative paths, a tab),
// and files missing, damaged and present in every way the loader tells
// apart: each counted once, each problem reported with its first line.
TEST_F(BootTest, LoaderReportsEachMissingAndDamagedFileOnce) {
    const std::string config =
        "device=\\zav\\lower.sys\r\n"                 // 1
        "DEVICE=A:\\ZAV\\DRIVE.SYS /X\r\n"           // 2
        "IFS=ZAV\\RELATIVE.IFS /CACHE:64\r\n"         // 3
        "PROTSHELL=\\ZAV\\GONE.EXE\r\n"               // 4
        "DEVICE=\\ZAV\\GONE.EXE\r\n"                  // 5: the same file again
        "SET RUNVANTREL=\\LONG.EXE\r\n"                // 6: size beyond its chain
        "SET ZAV_SHELL=\\SHORT.EXE\r\n"                // 7: chain beyond its size
        "SET USER_INI=\\ZAV\\EMPTY.INI\r\n"           // 8: no bytes, no cluster
        "SET SYSTEM_INI=\\ZAV\\SUBDIR\r\n"            // 9: a directory
        "DEVINFO=SCR,VGA,\\ZAV\\NODIR\\VIOTBL.DCP\r\n"  // 10: no such directory
        "COUNTRY=001,\\COUNTRY.SYS\r\n"                // 11
        "BASEDEV=BASE.ADD /V\r\n"                       // 12
        "SET VIO_X=DEVICE(ONE, TWO)\r\n"                // 13
        "REM DEVICE=\\ZAV\\REMARK.SYS\r\n"            // 14: no statement
        "DEVICE=\\ZAV\\TOOLONGNAME.SYS\r\n"           // 15: no 8.3 name
        "\tDEVICE=\\ZAV\\TABBED.SYS\r\n"             // 16
        "SET VIDEO_DEVICES=VIO_X\r\n"                   // 17: names no file
        "SET NOTHING=\\ZAV\\GONE.SYS\r\n"             // 18: nor does this
        "DEVICE=\\ZEROSIZE.SYS\r\n";                  // 19: no bytes, yet a cluster
    const std::vector<NamedFile> named = named_files(config);
    ASSERT_EQ(named.size(), 18u) << "the test's own reading of the statements";

    ASSERT_EQ(make_volume(Maker::host, 1440), "");
    ASSERT_EQ(host_install_boot_code(image()), "");
    ASSERT_EQ(put("ZAVLDR", loader_), "");
    ASSERT_EQ(put("CONFIG.SYS", config), "");
    ASSERT_EQ(put_named_files(image(), dir_.dir(), named,
                              {"\\ZAVLDR.MSG", "\\ZAV\\GONE.EXE", "\\LONG.EXE", "\\SHORT.EXE", "\\ZAV\\EMPTY.INI",
                               "\\ZAV\\SUBDIR", "\\ZAV\\NODIR\\VIOTBL.DCP", "\\ZAV\\BASE.ADD",
                               "\\ZAV\\DLL\\TWO.DLL", "\\ZAV\\TOOLONGNAME.SYS", "\\ZEROSIZE.SYS"}),
              "");
    ASSERT_EQ(put("EMPTY.INI", "", "::ZAV/EMPTY.INI"), "");
    ASSERT_EQ(make_dir_in(image(), "::ZAV/SUBDIR"), "");
    ASSERT_EQ(put("LONG.EXE", pattern_bytes(1000, 1)), "");   // two clusters
    ASSERT_EQ(put("SHORT.EXE", pattern_bytes(3000, 2)), "");  // six clusters
    ASSERT_EQ(put("ZEROSIZE.SYS", pattern_bytes(100, 3)), "");
    set_entry_size("LONG    EXE", 2000);
    set_entry_size("SHORT   EXE", 600);
    set_entry_size("ZEROSIZESYS", 0);

    const std::map<std::string, std::string> problems = {
        {"\\ZAVLDR.MSG", "missing"},         {"\\ZAV\\GONE.EXE", "missing"},
        {"\\LONG.EXE", "damaged"},           {"\\SHORT.EXE", "damaged"},
        {"\\ZAV\\SUBDIR", "missing"},        {"\\ZAV\\NODIR\\VIOTBL.DCP", "missing"},
        {"\\ZAV\\BASE.ADD", "missing"},      {"\\ZAV\\DLL\\TWO.DLL", "missing"},
        {"\\ZAV\\TOOLONGNAME.SYS", "missing"}, {"\\ZEROSIZE.SYS", "damaged"},
    };
    const std::vector<std::string> report = expected_report(named, problems);
    ASSERT_EQ(report.back(), "ZAVLDR: 18 files named, 7 missing, 3 damaged");
    BootResult boot = boot_image(image(), Bus::diskette, serial());
    EXPECT_EQ(check_loader_output(boot, text_lines(config), report), "");
    EXPECT_EQ(boot.exit_status, exit_files_missing) << shown(boot);
}

// More missing files than the screen has rows: the screen keeps the
// loader's name, the first files, a count of the rest, the summary and the
// halt line; COM1 has them all.
TEST_F(BootTest, ScreenKeepsTheVerdictWhenTooManyFilesAreMissing) {
    std::string config;
    for (int i = 1; i <= 30; ++i) config += "DEVICE=\\ZAV\\D" + std::to_string(100 + i) + ".SYS\r\n";
    const std::vector<NamedFile> named = named_files(config);
    std::map<std::string, std::string> problems;
    std::vector<std::string> skip;
    for (std::size_t i = 2; i < named.size(); ++i) {
        problems[named[i].path] = "missing";
        skip.push_back(named[i].path);
    }
    ASSERT_EQ(make_volume(Maker::host, 1440), "");
    ASSERT_EQ(host_install_boot_code(image()), "");
    ASSERT_EQ(put("ZAVLDR", loader_), "");
    ASSERT_EQ(put("CONFIG.SYS", config), "");
    ASSERT_EQ(put_named_files(image(), dir_.dir(), named, skip), "");
    const std::vector<std::string> report = expected_report(named, problems);

    BootOptions options;
    options.exit_device = false;
    options.screen_at_line = loader_end_line;
    BootResult boot = boot_image(image(), Bus::diskette, serial(), options);
    EXPECT_EQ(check_loader_output(boot, text_lines(config), report), "");
    ASSERT_EQ(boot.screen.size(), 25u) << shown(boot);
    std::vector<std::string> wanted = {loader_banner};
    wanted.insert(wanted.end(), report.begin(), report.begin() + 20);
    wanted.push_back("... and 10 more");
    wanted.push_back(report.back());
    wanted.push_back(loader_end_line);
    wanted.push_back("");
    EXPECT_EQ(boot.screen, wanted) << shown(boot);
}

// What the formatter writes starts nothing, on a diskette and on a hard
// disk alike, even with the loader and its files in place.
TEST_F(BootTest, FormattedVolumeIsNotASystemDisk) {
    for (Bus bus : {Bus::diskette, Bus::hard_disk}) {
        ASSERT_EQ(make_volume(Maker::host, bus == Bus::diskette ? 1440 : 32 * 1024), "");
        ASSERT_EQ(put("ZAVLDR", loader_), "");
        ASSERT_EQ(put_config(basic_config), "");
        BootResult boot = boot_image(image(), bus, serial());
        EXPECT_EQ(boot.lines, std::vector<std::string>{not_system_line}) << shown(boot);
        EXPECT_EQ(boot.exit_status, exit_not_system) << shown(boot);
    }
}

// Without the exit device the record does what it does on a real PC: it
// waits for a key and hands the boot on, here to a system hard disk.
TEST_F(BootTest, NonSystemDisketteHandsTheBootOnAfterAKey) {
    const std::string disk = dir_.path("system.img");
    ASSERT_EQ(make_sparse_file(disk, 32 * 1024 * 1024), "");
    ASSERT_EQ(host_format(disk, "SYSTEM"), "");
    ASSERT_EQ(host_install_boot_code(disk), "");
    std::string host_loader = dir_.path("loader.bin");
    write_host_file(host_loader, loader_);
    ASSERT_EQ(copy_in(disk, host_loader, "::ZAVLDR"), "");
    std::string host_config = dir_.path("config.txt");
    write_host_file(host_config, basic_config);
    ASSERT_EQ(copy_in(disk, host_config, "::CONFIG.SYS"), "");
    ASSERT_EQ(put_named_files(disk, dir_.dir(), named_files(basic_config)), "");
    ASSERT_EQ(make_volume(Maker::host, 1440), "");

    BootOptions options;
    options.exit_device = false;
    options.second_disk = disk;
    options.key_at_line = next_device_line;
    options.stop_at_line = loader_end_line;
    BootResult boot = boot_image(image(), Bus::diskette, serial(), options);
    ASSERT_GE(boot.lines.size(), 2u) << shown(boot);
    EXPECT_EQ(boot.lines[0], not_system_line) << shown(boot);
    EXPECT_EQ(boot.lines[1], next_device_line) << shown(boot);
    BootResult from_disk = boot;
    from_disk.lines.erase(from_disk.lines.begin(), from_disk.lines.begin() + 2);
    EXPECT_EQ(check_loader_output(from_disk, text_lines(basic_config), expected_report(named_files(basic_config))), "");
}

}  // namespace
