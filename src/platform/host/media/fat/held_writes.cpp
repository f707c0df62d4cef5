#include "platform/host/media/fat/held_writes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <queue>

namespace zavhost::fat {

namespace {

// Arenas go back to a pool rather than to the system: a run opens and drops
// image media, and each arena's pages are taken (and given back) once.
std::vector<std::uint8_t*>& spare_arenas() {
    static std::vector<std::uint8_t*> spare;
    return spare;
}

std::uint8_t* take_arena() {
    std::vector<std::uint8_t*>& spare = spare_arenas();
    if (!spare.empty()) {
        std::uint8_t* arena = spare.back();
        spare.pop_back();
        return arena;
    }
    // Pages are taken as writes reach them: an image written little costs
    // little memory.
    void* pages = ::mmap(nullptr, HeldWrites::arena_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
}

}  // namespace

HeldWrites::HeldWrites() = default;

HeldWrites::~HeldWrites() {
    if (arena_ != nullptr) spare_arenas().push_back(arena_);
}

std::uint8_t* HeldWrites::room(std::size_t count) {
    if (count > largest_held || writes_.size() >= most_writes || arena_bytes - used_ < count) return nullptr;
    if (arena_ == nullptr) {
        arena_ = take_arena();
        if (arena_ == nullptr) throw std::bad_alloc();
        writes_.reserve(most_writes);
    }
    // The arena's pages are taken a stretch at a time as it fills, in one
    // call each, rather than a fault at a time inside the reads that fill
    // it (an old kernel takes them by faults as before).
    constexpr std::size_t stretch = 64 * 1024;
    if (used_ + count > populated_) {
        std::size_t to = std::min(arena_bytes, (used_ + count + stretch - 1) / stretch * stretch);
        ::madvise(arena_ + populated_, to - populated_, MADV_POPULATE_WRITE);
        populated_ = to;
    }
    return arena_ + used_;
}

void HeldWrites::hold(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return;
    // A sector written again (the table, a directory) takes the place it
    // had, unless something newer overlaps it there, or the image has it.
    // A write past all that is held (the next file's data) overlaps nothing.
    const bool apart = offset >= unwritten_end_;
    for (auto w = writes_.rbegin(); !apart && w != writes_.rend() - static_cast<std::ptrdiff_t>(unwritten_); ++w) {
        if (w->offset >= offset + count || offset >= w->offset + w->count) continue;
        if (w->offset <= offset && offset + count <= w->offset + w->count) {
            std::memmove(arena_ + w->at + (offset - w->offset), bytes, count);
            return;
        }
        break;
    }
    std::uint8_t* end = arena_ + used_;
    if (bytes != end) std::memcpy(end, bytes, count);
    writes_.push_back({offset, count, used_});
    used_ += count;
    unwritten_end_ = std::max(unwritten_end_, offset + count);
    end_ = std::max(end_, offset + count);
}

bool HeldWrites::read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    if (writes_.empty() || count == 0) return false;
    bool covered = std::any_of(writes_.begin(), writes_.end(), [&](const Write& w) {
        return w.offset <= offset && offset + count <= w.offset + w.count;
    });
    if (!covered) {
        // Several writes may cover it between them.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
        for (const Write& w : writes_)
            if (w.offset < offset + count && offset < w.offset + w.count)
                parts.emplace_back(std::max(w.offset, offset), std::min(w.offset + w.count, offset + count));
        std::sort(parts.begin(), parts.end());
        std::uint64_t reached = offset;
        for (const auto& [from, to] : parts) {
            if (from > reached) break;
            reached = std::max(reached, to);
        }
        covered = reached >= offset + count;
    }
    if (covered) overlay(offset, buffer, count);
    return covered;
}

bool HeldWrites::overlaps(std::uint64_t offset, std::size_t count) const {
    if (offset >= end_) return false;  // the next file's data, past all that is held
    return std::any_of(writes_.begin(), writes_.end(),
                       [&](const Write& w) { return w.offset < offset + count && offset < w.offset + w.count; });
}

void HeldWrites::overlay(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    for (const Write& w : writes_) {
        if (w.offset >= offset + count || offset >= w.offset + w.count) continue;
        std::uint64_t from = std::max(w.offset, offset);
        std::uint64_t to = std::min(w.offset + w.count, offset + count);
        std::memcpy(buffer + (from - offset), arena_ + w.at + (from - w.offset), static_cast<std::size_t>(to - from));
    }
}

std::vector<HeldWrites::Run> HeldWrites::runs() const {
    std::vector<Run> out;
    std::vector<std::size_t> order(writes_.size() - unwritten_);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = unwritten_ + i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return writes_[a].offset < writes_[b].offset || (writes_[a].offset == writes_[b].offset && a < b);
    });
    auto add_piece = [&](std::uint64_t from, std::uint64_t to, std::size_t index) {
        const Write& w = writes_[index];
        const std::uint8_t* bytes = arena_ + w.at + (from - w.offset);
        auto count = static_cast<std::size_t>(to - from);
        Run& run = out.back();
        if (!run.pieces.empty() && run.pieces.back().bytes + run.pieces.back().count == bytes) run.pieces.back().count += count;
        else run.pieces.push_back({bytes, count});
    };
    std::size_t next = 0;
    while (next < order.size()) {
        // One group: writes that overlap or adjoin, so one run on the image.
        std::size_t first = next;
        std::uint64_t end = writes_[order[next]].offset + writes_[order[next]].count;
        bool overlapping = false;
        for (++next; next < order.size() && writes_[order[next]].offset <= end; ++next) {
            const Write& w = writes_[order[next]];
            overlapping = overlapping || w.offset < end;
            end = std::max(end, w.offset + w.count);
        }
        out.push_back({writes_[order[first]].offset, {}});
        if (!overlapping) {
            for (std::size_t i = first; i < next; ++i) {
                const Write& w = writes_[order[i]];
                add_piece(w.offset, w.offset + w.count, order[i]);
            }
            continue;
        }
        // The newest write over each stretch between two boundaries wins.
        std::vector<std::uint64_t> bounds;
        for (std::size_t i = first; i < next; ++i) {
            bounds.push_back(writes_[order[i]].offset);
            bounds.push_back(writes_[order[i]].offset + writes_[order[i]].count);
        }
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        std::priority_queue<std::size_t> active;  // by age: the newest on top
        std::size_t entering = first;
        for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
            while (entering < next && writes_[order[entering]].offset <= bounds[b]) active.push(order[entering++]);
            while (!active.empty() && writes_[active.top()].offset + writes_[active.top()].count <= bounds[b]) active.pop();
            add_piece(bounds[b], bounds[b + 1], active.top());
        }
    }
    return out;
}

void HeldWrites::written() {
    unwritten_ = writes_.size();
    unwritten_end_ = 0;
}

void HeldWrites::clear() {
    writes_.clear();
    used_ = 0;
    unwritten_ = 0;
    unwritten_end_ = 0;
    end_ = 0;
}

}  // namespace zavhost::fat
