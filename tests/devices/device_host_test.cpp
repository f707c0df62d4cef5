// The host's drives on loop devices, called in this process: a diskette
// changed in a real drive between two key waits, a drive without a medium,
// the removable flag, and a device of a media list that is in use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "device_test_support.h"
#include "host_machine.h"
#include "platform/host/services/fault.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/media/drives.h"
#include "platform/zav.h"
#include "support/process.h"

namespace {

using namespace devtest;

std::string label_of(std::uint16_t drive, ReturnCode* rc) {
    VolumeLabelRecord record{};
    *rc = sys_query_volume_label(drive, &record);
    if (*rc != rc_ok) return "";
    return std::string(reinterpret_cast<const char*>(record.bytes + volume_label_text_offset),
                       record.bytes[volume_label_text_offset - 1]);
}

// Puts other bytes on the medium behind the loop device, as a person puts
// another diskette into the drive: the device's own caches know nothing of it.
void change_diskette(const std::string& backing, const std::string& bytes) {
    int fd = ::open(backing.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::fsync(fd);
    ::close(fd);
}

class RealDrive : public ::testing::Test {
protected:
    void SetUp() override {
        DEVTEST_REQUIRE_LOOP_DEVICES();
        m.make_dir("system/ZAV");
    }
    qtest::MachineSpec with_a(const std::string& medium) {
        qtest::MachineSpec spec;
        spec.drives = {hosttest::drive('A', medium), hosttest::system_drive()};
        return spec;
    }
    hosttest::HostMachine m;
};

TEST_F(RealDrive, KeyWaitReadsTheChangedDisketteAfreshAndWritesNothingOfTheOldOne) {
    if (!qtest::have_program("mcopy") || !qtest::have_program("fsck.fat") || !qtest::have_program("mkfs.fat"))
        GTEST_SKIP() << "mtools and dosfstools make and judge the diskettes (apt-get install mtools dosfstools)";
    m.make_image("disk0.img", 1440, "DISK 0");
    m.write_file("OLD.TXT", "on the first diskette");
    std::string out;
    ASSERT_EQ(qtest::run_command({"mcopy", "-i", m.path("disk0.img"), m.path("OLD.TXT"), "::OLD.TXT"}, &out), 0) << out;
    // The second diskette is laid out otherwise (two sectors a cluster, a
    // smaller root): a volume kept from the first would write it wrongly.
    ASSERT_EQ(qtest::run_command({"mkfs.fat", "-C", "-s", "2", "-r", "112", "-n", "DISK 1", m.path("disk1.img"), "1440"},
                                 &out),
              0)
        << out;
    const std::string second = m.read_file("disk1.img");
    // The drive's diskette is the image under the loop device.
    m.write_file("drive.img", m.read_file("disk0.img"));
    DEVTEST_ATTACH(loop, m.path("drive.img"), false);
    m.start(with_a(loop->path()));

    ReturnCode rc = rc_ok;
    ASSERT_EQ(label_of(1, &rc), "DISK 0");
    FileHandle old_file = 0;
    ASSERT_EQ(sys_open_file("A:\\OLD.TXT", open_read_only, &old_file), rc_ok);

    change_diskette(m.path("drive.img"), second);
    zavhost::drives_reread();  // what every key wait does
    EXPECT_EQ(label_of(1, &rc), "DISK 1");
    EXPECT_EQ(rc, rc_ok);
    char byte = 0;
    std::uint16_t actual = 0;
    EXPECT_EQ(sys_read(old_file, &byte, 1, &actual), rc_invalid_handle) << "a file of the old diskette read on";
    sys_close(old_file);
    EXPECT_EQ(hosttest::read_zav_file("A:\\OLD.TXT"), "(cannot open)");
    ASSERT_EQ(sys_make_dir("A:\\NEW"), rc_ok);
    zavhost::stop_machine();

    std::string report;
    EXPECT_TRUE(fsck_clean(loop->path(), &report)) << report;
    ASSERT_EQ(qtest::run_command({"mdir", "-b", "-i", loop->path(), "::"}, &report), 0) << report;
    EXPECT_NE(report.find("NEW"), std::string::npos) << report;
    EXPECT_EQ(report.find("OLD"), std::string::npos) << "the first diskette's directory reached the second:\n" << report;
}

TEST_F(RealDrive, BootSectorThatCannotBeReadAnswersSectorNotFound) {
    m.make_image("drive.img", 1440, "READABLE");
    DEVTEST_ATTACH(loop, m.path("drive.img"), false);
    m.start(with_a(loop->path()));
    ReturnCode rc = rc_ok;
    ASSERT_EQ(label_of(1, &rc), "READABLE");
    // The next block read is the boot sector, read afresh at the key wait.
    std::string error;
    ASSERT_TRUE(zavhost::fault_configure("unreadable:1:30", &error)) << error;
    zavhost::drives_reread();
    label_of(1, &rc);
    EXPECT_EQ(rc, rc_sector_not_found);
    EXPECT_EQ(sys_make_dir("A:\\QDL_KAK"), rc_sector_not_found);
    ASSERT_TRUE(zavhost::fault_configure("", &error)) << error;
}

TEST_F(RealDrive, DeviceWithoutAMediumIsNotReady) {
    // A loop device bound to nothing, as a drive without a diskette shows.
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    ASSERT_GE(control, 0);
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    ASSERT_GE(number, 0);
    m.start(with_a("/dev/loop" + std::to_string(number)));
    VolumeLabelRecord label{};
    AllocationRecord alloc{};
    FileHandle handle = 0;
    EXPECT_EQ(sys_query_volume_label(1, &label), rc_not_ready);
    EXPECT_EQ(sys_make_dir("A:\\QDL_KAK"), rc_not_ready);
    EXPECT_EQ(sys_query_allocation(1, &alloc), rc_not_ready);
    EXPECT_EQ(sys_open_device("A:", open_read_only, &handle), rc_not_ready);
}

struct RemovableCase {
    const char* name;
    char letter;
    const char* removable;  // the machine file's key; empty: left out
    bool expected;
};
void PrintTo(const RemovableCase& c, std::ostream* os) { *os << c.name; }

class RealDriveRemovable : public RealDrive, public ::testing::WithParamInterface<RemovableCase> {};

TEST_P(RealDriveRemovable, FollowsTheMachineFileThenTheLetterThenTheKernel) {
    const RemovableCase& c = GetParam();
    m.make_blank_image("drive.img", 1440);
    DEVTEST_ATTACH(loop, m.path("drive.img"), false);
    qtest::DriveSpec d = hosttest::drive(c.letter, loop->path());
    d.removable = c.removable;
    qtest::MachineSpec spec;
    spec.drives = {d, hosttest::system_drive()};
    m.start(spec);
    EXPECT_EQ(zavhost::drive_removable(c.letter), c.expected);
}

// A loop device is not removable to the kernel.
const RemovableCase removable_cases[] = {
    {"DriveALeftOut", 'A', "", true},
    {"DriveBLeftOut", 'B', "", true},
    {"DriveELeftOutTakesTheKernelsFlag", 'E', "", false},
    {"DriveESaidYes", 'E', "yes", true},
    {"DriveASaidNo", 'A', "no", false},
};
INSTANTIATE_TEST_SUITE_P(Drives, RealDriveRemovable, ::testing::ValuesIn(removable_cases),
                         [](const ::testing::TestParamInfo<RemovableCase>& info) { return std::string(info.param.name); });

TEST_F(RealDrive, DeviceOfAMediaListInUseRefusesTheMachine) {
    m.make_blank_image("target.img", 1440);
    m.make_blank_image("other.img", 1440);
    DEVTEST_ATTACH(loop, m.path("other.img"), false);
    Holder holder(loop->path(), Holder::Kind::exclusive);
    ASSERT_TRUE(holder.holding());
    qtest::MachineSpec spec = with_a("target.img");
    spec.drives[0].media = "target.img " + loop->path();
    m.write_machine(spec);
    std::string error;
    EXPECT_FALSE(zavhost::start_machine(m.path("machine.ini"), &error));
    EXPECT_NE(error.find("drive A: media list: " + loop->path()), std::string::npos) << error;
    EXPECT_NE(error.find("is in use"), std::string::npos) << error;
}

TEST_F(RealDrive, TwoDrivesOnOneDeviceShareOneClaimAndOneVolume) {
    m.make_image("drive.img", 1440, "SHARED");
    DEVTEST_ATTACH(loop, m.path("drive.img"), false);
    qtest::MachineSpec spec;
    spec.drives = {hosttest::drive('A', loop->path()), hosttest::drive('B', loop->path()), hosttest::system_drive()};
    m.start(spec);
    ASSERT_EQ(sys_make_dir("A:\\ONE"), rc_ok);
    EXPECT_EQ(sys_make_dir("B:\\ONE"), rc_access_denied) << "B: sees what A: made";
    EXPECT_EQ(sys_make_dir("B:\\TWO"), rc_ok);
    zavhost::stop_machine();
    std::string report;
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat judges the device (apt-get install dosfstools)";
    EXPECT_TRUE(fsck_clean(loop->path(), &report)) << report;
}

}  // namespace
