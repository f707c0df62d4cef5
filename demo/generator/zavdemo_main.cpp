// zavdemo OUTDIR [--firmware=basic|advanced] [--serial-mouse] [--hard-disk=data|empty|blank|none]
//                [--system=folder|image] [--force]
// Writes the demo machine into OUTDIR.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "demo/generator/demo_machine.h"

namespace {

// Turns the command line into a DemoOptions and hands it to make_demo_machine, which does the
// writing. Control runs straight down main: help and version first, then the options, then a look
// at what OUTDIR already holds, then the choice of loader, and only then the write. The helpers
// before main only compute text or report; none of them changes a file. The exit statuses listed
// at the end of this usage text are a contract that the returns below must keep.
const char* const usage_text =
    "usage: zavdemo OUTDIR [--firmware=basic|advanced] [--serial-mouse]\n"
    "                      [--hard-disk=data|empty|blank|none] [--system=folder|image] [--force]\n"
    "       zavdemo --help | --version\n"
    "\n"
    "Writes the QUARNDEL demo machine into OUTDIR: OUTDIR/machine.ini, the running\n"
    "system (C:), an installation tree (D:), two installation diskettes and a blank\n"
    "target diskette for drive A:, and a fixed disk E:. Run it with\n"
    "  ZAV_MACHINE=OUTDIR/machine.ini quarndel TYPE=VTS 'SOURCE=D:\\INSTALL'\n"
    "\n"
    "  --firmware=advanced  the machine reports the advanced firmware (default basic)\n"
    "  --serial-mouse       the running CONFIG.SYS names a serial mouse\n"
    "  --hard-disk=KIND     E: holds data (default: the format warning), is empty,\n"
    "                       blank (all zero: the warning too), or is left out (none)\n"
    "  --system=image       the running system C: is a FAT16 image, not a folder\n"
    "  --force              write over a machine OUTDIR holds already (its machine\n"
    "                       file and media); without it such a folder is refused\n"
    "\n"
    "Exit status: 0 done, 1 the machine could not be written, 2 a usage error.\n";

// What is wrong in one line, and where the usage is.
int usage_error(const std::string& message) {
    // Returns the exit status as well as printing, so that main can leave with a single return
    // statement.
    std::fprintf(stderr, "zavdemo: %s\nTry 'zavdemo --help'.\n", message.c_str());
    return 2;
}

// An installed zavdemo finds the demo loader installed beside it
// (PREFIX/bin and PREFIX/share/quarndel); a build uses the build's.
std::string installed_loader() {
    // An empty result is not an error: it leaves loader_path empty, which selects the build's
    // loader. For a program at /usr/bin/zavdemo, dropping two path components gives /usr, so the
    // file looked for is /usr/share/quarndel/ZAVLDR.
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    std::filesystem::path loader = self.parent_path().parent_path() / "share" / "quarndel" / "ZAVLDR";
    return std::filesystem::is_regular_file(loader, ec) ? loader.string() : "";
}

// What of a machine the folder holds already: its machine file and media,
// which the demo would write over (a target diskette the user made, say).
std::string machine_already_there(const std::string& dir) {
    std::string found;
    // Only these names count, so a folder holding unrelated files is accepted. A name added to the
    // machine's layout has to be added here too, or it would be overwritten without --force.
    for (const char* name : {zavdemo::machine_file, zavdemo::system_folder, zavdemo::system_image,
                             zavdemo::install_folder, zavdemo::disk0_image, zavdemo::disk1_image,
                             zavdemo::target_image, zavdemo::hard_disk_image}) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link still counts as present. A
        // lookup that fails for another reason, such as a denied permission, does not yield
        // not_found either and is reported as held. A missing OUTDIR gives not_found for each
        // name, hence an empty list.
        if (std::filesystem::symlink_status(std::filesystem::path(dir) / name, ec).type() !=
            std::filesystem::file_type::not_found)
            found += (found.empty() ? "" : ", ") + std::string(name);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    // Fields without an option below, such as the image sizes and the colours, keep their
    // defaults.
    zavdemo::DemoOptions options;
    std::string dir;
    bool force = false;
    // A separate pass, so that --help or --version wins wherever it stands, even after an argument
    // the next loop would reject.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("zavdemo (QUARNDEL) %s\n", QUARNDEL_VERSION);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Exact matches come before the prefix test, which therefore sees only bad values:
        // --firmware=fast reports "not a value of --firmware: fast". A repeated option takes its
        // last value. An OUTDIR beginning with a dash has to be given as ./-name.
        if (a == "--firmware=basic") options.firmware = zavdemo::Firmware::basic;
        else if (a == "--firmware=advanced") options.firmware = zavdemo::Firmware::advanced;
        else if (a == "--serial-mouse") options.config = zavdemo::RunningConfig::serial_mouse;
        else if (a == "--hard-disk=data") options.hard_disk = zavdemo::HardDisk::with_data;
        else if (a == "--hard-disk=empty") options.hard_disk = zavdemo::HardDisk::empty;
        else if (a == "--hard-disk=blank") options.hard_disk = zavdemo::HardDisk::blank;
        else if (a == "--hard-disk=none") options.hard_disk = zavdemo::HardDisk::none;
        else if (a == "--system=folder") options.system_drive = zavdemo::SystemDrive::folder;
        else if (a == "--system=image") options.system_drive = zavdemo::SystemDrive::image;
        else if (a == "--force") force = true;
        else if (a.rfind("--firmware=", 0) == 0 || a.rfind("--hard-disk=", 0) == 0 ||
                 a.rfind("--system=", 0) == 0)
            return usage_error("not a value of " + a.substr(0, a.find('=')) + ": " + a.substr(a.find('=') + 1));
        else if (!a.empty() && a[0] == '-') return usage_error("unknown option " + a);
        else if (a.empty()) return usage_error("an empty OUTDIR");
        else if (!dir.empty()) return usage_error("one OUTDIR only, not " + dir + " and " + a);
        else dir = a;
    }
    if (dir.empty()) return usage_error("no OUTDIR given");
    // This has to precede make_demo_machine, which replaces the demo's files in the folder.
    if (std::string there = machine_already_there(dir); !there.empty() && !force) {
        std::fprintf(stderr,
                     "zavdemo: %s already holds a machine (%s); nothing was written (--force writes the demo "
                     "machine over it)\n",
                     dir.c_str(), there.c_str());
        return 1;
    }
    options.loader_path = installed_loader();

    std::string error;
    if (!zavdemo::make_demo_machine(dir, options, &error)) {
        std::fprintf(stderr, "zavdemo: %s\n", error.c_str());
        return 1;
    }
    // A missing loader is only a note on stderr; the machine has been written and the status stays
    // 0.
    if (!zavdemo::demo_loader_present(options)) {
        std::string loader = options.loader_path.empty() ? zavdemo::demo_loader_path() : options.loader_path;
        std::fprintf(stderr,
                     "zavdemo: note: the demo loader is not built (%s); \\ZAVLDR is a plain text stand-in "
                     "and a diskette made from this machine will not start\n",
                     loader.empty() ? "no path known" : loader.c_str());
    }
    std::printf("zavdemo: demo machine in %s (machine file %s/%s)\n", dir.c_str(), dir.c_str(),
                zavdemo::machine_file);
    return 0;
}
