/*
 * Makes a demo machine in a host folder: the running system on drive C:, an installation tree, two
 * installation diskettes, a blank target diskette, perhaps a second hard disk, and the machine
 * file that names them. Lists of files are first built in memory as backslash paths with their
 * bytes, then written either as a host folder or into a formatted FAT image. Contents and sizes
 * derive from file names and options, so equal options with the same loader file give the same
 * bytes. make_demo_machine drives it all: it clears the earlier machine, writes the media and
 * finishes with the machine file. Host-side steps report through one Failure object, and the first
 * failure ends the work.
 */
#include "demo/generator/demo_machine.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "install/library_set.h"
#include "platform/host/media/medium.h"
#include "platform/host/services/text.h"

#ifndef ZAVDEMO_LOADER_PATH
#define ZAVDEMO_LOADER_PATH ""
#endif

namespace zavdemo {

namespace fs = std::filesystem;

namespace {

// Ends the lines of the generated files that lie on the media; the machine file, which stays on
// the host, uses a plain newline instead.
constexpr const char* crlf = "\r\n";

// The hash seeds a Stream, and a xorshift state of 0 would give nothing but zeros, so 0 becomes 1.
// Characters are taken as unsigned: a signed char above 127 would be sign-extended and give
// another seed on another platform.
std::uint64_t name_seed(const std::string& name) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h != 0 ? h : 1;
}

// xorshift64*: the same name always gives the same stream.
struct Stream {
    // Never 0: name_seed excludes it at the start, and each xorshift step is reversible, so no
    // other state leads to 0.
    std::uint64_t state;
    explicit Stream(const std::string& name) : state(name_seed(name)) {}
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The multiplication scrambles the returned value only; the state itself stays the plain
        // xorshift one.
        return state * 2685821657736338717ull;
    }
};

// Sizes spread over a range, fixed per name.
std::size_t size_for(const std::string& name, std::size_t low, std::size_t spread) {
    // The result lies between low and low + spread - 1, so size_for(name, 1500, 2500) gives 1500
    // to 3999; spread must not be 0. The "size:" prefix makes this a different hash from the one
    // that seeds the contents of the same name.
    return low + static_cast<std::size_t>(name_seed("size:" + name) % spread);
}

std::string lines_to_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + crlf;
    return text;
}

// Text of about `size` bytes: the head lines, then numbered filler lines
// made from the name's stream.
std::string padded_text(const std::string& name, std::vector<std::string> head, std::size_t size,
                        const char* filler_format) {
    std::string text = lines_to_text(head);
    Stream s(name);
    unsigned n = 1;
    // The size is tested before a line is added, so the text may pass it by less than one filler
    // line, and a head already that long gets no filler. The line limit bounds the loop whatever
    // size is asked for.
    while (text.size() < size && n < 100000) {
        char line[96];
        // The format gets the line number first and then a value from 0 to 99999, so it may use at
        // most these two, both unsigned. A line longer than 95 characters is cut, not written past
        // the buffer.
        std::snprintf(line, sizeof line, filler_format, n, static_cast<unsigned>(s.next() % 100000u));
        text += line;
        text += crlf;
        ++n;
    }
    return text;
}

// Keeps the first appearance of each name, in the order of the set. A name listed twice there
// would otherwise put two files of the same path into the system's file list.
std::vector<std::string> common_library_names() {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < library_set_size; ++i)
        if (seen.insert(library_set[i].name).second) names.push_back(library_set[i].name);
    return names;
}

// Blank lines, leading blanks and trailing descriptions are part of the sample: a reader of the
// list has to pick out the first word of a line and pass over the empty ones.
const char* const firmware_list_lines[] = {
    "FWBUS01.BIN  bus and slot tables of the advanced firmware",
    "",
    "FWDSK01.BIN  disk service patch",
    "   FWVID01.BIN   video service patch",
};
// The names in the list above, kept in step by hand: demo_system_files writes a file in \ZAV for
// each of these, so a name added only to the list would have no file behind it.
const char* const firmware_listed_files[] = {"FWBUS01.BIN", "FWDSK01.BIN", "FWVID01.BIN"};

void add(std::vector<DemoFile>* files, const std::string& path, std::string bytes) {
    files->push_back(DemoFile{path, std::move(bytes)});
}

// The contents depend on the last name and the size, not on the folder: KEYBOARD.DCP in \ZAV and
// on diskette 1, both 21856 bytes, are identical byte for byte.
void add_blob(std::vector<DemoFile>* files, const std::string& path, std::size_t size) {
    std::string name = path.substr(path.find_last_of('\\') + 1);  // the whole path when it has no backslash
    add(files, path, demo_blob(name, size));
}

// The loader file the options name, or the build's.
std::string loader_file(const DemoOptions& options) {
    return options.loader_path.empty() ? demo_loader_path() : options.loader_path;
}

// A path that is empty or cannot be opened is not an error: the machine is still made, with the
// text below as its ZAVLDR. Callers who need a real loader can ask demo_loader_present, which
// looks at the same path.
std::string loader_bytes(const DemoOptions& options) {
    std::string path = loader_file(options);
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            return s.str();
        }
    }
    // Not a loader: a diskette made with it does not start.
    return lines_to_text({"ZAVLDR stand-in: the demo loader was not built (target zavldr).",
                          "A diskette made from this machine carries this text in place of the loader",
                          "and does not start the system."});
}

std::string zavldr_messages() {
    return lines_to_text({
        "ZVL0001: ZAV V2 loader",
        "ZVL0002: Loading the ZAV kernel...",
        "ZVL0003: The file \\ZAVKRNL cannot be found.",
        "ZVL0004: The file \\ZAVKRNL cannot be read.",
        "ZVL0005: The system cannot be started from this disk.",
        "ZVL0006: Remove the diskette and press any key to restart.",
        "ZVL0007: Not enough memory to start the system.",
    });
}

std::string user_profile() {
    return padded_text("QDL_USER.INI",
                       {"; ZAV V2 desktop profile of the user", "[Desktop]", "Background=0x1F", "Font=System 10",
                        "Iconview=Flowed", "", "[Windows]"},
                       6000, "Window%u=%u,120,80,400,300");
}

std::string system_profile() {
    return padded_text("QDL_SYS.INI",
                       {"; ZAV V2 desktop profile of the system", "[Presentation]", "Display=VGA",
                        "Printer=None", "Spooler=Off", "", "[Devices]"},
                       3500, "Device%u=Port %u");
}

std::string message_file() {
    return padded_text("MRV001.MSG", {"MRV V2.0 system messages, table 001"}, 11000,
                       "MRV%04u: system message text, variant %u.");
}

std::string yrk_resource() {
    return lines_to_text({"; YRK video ring resources", "MODE 80x25 TEXT", "MODE 640x480x16 GRAPHICS",
                          "MODE 800x600x16 GRAPHICS", "PALETTE STANDARD 16"});
}

std::string firmware_list(const DemoOptions& options) {
    std::vector<std::string> lines(std::begin(firmware_list_lines), std::end(firmware_list_lines));
    // Numbers run from 1 as in demo_system_files, which makes a file for each of these names; the
    // two loops must cover the same range.
    for (unsigned n = 1; n <= options.extra_firmware_files; ++n) lines.push_back(demo_extra_file_name(n));
    return lines_to_text(lines);
}

}  // namespace

std::string demo_loader_path() { return ZAVDEMO_LOADER_PATH; }

std::string demo_extra_file_name(unsigned n) {
    char name[16];
    // The remainder keeps the number at five digits, so the name is 11 characters, fits the buffer
    // and stays within 8.3. Names differ for n from 0 to 99999; 100001 gives FX00001.BIN again.
    std::snprintf(name, sizeof name, "FX%05u.BIN", n % 100000);
    return name;
}

bool demo_loader_present(const DemoOptions& options) {
    std::string path = loader_file(options);
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined counts as no loader instead of
    // throwing.
    return !path.empty() && fs::is_regular_file(path, ec);
}

// A readable header, closed by the DOS end-of-file character, then bytes from the name's stream up
// to exactly size. The header takes 37 bytes plus the name; a smaller size cuts it, and size 0
// gives an empty file.
std::string demo_blob(const std::string& name, std::size_t size) {
    std::string bytes = "ZX";
    bytes += "ZAV V2 ";
    bytes += name;
    bytes += crlf;
    bytes += "Invented demo contents.";
    bytes += crlf;
    bytes += '\x1A';
    Stream s(name);
    std::size_t at = bytes.size();
    // Room for the header is kept even when size is smaller, in which case the loop does not run
    // and the last resize does the cutting.
    bytes.resize(std::max(size, at));
    for (; at < size; at += 8) {
        std::uint64_t v = s.next();
        // Low byte first by shifting, so the contents do not depend on the host's byte order. The
        // inner bound cuts the last draw: CMD.EXE has a 44-byte header and 71230 bytes in all, so
        // 8898 full draws are followed by one that gives 2 bytes.
        for (std::size_t i = 0; i < 8 && at + i < size; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    bytes.resize(size);
    return bytes;
}

std::string demo_running_config(RunningConfig config) {
    std::vector<std::string> lines = {
        "REM ZAV V2 system configuration, written by the installer",
        "IFS=C:\\ZAV\\HPFS.IFS /CACHE:384 /CRECL:4 /AUTOCHECK:C",
        "PROTSHELL=C:\\ZAV\\GXSHELL.EXE",
        "SET USER_INI=C:\\ZAV\\QDL_USER.INI",
        "SET SYSTEM_INI=C:\\ZAV\\QDL_SYS.INI",
        "SET ZAV_SHELL=C:\\ZAV\\CMD.EXE",
        "SET RUNVANTREL=C:\\ZAV\\GXSHELL.EXE",
        "SET PATH=C:\\ZAV;C:\\TOOLS;",
        "SET DPATH=C:\\ZAV;C:\\ZAV\\SYSTEM;",
        "LIBPATH=.;C:\\ZAV\\DLL;",
        "SET PROMPT=$p$g",
        "MEMMAN=SWAP,PROTECT",
        "SWAPPATH=C:\\ZAV\\SYSTEM 2048",
        "SESSIONS=64",
        "TIMESLICE=32,248",
        "IOPL=YES",
        "rem Base devices",
        "BASEDEV=PRINT01.SYS",
        "BASEDEV=FLOPPY01.ADD",
        "BASEDEV=DISK01.ADD /V",
        "BASEDEV=CDROM02.ADD",
    };
    // Only the configuration changes with the mouse: the driver files of both variants are on
    // drive C: either way.
    if (config == RunningConfig::serial_mouse) {
        lines.push_back("DEVICE=C:\\ZAV\\PCLOGIC.SYS SERIAL=COM1");
    } else {
        lines.push_back("DEVICE=C:\\ZAV\\POINTDD.SYS");
        lines.push_back("DEVICE=C:\\ZAV\\MOUSE.SYS TYPE=PS2");
    }
    std::vector<std::string> rest = {
        "DEVICE=C:\\ZAV\\COM.SYS",
        "Rem Display, keyboard and country",
        "DEVINFO=SCR,VGA,C:\\ZAV\\VIOTBL.DCP",
        "SET VIDEO_DEVICES=VIO_YRK",
        "SET VIO_YRK=DEVICE(BVHYRK,BVHVGA)",
        "DEVINFO=KBD,UK,C:\\ZAV\\KEYBOARD.DCP",
        "COUNTRY=044,C:\\ZAV\\SYSTEM\\COUNTRY.SYS",
        "CODEPAGE=850,437",
        "SET KEYS=ON",
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines_to_text(lines);
}

// Differs from the running configuration in drive letter, display (EGA), keyboard (US), country
// (001) and code page order, so a value taken from one can be told from the other.
std::string demo_install_config() {
    return lines_to_text({
        "REM ZAV V2 installation diskette configuration",
        "IFS=A:\\ZAV\\HPFS.IFS /CACHE:64",
        "PROTSHELL=A:\\ZAV\\SETUP.EXE",
        "SET PATH=A:\\;A:\\ZAV;",
        "LIBPATH=.;A:\\;A:\\ZAV\\DLL;",
        "BASEDEV=FLOPPY01.ADD",
        "BASEDEV=DISK01.ADD",
        "DEVINFO=SCR,EGA,A:\\ZAV\\VTBL850.DCP",
        "DEVINFO=KBD,US,A:\\ZAV\\KEYBOARD.DCP",
        "COUNTRY=001,A:\\ZAV\\SYSTEM\\COUNTRY.SYS",
        "CODEPAGE=437,850",
        "SET KEYS=ON",
    });
}

// Paths are relative to the root of C: and carry no drive letter, since the same list fills either
// a host folder or an image. Folders exist only through the paths of their files, so an empty
// folder cannot be expressed here.
std::vector<DemoFile> demo_system_files(const DemoOptions& options) {
    std::vector<DemoFile> f;
    // Root: the boot files and the running configuration.
    add(&f, "ZAVLDR", loader_bytes(options));
    add(&f, "ZAVLDR.MSG", zavldr_messages());
    add_blob(&f, "ZAVKRNL", 182317);
    add(&f, "CONFIG.SYS", demo_running_config(options.config));

    // \ZAV: the command interpreter, tools, code-page tables, drivers.
    add_blob(&f, "ZAV\\CMD.EXE", 71230);
    add_blob(&f, "ZAV\\CHKDSK.COM", 31744);
    add_blob(&f, "ZAV\\FORMAT.COM", 28502);
    add_blob(&f, "ZAV\\ZCOPY.EXE", 19410);
    add_blob(&f, "ZAV\\GXSHELL.EXE", 63907);
    add_blob(&f, "ZAV\\GXDD.SYS", 10348);
    add_blob(&f, "ZAV\\KEYBOARD.DCP", 21856);
    add_blob(&f, "ZAV\\VIOTBL.DCP", 9982);
    add(&f, "ZAV\\KRELM.SYS", firmware_list(options));
    for (const char* name : firmware_listed_files) add_blob(&f, std::string("ZAV\\") + name, size_for(name, 1500, 2500));
    for (unsigned n = 1; n <= options.extra_firmware_files; ++n)
        add_blob(&f, "ZAV\\" + demo_extra_file_name(n), options.extra_file_bytes);
    for (const char* name : {"CLOCK01.SYS", "CLOCK02.SYS", "KBD01.SYS", "KBD02.SYS", "SCREEN01.SYS", "SCREEN02.SYS"})
        add_blob(&f, std::string("ZAV\\") + name, size_for(name, 2500, 6000));
    add_blob(&f, "ZAV\\COM.SYS", 9277);
    add_blob(&f, "ZAV\\HPFS.IFS", 41216);
    add_blob(&f, "ZAV\\PRINT01.SYS", 6120);
    add_blob(&f, "ZAV\\FLOPPY01.ADD", 8034);
    add_blob(&f, "ZAV\\DISK01.ADD", 12590);
    add_blob(&f, "ZAV\\CDROM02.ADD", 6611);
    add_blob(&f, "ZAV\\POINTDD.SYS", 3088);
    add_blob(&f, "ZAV\\MOUSE.SYS", 7420);
    add_blob(&f, "ZAV\\PCLOGIC.SYS", 5162);
    add_blob(&f, "ZAV\\VISION.SYS", 4871);
    add_blob(&f, "ZAV\\YRKRING0.SYS", 4302);
    add(&f, "ZAV\\YRK.RC", yrk_resource());

    // \ZAV\SYSTEM.
    add_blob(&f, "ZAV\\SYSTEM\\COUNTRY.SYS", 6245);
    add(&f, "ZAV\\SYSTEM\\MRV001.MSG", message_file());
    add_blob(&f, "ZAV\\SYSTEM\\ZVLOG.DAT", 2048);

    // \ZAV\DLL: the library set, the libraries that the configuration names,
    // and a few that no boot system needs.
    for (const auto& name : common_library_names()) add_blob(&f, "ZAV\\DLL\\" + name, size_for(name, 4000, 14000));
    add_blob(&f, "ZAV\\DLL\\UHPFS.DLL", 24911);
    add_blob(&f, "ZAV\\DLL\\BVHYRK.DLL", 12004);
    add_blob(&f, "ZAV\\DLL\\BVHVGA.DLL", 9730);
    for (const char* name : {"ZVNETAP.DLL", "GXMMEDI.DLL", "VTSGAME.DLL"})
        add_blob(&f, std::string("ZAV\\DLL\\") + name, size_for(name, 20000, 20000));

    // \TOOLS: the program and its profile files.
    add_blob(&f, "TOOLS\\QUARNDEL.EXE", 38120);
    add(&f, "TOOLS\\QDL_USER.INI", user_profile());
    add(&f, "TOOLS\\QDL_SYS.INI", system_profile());
    return f;
}

// Disk 0 has its own contents; every other number gives those of disk 1.
std::vector<DemoFile> demo_diskette_files(int disk) {
    std::vector<DemoFile> f;
    if (disk == 0) {
        add_blob(&f, "KELPWARD.COM", 14208);
    } else {
        add_blob(&f, "KEYBOARD.DCP", 21856);
        add_blob(&f, "VTBL850.DCP", 8710);
        add(&f, "CONFIG.SYS", demo_install_config());
    }
    return f;
}

// The same files as on the two diskette images, one folder per diskette: CONFIG.SYS of disk 1
// becomes INSTALL\DISK_1\CONFIG.SYS. Both come from demo_diskette_files, so a change there reaches
// the tree and the images alike.
std::vector<DemoFile> demo_install_files() {
    std::vector<DemoFile> f;
    for (int disk = 0; disk <= 1; ++disk)
        for (auto& file : demo_diskette_files(disk))
            add(&f, "INSTALL\\DISK_" + std::to_string(disk) + "\\" + file.path, std::move(file.bytes));
    return f;
}

std::vector<DemoFile> demo_hard_disk_files() {
    std::vector<DemoFile> f;
    add(&f, "NOTES.TXT", lines_to_text({"Work disk of the demo machine.", "Anything here is lost when the disk is formatted."}));
    add(&f, "PROJECTS\\PLAN.TXT", padded_text("PLAN.TXT", {"Plan"}, 3000, "Step %u: item %u"));
    add_blob(&f, "PROJECTS\\BUDGET.DAT", 20480);
    return f;
}

// Only composes the text and touches no file. Media are given by bare names without the machine's
// folder, and those that are host folders end in a slash.
std::string demo_machine_ini(const DemoOptions& options) {
    std::ostringstream ini;
    ini << "; The QUARNDEL demo machine: a ZAV V2 system started from drive C:.\n"
        << "[machine]\n"
        << "version  = 20.45\n"
        << "boot     = C\n"
        << "current  = C\n"
        << "program  = C:\\TOOLS\\QUARNDEL.EXE\n"
        << "firmware = " << (options.firmware == Firmware::advanced ? "advanced" : "basic") << "\n"
        << "colours  = " << options.colours << "\n"
        << "\n"
        << "; The diskette drive: the blank target diskette now; F12 puts the next\n"
        << "; of the installation diskettes and the target into it.\n"
        << "[drive A]\n"
        << "removable = yes\n"
        << "medium    = " << target_image << "\n"
        << "media     = " << disk0_image << " " << disk1_image << " " << target_image << "\n"
        << "\n"
        << "; The running system.\n"
        << "[drive C]\n";
    // The image gets the label ZAVSYS when it is formatted; a host folder has no volume label, so
    // it is stated here. Change both together.
    if (options.system_drive == SystemDrive::image)
        ini << "medium = " << system_image << "\n";
    else
        ini << "medium = " << system_folder << "/\n"
            << "label  = ZAVSYS\n";
    ini << "\n"
        << "; The installation tree: SOURCE=D:\\INSTALL\n"
        << "[drive D]\n"
        << "medium = " << install_folder << "/\n"
        << "label  = ZAVINST\n";
    // The same condition under which make_demo_machine creates the image, so the section never
    // names a file that was not made.
    if (options.hard_disk != HardDisk::none)
        ini << "\n"
            << "; A second hard disk: TARGET=E\n"
            << "[drive E]\n"
            << "removable = no\n"
            << "medium    = " << hard_disk_image << "\n";
    return ini.str();
}

namespace {

// Stores the message when the caller wants one and returns false in every case, so a step can fail
// with a single "return fail(...)". It holds the caller's pointer, which may be null and must
// outlive it.
struct Failure {
    std::string* error;
    bool operator()(const std::string& what) const {
        if (error != nullptr) *error = what;
        return false;
    }
};

bool write_host_file(const fs::path& path, const std::string& bytes, const Failure& fail) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("cannot make " + path.parent_path().string() + ": " + ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test: the stream buffers, so a full disk may show only when the last bytes
    // are flushed.
    out.close();
    if (!out) return fail("cannot write " + path.string());
    return true;
}

// The names of a medium path, "ZAV\\DLL\\X.DLL" as ZAV, DLL, X.DLL.
zavhost::MediumPath medium_path(const std::string& zav_path) { return zavhost::split_words(zav_path, "\\"); }

// Adds the names one at a time, so the host's own separator stands between them; a backslash left
// in would be part of a file name on a POSIX host.
fs::path host_path(const fs::path& root, const std::string& zav_path) {
    fs::path p = root;
    for (const std::string& part : medium_path(zav_path)) p /= part;
    return p;
}

// The root is made first so that it exists even for an empty list. A failure stops the loop and
// leaves the files written so far.
bool write_tree(const fs::path& root, const std::vector<DemoFile>& files, const Failure& fail) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail("cannot make " + root.string() + ": " + ec.message());
    for (const auto& file : files)
        if (!write_host_file(host_path(root, file.path), file.bytes, fail)) return false;
    return true;
}

bool make_zero_file(const fs::path& path, unsigned kib, const Failure& fail) {
    std::error_code ec;
    fs::remove(path, ec);
    {
        // The inner block closes the stream before the file is resized by path. Growing the empty
        // file makes every byte read as zero without writing them.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return fail("cannot create " + path.string());
    }
    // Widened before multiplying: 4194304 KiB (4 GiB) would wrap to 0 in 32-bit arithmetic.
    fs::resize_file(path, static_cast<std::uintmax_t>(kib) * 1024u, ec);
    if (ec) return fail("cannot size " + path.string() + ": " + ec.message());
    return true;
}

std::string rc_text(ReturnCode rc) { return "rc " + std::to_string(rc); }

// A formatted image with the label and the files, written through the
// host's own FAT engine.
bool make_volume_image(const fs::path& path, unsigned kib, const std::string& label,
                       const std::vector<DemoFile>& files, const Failure& fail) {
    if (!make_zero_file(path, kib, fail)) return false;
    std::unique_ptr<zavhost::Medium> medium;
    ReturnCode rc = zavhost::open_image_medium(path.string(), false, &medium);
    if (rc != rc_ok || !medium) return fail("cannot open " + path.string() + " as an image: " + rc_text(rc));
    rc = medium->format(label);
    if (rc != rc_ok) return fail("cannot format " + path.string() + ": " + rc_text(rc));
    // Folders already made on this medium, by full path. For ZAV\DLL\UHPFS.DLL the loop stops
    // before the last name and looks at \ZAV and \ZAV\DLL; the next file in that folder finds both
    // here and makes neither again.
    std::set<std::string> made;
    for (const auto& file : files) {
        zavhost::MediumPath target = medium_path(file.path);
        zavhost::MediumPath dir;
        for (std::size_t i = 0; i + 1 < target.size(); ++i) {
            dir.push_back(target[i]);
            std::string key;
            for (const auto& part : dir) key += "\\" + part;
            if (!made.insert(key).second) continue;
            rc = medium->make_dir(dir);
            if (rc != rc_ok) return fail("cannot make " + key + " on " + path.string() + ": " + rc_text(rc));
        }
        std::unique_ptr<zavhost::OpenFile> out;
        rc = medium->open_file(target, zavhost::OpenMode::write_truncate, &out);
        if (rc != rc_ok || !out) return fail("cannot create " + file.path + " on " + path.string() + ": " + rc_text(rc));
        rc = out->write(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size());
        // Closed even after a failed write. The write's code is the one reported; the code from
        // closing counts only when the write succeeded.
        ReturnCode closed = out->close();
        if (rc == rc_ok) rc = closed;
        if (rc != rc_ok) return fail("cannot write " + file.path + " on " + path.string() + ": " + rc_text(rc));
    }
    return true;
}

}  // namespace

// The folder itself and other names in it are kept; only the machine's own entries are replaced. A
// failure leaves what was made up to then, with the reason in *error unless that is null.
bool make_demo_machine(const std::string& dir, const DemoOptions& options, std::string* error) {
    Failure fail{error};
    const fs::path root(dir);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail("cannot make " + dir + ": " + ec.message());

    // A fresh machine each time: nothing of an earlier one stays.
    for (const char* name : {system_folder, system_image, install_folder, disk0_image, disk1_image, target_image,
                             hard_disk_image, machine_file}) {
        // Every name is removed whatever the options say, so a machine made with a system image
        // leaves none behind when the next uses a folder. A name that does not exist is no error.
        fs::remove_all(root / name, ec);
        if (ec) return fail("cannot remove " + (root / name).string() + ": " + ec.message());
    }

    if (options.system_drive == SystemDrive::image) {
        if (!make_volume_image(root / system_image, options.system_image_kib, "ZAVSYS", demo_system_files(options),
                               fail))
            return false;
    } else if (!write_tree(root / system_folder, demo_system_files(options), fail)) {
        return false;
    }
    if (!write_tree(root / install_folder, demo_install_files(), fail)) return false;
    if (!make_volume_image(root / disk0_image, diskette_kib, "DISK 0", demo_diskette_files(0), fail)) return false;
    if (!make_volume_image(root / disk1_image, diskette_kib, "DISK 1", demo_diskette_files(1), fail)) return false;
    // Zero bytes only, with no file system: the target starts unformatted, unlike the two
    // installation diskettes.
    if (!make_zero_file(root / target_image, diskette_kib, fail)) return false;
    // with_data and empty are both formatted and labelled WORKDISK and differ only in their files;
    // blank is zero bytes without a file system; none leaves no image at all.
    switch (options.hard_disk) {
        case HardDisk::with_data:
            if (!make_volume_image(root / hard_disk_image, options.hard_disk_kib, "WORKDISK", demo_hard_disk_files(),
                                   fail))
                return false;
            break;
        case HardDisk::empty:
            if (!make_volume_image(root / hard_disk_image, options.hard_disk_kib, "WORKDISK", {}, fail)) return false;
            break;
        case HardDisk::blank:
            if (!make_zero_file(root / hard_disk_image, options.hard_disk_kib, fail)) return false;
            break;
        case HardDisk::none: break;
    }
    // Written last, once every medium it names exists.
    return write_host_file(root / machine_file, demo_machine_ini(options), fail);
}

}  // namespace zavdemo
