// zavimg: makes FAT diskette and hard-disk images for the ZAV host and lists
// what is in them. Anything deeper is what mtools is for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/media/fat/format.h"
#include "platform/host/media/fat/short_name.h"
#include "platform/host/media/medium.h"

namespace {

const char* const usage_text =
    "usage: zavimg create [--blank] [--force] FILE SIZE [LABEL]\n"
    "       zavimg ls FILE [PATH]\n"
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
    "\n"
    "Exit status: 0 done, 1 the image could not be made or read, 2 a usage error.\n";

// What a refusal of the image means, in the host's words.
struct CodeText {
    ReturnCode code;
    const char* text;
};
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

std::string describe(ReturnCode rc) {
    for (const CodeText& c : code_texts)
        if (c.code == rc) return c.text;
    return "the volume refused the request";
}

int fail(const std::string& what, const std::string& message) {
    std::fprintf(stderr, "zavimg: %s: %s\n", what.c_str(), message.c_str());
    return 1;
}

// What is wrong in one line, and where the usage is.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "zavimg: %s\nTry 'zavimg --help'.\n", message.c_str());
    return 2;
}

// The host's reason when FILE cannot be used at all; empty when it can.
std::string unusable_file(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "";
}

// The file's first sector holds nothing but zeros: a blank image, not some
// other file.
bool all_zero_start(const std::string& file) {
    unsigned char sector[512] = {};
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, sector, sizeof sector);
    ::close(fd);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
        if (sector[i] != 0) return false;
    return true;
}

// "1440" (KiB), "360K", "32M", "2G".
bool parse_size(const std::string& text, std::uint64_t* bytes) {
    std::size_t i = 0;
    std::uint64_t n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i < 12) n = n * 10 + (text[i++] - '0');
    if (i == 0) return false;
    std::uint64_t unit = 1024;
    if (i < text.size()) {
        char s = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
        if (s == 'M') unit = 1024 * 1024;
        else if (s == 'G') unit = 1024 * 1024 * 1024;
        else if (s != 'K') return false;
    }
    if (i != text.size() || n == 0) return false;
    *bytes = n * unit;
    return true;
}

int create(const std::vector<std::string>& args) {
    bool blank = false, force = false;
    std::vector<std::string> positional;
    for (const std::string& a : args) {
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
        zavhost::fat::Layout layout;
        if (zavhost::fat::choose_layout(bytes, &layout) != rc_ok)
            return fail(file, "no layout for " + positional[1] + " (images from 160K to 2G)");
        zavhost::fat::ShortName text;
        bool empty = false;
        if (zavhost::fat::encode_label(label, &text, &empty) != rc_ok)
            return fail(file, "not a valid volume label: " + label + " (at most 11 characters, no .*?/\\|:;,+=<>[]\")");
    }
    // As mkfs.fat -C: a file that exists may hold a volume someone needs.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0644);
    if (fd < 0 && errno == EEXIST) return fail(file, "the file exists; give --force to make it anew");
    if (fd < 0) return fail(file, std::strerror(errno));
    bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    int saved = errno;
    ::close(fd);
    if (!sized) {
        ::unlink(file.c_str());
        return fail(file, std::strerror(saved));
    }
    if (blank) return 0;

    std::unique_ptr<zavhost::Medium> medium;
    ReturnCode rc = zavhost::open_image_medium(file, false, &medium);
    if (medium) rc = medium->format(label);
    if (rc != rc_ok) {
        ::unlink(file.c_str());
        return fail(file, describe(rc));
    }
    return 0;
}

std::string attribute_letters(std::uint8_t a) {
    std::string s = "-----";
    if (a & attribute_read_only) s[0] = 'R';
    if (a & attribute_hidden) s[1] = 'H';
    if (a & attribute_system) s[2] = 'S';
    if (a & attribute_archive) s[3] = 'A';
    if (a & attribute_directory) s[4] = 'D';
    return s;
}

int list(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a.size() > 1 && a[0] == '-') return usage_error("ls: unknown option " + a);
    if (args.empty()) return usage_error("ls needs FILE");
    if (args.size() > 2) return usage_error("ls takes FILE [PATH], not " + args[2]);
    const std::string& file = args[0];
    zavhost::MediumPath path;
    std::string shown = "\\";
    if (args.size() == 2) {
        std::string part;
        for (std::size_t i = 0; i <= args[1].size(); ++i) {
            char c = i < args[1].size() ? args[1][i] : '/';
            if (c == '/' || c == '\\') {
                if (!part.empty()) path.push_back(part);
                part.clear();
            } else {
                part += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        for (std::size_t i = 0; i < path.size(); ++i) shown += (i ? "\\" : "") + path[i];
    }
    if (std::string reason = unusable_file(file); !reason.empty()) return fail(file, reason);
    std::unique_ptr<zavhost::Medium> medium;
    ReturnCode rc = zavhost::open_image_medium(file, true, &medium);
    if (!medium) return fail(file, describe(rc));
    if (medium->state() == zavhost::MediumState::blank)
        return fail(file, all_zero_start(file) ? "not a FAT volume: the image is blank (all zero)"
                                               : "not a FAT volume: no boot signature");
    if (medium->state() == zavhost::MediumState::foreign) return fail(file, describe(rc_unrecognised_medium));

    std::string label;
    std::vector<zavhost::EntryInfo> entries;
    std::uint32_t total = 0, available = 0, unit = 0;
    rc = medium->query_label(&label);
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
    std::printf("%25llu bytes free of %llu\n", static_cast<unsigned long long>(available) * unit,
                static_cast<unsigned long long>(total) * unit);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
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
    args.erase(args.begin());
    if (command == "create") return create(args);
    if (command == "ls") return list(args);
    return usage_error("unknown command " + command);
}
