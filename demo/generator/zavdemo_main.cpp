// zavdemo OUTDIR [--firmware=basic|advanced] [--serial-mouse] [--hard-disk=data|empty|blank|none]
//                [--system=folder|image]
// Writes the demo machine into OUTDIR.
#include <cstdio>
#include <cstring>
#include <string>

#include "demo/generator/demo_machine.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: zavdemo OUTDIR [--firmware=basic|advanced] [--serial-mouse]\n"
                 "                      [--hard-disk=data|empty|blank|none] [--system=folder|image]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zavdemo::DemoOptions options;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--firmware=basic") options.firmware = zavdemo::Firmware::basic;
        else if (a == "--firmware=advanced") options.firmware = zavdemo::Firmware::advanced;
        else if (a == "--serial-mouse") options.config = zavdemo::RunningConfig::serial_mouse;
        else if (a == "--hard-disk=data") options.hard_disk = zavdemo::HardDisk::with_data;
        else if (a == "--hard-disk=empty") options.hard_disk = zavdemo::HardDisk::empty;
        else if (a == "--hard-disk=blank") options.hard_disk = zavdemo::HardDisk::blank;
        else if (a == "--hard-disk=none") options.hard_disk = zavdemo::HardDisk::none;
        else if (a == "--system=folder") options.system_drive = zavdemo::SystemDrive::folder;
        else if (a == "--system=image") options.system_drive = zavdemo::SystemDrive::image;
        else if (!a.empty() && a[0] != '-' && dir.empty()) dir = a;
        else return usage();
    }
    if (dir.empty()) return usage();

    std::string error;
    if (!zavdemo::make_demo_machine(dir, options, &error)) {
        std::fprintf(stderr, "zavdemo: %s\n", error.c_str());
        return 1;
    }
    if (!zavdemo::demo_loader_present(options))
        std::fprintf(stderr,
                     "zavdemo: note: the demo loader is not built (%s); \\ZAVLDR is a plain text stand-in "
                     "and a diskette made from this machine will not start\n",
                     zavdemo::demo_loader_path().empty() ? "no path known" : zavdemo::demo_loader_path().c_str());
    std::printf("zavdemo: demo machine in %s (machine file %s/%s)\n", dir.c_str(), dir.c_str(),
                zavdemo::machine_file);
    return 0;
}
