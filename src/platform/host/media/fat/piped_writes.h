// Bytes copied from host files on their way into an image file, held in a
// pipe: the kernel keeps references to the source's pages rather than a
// copy in this process, and the bytes reach the image in one pass, a run
// of adjacent bytes at a time, when they go out. They cannot be read back
// from there: whoever reads a range they cover writes them out first.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zavhost::fat {

class PipedWrites {
public:
    // The pipe's size. Its pages are the kernel's, not the process's: it
    // can hold more than the held writes' arena without raising the peak.
    static constexpr std::size_t pipe_bytes = 512 * 1024;
    // The longest copy offered to the pipe: a copy's step, taken whole
    // after at most one write-out. Longer ones the kernel copies itself.
    static constexpr std::size_t largest_piped = pipe_bytes / 2;
    // The most bytes append takes: a pipe takes that many whole or not at all.
    static constexpr std::size_t most_appended = 4096;

    PipedWrites() = default;
    ~PipedWrites();
    PipedWrites(const PipedWrites&) = delete;
    PipedWrites& operator=(const PipedWrites&) = delete;

    // Opens the pipe at the first call; false when the host gives none of
    // the size, or it was given up (the caller then copies another way).
    bool usable();
    bool empty() const { return runs_.empty(); }
    bool overlaps(std::uint64_t offset, std::size_t count) const;

    // Moves up to count bytes from where the source stands into the pipe,
    // for the image's offset on, and says in *taken how many. True when it
    // stopped only because the pipe is full: write it out, then go on. It
    // stops as well where the source ends or cannot be moved this way.
    bool take_from(int source_fd, std::uint64_t offset, std::size_t count, std::size_t* taken);
    // Whether bytes at offset would continue the last run.
    bool continues(std::uint64_t offset) const {
        return !runs_.empty() && runs_.back().offset + runs_.back().count == offset;
    }
    // Takes bytes (at most most_appended) that continue the last run; false,
    // nothing taken, when they do not or the pipe has no room.
    bool append(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);

    // Writes every run to the image at its offset, oldest first. False when
    // the image did not take them all; what was left is then gone and the
    // pipe is given up.
    bool write_out(int image_fd);

private:
    struct Run {
        std::uint64_t offset;
        std::size_t count;
    };
    void add(std::uint64_t offset, std::size_t count);
    void give_up();
    int read_end_ = -1, write_end_ = -1;
    bool tried_ = false;
    bool allocate_ = true;  // until the image's file system says it cannot
    std::vector<Run> runs_;  // oldest first; they never overlap
    std::uint64_t end_ = 0;  // the end of the furthest run
};

}  // namespace zavhost::fat
