// Writes an image file holds back: whatever the order and overlap of the
// writes, reads see the newest bytes, and the runs written back leave the
// image as plain writes would have.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "fat_test_support.h"
#include "platform/host/media/fat/held_writes.h"
#include "platform/host/media/fat/piped_writes.h"
#include "platform/host/media/fat/sector_device.h"

namespace {

using namespace zavhost::fat;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t image_bytes = 1 << 20;

// The held writes' runs applied to an image, as the device writes them.
void write_runs(const HeldWrites& held, Bytes* image) {
    std::uint64_t previous_end = 0;
    for (const HeldWrites::Run& run : held.runs()) {
        ASSERT_TRUE(run.offset > previous_end || previous_end == 0) << "runs apart, in offset order";
        std::uint64_t at = run.offset;
        for (const HeldWrites::Piece& p : run.pieces) {
            ASSERT_LE(at + p.count, image->size());
            std::memcpy(image->data() + at, p.bytes, p.count);
            at += p.count;
        }
        previous_end = at;
    }
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return b;
}

// Random writes (small and large, rewrites of one sector, overlaps, runs
// of adjacent ones, bytes placed in the room first), reads between them and
// write-backs (the written bytes kept for reads, or not), against an image
// that takes every write at once.
TEST(HeldWrites, RandomWritesReadAndWriteBackAsPlainWrites) {
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        Bytes model = pattern(image_bytes, 1), below = model;
        HeldWrites held;
        std::uint64_t next_adjacent = 4096;
        for (int op = 0; op < 400; ++op) {
            const int kind = static_cast<int>(random() % 10);
            if (kind < 6) {
                std::uint64_t offset = 0;
                std::size_t count = 0;
                switch (random() % 4) {
                case 0: offset = 512 * (random() % 8), count = 512; break;  // a table sector again
                case 1: offset = next_adjacent, count = 1 + random() % 9000, next_adjacent += count; break;
                case 2: offset = random() % (image_bytes - HeldWrites::largest_held), count = 1 + random() % HeldWrites::largest_held; break;
                default: offset = random() % (image_bytes - 600), count = 1 + random() % 600; break;
                }
                if (offset + count > image_bytes) continue;
                Bytes bytes = pattern(count, static_cast<std::uint8_t>(op + round));
                std::uint8_t* room = held.room(count);
                if (room == nullptr) {
                    write_runs(held, &below);
                    held.clear();
                    room = held.room(count);
                    ASSERT_NE(room, nullptr);
                }
                const bool in_place = random() % 2 == 0;
                if (in_place) std::memcpy(room, bytes.data(), count);
                held.hold(offset, in_place ? room : bytes.data(), count);
                std::memcpy(model.data() + offset, bytes.data(), count);
            } else if (kind < 9) {
                std::uint64_t offset = random() % (image_bytes - 5000);
                std::size_t count = 1 + random() % 5000;
                Bytes got(count, 0xEE);
                if (!held.read(offset, got.data(), count)) {
                    std::memcpy(got.data(), below.data() + offset, count);
                    held.overlay(offset, got.data(), count);
                }
                ASSERT_EQ(0, std::memcmp(got.data(), model.data() + offset, count)) << "round " << round << " op " << op;
            } else {
                // Written back: kept to answer reads, or forgotten.
                write_runs(held, &below);
                if (random() % 2 == 0) held.written();
                else held.clear();
                ASSERT_EQ(below, model) << "round " << round << " op " << op;
                ASSERT_TRUE(held.empty());
            }
        }
        write_runs(held, &below);
        ASSERT_EQ(below, model) << "round " << round;
    }
}

TEST(HeldWrites, AdjacentWritesGoBackAsOneRunAndTheArenaIsBounded) {
    HeldWrites held;
    Bytes bytes = pattern(1000, 3);
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(held.room(bytes.size()), nullptr);
        held.hold(8192 + 1000u * i, bytes.data(), bytes.size());
    }
    auto runs = held.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].offset, 8192u);
    std::size_t total = 0;
    for (const auto& p : runs[0].pieces) total += p.count;
    EXPECT_EQ(total, 100000u);
    EXPECT_EQ(runs[0].pieces.size(), 1u) << "bytes that lie together in the arena go as one piece";

    EXPECT_EQ(held.room(HeldWrites::largest_held + 1), nullptr) << "too long to hold";
    HeldWrites full;
    std::size_t held_writes = 0;
    while (full.room(1) != nullptr) full.hold(2 * held_writes++, bytes.data(), 1);
    EXPECT_EQ(held_writes, HeldWrites::most_writes);
}

std::string temp_image(const fattest::Scratch& dir, const Bytes& bytes) {
    std::string path = dir.path("held.img");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(HeldWrites, AFileDeviceHoldsSmallWritesUntilWriteBackAndKeepsTheOrderWithLargeOnes) {
    fattest::Scratch dir;
    Bytes expected = pattern(image_bytes, 5);
    const std::string path = temp_image(dir, expected);
    std::unique_ptr<FileDevice> device;
    ASSERT_EQ(FileDevice::open(path, false, &device), rc_ok);
    device->hold_back_writes();
    ASSERT_TRUE(device->holds_writes());

    Bytes small = pattern(512, 9), large = pattern(HeldWrites::largest_held + 4096, 11);
    ASSERT_EQ(device->write(1024, small.data(), small.size()), rc_ok);
    std::memcpy(expected.data() + 1024, small.data(), small.size());
    Bytes seen(512);
    ASSERT_EQ(device->read(1024, seen.data(), seen.size()), rc_ok);
    EXPECT_EQ(seen, small) << "a read sees what is held";
    EXPECT_NE(0, std::memcmp(file_bytes(path).data() + 1024, small.data(), small.size())) << "held, not yet written";

    // A large write over the held one goes at once, after it: the newer bytes win.
    ASSERT_EQ(device->write(0, large.data(), large.size()), rc_ok);
    std::memcpy(expected.data(), large.data(), large.size());
    // A short copy from a host file is held too; one longer than the pipe
    // takes goes at once.
    const std::string source = dir.path("source.bin");
    Bytes from = pattern(PipedWrites::largest_piped * 2, 13);
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(from.data()), static_cast<std::streamsize>(from.size()));
    int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::size_t copied = 0;
    ASSERT_EQ(device->write_from(fd, 600000, 3000, &copied), rc_ok);
    EXPECT_EQ(copied, 3000u);
    std::memcpy(expected.data() + 600000, from.data(), 3000);
    ASSERT_EQ(device->write(600100, small.data(), small.size()), rc_ok);
    std::memcpy(expected.data() + 600100, small.data(), small.size());
    ASSERT_EQ(device->write_from(fd, 100000, PipedWrites::largest_piped + 1, &copied), rc_ok);
    std::memcpy(expected.data() + 100000, from.data() + 3000, PipedWrites::largest_piped + 1);
    ::close(fd);

    ASSERT_EQ(device->write_back(), rc_ok);
    EXPECT_EQ(file_bytes(path), expected);
}

// Zeros go to the image at once, past what is held, yet win over what was
// held before them in their range, in reads and in the image.
TEST(HeldWrites, ZerosWinOverWhatWasHeldBeforeThem) {
    fattest::Scratch dir;
    Bytes expected = pattern(image_bytes, 3);
    const std::string path = temp_image(dir, expected);
    std::unique_ptr<FileDevice> device;
    ASSERT_EQ(FileDevice::open(path, false, &device), rc_ok);
    device->hold_back_writes();
    Bytes held = pattern(8192, 29), seen(8192);
    ASSERT_EQ(device->write(4096, held.data(), held.size()), rc_ok);
    ASSERT_EQ(device->write_zeros(8192, 65536), rc_ok);
    std::memcpy(expected.data() + 4096, held.data(), 4096);
    std::memset(expected.data() + 8192, 0, 65536);
    ASSERT_EQ(device->read(4096, seen.data(), seen.size()), rc_ok);
    EXPECT_EQ(0, std::memcmp(seen.data(), expected.data() + 4096, seen.size()));
    ASSERT_EQ(device->write_back(), rc_ok);
    EXPECT_EQ(file_bytes(path), expected);
}

// Copies from a host file (through the pipe, or the held bytes, or at once
// when long), the short writes that continue a copy, other writes, zeros, reads
// between them and write-backs, on an image file: every read sees the
// newest bytes, and the image ends as plain writes would have left it.
TEST(HeldWrites, CopiesThroughThePipeKeepTheirOrderWithEveryOtherWrite) {
    fattest::Scratch dir;
    const std::string source = dir.path("source.bin");
    const Bytes from = pattern(image_bytes, 23);
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(from.data()), static_cast<std::streamsize>(from.size()));
    std::mt19937 random(777);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int round = 0; round < 12; ++round) {
        Bytes model = pattern(image_bytes, static_cast<std::uint8_t>(round));
        const std::string path = temp_image(dir, model);
        std::unique_ptr<FileDevice> device;
        ASSERT_EQ(FileDevice::open(path, false, &device), rc_ok);
        device->hold_back_writes();
        const int fd = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::uint64_t copy_end = 0;  // where the last copy (and what continued it) ended
        for (int op = 0; op < 300; ++op) {
            const std::size_t kind = below(10);
            if (kind < 3) {
                std::size_t count = below(3) == 0 ? 1 + below(PipedWrites::largest_piped * 2) : 1 + below(8192);
                std::uint64_t offset = below(2) == 0 && copy_end + count <= image_bytes ? copy_end : below(image_bytes - count + 1);
                // Now and then the source ends first.
                std::size_t at = below(8) == 0 ? from.size() - below(count) : below(from.size() - count + 1);
                ASSERT_EQ(::lseek(fd, static_cast<off_t>(at), SEEK_SET), static_cast<off_t>(at));
                std::size_t copied = 0;
                ASSERT_EQ(device->write_from(fd, offset, count, &copied), rc_ok);
                ASSERT_EQ(copied, std::min(count, from.size() - at));
                std::memcpy(model.data() + offset, from.data() + at, copied);
                copy_end = offset + copied;
            } else if (kind < 7) {
                // After a copy: the rest of its cluster, or a whole sector (a
                // directory's); else anywhere, now and then a long one.
                const bool after_copy = kind < 5 && copy_end > 0;
                std::size_t count = after_copy ? (below(3) == 0 ? 512 : 1 + below(4096))
                                               : (below(8) == 0 ? 1 + below(HeldWrites::largest_held * 2) : 1 + below(4096));
                std::uint64_t offset = after_copy ? (count == 512 ? (copy_end + 511) / 512 * 512 : copy_end) : below(image_bytes);
                if (offset + count > image_bytes) continue;
                if (after_copy && below(4) == 0 && copy_end / 512 * 512 + 512 <= image_bytes) {
                    // A sector held first where the copy ends: what continues the copy is newer.
                    Bytes sector = pattern(512, static_cast<std::uint8_t>(op + 100));
                    ASSERT_EQ(device->write(copy_end / 512 * 512, sector.data(), 512), rc_ok);
                    std::memcpy(model.data() + copy_end / 512 * 512, sector.data(), 512);
                }
                if (!after_copy && below(6) == 0) {
                    // A formatter's zeros are not held; what they cover still loses to them.
                    ASSERT_EQ(device->write_zeros(offset, count), rc_ok);
                    std::memset(model.data() + offset, 0, count);
                    continue;
                }
                Bytes bytes = pattern(count, static_cast<std::uint8_t>(op));
                ASSERT_EQ(device->write(offset, bytes.data(), count), rc_ok);
                std::memcpy(model.data() + offset, bytes.data(), count);
                if (after_copy) copy_end = offset + count;
            } else if (kind < 9) {
                std::size_t count = 1 + below(65536);
                std::uint64_t offset = below(image_bytes - count + 1);
                Bytes seen(count);
                ASSERT_EQ(device->read(offset, seen.data(), count), rc_ok);
                ASSERT_EQ(0, std::memcmp(seen.data(), model.data() + offset, count)) << "round " << round << " op " << op;
            } else {
                ASSERT_EQ(device->write_back(), rc_ok);
            }
        }
        ::close(fd);
        ASSERT_EQ(device->write_back(), rc_ok);
        device.reset();
        ASSERT_EQ(file_bytes(path), model) << "round " << round;
    }
}

// The host's disk refuses the bytes (a file size limit stands for a full
// disk): the write-back fails, and every later write fails.
ReturnCode write_back_under_a_size_limit(FileDevice* device) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &before);
    rlimit limit{}, kept{};
    ::getrlimit(RLIMIT_FSIZE, &kept);
    limit = kept;
    limit.rlim_cur = 65536;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ReturnCode back = device->write_back();
    ::setrlimit(RLIMIT_FSIZE, &kept);
    ::sigaction(SIGXFSZ, &before, nullptr);
    return back;
}

// Held bytes that were not written are still what reads see.
TEST(HeldWrites, AFailedWriteBackFailsEveryLaterWrite) {
    fattest::Scratch dir;
    const std::string path = temp_image(dir, pattern(image_bytes, 7));
    std::unique_ptr<FileDevice> device;
    ASSERT_EQ(FileDevice::open(path, false, &device), rc_ok);
    device->hold_back_writes();
    Bytes bytes = pattern(4096, 17);
    ASSERT_EQ(device->write(image_bytes - 4096, bytes.data(), bytes.size()), rc_ok);

    EXPECT_EQ(write_back_under_a_size_limit(device.get()), rc_write_fault);
    EXPECT_EQ(device->write(0, bytes.data(), 512), rc_write_fault);
    EXPECT_EQ(device->write_back(), rc_write_fault);
    Bytes seen(4096);
    ASSERT_EQ(device->read(image_bytes - 4096, seen.data(), seen.size()), rc_ok);
    EXPECT_EQ(seen, bytes);
}

TEST(HeldWrites, APipedCopyThatCannotBeWrittenFailsEveryLaterWrite) {
    fattest::Scratch dir;
    const std::string path = temp_image(dir, pattern(image_bytes, 7));
    const std::string source = dir.path("source.bin");
    const Bytes from = pattern(4096, 19);
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(from.data()), static_cast<std::streamsize>(from.size()));
    std::unique_ptr<FileDevice> device;
    ASSERT_EQ(FileDevice::open(path, false, &device), rc_ok);
    device->hold_back_writes();
    const int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::size_t copied = 0;
    ASSERT_EQ(device->write_from(fd, image_bytes - 4096, 4096, &copied), rc_ok);
    ::close(fd);
    EXPECT_EQ(copied, 4096u);

    EXPECT_EQ(write_back_under_a_size_limit(device.get()), rc_write_fault);
    EXPECT_EQ(device->write(0, from.data(), 512), rc_write_fault);
    EXPECT_EQ(device->write_back(), rc_write_fault);
    device.reset();
    EXPECT_NE(0, std::memcmp(file_bytes(path).data() + image_bytes - 4096, from.data(), 4096)) << "the limit held";
}

}  // namespace
