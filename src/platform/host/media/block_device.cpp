#include "platform/host/services/signals.h"
#include "platform/host/media/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/host/services/host_file.h"
#include "platform/host/services/fault.h"
#include "platform/host/media/fat/boot_record.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/services/text.h"

namespace zavhost {
namespace {

// Longest read of the surface scan and of a read-back: a few diskette
// tracks, so a drive reads on without stopping between them.
constexpr std::size_t longest_read = 64 * 1024;
// What may be written before it is read back even without a close: the
// memory a run keeps for the comparison stays small for any file.
constexpr std::size_t longest_unconfirmed = 4 * 1024 * 1024;
// Buffers for reads past the host's cache are aligned at least to a page.
constexpr std::size_t direct_alignment = 4096;


bool at(const std::uint8_t* bytes, std::size_t length, std::size_t offset, const char* text) {
    std::size_t n = std::strlen(text);
    return offset + n <= length && std::memcmp(bytes + offset, text, n) == 0;
}

// Four entries that each start with a boot flag (0 or 0x80), at least one
// of them used: a partition table, not the boot code of a volume.
bool mbr_entries(const std::uint8_t* s, bool* protective) {
    bool used = false;
    *protective = false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = s + 446 + 16 * i;
        if (e[0] != 0x00 && e[0] != 0x80) return false;
        if (e[4] != 0 && fat::get32(e + 12) != 0) {
            used = true;
            if (e[4] == 0xEE) *protective = true;
        }
    }
    return used;
}

ReturnCode read_code(int error) {
    return error == ENOMEDIUM || error == ENXIO ? rc_not_ready : rc_read_fault;
}

ReturnCode write_code(int error) {
    if (error == EROFS || error == EPERM || error == EACCES) return rc_write_protected;
    return error == ENOMEDIUM || error == ENXIO ? rc_not_ready : rc_write_fault;
}

// A buffer that reads past the host's cache may use (aligned_alloc takes
// whole multiples of the alignment only).
struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t size)
        : bytes(static_cast<std::uint8_t*>(std::aligned_alloc(
              direct_alignment, (size + direct_alignment - 1) / direct_alignment * direct_alignment))) {}
    ~AlignedBuffer() { std::free(bytes); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::uint8_t* bytes;
};

// The whole range, or the errno that stopped it (EIO for a short read).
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

int pwrite_all(int fd, const std::uint8_t* buffer, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        ssize_t put = ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        buffer += put;
        offset += static_cast<std::uint64_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return 0;
}

// The sysfs folder of the disk that holds the device (a partition's parent).
std::filesystem::path sysfs_disk(dev_t rdev) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)), ec);
    if (ec) return {};
    if (std::filesystem::exists(p / "partition", ec)) p = p.parent_path();
    return p;
}

std::string sysfs_line(const std::filesystem::path& file) {
    if (file.empty()) return "";
    std::string text;
    int reason = 0;
    if (!read_host_file(file.string(), &text, &reason)) return "";
    std::string line = text.substr(0, text.find('\n'));
    return trimmed(line, " \t\r\n");
}

std::string describe(dev_t rdev, std::uint64_t bytes) {
    std::filesystem::path disk = sysfs_disk(rdev);
    std::string model;
    if (!disk.empty()) model = trimmed(sysfs_line(disk / "device/vendor") + " " + sysfs_line(disk / "device/model"));
    if (bytes == 0 && !disk.empty()) {
        // Where the device could not be opened the kernel still knows its size.
        std::string sectors = sysfs_line(std::filesystem::path("/sys/dev/block") /
                                         (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev))) / "size");
        if (!sectors.empty() && sectors.size() < 20 &&
            std::all_of(sectors.begin(), sectors.end(), [](char c) { return c >= '0' && c <= '9'; }))
            bytes = std::strtoull(sectors.c_str(), nullptr, 10) * 512;
    }
    std::string text;
    if (!model.empty()) text = model;
    if (bytes != 0) text += (text.empty() ? "" : ", ") + size_text(bytes);
    return text.empty() ? "" : " (" + text + ")";
}

}  // namespace

DeviceVerdict judge_device_start(const std::uint8_t* s, std::size_t n, std::uint64_t device_bytes,
                                 std::uint32_t block_bytes) {
    if (device_bytes > fat::largest_image)
        return {DeviceContent::too_large, "is larger than 2 GB, the largest volume the formatter makes"};
    auto other = [](const char* what) { return DeviceVerdict{DeviceContent::other_file_system, std::string("holds ") + what}; };
    auto table = [](const char* what) { return DeviceVerdict{DeviceContent::partition_table, std::string("holds ") + what}; };
    // Their boot sectors carry the signature and the jump of a FAT one.
    if (at(s, n, 3, "NTFS    ")) return other("an NTFS file system");
    if (at(s, n, 3, "EXFAT   ")) return other("an exFAT file system");
    const bool signed_sector = n >= 512 && s[510] == 0x55 && s[511] == 0xAA;
    if (signed_sector && at(s, n, 82, "FAT32   ") && fat::get16(s + fat::bpb::fat_sectors) == 0)
        return other("a FAT32 file system");
    // A FAT12/FAT16 volume is a target, whatever its clusters hold (an ISO
    // image kept as a file, say).
    fat::Geometry geometry;
    if (n >= 512 && fat::inspect_boot_sector(s, device_bytes, &geometry) == fat::BootKind::fat) return {};
    if (at(s, n, 512, "EFI PART") || (block_bytes > 512 && at(s, n, block_bytes, "EFI PART")))
        return table("a GPT partition table");
    bool protective = false;
    if (signed_sector && mbr_entries(s, &protective))
        return table(protective ? "a GPT partition table" : "an MBR partition table");
    if (n >= 1082 && s[1080] == 0x53 && s[1081] == 0xEF) return other("an ext2/ext3/ext4 file system");
    if (at(s, n, 32769, "CD001")) return other("an ISO 9660 file system");
    return {};
}

std::string size_text(std::uint64_t bytes) {
    char text[32];
    if (bytes < 10ull * 1024 * 1024) std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>(bytes / 1024));
    else if (bytes < 1024ull * 1024 * 1024) std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024));
    else std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    return text;
}


BlockDevice::BlockDevice(int fd, std::string path, dev_t rdev)
    : SectorDevice(0, false), fd_(fd), path_(std::move(path)), rdev_(rdev) {}

BlockDevice::~BlockDevice() {
    sync();
    ::close(fd_);
}

void BlockDevice::sync() { ::fsync(fd_); }

void BlockDevice::claim(const std::string& host_path, std::shared_ptr<BlockDevice>* device, std::string* refusal,
                        bool partitioned_disk) {
    device->reset();
    refusal->clear();
    struct stat named {};
    if (::stat(host_path.c_str(), &named) != 0 || !S_ISBLK(named.st_mode)) {
        *refusal = host_path + " is not a block device";
        return;
    }
    auto refuse = [&](const std::string& why) { *refusal = host_path + describe(named.st_rdev, 0) + " " + why; };
    // Exclusive: a mounted device, or one another program holds so, is
    // refused here. Without waiting: a drive without a diskette opens all
    // the same and stays claimed.
    bool read_only = false;
    int fd = ::open(host_path.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EROFS) {
        read_only = true;
        fd = ::open(host_path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        int error = errno;
        if (error == ENOMEDIUM || error == ENXIO) return;  // no medium, nothing to claim: not ready
        if (error == EBUSY) refuse("is in use (mounted, or opened exclusively by another program)");
        else if (error == EACCES || error == EPERM)
            refuse("needs read-write access: permission denied (the user must be in the disk or floppy group)");
        else refuse(std::string("cannot be opened (") + std::strerror(error) + ")");
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        ::close(fd);
        refuse("is not a block device");
        return;
    }
    // The convention that partitioning tools and udev keep to.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        refuse("is locked by another program (flock)");
        return;
    }
    // A QEMU on the device passes O_EXCL and flock unseen; its locks are
    // the kind it tests for in turn.
    if (fat::lock_whole_file(fd, !read_only) != rc_ok) {
        ::close(fd);
        refuse("is in use by another program (it holds a lock on the device)");
        return;
    }
    std::shared_ptr<BlockDevice> claimed(new BlockDevice(fd, host_path, st.st_rdev));
    claimed->opened_read_only_ = read_only;
    claimed->partitioned_disk_ = partitioned_disk;
    std::string why = claimed->examine();
    if (!why.empty()) {
        *refusal = host_path + claimed->description() + " " + why;
        return;
    }
    *device = std::move(claimed);
}

bool kernel_removable(dev_t device_number) {
    std::filesystem::path disk = sysfs_disk(device_number);
    return !disk.empty() && sysfs_line(disk / "removable") == "1";
}

std::string BlockDevice::description() const { return describe(rdev_, size()); }

void BlockDevice::drop_host_cache() {
    ::fdatasync(fd_);
    // Root may have the kernel drop the buffers; clean pages go for anyone.
    ::ioctl(fd_, BLKFLSBUF, 0);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

void BlockDevice::query_kernel() {
    std::uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) bytes = 0;
    int logical = 0;
    if (::ioctl(fd_, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 65536 && (logical & (logical - 1)) == 0)
        block_bytes_ = static_cast<std::uint32_t>(logical);
    else block_bytes_ = 512;
    int read_only = 0;
    if (::ioctl(fd_, BLKROGET, &read_only) != 0) read_only = 0;
    // A device of less than a block, or whose size is not whole blocks, is
    // read only as far as its whole blocks go.
    set_size(bytes / block_bytes_ * block_bytes_);
    set_read_only(read_only != 0 || opened_read_only_);
}

std::string BlockDevice::examine() {
    drop_host_cache();
    query_kernel();
    seen_size_ = size();
    first_block_.clear();
    present_ = false;
    if (size() == 0) return "";  // an unbound loop, a drive without a diskette
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size(), device_start_bytes));
    length = (length + block_bytes_ - 1) / block_bytes_ * block_bytes_;
    std::vector<std::uint8_t> start(length, 0);
    // The first blocks, then the rest; a part that cannot be read stays zero
    // (a diskette that was never formatted reads as nothing at all).
    std::size_t head = std::min<std::size_t>(length, std::max<std::size_t>(8192, block_bytes_));
    int error = pread_all(fd_, start.data(), head, 0);
    if (error == ENOMEDIUM || error == ENXIO) return "";
    if (error == 0) {
        first_block_.assign(start.begin(), start.begin() + block_bytes_);
        if (head < length && pread_all(fd_, start.data() + head, length - head, head) != 0)
            std::fill(start.begin() + static_cast<std::ptrdiff_t>(head), start.end(), 0);
    } else {
        std::fill(start.begin(), start.end(), 0);
    }
    DeviceVerdict verdict = judge_device_start(start.data(), start.size(), size(), block_bytes_);
    if (!partitioned_disk_ && verdict.content != DeviceContent::fits) return verdict.why;
    present_ = true;
    return "";
}

ReturnCode BlockDevice::read_blocks(std::uint64_t block, std::uint8_t* buffer, std::size_t blocks, bool from_medium) {
    // Every block read counts once; a block an injected fault hit stays
    // unreadable, as a bad sector does.
    for (std::size_t i = 0; i < blocks; ++i) {
        ReturnCode code = rc_read_fault;
        if (fault_take("unreadable", &code)) unreadable_[block + i] = code;
    }
    if (!unreadable_.empty()) {
        auto hit = unreadable_.lower_bound(block);
        if (hit != unreadable_.end() && hit->first < block + blocks) return hit->second;
    }
    const std::uint64_t offset = block * block_bytes_;
    const std::size_t count = blocks * block_bytes_;
    if (!from_medium) {
        int error = pread_all(fd_, buffer, count, offset);
        return error == 0 ? rc_ok : read_code(error);
    }
    // From the medium itself, not from the host's cache of it.
    AlignedBuffer direct(count);
    if (direct.bytes == nullptr) return rc_read_fault;
    int flags = ::fcntl(fd_, F_GETFL);
    bool bypass = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
    if (!bypass) ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_DONTNEED);
    int error = pread_all(fd_, direct.bytes, count, offset);
    if (bypass) ::fcntl(fd_, F_SETFL, flags);
    if (error != 0) return read_code(error);
    std::memcpy(buffer, direct.bytes, count);
    return rc_ok;
}

ReturnCode BlockDevice::do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    if (!present_) return rc_not_ready;
    const std::uint64_t first = offset / block_bytes_;
    const std::uint64_t end = (offset + count + block_bytes_ - 1) / block_bytes_;
    const auto blocks = static_cast<std::size_t>(end - first);
    if (offset % block_bytes_ == 0 && count % block_bytes_ == 0) return read_blocks(first, buffer, blocks, false);
    std::vector<std::uint8_t> whole(blocks * block_bytes_);
    ReturnCode rc = read_blocks(first, whole.data(), blocks, false);
    if (rc == rc_ok) std::memcpy(buffer, whole.data() + (offset - first * block_bytes_), count);
    return rc;
}

ReturnCode BlockDevice::do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    if (!present_) return rc_not_ready;
    const std::uint64_t first = offset / block_bytes_;
    const std::uint64_t end = (offset + count + block_bytes_ - 1) / block_bytes_;
    const auto blocks = static_cast<std::size_t>(end - first);
    const std::uint8_t* whole = buffer;
    std::vector<std::uint8_t> merged;
    if (offset % block_bytes_ != 0 || count % block_bytes_ != 0) {
        // Whole blocks only: the parts of the first and last block that the
        // write does not cover are read first.
        merged.resize(blocks * block_bytes_);
        ReturnCode rc = read_blocks(first, merged.data(), 1, false);
        if (rc == rc_ok && blocks > 1)
            rc = read_blocks(end - 1, merged.data() + (blocks - 1) * block_bytes_, 1, false);
        if (rc != rc_ok) return rc;
        std::memcpy(merged.data() + (offset - first * block_bytes_), buffer, count);
        whole = merged.data();
    }
    ReturnCode faulted = rc_ok;
    if (fault_take("mediumwrite", &faulted)) return faulted;
    int error = pwrite_all(fd_, whole, blocks * block_bytes_, first * block_bytes_);
    if (error != 0) return write_code(error);
    for (std::size_t i = 0; i < blocks; ++i)
        written_[first + i].assign(whole + i * block_bytes_, whole + (i + 1) * block_bytes_);
    if (written_.size() * block_bytes_ >= longest_unconfirmed) return verify_written();
    return rc_ok;
}

ReturnCode BlockDevice::verify_written() {
    if (written_.empty()) return rc_ok;
    ReturnCode mismatch = rc_write_fault;
    bool injected = fault_take("readback", &mismatch);
    ReturnCode result = ::fdatasync(fd_) == 0 ? rc_ok : rc_write_fault;
    const std::size_t most = std::max<std::size_t>(1, longest_read / block_bytes_);
    std::vector<std::uint8_t> got;
    for (auto run = written_.begin(); run != written_.end() && result == rc_ok;) {
        // A run of adjacent blocks, read back in one piece.
        auto next = run;
        std::size_t blocks = 0;
        while (next != written_.end() && next->first == run->first + blocks && blocks < most) {
            ++next;
            ++blocks;
        }
        got.resize(blocks * block_bytes_);
        if (read_blocks(run->first, got.data(), blocks, true) != rc_ok) {
            result = rc_write_fault;
            break;
        }
        // An injected mismatch: the medium gave back another first byte.
        if (injected) {
            got[0] ^= 0xFF;
            injected = false;
        }
        std::size_t i = 0;
        for (auto block = run; block != next; ++block, ++i)
            if (std::memcmp(got.data() + i * block_bytes_, block->second.data(), block_bytes_) != 0) result = mismatch;
        run = next;
    }
    written_.clear();
    return result;
}

ReturnCode BlockDevice::find_unreadable(std::uint64_t offset, std::uint32_t unit_bytes, std::uint32_t units,
                                        std::vector<std::uint32_t>* unreadable) {
    unreadable->clear();
    if (!present_) return rc_not_ready;
    if (unit_bytes == 0) return rc_invalid_parameter;
    const std::uint32_t per_read = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(longest_read / unit_bytes));
    std::vector<std::uint8_t> buffer;
    // The units from `from`, `n` of them, read from the medium in the whole
    // blocks that hold them.
    auto read_units = [&](std::uint32_t from, std::uint32_t n) {
        std::uint64_t begin = offset + std::uint64_t{from} * unit_bytes;
        std::uint64_t end = begin + std::uint64_t{n} * unit_bytes;
        if (end > size()) end = size();
        std::uint64_t first = begin / block_bytes_;
        auto blocks = static_cast<std::size_t>((end + block_bytes_ - 1) / block_bytes_ - first);
        buffer.resize(blocks * block_bytes_);
        return read_blocks(first, buffer.data(), blocks, true);
    };
    for (std::uint32_t from = 0; from < units; from += per_read) {
        // A long scan takes a pending signal as it goes: it only reads, and
        // the volume's system area is written out before it starts.
        end_if_signalled();
        std::uint32_t n = std::min(per_read, units - from);
        ReturnCode rc = read_units(from, n);
        if (rc == rc_ok) continue;
        if (rc == rc_not_ready) return rc;  // the medium went
        // Only the units of a failed read are read again, one by one.
        for (std::uint32_t u = from; u < from + n; ++u) {
            rc = read_units(u, 1);
            if (rc == rc_not_ready) return rc;
            if (rc != rc_ok) unreadable->push_back(u);
        }
    }
    return rc_ok;
}

ReturnCode BlockDevice::read_first_block(std::vector<std::uint8_t>* block) {
    block->assign(block_bytes_, 0);
    ReturnCode rc = read_blocks(0, block->data(), 1, true);
    if (rc != rc_ok) block->clear();
    return rc;
}

void BlockDevice::refresh(bool* changed, std::string* refusal) {
    *changed = false;
    refusal->clear();
    // The kernel looks for a changed diskette when the device is opened; the
    // claim stays on its own descriptor meanwhile.
    int look = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (look >= 0) ::close(look);
    const bool was_present = present_;
    const std::vector<std::uint8_t> before = first_block_;
    const std::uint64_t size_before = seen_size_;
    drop_host_cache();
    query_kernel();
    std::vector<std::uint8_t> now;
    ReturnCode rc = size() == 0 ? rc_not_ready : read_first_block(&now);
    if (rc == rc_not_ready) {
        present_ = false;
        first_block_.clear();
        seen_size_ = 0;
        *changed = was_present;
        return;
    }
    if (now == before && size() == size_before) return;  // the same medium, as it was
    *changed = true;
    written_.clear();
    *refusal = examine();
    if (!refusal->empty()) *refusal = path_ + description() + " " + *refusal;
}

}  // namespace zavhost
