#include "platform/host/media/fat/sector_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/services/fault.h"

namespace zavhost::fat {

bool SectorDevice::in_range(std::uint64_t offset, std::size_t count) const {
    // Subtracting keeps a huge count from wrapping round: with a size of 512, offset 500 leaves
    // 12, so a count of 20 is refused. An offset equal to the size passes with a count of 0.
    return offset <= size_ && count <= size_ - offset;
}

ReturnCode SectorDevice::read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    if (!in_range(offset, count)) return rc_sector_not_found;
    return count == 0 ? rc_ok : do_read(offset, buffer, count);
}

ReturnCode SectorDevice::write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    if (read_only_) return rc_write_protected;
    if (!in_range(offset, count)) return rc_sector_not_found;
    return count == 0 ? rc_ok : do_write(offset, buffer, count);
}

ReturnCode SectorDevice::write_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) {
    *copied = 0;
    if (read_only_) return rc_write_protected;
    if (!in_range(offset, count)) return rc_sector_not_found;
    return count == 0 ? rc_ok : do_write_from(source_fd, offset, count, copied);
}

namespace {

// Never written: its pages stay the system's shared zero page, so writing
// from it costs no memory.
std::uint8_t zero_bytes[64 * 1024];

}  // namespace

ReturnCode SectorDevice::write_zeros(std::uint64_t offset, std::size_t count) {
    if (read_only_) return rc_write_protected;
    if (!in_range(offset, count)) return rc_sector_not_found;
    return count == 0 ? rc_ok : do_write_zeros(offset, count);
}

ReturnCode SectorDevice::do_write_zeros(std::uint64_t offset, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        std::size_t n = std::min(sizeof zero_bytes, count - done);
        if (ReturnCode rc = do_write(offset + done, zero_bytes, n); rc != rc_ok) return rc;
        done += n;
    }
    return rc_ok;
}

ReturnCode SectorDevice::find_unreadable(std::uint64_t, std::uint32_t, std::uint32_t,
                                         std::vector<std::uint32_t>* unreadable) {
    // Nothing is tested here: the list is emptied so that no entry from an earlier call remains.
    unreadable->clear();
    return rc_ok;
}

int pread_all(int fd, std::uint8_t* buffer, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return EIO;
        buffer += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return 0;
}

ReturnCode lock_whole_file(int fd, bool for_writing) {
    struct flock lock {};
    lock.l_type = for_writing ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) return rc_sharing_violation;
        return rc_ok;  // no such locks here (EINVAL, ENOLCK): used as it is
    }
    if (for_writing) return rc_ok;
    // A read lock shares with other readers; a test for a write lock sees
    // every lock of another description, a QEMU's shared ones among them.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        lock.l_type = F_UNLCK;
        ::fcntl(fd, F_OFD_SETLK, &lock);
        return rc_sharing_violation;
    }
    return rc_ok;
}

ReturnCode FileDevice::open(const std::string& host_path, bool read_only, std::unique_ptr<FileDevice>* device) {
    device->reset();
    int fd = -1;
    // Without waiting: whatever took the name since it was looked at (a
    // pipe) is looked at on the descriptor and left.
    constexpr int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!read_only) {
        fd = ::open(host_path.c_str(), O_RDWR | flags);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) read_only = true;
    }
    if (fd < 0) fd = ::open(host_path.c_str(), O_RDONLY | flags);
    if (fd < 0) return rc_not_ready;
    struct stat st {};
    std::uint64_t bytes = 0;
    bool block = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
    // A block device only to be read (a listing); a drive claims its own.
    if (block && (!read_only || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0)) block = false;
    if (!block && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return rc_not_ready;
    }
    if (!block) bytes = static_cast<std::uint64_t>(st.st_size);
    // A privileged user may open a file that nobody may write; it is still
    // a write-protected medium.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) read_only = true;
    device->reset(new FileDevice(fd, bytes, read_only));
    return rc_ok;
}

FileDevice::~FileDevice() { ::close(fd_); }

namespace {

// A host that has no room left is a full disk to the run; any other
// failure is the medium's.
ReturnCode write_failure(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? rc_disk_full : rc_write_fault;
}

// Each system call that writes to the image is one call of the fault word,
// so a test can fail, or kill the process at, any single one of them.
bool write_faulted(ReturnCode* rc) { return fault_take("mediumwrite", rc); }

}  // namespace

ReturnCode FileDevice::flush() {
    if (!unflushed_) return rc_ok;
    ReturnCode rc = rc_ok;
    if (write_faulted(&rc)) return rc;
    while (::fdatasync(fd_) != 0) {
        if (errno != EINTR) return write_failure(errno);
    }
    unflushed_ = false;
    return rc_ok;
}

ReturnCode FileDevice::do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    // An error, or the file shrank under us.
    return pread_all(fd_, buffer, count, offset) == 0 ? rc_ok : rc_read_fault;
}

ReturnCode FileDevice::do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    unflushed_ = true;
    while (count > 0) {
        ReturnCode faulted = rc_ok;
        if (write_faulted(&faulted)) return faulted;
        ssize_t put = ::pwrite(fd_, buffer, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return write_failure(errno);
        if (put == 0) return rc_write_fault;
        buffer += put;
        offset += static_cast<std::uint64_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return rc_ok;
}

// Long stretches of zeros (a fixed disk's tables) in few calls, from one
// buffer that costs no memory.
ReturnCode FileDevice::do_write_zeros(std::uint64_t offset, std::size_t count) {
    unflushed_ = true;
    while (count > 0) {
        constexpr int most = 64;
        iovec vector[most];
        int n = 0;
        std::size_t bytes = 0;
        for (; n < most && bytes < count; ++n) {
            vector[n].iov_base = zero_bytes;
            vector[n].iov_len = std::min(sizeof zero_bytes, count - bytes);
            bytes += vector[n].iov_len;
        }
        ReturnCode faulted = rc_ok;
        if (write_faulted(&faulted)) return faulted;
        ssize_t put = ::pwritev(fd_, vector, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return write_failure(errno);
        if (put == 0) return rc_write_fault;
        offset += static_cast<std::uint64_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return rc_ok;
}

namespace {
// From this length on a copy starts the host's writeback at once.
constexpr ssize_t long_copy = 4 * 1024 * 1024;
}  // namespace

// The kernel copies from file to file; where it will not for these two
// (another kind of file system, an old kernel), the caller copies itself.
ReturnCode FileDevice::do_write_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) {
    *copied = 0;
    auto at = static_cast<loff_t>(offset);
    while (*copied < count) {
        ReturnCode faulted = rc_ok;
        if (write_faulted(&faulted)) return faulted;
        unflushed_ = true;
        ssize_t n = ::copy_file_range(source_fd, nullptr, fd_, &at, count - *copied, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && *copied == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
            return rc_invalid_function;
        if (n < 0) return write_failure(errno);
        if (n == 0) break;  // the source ended
        // A long copy has the host start writing it to its disk now, so the
        // flush that makes it durable later waits for little. Only a hint:
        // a failure there is the flush's.
        if (n >= long_copy) ::sync_file_range(fd_, at - n, n, SYNC_FILE_RANGE_WRITE);
        *copied += static_cast<std::size_t>(n);
    }
    return rc_ok;
}

MemoryDevice::MemoryDevice(const std::vector<std::uint8_t>& bytes, std::uint64_t logical_size, bool read_only)
    : SectorDevice(std::max<std::uint64_t>(logical_size, bytes.size()), read_only),
      pages_(static_cast<std::size_t>((size() + page_bytes - 1) / page_bytes)) {
    // Calls do_write directly, because write would refuse to fill a read-only device.
    if (!bytes.empty()) do_write(0, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> MemoryDevice::contents() const {
    // Pages not written at the end are left out, so the result can be shorter than size(); gaps
    // before the last written page come back as zeros. The length is also cut to size(), which may
    // end inside that page.
    std::size_t used = pages_.size();
    while (used > 0 && !pages_[used - 1]) --used;
    std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(used * page_bytes, size()), 0);
    for (std::size_t p = 0; p < used; ++p)
        if (pages_[p]) std::memcpy(bytes.data() + p * page_bytes, pages_[p].get(), std::min(page_bytes, bytes.size() - p * page_bytes));
    return bytes;
}

ReturnCode MemoryDevice::do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        auto page = static_cast<std::size_t>(offset / page_bytes);
        auto within = static_cast<std::size_t>(offset % page_bytes);
        std::size_t n = std::min(count, page_bytes - within);
        if (pages_[page]) std::memcpy(buffer, pages_[page].get() + within, n);
        else std::memset(buffer, 0, n);
        buffer += n;
        offset += n;
        count -= n;
    }
    return rc_ok;
}

ReturnCode MemoryDevice::do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        auto page = static_cast<std::size_t>(offset / page_bytes);
        auto within = static_cast<std::size_t>(offset % page_bytes);
        std::size_t n = std::min(count, page_bytes - within);
        // A page takes memory only at its first write; until then reads answer zeros for it.
        if (!pages_[page]) pages_[page] = std::make_unique<std::uint8_t[]>(page_bytes);  // zeroed
        std::memcpy(pages_[page].get() + within, buffer, n);
        buffer += n;
        offset += n;
        count -= n;
    }
    return rc_ok;
}

// Writable whatever the device below allows, as changes stay in this object's pages. The size is
// read before below is moved from, since the base is initialised first.
OverlayDevice::OverlayDevice(std::shared_ptr<SectorDevice> below)
    : SectorDevice(below->size(), false), below_(std::move(below)) {}

ReturnCode OverlayDevice::do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        std::uint64_t page = offset / page_bytes;
        auto within = static_cast<std::size_t>(offset % page_bytes);
        std::size_t n = std::min(count, page_bytes - within);
        auto held = pages_.find(page);
        // A held page answers alone, without the device below, because do_write completed it when
        // it was first touched.
        if (held != pages_.end()) {
            std::memcpy(buffer, held->second.get() + within, n);
        } else if (ReturnCode rc = below_->read(offset, buffer, n); rc != rc_ok) {
            return rc;
        }
        buffer += n;
        offset += n;
        count -= n;
    }
    return rc_ok;
}

ReturnCode OverlayDevice::do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        std::uint64_t page = offset / page_bytes;
        auto within = static_cast<std::size_t>(offset % page_bytes);
        std::size_t n = std::min(count, page_bytes - within);
        auto held = pages_.find(page);
        if (held == pages_.end()) {
            // A page written first takes what the device below holds there
            // (the last page of an odd-sized image only as far as it goes).
            auto bytes = std::make_unique<std::uint8_t[]>(page_bytes);  // zeroed
            std::uint64_t start = page * page_bytes;
            // For a size of two pages and 100 bytes, the third page asks for 100 bytes; asking for
            // the whole page would be refused below as out of range.
            auto present = static_cast<std::size_t>(std::min<std::uint64_t>(page_bytes, size() - start));
            if (ReturnCode rc = below_->read(start, bytes.get(), present); rc != rc_ok) return rc;
            // Added only after the read succeeded, so a failure leaves no half-filled page to hide
            // the device below.
            held = pages_.emplace(page, std::move(bytes)).first;
        }
        std::memcpy(held->second.get() + within, buffer, n);
        buffer += n;
        offset += n;
        count -= n;
    }
    return rc_ok;
}

}  // namespace zavhost::fat
