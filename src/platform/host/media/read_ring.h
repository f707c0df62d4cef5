// Reads that go to a drive together: the kernel's io_uring, set up on its
// own (no library). A drive that takes several requests at once (a loop
// device) answers a handful of small reads sent together in about the
// time of one; sent one after another each costs its own wait. A read-back of a copy's
// table and directory sectors is such a handful.
//
// Where the kernel gives no ring (too old, switched off, refused by a
// sandbox), open() says so and the caller reads one request at a time.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>

namespace zavhost {

class ReadRing {
public:
    // At most this many reads at once.
    static constexpr unsigned most = 32;

    struct Read {
        std::uint8_t* buffer = nullptr;
        std::size_t bytes = 0;
        std::uint64_t offset = 0;
        int error = 0;  // after read_all: 0, or the errno that stopped it (EIO for a short read)
    };

    ReadRing() = default;
    ~ReadRing();
    ReadRing(const ReadRing&) = delete;
    ReadRing& operator=(const ReadRing&) = delete;

    // False when the kernel gives no ring; nothing is held then.
    bool open();
    // Every read, sent together and all waited for (the buffers are the
    // drive's until then). False when the ring itself failed: the reads'
    // errors are then EIO, and the ring is not to be used again.
    bool read_all(int fd, Read* reads, std::size_t count);

private:
    void close();

    int fd_ = -1;
    void* rings_ = nullptr;  // the submission ring, and the completion ring with it where the kernel shares one map
    std::size_t rings_bytes_ = 0;
    void* completions_ = nullptr;  // the completion ring when it is a map of its own
    std::size_t completions_bytes_ = 0;
    void* entries_ = nullptr;  // the submission entries
    std::size_t entries_bytes_ = 0;
    unsigned* sq_head_ = nullptr;
    unsigned* sq_tail_ = nullptr;
    unsigned sq_mask_ = 0;
    unsigned* sq_array_ = nullptr;
    unsigned* cq_head_ = nullptr;
    unsigned* cq_tail_ = nullptr;
    unsigned cq_mask_ = 0;
    void* cqes_ = nullptr;
};

}  // namespace zavhost
