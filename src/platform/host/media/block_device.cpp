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
#include <iterator>
#include <utility>

#include "platform/host/services/host_file.h"
#include "platform/host/services/fault.h"
#include "platform/host/services/progress.h"
#include "platform/host/media/fat/boot_record.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/services/text.h"

namespace zavhost {
namespace {

// The longest request: a diskette's whole cylinders many times over, so
// that a file's data goes in one turn of the platter after the next rather
// than one request a piece, each of which would wait for its first sector.
constexpr std::size_t longest_request = 256 * 1024;
// The surface scan's reads: a few diskette tracks.
constexpr std::size_t longest_scan = 64 * 1024;
// What may be written before it is read back even without an operation's
// end: the memory kept for the comparison stays small for any file.
constexpr std::size_t longest_unconfirmed = 1024 * 1024;
// The most of a system area kept in memory (a 2 GB FAT16 volume's is 272 KiB).
constexpr std::uint64_t largest_system_area = 1024 * 1024;
// Buffers for O_DIRECT are aligned at least to a page.
constexpr std::size_t direct_alignment = 4096;
// The most read-back requests sent together.
constexpr std::size_t most_together = ReadRing::most;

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

std::uint8_t* aligned_buffer(std::size_t size, std::size_t alignment) {
    return static_cast<std::uint8_t*>(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment));
}

using fat::pread_all;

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
    : SectorDevice(0, false), fd_(fd), path_(std::move(path)), rdev_(rdev) {
    io_ = aligned_buffer(longest_request, direct_alignment);
    read_ = aligned_buffer(longest_request, direct_alignment);
}

BlockDevice::~BlockDevice() {
    write_held();
    sync();
    ::close(fd_);
    std::free(io_);
    std::free(read_);
}

void BlockDevice::sync() {
    if (unflushed_ && ::fdatasync(fd_) == 0) unflushed_ = false;
}

void BlockDevice::claim(const std::string& host_path, std::shared_ptr<BlockDevice>* device, std::string* refusal,
                        bool partitioned_disk, bool look_only) {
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
    // Every transfer of the claim goes past the host's cache, straight to
    // the medium.
    bool read_only = look_only;
    int fd = ::open(host_path.c_str(), (look_only ? O_RDONLY : O_RDWR) | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_DIRECT);
    if (fd < 0 && errno == EROFS && !look_only) {
        read_only = true;
        fd = ::open(host_path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_DIRECT);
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
    if (::flock(fd, (look_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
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
    if (claimed->io_ == nullptr || claimed->read_ == nullptr) {
        refuse("cannot be used: no memory for its transfers");
        return;
    }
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
    sync();
    // Nothing of the claim's goes through the kernel's cache, but another
    // program's reads may have left pages there; root may have them dropped.
    ::ioctl(fd_, BLKFLSBUF, 0);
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
    system_blocks_ = 0;
    system_loaded_ = false;
    if (size() == 0) return "";  // an unbound loop, a drive without a diskette
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size(), device_start_bytes));
    length = (length + block_bytes_ - 1) / block_bytes_ * block_bytes_;
    std::vector<std::uint8_t> start(length, 0);
    // The first blocks, then the rest; a part that cannot be read stays zero
    // (a diskette that was never formatted reads as nothing at all).
    std::size_t head = std::min<std::size_t>(length, std::max<std::size_t>(8192, block_bytes_));
    int error = pread_all(fd_, read_, head, 0);
    if (error == ENOMEDIUM || error == ENXIO) return "";
    if (error == 0) {
        std::memcpy(start.data(), read_, head);
        first_block_.assign(start.begin(), start.begin() + block_bytes_);
        system_loaded_ = false;
        learn_system_area(first_block_.data());
        if (head < length && pread_all(fd_, read_, length - head, head) == 0)
            std::memcpy(start.data() + head, read_, length - head);
    }
    DeviceVerdict verdict = judge_device_start(start.data(), start.size(), size(), block_bytes_);
    if (!partitioned_disk_ && verdict.content != DeviceContent::fits) return verdict.why;
    present_ = true;
    return "";
}

ReturnCode BlockDevice::take_read_faults(std::uint64_t block, std::size_t blocks) {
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
    return rc_ok;
}

ReturnCode BlockDevice::read_request(std::uint64_t block, std::size_t blocks) {
    if (ReturnCode rc = take_read_faults(block, blocks); rc != rc_ok) return rc;
    int error = pread_all(fd_, read_, blocks * block_bytes_, block * block_bytes_);
    return error == 0 ? rc_ok : read_code(error);
}

void BlockDevice::read_together(ReadRing::Read* reads, std::size_t count) {
    if (count > 1 && !ring_tried_) {
        ring_tried_ = true;
        ring_ = std::make_unique<ReadRing>();
        if (!ring_->open()) ring_.reset();
    }
    if (count > 1 && ring_) {
        if (ring_->read_all(fd_, reads, count)) return;
        ring_.reset();  // the same reads again, one at a time
    }
    for (std::size_t i = 0; i < count; ++i) reads[i].error = pread_all(fd_, reads[i].buffer, reads[i].bytes, reads[i].offset);
}

ReturnCode BlockDevice::read_blocks(std::uint64_t block, std::uint8_t* buffer, std::size_t blocks) {
    const std::size_t most = longest_request / block_bytes_;
    while (blocks > 0) {
        const std::size_t n = std::min(blocks, most);
        if (ReturnCode rc = read_request(block, n); rc != rc_ok) return rc;
        std::memcpy(buffer, read_, n * block_bytes_);
        buffer += n * block_bytes_;
        block += n;
        blocks -= n;
    }
    return rc_ok;
}

ReturnCode BlockDevice::do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    if (!present_) return rc_not_ready;
    const std::uint64_t first = offset / block_bytes_;
    const std::uint64_t end = (offset + count + block_bytes_ - 1) / block_bytes_;
    const auto blocks = static_cast<std::size_t>(end - first);
    // What is held is newer than the medium.
    if (held_blocks_ > 0 && first < held_block_ + held_blocks_ && held_block_ < end) {
        if (ReturnCode rc = write_held(); rc != rc_ok) return rc;
    }
    if (end <= system_blocks_) {
        if (!system_loaded_) {
            system_.resize(static_cast<std::size_t>(system_blocks_ * block_bytes_));
            // A system area that cannot be read whole is read a request at
            // a time, as it is asked for.
            system_loaded_ = read_blocks(0, system_.data(), static_cast<std::size_t>(system_blocks_)) == rc_ok;
        }
        if (system_loaded_) {
            std::memcpy(buffer, system_.data() + offset, count);
            return rc_ok;
        }
    }
    if (offset % block_bytes_ == 0 && count % block_bytes_ == 0) return read_blocks(first, buffer, blocks);
    std::vector<std::uint8_t> whole(blocks * block_bytes_);
    ReturnCode rc = read_blocks(first, whole.data(), blocks);
    if (rc == rc_ok) std::memcpy(buffer, whole.data() + (offset - first * block_bytes_), count);
    return rc;
}

ReturnCode BlockDevice::do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    if (!present_) return rc_not_ready;
    const std::uint64_t first = offset / block_bytes_;
    const std::uint64_t end = (offset + count + block_bytes_ - 1) / block_bytes_;
    const auto blocks = static_cast<std::size_t>(end - first);
    if (offset % block_bytes_ == 0 && count % block_bytes_ == 0) return put_blocks(first, buffer, blocks);
    // Whole blocks only (a volume of smaller sectors than the device's
    // blocks): the parts of the first and last block that the write does
    // not cover are read first.
    std::vector<std::uint8_t> merged(blocks * block_bytes_);
    ReturnCode rc = do_read(first * block_bytes_, merged.data(), block_bytes_);
    if (rc == rc_ok && blocks > 1)
        rc = do_read((end - 1) * block_bytes_, merged.data() + (blocks - 1) * block_bytes_, block_bytes_);
    if (rc != rc_ok) return rc;
    std::memcpy(merged.data() + (offset - first * block_bytes_), buffer, count);
    return put_blocks(first, merged.data(), blocks);
}

// From a host file: through the transfer buffer, a request at a time.
ReturnCode BlockDevice::do_write_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) {
    *copied = 0;
    if (!present_) return rc_not_ready;
    if (offset % block_bytes_ != 0) return rc_invalid_function;
    const std::size_t longest = std::min(count, longest_request);
    std::vector<std::uint8_t> piece((longest + block_bytes_ - 1) / block_bytes_ * block_bytes_);
    while (*copied < count) {
        const std::size_t want = std::min(longest, count - *copied);
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(source_fd, piece.data() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return *copied == 0 && got == 0 ? rc_invalid_function : rc_read_fault;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) break;  // the source ended
        // A last piece that ends inside a block is padded: the file's
        // cluster past its end holds zeros.
        const std::size_t whole = (got + block_bytes_ - 1) / block_bytes_ * block_bytes_;
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got), piece.begin() + static_cast<std::ptrdiff_t>(whole), 0);
        ReturnCode rc = put_blocks((offset + *copied) / block_bytes_, piece.data(), whole / block_bytes_);
        if (rc != rc_ok) return rc;
        *copied += got;
        if (got < want) break;
    }
    return rc_ok;
}

ReturnCode BlockDevice::put_blocks(std::uint64_t block, const std::uint8_t* bytes, std::size_t blocks) {
    if (block == 0) learn_system_area(bytes);
    if (system_loaded_ && block < system_blocks_) {
        const std::uint64_t end = std::min<std::uint64_t>(system_blocks_, block + blocks);
        std::memcpy(system_.data() + block * block_bytes_, bytes, static_cast<std::size_t>((end - block) * block_bytes_));
    }
    const std::size_t most = longest_request / block_bytes_;
    while (blocks > 0) {
        if (held_blocks_ > 0 && (block != held_block_ + held_blocks_ || held_blocks_ == most)) {
            if (ReturnCode rc = write_held(); rc != rc_ok) return rc;
        }
        if (held_blocks_ == 0) held_block_ = block;
        const std::size_t n = std::min(blocks, most - held_blocks_);
        std::memcpy(io_ + held_blocks_ * block_bytes_, bytes, n * block_bytes_);
        held_blocks_ += n;
        bytes += n * block_bytes_;
        block += n;
        blocks -= n;
    }
    return rc_ok;
}

ReturnCode BlockDevice::write_held() {
    if (held_blocks_ == 0) return rc_ok;
    const std::size_t blocks = std::exchange(held_blocks_, 0);
    if (!present_) return rc_not_ready;
    ReturnCode faulted = rc_ok;
    if (fault_take("mediumwrite", &faulted)) return faulted;
    unflushed_ = true;
    if (int error = pwrite_all(fd_, io_, blocks * block_bytes_, held_block_ * block_bytes_); error != 0) {
        system_loaded_ = false;  // what it holds did not all reach the medium
        return write_code(error);
    }
    note_written(held_block_, io_, blocks);
    progress::written(blocks * block_bytes_);
    if (written_bytes_ >= longest_unconfirmed) return verify_written();
    return rc_ok;
}

void BlockDevice::note_written(std::uint64_t block, const std::uint8_t* bytes, std::size_t blocks) {
    const std::size_t bb = block_bytes_;
    std::uint64_t begin = block;
    std::uint64_t end = block + blocks;
    // The runs this one touches or overlaps become one, the newest bytes on top.
    auto from = written_.upper_bound(begin);
    if (from != written_.begin()) {
        auto before = std::prev(from);
        if (before->first + before->second.size() / bb >= begin) from = before;
    }
    auto to = from;
    while (to != written_.end() && to->first <= end) {
        begin = std::min(begin, to->first);
        end = std::max<std::uint64_t>(end, to->first + to->second.size() / bb);
        ++to;
    }
    std::vector<std::uint8_t> run(static_cast<std::size_t>(end - begin) * bb);
    for (auto it = from; it != to; ++it) {
        std::memcpy(run.data() + (it->first - begin) * bb, it->second.data(), it->second.size());
        written_bytes_ -= it->second.size();
    }
    std::memcpy(run.data() + (block - begin) * bb, bytes, blocks * bb);
    written_.erase(from, to);
    written_bytes_ += run.size();
    written_.emplace(begin, std::move(run));
}

ReturnCode BlockDevice::verify_written() {
    ReturnCode result = write_held();
    if (written_.empty()) return result;
    ReturnCode mismatch = rc_write_fault;
    bool injected = fault_take("readback", &mismatch);
    const std::size_t bb = block_bytes_;
    const std::size_t most = longest_request / bb;
    const std::uint64_t to_compare = written_bytes_;
    std::uint64_t compared = 0;
    // In ascending order, a request a run (adjacent writes are one run) or
    // a buffer of it: exactly the sectors written, never a neighbour
    // between two runs, which may be a bad one marked so. Requests that fit
    // the buffer together go together (the tables and the directory of a
    // file's close).
    auto run = written_.begin();
    std::uint64_t at = run->first;
    while (run != written_.end() && result == rc_ok) {
        ReadRing::Read reads[most_together];
        const std::uint8_t* expected[most_together];
        std::size_t count = 0, bytes = 0;
        ReturnCode unreadable = rc_ok;
        while (run != written_.end() && count < most_together && unreadable == rc_ok) {
            const std::uint64_t end = run->first + run->second.size() / bb;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(most, end - at));
            if (count > 0 && bytes + n * bb > longest_request) break;
            unreadable = take_read_faults(at, n);
            if (unreadable == rc_ok) {
                reads[count] = {read_ + bytes, n * bb, at * bb, 0};
                expected[count++] = run->second.data() + (at - run->first) * bb;
                bytes += n * bb;
            }
            at += n;
            if (at == end && ++run != written_.end()) at = run->first;
        }
        read_together(reads, count);
        for (std::size_t i = 0; i < count && result == rc_ok; ++i) {
            const ReadRing::Read& r = reads[i];
            if (r.error != 0) {
                result = rc_write_fault;
                break;
            }
            // An injected mismatch: the medium gave back another first byte.
            if (injected) {
                r.buffer[0] ^= 0xFF;
                injected = false;
            }
            if (std::memcmp(r.buffer, expected[i], r.bytes) != 0) result = mismatch;
            compared += r.bytes;
            progress::reading_back(compared, to_compare);
        }
        if (unreadable != rc_ok && result == rc_ok) result = rc_write_fault;
    }
    written_.clear();
    written_bytes_ = 0;
    if (result != rc_ok) system_loaded_ = false;
    else progress::verified();
    return result;
}

void BlockDevice::learn_system_area(const std::uint8_t* first) {
    fat::Geometry geometry;
    std::uint64_t blocks = 0;
    if (fat::inspect_boot_sector(first, size(), &geometry) == fat::BootKind::fat) {
        const std::uint64_t bytes = std::uint64_t{geometry.data_start} * geometry.bytes_per_sector;
        if (bytes <= largest_system_area) blocks = (bytes + block_bytes_ - 1) / block_bytes_;
    }
    if (blocks != system_blocks_) system_loaded_ = false;
    system_blocks_ = blocks;
}

ReturnCode BlockDevice::flush() {
    ReturnCode rc = verify_written();
    if (!unflushed_) return rc;
    ReturnCode faulted = rc_ok;
    if (fault_take("mediumwrite", &faulted)) return rc != rc_ok ? rc : faulted;
    int error = 0;
    while (::fdatasync(fd_) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (error == 0) unflushed_ = false;
    return rc != rc_ok ? rc : error == 0 ? rc_ok : write_code(error);
}

ReturnCode BlockDevice::find_unreadable(std::uint64_t offset, std::uint32_t unit_bytes, std::uint32_t units,
                                        std::vector<std::uint32_t>* unreadable) {
    unreadable->clear();
    if (!present_) return rc_not_ready;
    if (unit_bytes == 0) return rc_invalid_parameter;
    if (ReturnCode rc = write_held(); rc != rc_ok) return rc;
    const std::uint32_t per_read = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(longest_scan / unit_bytes));
    // On a diskette every read ends where a cylinder does: the next one then
    // starts as its first sector comes round, not a turn of the platter late.
    std::uint64_t cylinder = 0;
    fat::Layout layout;
    if (fat::choose_layout(size(), &layout) == rc_ok && layout.type == fat::FatType::fat12 && layout.heads == 2)
        cylinder = std::uint64_t{layout.sectors_per_track} * layout.heads * layout.bytes_per_sector;
    auto units_from = [&](std::uint32_t from) {
        std::uint32_t n = std::min(per_read, units - from);
        const std::uint64_t begin = offset + std::uint64_t{from} * unit_bytes;
        const std::uint64_t end = (begin + std::uint64_t{n} * unit_bytes) / std::max<std::uint64_t>(cylinder, 1) *
                                  std::max<std::uint64_t>(cylinder, 1);
        if (cylinder != 0 && end > begin && (end - begin) % unit_bytes == 0)
            n = static_cast<std::uint32_t>((end - begin) / unit_bytes);
        return n;
    };
    // The units from `from`, `n` of them, read from the medium in the whole
    // blocks that hold them.
    auto read_units = [&](std::uint32_t from, std::uint32_t n) {
        std::uint64_t begin = offset + std::uint64_t{from} * unit_bytes;
        std::uint64_t end = begin + std::uint64_t{n} * unit_bytes;
        if (end > size()) end = size();
        std::uint64_t first = begin / block_bytes_;
        auto blocks = static_cast<std::size_t>((end + block_bytes_ - 1) / block_bytes_ - first);
        return read_request(first, blocks);
    };
    for (std::uint32_t from = 0, n = 0; from < units; from += n) {
        // A long scan takes a pending signal as it goes: it only reads, and
        // the volume's system area is written out before it starts.
        end_if_signalled();
        n = units_from(from);
        if (cylinder != 0)
            progress::scanned((offset + std::uint64_t{from} * unit_bytes) / cylinder, size() / cylinder, "cylinders");
        else
            progress::scanned(from, units, "clusters");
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
    ReturnCode rc = read_blocks(0, block->data(), 1);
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
    // Held writes never wait across a key (settle and flush come first);
    // were any left, they must not reach another diskette.
    held_blocks_ = 0;
    // The medium may have changed while the program waited.
    system_loaded_ = false;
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
        system_blocks_ = 0;
        seen_size_ = 0;
        *changed = was_present;
        return;
    }
    if (now == before && size() == size_before) return;  // the same medium, as it was
    *changed = true;
    written_.clear();
    written_bytes_ = 0;
    *refusal = examine();
    if (!refusal->empty()) *refusal = path_ + description() + " " + *refusal;
}

}  // namespace zavhost
