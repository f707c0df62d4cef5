// The demo machine: a complete, invented ZAV V2 running system laid out as a
// machine folder for the ZAV host, with its installation tree, the two
// installation diskettes, a blank target diskette and a hard disk.
//
// Every file's bytes come from a deterministic generator keyed on the file's
// path, so a test can ask for the same bytes again and compare.
//
// The folder, after make_demo_machine:
//
//   machine.ini        the machine file (ZAV_MACHINE names it)
//   system/            drive C: the running system (boot drive), or
//   system.img         the same as a FAT16 image (SystemDrive::image)
//   install/           drive D: the installation tree, \INSTALL\DISK_0 and \INSTALL\DISK_1
//   disk0.img          installation diskette labelled "DISK 0"
//   disk1.img          installation diskette labelled "DISK 1"
//   target.img         the target diskette: 1.44 MB, all zero
//   harddisk.img       drive E: a fixed disk (see HardDisk)
//
// Drive A: is removable, holds target.img and cycles (F12) through
// disk0.img, disk1.img and target.img.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zavdemo {

enum class Firmware {
    basic,     // CLOCK01/KBD01/SCREEN01 machine class
    advanced,  // the firmware list \ZAV\KRELM.SYS and the "02" drivers
};

// The running system's CONFIG.SYS.
enum class RunningConfig {
    standard,      // POINTDD.SYS and MOUSE.SYS for the pointing device
    serial_mouse,  // a PCLOGIC.SYS SERIAL=COM1 pointing device instead
};

// What drive E: holds before a run.
enum class HardDisk {
    with_data,  // a FAT16 volume labelled WORKDISK with files: the format warning shows
    empty,      // a FAT16 volume with nothing on it: used as it is, no format
    blank,      // all zero: formatted without a warning
    none,       // no drive E: at all
};

// What drive C:, the running system, is.
enum class SystemDrive {
    folder,  // the host folder system/
    image,   // a FAT16 image system.img holding the same files
};

struct DemoOptions {
    Firmware firmware = Firmware::basic;
    SystemDrive system_drive = SystemDrive::folder;
    unsigned system_image_kib = 8 * 1024;
    RunningConfig config = RunningConfig::standard;
    HardDisk hard_disk = HardDisk::with_data;
    unsigned hard_disk_kib = 32 * 1024;
    std::string colours = "0x1F";  // white on blue
    // The loader copied to \ZAVLDR; empty = the boot engineer's build
    // output (demo_loader_path()). A missing file gives a plain stand-in.
    std::string loader_path;
    // Further files of \ZAV that the firmware list names after its own
    // (FX00001.BIN and on), each extra_file_bytes long: a running system
    // with thousands of files, for the benchmarks.
    unsigned extra_firmware_files = 0;
    std::size_t extra_file_bytes = 2048;
};

// A file of one medium: its path from the medium's root with backslashes
// ("ZAV\\DLL\\ZVKERNL.DLL") and its bytes.
struct DemoFile {
    std::string path;
    std::string bytes;
};

// Host folder and image names inside the machine folder.
inline constexpr const char* system_folder = "system";
inline constexpr const char* system_image = "system.img";
inline constexpr const char* install_folder = "install";
inline constexpr const char* disk0_image = "disk0.img";
inline constexpr const char* disk1_image = "disk1.img";
inline constexpr const char* target_image = "target.img";
inline constexpr const char* hard_disk_image = "harddisk.img";
inline constexpr const char* machine_file = "machine.ini";

inline constexpr unsigned diskette_kib = 1440;

// The loader binary the build produces (empty when the build knows none).
std::string demo_loader_path();
// Whether \ZAVLDR will be the real loader for these options.
bool demo_loader_present(const DemoOptions& options);

// The name of the n-th extra file (from 1) that the firmware list names.
std::string demo_extra_file_name(unsigned n);

// The files of drive C:, in the order they are written.
std::vector<DemoFile> demo_system_files(const DemoOptions& options);
// The files of drive D: (all under INSTALL\).
std::vector<DemoFile> demo_install_files();
// The files of installation diskette 0 or 1 (their roots).
std::vector<DemoFile> demo_diskette_files(int disk);
// The files put on drive E: for HardDisk::with_data.
std::vector<DemoFile> demo_hard_disk_files();

// The bytes that the generator gives a file of that name; the same call
// always gives the same bytes.
std::string demo_blob(const std::string& name, std::size_t size);

std::string demo_running_config(RunningConfig config);
std::string demo_install_config();
std::string demo_machine_ini(const DemoOptions& options);

// Writes the whole machine into dir (made when missing; the demo's own
// files and folders in it are replaced). Images go through the host's FAT
// engine. On failure, false and a one-line reason.
bool make_demo_machine(const std::string& dir, const DemoOptions& options, std::string* error);

}  // namespace zavdemo
