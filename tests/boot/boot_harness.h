// Booting FAT images in QEMU and reading what the boot records and the
// loader said on the first serial port, and on the screen.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scratch.h"

namespace boottest {

// The tools missing for a boot test, as one sentence for GTEST_SKIP; empty
// when all are there.
std::string missing_tools(const std::vector<std::string>& names);

// For mtools: its own consistency checks on.
inline const std::map<std::string, std::string> mtools_checked = {{"MTOOLS_SKIP_CHECK", "0"}};

// The loader binary the build made (ZAVLDR), read whole; empty when absent.
std::string loader_bytes();

// Image preparation. Each returns an empty string on success, else what
// went wrong.
std::string make_sparse_file(const std::string& path, std::uint64_t bytes);
// The host's own formatter (the FORMAT.COM stand-in's path).
std::string host_format(const std::string& image, const std::string& label);
// KELPWARD.COM's path: the ZAV code around the volume's parameters, unless
// the boot code cannot start the volume; then *refusal says why (without
// refusal that is a failure) and the image is left alone.
std::string host_install_boot_code(const std::string& image, std::string* refusal = nullptr);
// mtools, on the image's root or a path in it ("::ZAVLDR", "::ZAV/X").
std::string copy_in(const std::string& image, const std::string& host_file, const std::string& target);
std::string make_dir_in(const std::string& image, const std::string& target);
std::string delete_in(const std::string& image, const std::string& target);

// Offset in the image of the root directory entry with the 11-byte name
// ("CONFIG  SYS"), from the volume's own parameter block; 0 when absent.
std::uint64_t root_entry_offset(const std::string& image, const std::string& name11);

enum class Bus { diskette, hard_disk };

struct BootOptions {
    bool exit_device = true;    // the isa-debug-exit device at 0xF4
    bool isa_486 = false;       // QEMU's ISA-only PC with a 486, not its PCI PC
    std::string stop_at_line;   // a serial line after which QEMU is stopped (a boot that halts)
    std::string key_at_line;    // a serial line at which Enter is pressed
    std::string screen_at_line; // a serial line after which the screen is read, then QEMU stopped
    std::string second_disk;    // an image for the first IDE disk besides a diskette; booted after it
    int timeout_seconds = 30;
};

struct BootResult {
    bool started = false;     // QEMU could be run at all
    bool timed_out = false;   // still running at the deadline
    bool stopped = false;     // killed once the awaited line came
    int exit_status = -1;     // QEMU's, when it ended by itself
    std::string command;      // the command line, for messages
    std::string serial;       // the raw bytes of the first serial port
    std::vector<std::string> lines;  // serial lines, CR and trailing blanks removed
    std::vector<std::string> screen; // 25 rows of the text screen, trailing blanks removed, when read
    std::string qemu_output;
    std::string trouble;      // what went wrong on the way (the monitor), if anything
};

// Boots the image headless. Ends when QEMU ends, when the options' lines
// have come, or after the timeout.
BootResult boot_image(const std::string& image, Bus bus, const std::string& serial_path, const BootOptions& options);
BootResult boot_image(const std::string& image, Bus bus, const std::string& serial_path,
                      const std::string& stop_at_line = "", int timeout_seconds = 30);

// Other firmware than QEMU's own PC, each a judge of the same boot: its
// COM1 bytes must be QEMU's, byte for byte. None has an exit device, so a
// boot runs until its last line and is stopped then.
enum class Judge { qemu, qemu_isa_486, bochs, dosbox };
std::string judge_name(Judge judge);
inline void PrintTo(Judge judge, std::ostream* os) { *os << judge_name(judge); }
// Why the judge cannot run on this machine, as one sentence; empty when it can.
std::string judge_missing(Judge judge);
// Boots the image under the judge until the serial line last_line has
// come (then stops it) or the timeout; files go to work_prefix + suffixes.
// A hard disk is given to Bochs and DOSBox as 16 heads of 63 sectors.
BootResult boot_under(Judge judge, const std::string& image, Bus bus, const std::string& work_prefix,
                      const std::string& last_line, int timeout_seconds = 30);

// The boot code of KELPWARD.COM's template around the image's own
// parameter block, hidden sectors and all: a volume made apart from the
// disk it goes onto, which the installer would see as a whole image.
std::string put_boot_code(const std::string& image);

// A disk of disk_bytes with the host's master boot record (the code zavimg
// mbr writes, then one active primary partition entry of the type, by CHS
// of 16 heads and 63 sectors a track and by LBA) and the volume image
// copied in at start_sector.
std::string make_partitioned_disk(const std::string& disk, std::uint64_t disk_bytes, const std::string& volume_image,
                                  std::uint32_t start_sector, std::uint8_t type);

// QEMU's exit statuses through isa-debug-exit.
inline constexpr int exit_all_present = 33;
inline constexpr int exit_loader_failed = 35;
inline constexpr int exit_files_missing = 37;
inline constexpr int exit_not_system = 39;

inline constexpr const char* loader_banner = "ZAV V2 loader";
inline constexpr const char* loader_end_line = "ZAVLDR: end of CONFIG.SYS, system halted";
inline constexpr const char* not_system_line = "ZAV boot: not a system disk";
inline constexpr const char* next_device_line = "Press a key to start from the next boot device";

// The lines of a CONFIG.SYS text (CR LF or LF ends), as the loader shows
// them: a tab as a blank.
std::vector<std::string> text_lines(const std::string& text);

// A file the boot system needs: its path from the root ("\ZAV\MOUSE.SYS")
// and the line of CONFIG.SYS that first names it (0: the loader's own two).
struct NamedFile {
    std::string path;
    unsigned line = 0;
};

// What the loader is to check, worked out here from the statements'
// rules: \ZAVKRNL and \ZAVLDR.MSG, then each file a statement names, once.
std::vector<NamedFile> named_files(const std::string& config_text);

// The loader's report for those files, when the ones in problems are
// missing or damaged (path -> "missing" or "damaged"): a line for each of
// them, then the summary.
std::vector<std::string> expected_report(const std::vector<NamedFile>& named,
                                         const std::map<std::string, std::string>& problems = {});

// Checks the serial lines: the banner, then exactly the expected CONFIG.SYS
// lines, the report lines and the loader's closing line, and nothing more.
// Empty when they match, else a report with the output.
std::string check_loader_output(const BootResult& boot, const std::vector<std::string>& config,
                                const std::vector<std::string>& report);

// The serial output and QEMU's command line, for a failure message.
std::string shown(const BootResult& boot);

// Every named file, as a small file of its own (directories made on the
// way), except those in skip.
std::string put_named_files(const std::string& image, const std::string& scratch_dir,
                            const std::vector<NamedFile>& named, const std::vector<std::string>& skip = {});

}  // namespace boottest
