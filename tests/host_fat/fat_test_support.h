// What the FAT tests share: a scratch folder, images made by the engine or
// by mkfs.fat, files in and out of a medium, and runs of the field's tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/media/medium.h"
#include "support/process.h"
#include "support/scratch.h"

namespace fattest {

// A fresh folder, removed at the end of the test unless QTEST_KEEP is set.
using Scratch = qtest::ScratchDir;

// "ZAV/DLL/X.DLL" -> {"ZAV", "DLL", "X.DLL"}; "" -> the root.
zavhost::MediumPath P(const std::string& path);

inline std::string pattern(std::size_t size, unsigned seed) { return qtest::pattern_bytes(size, seed); }
using qtest::read_host_file;
using qtest::write_host_file;

// A formatted image made by the engine (the size in KiB).
std::unique_ptr<zavhost::Medium> engine_image(const std::string& path, std::uint64_t kib, const std::string& label);
std::unique_ptr<zavhost::Medium> open_image(const std::string& path, bool read_only = false);

ReturnCode put_file(zavhost::Medium& m, const std::string& path, const std::string& bytes);
// The file's bytes; *rc gets the first failure.
std::string get_file(zavhost::Medium& m, const std::string& path, ReturnCode* rc);

// Runs a host command without a shell; its output, then its error.
inline int run(const std::vector<std::string>& argv, std::string* out) { return qtest::run_command(argv, out); }
inline bool have(const std::string& program) { return qtest::have_program(program); }
// mtools with its own consistency checks switched on.
inline int mtool(const std::vector<std::string>& argv, std::string* out) {
    return qtest::run_command(argv, out, {{"MTOOLS_SKIP_CHECK", "0"}});
}

// fsck.fat -n: true when it neither fails nor reports anything it would fix.
bool fsck_clean(const std::string& image, std::string* report);

#define FAT_REQUIRE_TOOLS()                                                                       \
    do {                                                                                          \
        if (!fattest::have("fsck.fat") || !fattest::have("mkfs.fat") || !fattest::have("mcopy")) \
            GTEST_SKIP() << "dosfstools and mtools are needed (apt-get install dosfstools mtools)"; \
    } while (0)

}  // namespace fattest
