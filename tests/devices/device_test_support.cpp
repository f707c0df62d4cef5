/*
 * Reads a device through the host and judges its contents: raw bytes, the verdict of fsck.fat, and
 * the decoded FAT. The FAT decoder works on bytes from the reader, so a device that cannot be
 * opened gives an empty table. The holder's descriptor keeps the device claimed until the object
 * is destroyed.
 */
#include "device_test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "support/process.h"

namespace devtest {

std::string device_bytes(const std::string& path, std::size_t count) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd, bytes.data() + done, count - done, static_cast<off_t>(done));
        // End of file and a read error both end the loop, so the result may be shorter than count.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

bool fsck_clean(const std::string& device, std::string* report) {
    int status = qtest::run_command({"fsck.fat", "-n", device}, report);
    // A clean check says its version and one summary line, nothing else.
    std::istringstream lines(*report);
    std::string line;
    int count = 0;
    bool summary = false;
    while (std::getline(lines, line)) {
        ++count;
        if (line.find(" files, ") != std::string::npos) summary = true;
    }
    return status == 0 && summary && count == 2;
}

std::vector<std::uint32_t> fat12_entries(const std::string& device) {
    std::string b = device_bytes(device, 64 * 1024);
    if (b.size() < 512) return {};
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])); };
    const std::size_t fat = (byte(14) | byte(15) << 8) * 512;
    const std::size_t fat_bytes = (byte(22) | byte(23) << 8) * 512;
    std::vector<std::uint32_t> entries;
    // Two entries share three bytes, and the bound keeps byte(at + 1) inside the buffer. Bytes F0
    // FF FF give 0xFF0 for cluster 0 and 0xFFF for cluster 1.
    for (std::uint32_t cluster = 0; fat + cluster + cluster / 2 + 1 < std::min(b.size(), fat + fat_bytes); ++cluster) {
        std::size_t at = fat + cluster + cluster / 2;
        std::uint32_t pair = byte(at) | byte(at + 1) << 8;
        entries.push_back((cluster & 1) ? pair >> 4 : pair & 0xFFF);
    }
    return entries;
}

Holder::Holder(const std::string& device, Kind kind) {
    fd_ = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | (kind == Kind::exclusive ? O_EXCL : 0));
    // LOCK_NB makes a contested lock fail at once instead of blocking the test.
    if (fd_ >= 0 && kind == Kind::flock && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Holder::~Holder() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace devtest
