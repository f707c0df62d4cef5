// A test drive that behaves like an old diskette drive: an image served by a
// user-space file system (FUSE) of this process, with a loop device over it,
// so that the host sees a real block device. Every request the kernel makes
// reaches the server whole; the server can fail reads and writes of chosen
// sectors, store or give back other bytes than written, hold another
// diskette or none, and counts simulated time on a model of a 3.5-inch
// 1.44 MB drive. The controls may change at any time, above all while a
// run waits for a key.
//
// Everything it makes it takes down on every path: the object's destructor
// detaches the loop device and unmounts; and a drive of a process that died
// is found by its name (quarndel-testdrive-PID-N under the temporary folder,
// file system type fuse.quarndel-testdrive) and taken down by the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loop_device.h"

namespace qtest {

// Time on a 3.5-inch 1.44 MB drive: 80 cylinders, 2 heads, 18 sectors of 512
// bytes a track; 300 rpm (a sector passes in 200/18 ms), no track skew; a
// request costs 2 ms of command, waits for its first sector to come under
// the head and transfers sector after sector; a head change is free; a move
// to another cylinder costs 3 ms a step and 15 ms to settle.
class DisketteModel {
public:
    static constexpr unsigned sectors_per_track = 18;
    static constexpr unsigned heads = 2;
    static constexpr double revolution_ms = 200.0;
    static constexpr double command_ms = 2.0;
    static constexpr double step_ms = 3.0;
    static constexpr double settle_ms = 15.0;

    // One request of `count` sectors from `first` on.
    void request(std::uint64_t first, std::uint64_t count);
    double milliseconds() const { return clock_ms_; }
    std::uint64_t requests() const { return requests_; }

private:
    double clock_ms_ = 0;
    std::uint64_t cylinder_ = 0;
    std::uint64_t requests_ = 0;
};

// The least a run can cost on the model: the surface scan as one read per
// cylinder of the data area in ascending order (when the run formats), then
// the used sectors written in maximal runs in ascending order, then read
// back the same way. `used` has one flag a sector.
double floor_milliseconds(const std::vector<bool>& used, std::uint64_t data_start, bool scan);

// The sectors a FAT12/FAT16 volume uses: its system area and every cluster
// in use (marked bad ones not). Empty when the bytes hold no such volume.
std::vector<bool> used_sectors(const std::vector<std::uint8_t>& volume, std::uint64_t* data_start);

class TestDrive {
public:
    // Why no test drive can be made here (not root, no /dev/fuse, no loop
    // devices, built without libfuse3), for GTEST_SKIP; empty when it can.
    static std::string unavailable();

    // Serves a copy of the image file's bytes, mounted and behind a loop
    // device; ready() says whether that worked, error() why not.
    explicit TestDrive(const std::string& image);
    ~TestDrive();
    TestDrive(const TestDrive&) = delete;
    TestDrive& operator=(const TestDrive&) = delete;

    bool ready() const { return loop_ && loop_->attached(); }
    const std::string& error() const { return error_; }
    std::string device() const { return loop_ ? loop_->path() : ""; }  // "/dev/loop3"
    std::string name() const { return loop_ ? loop_->name() : ""; }

    // Sectors whose reads, or writes, fail (EIO): a request that touches
    // one fails, a write after the sectors before the bad one were stored.
    void fail_reads(const std::set<std::uint64_t>& sectors);
    void fail_writes(const std::set<std::uint64_t>& sectors);
    // Sectors stored with other bytes than written.
    void miswrite(const std::set<std::uint64_t>& sectors);
    // Sectors that read back other bytes than they hold.
    void misread(const std::set<std::uint64_t>& sectors);
    // Another diskette: the image file's bytes (of the same size), every
    // sector good again.
    void change_diskette(const std::string& image);
    // No diskette: every request fails, and the device's size becomes 0
    // (the loop device is told, as a drive's driver finds an empty drive).
    void remove_diskette();
    // The diskette goes after `requests` more requests: every later one
    // fails, the device keeping its size, as a diskette pulled mid-run.
    void diskette_gone_after(std::uint64_t requests);

    // What the diskette holds now.
    std::vector<std::uint8_t> contents() const;

    struct Counts {
        double milliseconds = 0;  // on the model
        std::uint64_t reads = 0, writes = 0, flushes = 0;
        std::uint64_t sectors_read = 0, sectors_written = 0;
    };
    Counts counts() const;
    // Every request since the counts were last reset, in order.
    struct Request {
        std::uint64_t first = 0, count = 0;
        bool write = false;
    };
    std::vector<Request> requests() const;
    void reset_counts();

private:
    struct Fuse;
    friend struct Fuse;
    // A request reaching the drive: counted, timed; the error it meets
    // when the diskette is gone (0 when it is there).
    int take_request(std::uint64_t first, std::uint64_t count, bool writing);
    // The loop device takes the served file's size afresh.
    void tell_size();
    void take_down();

    std::string error_;
    std::string mount_point_;
    std::unique_ptr<Fuse> fuse_;
    std::thread server_;
    std::unique_ptr<LoopDevice> loop_;

    mutable std::mutex mutex_;  // what follows, for the server and the controls
    std::vector<std::uint8_t> medium_;
    std::uint64_t size_ = 0;
    bool present_ = true;
    std::uint64_t gone_after_ = UINT64_MAX;
    std::set<std::uint64_t> bad_reads_, bad_writes_, miswrites_, misreads_;
    DisketteModel model_;
    Counts counts_;
    std::vector<Request> log_;
};

}  // namespace qtest
