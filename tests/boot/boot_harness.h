// Booting FAT images in QEMU and reading what the boot record and the
// loader said on the first serial port.
#pragma once

#include <cstdint>
#include <map>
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
// KELPWARD.COM's path: the template's code around the volume's parameters.
std::string host_install_boot_code(const std::string& image);
// mtools, on the image's root or a path in it ("::ZAVLDR", "::ZAV/X").
std::string copy_in(const std::string& image, const std::string& host_file, const std::string& target);
std::string make_dir_in(const std::string& image, const std::string& target);
std::string delete_in(const std::string& image, const std::string& target);

// Offset in the image of the root directory entry with the 11-byte name
// ("CONFIG  SYS"), from the volume's own parameter block; 0 when absent.
std::uint64_t root_entry_offset(const std::string& image, const std::string& name11);

enum class Bus { diskette, hard_disk };

struct BootResult {
    bool started = false;     // QEMU could be run at all
    bool timed_out = false;   // still running at the deadline
    bool stopped = false;     // killed once the awaited line came
    int exit_status = -1;     // QEMU's, when it ended by itself
    std::string command;      // the command line, for messages
    std::string serial;       // the raw bytes of the first serial port
    std::vector<std::string> lines;  // serial lines, CR and trailing blanks removed
    std::string qemu_output;
};

// Boots the image headless with the isa-debug-exit device. Ends when QEMU
// ends, when a serial line equals stop_at_line (a boot that halts does not
// end by itself), or after timeout_seconds.
BootResult boot_image(const std::string& image, Bus bus, const std::string& serial_path,
                      const std::string& stop_at_line = "", int timeout_seconds = 30);

// QEMU's exit status when the loader ends through isa-debug-exit.
inline constexpr int exit_config_shown = 33;
inline constexpr int exit_loader_failed = 35;

inline constexpr const char* loader_banner = "ZAV V2 loader";
inline constexpr const char* loader_end_line = "ZAVLDR: end of CONFIG.SYS, system halted";

// The lines of a CONFIG.SYS text (CR LF or LF ends), as the loader shows
// them.
std::vector<std::string> text_lines(const std::string& text);

// Checks the serial lines: the banner, then exactly the expected lines,
// then the loader's closing line. Empty when they match, else a report.
std::string check_shown_config(const BootResult& boot, const std::vector<std::string>& expected);

}  // namespace boottest
