#include "platform/host/media/fat/piped_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zavhost::fat {

PipedWrites::~PipedWrites() { give_up(); }

void PipedWrites::give_up() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
    read_end_ = write_end_ = -1;
    runs_.clear();
    end_ = 0;
}

bool PipedWrites::usable() {
    if (read_end_ >= 0) return true;
    if (tried_) return false;
    tried_ = true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read_end_ = ends[0];
    write_end_ = ends[1];
    // A user past the host's pipe limits gets a pipe of a page or two: not
    // worth the calls.
    if (::fcntl(write_end_, F_SETPIPE_SZ, static_cast<int>(pipe_bytes)) < static_cast<int>(pipe_bytes)) {
        give_up();
        return false;
    }
    return true;
}

bool PipedWrites::overlaps(std::uint64_t offset, std::size_t count) const {
    if (runs_.empty() || offset >= end_) return false;
    return std::any_of(runs_.begin(), runs_.end(),
                       [&](const Run& r) { return r.offset < offset + count && offset < r.offset + r.count; });
}

void PipedWrites::add(std::uint64_t offset, std::size_t count) {
    if (!runs_.empty() && runs_.back().offset + runs_.back().count == offset) runs_.back().count += count;
    else runs_.push_back({offset, count});
    end_ = std::max(end_, offset + count);
}

bool PipedWrites::take_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* taken) {
    *taken = 0;
    while (*taken < count) {
        ssize_t n = ::splice(source_fd, nullptr, write_end_, nullptr, count - *taken, SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        // The source ended, or failed, or is not one the kernel moves so:
        // whoever goes on reads it and sees which.
        if (n <= 0) return false;
        add(offset + *taken, static_cast<std::size_t>(n));
        *taken += static_cast<std::size_t>(n);
    }
    return false;
}

bool PipedWrites::append(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    if (count == 0 || count > most_appended || !continues(offset)) return false;
    ssize_t n;
    do n = ::write(write_end_, bytes, count);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(count)) return false;  // no room: a pipe takes this few bytes whole or not at all
    add(offset, count);
    return true;
}

bool PipedWrites::write_out(int image_fd) {
    for (const Run& r : runs_) {
        // The blocks of a long run are taken in one step, as one extent,
        // not a block at a time as the pages fill. Only a help: the write
        // says whether there is room.
        constexpr std::size_t long_run = 64 * 1024;
        if (allocate_ && r.count >= long_run &&
            ::fallocate(image_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r.offset), static_cast<off_t>(r.count)) != 0 &&
            (errno == EOPNOTSUPP || errno == ENOSYS))
            allocate_ = false;
        auto at = static_cast<loff_t>(r.offset);
        for (std::size_t left = r.count; left > 0;) {
            ssize_t n = ::splice(read_end_, nullptr, image_fd, &at, left, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The host's disk is full, or failing.
                give_up();
                return false;
            }
            left -= static_cast<std::size_t>(n);
        }
    }
    runs_.clear();
    end_ = 0;
    return true;
}

}  // namespace zavhost::fat
