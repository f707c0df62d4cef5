#include "platform/host/media/fat/sector_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zavhost::fat {

bool SectorDevice::in_range(std::uint64_t offset, std::size_t count) const {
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
    unreadable->clear();
    return rc_ok;
}

ReturnCode FileDevice::open(const std::string& host_path, bool read_only, std::unique_ptr<FileDevice>* device) {
    device->reset();
    int fd = -1;
    if (!read_only) {
        fd = ::open(host_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) read_only = true;
    }
    if (fd < 0) fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return rc_not_ready;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return rc_not_ready;
    }
    // A privileged user may open a file that nobody may write; it is still
    // a write-protected medium.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) read_only = true;
    device->reset(new FileDevice(fd, static_cast<std::uint64_t>(st.st_size), read_only));
    return rc_ok;
}

FileDevice::~FileDevice() {
    write_back();
    ::close(fd_);
}

void FileDevice::hold_back_writes() {
    if (!held_ && !read_only()) held_ = std::make_unique<HeldWrites>();
}

ReturnCode FileDevice::write_out_piped() {
    if (piped_.empty()) return rc_ok;
    if (piped_.write_out(fd_)) return rc_ok;
    failed_ = true;
    return rc_write_fault;
}

ReturnCode FileDevice::write_back() {
    if (failed_) return rc_write_fault;
    if (ReturnCode rc = write_out_piped(); rc != rc_ok) return rc;
    if (!held_ || held_->empty()) return rc_ok;
    for (const HeldWrites::Run& run : held_->runs()) {
        std::uint64_t at = run.offset;
        std::size_t piece = 0, skip = 0;  // where the run stands: skip bytes into that piece
        while (piece < run.pieces.size()) {
            constexpr std::size_t most = 64;
            iovec vector[most];
            int n = 0;
            for (std::size_t p = piece; p < run.pieces.size() && n < static_cast<int>(most); ++p, ++n) {
                std::size_t from = p == piece ? skip : 0;
                vector[n].iov_base = const_cast<std::uint8_t*>(run.pieces[p].bytes + from);
                vector[n].iov_len = run.pieces[p].count - from;
            }
            ssize_t put = ::pwritev(fd_, vector, n, static_cast<off_t>(at));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // The host's disk is full, or failing. What is held stays, so
                // that the run reads back what it wrote.
                failed_ = true;
                return rc_write_fault;
            }
            at += static_cast<std::uint64_t>(put);
            for (auto left = static_cast<std::size_t>(put); left > 0;) {
                std::size_t rest = run.pieces[piece].count - skip;
                if (left < rest) {
                    skip += left;
                    break;
                }
                left -= rest;
                ++piece;
                skip = 0;
            }
        }
    }
    held_->written();
    return rc_ok;
}

ReturnCode FileDevice::make_room(std::size_t count, std::uint8_t** room) {
    *room = held_->room(count);
    if (*room != nullptr) return rc_ok;
    if (ReturnCode rc = write_back(); rc != rc_ok) return rc;
    held_->clear();
    *room = held_->room(count);
    return rc_ok;
}

// A write that goes past what is held: what is held is older and goes first,
// so the newer bytes win, and none of it may answer a read after.
ReturnCode FileDevice::write_back_all() {
    if (!held_) return rc_ok;
    ReturnCode rc = write_back();
    if (rc == rc_ok) held_->clear();
    return rc;
}

ReturnCode FileDevice::do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    // Piped bytes cannot be read back where they are; held ones that
    // overlap them are newer and are laid over below.
    if (piped_.overlaps(offset, count) && write_out_piped() != rc_ok) return rc_read_fault;
    if (held_ && held_->read(offset, buffer, count)) return rc_ok;
    std::uint8_t* to = buffer;
    std::uint64_t at = offset;
    for (std::size_t left = count; left > 0;) {
        ssize_t got = ::pread(fd_, to, left, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return rc_read_fault;  // an error, or the file shrank under us
        to += got;
        at += static_cast<std::uint64_t>(got);
        left -= static_cast<std::size_t>(got);
    }
    if (held_) held_->overlay(offset, buffer, count);
    return rc_ok;
}

ReturnCode FileDevice::write_now(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        ssize_t put = ::pwrite(fd_, buffer, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return rc_write_fault;  // the host's disk is full, or failing
        buffer += put;
        offset += static_cast<std::uint64_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return rc_ok;
}

ReturnCode FileDevice::do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
    if (failed_) return rc_write_fault;
    // The rest of a file's last cluster joins the file's piped bytes, so
    // that the next file continues the same run. Whole sectors are a
    // directory's, read again soon: they are held where reads find them.
    const bool whole_sectors = offset % 512 == 0 && count % 512 == 0;
    if (held_ && count <= PipedWrites::most_appended && !whole_sectors && piped_.continues(offset) &&
        !held_->overlaps(offset, count) && piped_.append(offset, buffer, count))
        return rc_ok;
    if (held_ && count <= HeldWrites::largest_held) {
        std::uint8_t* room = nullptr;
        if (ReturnCode rc = make_room(count, &room); rc != rc_ok) return rc;
        held_->hold(offset, buffer, count);
        return rc_ok;
    }
    if (ReturnCode rc = write_back_all(); rc != rc_ok) return rc;
    return write_now(offset, buffer, count);
}

// Zeros (a fixed disk's tables) are not held: they would fill the held
// bytes' pages with nothing. What is held there goes first, then the zeros
// at once.
ReturnCode FileDevice::do_write_zeros(std::uint64_t offset, std::size_t count) {
    if (failed_) return rc_write_fault;
    if (!held_) return SectorDevice::do_write_zeros(offset, count);
    if (held_->overlaps(offset, count) || piped_.overlaps(offset, count)) {
        if (ReturnCode rc = write_back_all(); rc != rc_ok) return rc;
    }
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
        ssize_t put = ::pwritev(fd_, vector, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return rc_write_fault;  // the host's disk is full, or failing
        offset += static_cast<std::uint64_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return rc_ok;
}

// Into the pipe as far as it goes: the source's pages are not copied here.
// What is held and overlaps the range is older, so it goes out first.
ReturnCode FileDevice::pipe_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) {
    *copied = 0;
    if (!piped_.usable()) return rc_ok;
    if (held_->overlaps(offset, count) || piped_.overlaps(offset, count)) {
        if (ReturnCode rc = write_back_all(); rc != rc_ok) return rc;
    }
    while (*copied < count) {
        std::size_t taken = 0;
        const bool full = piped_.take_from(source_fd, offset + *copied, count - *copied, &taken);
        *copied += taken;
        if (!full || (taken == 0 && piped_.empty())) break;
        if (ReturnCode rc = write_out_piped(); rc != rc_ok) return rc;
    }
    return rc_ok;
}

// The kernel copies from file to file; where it will not for these two
// (another kind of file system, an old kernel), the caller copies itself.
// A short copy while writes are held goes into the pipe, or what the pipe
// did not take is read straight into the held bytes.
ReturnCode FileDevice::do_write_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* copied) {
    *copied = 0;
    if (failed_) return rc_write_fault;
    std::size_t piped = 0;
    if (held_ && count <= PipedWrites::largest_piped) {
        if (ReturnCode rc = pipe_from(source_fd, offset, count, &piped); rc != rc_ok) return rc;
    }
    if (held_ && (piped > 0 || count <= HeldWrites::largest_held)) {
        *copied = piped;
        offset += piped;
        count -= piped;
        while (count > 0) {
            const std::size_t want = std::min(count, HeldWrites::largest_held);
            std::uint8_t* room = nullptr;
            if (ReturnCode rc = make_room(want, &room); rc != rc_ok) return rc;
            std::size_t got = 0;
            while (got < want) {
                ssize_t n = ::read(source_fd, room + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && *copied == 0 && got == 0 && (errno == EBADF || errno == EINVAL || errno == EISDIR))
                    return rc_invalid_function;
                // The source failed: the copy fails, and what the pipe took
                // lands only in clusters the file gives back.
                if (n < 0) return rc_write_fault;
                if (n == 0) break;  // the source ended
                got += static_cast<std::size_t>(n);
            }
            if (got > 0) held_->hold(offset, room, got);
            *copied += got;
            offset += got;
            count -= got;
            if (got < want) break;
        }
        return rc_ok;
    }
    if (ReturnCode rc = write_back_all(); rc != rc_ok) return rc;
    auto at = static_cast<loff_t>(offset);
    while (*copied < count) {
        ssize_t n = ::copy_file_range(source_fd, nullptr, fd_, &at, count - *copied, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && *copied == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
            return rc_invalid_function;
        if (n < 0) return rc_write_fault;  // the host's disk is full, or failing
        if (n == 0) break;                 // the source ended
        *copied += static_cast<std::size_t>(n);
    }
    return rc_ok;
}

MemoryDevice::MemoryDevice(const std::vector<std::uint8_t>& bytes, std::uint64_t logical_size, bool read_only)
    : SectorDevice(std::max<std::uint64_t>(logical_size, bytes.size()), read_only),
      pages_(static_cast<std::size_t>((size() + page_bytes - 1) / page_bytes)) {
    if (!bytes.empty()) do_write(0, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> MemoryDevice::contents() const {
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
        if (!pages_[page]) pages_[page] = std::make_unique<std::uint8_t[]>(page_bytes);  // zeroed
        std::memcpy(pages_[page].get() + within, buffer, n);
        buffer += n;
        offset += n;
        count -= n;
    }
    return rc_ok;
}

OverlayDevice::OverlayDevice(std::shared_ptr<SectorDevice> below)
    : SectorDevice(below->size(), false), below_(std::move(below)) {}

ReturnCode OverlayDevice::do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        std::uint64_t page = offset / page_bytes;
        auto within = static_cast<std::size_t>(offset % page_bytes);
        std::size_t n = std::min(count, page_bytes - within);
        auto held = pages_.find(page);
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
            auto present = static_cast<std::size_t>(std::min<std::uint64_t>(page_bytes, size() - start));
            if (ReturnCode rc = below_->read(start, bytes.get(), present); rc != rc_ok) return rc;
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
