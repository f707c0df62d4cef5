/*
 * Prepares FAT images for a boot, runs them in QEMU and compares what the guest wrote to the
 * serial port with a report worked out from CONFIG.SYS. An image is sized, formatted, given its
 * boot code and then filled, each step working on the file the one before left. A boot is watched
 * by rereading the serial file while QEMU runs; its other files share that path plus a suffix, so
 * boots that overlap need different paths. The expected side runs from named_files through
 * expected_report to check_loader_output, and text_lines splits both sides alike. Preparation
 * steps return their error as text, empty on success.
 */
#include "boot_harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "platform/host/boot/boot_code.h"
#include "platform/host/media/medium.h"

namespace boottest {

namespace fs = std::filesystem;

namespace {

// Runs one mtools program with its consistency checks on and turns a non-zero exit into a message
// that carries the tool's own output. The copy, directory and delete helpers below all end here.
std::string mtools(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (qtest::run_command(argv, &out, mtools_checked) != 0) return tool + " failed: " + out;
    return "";
}

}  // namespace

std::string missing_tools(const std::vector<std::string>& names) {
    std::string missing;
    for (const auto& name : names)
        if (!qtest::have_program(name)) missing += (missing.empty() ? "" : ", ") + name;
    if (missing.empty()) return "";
    return "boot tests need " + missing +
           " (Debian packages qemu-system-x86, mtools, dosfstools); not found on this machine";
}

std::string loader_bytes() { return qtest::read_host_file(ZAVLDR_BINARY); }

// The file is truncated first, so nothing of an earlier image survives; growing it from length 0
// then makes every byte read as zero. The inner braces close the stream before the resize. A file
// that could not be created shows up as the resize error.
std::string make_sparse_file(const std::string& path, std::uint64_t bytes) {
    { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
    std::error_code ec;
    fs::resize_file(path, bytes, ec);
    return ec ? "cannot size " + path + ": " + ec.message() : "";
}

std::string host_format(const std::string& image, const std::string& label) {
    std::unique_ptr<zavhost::Medium> medium;
    ReturnCode rc = zavhost::open_image_medium(image, false, &medium);
    if (rc != 0 || !medium) return "cannot open " + image + " (rc " + std::to_string(rc) + ")";
    rc = medium->format(label);
    return rc == 0 ? "" : "the host's formatter failed (rc " + std::to_string(rc) + ")";
}

// A refusal is no error here: with a refusal pointer given, the function returns an empty string
// and the reason is in *refusal, so a caller must look at both. *refusal is cleared only when the
// code was installed; after any other failure it keeps its old value.
std::string host_install_boot_code(const std::string& image, std::string* refusal) {
    {
        // The medium lives only in this block, so it is released before the image is read back
        // from the host file below.
        std::unique_ptr<zavhost::Medium> medium;
        ReturnCode rc = zavhost::open_image_medium(image, false, &medium);
        if (rc != 0 || !medium) return "cannot open " + image + " (rc " + std::to_string(rc) + ")";
        // What KELPWARD.COM asks before it writes, of the sector as it will
        // be: with the hidden sectors it sets.
        std::uint8_t sector[512];
        rc = medium->read_boot_sector(sector);
        if (rc != 0) return "cannot read the boot sector (rc " + std::to_string(rc) + ")";
        const std::uint32_t hidden = medium->hidden_sectors();
        // The hidden sector count goes in little-endian at 0x1C: 63 becomes 3F 00 00 00. Only this
        // copy in memory changes, so a refused volume stays as it was.
        for (unsigned i = 0; i < 4; ++i) sector[0x1C + i] = static_cast<std::uint8_t>(hidden >> (8 * i));
        std::string why = zavhost::system_boot_refusal(sector);
        if (!why.empty()) {
            if (refusal == nullptr) return "the boot code refuses the volume: " + why;
            *refusal = why;
            return "";
        }
        rc = medium->install_boot_code(zavhost::boot_sector_template());
        if (rc != 0) return "install_boot_code failed (rc " + std::to_string(rc) + ")";
    }
    if (refusal != nullptr) refusal->clear();
    // What the boot test relies on: the code is there, the volume's own
    // parameters are not touched.
    std::string sector = qtest::read_host_file(image).substr(0, 512);
    const auto* code = zavhost::boot_sector_template();
    // Bytes 3 to 61 hold the volume's parameters and are left out of the comparison; the jump in
    // bytes 0 to 2 and everything from byte 62 on must equal the template.
    for (std::size_t i = 0; i < 512; ++i) {
        bool parameter = i >= 3 && i < 62;
        if (!parameter && static_cast<std::uint8_t>(sector[i]) != code[i])
            return "byte " + std::to_string(i) + " of the boot record is not the template's";
    }
    return "";
}

// The -o lets mcopy replace a file of the same name without asking, so a second copy to one target
// succeeds.
std::string copy_in(const std::string& image, const std::string& host_file, const std::string& target) {
    return mtools("mcopy", {"-o", "-i", image, host_file, target});
}

std::string make_dir_in(const std::string& image, const std::string& target) {
    return mtools("mmd", {"-i", image, target});
}

std::string delete_in(const std::string& image, const std::string& target) {
    return mtools("mdel", {"-i", image, target});
}

// The name must be given as the directory stores it, 11 characters padded with blanks and without
// a dot, because 11 bytes are compared as they are. 0 can stand for "absent" since the boot sector
// lies there.
std::uint64_t root_entry_offset(const std::string& image, const std::string& name11) {
    std::ifstream in(image, std::ios::binary);
    unsigned char bpb[512] = {};
    in.read(reinterpret_cast<char*>(bpb), sizeof bpb);
    auto u16 = [&](int at) { return static_cast<unsigned>(bpb[at] | (bpb[at + 1] << 8)); };
    // Reserved sectors plus all the FATs come before the root. With 1 reserved sector and 2 FATs
    // of 9 sectors that is (1 + 18) * 512 = 9728. Sectors are taken as 512 bytes whatever the
    // volume says.
    std::uint64_t root = (u16(0x0E) + std::uint64_t{bpb[0x10]} * u16(0x16)) * 512;
    unsigned entries = u16(0x11);
    for (unsigned i = 0; i < entries; ++i) {
        char entry[32] = {};
        in.seekg(static_cast<std::streamoff>(root + i * 32));
        in.read(entry, sizeof entry);
        // A first byte of 0 marks the end of the used entries, so the search stops there; a
        // deleted entry has another first byte and is passed over.
        if (!in || entry[0] == 0) break;
        if (std::memcmp(entry, name11.data(), 11) == 0) return root + i * 32;
    }
    return 0;
}

namespace {

// One command to QEMU's human monitor on its socket; true once the monitor
// has answered it with its next prompt.
bool monitor_command(const std::string& socket_path, const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and the copy stops one byte short of the end, so the path stays
    // terminated. boot_image turns down paths that would be cut off here.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    bool done = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string line = command + "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            // The greeting's prompt, then the one after the command.
            std::string answer;
            // The whole answer gets five seconds. Polling in slices of 100 ms lets the loop look
            // at the clock even when the monitor stays silent.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char buffer[4096];
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(n));
                // The answer comes in pieces, so the whole text so far is searched each time; a
                // prompt split over two reads is still found.
                std::size_t first = answer.find("(qemu)");
                done = first != std::string::npos && answer.find("(qemu)", first + 1) != std::string::npos;
            }
        }
    }
    ::close(fd);
    return done;
}

// The text screen from a copy of its memory (character, attribute pairs).
std::vector<std::string> screen_rows(const std::string& memory) {
    std::vector<std::string> rows;
    // A row is 80 pairs of two bytes, 160 in all, and 25 rows make the 4000 bytes that boot_image
    // asks for. A shorter copy gives only its complete rows, an empty one none.
    for (std::size_t r = 0; r < 25 && memory.size() >= (r + 1) * 160; ++r) {
        std::string row;
        for (std::size_t c = 0; c < 80; ++c) {
            unsigned char ch = static_cast<unsigned char>(memory[r * 160 + c * 2]);
            // Only the character byte of each pair is used. Zero counts as a blank, so untouched
            // cells vanish with the trailing blanks; other characters outside printable ASCII show
            // as a question mark.
            row += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : ch == 0 ? ' ' : '?';
        }
        while (!row.empty() && row.back() == ' ') row.pop_back();
        rows.push_back(row);
    }
    return rows;
}

// An empty wanted line never matches, which is how an option left unset switches its check off.
// The whole line must be equal, after the trimming text_lines does.
bool has_line(const std::string& serial_path, const std::string& wanted) {
    if (wanted.empty()) return false;
    for (const auto& line : text_lines(qtest::read_host_file(serial_path)))
        if (line == wanted) return true;
    return false;
}

}  // namespace

BootResult boot_image(const std::string& image, Bus bus, const std::string& serial_path, const BootOptions& options) {
    BootResult result;
    const std::string monitor_path = serial_path + ".monitor";
    const std::string screen_path = serial_path + ".screen";
    const bool monitor = !options.key_at_line.empty() || !options.screen_at_line.empty();
    // The comparison includes equality because the socket address also needs room for the
    // terminating zero.
    if (monitor && monitor_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        result.trouble = "the monitor socket's path is too long: " + monitor_path;
        return result;
    }
    std::vector<std::string> argv = {
        "qemu-system-i386", "-machine", "pc", "-m", "32", "-net", "none",
        "-display", "none", "-no-reboot", "-serial", "file:" + serial_path,
        "-monitor", monitor ? "unix:" + monitor_path + ",server=on,wait=off" : "none",
        "-drive", "file=" + image + (bus == Bus::diskette ? ",if=floppy" : ",if=ide") + ",format=raw",
    };
    // A guest write of value v to this device ends QEMU with status 2v + 1, so the 33 of
    // exit_all_present stands for a written 16. Without the device a guest that halts keeps QEMU
    // running until a line or the timeout ends it.
    if (options.exit_device) argv.insert(argv.end(), {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    if (!options.second_disk.empty()) argv.insert(argv.end(), {"-drive", "file=" + options.second_disk + ",if=ide,format=raw"});
    // With a second disk, "order=ac" makes the firmware try the diskette first and the hard disk
    // after it, which the hand-over to the next boot device needs.
    argv.insert(argv.end(), {"-boot", bus == Bus::diskette ? (options.second_disk.empty() ? "a" : "order=ac") : "c"});
    for (const auto& a : argv) result.command += (result.command.empty() ? "" : " ") + a;
    { std::ofstream truncate(serial_path, std::ios::trunc); }
    // The serial file was emptied above and the old screen copy goes here: a second boot with the
    // same path would otherwise match lines, or read a screen, of the first.
    std::remove(screen_path.c_str());
    const std::string output_path = serial_path + ".qemu";
    bool key_sent = false;
    // Handed to run_process as the test for ending the run early; true means that QEMU may be
    // stopped. The screen has to be taken in here because the monitor answers only while QEMU is
    // alive.
    auto seen = [&] {
        if (!key_sent && has_line(serial_path, options.key_at_line)) {
            // Set before the key is sent, so Enter is pressed at most once even when the monitor
            // fails; the failure is kept in trouble and the boot goes on.
            key_sent = true;
            if (!monitor_command(monitor_path, "sendkey ret")) result.trouble = "the monitor took no key";
        }
        if (has_line(serial_path, options.screen_at_line)) {
            // 0xb8000 is where the PC's colour text screen lies in memory. monitor_command waits
            // for the next prompt, so the copy has been dealt with before QEMU is stopped.
            if (!monitor_command(monitor_path, "pmemsave 0xb8000 4000 \"" + screen_path + "\""))
                result.trouble = "the monitor gave no screen";
            return true;
        }
        return has_line(serial_path, options.stop_at_line);
    };
    qtest::Ended ended = qtest::run_process({argv, {}, "", output_path, ""}, options.timeout_seconds, seen);
    result.started = ended.started;
    result.timed_out = ended.timed_out;
    result.stopped = ended.stopped;
    result.exit_status = ended.status;
    result.serial = qtest::read_host_file(serial_path);
    result.lines = text_lines(result.serial);
    if (!options.screen_at_line.empty()) result.screen = screen_rows(qtest::read_host_file(screen_path));
    result.qemu_output = qtest::read_host_file(output_path);
    return result;
}

// With an empty stop_at_line nothing ends the run early: it lasts until QEMU exits by itself or
// the time is up.
BootResult boot_image(const std::string& image, Bus bus, const std::string& serial_path,
                      const std::string& stop_at_line, int timeout_seconds) {
    BootOptions options;
    options.stop_at_line = stop_at_line;
    options.timeout_seconds = timeout_seconds;
    return boot_image(image, bus, serial_path, options);
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    auto finish = [&] {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        lines.push_back(line);
        line.clear();
    };
    for (char c : text) {
        if (c == '\n') finish();
        else line += c == '\t' ? ' ' : c;
    }
    // Text after the last line end counts as a line too, so a serial line can be matched before
    // its line end has arrived. Text that ends in LF adds no empty line.
    if (!line.empty()) finish();
    return lines;
}

std::string shown(const BootResult& boot) {
    std::ostringstream report;
    report << "\nserial output:\n";
    for (const auto& l : boot.lines) report << "  |" << l << "\n";
    report << "command: " << boot.command << "\n";
    if (!boot.trouble.empty()) report << "trouble: " << boot.trouble << "\n";
    if (!boot.qemu_output.empty()) report << "qemu said: " << boot.qemu_output << "\n";
    return report.str();
}

std::string check_loader_output(const BootResult& boot, const std::vector<std::string>& config,
                                const std::vector<std::string>& report) {
    if (!boot.started) return "qemu-system-i386 could not be started";
    // Whatever comes before the banner is skipped, so output ahead of the loader does not fail the
    // check.
    std::size_t at = 0;
    while (at < boot.lines.size() && boot.lines[at] != loader_banner) ++at;
    if (at == boot.lines.size()) return std::string("no \"") + loader_banner + "\" line" + shown(boot);
    std::vector<std::string> expected = config;
    expected.insert(expected.end(), report.begin(), report.end());
    expected.push_back(loader_end_line);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::size_t n = at + 1 + i;
        if (n >= boot.lines.size() || boot.lines[n] != expected[i]) {
            std::string what = i < config.size() ? "CONFIG.SYS line " + std::to_string(i + 1)
                                                 : "line " + std::to_string(i + 1 - config.size()) + " after CONFIG.SYS";
            return what + " should be \"" + expected[i] + "\", is " +
                   (n < boot.lines.size() ? "\"" + boot.lines[n] + "\"" : std::string("missing")) + shown(boot);
        }
    }
    // Reached only when every expected line matched, so a different count can only mean extra
    // lines at the end.
    if (at + 1 + expected.size() != boot.lines.size()) return "more lines after the loader's closing line" + shown(boot);
    return "";
}

namespace {

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 0x7F may have.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool begins(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// A path as a statement gives it: up to the next blank, the drive letter
// dropped, from the root.
std::string path_word(const std::string& text) {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    // When no blank follows, the length wraps to a huge number and substr cuts it to the rest of
    // the text. "A:\ZAV\DRIVE.SYS /X" gives "\ZAV\DRIVE.SYS", and "ZAV\RELATIVE.IFS /CACHE:64"
    // gives "\ZAV\RELATIVE.IFS".
    std::string word = text.substr(start, text.find(' ', start) - start);
    if (word.size() >= 2 && word[1] == ':') word = word.substr(2);
    if (word.empty()) return "";
    return word[0] == '\\' ? word : "\\" + word;
}

}  // namespace

// The order of the result is the order of the report lines, so the loader's own two files come
// first and the rest follow as CONFIG.SYS names them. Paths come out in capitals, and the keys of
// problems and the entries of skip must be written the same way.
std::vector<NamedFile> named_files(const std::string& config_text) {
    std::vector<NamedFile> named = {{"\\ZAVKRNL", 0}, {"\\ZAVLDR.MSG", 0}};
    // Keeps the first mention: a path named again on a later line is dropped and the earlier line
    // number stays. An empty path or a bare root names no file.
    auto add = [&](const std::string& path, unsigned line) {
        if (path.empty() || path == "\\") return;
        for (const auto& n : named)
            if (n.path == path) return;
        named.push_back({path, line});
    };
    const char* const path_statements[] = {"DEVICE=",         "IFS=",          "PROTSHELL=",   "SET RUNVANTREL=",
                                           "SET ZAV_SHELL=", "SET USER_INI=", "SET SYSTEM_INI="};
    const std::vector<std::string> lines = text_lines(config_text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const unsigned line = static_cast<unsigned>(i + 1);
        std::string text = upper(lines[i]);
        std::replace(text.begin(), text.end(), '\t', ' ');
        // For a line of blanks the search gives npos, and min turns that into the text's length,
        // so the result is empty instead of an exception. Keywords are then matched at the very
        // start, which keeps "REM DEVICE=..." out.
        text = text.substr(std::min(text.size(), text.find_first_not_of(' ')));
        for (const char* keyword : path_statements)
            if (begins(text, keyword)) add(path_word(text.substr(std::strlen(keyword))), line);
        if (begins(text, "DEVINFO=") || begins(text, "COUNTRY=")) {
            std::size_t comma = text.find(',');
            // DEVINFO has its file after the second comma, COUNTRY after the first:
            // "DEVINFO=KBD,US,\ZAV\KEYBOARD.DCP" and "COUNTRY=001,\COUNTRY.SYS". With too few
            // commas the statement names nothing.
            if (comma != std::string::npos && begins(text, "DEVINFO=")) comma = text.find(',', comma + 1);
            if (comma != std::string::npos) add(path_word(text.substr(comma + 1)), line);
        }
        if (begins(text, "BASEDEV=")) {
            // path_word puts the backslash in front, so "BASEDEV=BASE.ADD /V" becomes "\BASE.ADD"
            // and then "\ZAV\BASE.ADD".
            std::string name = path_word(text.substr(8));
            if (!name.empty()) add("\\ZAV" + name, line);
        }
        if (begins(text, "SET VIO_")) {
            std::size_t open = text.find('(');
            // At the top of each round, at stands on the opening parenthesis or on a comma. "SET
            // VIO_X=DEVICE(ONE, TWO)" gives \ZAV\DLL\ONE.DLL and \ZAV\DLL\TWO.DLL.
            for (std::size_t at = open; at != std::string::npos && at < text.size() && text[at] != ')';) {
                std::size_t start = text.find_first_not_of(' ', at + 1);
                if (start == std::string::npos) break;
                std::size_t end = text.find_first_of(" ,)", start);
                std::string name = text.substr(start, end - start);
                if (!name.empty()) add("\\ZAV\\DLL\\" + name + ".DLL", line);
                at = end == std::string::npos ? end : text.find_first_not_of(' ', end);
                // After a name only a comma carries the list on; a closing parenthesis or a second
                // word ends it, so "(ONE TWO)" names ONE alone.
                if (at != std::string::npos && text[at] != ',') break;
            }
        }
    }
    return named;
}

// Walks the named files, not the problems, so the lines come in the order of naming and a problem
// with a path that was not named is left out. Any problem text other than "damaged" is counted as
// missing.
std::vector<std::string> expected_report(const std::vector<NamedFile>& named,
                                         const std::map<std::string, std::string>& problems) {
    std::vector<std::string> report;
    unsigned missing = 0, damaged = 0;
    for (const auto& n : named) {
        auto it = problems.find(n.path);
        if (it == problems.end()) continue;
        (it->second == "damaged" ? damaged : missing) += 1;
        report.push_back("ZAVLDR: " + it->second + " " + n.path +
                         (n.line == 0 ? "" : " (line " + std::to_string(n.line) + ")"));
    }
    // The total counts all named files, the loader's own two and the faulty ones included.
    std::string summary = "ZAVLDR: " + std::to_string(named.size()) + " files named, ";
    if (missing + damaged == 0) summary += "all present";
    if (missing > 0) summary += std::to_string(missing) + " missing";
    if (missing > 0 && damaged > 0) summary += ", ";
    if (damaged > 0) summary += std::to_string(damaged) + " damaged";
    report.push_back(summary);
    return report;
}

std::string put_named_files(const std::string& image, const std::string& scratch_dir,
                            const std::vector<NamedFile>& named, const std::vector<std::string>& skip) {
    // Shared by all files of the call, so each directory is tried once however many files lie in
    // it.
    std::set<std::string> made;
    for (const auto& n : named) {
        if (std::find(skip.begin(), skip.end(), n.path) != skip.end()) continue;
        std::string target = "::" + n.path.substr(1);
        std::replace(target.begin(), target.end(), '\\', '/');
        // Makes the parents from the top down, as mmd needs each one to exist before the next:
        // "::ZAV/DLL/ONE.DLL" makes "::ZAV", then "::ZAV/DLL".
        for (std::size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1)) {
            std::string dir = target.substr(0, slash);
            if (!made.insert(dir).second) continue;
            std::string out;
            // A directory the volume has already is fine.
            qtest::run_command({"mmd", "-D", "s", "-i", image, dir}, &out, mtools_checked);
        }
        // The number is the count of directories so far, so files often share one host file. That
        // works because each is copied into the image before the next overwrites it.
        std::string host = scratch_dir + "/named-" + std::to_string(made.size()) + ".bin";
        qtest::write_host_file(host, "a file the boot system needs: " + n.path + "\r\n");
        std::string rc = copy_in(image, host, target);
        if (!rc.empty()) return rc;
    }
    return "";
}

}  // namespace boottest
