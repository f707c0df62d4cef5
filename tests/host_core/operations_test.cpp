/*
 * Tests for the host's implementation of the sys_ calls: each test lays out folders and disk
 * images, describes the drives in a MachineSpec, starts a machine on it and then makes the calls
 * as a program would. Results are checked twice over, by the return code and by what the host's
 * folders, the image file or the trace then hold. The machine has to be started before a call is
 * made, and it is stopped before an outside tool such as fsck.fat looks at an image. The later
 * tests change media under a running machine through the zavhost functions. The last fixture runs
 * the same copies against a folder and an image and expects one behaviour from both.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include <filesystem>

#include "host_machine.h"
#include "support/media_view.h"
#include "platform/host/services/trace.h"
#include "platform/host/services/fault.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/media/drives.h"
#include "platform/zav.h"

namespace fs = std::filesystem;

namespace {

// Reads a little-endian 32-bit value: the bytes 00 02 00 00 give 512. The top byte is widened to
// unsigned before the shift, because as a plain int a value of 0x80 or more would be shifted into
// the sign bit.
std::uint32_t u32_at(const std::uint8_t* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A: empty removable drive, B: no section, C: the system folder, D: a
// write-protected folder, E: a fixed drive with nothing in it.
class OperationsTest : public ::testing::Test {
protected:
    // Folders and files are made first and the machine is started last, so the drives find their
    // contents when they are set up. The image named for A: is not created here, which is what
    // makes that drive empty.
    void SetUp() override {
        m.write_file("system/CONFIG.SYS", "DEVICE=X\r\n");
        // At 100000 bytes the file is longer than a 16-bit length can express (65535), so copying
        // it takes more than one transfer. A copy that stopped after the first would fail the
        // content checks.
        m.write_file("system/ZAV/CMD.EXE", std::string(100000, 'c'));
        m.make_dir("target");
        m.make_dir("locked");
        qtest::DriveSpec d = hosttest::drive('D', "locked");
        d.read_only = "yes";
        // F: is the writable folder behind "target", the one that copies and new files go to. B:
        // is left out on purpose, so that number 2 stands for a drive that is not configured.
        spec.drives = {hosttest::drive('A', "nothing-here.img"), hosttest::system_drive(), d, hosttest::drive('E', ""),
                       hosttest::drive('F', "target")};
        spec.firmware = "advanced";
        m.start(spec);
    }

    // Kept as a member so that a test can change the drives or the firmware and start the machine
    // a second time, as the test of removable drives does.
    qtest::MachineSpec spec;
    hosttest::HostMachine m;
};

TEST_F(OperationsTest, CodesForMissingDrivesEmptyDrivesAndProtectedMedia) {
    VolumeLabelRecord label{};
    AllocationRecord alloc{};
    const std::uint8_t empty_label[2] = {0, 0};
    struct Case {
        const char* what;
        ReturnCode got;
        ReturnCode wanted;
    };
    // The calls are made while this table is being filled, from top to bottom, and the loop below
    // only compares. A new row therefore runs after the ones above it and sees what they left
    // behind. Drives are numbered from 1 for A:, so 2 is B:, 4 is D:, 5 is E: and 27 is one past
    // Z:. A drive that is not configured is invalid, while a configured drive with no medium in it
    // is not ready.
    const Case cases[] = {
        {"label of a drive without a section", sys_query_volume_label(2, &label), rc_invalid_drive},
        {"label beyond Z", sys_query_volume_label(27, &label), rc_invalid_drive},
        {"mkdir on a drive without a section", sys_make_dir("B:\\X"), rc_invalid_drive},
        {"copy to a drive without a section", sys_copy_file("C:\\CONFIG.SYS", "Q:\\", 0), rc_invalid_drive},
        {"select a drive without a section", sys_select_drive(2), rc_invalid_drive},
        {"label of an empty drive", sys_query_volume_label(1, &label), rc_not_ready},
        {"write probe on an empty drive", sys_make_dir("A:\\QDL_KAK"), rc_not_ready},
        {"allocation of an empty drive", sys_query_allocation(1, &alloc), rc_not_ready},
        {"label of an empty fixed drive", sys_query_volume_label(5, &label), rc_not_ready},
        {"copy to an empty drive", sys_copy_file("C:\\CONFIG.SYS", "A:\\", 0), rc_not_ready},
        {"write probe on a protected medium", sys_make_dir("D:\\QDL_KAK"), rc_write_protected},
        {"copy to a protected medium", sys_copy_file("C:\\CONFIG.SYS", "D:\\", 0), rc_write_protected},
        {"label removal on a protected medium", sys_set_volume_label(4, empty_label, 2), rc_write_protected},
        {"copy of a missing source", sys_copy_file("C:\\NOPE.SYS", "F:\\", 0), rc_file_not_found},
        {"copy from a missing directory", sys_copy_file("C:\\NODIR\\CMD.EXE", "F:\\", 0), rc_path_not_found},
        {"copy into a missing directory", sys_copy_file("C:\\CONFIG.SYS", "F:\\NODIR\\X.SYS", 0), rc_path_not_found},
        {"copy with a bad name", sys_copy_file("C:\\CONFIG.SYSTEM", "F:\\", 0), rc_invalid_name},
        {"delete of a missing file", sys_delete_file("C:\\NOPE"), rc_file_not_found},
        {"rmdir of a missing directory", sys_remove_dir("C:\\NOPE"), rc_path_not_found},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.wanted) << c.what;
    // The return code alone would not show a refusal that came too late, after a directory or file
    // had been made. The host folder behind D: must still be empty.
    EXPECT_TRUE(fs::is_empty(m.path("locked")));
}

TEST_F(OperationsTest, ACopyIntoADirectoryKeepsTheFilesOwnName) {
    ASSERT_EQ(sys_make_dir("F:\\ZAV"), rc_ok);
    // The target is a directory written without a trailing backslash. It has to be recognised as a
    // directory by looking it up, and the copy then goes inside it as CMD.EXE.
    EXPECT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", "F:\\ZAV", 0), rc_ok);
    // Without a drive letter the path is taken on the current drive, which is still C: because
    // nothing has been selected since the start.
    EXPECT_EQ(sys_copy_file("\\CONFIG.SYS", "F:\\", 0), rc_ok);
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "F:\\ZAV\\", 0), rc_ok);
    EXPECT_EQ(m.read_file("target/ZAV/CMD.EXE"), std::string(100000, 'c'));
    EXPECT_EQ(m.read_file("target/CONFIG.SYS"), "DEVICE=X\r\n");
    EXPECT_EQ(m.read_file("target/ZAV/CONFIG.SYS"), "DEVICE=X\r\n");
}

TEST_F(OperationsTest, ReplacingNeedsTheModeAndAFileIsNeverCopiedOntoItself) {
    m.write_file("target/CONFIG.SYS", "OLD");
    // Mode 0 refuses an existing target, and the old contents are read back to show that the file
    // was not truncated before the refusal.
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "F:\\", 0), rc_access_denied);
    EXPECT_EQ(m.read_file("target/CONFIG.SYS"), "OLD");
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "F:\\", copy_replace), rc_ok);
    EXPECT_EQ(m.read_file("target/CONFIG.SYS"), "DEVICE=X\r\n");
    // The target here is a directory, so the clash with the source shows only once the file's own
    // name has been added to it. The next call names the same file in lower case, so the
    // comparison has to ignore case. Replace mode is set both times: opening the target for
    // replacement would destroy the source before it was read.
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "C:\\", copy_replace), rc_access_denied);
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "c:\\config.sys", copy_replace), rc_access_denied);
    EXPECT_EQ(m.read_file("system/CONFIG.SYS"), "DEVICE=X\r\n");
}

TEST_F(OperationsTest, AFaultHitsTheNthCallOnlyAndDoesNoWork) {
    std::string error;
    // Each entry reads operation, number of the call, code to return. "mkdir:2:19" lets the first
    // mkdir through and fails the second with 19, write protected; "copy:1:112" fails the first
    // copy with disk full. Each operation has its own count, so the mkdir calls do not use up the
    // copy entry.
    ASSERT_TRUE(zavhost::fault_configure("mkdir:2:19,copy:1:112", &error)) << error;
    EXPECT_EQ(sys_make_dir("F:\\ONE"), rc_ok);
    EXPECT_EQ(sys_make_dir("F:\\TWO"), rc_write_protected);
    EXPECT_EQ(sys_make_dir("F:\\THREE"), rc_ok);
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "F:\\", 0), rc_disk_full);
    // This copy has mode 0, which refuses an existing target. It can succeed only if the failed
    // copy before it left no CONFIG.SYS on F:.
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "F:\\", 0), rc_ok);
    EXPECT_TRUE(m.exists("target/ONE"));
    EXPECT_FALSE(m.exists("target/TWO"));
    EXPECT_TRUE(m.exists("target/THREE"));
}

TEST(FaultSpec, BadSpecsAreRefusedWithAReason) {
    // One way of being wrong for each entry: fields left out, a call number of 0 where counting
    // starts at 1, a call number that is no number, a code above the 16-bit limit of 65535, an
    // unknown operation, an empty entry after or before a comma, and a field too many.
    const char* const bad[] = {"copy", "copy:3", "copy:0:112", "copy:x:112", "copy:1:70000", "nosuchop:1:5",
                               "copy:1:112,", ",copy:1:5", "copy:1:5:6"};
    for (const char* spec : bad) {
        std::string error;
        EXPECT_FALSE(zavhost::fault_configure(spec, &error)) << spec;
        // The message has to name ZAV_FAULT, so that whoever reads it knows which setting to look
        // at.
        EXPECT_NE(error.find("ZAV_FAULT"), std::string::npos) << spec;
    }
    std::string error;
    EXPECT_TRUE(zavhost::fault_configure("", &error));
    // Blanks around an entry are allowed, unlike the empty entries refused above.
    EXPECT_TRUE(zavhost::fault_configure(" label:1:27 , exec:2:2 ", &error)) << error;
    ReturnCode code = 0;
    EXPECT_TRUE(zavhost::fault_take("label", &code));
    EXPECT_EQ(code, 27);
    // Asking is what counts the call. The entry is "exec:2:2", so the first question is answered
    // with false and moves the count on, and the second one delivers the code 2.
    EXPECT_FALSE(zavhost::fault_take("exec", &code));
    EXPECT_TRUE(zavhost::fault_take("exec", &code));
    EXPECT_EQ(code, 2);
    zavhost::fault_configure("", &error);
}

TEST_F(OperationsTest, DevicesForTheWholeDriveAndTheMachine) {
    FileHandle h = 0, second = 0;
    EXPECT_EQ(sys_open_device("B:", open_direct_access | open_share_deny_all, &h), rc_invalid_drive);
    EXPECT_EQ(sys_open_device("A:", open_direct_access | open_share_deny_all, &h), rc_not_ready);
    ASSERT_EQ(sys_open_device("C:", open_direct_access | open_share_deny_all | open_existing_only, &h), rc_ok);
    // The first handle was opened with deny all and is still open, so a second open of the same
    // drive is refused. Once the first is closed the drive can be opened again, this time by its
    // lower case letter.
    EXPECT_EQ(sys_open_device("C:", open_direct_access | open_share_deny_all, &second), rc_sharing_violation);
    // Starts as neither of the two possible answers, so a control call that returned success
    // without storing anything would be caught. The answer is 1 for a fixed drive and 0 for a
    // removable one.
    std::uint8_t removable = 0xFF;
    EXPECT_EQ(sys_device_control(h, device_category_disk, disk_request_removable, &removable, 1), rc_ok);
    EXPECT_EQ(removable, 1) << "C: is fixed";
    EXPECT_EQ(sys_close(h), rc_ok);
    ASSERT_EQ(sys_open_device("c:", open_direct_access | open_share_deny_all, &second), rc_ok);
    EXPECT_EQ(sys_close(second), rc_ok);

    ASSERT_EQ(sys_open_device(machine_info_device, open_read_write | open_share_deny_none, &h), rc_ok);
    std::uint8_t packet[firmware_packet_size] = {};
    EXPECT_EQ(sys_device_control(h, device_category_machine, machine_request_firmware_info, packet, sizeof packet), rc_ok);
    // The two bytes form a little-endian word: 1 for the "advanced" firmware of this fixture, 0
    // when the machine is started with "basic".
    EXPECT_EQ(packet[6] | packet[7] << 8, 1) << "advanced firmware";
    // The handle belongs to the machine information device, so a request of the disk category is
    // refused even though the same request works on a drive's handle.
    EXPECT_EQ(sys_device_control(h, device_category_disk, disk_request_removable, packet, 1), rc_invalid_function);
    EXPECT_EQ(sys_close(h), rc_ok);
    // The handle was closed just above, so the number alone must no longer be accepted.
    EXPECT_EQ(sys_device_control(h, device_category_machine, machine_request_firmware_info, packet, 8), rc_invalid_handle);
}

// The counterpart of the device test above. It replaces the drives and the firmware in the
// fixture's spec and starts the machine again, so that both answers come out as 0: A: is removable
// and the firmware is basic.
TEST_F(OperationsTest, RemovableDrivesReportZero) {
    spec.drives = {hosttest::drive('A', "target"), hosttest::system_drive()};
    spec.firmware = "basic";
    m.start(spec);
    FileHandle h = 0;
    ASSERT_EQ(sys_open_device("A:", open_direct_access | open_share_deny_all, &h), rc_ok);
    std::uint8_t removable = 0xFF;
    EXPECT_EQ(sys_device_control(h, device_category_disk, disk_request_removable, &removable, 1), rc_ok);
    EXPECT_EQ(removable, 0);
    sys_close(h);
    ASSERT_EQ(sys_open_device(machine_info_device, open_read_write, &h), rc_ok);
    std::uint8_t packet[firmware_packet_size] = {};
    EXPECT_EQ(sys_device_control(h, device_category_machine, machine_request_firmware_info, packet, sizeof packet), rc_ok);
    EXPECT_EQ(packet[6] | packet[7] << 8, 0);
    sys_close(h);
}

TEST_F(OperationsTest, HandlesShareTheirFileAndTheLastCloseKeepsEverything) {
    FileHandle h = 0, copy = 0;
    ASSERT_EQ(sys_open_file("F:\\OUT.TXT", open_write_only | open_create | open_truncate, &h), rc_ok);
    // With true as the last argument the call picks a fresh handle and stores it in copy. With
    // false, as used further down for standard output, the variable passed in already names the
    // handle that is to be redirected.
    ASSERT_EQ(sys_duplicate_handle(h, &copy, true), rc_ok);
    EXPECT_NE(copy, h);
    std::uint16_t actual = 0;
    ASSERT_EQ(sys_write(h, "one ", 4, &actual), rc_ok);
    ASSERT_EQ(sys_close(h), rc_ok);
    // Writing goes on through the duplicate after the first handle is closed. Both share one file
    // position, so "two" lands behind "one " and does not overwrite it. The file is let go only
    // with the last handle, and closing that one again is an error.
    ASSERT_EQ(sys_write(copy, "two", 3, &actual), rc_ok);
    EXPECT_EQ(actual, 3);
    ASSERT_EQ(sys_close(copy), rc_ok);
    EXPECT_EQ(sys_close(copy), rc_invalid_handle);
    EXPECT_EQ(m.read_file("target/OUT.TXT"), "one two");

    // Standard output saved, silenced onto NUL and put back.
    FileHandle saved = 0, null_handle = 0, out = stdout_handle;
    ASSERT_EQ(sys_duplicate_handle(stdout_handle, &saved, true), rc_ok);
    ASSERT_EQ(sys_open_file("NUL", open_write_only, &null_handle), rc_ok);
    ASSERT_EQ(sys_duplicate_handle(null_handle, &out, false), rc_ok);
    EXPECT_EQ(sys_write(stdout_handle, "gone", 4, &actual), rc_ok);
    // Standard output must be put back from the saved handle before that handle is closed, or
    // there would be nothing left to restore it from and later output would go on to NUL.
    ASSERT_EQ(sys_duplicate_handle(saved, &out, false), rc_ok);
    EXPECT_EQ(sys_close(saved), rc_ok);
    EXPECT_EQ(sys_close(null_handle), rc_ok);

    // Without the create flag a missing file is an error. With it, the next call gets as far as
    // the medium and is stopped by the write protection of D:.
    EXPECT_EQ(sys_open_file("F:\\MISSING.TXT", open_read_only, &h), rc_file_not_found);
    EXPECT_EQ(sys_open_file("D:\\NEW.TXT", open_write_only | open_create | open_truncate, &h), rc_write_protected);
}

TEST_F(OperationsTest, TheHandleTableIsBounded) {
    std::vector<FileHandle> opened;
    FileHandle h = 0;
    ReturnCode rc = rc_ok;
    // The condition opens the file, and the handle is stored only after a success. The limit of
    // 100 ends the loop should the table have no bound: rc would then still be rc_ok and the size
    // 100, and both checks below would fail.
    for (int i = 0; i < 100 && (rc = sys_open_file("C:\\CONFIG.SYS", open_read_only, &h)) == rc_ok; ++i) opened.push_back(h);
    EXPECT_EQ(rc, rc_too_many_open_files);
    EXPECT_LT(opened.size(), 100u);
    // The handles are given back so that the table is not left full.
    for (FileHandle each : opened) sys_close(each);
}

TEST_F(OperationsTest, QueriesOfTheRunningSystem) {
    std::uint8_t major = 0, minor = 0;
    ASSERT_EQ(sys_query_version(&major, &minor), rc_ok);
    EXPECT_EQ(major, 20);
    EXPECT_EQ(minor, 45);
    std::uint16_t drive = 0;
    std::uint32_t map = 0;
    ASSERT_EQ(sys_query_boot_drive(&drive), rc_ok);
    EXPECT_EQ(drive, 3);
    ASSERT_EQ(sys_select_drive(6), rc_ok);
    ASSERT_EQ(sys_query_current_drive(&drive, &map), rc_ok);
    EXPECT_EQ(drive, 6);
    // Bit 0 stands for A:, bit 1 for B: and so on. Only bit 1 is clear among the lowest six, as B:
    // is not configured. The empty drives A: and E: are set all the same: the map shows which
    // drives exist, not which are ready.
    EXPECT_EQ(map, 0b111101u);
    // Root-relative paths now name F:'s files.
    ASSERT_EQ(sys_make_dir("\\ROOTREL"), rc_ok);
    EXPECT_TRUE(m.exists("target/ROOTREL"));

    char path[255];
    ASSERT_EQ(sys_query_module_path(path, sizeof path), rc_ok);
    EXPECT_STREQ(path, "C:\\TOOLS\\QUARNDEL.EXE");
    // The path has 21 characters, and with the terminating zero it needs 22 bytes. A buffer of 21
    // is therefore one too small and one of 22 just fits, which catches a length check that
    // forgets the terminator.
    char small[21];
    EXPECT_EQ(sys_query_module_path(small, sizeof small), rc_buffer_overflow);
    char exact[22];
    EXPECT_EQ(sys_query_module_path(exact, sizeof exact), rc_ok);

    AllocationRecord alloc{};
    ASSERT_EQ(sys_query_allocation(3, &alloc), rc_ok);
    EXPECT_GT(u32_at(alloc.bytes + allocation_total_offset), 0u);
    // Only the relation of the two numbers is tested, since C: is a folder of the host here and
    // its sizes are not fixed by the test.
    EXPECT_LE(u32_at(alloc.bytes + allocation_available_offset), u32_at(alloc.bytes + allocation_total_offset));
}

// Compares the whole trace, so an added, missing or reordered line fails as well. Paths are
// recorded as the caller wrote them, with their case and slashes, and failed calls are recorded
// with their code. The two sys_close calls leave no line, which is why 16 calls make 14 lines.
TEST_F(OperationsTest, EveryOperationLeavesItsTraceLine) {
    std::string trace_path = m.path("trace.txt");
    zavhost::trace_open(trace_path);
    VolumeLabelRecord label{};
    AllocationRecord alloc{};
    std::uint16_t bits = 0;
    FileHandle h = 0;
    sys_disable_error_popups();
    sys_query_volume_label(3, &label);
    sys_query_volume_label(1, &label);
    sys_query_allocation(1, &alloc);
    sys_make_dir("f:/qdl_kak");
    sys_remove_dir("f:/qdl_kak");
    sys_copy_file("\\ZAV\\CMD.EXE", "F:\\", 0);
    sys_query_file_attributes("F:\\CMD.EXE", &bits);
    // 0x0F includes the read-only bit, so the delete that follows is refused and is traced with
    // code 5. Its place after this call matters to the expected trace.
    sys_set_file_attributes("F:\\CMD.EXE", 0x0F);
    sys_delete_file("F:\\CMD.EXE");
    sys_open_device("C:", open_direct_access | open_share_deny_all, &h);
    sys_device_control(h, device_category_disk, disk_request_removable, &bits, 1);
    sys_close(h);
    sys_open_file("NUL", open_write_only, &h);
    sys_close(h);
    sys_select_drive(3);
    // The trace is closed before it is read, so that its last lines are in the file.
    zavhost::trace_close();
    EXPECT_EQ(qtest::split_lines(m.read_file("trace.txt")),
              (std::vector<std::string>{
                  "popups off",
                  "label C: 0 ZAVSYS",
                  "label A: 21",
                  "alloc A: 21 0 0",
                  "mkdir f:/qdl_kak 0",
                  "rmdir f:/qdl_kak 0",
                  "copy \\ZAV\\CMD.EXE F:\\ 0",
                  "getattr F:\\CMD.EXE 0 0x20",
                  "setattr F:\\CMD.EXE 0x0F 0",
                  "delete F:\\CMD.EXE 5",
                  "device C: 0",
                  "ioctl 0x08 0x20 0",
                  "open NUL w 0",
                  "select C:",
              }));
}

}  // namespace

namespace {

// A: a formatted 360 KB diskette image; C: the system folder with a file
// too large for it.
class FullVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 400 KB is more than the whole 360 KB diskette, so this file cannot fit even on an empty
        // one or in place of another file.
        m.write_file("system/BIG.BIN", std::string(400 * 1024, 'b'));
        m.write_file("system/SMALL.BIN", std::string(100 * 1024, 's'));
        m.make_image("small.img", 360, "SMALL");
        spec.drives = {hosttest::drive('A', "small.img"), hosttest::system_drive()};
        m.start(spec);
        // Without a usable medium the tests below would fail with misleading codes. A fatal
        // failure in SetUp keeps the test body from running at all. The pointer is tested first
        // because a drive may hold no medium.
        ASSERT_TRUE(zavhost::drive_medium('A') && zavhost::drive_medium('A')->state() == zavhost::MediumState::usable)
            << "drive A: holds the formatted 360 KB image";
    }

    std::uint32_t available() {
        AllocationRecord alloc{};
        EXPECT_EQ(sys_query_allocation(1, &alloc), rc_ok);
        return u32_at(alloc.bytes + allocation_available_offset);
    }

    // Has to be the last step of a test: it stops the machine, so that the checker reads an image
    // nobody is working on, and no drive is there afterwards. With -n fsck.fat only reports and
    // does not repair, and exit code 0 means it found nothing wrong. Where the program is not
    // installed the check is skipped.
    void expect_volume_sound() {
        zavhost::stop_machine();
        if (!qtest::have_program("fsck.fat")) return;
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", m.path("small.img")}, &out), 0) << out;
    }

    qtest::MachineSpec spec;
    hosttest::HostMachine m;
};

TEST_F(FullVolumeTest, ACopyThatDoesNotFitLeavesNothingOfTheNewFile) {
    std::uint32_t before = available();
    EXPECT_EQ(sys_copy_file("C:\\BIG.BIN", "A:\\", 0), rc_disk_full);
    std::uint16_t bits = 0;
    EXPECT_EQ(sys_query_file_attributes("A:\\BIG.BIN", &bits), rc_file_not_found);
    // The free space has to come back in full. A name that is gone while its clusters are still
    // marked as used would pass the check above but not this one.
    EXPECT_EQ(available(), before);
    expect_volume_sound();
}

TEST_F(FullVolumeTest, AFileThatCannotBeReplacedIsKept) {
    ASSERT_EQ(hosttest::write_zav_file("A:\\BIG.BIN", std::string(100 * 1024, 's')), rc_ok);
    // The new file would not fit even with the 100 KB of the old one added to the free space. The
    // old file must therefore still be whole after the failure, which rules out giving its space
    // away first and finding out later.
    EXPECT_EQ(sys_copy_file("C:\\BIG.BIN", "A:\\", copy_replace), rc_disk_full);
    EXPECT_EQ(hosttest::read_zav_file("A:\\BIG.BIN"), std::string(100 * 1024, 's'));
    expect_volume_sound();
}

// 360 KB holds one 200 KB file but not two: the new one takes the old
// one's space. With room for both the old chain is given back after the
// copy, so the free space comes out the same.
TEST_F(FullVolumeTest, AReplacedFileTakesTheOldOnesSpaceOnlyWhenItMust) {
    // The fill letters differ, n for the new contents and o for the old, because the sizes are
    // equal and could not show which of the two files is on the diskette.
    m.write_file("system/HALF.BIN", std::string(200 * 1024, 'n'));
    ASSERT_EQ(hosttest::write_zav_file("A:\\HALF.BIN", std::string(200 * 1024, 'o')), rc_ok);
    const std::uint32_t before = available();
    ASSERT_LT(before, 200u * 1024) << "the volume has no room for a second copy";
    EXPECT_EQ(sys_copy_file("C:\\HALF.BIN", "A:\\", copy_replace), rc_ok);
    EXPECT_EQ(hosttest::read_zav_file("A:\\HALF.BIN"), std::string(200 * 1024, 'n'));
    EXPECT_EQ(available(), before);
    // Replaces the 100 KB file from SetUp by a 10 KB one. With 200 KB taken by HALF.BIN, the
    // diskette has room for the old and the new 10 KB file side by side, so this is the case in
    // which the old chain is freed after the copy.
    m.write_file("system/SMALL.BIN", std::string(10 * 1024, 't'));
    ASSERT_EQ(hosttest::write_zav_file("A:\\SMALL.BIN", std::string(10 * 1024, 'u')), rc_ok);
    const std::uint32_t with_small = available();
    EXPECT_EQ(sys_copy_file("C:\\SMALL.BIN", "A:\\", copy_replace), rc_ok);
    EXPECT_EQ(hosttest::read_zav_file("A:\\SMALL.BIN"), std::string(10 * 1024, 't'));
    EXPECT_EQ(available(), with_small);
    expect_volume_sound();
}

TEST_F(FullVolumeTest, WritesThatFindNoRoomReturnDiskFull) {
    FileHandle h = 0;
    ASSERT_EQ(sys_open_file("A:\\FILL.BIN", open_write_only | open_create | open_truncate, &h), rc_ok);
    // 32 KB fits the 16-bit length of a write. Eleven blocks are 352 KB and a twelfth would make
    // 384 KB, more than the diskette has, so the loop meets the full disk well before its limit of
    // 20 rounds.
    std::string block(32 * 1024, 'f');
    ReturnCode rc = rc_ok;
    std::uint16_t actual = 0;
    for (int i = 0; i < 20 && rc == rc_ok; ++i) rc = sys_write(h, block.data(), static_cast<std::uint16_t>(block.size()), &actual);
    EXPECT_EQ(rc, rc_disk_full);
    // A write that finds too little room reports 0 bytes; it does not fill the rest and return a
    // partial count.
    EXPECT_EQ(actual, 0);
    EXPECT_EQ(sys_close(h), rc_ok);
    // Protection can be switched while the machine runs. The delete is refused under it and
    // succeeds without it, which also shows that a file that ran into the full disk can still be
    // removed cleanly.
    ASSERT_EQ(zavhost::drive_protect('A', true), rc_ok);
    EXPECT_EQ(sys_delete_file("A:\\FILL.BIN"), rc_write_protected);
    ASSERT_EQ(zavhost::drive_protect('A', false), rc_ok);
    EXPECT_EQ(sys_delete_file("A:\\FILL.BIN"), rc_ok);
    expect_volume_sound();
}

}  // namespace

namespace {

// An image that another open description holds a lock on (another
// program, or another open in this very process) is not taken when it is
// put in: the drive stays empty, the trace and row 24 say why. The image a
// drive holds is one open description, so putting it in again, or into a
// second drive, is no clash with itself.
TEST(MediaChanges, AnImageAnotherProgramLocksIsNotTaken) {
    hosttest::HostMachine m;
    m.make_image("free.img", 1440, "FREE");
    m.make_image("held.img", 1440, "HELD");
    qtest::MachineSpec spec;
    // The third argument lists the media that the disk key steps through on A:. B: names an image
    // that does not exist and so starts out empty, ready to be given one.
    spec.drives = {hosttest::drive('A', "free.img", "free.img held.img"), hosttest::drive('B', "none.img"),
                   hosttest::system_drive()};
    m.start(spec);
    int other = ::open(m.path("held.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Zeroed because a lock on an open file description requires l_pid to be 0, and because a
    // start and length of 0 cover the whole file.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    // An F_OFD_SETLK lock belongs to the open file description and not to the process. It
    // therefore clashes with the host's own open although both happen in this one process, where a
    // classic F_SETLK lock would not. A read lock is enough and is all that a descriptor opened
    // read-only may take.
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);
    const std::string before = m.read_file("held.img");

    zavhost::trace_open(m.path("trace.txt"));
    EXPECT_EQ(zavhost::drive_insert('A', m.path("free.img")), rc_ok) << "the image the drive holds, put in again";
    EXPECT_EQ(zavhost::drive_insert('B', m.path("free.img")), rc_ok) << "a second drive on the same image";
    EXPECT_EQ(sys_make_dir("B:\\BOTH"), rc_ok);
    // The refused image does not leave the previous one in place: A: gave up free.img and is empty
    // now, as the next call shows.
    EXPECT_EQ(zavhost::drive_next_medium('A'), "Drive A: cannot take held.img: in use by another program");
    EXPECT_EQ(sys_make_dir("A:\\X"), rc_not_ready);
    // The insert itself returns rc_ok although the image is not taken. Only the next access to the
    // drive, and the trace, show that the drive is empty.
    EXPECT_EQ(zavhost::drive_insert('A', m.path("held.img")), rc_ok);
    EXPECT_EQ(sys_make_dir("A:\\X"), rc_not_ready);
    ::close(other);
    // Closing the other descriptor has released its lock, so the same insert now takes the image.
    EXPECT_EQ(zavhost::drive_insert('A', m.path("held.img")), rc_ok);
    EXPECT_EQ(sys_make_dir("A:\\X"), rc_ok) << "taken once nobody else holds it";
    zavhost::trace_close();
    const std::vector<std::string> trace = qtest::split_lines(m.read_file("trace.txt"));
    // Nine lines for nine steps: two inserts, the mkdir on B:, then a refusal and a failed mkdir
    // twice over, and at last the insert and mkdir that succeed. The size is asserted first
    // because the lines are then picked by index.
    ASSERT_EQ(trace.size(), 9u);
    EXPECT_EQ(trace[3], "insert A: held.img not taken: " + m.path("held.img") +
                            " is in use by another program (it holds a lock on the image)");
    EXPECT_EQ(trace[5], trace[3]);
    EXPECT_EQ(trace[7], "insert A: held.img");
    EXPECT_EQ(trace[8], "mkdir A:\\X 0");
}

TEST(MediaChanges, ScriptAndDiskKeyChangesAreTracedAndTakeEffect) {
    hosttest::HostMachine m;
    m.make_dir("disk0");
    m.make_dir("disk1");
    m.write_file("disk1/README.TXT", "one");
    qtest::MachineSpec spec;
    spec.drives = {hosttest::drive('A', "disk0", "disk0 disk1 missing.img"), hosttest::system_drive()};
    m.start(spec);
    zavhost::trace_open(m.path("trace.txt"));
    std::uint16_t bits = 0;
    EXPECT_EQ(zavhost::drive_next_medium('A'), "Drive A: now holds disk1");
    EXPECT_EQ(sys_query_file_attributes("A:\\README.TXT", &bits), rc_ok);
    EXPECT_EQ(zavhost::drive_protect('A', true), rc_ok);
    EXPECT_EQ(sys_make_dir("A:\\X"), rc_write_protected);
    EXPECT_EQ(zavhost::drive_protect('A', false), rc_ok);
    EXPECT_EQ(sys_make_dir("A:\\X"), rc_ok);
    // A list entry that does not exist is reported to the user but leaves no trace line. The same
    // goes for the refused inserts and the eject of B: further down, so the expected trace has
    // only nine lines.
    EXPECT_EQ(zavhost::drive_next_medium('A'), "Drive A: cannot take missing.img");
    EXPECT_EQ(zavhost::drive_eject('A'), rc_ok);
    EXPECT_EQ(sys_make_dir("A:\\Y"), rc_not_ready);
    EXPECT_EQ(zavhost::drive_insert('A', m.path("disk0")), rc_ok);
    EXPECT_EQ(zavhost::drive_insert('A', m.path("nothing")), rc_file_not_found);
    EXPECT_EQ(zavhost::drive_insert('C', m.path("disk1")), rc_access_denied) << "C: is fixed";
    EXPECT_EQ(zavhost::drive_eject('B'), rc_invalid_drive);
    zavhost::trace_close();
    EXPECT_EQ(qtest::split_lines(m.read_file("trace.txt")),
              (std::vector<std::string>{"insert A: disk1", "getattr A:\\README.TXT 0 0x20", "protect A: on",
                                        "mkdir A:\\X 19", "protect A: off", "mkdir A:\\X 0", "eject A:",
                                        "mkdir A:\\Y 21", "insert A: disk0"}));
}

// What the host holds back of an image's writes is in the image file at
// every key wait and when the medium leaves the drive.
// Nothing waits for a key wait or the medium's leaving: each operation's
// bytes are in the image when it returns; a file being written is named
// with its size and chain when it is closed.
TEST(MediaChanges, EveryOperationsBytesAreInTheImageWhenItReturns) {
    // The image is read directly from the host file while the machine is still running and the
    // drive still holds it. Anything the host had kept back in memory would be missing from that
    // view.
    hosttest::HostMachine m;
    m.make_image("disk.img", 1440, "PLAIN");
    qtest::MachineSpec spec;
    spec.drives = {hosttest::drive('A', "disk.img"), hosttest::system_drive()};
    m.start(spec);
    ASSERT_EQ(sys_make_dir("A:\\DIR"), rc_ok);
    FileHandle h = 0;
    ASSERT_EQ(sys_open_file("A:\\DIR\\ONE.TXT", open_write_only | open_create | open_truncate, &h), rc_ok);
    qtest::VolumeView view;
    ASSERT_TRUE(qtest::read_volume(m.path("disk.img"), &view));
    EXPECT_EQ(view.files.count("DIR\\ONE.TXT"), 1u) << "the new file's name, empty";
    std::uint16_t actual = 0;
    // The written data may already be in the image, but the directory entry gets its size and
    // chain only at the close. Until then a reader of the image sees an empty file.
    ASSERT_EQ(sys_write(h, "first", 5, &actual), rc_ok);
    ASSERT_TRUE(qtest::read_volume(m.path("disk.img"), &view));
    EXPECT_EQ(view.files["DIR\\ONE.TXT"], "") << "named at the close";
    EXPECT_EQ(sys_close(h), rc_ok);
    ASSERT_TRUE(qtest::read_volume(m.path("disk.img"), &view));
    EXPECT_EQ(view.files["DIR\\ONE.TXT"], "first");
    ASSERT_EQ(sys_delete_file("A:\\DIR\\ONE.TXT"), rc_ok);
    ASSERT_TRUE(qtest::read_volume(m.path("disk.img"), &view));
    // Looks the name up with count, since a subscript on the map would add the missing name
    // itself.
    EXPECT_EQ(view.files.count("DIR\\ONE.TXT"), 0u);
}

TEST(MediaChanges, AnImageTheHostMayNotWriteStaysWriteProtected) {
    hosttest::HostMachine m;
    m.make_image("disk.img", 1440, "RO");
    fs::permissions(m.path("disk.img"), fs::perms::owner_read | fs::perms::group_read);
    qtest::MachineSpec spec;
    spec.drives = {hosttest::drive('A', "disk.img"), hosttest::system_drive()};
    m.start(spec);
    EXPECT_EQ(sys_make_dir("A:\\X"), rc_write_protected);
    // Lifting the drive's protection is accepted, but the image file is read-only on the host. The
    // medium stays protected for that second reason, and the mkdir after it is still refused.
    EXPECT_EQ(zavhost::drive_protect('A', false), rc_ok);
    EXPECT_EQ(sys_make_dir("A:\\X"), rc_write_protected);
}

}  // namespace

namespace {

// An image without a usable volume answers by its state: a blank one has
// no sectors to read, a foreign or corrupt one no file system and so no
// label; none of them holds files.
TEST(MediaChanges, ImagesWithoutAUsableVolumeAnswerByTheirState) {
    const std::string blank(1440 * 1024, '\0');
    std::string foreign = blank;
    // The last two bytes of the first sector, 55 AA, are the boot sector signature. They are all
    // that sets the foreign image apart from the blank one, and they turn "sector not found" into
    // "unrecognised medium".
    foreign[510] = '\x55';
    foreign[511] = '\xAA';
    // Claims FAT12, but with clusters of no sectors nothing adds up.
    std::string corrupt = foreign;
    // Bytes 11 and 12 hold the sector size with the low byte first, so 00 02 is 0x0200. Byte 13,
    // the number of sectors in a cluster, stays 0, which no valid volume can have.
    corrupt[12] = '\x02';  // 512 bytes a sector
    corrupt[38] = '\x29';
    corrupt.replace(54, 8, "FAT12   ");
    struct Case {
        const char* name;
        // A reference, so that the table does not copy images of 1440 KB. The three strings above
        // have to outlive it.
        const std::string& bytes;
        ReturnCode label;
        ReturnCode mkdir;
    };
    const Case cases[] = {
        {"blank", blank, rc_sector_not_found, rc_sector_not_found},
        {"foreign", foreign, rc_ok, rc_unrecognised_medium},
        {"corrupt", corrupt, rc_ok, rc_unrecognised_medium},
    };
    for (const Case& c : cases) {
        hosttest::HostMachine m;
        m.write_file("disk.img", c.bytes);
        qtest::MachineSpec spec;
        spec.drives = {hosttest::drive('A', "disk.img"), hosttest::system_drive()};
        m.start(spec);
        VolumeLabelRecord record{};
        // The byte before the text holds the label's length. It is set to 0xFF beforehand, so the
        // 0 expected below must have been written by the call and cannot be left over from the
        // cleared record.
        record.bytes[volume_label_text_offset - 1] = 0xFF;
        EXPECT_EQ(sys_query_volume_label(1, &record), c.label) << c.name;
        if (c.label == rc_ok) {
            EXPECT_EQ(record.bytes[volume_label_text_offset - 1], 0) << c.name << " has no label";
        }
        EXPECT_EQ(sys_make_dir("A:\\ZAV"), c.mkdir) << c.name;
    }
}

TEST(MediaChanges, AnyDriveCanBeEmptiedButOnlyARemovableOneFilled) {
    hosttest::HostMachine m;
    m.make_dir("fixed");
    m.make_dir("other");
    qtest::MachineSpec spec;
    spec.drives = {hosttest::system_drive(), hosttest::drive('D', "fixed")};
    m.start(spec);
    VolumeLabelRecord label{};
    ASSERT_EQ(sys_query_volume_label(4, &label), rc_ok);
    EXPECT_EQ(zavhost::drive_eject('D'), rc_ok) << "a fixed drive empties too";
    EXPECT_EQ(sys_query_volume_label(4, &label), rc_not_ready);
    EXPECT_EQ(sys_make_dir("D:\\X"), rc_not_ready);
    EXPECT_EQ(zavhost::drive_insert('D', m.path("other")), rc_access_denied) << "D: is fixed";
}

TEST(MediaChanges, TheDiskKeyGoesOnPastAnEntryItCannotTake) {
    hosttest::HostMachine m;
    m.make_dir("disk0");
    m.make_dir("disk1");
    qtest::MachineSpec spec;
    spec.drives = {hosttest::drive('A', "disk0", "disk0 missing.img disk1"), hosttest::system_drive()};
    m.start(spec);
    // The list wraps round after its last entry. An entry that cannot be taken still moves the
    // position on, otherwise each press would stop at missing.img again and disk1 could not be
    // reached.
    const char* const shown[] = {
        "Drive A: cannot take missing.img", "Drive A: now holds disk1", "Drive A: now holds disk0",
        "Drive A: cannot take missing.img", "Drive A: now holds disk1",
    };
    for (const char* text : shown) EXPECT_EQ(zavhost::drive_next_medium('A'), text);
    // A medium put in by other means is where the next press goes on from.
    ASSERT_EQ(zavhost::drive_insert('A', m.path("disk0")), rc_ok);
    EXPECT_EQ(zavhost::drive_next_medium('A'), "Drive A: cannot take missing.img");
}

// Two drives on one image file work on one volume: neither loses what the
// other wrote.
TEST(MediaChanges, TwoDrivesOnOneImageShareItsVolume) {
    hosttest::HostMachine m;
    m.make_image("same.img", 1440, "SAME");
    qtest::MachineSpec spec;
    spec.drives = {hosttest::drive('A', "same.img"), hosttest::drive('B', "same.img"), hosttest::system_drive()};
    m.start(spec);
    std::uint16_t bits = 0;
    // B: is asked before A: makes the directory, so B: has already looked at the volume once. An
    // answer it remembered by itself would be out of date in the next query.
    ASSERT_EQ(sys_query_file_attributes("B:\\ONE", &bits), rc_file_not_found);
    ASSERT_EQ(sys_make_dir("A:\\ONE"), rc_ok);
    EXPECT_EQ(sys_query_file_attributes("B:\\ONE", &bits), rc_ok);
    ASSERT_EQ(sys_make_dir("B:\\TWO"), rc_ok);
    EXPECT_EQ(sys_query_file_attributes("A:\\TWO", &bits), rc_ok);
    // A write-protected drive on the image protects the one medium.
    ASSERT_EQ(zavhost::drive_protect('B', true), rc_ok);
    EXPECT_EQ(sys_make_dir("A:\\THREE"), rc_write_protected);
    zavhost::stop_machine();
    if (qtest::have_program("fsck.fat")) {
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", m.path("same.img")}, &out), 0) << out;
    }
    if (qtest::have_program("mdir")) {
        std::string out;
        // A second opinion by another FAT implementation: mdir lists the root of the image, and
        // both directories have to be there, the one made through A: and the one made through B:.
        // MTOOLS_SKIP_CHECK turns off the tool's own plausibility checks of the image.
        qtest::run_command({"mdir", "-b", "-i", m.path("same.img"), "::"}, &out, {{"MTOOLS_SKIP_CHECK", "1"}});
        EXPECT_NE(out.find("ONE"), std::string::npos) << out;
        EXPECT_NE(out.find("TWO"), std::string::npos) << out;
    }
}

}  // namespace

namespace {

// F: a folder and G: a formatted diskette image, each with \ZAV made and
// \ZAV\OLD.SYS in it: the two kinds of medium must resolve a copy's
// target alike.
class CopyTargetTest : public ::testing::TestWithParam<char> {
protected:
    void SetUp() override {
        m.write_file("system/ZAV/CMD.EXE", std::string(100000, 'c'));
        m.write_file("system/CONFIG.SYS", "DEVICE=X\r\n");
        m.make_dir("folder");
        m.make_image("disk.img", 1440, "DISK");
        spec.drives = {hosttest::system_drive(), hosttest::drive('F', "folder"), hosttest::drive('G', "disk.img")};
        m.start(spec);
        ASSERT_EQ(sys_make_dir(path("ZAV").c_str()), rc_ok);
        ASSERT_EQ(hosttest::write_zav_file(path("ZAV\\OLD.SYS").c_str(), "old"), rc_ok);
    }

    // A path on the drive under test.
    std::string path(const std::string& rest) const { return std::string(1, GetParam()) + ":\\" + rest; }

    // Lists a directory through the medium itself and not through a sys_ call; an empty name means
    // the root. A failure comes back as a list with one impossible name, so the comparison in the
    // test fails and shows the reason.
    std::vector<std::string> names_in(const std::string& dir) const {
        std::vector<std::string> names;
        std::shared_ptr<zavhost::Medium> medium = zavhost::drive_medium(GetParam());
        std::vector<zavhost::EntryInfo> entries;
        zavhost::MediumPath at;
        if (!dir.empty()) at.push_back(dir);
        if (!medium || medium->list(at, &entries) != rc_ok) return {"(cannot list)"};
        // The dot entries and DISK, the label given to the image, are dropped, and the rest is
        // sorted. Folder and image can then be compared with the same expected list.
        for (const auto& e : entries)
            if (e.name != "." && e.name != ".." && e.name != "DISK") names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The drive letter becomes a number counted from 1, so 'F' gives 6 and 'G' gives 7. The result
    // counts clusters, so a small file lowers it by 1.
    std::uint32_t available() const {
        AllocationRecord alloc{};
        EXPECT_EQ(sys_query_allocation(static_cast<std::uint16_t>(GetParam() - 'A' + 1), &alloc), rc_ok);
        return u32_at(alloc.bytes + allocation_available_offset);
    }

    qtest::MachineSpec spec;
    hosttest::HostMachine m;
};

// A copy never makes a file of the target's own name: where a directory was
// meant but is missing, that file would stand in its place and take every
// later copy.
TEST_P(CopyTargetTest, AMissingTargetIsAPathNotFoundAndMakesNothing) {
    struct Case {
        const char* target;
        ReturnCode rc;
    };
    const Case cases[] = {
        {"ZAV\\DLL", rc_path_not_found},       // the last directory missing
        {"BOOT", rc_path_not_found},           // a missing directory in the root
        {"NODIR\\DLL", rc_path_not_found},     // one on the way missing
        {"ZAV\\NEW.SYS", rc_path_not_found},   // a file name is no directory either
        {"ZAV", rc_ok},                        // into the directory, under the file's own name
        {"ZAV\\OLD.SYS", rc_ok},               // a file that is there is replaced
    };
    // All the rows work on one volume, one after the other, and the checks below see their sum.
    // Replace mode is set throughout, so a refusal comes from the missing target and not from a
    // file in the way.
    for (const Case& c : cases)
        EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", path(c.target).c_str(), copy_replace), c.rc) << c.target;
    // The root holds nothing but ZAV. A file called BOOT here would be the mistake this test is
    // about.
    EXPECT_EQ(names_in(""), (std::vector<std::string>{"ZAV"}));
    EXPECT_EQ(names_in("ZAV"), (std::vector<std::string>{"CONFIG.SYS", "OLD.SYS"}));
    EXPECT_EQ(hosttest::read_zav_file(path("ZAV\\OLD.SYS").c_str()), "DEVICE=X\r\n");
}

// A copy that fails after some of its pieces were written leaves nothing of
// the new file, and the pieces of every copy are counted together.
TEST_P(CopyTargetTest, ACopyThatFailsPartWayLeavesNoPartialFile) {
    const std::uint32_t before = available();
    std::string error;
    // CONFIG.SYS is one piece; CMD.EXE (100000 bytes) four: its second fails.
    ASSERT_TRUE(zavhost::fault_configure("piece:3:29", &error)) << error;
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", path("ZAV").c_str(), 0), rc_ok);
    EXPECT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", path("ZAV").c_str(), 0), rc_write_fault);
    EXPECT_EQ(names_in("ZAV"), (std::vector<std::string>{"CONFIG.SYS", "OLD.SYS"}));
    std::uint16_t bits = 0;
    EXPECT_EQ(sys_query_file_attributes(path("ZAV\\CMD.EXE").c_str(), &bits), rc_file_not_found);
    // The exact count is checked on the image only, where CONFIG.SYS with its 10 bytes takes one
    // cluster. The clusters of the broken copy must all be free again.
    if (GetParam() == 'G') {
        EXPECT_EQ(available(), before - 1) << "only CONFIG.SYS's cluster is taken";
    }
    // The fault has been used up, so the same copy now goes through. Mode 0 would refuse it if a
    // remnant of CMD.EXE were still there.
    EXPECT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", path("ZAV").c_str(), 0), rc_ok);
    EXPECT_EQ(hosttest::read_zav_file(path("ZAV\\CMD.EXE").c_str()), std::string(100000, 'c'));
    zavhost::stop_machine();
    if (GetParam() == 'G' && qtest::have_program("fsck.fat")) {
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", m.path("disk.img")}, &out), 0) << out;
    }
}

// Runs each test of the fixture once for F: and once for G:. The names replace the parameter in
// the test's name; GoogleTest needs them to be distinct and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Media, CopyTargetTest, ::testing::Values('F', 'G'),
                         [](const auto& info) { return info.param == 'F' ? std::string("Folder") : std::string("Image"); });

}  // namespace
