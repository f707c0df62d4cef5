// zavimg: makes FAT diskette and hard-disk images for the ZAV host and lists
// what is in them. Anything deeper is what mtools is for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/boot/boot_code.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/media/fat/partition.h"
#include "platform/host/media/fat/short_name.h"
#include "platform/host/media/medium.h"

namespace {

// Makes and inspects FAT disk images from the command line. main answers help and version requests
// first, then hands the remaining words to one command function, whose return value becomes the
// process's exit status. The reading commands share one way in: the option parser takes out a
// partition number, the volume is opened and checked, and output starts only after the volume has
// answered the queries. Making an image runs in a fixed order, with size and label judged first,
// then the file opened and sized, then the volume formatted, so that a refused request leaves an
// existing file as it was. The boot code command works on the raw first sector instead and writes
// it back in one piece.
const char* const usage_text =
    "usage: zavimg create [--blank] [--force] FILE SIZE [LABEL]\n"
    "       zavimg ls FILE [PATH] [--partition N]\n"
    "       zavimg map FILE [--files] [--partition N]\n"
    "       zavimg mbr FILE [--active N]\n"
    "       zavimg --help | --version\n"
    "\n"
    "  create  makes FILE a FAT image of SIZE: KiB as a plain number (1440),\n"
    "          or with a K, M or G suffix (360K, 32M, 2G). The layout follows\n"
    "          the size: the standard diskettes (360K, 720K, 1200K, 1440K,\n"
    "          2880K), a hard-disk layout from 160K to 2G otherwise.\n"
    "          --blank leaves the image all zero, not formatted.\n"
    "          A FILE that exists is kept unless --force is given.\n"
    "  ls      lists a directory of the image (the root by default) with\n"
    "          sizes and attributes; PATH like \\ZAV\\DLL or ZAV/DLL.\n"
    "          --partition N: the volume of partition N (1 to 4) of a disk image.\n"
    "  map     draws the volume's clusters, one character each, 64 a row:\n"
    "          S the system area (boot sector, tables, root directory),\n"
    "          # used, . free, B marked bad; a legend gives the counts.\n"
    "          --files: a used cluster shows the letter of its file or\n"
    "          directory, and the legend names each with its clusters.\n"
    "          In colour on a terminal (not with NO_COLOR), plain when\n"
    "          redirected. --partition N as for ls.\n"
    "  mbr     writes the host's master boot code into the first sector of a\n"
    "          partitioned disk image, keeping its partition table byte for\n"
    "          byte; --active N makes partition N the only active one. The\n"
    "          code starts the active partition's boot record.\n"
    "\n"
    "Exit status: 0 done, 1 the image could not be made or read, 2 a usage error.\n";

// What a refusal of the image means, in the host's words.
struct CodeText {
    // The key describe() looks for; the table is searched from the top, so the first row with a
    // given code supplies its text.
    ReturnCode code;
    const char* text;
};
// The texts are worded for image files, not for a running system: a missing boot signature, for
// instance, is told as a blank image. A code without a row here still gets a general sentence from
// describe().
constexpr CodeText code_texts[] = {
    {rc_file_not_found, "no such file in the image"},
    {rc_path_not_found, "no such directory in the image"},
    {rc_access_denied, "refused: a read-only or directory entry is in the way"},
    {rc_write_protected, "the image file may not be written"},
    {rc_not_ready, "not a regular file or block device"},
    {rc_unrecognised_medium, "not a FAT volume: its boot sector describes no FAT12 or FAT16 volume that fits"},
    {rc_sector_not_found, "not a FAT volume: no boot signature (a blank image)"},
    {rc_write_fault, "writing the image failed"},
    {rc_read_fault, "reading the image failed: the volume is damaged"},
    {rc_invalid_parameter, "no layout for that size"},
    {rc_disk_full, "the volume is full"},
    {rc_invalid_name, "not a valid 8.3 name or label"},
};

// Walks the table in order and falls back to a general refusal, so the caller has words to print
// for whatever code the volume returns.
std::string describe(ReturnCode rc) {
    for (const CodeText& c : code_texts)
        if (c.code == rc) return c.text;
    return "the volume refused the request";
}

// Prints the line and returns 1, so a command can write "return fail(...)" and have the message
// and the exit status agree. The first argument is what the trouble is about, mostly the file,
// with a partition or directory added where one was named.
int fail(const std::string& what, const std::string& message) {
    std::fprintf(stderr, "zavimg: %s: %s\n", what.c_str(), message.c_str());
    return 1;
}

// What is wrong in one line, and where the usage is.
int usage_error(const std::string& message) {
    // Status 2 keeps a wrongly typed command apart from an image that could not be made or read,
    // which ends with 1 through fail().
    std::fprintf(stderr, "zavimg: %s\nTry 'zavimg --help'.\n", message.c_str());
    return 2;
}

// What a file that is not a regular one is, in words.
const char* kind_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    // Reached by a type none of the tests above knows. A regular file would land here too, so
    // callers ask only after they have ruled that out.
    return "not a regular file";
}

// The host's reason when FILE cannot be listed at all; empty when it can.
// Nothing but a regular file or a block device is opened, so a FIFO or a
// character device is refused at once instead of waited on.
std::string unlistable_file(const std::string& file) {
    struct stat st {};
    // stat follows symbolic links, so a link to an image is judged by the image itself. A missing
    // file or a forbidden directory is reported here in the system's own words.
    if (::stat(file.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    // Block devices pass, so a real diskette or disk can be listed and mapped; create and mbr
    // accept regular files only.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return std::string("is ") + kind_of(st) + ", not an image";
    return "";
}

// The file's first sector holds nothing but zeros: a blank image, not some
// other file.
bool all_zero_start(const std::string& file) {
    // One sector is enough, because the answer only chooses between two wordings in open_volume();
    // it does not decide whether the image is accepted.
    unsigned char sector[512] = {};
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, sector, sizeof sector);
    ::close(fd);
    // An empty file or a failed read offers no bytes to judge, so neither is called blank.
    if (n <= 0) return false;
    // Only the n bytes that were read are tested; the rest of the buffer is zero from its
    // initialiser and would say nothing about a file shorter than a sector.
    for (ssize_t i = 0; i < n; ++i)
        if (sector[i] != 0) return false;
    return true;
}

// FILE opened to be made anew: a new file, or with --force an existing
// regular file emptied. Anything else (a device node, a FIFO, a socket, a
// directory) is refused and left as it is. -1 and *why otherwise.
int open_for_making(const std::string& file, bool force, std::string* why) {
    // O_NONBLOCK keeps the open from waiting should the name lead to a FIFO after all, and
    // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_PATH gets a handle on the file without opening it for reading or writing, so a device or
    // FIFO can be identified without being started or waited on.
    int at = ::open(file.c_str(), O_PATH | O_CLOEXEC);
    if (at < 0 && errno == ENOENT) {
        // O_EXCL makes the creation fail if the name has appeared since the look above, so a file
        // made by another process in between is not overwritten. It also refuses a symbolic link
        // that points nowhere.
        int fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (fd < 0) *why = std::strerror(errno);
        return fd;
    }
    struct stat st {};
    // Covers a name that could not be looked up for a reason other than absence, such as a
    // directory that may not be searched. The reason is taken from errno before close() can change
    // it.
    if (at < 0 || ::fstat(at, &st) != 0) {
        *why = std::strerror(errno);
        if (at >= 0) ::close(at);
        return -1;
    }
    // The type is tested before force, so --force never turns a device or a directory into
    // something that may be emptied.
    if (!S_ISREG(st.st_mode)) {
        ::close(at);
        *why = std::string("is ") + kind_of(st) + "; zavimg makes and replaces only regular files";
        return -1;
    }
    if (!force) {
        ::close(at);
        *why = "the file exists; give --force to make it anew";
        return -1;
    }
    // That very file, not whatever took its name since it was looked at.
    char reopen[32];
    // Opening /proc/self/fd/N leads to the file that descriptor N holds, not to whatever the name
    // now stands for. The descriptor from the look must therefore stay open until the reopen is
    // done.
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", at);
    int fd = ::open(reopen, flags);
    // Where /proc is not mounted the path above does not exist, and the name is opened again
    // instead; the check below then compares what was opened with what was looked at.
    if (fd < 0 && errno == ENOENT) fd = ::open(file.c_str(), flags);
    // Kept at once, because the close() that follows may replace errno before the message is made.
    int reason = errno;
    ::close(at);
    struct stat now {};
    // The emptying comes after this check: a file that is no longer regular or has another inode
    // number is closed with its contents untouched.
    if (fd >= 0 && (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino)) {
        ::close(fd);
        *why = "changed while it was looked at";
        return -1;
    }
    if (fd < 0) *why = std::strerror(reason);
    else if (::ftruncate(fd, 0) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// A failed image goes, but only while the name is still the file made.
void remove_made(const std::string& file, const struct stat& made) {
    // lstat does not follow links, so a name that is now a symbolic link is left in place. Device
    // and inode number together identify a file; the inode number alone could match a file on
    // another file system.
    struct stat now {};
    if (::lstat(file.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        ::unlink(file.c_str());
}

// "1440" (KiB), "360K", "32M", "2G".
bool parse_size(const std::string& text, std::uint64_t* bytes) {
    // At most twelve digits are taken. A thirteenth is left standing where the suffix belongs and
    // is refused there, so a longer number is rejected and not cut short.
    std::size_t i = 0;
    std::uint64_t n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i < 12) n = n * 10 + (text[i++] - '0');
    if (i == 0) return false;
    // A number without a suffix counts KiB: "1440" gives 1440 * 1024 = 1474560 bytes, the same as
    // "1440K". "32M" gives 32 * 1048576 = 33554432.
    std::uint64_t unit = 1024;
    if (i < text.size()) {
        char s = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
        if (s == 'M') unit = 1024 * 1024;
        else if (s == 'G') unit = 1024 * 1024 * 1024;
        else if (s != 'K') return false;
    }
    // Anything after the one suffix letter is refused, so "360KB" is no size, and neither is zero.
    if (i != text.size() || n == 0) return false;
    *bytes = n * unit;
    return true;
}

// Returns 0 when the image stands complete, 2 for wrong arguments and 1 for the rest. After the
// file has been opened, a failure to size or format it goes through remove_made(), so no half-made
// image is left under the name.
int create(const std::vector<std::string>& args) {
    bool blank = false, force = false;
    std::vector<std::string> positional;
    for (const std::string& a : args) {
        // Options may stand before, between or after the positional words. A lone "-" is too short
        // to count as an option and is taken as a positional word.
        if (a == "--blank") blank = true;
        else if (a == "--force") force = true;
        else if (a.size() > 1 && a[0] == '-') return usage_error("create: unknown option " + a);
        else positional.push_back(a);
    }
    if (positional.size() < 2) return usage_error("create needs FILE and SIZE");
    if (positional.size() > 3) return usage_error("create takes FILE SIZE [LABEL], not " + positional[3]);
    const std::string& file = positional[0];
    std::uint64_t bytes = 0;
    if (!parse_size(positional[1], &bytes)) return usage_error("not a size: " + positional[1]);
    std::string label = positional.size() == 3 ? positional[2] : "";
    // As the system's own tools write a label: in capitals.
    for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (blank && !label.empty()) return usage_error("a blank image has no label");

    // Everything that can be refused is refused before the file is touched.
    if (!blank) {
        // The layout is worked out only to learn whether one exists for the size, and the result
        // is dropped. A blank image skips this test, so it may have a size that no FAT layout
        // fits.
        zavhost::fat::Layout layout;
        if (zavhost::fat::choose_layout(bytes, &layout) != rc_ok)
            return fail(file, "no layout for " + positional[1] + " (images from 160K to 2G)");
        // The encoded label is dropped as well; format() below gets the text and not this form.
        // The call is here so that a bad label is refused while an existing file still has its
        // contents.
        zavhost::fat::ShortName text;
        bool empty = false;
        if (zavhost::fat::encode_label(label, &text, &empty) != rc_ok)
            return fail(file, "not a valid volume label: " + label + " (at most 11 characters, no .*?/\\|:;,+=<>[]\")");
    }
    // As mkfs.fat -C: a file that exists may hold a volume someone needs.
    std::string why;
    int fd = open_for_making(file, force, &why);
    if (fd < 0) return fail(file, why);
    // The file's identity is noted while its descriptor is open, so that remove_made() can later
    // tell this file from another that has taken the name.
    struct stat made {};
    ::fstat(fd, &made);
    // The file is empty at this point, new or just cut to nothing, so growing it makes its whole
    // length read as zeros. That alone is the finished --blank image.
    bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    // Holds ftruncate's reason across the close(); it is read only when the sizing failed.
    int saved = errno;
    ::close(fd);
    if (!sized) {
        remove_made(file, made);
        return fail(file, std::strerror(saved));
    }
    if (blank) return 0;

    std::unique_ptr<zavhost::Medium> medium;
    ReturnCode rc = zavhost::open_image_medium(file, false, &medium);
    // When there is a medium, the result of format() replaces the one from opening, so an opening
    // code about the still unformatted image does not count as a failure. Without a medium the
    // opening code stands and is reported.
    if (medium) rc = medium->format(label);
    if (rc != rc_ok) {
        // The medium is let go before the file is removed, so that it no longer works on an image
        // that is about to disappear.
        medium.reset();
        remove_made(file, made);
        return fail(file, describe(rc));
    }
    return 0;
}

// Each attribute has a fixed place and a dash when it is not set, so the column lines up:
// read-only with archive gives "R--A-".
std::string attribute_letters(std::uint8_t a) {
    std::string s = "-----";
    if (a & attribute_read_only) s[0] = 'R';
    if (a & attribute_hidden) s[1] = 'H';
    if (a & attribute_system) s[2] = 'S';
    if (a & attribute_archive) s[3] = 'A';
    if (a & attribute_directory) s[4] = 'D';
    return s;
}

// The command's words with its one numbered option (1 to 4) taken out:
// "--name N" or "--name=N". A usage error's text, empty when all is well.
std::string take_number_option(const std::vector<std::string>& all, const std::string& command,
                               const std::string& name, std::vector<std::string>* args, int* number) {
    // Words that are not options go to args in their order, and the option may stand anywhere
    // among them. When it is given twice the later number wins. When it is absent *number keeps
    // the caller's value, which is 0 for none.
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& a = all[i];
        std::string value;
        if (a == name) {
            // The option as the last word has no value to take, and reading on would run past the
            // end of the list.
            if (i + 1 >= all.size()) return command + ": " + name + " needs a partition number";
            value = all[++i];
        } else if (a.rfind(name + "=", 0) == 0) {
            value = a.substr(name.size() + 1);
        } else if (a.size() > 1 && a[0] == '-') {
            // An option this function was not asked for is an error, so a command with further
            // options must take them out beforehand, as draw_map() does with --files.
            return command + ": unknown option " + a;
        } else {
            args->push_back(a);
            continue;
        }
        // Exactly one digit is accepted, so "12", "0" and the empty value of "--partition=" are
        // refused alike.
        if (value.size() != 1 || value[0] < '1' || value[0] > '4') return command + ": " + name + " is 1 to 4, not " + value;
        *number = value[0] - '0';
    }
    return "";
}

// The FAT volume of FILE (of its partition N, when N is not 0), opened to be
// read; else the failure's status, said in the host's words.
int open_volume(const std::string& file, int partition, std::unique_ptr<zavhost::Medium>* medium) {
    // Tested before the medium is opened, so that a FIFO or a character device never reaches the
    // open.
    if (std::string reason = unlistable_file(file); !reason.empty()) return fail(file, reason);
    std::string why;
    ReturnCode rc = partition == 0 ? zavhost::open_image_medium(file, true, medium)
                                   : zavhost::open_partition_medium(file, partition, true, medium, &why);
    // Whether a medium came back decides, not the code. The partition opener may leave a reason of
    // its own, which says more than the general text for the code and so goes first.
    if (!*medium && !why.empty()) return fail(file + " partition " + std::to_string(partition), why);
    if (!*medium) return fail(file, describe(rc));
    // A file can open as a medium and still hold no FAT volume. Blank and foreign are turned away
    // here, so the callers can query the volume without asking for its state.
    if ((*medium)->state() == zavhost::MediumState::blank)
        return fail(file, all_zero_start(file) ? "not a FAT volume: the image is blank (all zero)"
                                               : "not a FAT volume: no boot signature");
    if ((*medium)->state() == zavhost::MediumState::foreign) return fail(file, describe(rc_unrecognised_medium));
    return 0;
}

int list(const std::vector<std::string>& all) {
    std::vector<std::string> args;
    int partition = 0;
    if (std::string error = take_number_option(all, "ls", "--partition", &args, &partition); !error.empty())
        return usage_error(error);
    if (args.empty()) return usage_error("ls needs FILE");
    if (args.size() > 2) return usage_error("ls takes FILE [PATH], not " + args[2]);
    const std::string& file = args[0];
    zavhost::MediumPath path;
    std::string shown = "\\";
    if (args.size() == 2) {
        std::string part;
        // Runs one step past the end, where a separator is supplied so that the last part is
        // stored like the others. Empty parts are dropped: "ZAV/DLL", "\ZAV\DLL" and "/zav//dll/"
        // all give the parts ZAV and DLL.
        for (std::size_t i = 0; i <= args[1].size(); ++i) {
            char c = i < args[1].size() ? args[1][i] : '/';
            if (c == '/' || c == '\\') {
                if (!part.empty()) path.push_back(part);
                part.clear();
            } else {
                part += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        // Rebuilt from the parts, so the heading shows one form however the path was typed: ZAV
        // and DLL become \ZAV\DLL, and no parts leave a single backslash for the root.
        for (std::size_t i = 0; i < path.size(); ++i) shown += (i ? "\\" : "") + path[i];
    }
    std::unique_ptr<zavhost::Medium> medium;
    if (int status = open_volume(file, partition, &medium); status != 0) return status;

    std::string label;
    std::vector<zavhost::EntryInfo> entries;
    std::uint32_t total = 0, available = 0, unit = 0;
    // The three queries stop at the first failure and run before anything is printed, so a damaged
    // volume gives an error line and not half a listing.
    ReturnCode rc = medium->query_label(&label);
    if (rc == rc_ok) rc = medium->list(path, &entries);
    if (rc == rc_ok) rc = medium->query_allocation(&total, &available, &unit);
    if (rc != rc_ok) return fail(file + " " + shown, describe(rc));

    if (label.empty()) std::printf(" Volume in %s has no label\n", file.c_str());
    else std::printf(" Volume in %s is %s\n", file.c_str(), label.c_str());
    std::printf(" Directory of %s\n\n", shown.c_str());
    unsigned long long bytes = 0;
    for (const zavhost::EntryInfo& e : entries) {
        std::string size = e.directory ? "<DIR>" : std::to_string(e.size);
        std::printf("%-12s %10s  %s\n", e.name.c_str(), size.c_str(), attribute_letters(e.attributes).c_str());
        bytes += e.size;
    }
    std::printf("%10zu entries %14llu bytes\n", entries.size(), bytes);
    // The counts and the unit are 32-bit; widening before the multiplication keeps the product
    // from wrapping at 4 GiB.
    std::printf("%25llu bytes free of %llu\n", static_cast<unsigned long long>(available) * unit,
                static_cast<unsigned long long>(total) * unit);
    return 0;
}

// ---- map ---------------------------------------------------------------------

constexpr std::size_t map_columns = 64;

// The letters files are drawn with, again from the start after the last.
constexpr char file_letters[] = "abcdefghijklmnopqrstuvwxyzACDEFGHIJKLMNOPQRTUVWXYZ0123456789";
// Less one for the closing NUL, which leaves 60 letters: 26 small, 24 capitals and 10 digits. S
// and B are left out of the capitals because the map uses them for the system area and bad
// clusters.
constexpr std::size_t file_letter_count = sizeof file_letters - 1;

// Owners count from 1, so owner 1 is 'a', owner 60 is '9' and owner 61 is 'a' again. Owner 0 means
// no file and must be sorted out by the caller, since taking 1 from it would wrap round.
char file_letter(std::uint32_t owner) { return file_letters[(owner - 1) % file_letter_count]; }

// A terminal's colours per kind of cell; none when redirected or NO_COLOR.
struct Palette {
    // The strings below are filled in either way, so code that prints a colour has to ask for this
    // first.
    bool on = false;
    const char* system = "\x1b[44;97m";
    const char* used = "\x1b[42;30m";
    const char* free = "\x1b[2m";
    const char* bad = "\x1b[41;97m";
    const char* reset = "\x1b[0m";
};

Palette palette_for_stdout() {
    Palette p;
    const char* term = std::getenv("TERM");
    // NO_COLOR counts by being set, even to nothing. A missing TERM does not turn colour off; only
    // the value "dumb" does.
    p.on = ::isatty(1) == 1 && std::getenv("NO_COLOR") == nullptr && !(term != nullptr && std::strcmp(term, "dumb") == 0);
    return p;
}

struct Cell {
    char glyph;
    // Points at one of the Palette's strings and owns nothing. print_cells() compares these
    // pointers and not the text, so the cells of one call should take their colours from the same
    // palette.
    const char* colour;
};

// Rows of cells, each with its first number in front, colours changed only
// where they change.
void print_cells(const std::string& label, std::uint32_t first, const std::vector<Cell>& cells, const Palette& palette) {
    for (std::size_t at = 0; at < cells.size(); at += map_columns) {
        // A row of the data area starts with its first cluster's number.
        char number[16];
        // Six places and a space are seven characters, the width of the "system " label, so both
        // areas start in the same column. Counting from 2, the rows begin with 2, 66, 130 and so
        // on.
        std::snprintf(number, sizeof number, "%6u ", static_cast<unsigned>(first + at));
        // A label takes the place of the numbers: it stands on the first row, and the rows after
        // it are indented by as much.
        std::string row = label.empty() ? std::string(number) : at == 0 ? label : std::string(label.size(), ' ');
        // Starts empty for every row, because the row before ended with a reset; the first cell
        // then sets its colour anew.
        const char* shown = nullptr;
        for (std::size_t i = at; i < cells.size() && i < at + map_columns; ++i) {
            if (palette.on && cells[i].colour != shown) {
                row += palette.reset;
                row += cells[i].colour;
                shown = cells[i].colour;
            }
            row += cells[i].glyph;
        }
        if (palette.on) row += palette.reset;
        std::printf("%s\n", row.c_str());
    }
}

// "2-9 12 15-20": the clusters of one file as runs.
std::string cluster_runs(const std::vector<std::uint32_t>& owner, std::uint32_t file) {
    std::string runs;
    // The step is inside the loop, as a run moves i past its whole length. With owners 1 1 2 1,
    // file 1 gives the runs 0-1 and 3, written "2-3 5".
    for (std::size_t i = 0; i < owner.size();) {
        if (owner[i] != file) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end + 1 < owner.size() && owner[end + 1] == file) ++end;
        if (!runs.empty()) runs += ' ';
        // The vector starts at the first data cluster, which FAT numbers 2, so an index becomes a
        // cluster number by adding 2.
        runs += std::to_string(i + 2);
        if (end > i) runs += "-" + std::to_string(end + 2);
        i = end + 1;
    }
    return runs;
}

int draw_map(const std::vector<std::string>& all) {
    std::vector<std::string> words;
    bool files = false;
    // --files is taken out first, since take_number_option() would refuse it as unknown.
    for (const std::string& a : all) {
        if (a == "--files") files = true;
        else words.push_back(a);
    }
    std::vector<std::string> args;
    int partition = 0;
    if (std::string error = take_number_option(words, "map", "--partition", &args, &partition); !error.empty())
        return usage_error(error);
    if (args.empty()) return usage_error("map needs FILE");
    if (args.size() > 1) return usage_error("map takes FILE, not " + args[1]);
    const std::string& file = args[0];
    std::unique_ptr<zavhost::Medium> medium;
    if (int status = open_volume(file, partition, &medium); status != 0) return status;
    zavhost::ClusterMap map;
    std::string label;
    ReturnCode rc = medium->query_label(&label);
    if (rc == rc_ok) rc = medium->map_clusters(files, &map);
    if (rc != rc_ok) return fail(file, describe(rc));

    const Palette palette = palette_for_stdout();
    const std::uint32_t cluster_bytes = map.sectors_per_cluster * map.bytes_per_sector;
    std::string where = partition == 0 ? file : file + " partition " + std::to_string(partition);
    std::printf(" Volume in %s %s%s\n", where.c_str(), label.empty() ? "has no label" : "is ", label.c_str());
    std::printf(" %s, %zu clusters of %u bytes, one character a cluster\n\n", map.fat12 ? "FAT12" : "FAT16",
                map.use.size(), static_cast<unsigned>(cluster_bytes));

    // The system area in cells of a cluster's size, on a row of its own.
    const std::uint32_t system_cells = (map.system_sectors + map.sectors_per_cluster - 1) / map.sectors_per_cluster;
    // The label keeps numbers off these rows, so the 0 passed as first number is not shown; the
    // system area lies before the numbered clusters.
    print_cells("system ", 0, std::vector<Cell>(system_cells, Cell{'S', palette.system}), palette);
    std::vector<Cell> cells;
    cells.reserve(map.use.size());
    std::uint32_t used = 0, free = 0, bad = 0, unowned = 0;
    for (std::size_t i = 0; i < map.use.size(); ++i) {
        switch (map.use[i]) {
            case zavhost::ClusterUse::free:
                ++free;
                cells.push_back({'.', palette.free});
                break;
            case zavhost::ClusterUse::bad:
                ++bad;
                cells.push_back({'B', palette.bad});
                break;
            case zavhost::ClusterUse::used:
                ++used;
                // The owner list is looked at only with --files. A used cluster without an owner
                // is drawn '#' like in the plain map and counted for a legend line of its own.
                if (files && map.owner[i] == 0) ++unowned;
                cells.push_back({files && map.owner[i] != 0 ? file_letter(map.owner[i]) : '#', palette.used});
                break;
        }
    }
    print_cells("", 2, cells, palette);

    auto swatch = [&](char glyph, const char* colour) {
        return palette.on ? std::string(colour) + glyph + palette.reset : std::string(1, glyph);
    };
    // The parameter is 64 bits wide, so the product is too. Whole KB are given, rounded down: 3
    // clusters of 512 bytes show as 1 KB.
    auto kb = [&](std::uint64_t clusters) { return std::to_string(clusters * cluster_bytes / 1024) + " KB"; };
    auto count = [](std::uint32_t n) { return std::to_string(n) + (n == 1 ? " cluster" : " clusters"); };
    std::printf("\n %s system area  %u sectors (boot sector, tables, root directory)\n",
                swatch('S', palette.system).c_str(), static_cast<unsigned>(map.system_sectors));
    std::printf(" %s used         %s, %s\n", swatch('#', palette.used).c_str(), count(used).c_str(), kb(used).c_str());
    std::printf(" %s free         %s, %s\n", swatch('.', palette.free).c_str(), count(free).c_str(), kb(free).c_str());
    std::printf(" %s bad          %s, %s\n", swatch('B', palette.bad).c_str(), count(bad).c_str(), kb(bad).c_str());
    if (files) {
        std::printf("\n");
        for (std::size_t f = 0; f < map.files.size(); ++f) {
            // Owner numbers are positions in map.files plus one, which keeps 0 free for no owner.
            // The same number picks the letter here and in the map, so the two agree.
            const auto index = static_cast<std::uint32_t>(f + 1);
            // An entry that owns no cluster is still named in the legend, just without runs.
            std::string runs = cluster_runs(map.owner, index);
            std::printf(" %s %s%s%s\n", swatch(file_letter(index), palette.used).c_str(), map.files[f].c_str(),
                        runs.empty() ? "" : "  ", runs.c_str());
        }
        if (unowned != 0)
            std::printf(" %s used by no file or directory  %s\n", swatch('#', palette.used).c_str(), count(unowned).c_str());
    }
    return 0;
}

// The master boot code goes into the first sector of a disk that holds a
// partition table already; the table, the disk signature before it and
// the 0x55 0xAA stay as they are.
int write_master_boot(const std::vector<std::string>& all) {
    std::vector<std::string> args;
    int active = 0;
    if (std::string error = take_number_option(all, "mbr", "--active", &args, &active); !error.empty())
        return usage_error(error);
    if (args.empty()) return usage_error("mbr needs FILE");
    if (args.size() > 1) return usage_error("mbr takes FILE, not " + args[1]);
    const std::string& file = args[0];
    // Not blocking, and no terminal taken: whatever the name is, it is looked
    // at before anything is read or written.
    int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(file, std::strerror(errno));
    struct stat st {};
    // The open descriptor is examined and not the name, so the file judged here is the one that is
    // read and written below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(file, "not a disk image (a regular file)");
    }
    std::uint8_t start[zavhost::fat::disk_start_bytes] = {};
    // An image shorter than the buffer is read as far as it goes; the rest of the buffer stays
    // zero, and the true length is passed on to mbr_refusal().
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), sizeof start));
    if (::pread(fd, start, length, 0) != static_cast<ssize_t>(length)) {
        ::close(fd);
        return fail(file, "its first sector cannot be read");
    }
    // Closes the descriptor on the way out, so the checks below can refuse in one statement.
    auto refuse = [&](const std::string& why) {
        ::close(fd);
        return fail(file, why);
    };
    std::string why = zavhost::fat::mbr_refusal(start, length, static_cast<std::uint64_t>(st.st_size));
    if (!why.empty()) return refuse(why + "; only a partitioned disk takes the master boot code");
    // A table may be well formed and still have four empty entries; there would be nothing for the
    // boot code to start, so that is refused too.
    bool any = false;
    for (int n = 1; n <= 4; ++n) any = any || !zavhost::fat::partition_entry(start, n).empty();
    if (!any) return refuse("the partition table has no entries; only a partitioned disk takes the master boot code");
    if (active != 0 && zavhost::fat::partition_entry(start, active).empty())
        return refuse("partition " + std::to_string(active) + " is empty and cannot be made active");
    std::uint8_t sector[zavhost::fat::disk_sector_bytes];
    // The sector begins as an exact copy of what was read, and only the code bytes are laid over
    // it. That is how the table and the other bytes after the code keep their values.
    std::memcpy(sector, start, sizeof sector);
    std::memcpy(sector, zavhost::master_boot_template(), zavhost::fat::mbr_code_bytes);
    // Without --active the loop does not run and the flags stay as they were. With it, the first
    // byte of all four entries is set: for --active 3, the entry two lengths past the table's
    // start gets 0x80 and the others 0x00.
    for (int n = 1; n <= 4 && active != 0; ++n)
        sector[zavhost::fat::mbr_table_offset + zavhost::fat::mbr_entry_bytes * (n - 1)] = n == active ? 0x80 : 0x00;
    // The write counts as done only when the whole sector was taken and fsync() has succeeded, so
    // an error the system finds while storing it is still reported.
    bool written = ::pwrite(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (!written) return fail(file, std::strerror(saved));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Looked for among all the words before any command runs, so "zavimg create --help" prints the
    // usage and makes nothing.
    for (const std::string& a : args) {
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("zavimg (QUARNDEL) %s\n", QUARNDEL_VERSION);
            return 0;
        }
    }
    if (args.empty()) return usage_error("no command given");
    std::string command = args[0];
    // The command functions get only the words after the command, so their first positional word
    // is FILE.
    args.erase(args.begin());
    if (command == "create") return create(args);
    if (command == "ls") return list(args);
    if (command == "map") return draw_map(args);
    if (command == "mbr") return write_master_boot(args);
    return usage_error("unknown command " + command);
}
