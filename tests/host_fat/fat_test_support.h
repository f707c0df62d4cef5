// What the FAT tests share: a scratch folder, images made by the engine or
// by mkfs.fat, files in and out of a medium, and runs of the field's tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/medium.h"

namespace fattest {

// A fresh folder, removed at the end of the test.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// "ZAV/DLL/X.DLL" -> {"ZAV", "DLL", "X.DLL"}; "" -> the root.
zavhost::MediumPath P(const std::string& path);

std::string pattern(std::size_t size, unsigned seed);
void write_host_file(const std::string& path, const std::string& bytes);
std::string read_host_file(const std::string& path);

// A formatted image made by the engine (the size in KiB).
std::unique_ptr<zavhost::Medium> engine_image(const std::string& path, std::uint64_t kib, const std::string& label);
std::unique_ptr<zavhost::Medium> open_image(const std::string& path, bool read_only = false);

ReturnCode put_file(zavhost::Medium& m, const std::string& path, const std::string& bytes);
// The file's bytes; *rc gets the first failure.
std::string get_file(zavhost::Medium& m, const std::string& path, ReturnCode* rc);

// Runs a host command without a shell; its output and error together.
int run(const std::vector<std::string>& argv, std::string* out);
bool have(const std::string& program);
// mtools with its own consistency checks switched on.
int mtool(std::vector<std::string> argv, std::string* out);

// fsck.fat -n: true when it neither fails nor reports anything it would fix.
bool fsck_clean(const std::string& image, std::string* report);

#define FAT_REQUIRE_TOOLS()                                                                       \
    do {                                                                                          \
        if (!fattest::have("fsck.fat") || !fattest::have("mkfs.fat") || !fattest::have("mcopy")) \
            GTEST_SKIP() << "dosfstools and mtools are needed (apt-get install dosfstools mtools)"; \
    } while (0)

}  // namespace fattest
