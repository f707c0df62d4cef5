/*
 * Sends up to 32 reads of one file descriptor through an io_uring and waits for them together.
 * open() maps the kernel's rings; read_all() fills entries, publishes them and enters the kernel
 * until each read is answered. A negative fd_ marks a ring that holds nothing, so read_all() needs
 * a successful open() first and refuses once close() has run.
 */
#include "platform/host/media/read_ring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zavhost {
namespace {

template <typename T>
T* field(void* map, std::uint32_t offset) {
    return reinterpret_cast<T*>(static_cast<char*>(map) + offset);
}

// The argument which picks the ring to map, not a position in a file. Failure comes back as null,
// the value open() and close() test for.
void* map_ring(int fd, std::size_t bytes, std::uint64_t which) {
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(which));
    return map == MAP_FAILED ? nullptr : map;
}

}  // namespace

ReadRing::~ReadRing() { close(); }

// Can be called on a ring half opened or already closed. completions_ stays null when both rings
// share one map, so that map is not released twice.
void ReadRing::close() {
    if (entries_ != nullptr) ::munmap(entries_, entries_bytes_);
    if (completions_ != nullptr) ::munmap(completions_, completions_bytes_);
    if (rings_ != nullptr) ::munmap(rings_, rings_bytes_);
    if (fd_ >= 0) ::close(fd_);
    entries_ = completions_ = rings_ = nullptr;
    fd_ = -1;
}

bool ReadRing::open() {
    io_uring_params p{};
    const long fd = ::syscall(__NR_io_uring_setup, most, &p);
    if (fd < 0) return false;
    fd_ = static_cast<int>(fd);
    std::size_t sq_bytes = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    std::size_t cq_bytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool one_map = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // One map holds both rings here, so it must reach the end of the longer one.
    if (one_map) sq_bytes = cq_bytes = std::max(sq_bytes, cq_bytes);
    rings_ = map_ring(fd_, sq_bytes, IORING_OFF_SQ_RING);
    rings_bytes_ = sq_bytes;
    void* cq = rings_;
    if (rings_ != nullptr && !one_map) {
        cq = completions_ = map_ring(fd_, cq_bytes, IORING_OFF_CQ_RING);
        completions_bytes_ = cq_bytes;
    }
    entries_bytes_ = p.sq_entries * sizeof(io_uring_sqe);
    if (cq != nullptr) entries_ = map_ring(fd_, entries_bytes_, IORING_OFF_SQES);
    // entries_ is mapped only after the other maps succeeded, so this one null test covers them
    // all.
    if (entries_ == nullptr || p.sq_entries < most) {
        close();
        return false;
    }
    sq_head_ = field<unsigned>(rings_, p.sq_off.head);
    sq_tail_ = field<unsigned>(rings_, p.sq_off.tail);
    sq_mask_ = *field<unsigned>(rings_, p.sq_off.ring_mask);
    sq_array_ = field<unsigned>(rings_, p.sq_off.array);
    cq_head_ = field<unsigned>(cq, p.cq_off.head);
    cq_tail_ = field<unsigned>(cq, p.cq_off.tail);
    cq_mask_ = *field<unsigned>(cq, p.cq_off.ring_mask);
    cqes_ = field<io_uring_cqe>(cq, p.cq_off.cqes);
    return true;
}

bool ReadRing::read_all(int fd, Read* reads, std::size_t count) {
    if (fd_ < 0 || count > most) return false;
    auto* entries = static_cast<io_uring_sqe*>(entries_);
    auto* completions = static_cast<io_uring_cqe*>(cqes_);
    // Only this process writes the tail; the kernel moves the head.
    const unsigned start = *sq_tail_;
    for (std::size_t i = 0; i < count; ++i) {
        // Positions count up and the mask turns them into slots: with mask 31, start 30 and i 3,
        // 33 & 31 gives slot 1.
        const unsigned slot = (start + static_cast<unsigned>(i)) & sq_mask_;
        io_uring_sqe& e = entries[slot];
        std::memset(&e, 0, sizeof e);
        e.opcode = IORING_OP_READ;
        e.fd = fd;
        e.addr = reinterpret_cast<std::uintptr_t>(reads[i].buffer);
        e.len = static_cast<std::uint32_t>(reads[i].bytes);
        e.off = reads[i].offset;
        e.user_data = i;
        sq_array_[slot] = slot;
        reads[i].error = EIO;
    }
    // Published last: the release store makes the filled entries visible to the kernel before the
    // new tail.
    __atomic_store_n(sq_tail_, start + static_cast<unsigned>(count), __ATOMIC_RELEASE);

    bool sound = true;
    // A kernel that keeps saying "again" without taking or answering
    // anything is given up on, as one that fails.
    int idle = 0;
    for (std::size_t done = 0; done < count;) {
        // What the kernel took since start; only the rest is offered again. With 8 reads and 5
        // taken, the next call submits 3 and waits for at least one answer.
        const unsigned taken = __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE) - start;
        const long entered = ::syscall(__NR_io_uring_enter, fd_, static_cast<unsigned>(count) - taken, 1U,
                                       IORING_ENTER_GETEVENTS, nullptr, 0);
        const bool again = entered < 0 && (errno == EINTR || errno == EAGAIN || errno == EBUSY);
        idle = again && errno != EINTR ? idle + 1 : 0;
        if ((entered < 0 && !again) || idle > 1000) {
            // What the drive does with what it took is no longer known: the
            // ring goes, and the reads count as failed.
            close();
            return false;
        }
        unsigned head = *cq_head_;
        const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
        for (; head != tail; ++head) {
            const io_uring_cqe& c = completions[head & cq_mask_];
            if (c.user_data >= count) continue;
            // Answers may come in any order, so user_data leads back to the read. For 512 bytes
            // asked, a res of 512 gives error 0, 200 gives EIO and -5 gives 5.
            Read& r = reads[c.user_data];
            r.error = c.res == static_cast<std::int64_t>(r.bytes) ? 0 : c.res < 0 ? -c.res : EIO;
            // A kernel without ring reads answers EINVAL for every one.
            if (c.res == -EINVAL) sound = false;
            ++done;
        }
        __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
    }
    if (!sound) close();
    return sound;
}

}  // namespace zavhost
