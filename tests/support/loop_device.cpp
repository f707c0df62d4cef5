#include "support/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qtest {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Binds the free device to the image: read-only when asked, cleared by the
// kernel when its last descriptor closes.
bool bind(int device, int image, bool read_only, unsigned block_bytes) {
    loop_config config{};
    config.fd = static_cast<__u32>(image);
    config.block_size = block_bytes;
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    if (::ioctl(device, LOOP_CONFIGURE, &config) == 0) return true;
    if ((errno != EINVAL && errno != ENOTTY) || block_bytes != 0) return false;
    // Kernels before 5.8: in two steps.
    if (::ioctl(device, LOOP_SET_FD, image) != 0) return false;
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    if (::ioctl(device, LOOP_SET_STATUS64, &info) == 0) return true;
    int error = errno;
    ::ioctl(device, LOOP_CLR_FD, 0);
    errno = error;
    return false;
}

}  // namespace

std::string LoopDevice::unavailable() {
    if (::geteuid() != 0) return "attaching loop devices needs root; run the tests as root to include the real-drive tests";
    struct stat st {};
    if (::stat("/dev/loop-control", &st) != 0)
        return "this machine has no /dev/loop-control (no loop device support, or a container without it)";
    return "";
}

LoopDevice::LoopDevice(const std::string& image, bool read_only, unsigned block_bytes) {
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        error_ = errno_text("/dev/loop-control");
        return;
    }
    int backing = ::open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0) {
        error_ = errno_text(image);
        ::close(control);
        return;
    }
    // Tests run side by side: a device another one took in the meantime is
    // busy, and the next free one is tried.
    for (int attempt = 0; attempt < 32 && fd_ < 0; ++attempt) {
        int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error_ = errno_text("no free loop device");
            break;
        }
        std::string path = "/dev/loop" + std::to_string(number);
        // A device the kernel has just made gets its node a moment later.
        int device = -1;
        for (int wait = 0; wait < 50; ++wait) {
            device = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
            if (device >= 0 || errno != ENOENT) break;
            ::usleep(20 * 1000);
        }
        if (device < 0) {
            error_ = errno_text(path + " (the kernel made it, but no device node appeared)");
            break;
        }
        if (bind(device, backing, read_only, block_bytes)) {
            fd_ = device;
            path_ = path;
            error_.clear();
            break;
        }
        error_ = errno_text("cannot attach " + image + " to " + path);
        int reason = errno;
        ::close(device);
        if (reason != EBUSY) break;
        // Another test is binding the device the kernel named free; once it
        // has, the kernel names the next one.
        ::usleep(10 * 1000 * static_cast<unsigned>(attempt + 1));
    }
    ::close(backing);
    ::close(control);
}

LoopDevice::~LoopDevice() {
    if (fd_ < 0) return;
    ::ioctl(fd_, LOOP_CLR_FD, 0);
    ::close(fd_);
}

bool LoopDevice::refresh_capacity() const { return fd_ >= 0 && ::ioctl(fd_, LOOP_SET_CAPACITY, 0) == 0; }

std::string LoopDevice::name() const { return path_.substr(path_.rfind('/') + 1); }

}  // namespace qtest
