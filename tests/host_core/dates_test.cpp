// The dates a run writes: a copy keeps its source's time of last writing,
// what a run creates takes the system's clock, and SOURCE_DATE_EPOCH fixes
// that clock and clamps the source dates after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "host_machine.h"
#include "scoped_env.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/media/fat/fs.h"
#include "platform/host/media/fat/volume.h"
#include "platform/host/media/medium.h"
#include "platform/zav.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace zavhost;

namespace {

// 2001-02-03 04:05:07 UTC: an odd second, which the system's files hold as
// the even second before it.
constexpr std::int64_t old_source_time = 981173107;
// 2010-01-01 00:00:00 UTC.
constexpr std::int64_t epoch = 1262304000;

using hosttest::ScopedEnv;

void set_host_mtime(const std::string& path, std::int64_t seconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t host_mtime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
}

// The raw directory entry of a file in an image's root, read by a fresh
// engine over the host file.
fat::RawEntry root_entry(const std::string& image, const std::string& name) {
    std::unique_ptr<fat::FileDevice> device;
    EXPECT_EQ(fat::FileDevice::open(image, true, &device), rc_ok);
    fat::Geometry geometry;
    EXPECT_EQ(fat::probe_device(*device, &geometry), fat::BootKind::fat);
    fat::Fs volume(*device, geometry);
    fat::ShortName short_name;
    EXPECT_EQ(fat::encode_short_name(name, &short_name), rc_ok);
    fat::Found found;
    EXPECT_EQ(fat::find_entry(volume, fat::root_directory, short_name, &found), rc_ok) << name;
    return found.raw;
}

// "2001-02-03 06:05:06" from a FAT date and time pair.
std::string entry_text(std::uint16_t date, std::uint16_t time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9), (date >> 5) & 0x0F,
                  date & 0x1F, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
    return text;
}
std::string written_text(const fat::RawEntry& e) {
    return entry_text(fat::get16(e.data() + fat::entry::write_date), fat::get16(e.data() + fat::entry::write_time));
}
std::string created_text(const fat::RawEntry& e) {
    return entry_text(fat::get16(e.data() + fat::entry::create_date), fat::get16(e.data() + fat::entry::create_time));
}
std::string accessed_date(const fat::RawEntry& e) {
    return entry_text(fat::get16(e.data() + fat::entry::access_date), 0).substr(0, 10);
}

// C: the system folder, E: and G: images holding nothing yet, F: a folder
// with a folder for each kind of source.
class DatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m.write_file("system/CMD.EXE", std::string(5000, 'c'));
        m.make_image("e.img", 1440, "DISKE");
        m.make_image("g.img", 1440, "DISKG");
        m.make_dir("folder/FROMIMG");
        m.make_dir("folder/FROMDIR");
    }
    void start() {
        spec.drives = {hosttest::system_drive(), hosttest::drive('E', "e.img"), hosttest::drive('F', "folder"),
                       hosttest::drive('G', "g.img")};
        m.start(spec);
    }

    // Two hours east of Greenwich, no summer time: the entries hold local time.
    ScopedEnv zone{"TZ", "QDL-02"};
    ScopedEnv no_epoch{"SOURCE_DATE_EPOCH", nullptr};
    qtest::MachineSpec spec;
    hosttest::HostMachine m;
};

TEST_F(DatesTest, ACopyKeepsItsSourcesLastWriteTimeInImagesAndFolders) {
    set_host_mtime(m.path("system/CMD.EXE"), old_source_time);
    start();
    // Into an image: the entry holds local time, to the two seconds below.
    ASSERT_EQ(sys_copy_file("C:\\CMD.EXE", "E:\\", copy_replace), rc_ok);
    // From the image into a folder, and between two folders.
    ASSERT_EQ(sys_copy_file("E:\\CMD.EXE", "F:\\FROMIMG", copy_replace), rc_ok);
    ASSERT_EQ(sys_copy_file("C:\\CMD.EXE", "F:\\FROMDIR", copy_replace), rc_ok);
    // And from one image into another.
    ASSERT_EQ(sys_copy_file("E:\\CMD.EXE", "G:\\", copy_replace), rc_ok);
    zavhost::stop_machine();

    EXPECT_EQ(written_text(root_entry(m.path("e.img"), "CMD.EXE")), "2001-02-03 06:05:06");
    EXPECT_EQ(written_text(root_entry(m.path("g.img"), "CMD.EXE")), "2001-02-03 06:05:06");
    EXPECT_EQ(host_mtime(m.path("folder/FROMIMG/CMD.EXE")), old_source_time - 1);
    EXPECT_EQ(host_mtime(m.path("folder/FROMDIR/CMD.EXE")), old_source_time - 1);

    // mtools reads the entry in the host's local time as well.
    if (qtest::have_program("mdir")) {
        std::string out;
        ASSERT_EQ(qtest::run_command({"mdir", "-i", m.path("e.img"), "::/"}, &out,
                                     {{"TZ", "QDL-02"}, {"MTOOLS_SKIP_CHECK", "1"}}),
                  0)
            << out;
        EXPECT_NE(out.find("2001-02-03   6:05"), std::string::npos) << out;
    }
}

TEST_F(DatesTest, ACopysCreationAndAccessFieldsTakeTheClock) {
    set_host_mtime(m.path("system/CMD.EXE"), old_source_time);
    ScopedEnv fixed("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str());
    start();
    ASSERT_EQ(sys_copy_file("C:\\CMD.EXE", "E:\\", copy_replace), rc_ok);
    ASSERT_EQ(sys_make_dir("E:\\ZAV"), rc_ok);
    zavhost::stop_machine();

    fat::RawEntry copy = root_entry(m.path("e.img"), "CMD.EXE");
    EXPECT_EQ(written_text(copy), "2001-02-03 06:05:06");
    EXPECT_EQ(created_text(copy), "2010-01-01 02:00:00");
    EXPECT_EQ(accessed_date(copy), "2010-01-01");
    fat::RawEntry made = root_entry(m.path("e.img"), "ZAV");
    EXPECT_EQ(written_text(made), "2010-01-01 02:00:00");
    EXPECT_EQ(created_text(made), "2010-01-01 02:00:00");
}

TEST_F(DatesTest, SourceDatesAfterTheEpochAreWrittenAsTheEpoch) {
    struct Case {
        const char* what;
        std::int64_t source;
        std::int64_t written;
    };
    const Case cases[] = {
        {"later than the epoch", epoch + 86400 * 400, epoch},
        {"earlier than the epoch", old_source_time, old_source_time - 1},
        {"before the years FAT holds", 86400, -1},  // 1980-01-01 00:00 local
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "system/F" + std::to_string(n) + ".SYS";
        m.write_file(name, "x");
        set_host_mtime(m.path(name), c.source);
        ++n;
    }
    ScopedEnv fixed("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str());
    start();
    for (int i = 0; i < n; ++i) {
        std::string from = "C:\\F" + std::to_string(i) + ".SYS";
        ASSERT_EQ(sys_copy_file(from.c_str(), "F:\\", copy_replace), rc_ok);
    }
    zavhost::stop_machine();
    std::tm earliest{};
    earliest.tm_year = 80;
    earliest.tm_mday = 1;
    earliest.tm_isdst = -1;
    const std::int64_t fat_epoch = std::mktime(&earliest);
    for (int i = 0; i < n; ++i) {
        std::int64_t wanted = cases[i].written < 0 ? fat_epoch : cases[i].written;
        EXPECT_EQ(host_mtime(m.path("folder/F" + std::to_string(i) + ".SYS")), wanted) << cases[i].what;
    }
}

TEST_F(DatesTest, WithoutTheEpochWhatARunCreatesTakesTheHostsTime) {
    start();
    const std::int64_t before = std::time(nullptr);
    ASSERT_EQ(sys_make_dir("E:\\ZAV"), rc_ok);
    zavhost::stop_machine();
    std::tm local{};
    time_t now = static_cast<time_t>(before);
    localtime_r(&now, &local);
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    // A run that starts just before midnight may see the next day.
    std::string made = written_text(root_entry(m.path("e.img"), "ZAV")).substr(0, 10);
    now += 5;
    localtime_r(&now, &local);
    char soon[16];
    std::strftime(soon, sizeof soon, "%Y-%m-%d", &local);
    EXPECT_TRUE(made == today || made == soon) << made;
}

TEST_F(DatesTest, AFormatUnderTheEpochGivesTheSameBytesEachTime) {
    m.make_blank_image("one.img", 1440);
    m.make_blank_image("two.img", 1440);
    auto format = [&](const std::string& image) {
        std::unique_ptr<Medium> medium;
        ASSERT_EQ(open_image_medium(m.path(image), false, &medium), rc_ok);
        ASSERT_EQ(medium->format("QUARNDEL"), rc_ok);
    };
    {
        ScopedEnv fixed("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str());
        format("one.img");
        format("two.img");
    }
    EXPECT_EQ(m.read_file("one.img"), m.read_file("two.img"));
    {
        std::unique_ptr<fat::FileDevice> device;
        ASSERT_EQ(fat::FileDevice::open(m.path("one.img"), true, &device), rc_ok);
        fat::Geometry geometry;
        ASSERT_EQ(fat::probe_device(*device, &geometry), fat::BootKind::fat);
        fat::Fs volume(*device, geometry);
        fat::Found label;
        bool present = false;
        ASSERT_EQ(fat::find_label_entry(volume, &label, &present), rc_ok);
        ASSERT_TRUE(present);
        EXPECT_EQ(written_text(label.raw), "2010-01-01 02:00:00");
    }

    // The host's own clock gives every volume a serial number of its own.
    format("one.img");
    format("two.img");
    EXPECT_NE(m.read_file("one.img").substr(0x27, 4), m.read_file("two.img").substr(0x27, 4));
}

TEST(SourceDateEpoch, AValueThatIsNoCountOfSecondsStopsTheHostAtStart) {
    qtest::Machine m;
    m.make_dir("system");
    qtest::MachineSpec spec;
    spec.drives = {hosttest::system_drive()};
    m.write_machine(spec);
    for (const char* value : {"yesterday", "-5", "12.5"}) {
        qtest::RunOptions options;
        options.args = {"?"};
        options.env = {{"SOURCE_DATE_EPOCH", value}};
        qtest::RunResult r = m.run(options);
        EXPECT_EQ(r.exit_code, 125) << value;
        EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << r.err;
    }
}

}  // namespace
