// A host file system that fills up during a run, for real: the target is a
// sparse image on a tmpfs the test mounts, sized so that its room runs out
// in the middle of a chosen copy. The run must end with the copy failure at
// that copy (exit 8, the file on the screen, 112 in the trace), and keep
// every file copied before it with its bytes on a volume fsck.fat accepts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "durability/durability_support.h"

namespace {

namespace fs = std::filesystem;
using qdur::RunCase;

enum class Where { first, middle, last };

struct FullDiskCase {
    const char* name;
    const RunCase* run;
    Where where;
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

const FullDiskCase full_disk_cases[] = {
    {"DisketteAtTheFirstCopy", &qdur::run_cases[0], Where::first},
    {"DisketteAtAMiddleCopy", &qdur::run_cases[0], Where::middle},
    {"DisketteAtTheLastCopy", &qdur::run_cases[0], Where::last},
    {"FixedDiskAtTheFirstCopy", &qdur::run_cases[1], Where::first},
    {"FixedDiskAtAMiddleCopy", &qdur::run_cases[1], Where::middle},
    {"FixedDiskAtTheLastCopy", &qdur::run_cases[1], Where::last},
};

std::uint64_t page_bytes() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// How many pages of the image a run has filled when its copy k starts (k
// one past the last copy: when the run ends), measured on a roomy tmpfs of
// the same kind: a run whose copy k fails at once, having written nothing.
class RoomMeter {
public:
    RoomMeter(const qdur::MachineTemplate& t, const std::string& mount_dir, unsigned long copies)
        : template_(t), copies_(copies),
          mount_(mount_dir, std::uint64_t{t.run_case().target_kib} * 1024 + 8 * 1024 * 1024) {}

    bool ready() const { return mount_.mounted(); }
    const std::string& error() const { return mount_.error(); }

    std::uint64_t pages_when_copy_starts(unsigned long k) {
        auto known = pages_.find(k);
        if (known != pages_.end()) return known->second;
        qtest::Machine m;
        const std::string image = mount_.dir() + "/" + template_.run_case().target;
        template_.copy_into(m, image);
        const bool stop = k <= copies_;
        qtest::RunResult r = template_.run(m, template_.run_case().script,
                                           stop ? "copy:" + std::to_string(k) + ":112" : "");
        EXPECT_EQ(r.exit_code, stop ? 8 : 0) << "measuring before copy " << k << ": " << r.err;
        std::uint64_t pages = qdur::allocated_bytes(image) / page_bytes();
        fs::remove(image);
        pages_[k] = pages;
        return pages;
    }

private:
    const qdur::MachineTemplate& template_;
    unsigned long copies_;
    qdur::TmpfsMount mount_;
    std::map<unsigned long, std::uint64_t> pages_;
};

// The copy to run out of room in: the one asked for, or, where that copy
// takes no page the image had not used yet (a small file in the last page
// of the one before) or replaces a file copied earlier, the nearest after
// it (before it, for the last). A middle copy must take two pages, so that
// the room ends after some of its bytes went into a page of their own.
struct Choice {
    unsigned long copy = 0;  // from 1
    std::uint64_t pages_before = 0, pages_after = 0;
    std::uint64_t room_pages = 0;  // the tmpfs: full part-way through that copy
};

Choice choose_copy(RoomMeter& meter, const qdur::CleanRun& clean, Where where) {
    const unsigned long copies = clean.copies.size();
    unsigned long k = where == Where::first ? 1 : where == Where::middle ? (copies + 1) / 2 : copies;
    const long step = where == Where::last ? -1 : 1;
    const std::uint64_t new_pages = where == Where::middle ? 2 : 1;
    for (unsigned long tries = 0; tries < copies && k >= 1 && k <= copies; ++tries, k += step) {
        bool replaces = false;
        for (unsigned long j = 0; j + 1 < k; ++j)
            replaces = replaces || qdur::copied_file(clean.copies[j]) == qdur::copied_file(clean.copies[k - 1]);
        if (replaces) continue;
        const std::uint64_t before = meter.pages_when_copy_starts(k);
        const std::uint64_t after = meter.pages_when_copy_starts(k + 1);
        if (after < before + new_pages) continue;
        return {k, before, after, before + (after - before) / 2};
    }
    return {};
}

class FullHostDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullHostDisk, EndsEightAtTheCopyThatRanOutOfRoomKeepingEveryFileBeforeIt) {
    const std::string why = qdur::TmpfsMount::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is needed to judge the volumes";
    const FullDiskCase& c = GetParam();
    qdur::MachineTemplate t(*c.run);
    ASSERT_TRUE(t.ready()) << t.problem();
    const qdur::CleanRun clean = qdur::clean_run(t);
    ASSERT_EQ(clean.problem, "");

    // Declared first, gone last: the mounts below live in its folder.
    qtest::ScratchDir mounts("qdl-tmpfs");
    Choice choice;
    {
        RoomMeter meter(t, mounts.path("roomy"), clean.copies.size());
        if (!meter.ready()) GTEST_SKIP() << "no tmpfs to measure on: " << meter.error();
        choice = choose_copy(meter, clean, c.where);
    }
    ASSERT_NE(choice.copy, 0u) << "no copy of the run takes room of its own";
    const std::string& wanted = clean.copies[choice.copy - 1];
    const std::string chosen = std::string(c.name) + ": copy " + std::to_string(choice.copy) + " of " +
                               std::to_string(clean.copies.size()) + " (" + qdur::copy_source(wanted) +
                               ") takes the image from " + std::to_string(choice.pages_before) + " to " +
                               std::to_string(choice.pages_after) + " pages; the tmpfs holds " +
                               std::to_string(choice.room_pages);
    std::printf("%s\n", chosen.c_str());

    qdur::TmpfsMount small(mounts.path("small"), choice.room_pages * page_bytes());
    ASSERT_TRUE(small.mounted()) << small.error();
    qtest::Machine m;
    const std::string image = small.dir() + "/" + c.run->target;
    t.copy_into(m, image);
    qtest::RunResult r = t.run(m, c.run->script);

    EXPECT_EQ(r.exit_code, 8) << r.err << "\n" << r.row(10) << "\n" << r.row(13);
    // The copies before it went through, and the run stopped at it with disk full.
    const std::vector<std::string> copies = r.trace_of("copy");
    ASSERT_FALSE(copies.empty()) << "no copy was traced";
    EXPECT_EQ(copies.size(), choice.copy) << "the last copy traced: " << copies.back();
    for (std::size_t i = 0; i + 1 < copies.size() && i < clean.copies.size(); ++i)
        EXPECT_EQ(copies[i], clean.copies[i]);
    EXPECT_EQ(qdur::copy_source(copies.back()), qdur::copy_source(wanted));
    EXPECT_EQ(qdur::copy_code(copies.back()), "112") << copies.back();
    ASSERT_EQ(r.screen.size(), 25u) << "no screen dump";
    bool named = false, disk_full = false;
    for (const std::string& row : r.screen) {
        named = named || row.find("\"" + qdur::copy_source(wanted) + "\"") != std::string::npos;
        disk_full = disk_full || row.find("(RC=112)") != std::string::npos;
    }
    EXPECT_TRUE(named && disk_full) << "the failure screen does not name " << qdur::copy_source(wanted)
                                    << " with 112:\n" << r.row(11) << "\n" << r.row(13);

    // Every file on the target is whole, and every file copied before is there.
    qtest::VolumeView now;
    ASSERT_EQ(qdur::read_target(image, &now), qdur::TargetKind::volume);
    for (const auto& [name, bytes] : now.files) {
        auto w = clean.target.files.find(name);
        if (w == clean.target.files.end())
            ADD_FAILURE() << name << " is on the target, but a clean run writes no such file";
        else if (w->second != bytes)
            ADD_FAILURE() << name << " holds " << bytes.size() << " bytes that are not its source's ("
                          << w->second.size() << ")";
    }
    for (std::size_t i = 0; i + 1 < copies.size(); ++i)
        EXPECT_EQ(now.files.count(qdur::copied_file(copies[i])), 1u)
            << qdur::copied_file(copies[i]) << " was copied, but is gone";
    EXPECT_EQ(now.files.count(qdur::copied_file(wanted)), 0u) << "the copy that failed left its file";
    const qdur::FsckReport fsck = qdur::run_fsck(image);
    EXPECT_TRUE(fsck.status == 0 && fsck.findings.empty()) << fsck.text;
}

INSTANTIATE_TEST_SUITE_P(RealTmpfs, FullHostDisk, ::testing::ValuesIn(full_disk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
