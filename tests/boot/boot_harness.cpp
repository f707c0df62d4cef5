#include "boot_harness.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/host/boot/boot_code.h"
#include "platform/host/media/medium.h"

namespace boottest {

namespace fs = std::filesystem;

namespace {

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

std::string host_install_boot_code(const std::string& image) {
    {
        std::unique_ptr<zavhost::Medium> medium;
        ReturnCode rc = zavhost::open_image_medium(image, false, &medium);
        if (rc != 0 || !medium) return "cannot open " + image + " (rc " + std::to_string(rc) + ")";
        rc = medium->install_boot_code(zavhost::boot_sector_template());
        if (rc != 0) return "install_boot_code failed (rc " + std::to_string(rc) + ")";
    }
    // What the boot test relies on: the code is there, the volume's own
    // parameters are not touched.
    std::string sector = qtest::read_host_file(image).substr(0, 512);
    const auto* code = zavhost::boot_sector_template();
    for (std::size_t i = 0; i < 512; ++i) {
        bool parameter = i >= 3 && i < 62;
        if (!parameter && static_cast<std::uint8_t>(sector[i]) != code[i])
            return "byte " + std::to_string(i) + " of the boot record is not the template's";
    }
    return "";
}

std::string copy_in(const std::string& image, const std::string& host_file, const std::string& target) {
    return mtools("mcopy", {"-o", "-i", image, host_file, target});
}

std::string make_dir_in(const std::string& image, const std::string& target) {
    return mtools("mmd", {"-i", image, target});
}

std::string delete_in(const std::string& image, const std::string& target) {
    return mtools("mdel", {"-i", image, target});
}

std::uint64_t root_entry_offset(const std::string& image, const std::string& name11) {
    std::ifstream in(image, std::ios::binary);
    unsigned char bpb[512] = {};
    in.read(reinterpret_cast<char*>(bpb), sizeof bpb);
    auto u16 = [&](int at) { return static_cast<unsigned>(bpb[at] | (bpb[at + 1] << 8)); };
    std::uint64_t root = (u16(0x0E) + std::uint64_t{bpb[0x10]} * u16(0x16)) * 512;
    unsigned entries = u16(0x11);
    for (unsigned i = 0; i < entries; ++i) {
        char entry[32] = {};
        in.seekg(static_cast<std::streamoff>(root + i * 32));
        in.read(entry, sizeof entry);
        if (!in || entry[0] == 0) break;
        if (std::memcmp(entry, name11.data(), 11) == 0) return root + i * 32;
    }
    return 0;
}

BootResult boot_image(const std::string& image, Bus bus, const std::string& serial_path,
                      const std::string& stop_at_line, int timeout_seconds) {
    BootResult result;
    std::vector<std::string> argv = {
        "qemu-system-i386",
        "-machine", "pc", "-m", "32", "-net", "none",
        "-display", "none", "-monitor", "none", "-no-reboot",
        "-serial", "file:" + serial_path,
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-drive", "file=" + image + (bus == Bus::diskette ? ",if=floppy" : ",if=ide") + ",format=raw",
        "-boot", bus == Bus::diskette ? "a" : "c",
    };
    for (const auto& a : argv) result.command += (result.command.empty() ? "" : " ") + a;
    { std::ofstream truncate(serial_path, std::ios::trunc); }
    const std::string output_path = serial_path + ".qemu";
    auto seen = [&] {
        if (stop_at_line.empty()) return false;
        for (const auto& line : text_lines(qtest::read_host_file(serial_path)))
            if (line == stop_at_line) return true;
        return false;
    };
    qtest::Ended ended = qtest::run_process({argv, {}, "", output_path, ""}, timeout_seconds, seen);
    result.started = ended.started;
    result.timed_out = ended.timed_out;
    result.stopped = ended.stopped;
    result.exit_status = ended.status;
    result.serial = qtest::read_host_file(serial_path);
    result.lines = text_lines(result.serial);
    result.qemu_output = qtest::read_host_file(output_path);
    return result;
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
        else line += c;
    }
    if (!line.empty()) finish();
    return lines;
}

std::string check_shown_config(const BootResult& boot, const std::vector<std::string>& expected) {
    std::ostringstream report;
    auto dump = [&] {
        report << "\nserial output:\n";
        for (const auto& l : boot.lines) report << "  |" << l << "\n";
        report << "command: " << boot.command << "\n";
        if (!boot.qemu_output.empty()) report << "qemu said: " << boot.qemu_output << "\n";
    };
    if (!boot.started) return "qemu-system-i386 could not be started";
    std::size_t at = 0;
    while (at < boot.lines.size() && boot.lines[at] != loader_banner) ++at;
    if (at == boot.lines.size()) {
        report << "no \"" << loader_banner << "\" line";
        dump();
        return report.str();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::size_t n = at + 1 + i;
        if (n >= boot.lines.size() || boot.lines[n] != expected[i]) {
            report << "CONFIG.SYS line " << i + 1 << " should be \"" << expected[i] << "\", is "
                   << (n < boot.lines.size() ? "\"" + boot.lines[n] + "\"" : std::string("missing"));
            dump();
            return report.str();
        }
    }
    std::size_t end = at + 1 + expected.size();
    if (end >= boot.lines.size() || boot.lines[end] != loader_end_line) {
        report << "the loader's closing line does not follow the last CONFIG.SYS line";
        dump();
        return report.str();
    }
    return "";
}

}  // namespace boottest
