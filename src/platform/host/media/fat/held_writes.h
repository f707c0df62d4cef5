// Writes an image file holds back, so that a run's many small writes (the
// table and directory sectors, file after file, and a file's data where no
// pipe takes it: piped_writes.h) reach the host as a few long ones. Held in
// the order they came, in one arena of fixed size: memory does not grow with
// the image or the run. A later write wins over an earlier one wherever
// they overlap.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zavhost::fat {

class HeldWrites {
public:
    // A write longer than this goes to the image at once (after what is held).
    // The arena's pages stay the process's once touched: a run of thousands
    // of files fills it with directory sectors, so it is kept small (at
    // 512 KiB it was most of such a run's peak over a short run's).
    static constexpr std::size_t largest_held = 64 * 1024;
    static constexpr std::size_t arena_bytes = 2 * largest_held;
    static constexpr std::size_t most_writes = 1024;

    HeldWrites();
    ~HeldWrites();
    HeldWrites(const HeldWrites&) = delete;
    HeldWrites& operator=(const HeldWrites&) = delete;

    // Nothing held that the image does not have yet.
    bool empty() const { return unwritten_ == writes_.size(); }

    // Room for count more bytes at the arena's end (count <= largest_held),
    // where the caller may place them before hold; nullptr when the held
    // writes must go out first (and be cleared).
    std::uint8_t* room(std::size_t count);
    // Holds count bytes for the image's offset. The bytes may already lie
    // where room() pointed, or anywhere else; room(count) must have
    // answered since the last hold or clear.
    void hold(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);

    // True when the held writes cover the whole range: read() then gave it.
    bool read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const;
    // Whether anything held, written or not, lies in the range.
    bool overlaps(std::uint64_t offset, std::size_t count) const;
    // The held bytes of the range laid over what the image gave for it.
    void overlay(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const;

    // What the image must be given, as runs of adjacent bytes in offset
    // order, each as pieces of held bytes to write one after the other.
    struct Piece {
        const std::uint8_t* bytes;
        std::size_t count;
    };
    struct Run {
        std::uint64_t offset = 0;
        std::vector<Piece> pieces;
    };
    std::vector<Run> runs() const;
    // The runs were written: the image has all that is held, which stays
    // to answer reads until room is needed (the formatter's tables, read
    // again and again right after).
    void written();
    // Forgets everything held (after the image was written past it).
    void clear();

private:
    struct Write {
        std::uint64_t offset;
        std::size_t count;
        std::size_t at;  // in the arena
    };
    std::uint8_t* arena_ = nullptr;  // taken at the first hold
    std::size_t used_ = 0;
    std::size_t populated_ = 0;  // the arena's bytes whose pages are in place
    std::vector<Write> writes_;  // oldest first
    std::size_t unwritten_ = 0;  // writes_ from here on are not in the image yet
    std::uint64_t unwritten_end_ = 0;  // the end of the furthest of them
    std::uint64_t end_ = 0;            // the end of the furthest write
};

}  // namespace zavhost::fat
