// Whole runs onto the test drive (a FUSE-served diskette behind a loop
// device, tests/support/test_drive.h): bad sectors at format, sectors
// miswritten and misread during a run, diskettes changed at the key waits,
// no diskette, a diskette that goes mid-run. No run may end 0 with a target
// fsck.fat rejects or a file whose bytes differ from the same run onto an
// image; a single bad sector costs only its cluster. The drive's timing
// model is checked here too; its figures are the bench's (bench/devices).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "demo/generator/demo_machine.h"
#include "device_test_support.h"
#include "platform/host/media/block_device.h"
#include "support/machine_fixture.h"
#include "support/media_view.h"
#include "support/test_drive.h"

namespace {

using qtest::DisketteModel;
namespace fs = std::filesystem;

constexpr double sector_ms = DisketteModel::revolution_ms / DisketteModel::sectors_per_track;

// The model's arithmetic, from a drive at rest on cylinder 0, angle 0.
struct ModelCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;  // first sector, count
    double milliseconds;
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class Model : public ::testing::TestWithParam<ModelCase> {};

TEST_P(Model, CountsTheTimeADisketteDriveTakes) {
    DisketteModel model;
    for (const auto& [first, count] : GetParam().requests) model.request(first, count);
    EXPECT_NEAR(model.milliseconds(), GetParam().milliseconds, 1e-6);
    EXPECT_EQ(model.requests(), GetParam().requests.size());
}

const ModelCase model_cases[] = {
    // The command's 2 ms pass under the head: sector 0 has begun, so it
    // waits for the next turn.
    {"FirstSectorWaitsForTheNextTurn", {{0, 1}}, 2 + (200 - 2) + sector_ms},
    {"SectorUnderTheHeadAfterTheCommand", {{1, 1}}, 2 + (sector_ms - 2) + sector_ms},
    {"WholeTrackInOneRequest", {{1, 17}}, 2 + (sector_ms - 2) + 17 * sector_ms},
    // A head change is free: sector 18 follows sector 17 at once.
    {"BothHeadsOfACylinder", {{1, 35}}, 2 + (sector_ms - 2) + 35 * sector_ms},
    // The next sector in a request of its own has just begun to pass.
    {"NeighbourInASecondRequestCostsATurn", {{1, 1}, {2, 1}}, 2 * sector_ms + 2 + (200 - 2) + sector_ms},
    // Cylinder 1 (sector 36) is a step and the settling away; no track skew.
    {"NextCylinder", {{36, 1}}, 2 + 18 + (200 - 20) + sector_ms},
    {"TenCylindersOut", {{361, 1}}, 2 + 10 * 3 + 15 + (200 + sector_ms - 47) + sector_ms},
};
INSTANTIATE_TEST_SUITE_P(Requests, Model, ::testing::ValuesIn(model_cases),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// The floor writes and reads the used sectors in maximal runs: two runs on
// one track cost a request each, a scan one read a cylinder.
TEST(Floor, IsTheUsedRunsWrittenThenReadAndTheScanByCylinders) {
    std::vector<bool> used(2880, false);
    for (int s = 1; s < 4; ++s) used[s] = true;
    used[10] = true;
    DisketteModel expected;
    for (int pass = 0; pass < 2; ++pass) {
        expected.request(1, 3);
        expected.request(10, 1);
    }
    EXPECT_NEAR(qtest::floor_milliseconds(used, 33, false), expected.milliseconds(), 1e-6);
    DisketteModel scanned;
    scanned.request(33, 3);
    for (std::uint64_t c = 1; c < 80; ++c) scanned.request(c * 36, 36);
    for (int pass = 0; pass < 2; ++pass) {
        scanned.request(1, 3);
        scanned.request(10, 1);
    }
    EXPECT_NEAR(qtest::floor_milliseconds(used, 33, true), scanned.milliseconds(), 1e-6);
}

std::vector<std::string> lines_beginning(const qtest::RunResult& r, const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : r.trace)
        if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
}

std::size_t count_in_file(const std::string& path, const std::string& line_start) {
    std::size_t n = 0;
    for (const std::string& line : qtest::split_lines(qtest::read_host_file(path)))
        if (line.rfind(line_start, 0) == 0) ++n;
    return n;
}

// The read-back compares exactly the sectors written, whether its requests
// go to the drive together (through the kernel's ring) or one at a time:
// among three sectors written apart, one stored wrong, read back wrong or
// unreadable fails it; three good ones pass; nothing else is read.
TEST(ReadBack, FindsTheWrongSectorSentTogetherOrOneAtATime) {
    if (std::string why = qtest::TestDrive::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const qtest::ScratchDir scratch;
    const std::string image = scratch.path("blank.img");
    qtest::write_host_file(image, std::string(1440 * 1024, '\0'));
    enum class Wrong { none, stored, read_back, unreadable };
    const std::uint64_t sectors[] = {20, 100, 300};
    for (const bool together : {true, false}) {
        for (const Wrong wrong : {Wrong::none, Wrong::stored, Wrong::read_back, Wrong::unreadable}) {
            SCOPED_TRACE(std::string(together ? "together" : "one at a time") + ", case " +
                         std::to_string(static_cast<int>(wrong)));
            qtest::TestDrive drive(image);
            ASSERT_TRUE(drive.ready()) << drive.error();
            std::shared_ptr<zavhost::BlockDevice> device;
            std::string refusal;
            zavhost::BlockDevice::claim(drive.device(), &device, &refusal);
            ASSERT_TRUE(device) << refusal;
            if (!together) device->read_back_one_at_a_time();
            if (wrong == Wrong::stored) drive.miswrite({100});
            for (std::uint64_t s : sectors) {
                const std::string bytes = qtest::pattern_bytes(512, static_cast<unsigned>(s));
                ASSERT_EQ(device->write(s * 512, reinterpret_cast<const std::uint8_t*>(bytes.data()), 512), rc_ok);
            }
            ASSERT_EQ(device->settle(), rc_ok);
            if (wrong == Wrong::read_back) drive.misread({300});
            if (wrong == Wrong::unreadable) drive.fail_reads({20});
            drive.reset_counts();
            EXPECT_EQ(device->verify_written(), wrong == Wrong::none ? rc_ok : rc_write_fault);
            std::set<std::uint64_t> read;
            for (const qtest::TestDrive::Request& r : drive.requests()) {
                EXPECT_FALSE(r.write);
                EXPECT_EQ(r.count, 1u) << "sector " << r.first;
                read.insert(r.first);
            }
            const std::set<std::uint64_t> all(std::begin(sectors), std::end(sectors));
            EXPECT_TRUE(std::includes(all.begin(), all.end(), read.begin(), read.end())) << "a sector not written was read";
            // One at a time, an unreadable first sector ends the read-back there.
            if (wrong != Wrong::unreadable) {
                EXPECT_EQ(read, all);
            }
        }
    }
}

// The demo machine with drive A: on the test drive, and the same runs onto
// an image in a machine of its own for what the target must hold.
class OnTestDrive : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = qtest::TestDrive::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat judges the target (apt-get install dosfstools)";
        std::string error;
        ASSERT_TRUE(zavdemo::make_demo_machine(machine.dir(), {}, &error)) << error;
    }

    // The drive over the image (blank target.img by default), named as
    // drive A:'s medium.
    void start_drive(const std::string& image = zavdemo::target_image) {
        drive = std::make_unique<qtest::TestDrive>(machine.path(image));
        ASSERT_TRUE(drive->ready()) << drive->error();
        std::string ini = machine.read_file(zavdemo::machine_file);
        const std::string line = "medium    = target.img";
        std::size_t at = ini.find(line);
        ASSERT_NE(at, std::string::npos) << "the demo machine file changed:\n" << ini;
        ini.replace(at, line.size(), "medium    = " + drive->device());
        machine.write_file(zavdemo::machine_file, ini);
    }

    static qtest::RunOptions vts(const std::string& script = "key enter\n") {
        qtest::RunOptions options;
        options.args = {"TYPE=VTS", "SOURCE=D:\\INSTALL"};
        options.script = script;
        return options;
    }

    // The files the run leaves on an image, run the same way.
    static std::map<std::string, std::string> image_run_files(const qtest::RunOptions& options,
                                                              qtest::RunResult* result = nullptr) {
        qtest::Machine image_machine;
        std::string error;
        EXPECT_TRUE(zavdemo::make_demo_machine(image_machine.dir(), {}, &error)) << error;
        qtest::RunResult r = image_machine.run(options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::map<std::string, std::string> files;
        std::string label;
        EXPECT_TRUE(qtest::read_volume(image_machine.path(zavdemo::target_image), &files, &label));
        if (result != nullptr) *result = r;
        return files;
    }
    static const std::map<std::string, std::string>& vts_files() {
        static const std::map<std::string, std::string> files = image_run_files(vts());
        return files;
    }

    // Empty when the diskette holds a volume fsck.fat accepts with exactly
    // the files expected; else what is wrong.
    std::string judge(const std::map<std::string, std::string>& expected) {
        const std::string left = machine.path("left.img");
        std::vector<std::uint8_t> bytes = drive->contents();
        qtest::write_host_file(left, std::string(bytes.begin(), bytes.end()));
        std::string report;
        if (!devtest::fsck_clean(left, &report)) return "fsck.fat rejects the target:\n" + report;
        std::map<std::string, std::string> files;
        std::string label;
        if (!qtest::read_volume(left, &files, &label)) return "the target holds no volume";
        if (files == expected) return "";
        for (const auto& [path, content] : expected) {
            auto found = files.find(path);
            if (found == files.end()) return path + " is missing";
            if (found->second != content) return path + " has other bytes";
        }
        return "the target holds files the image run does not";
    }

    qtest::Machine machine;
    std::unique_ptr<qtest::TestDrive> drive;
};

TEST_F(OnTestDrive, RunLeavesWhatTheImageRunLeaves) {
    start_drive();
    if (HasFatalFailure()) return;
    qtest::RunResult r = machine.run(vts());
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    EXPECT_EQ(judge(vts_files()), "");
    EXPECT_GT(drive->counts().flushes, 0u) << "the device's cache was never flushed";
}

// Bad sectors the formatter meets: in the data area each costs its own
// cluster, marked in both FATs, and the run goes on; in the system area the
// format fails plainly.
struct BadCase {
    const char* name;
    std::set<std::uint64_t> sectors;
    bool formats;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::set<std::uint64_t> range(std::uint64_t first, std::uint64_t end) {
    std::set<std::uint64_t> s;
    for (std::uint64_t i = first; i < end; ++i) s.insert(i);
    return s;
}

class BadAtFormat : public OnTestDrive, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadAtFormat, CostsOnlyItsClustersOrFailsTheFormat) {
    const BadCase& c = GetParam();
    start_drive();
    if (HasFatalFailure()) return;
    drive->fail_reads(c.sectors);
    drive->fail_writes(c.sectors);
    qtest::RunResult r = machine.run(vts());
    if (!c.formats) {
        EXPECT_EQ(r.exit_code, 6) << r.err << r.screen_text();
        EXPECT_NE(r.screen_text().find("\"FORMAT.COM\""), std::string::npos) << r.screen_text();
        return;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    EXPECT_EQ(judge(vts_files()), "");
    std::vector<std::uint8_t> bytes = drive->contents();
    // 1.44 MB: two FATs of 9 sectors from sector 1, data from 33, one
    // sector a cluster.
    EXPECT_TRUE(std::equal(bytes.begin() + 512, bytes.begin() + 10 * 512, bytes.begin() + 10 * 512))
        << "the FAT copies differ";
    const std::string left = machine.path("left.img");
    std::vector<std::uint32_t> fat = devtest::fat12_entries(left);
    ASSERT_GE(fat.size(), 2849u);
    for (std::uint32_t cluster = 2; cluster < 2849; ++cluster)
        EXPECT_EQ(fat[cluster] == 0xFF7u, c.sectors.count(cluster - 2 + 33) == 1) << "cluster " << cluster;
}

const BadCase bad_cases[] = {
    {"OneDataSector", {700}, true},
    {"OneSectorWhereFilesGo", {40}, true},
    {"ARangeOfSectors", range(1200, 1264), true},
    {"FirstSectorAfterTheRoot", {33}, true},
    {"SectorsSharingAPageWithTheRoot", range(33, 40), true},
    {"ScatteredSectors", {41, 99, 1000, 2000, 2879}, true},
    {"BootSector", {0}, false},
    {"FirstFat", {3}, false},
    {"SecondFat", {14}, false},
    {"Root", {25}, false},
    {"LastRootSector", {32}, false},
};
INSTANTIATE_TEST_SUITE_P(Sectors, BadAtFormat, ::testing::ValuesIn(bad_cases),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// A sector stored wrong, or read back wrong, wherever the run writes: the
// run may fail (the copy or the format that met it), but never ends 0 with
// a target fsck.fat rejects or a file of other bytes. Every sector of the
// system area, and a sample of those the run fills; onto a blank diskette
// (the format meets it first) and onto a formatted empty one (the copies
// do, and the FAT and directory writes between them).
struct WrongCase {
    const char* name;
    bool on_write;   // miswritten, else misread
    bool formatted;  // the diskette holds an empty volume already
};
void PrintTo(const WrongCase& c, std::ostream* os) { *os << c.name; }

class WrongSector : public OnTestDrive, public ::testing::WithParamInterface<WrongCase> {};

TEST_P(WrongSector, NeverEndsZeroWithAWrongTarget) {
    const WrongCase& c = GetParam();
    if (c.formatted) machine.make_image("empty.img", 1440);
    else qtest::write_host_file(machine.path("empty.img"), std::string(1440 * 1024, '\0'));
    start_drive("empty.img");
    if (HasFatalFailure()) return;
    std::vector<std::uint64_t> sectors;
    for (std::uint64_t s = 0; s < 33; ++s) sectors.push_back(s);
    // Sectors the clean run fills, spread over its data.
    {
        qtest::RunResult clean = machine.run(vts());
        ASSERT_EQ(clean.exit_code, 0) << clean.err;
        EXPECT_EQ(judge(vts_files()), "");
        std::uint64_t data_start = 0;
        std::vector<bool> used = qtest::used_sectors(drive->contents(), &data_start);
        std::vector<std::uint64_t> filled;
        for (std::uint64_t s = data_start; s < used.size(); ++s)
            if (used[s]) filled.push_back(s);
        ASSERT_FALSE(filled.empty());
        for (std::size_t i = 0; i < 12; ++i) sectors.push_back(filled[i * (filled.size() - 1) / 11]);
    }
    for (std::uint64_t sector : sectors) {
        drive->change_diskette(machine.path("empty.img"));
        if (c.on_write) drive->miswrite({sector});
        else drive->misread({sector});
        qtest::RunResult r = machine.run(vts());
        // A failure of its own kind (a format, a copy, the write probe, a
        // diskette taken for full, a flush) is an honest end; a crash is not.
        ASSERT_FALSE(r.timed_out) << "sector " << sector;
        ASSERT_EQ(r.killed_by, 0) << "sector " << sector;
        if (r.exit_code != 0) continue;
        EXPECT_EQ(judge(vts_files()), "") << "sector " << sector << " ended 0";
    }
}

const WrongCase wrong_cases[] = {
    {"MiswrittenOntoABlankDiskette", true, false},
    {"MisreadOnABlankDiskette", false, false},
    {"MiswrittenOntoAnEmptyVolume", true, true},
    {"MisreadOnAnEmptyVolume", false, true},
};
INSTANTIATE_TEST_SUITE_P(Ways, WrongSector, ::testing::ValuesIn(wrong_cases),
                         [](const ::testing::TestParamInfo<WrongCase>& info) { return std::string(info.param.name); });

// A person at the drive: at each key wait (the k-th prompt's beep in the
// trace) act(k) changes what the drive holds, then Enter goes in through
// the run's standard input.
qtest::RunResult run_with_person(const qtest::Machine& m, qtest::RunOptions options, int waits,
                                 const std::function<void(int)>& act) {
    const std::string keys = m.path("keys.fifo");
    ::unlink(keys.c_str());
    EXPECT_EQ(::mkfifo(keys.c_str(), 0600), 0);
    options.script.clear();
    options.stdin_path = keys;
    std::atomic<bool> done{false};
    qtest::RunResult result;
    std::thread runner([&] {
        result = m.run(options);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    auto wait_for = [&](const std::function<bool()>& ready) {
        while (!ready() && !done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ready();
    };
    int fd = -1;
    wait_for([&] { return (fd = ::open(keys.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    for (int k = 1; k <= waits && fd >= 0; ++k) {
        if (!wait_for([&] { return count_in_file(m.path("trace.txt"), "beep ") >= static_cast<std::size_t>(k); })) break;
        act(k);
        EXPECT_EQ(::write(fd, "\r", 1), 1);
    }
    if (fd >= 0) ::close(fd);
    runner.join();
    return result;
}

// Without SOURCE=: DISK 0, DISK 1 and the target go into the one drive in
// turn, changed while the program waits; each is read afresh.
TEST_F(OnTestDrive, DisketteChangedAtEachKeyWaitIsReadAfresh) {
    start_drive(zavdemo::target_image);
    if (HasFatalFailure()) return;
    qtest::RunResult image_run;
    const auto expected = image_run_files(
        [] {
            qtest::RunOptions o;
            o.script = "insert A: disk0.img\nkey enter\ninsert A: disk1.img\nkey enter\ninsert A: target.img\nkey enter\n";
            return o;
        }(),
        &image_run);
    const char* disks[] = {"disk0.img", "disk1.img", "target.img"};
    qtest::RunResult r = run_with_person(machine, qtest::RunOptions{}, 3,
                                         [&](int k) { drive->change_diskette(machine.path(disks[k - 1])); });
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    EXPECT_EQ(lines_beginning(r, "label A:"), lines_beginning(image_run, "label A:"));
    EXPECT_EQ(judge(expected), "");
}

TEST_F(OnTestDrive, EmptyDriveAtThePromptIsNotReadyUntilADisketteComes) {
    start_drive();
    if (HasFatalFailure()) return;
    drive->remove_diskette();
    // The first Enter finds the drive still empty; the diskette comes at
    // the prompt that follows.
    qtest::RunResult r = run_with_person(machine, vts(""), 2, [&](int k) {
        if (k == 2) drive->change_diskette(machine.path(zavdemo::target_image));
    });
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen_text();
    EXPECT_TRUE(r.traced("label A: 21")) << "the empty drive was not seen as not ready";
    EXPECT_EQ(judge(vts_files()), "");
}

TEST_F(OnTestDrive, DisketteGoneMidRunFailsTheCopyItMeetsAndNothingAfter) {
    start_drive();
    if (HasFatalFailure()) return;
    qtest::RunResult clean = machine.run(vts());
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    const qtest::TestDrive::Counts all = drive->counts();
    qtest::write_host_file(machine.path("blank.img"), std::string(1440 * 1024, '\0'));
    drive->change_diskette(machine.path("blank.img"));
    drive->reset_counts();
    // Three quarters of the way: well after the format, among the copies.
    drive->diskette_gone_after((all.reads + all.writes) * 3 / 4);
    qtest::RunResult r = machine.run(vts());
    EXPECT_EQ(r.exit_code, 8) << r.err << r.screen_text();
    const std::string screen = r.screen_text();
    EXPECT_NE(screen.find("Failure While Copying"), std::string::npos) << screen;
    std::vector<std::string> copies = lines_beginning(r, "copy ");
    ASSERT_FALSE(copies.empty());
    EXPECT_NE(copies.back().substr(copies.back().rfind(' ')), " 0") << "the last copy claimed success";
}

}  // namespace
