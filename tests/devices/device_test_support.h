// What the real-drive tests share: a loop device of the test's own behind a
// machine's drive, the device's bytes, and the field's tools on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/loop_device.h"

namespace devtest {

// Skips the test, with the reason, where loop devices cannot be used.
#define DEVTEST_REQUIRE_LOOP_DEVICES()                                        \
    do {                                                                      \
        std::string devtest_why = qtest::LoopDevice::unavailable();           \
        if (!devtest_why.empty()) GTEST_SKIP() << devtest_why;                \
    } while (0)

// A loop device over the image, or a skip when none can be attached here.
#define DEVTEST_ATTACH(variable, image, read_only)                                                  \
    auto variable = std::make_unique<qtest::LoopDevice>(image, read_only);                        \
    if (!variable->attached()) GTEST_SKIP() << "no loop device could be attached: " << variable->error()

// The first bytes of a device (or a file), read through the host.
std::string device_bytes(const std::string& path, std::size_t count);

// fsck.fat -n: true when it neither fails nor reports anything; *report
// gets what it said.
bool fsck_clean(const std::string& device, std::string* report);

// Every entry of the first FAT of the FAT12 volume on the device, by
// cluster number; empty when there is no such volume.
std::vector<std::uint32_t> fat12_entries(const std::string& device);

// Holds a device open the way another program would: exclusively (as a
// mount does) or under flock (as partitioning tools do).
class Holder {
public:
    enum class Kind { exclusive, flock };
    Holder(const std::string& device, Kind kind);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool holding() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace devtest
