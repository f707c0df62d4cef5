// Loop devices that a test attaches itself, over an image file of its own:
// the only block devices a test ever touches. Each is detached again when
// the object goes, on every path; and since the kernel is told to clear it
// when its last descriptor closes, even a test process that dies leaves no
// loop device behind.
#pragma once

#include <string>

namespace qtest {

class LoopDevice {
public:
    // Why loop devices cannot be used here (not root, no loop support), for
    // GTEST_SKIP; empty when they can.
    static std::string unavailable();

    // Attaches the image, with logical blocks of block_bytes (0: the
    // kernel's default, 512); attached() says whether that worked, error()
    // why not.
    explicit LoopDevice(const std::string& image, bool read_only = false, unsigned block_bytes = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool attached() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }  // "/dev/loop3"
    std::string name() const;                          // "loop3"
    const std::string& error() const { return error_; }
    // Has the kernel take the backing file's size afresh (losetup -c), as a
    // drive's driver does when a diskette comes or goes.
    bool refresh_capacity() const;

private:
    int fd_ = -1;
    std::string path_;
    std::string error_;
};

}  // namespace qtest
