// zavmachine: a machine from the user's own system, a check of what a run
// would lack before the first one, and a look at the drives.
//
// The check is the program itself: the real program runs in a child process
// on the machine with every medium behind an overlay that is thrown away
// (nothing of the machine is written), while the host notes what it lacks
// instead of stopping (kernel/preflight.h). No list of file names is kept
// here.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/services/clock.h"
#include "platform/host/console/console.h"
#include "platform/host/console/keyboard.h"
#include "platform/host/kernel/preflight.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/machine/machine_file.h"
#include "platform/host/media/block_device.h"
#include "platform/host/media/drives.h"
#include "platform/host/media/medium.h"
#include "platform/host/media/path_names.h"
#include "platform/zav.h"

#ifndef ZAVMACHINE_VERSION
// Used only when the build defines no version of its own; --version prints it.
#define ZAVMACHINE_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using namespace zavhost;

namespace {

// Printed whole by --help. The defaults quoted here (C:\QUARNDEL.EXE, 20.45, DIR/target.img, the
// 1.44 MB size) are plain text, so a change to NewOptions, machine_new or make_blank_image needs
// the same change here.
const char* const usage_text =
    "usage: zavmachine new DIR --system PATH [--partition N] [--install PATH]\n"
    "                      [--target PATH [--partition N]]\n"
    "                      [--hard-disk PATH [--partition N]] [--program ZAVPATH]\n"
    "                      [--firmware basic|advanced] [--version VERSION] [--force]\n"
    "       zavmachine check [--machine FILE] [SOURCE=...] [TARGET=...] [TYPE=...]\n"
    "       zavmachine show [--machine FILE]\n"
    "       zavmachine --help | --version\n"
    "\n"
    "  new    writes DIR/machine.ini: C: the running system (--system, a folder\n"
    "         or a FAT image), D: the installation tree (--install, a folder),\n"
    "         A: the removable target (--target, an image made blank at 1.44 MB\n"
    "         when it does not exist, or a device; default DIR/target.img),\n"
    "         E: a fixed disk (--hard-disk). --partition N after one of those\n"
    "         makes that drive partition N (1 to 4) of the disk image or device\n"
    "         named (an emulator's disk). --program is the program's ZAV path\n"
    "         (default C:\\QUARNDEL.EXE), --version the system's version as the\n"
    "         machine file takes it (default 20.45). An existing machine file\n"
    "         is replaced only with --force.\n"
    "  check  runs the program with these options on the machine without\n"
    "         writing anything of it, and lists every file the run would lack\n"
    "         (\"missing ZAVPATH\"), the target's state and whether the files\n"
    "         fit. Exit 0 when the run can complete, 1 when it cannot.\n"
    "  show   one line per drive: removable or fixed, what it holds, its\n"
    "         state, label, size and free space, and its media list.\n"
    "\n"
    "The machine file is --machine FILE, else $ZAV_MACHINE, else ./machine.ini.\n"
    "Exit 2 on bad use.\n";

// The exit codes the usage text promises to scripts. 1 comes from check alone, as its verdict on
// the run; new and show end with 0 or 2.
constexpr int exit_ok = 0;
constexpr int exit_cannot = 1;
constexpr int exit_usage = 2;
// The program's own code for an option it does not take.
constexpr int program_invalid_option = 3;
// Bounded like any input: a report is a few hundred lines.
constexpr std::size_t report_limit = 4u << 20;

// What is wrong in one line, and where the usage is.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "zavmachine: %s\nTry 'zavmachine --help'.\n", message.c_str());
    return exit_usage;
}

// Same exit code as usage_error but without the pointer to --help: for a command line that was
// understood and then failed on a path, a file or the system.
int bad_use(const std::string& message) {
    std::fprintf(stderr, "zavmachine: %s\n", message.c_str());
    return exit_usage;
}

// An unset variable and one set to nothing both come back as the empty string, so callers need one
// test.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// "--name VALUE" or "--name=VALUE" at args[*i]; false when args[*i] is not
// that option. A missing value is a usage error (*error).
bool option_value(const std::vector<std::string>& args, std::size_t* i, const std::string& name, std::string* value,
                  std::string* error) {
    // Bound before *i moves, so it goes on naming the option and not its value.
    const std::string& a = args[*i];
    if (a == name) {
        // True together with *error set means "this was the option, but unusable". Callers that
        // chain several calls with || stop at that point and must then look at the error.
        if (*i + 1 >= args.size()) {
            *error = name + " needs a value";
            return true;
        }
        *value = args[++*i];
        return true;
    }
    // The "=" is part of the comparison, so --system=x matches --system while --systems=x does
    // not.
    if (a.rfind(name + "=", 0) == 0) {
        *value = a.substr(name.size() + 1);
        if (value->empty()) *error = name + " needs a value";
        return true;
    }
    return false;
}

// Order of choice: the option, then ZAV_MACHINE, then machine.ini in the current folder. An empty
// value counts as not given at both steps.
std::string machine_path_from(const std::string& given) {
    if (!given.empty()) return given;
    std::string named = environment("ZAV_MACHINE");
    return named.empty() ? "machine.ini" : named;
}

// ----- new -----

struct NewOptions {
    std::string dir, system, install, target, hard_disk;
    // 0 means no partition, the whole disk; numbers the user can give run from 1 to 4, so 0 also
    // serves to notice that none was given yet.
    int system_partition = 0, target_partition = 0, hard_disk_partition = 0;
    std::string program = "C:\\QUARNDEL.EXE";
    std::string firmware = "basic";
    std::string version = "20.45";
    bool force = false;
};

// none also stands for a path that stat fails on for another reason than absence; other takes in
// pipes, sockets and character devices.
enum class PathKind { none, folder, file, device, other };

PathKind kind_of(const std::string& path) {
    // stat follows links, so a link to a folder is a folder, and a link whose end does not exist
    // is none.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathKind::none;
    if (S_ISDIR(st.st_mode)) return PathKind::folder;
    if (S_ISREG(st.st_mode)) return PathKind::file;
    if (S_ISBLK(st.st_mode)) return PathKind::device;
    return PathKind::other;
}

// As the machine file will name it: relative to its folder where it can be.
bool machine_file_path(const fs::path& absolute, const fs::path& dir, bool folder, std::string* text,
                       std::string* error) {
    // Worked out from the text of the two paths, without looking at the disk: with the machine in
    // /home/u/m, /home/u/m/target.img becomes target.img and /home/u/sys becomes ../sys. When no
    // relative form exists the result is empty and the absolute path is written.
    fs::path relative = absolute.lexically_relative(dir);
    std::string written = relative.empty() ? absolute.string() : relative.string();
    // A device is where the system keeps it, wherever the machine goes.
    if (kind_of(absolute.string()) == PathKind::device) written = absolute.string();
    // A folder's value ends in '/', added only when it is not there yet.
    if (folder && (written.empty() || written.back() != '/')) written += "/";
    // A comment starts at ';' or '#', and the values are trimmed.
    if (written.find_first_of(";#\n\r") != std::string::npos || written.front() == ' ' || written.back() == ' ') {
        *error = absolute.string() + ": a machine file cannot name this path (';', '#' or blanks at its ends)";
        return false;
    }
    *text = written;
    return true;
}

// Also folds "." and ".." away, so that comparing folders and making relative names can work on
// the text alone. If the absolute form cannot be had, the path is used as given.
fs::path absolute_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return (ec ? fs::path(path) : p).lexically_normal();
}

// Creates the file and never takes over one that exists: O_EXCL makes open fail if something has
// appeared under the name since the caller looked.
bool make_blank_image(const fs::path& path, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    // Growing an empty file with ftruncate gives bytes that read as zero: 1440 * 1024 = 1474560 of
    // them, which foreign_image later takes for a blank image.
    bool sized = ::ftruncate(fd, 1440 * 1024) == 0;
    // Kept now, because close and unlink may change errno before the message is made. It has a
    // meaning only when sized is false.
    int reason = errno;
    ::close(fd);
    if (!sized) {
        ::unlink(path.c_str());
        *error = path.string() + ": " + std::strerror(reason);
    }
    return sized;
}

// A medium of the system tree, as the run will see it (a folder, an image,
// or a partition of one).
std::unique_ptr<Medium> open_tree(const std::string& path, PathKind kind, int partition = 0) {
    // Stays null for a device or any other kind, as no branch below opens one. Callers must test
    // the pointer before using it.
    std::unique_ptr<Medium> medium;
    std::string why;
    if (kind == PathKind::folder) open_directory_medium(path, "", true, &medium);
    else if (kind == PathKind::file && partition != 0) open_partition_medium(path, partition, true, &medium, &why);
    else if (kind == PathKind::file) open_image_medium(path, true, &medium);
    return medium;
}

// The first file of a running system that the tree lacks, as the host path
// looked at; empty when it holds them all: the boot files and the program.
std::string lacking_system_file(const std::string& tree, PathKind kind, int partition, const std::string& program) {
    std::unique_ptr<Medium> medium = open_tree(tree, kind, partition);
    // A tree that cannot be opened at all is reported as lacking itself.
    if (!medium) return tree;
    std::vector<std::string> wanted{"\\ZAVLDR", "\\ZAVLDR.MSG", "\\ZAVKRNL"};
    ZavPath program_path;
    // The program joins the list only when its path is valid and on C:, the one drive this tree
    // stands for. The drive prefix is cut off, C:\QUARNDEL.EXE giving \QUARNDEL.EXE, because the
    // loop puts "C:" before each entry again.
    if (normalise_path(program, 'C', 1u << 2, &program_path) == rc_ok && program_path.drive == 'C')
        wanted.push_back(zav_path_text(program_path).substr(2));
    for (const std::string& file : wanted) {
        // A folder under a wanted name counts as lacking, the same as no entry.
        ZavPath path;
        EntryInfo info;
        if (normalise_path("C:" + file, 'C', 1u << 2, &path) != rc_ok || medium->stat(path.path, &info) != rc_ok ||
            info.directory) {
            // Shown as the user can look for it: for the folder /srv/c, \ZAVLDR becomes
            // /srv/c/ZAVLDR; for an image it is the image's name, a blank and \ZAVLDR. The leading
            // slash must go before the join, since fs::path drops the left side when the right
            // side is absolute.
            std::string shown = file;
            std::replace(shown.begin(), shown.end(), '\\', '/');
            return kind == PathKind::folder ? (fs::path(tree) / shown.substr(1)).string() : tree + " " + file;
        }
    }
    return "";
}

// An image that is neither all zero nor a FAT volume: something of the
// user's the run would format.
bool foreign_image(const std::string& path, std::uint64_t* bytes) {
    std::unique_ptr<Medium> image;
    // A usable FAT volume is accepted without reading its bytes, and *bytes is then left as the
    // caller set it.
    if (open_image_medium(path, true, &image) == rc_ok && image && image->state() == MediumState::usable) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // What cannot be opened cannot be shown to be blank, so it counts as the user's own; *bytes is
    // not set on this way out either.
    if (fd < 0) return true;
    struct stat st {};
    *bytes = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::vector<char> chunk(64 * 1024);
    bool zero = true;
    // Reads 64 KiB at a time and stops at the first chunk with a byte other than zero, so an image
    // with data near its start is settled quickly. Only the got bytes just read are looked at. An
    // empty file counts as blank.
    for (ssize_t got = 0; zero && (got = ::read(fd, chunk.data(), chunk.size())) > 0;)
        zero = std::all_of(chunk.begin(), chunk.begin() + got, [](char c) { return c == 0; });
    ::close(fd);
    return !zero;
}

// The machine file written beside its name and renamed over it: a link
// under the name is replaced, never written through.
bool write_machine_file(const fs::path& ini, const std::string& text, std::string* error) {
    // The temporary file lies in the same folder because rename cannot move a file between file
    // systems. The process number in its name keeps two runs at the same time apart.
    fs::path temp = ini.parent_path() / (".machine.ini.new-" + std::to_string(::getpid()));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = ini.string() + ": cannot be written (" + std::strerror(errno) + ")";
        return false;
    }
    bool written = true;
    // write may take fewer bytes than it was given, so done moves on by what was taken until the
    // whole text is out. An interrupted call is simply repeated.
    for (std::size_t done = 0; written && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    // Saved before close and unlink can replace it, so the message tells why the write failed.
    int reason = errno;
    // close can be the first call to report a failed write, so its result counts too. After an
    // earlier failure it is ignored and the first reason stays.
    if (::close(fd) != 0 && written) {
        written = false;
        reason = errno;
    }
    // rename swaps the name in one step: a reader finds the whole old file or the whole new one. A
    // failure up to here leaves an existing machine file as it was.
    if (written && ::rename(temp.c_str(), ini.c_str()) != 0) {
        written = false;
        reason = errno;
    }
    if (!written) {
        ::unlink(temp.c_str());
        *error = ini.string() + ": cannot be written (" + std::strerror(reason) + ")";
    }
    return written;
}

// Works in three stages: read the options, check the paths and the finished text, and only then
// create DIR, the blank image and the machine file. A new check belongs before create_directories,
// so that a refused command leaves nothing behind in DIR.
int machine_new(const std::vector<std::string>& args) {
    NewOptions o;
    std::string error;
    // --partition belongs to the disk named just before it.
    int* partition_of_last = nullptr;
    const char* last_disk = nullptr;
    for (std::size_t i = 0; i < args.size() && error.empty(); ++i) {
        const std::string& a = args[i];
        // Handled before the disk bookkeeping below, so in "--system X --force --partition 2" the
        // partition still belongs to --system.
        if (a == "--force") {
            o.force = true;
            continue;
        }
        std::string number;
        // partition_of_last points at the number of the disk option seen last. It is null before
        // the first one, and a number that is not 0 shows that this disk already has its
        // partition.
        if (option_value(args, &i, "--partition", &number, &error)) {
            if (!error.empty()) break;
            if (partition_of_last == nullptr) error = "--partition follows --system, --target or --hard-disk";
            else if (*partition_of_last != 0) error = std::string("--partition given twice for ") + last_disk;
            else if (number.size() != 1 || number[0] < '1' || number[0] > '4')
                error = "--partition is 1 to 4, not " + number;
            else *partition_of_last = number[0] - '0';
            continue;
        }
        const std::pair<const char*, int*> disks[] = {
            {"--system", &o.system_partition}, {"--target", &o.target_partition}, {"--hard-disk", &o.hard_disk_partition}};
        bool named_disk = false;
        // Noted while a still names the option; the option_value calls below may move i on to the
        // value. Both spellings, --system X and --system=X, are recognised.
        for (const auto& [name, partition] : disks) {
            if (a == name || a.rfind(std::string(name) + "=", 0) == 0) {
                partition_of_last = partition;
                last_disk = name;
                named_disk = true;
            }
        }
        // Another option such as --install ends the claim of the disk before it, so a --partition
        // after it is refused instead of going to the wrong drive.
        if (!named_disk && a.rfind("--", 0) == 0) partition_of_last = nullptr;
        // The first call that knows the word ends the chain. If its value is missing it has set
        // error, and the loop condition stops the parsing.
        if (option_value(args, &i, "--system", &o.system, &error) ||
            option_value(args, &i, "--install", &o.install, &error) ||
            option_value(args, &i, "--target", &o.target, &error) ||
            option_value(args, &i, "--hard-disk", &o.hard_disk, &error) ||
            option_value(args, &i, "--program", &o.program, &error) ||
            option_value(args, &i, "--firmware", &o.firmware, &error) ||
            option_value(args, &i, "--version", &o.version, &error))
            continue;
        if (!a.empty() && a[0] == '-') error = "new: unknown option " + a;
        else if (o.dir.empty()) o.dir = a;
        else error = "new: one DIR only (" + o.dir + ", then " + a + ")";
    }
    if (!error.empty()) return usage_error(error);
    if (o.dir.empty()) return usage_error("new needs DIR");
    if (o.system.empty()) return usage_error("new needs --system PATH");
    if (o.firmware != "basic" && o.firmware != "advanced")
        return usage_error("--firmware is basic or advanced, not " + o.firmware);

    const fs::path dir = absolute_path(o.dir);
    if (PathKind k = kind_of(dir.string()); k != PathKind::none && k != PathKind::folder)
        return bad_use(dir.string() + ": not a folder");
    const fs::path ini = dir / "machine.ini";
    if (kind_of(ini.string()) != PathKind::none && !o.force)
        return bad_use(ini.string() + ": the machine file exists (--force replaces it)");

    // One path option through all its stages: path is what the user typed and what is looked at on
    // the host, text is the form written to the machine file. An option not given has both empty.
    struct Named {
        const char* option;
        std::string path;
        std::string text;
        int partition;
    };
    Named system{"--system", o.system, "", o.system_partition}, install{"--install", o.install, "", 0},
        target{"--target", o.target.empty() ? (dir / "target.img").string() : o.target, "", o.target_partition},
        hard_disk{"--hard-disk", o.hard_disk, "", o.hard_disk_partition};

    PathKind system_kind = kind_of(system.path);
    if (system_kind == PathKind::none) return bad_use("--system " + system.path + ": " + std::strerror(ENOENT));
    if (system_kind == PathKind::other) return bad_use("--system " + system.path + ": not a folder, image or device");
    // Refused here, because a folder would otherwise pass the partition loop below, which looks at
    // image files only.
    if (system.partition != 0 && system_kind == PathKind::folder)
        return bad_use("--system " + system.path + ": a folder has no partitions");
    // A partition of a disk image must be one a drive can be.
    for (const Named* n : {&system, &target, &hard_disk}) {
        // Devices are passed over, and so is an option not given: its path is empty, for which
        // kind_of answers none.
        if (n->partition == 0 || kind_of(n->path) != PathKind::file) continue;
        std::unique_ptr<Medium> partition;
        std::string why;
        open_partition_medium(n->path, n->partition, true, &partition, &why);
        if (!partition)
            return bad_use(std::string(n->option) + " " + n->path + " partition " + std::to_string(n->partition) + ": " +
                           (why.empty() ? "cannot be read" : why));
        // The running system's drive must hold files from the start.
        if (n == &system && partition->state() != MediumState::usable)
            return bad_use("--system " + system.path + " partition " + std::to_string(system.partition) +
                           ": holds no usable FAT volume");
    }
    if (system_kind == PathKind::file && system.partition == 0) {
        // The running system's drive must hold files from the start.
        std::unique_ptr<Medium> image;
        // The state is asked for only after a successful open; the order of the two tests matters.
        if (open_image_medium(system.path, true, &image) != rc_ok || image->state() != MediumState::usable)
            return bad_use("--system " + system.path + ": holds no usable FAT volume");
    }
    if (!install.path.empty() && kind_of(install.path) != PathKind::folder)
        return bad_use("--install " + install.path + ": not a folder");
    if (!install.path.empty()) {
        std::unique_ptr<Medium> tree = open_tree(install.path, PathKind::folder);
        EntryInfo info;
        // Only a warning, since the machine can still be used without installation diskettes on
        // D:. A tree that cannot be opened gives no warning here.
        if (tree && (tree->stat({"DISK_0"}, &info) != rc_ok || tree->stat({"DISK_1"}, &info) != rc_ok))
            std::fprintf(stderr,
                         "zavmachine: warning: --install %s holds no DISK_0 and DISK_1; SOURCE=D:\\ finds no "
                         "installation diskettes there\n",
                         install.path.c_str());
    }
    PathKind target_kind = kind_of(target.path);
    if (target_kind == PathKind::folder || target_kind == PathKind::other)
        return bad_use("--target " + target.path + ": not an image file or a device");
    if (target_kind == PathKind::none && target.partition != 0)
        return bad_use("--target " + target.path + ": " + std::strerror(ENOENT) + " (a partition's disk must exist)");
    // The run formats a target that holds no FAT volume, a removable one
    // without asking: an image that is neither blank nor one is the user's.
    std::uint64_t target_bytes = 0;
    // Looks at an existing whole image only. A partition was opened above, a device is looked at
    // below, and a missing target will be made blank. target_bytes is filled for the two messages
    // that quote the size.
    bool foreign_target = target_kind == PathKind::file && target.partition == 0 && foreign_image(target.path, &target_bytes);
    if (foreign_target && !o.force)
        return bad_use(target.path + ": neither a blank image nor a FAT volume (" + std::to_string(target_bytes) +
                       " bytes); a run would format it (--force makes it the target all the same)");
    // A new image goes into a folder that is there, or into DIR, made below.
    const fs::path target_folder = absolute_path(target.path).parent_path();
    if (target_kind == PathKind::none && target_folder != dir && kind_of(target_folder.string()) != PathKind::folder)
        return bad_use("--target " + target.path + ": its folder does not exist");
    // A device a run would refuse is named all the same (a diskette may be
    // changed, a partition named later), but the user hears of it now.
    if (target_kind == PathKind::device) {
        std::shared_ptr<zavhost::BlockDevice> looked;
        std::string refusal;
        // Only the refusal text is used, for the warning; a refusal alone does not stop the
        // command.
        zavhost::BlockDevice::claim(target.path, &looked, &refusal);
        if (!refusal.empty())
            std::fprintf(stderr, "zavmachine: warning: --target %s: a run would refuse it as it is\n", refusal.c_str());
    }
    if (!hard_disk.path.empty()) {
        PathKind k = kind_of(hard_disk.path);
        if (k != PathKind::file && k != PathKind::device)
            return bad_use("--hard-disk " + hard_disk.path + ": not an image file or a device");
    }
    // Fills text for each path given. It must run before the machine file is put together, which
    // uses text and not path, and which leaves out drives D and E when theirs is empty.
    for (Named* n : {&system, &install, &target, &hard_disk}) {
        if (n->path.empty()) continue;
        if (!machine_file_path(absolute_path(n->path), dir, kind_of(n->path) == PathKind::folder, &n->text, &error))
            return bad_use(std::string(n->option) + " " + error);
    }

    std::ostringstream text;
    text << "; A ZAV machine made from your own system by zavmachine new.\n"
         << "[machine]\n"
         << "version  = " << o.version << "\n"
         << "boot     = C\n"
         << "current  = C\n"
         << "program  = " << o.program << "\n"
         << "firmware = " << o.firmware << "\n"
         << "\n; The removable target.\n"
         << "[drive A]\n"
         << "removable = yes\n"
         << "medium    = " << target.text << "\n";
    if (target.partition != 0) text << "partition = " << target.partition << "\n";
    // media holds a list of names, which show prints one by one; a path with a blank or tab gets
    // no such line and is named by medium alone.
    if (target.text.find_first_of(" \t") == std::string::npos) text << "media     = " << target.text << "\n";
    text << "\n; The running system.\n"
         << "[drive C]\n"
         << "medium = " << system.text << "\n";
    if (system.partition != 0) text << "partition = " << system.partition << "\n";
    if (!install.text.empty())
        text << "\n; The installation tree (SOURCE=D:\\).\n"
             << "[drive D]\n"
             << "medium = " << install.text << "\n";
    if (!hard_disk.text.empty())
        text << "\n; A fixed disk (TARGET=E).\n"
             << "[drive E]\n"
             << "removable = no\n"
             << "medium    = " << hard_disk.text << "\n";
    if (!hard_disk.text.empty() && hard_disk.partition != 0) text << "partition = " << hard_disk.partition << "\n";

    // The file as the host will read it, before anything is written.
    MachineConfig parsed;
    // version and program went into the text unchecked, so this is where a value the parser does
    // not accept ends the command. parsed itself is not used further.
    if (!parse_machine(text.str(), ini.string(), dir.string(), &parsed, &error)) {
        // The parser names the line; the option is what the user gave.
        return bad_use("new: the machine file would not be usable: " + error);
    }
    // A tree that is no running system (/, /etc) would have the run stage
    // its files into it.
    if (system_kind != PathKind::device) {
        // open_tree opens no device, so without the test around this call a device given as
        // --system would always be reported as lacking.
        std::string lacking = lacking_system_file(system.path, system_kind, system.partition, o.program);
        if (!lacking.empty())
            return bad_use("--system " + system.path + ": not a running system's tree: " + lacking +
                           " is missing (it holds \\ZAVLDR, \\ZAVLDR.MSG, \\ZAVKRNL and the program " + o.program + ")");
    }
    // The order matters: the folder first, because the other two may go into it, and the image
    // before the machine file, so that no machine file is written when its new target could not be
    // made. A blank image left by a failure of the last step is accepted by the next try, being
    // all zero.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return bad_use(dir.string() + ": " + ec.message());
    if (target_kind == PathKind::none && !make_blank_image(absolute_path(target.path), &error)) return bad_use(error);
    if (!write_machine_file(ini, text.str(), &error)) return bad_use(error);
    if (foreign_target)
        std::printf("zavmachine: %s (%llu bytes) holds neither a blank image nor a FAT volume; it is the target "
                    "all the same, and a run formats it over what it holds\n",
                    target.path.c_str(), static_cast<unsigned long long>(target_bytes));
    std::printf("zavmachine: wrote %s\n", ini.string().c_str());
    return exit_ok;
}

// ----- check -----

[[noreturn]] void run_check_child(const std::string& machine_path, const std::vector<std::string>& options,
                                  int report_fd) {
    // Nothing of the run reaches the user's terminal; the report is the answer.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Input and output go to /dev/null but the error stream stays the user's, so that the message
    // about a machine that does not start can still be read.
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
    }
    std::string error;
    if (!start_machine(machine_path, &error, MediaMode::overlay)) {
        std::fprintf(stderr, "zavmachine: check: %s\n", error.c_str());
        // Ends the child without running exit handlers or flushing buffers copied from the parent.
        // The parent finds an empty report and code 125, and says that the run stops with that
        // code.
        std::_Exit(125);
    }
    // Started once the machine is up and before the program runs; from here the report goes to the
    // pipe.
    preflight::start(report_fd);
    console::Options console_options;
    console_options.colours = machine().colours;
    console_options.mirror = false;
    console_options.tones_wait = false;
    console::start(console_options);
    // Nobody sits at the keyboard during a check, so the keys come from preflight::answer_key.
    keyboard::start_answered(preflight::answer_key);

    std::vector<char*> argv;
    // The program gets pointers into module and words, so both must stay alive and words must not
    // grow once the pointers are taken. They are copies because argv needs text that may be
    // written to.
    std::string module = machine().program;
    argv.push_back(module.data());
    std::vector<std::string> words = options;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The closing null is not counted: two options give four entries and an argc of 3. The call
    // has to end the process itself, since this function is declared noreturn and nothing follows.
    zav_program_main(static_cast<int>(argv.size() - 1), argv.data());
}

// The child's answer taken apart by parse_report: the lines to pass on, and the facts from which
// machine_check forms its verdict.
struct Report {
    std::vector<std::string> lines;   // for the user, in order
    std::vector<std::string> screen;  // the message area at the end
    std::size_t missing = 0;
    bool protected_target = false;
    bool too_small = false;
    // Empty unless the child gave a reason for stopping.
    std::string gave_up;
};

Report parse_report(const std::string& text) {
    Report r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A line starting with '!' is meant for this program and is never shown as it stands;
        // anything else goes to the user unchanged. The numbers 9 and 8 below are the lengths of
        // the markers with their blank, so "!missing 3" gives 3. A marker not known here is
        // dropped.
        if (line[0] != '!') r.lines.push_back(line);
        else if (line.rfind("!missing ", 0) == 0) r.missing = std::strtoul(line.c_str() + 9, nullptr, 10);
        else if (line == "!protected") r.protected_target = true;
        else if (line == "!too-small") r.too_small = true;
        else if (line.rfind("!gave-up ", 0) == 0) r.gave_up = line.substr(9);
        else if (line.rfind("!screen ", 0) == 0) r.screen.push_back(line.substr(8));
    }
    return r;
}

int machine_check(const std::vector<std::string>& args) {
    std::string given, error;
    std::vector<std::string> options;
    for (std::size_t i = 0; i < args.size() && error.empty(); ++i) {
        if (option_value(args, &i, "--machine", &given, &error)) continue;
        // Words without leading dashes, such as TARGET=E, are passed on untouched; whether they
        // make sense is for the program in the child to say.
        if (args[i].rfind("--", 0) == 0) error = "check: unknown option " + args[i];
        else options.push_back(args[i]);
    }
    if (!error.empty()) return usage_error(error);
    const std::string machine_path = machine_path_from(given);
    MachineConfig config;
    // config is not used again. Loading it here reports a bad machine file in the parent with exit
    // code 2, before a child is started, instead of as a run that failed.
    if (!load_machine(machine_path, &config, &error)) return bad_use(error);
    if (!clock_check_environment(&error)) return bad_use(error);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return bad_use(std::string("check: ") + std::strerror(errno));
    // Text still in the buffers would be copied by fork and could come out twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = ::fork();
    if (child < 0) return bad_use(std::string("check: ") + std::strerror(errno));
    if (child == 0) {
        ::close(pipe_fds[0]);
        run_check_child(machine_path, options, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    // Reads until the pipe ends, which can happen only because the parent has closed its own copy
    // of the write end.
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the bytes are still read but thrown away: if reading stopped, the child
        // would block on a full pipe and never end. The text can pass the limit by less than one
        // buffer.
        if (text.size() < report_limit) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Waits only after the pipe is drained; the other way round, a child with a long report and
    // this process could wait for each other for ever.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    Report r = parse_report(text);
    for (const std::string& line : r.lines) std::printf("%s\n", line.c_str());
    std::vector<std::string> reasons;
    if (r.missing == 1) reasons.push_back("1 file is missing");
    else if (r.missing > 1) reasons.push_back(std::to_string(r.missing) + " files are missing");
    if (r.protected_target) reasons.push_back("the target is write-protected");
    if (r.too_small) reasons.push_back("the files do not fit on the target");

    bool exited = WIFEXITED(status);
    // -1 stands for a child that did not exit by itself, so it cannot be mistaken for a real exit
    // code.
    int code = exited ? WEXITSTATUS(status) : -1;
    // A refused option is the user's slip and not a verdict on the machine, so it ends with 2,
    // with the last row of the program's screen as the message. If files were reported missing,
    // code 3 is treated like any other failure below.
    if (exited && code == program_invalid_option && r.missing == 0) {
        std::string message = r.screen.empty() ? "an option is not one the program takes" : r.screen.back();
        std::fprintf(stderr, "zavmachine: check: %s\n", message.c_str());
        return exit_usage;
    }
    // At most one of the three branches runs, so "the run stops" appears once among the reasons.
    // The child's own explanation comes first, as it says more than a signal or a code.
    if (!r.gave_up.empty()) {
        std::printf("the run stops: %s\n", r.gave_up.c_str());
        reasons.push_back("the run stops");
    } else if (!exited) {
        std::printf("the run ends on signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        reasons.push_back("the run stops");
    } else if (code != 0) {
        std::printf("the run stops with exit code %d\n", code);
        for (const std::string& row : r.screen) std::printf("  %s\n", row.c_str());
        reasons.push_back("the run stops");
    }
    // Exit code 0 alone is not enough: the run goes on past what it lacks, so a missing file or a
    // target too small still makes the verdict negative.
    if (reasons.empty()) {
        std::printf("the run can complete\n");
        return exit_ok;
    }
    std::string joined;
    // Two missing files and too little room give "2 files are missing, the files do not fit on the
    // target".
    for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i > 0 ? ", " : "") + reasons[i];
    std::printf("the run cannot complete: %s\n", joined.c_str());
    return exit_cannot;
}

// ----- show -----

std::string state_text(const DriveFacts& facts, const std::shared_ptr<Medium>& medium) {
    // Tested before the facts, so a drive without a medium is not ready whatever they say. A
    // folder is settled next, without regard to its state.
    if (!medium) return "not ready";
    if (facts.holds == DriveFacts::Holds::folder) return "a usable folder";
    switch (facts.state) {
        case MediumState::absent: return "not ready";
        case MediumState::blank: return "blank";
        case MediumState::foreign: return "foreign";
        case MediumState::usable: return facts.holds_files ? "holds files" : "empty";
    }
    // Reached only by a value outside the four named. The switch has no default, so a compiler can
    // warn when MediumState gains a new one.
    return "foreign";
}

int machine_show(const std::vector<std::string>& args) {
    std::string given, error;
    for (std::size_t i = 0; i < args.size() && error.empty(); ++i) {
        if (option_value(args, &i, "--machine", &given, &error)) continue;
        error = "show: unknown argument " + args[i];
    }
    if (!error.empty()) return usage_error(error);
    const std::string machine_path = machine_path_from(given);
    // The overlay keeps even a look from writing anything.
    if (!start_machine(machine_path, &error, MediaMode::overlay)) return bad_use(error);
    // A reference to the running machine's own configuration, so it is to be used only until
    // stop_machine below.
    const MachineConfig& config = machine();
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const DriveConfig& d = config.drive(letter);
        if (!d.present) continue;
        DriveFacts facts = drive_facts(letter);
        // Can be null for a drive that is present but has nothing usable in it; each use below
        // tests it first.
        std::shared_ptr<Medium> medium = drive_medium(letter);
        std::string line = std::string(1, letter) + ": " + (d.removable ? "removable" : "fixed") + ", ";
        // Goes before the kind of medium, so the line reads "partition 2 of image disk.img".
        if (facts.partition != 0) line += "partition " + std::to_string(facts.partition) + " of ";
        switch (facts.holds) {
            case DriveFacts::Holds::folder: line += "folder " + d.medium_name; break;
            case DriveFacts::Holds::image: line += "image " + d.medium_name; break;
            case DriveFacts::Holds::device: line += "device " + d.medium_name + facts.device; break;
            default:
                line += "nothing";
                if (!d.medium_name.empty()) line += " (" + d.medium_name + " cannot be used or does not exist)";
                break;
        }
        line += ", " + state_text(facts, medium);
        if (medium && facts.write_protected) line += ", write-protected";
        std::string label;
        std::uint32_t total = 0, available = 0, unit = 0;
        // Label and sizes are asked for only where there is a usable file system. If one query
        // fails, its part is left out and the line is still printed.
        if (medium && medium->state() == MediumState::usable) {
            if (medium->query_label(&label) == rc_ok) line += label.empty() ? ", no label" : ", label " + label;
            // Widened before multiplying: 2000000 units of 4096 bytes are 8192000000, more than 32
            // bits can hold.
            if (medium->query_allocation(&total, &available, &unit) == rc_ok)
                line += ", " + std::to_string(std::uint64_t{total} * unit) + " bytes, " +
                        std::to_string(std::uint64_t{available} * unit) + " free";
        }
        if (!d.media_names.empty()) {
            line += ", media:";
            for (const std::string& name : d.media_names) line += " " + name;
        }
        std::printf("%s\n", line.c_str());
    }
    stop_machine();
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("no command");
    // Help is looked for among all the words before any command runs, so "new DIR --force --help"
    // prints the usage and changes nothing.
    for (const std::string& a : args) {
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return exit_ok;
        }
    }
    // Taken only as the first word, because new has a --version option of its own that carries a
    // value.
    if (args[0] == "--version") {
        std::printf("zavmachine (QUARNDEL) %s\n", ZAVMACHINE_VERSION);
        return exit_ok;
    }
    // Copied before the erase, which moves the other words down; the commands see only their own
    // arguments.
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "new") return machine_new(args);
    if (command == "check") return machine_check(args);
    if (command == "show") return machine_show(args);
    return usage_error("unknown command " + command);
}
