// A PC's disk as the running system and the target: a 64 MiB disk whose
// table the test writes itself, partition 1 holding the running system and
// partition 2 the target, both laid by mkfs.fat. Whole runs of quarndel on
// it, judged by fsck.fat (on each partition's extent copied out), mtools
// (at the partition's offset) and QEMU (through the host's master boot
// code); the refusals at start; zavimg mbr; zavmachine; and the same disk
// behind a loop device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot_harness.h"
#include "demo/generator/demo_machine.h"
#include "pc_disk.h"
#include "platform/host/boot/boot_code.h"
#include "platform/host/media/medium.h"
#include "support/loop_device.h"
#include "support/machine_fixture.h"
#include "support/process.h"

namespace {

using pctest::Entry;

// 131,072 sectors of 512 bytes, the figure that the refusal messages further down count against.
constexpr std::uint64_t disk_bytes = 64ull << 20;
// The fields are type, first sector, number of sectors and whether the entry is active. Partition
// 1 ends where partition 2 begins, 2048 + 65536 = 67584, so a write even one sector too early from
// partition 2 would land in the running system.
const Entry system_partition{0x06, 2048, 65536, true};  // 32 MiB
const Entry target_partition{0x06, 67584, 32768};       // 16 MiB
const std::string zavimg = ZAVIMG_BINARY;
const std::string zavmachine = ZAVMACHINE_BINARY;
const std::string quarndel = QUARNDEL_BINARY;
// Looked up letter for letter in the generated machine file, spacing included, so a change in how
// the generator writes this section has to be repeated here.
constexpr const char* demo_system_drive = "[drive C]\nmedium = system/\nlabel  = ZAVSYS\n";

// Goes through the whole list and does not stop at the first gap, so the skip message can name
// them together, as in "mkfs.fat, mdir". The string must come in empty, since the result is read
// from it.
bool have_tools(std::string* missing) {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mdir", "mcopy"})
        if (!qtest::have_program(tool)) *missing += std::string(missing->empty() ? "" : ", ") + tool;
    return missing->empty();
}

// Reads a little-endian number from its highest byte down: 00 08 01 00 gives 0x00010800, which is
// 67584. All four bytes must lie within the string.
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// Files written through the host's own engine onto a partition's volume, as
// a user's system would have them.
std::string put_files(const std::string& disk, int partition, const std::vector<zavdemo::DemoFile>& files) {
    std::unique_ptr<zavhost::Medium> medium;
    std::string why;
    // Success is judged by whether a medium came back; why holds the reason otherwise. The medium
    // lives until this function returns, so the caller may read the disk file afterwards.
    zavhost::open_partition_medium(disk, partition, false, &medium, &why);
    if (!medium) return "partition " + std::to_string(partition) + ": " + why;
    for (const auto& file : files) {
        zavhost::MediumPath path;
        std::string part;
        // The backslash added at the end makes the last name end like the others: A\B becomes the
        // two parts A and B without a special case after the loop.
        for (char c : file.path + "\\") {
            if (c != '\\') {
                part += c;
                continue;
            }
            path.push_back(part);
            part.clear();
        }
        // Makes the parent directories from the outermost inwards and leaves out the last part,
        // which is the file. The results are ignored because an earlier file may already have made
        // the same directory; a parent that is really missing shows when the file is opened.
        for (std::size_t depth = 1; depth < path.size(); ++depth)
            medium->make_dir(zavhost::MediumPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth)));
        std::unique_ptr<zavhost::OpenFile> out;
        // The calls stop at the first that fails, so out is used only after a successful open.
        // Closing is checked too, because an error may show only then.
        if (medium->open_file(path, zavhost::OpenMode::write_truncate, &out) != rc_ok ||
            out->write(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size()) != rc_ok ||
            out->close() != rc_ok)
            return "cannot write " + file.path;
    }
    return "";
}

// How partition 2 looks before a run: untouched zeros, a volume from mkfs.fat with no files on it,
// or a boot signature over something that is not FAT.
enum class Target { blank, empty, foreign };

// The demo machine with its running system on partition 1 of pc.img, and
// E: partition 2 of it.
class PcDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        if (!have_tools(&missing)) GTEST_SKIP() << missing << " needed (apt-get install dosfstools mtools)";
        std::string error;
        ASSERT_TRUE(zavdemo::make_demo_machine(machine.dir(), options(), &error)) << error;
        // The untouched machine file is kept, so each make_pc starts from it. Editing the file
        // already changed would no longer find the original section for C:.
        demo_ini = machine.read_file(zavdemo::machine_file);
    }
    // Used for making the machine, for the list of system files and for the question whether a
    // loader was assembled, so the three agree. No hard disk is asked of the demo, as make_pc adds
    // E: itself.
    static zavdemo::DemoOptions options() {
        zavdemo::DemoOptions o;
        o.hard_disk = zavdemo::HardDisk::none;
        return o;
    }
    std::string disk() const { return machine.path("pc.img"); }

    // The disk, its partitions and the machine file that names them.
    void make_pc(Target target) {
        // The disk is built anew on each call, so a test may call this in a loop. A failed
        // assertion leaves only this function, which is why callers look at HasFatalFailure before
        // they go on. The partition comes from target_, which a test may have changed.
        ASSERT_EQ(pctest::make_disk(disk(), disk_bytes, {system_partition, target_}), "");
        ASSERT_EQ(pctest::mkfs_partition(disk(), system_partition, "ZAVSYS"), "");
        // Partition 1 has to be formatted first, since the files are written through the engine
        // onto an existing volume.
        ASSERT_EQ(put_files(disk(), 1, zavdemo::demo_system_files(options())), "");
        if (target == Target::empty) {
            ASSERT_EQ(pctest::mkfs_partition(disk(), target_, "OLDDATA"), "");
        }
        if (target == Target::foreign) {
            // A boot signature over no FAT parameter block: another system's.
            std::string bytes = qtest::read_host_file(disk());
            // The text is exactly 16 characters for the 16 bytes it replaces. Any other length
            // would shift everything behind it, including the signature set below.
            bytes.replace(target_.offset(), 16, "NOT A FAT VOLUME");
            bytes[target_.offset() + 510] = '\x55';
            bytes[target_.offset() + 511] = '\xAA';
            qtest::write_host_file(disk(), bytes);
        }
        std::string ini = demo_ini;
        std::size_t at = ini.find(demo_system_drive);
        ASSERT_NE(at, std::string::npos) << "the demo machine file changed:\n" << ini;
        // Both drives name the same image file and differ only in the partition.
        ini.replace(at, std::strlen(demo_system_drive), "[drive C]\nmedium    = pc.img\npartition = 1\n");
        ini += "\n[drive E]\nremovable = no\nmedium    = pc.img\npartition = 2\n";
        machine.write_file(zavdemo::machine_file, ini);
    }
    // E: on a device over the disk instead.
    void name_in_drive_e(const std::string& medium) {
        std::string ini = machine.read_file(zavdemo::machine_file);
        // Matches E: alone, as the section for C: has partition = 1. It relies on the exact text
        // that make_pc appended, so make_pc has to run first.
        const std::string named = "medium    = pc.img\npartition = 2\n";
        std::size_t at = ini.find(named);
        ASSERT_NE(at, std::string::npos);
        ini.replace(at, named.size(), "medium    = " + medium + "\npartition = 2\n");
        machine.write_file(zavdemo::machine_file, ini);
    }

    qtest::RunResult run(const std::vector<std::string>& args, const std::string& script) {
        qtest::RunOptions o;
        o.args = args;
        o.script = script;
        return machine.run(o);
    }

    // Everything of the disk but partition 2.
    std::string outside_target() const {
        // The target's bytes are cut out, leaving 50,331,648 of 67,108,864. A disk whose length
        // changed gives an empty string, so callers first assert that the earlier copy is not
        // empty; after that a changed length also fails the comparison.
        std::string bytes = qtest::read_host_file(disk());
        if (bytes.size() != disk_bytes) return "";
        bytes.replace(target_.offset(), target_.bytes(), "");
        return bytes;
    }

    void expect_target_judged_clean() {
        const std::string copy = machine.path("target.part");
        // fsck.fat wants a volume at the start of a file, so the partition is copied out for it.
        // mtools can be given an offset and reads the disk itself.
        ASSERT_EQ(pctest::copy_out(disk(), target_, copy), "");
        std::string report;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", copy}, &report), 0) << report;
        // A note about the dirty mark in the report counts as a failure here, whatever the exit
        // status was.
        EXPECT_EQ(report.find("dirty"), std::string::npos) << report;
        ASSERT_EQ(qtest::run_command({"mdir", "-/", "-b", "-i", pctest::mtools_at(disk(), target_), "::"},
                                     &report, boottest::mtools_checked),
                  0)
            << report;
        for (const char* name : {"::/CONFIG.SYS", "::/ZAVLDR", "::/ZAV/DLL/VTSDESK.DLL"})
            EXPECT_NE(report.find(name), std::string::npos) << name << " not in\n" << report;
    }

    qtest::Machine machine;
    std::string demo_ini;
    // A copy that a test may resize. make_pc, outside_target and the final judgement read this
    // one, so they stay in agreement about the partition's extent.
    Entry target_ = target_partition;
};

// Joins the captured screen and the error output, so a failure message shows whichever of the two
// holds the reason.
std::string screen_text(const qtest::RunResult& r) { return r.screen_text() + r.err; }

// A partition in the other states an image can be in: foreign (formatted
// after the warning, then built), and too small for the files (the copy
// that finds it full ends the run with 8). Nothing outside it changes, and
// what is left on it is a volume fsck.fat accepts.
TEST_F(PcDisk, AForeignOrFullPartitionIsHandledAsAnImageIsAndNothingOutsideChanges) {
    struct Case {
        const char* name;
        Target target;
        std::uint32_t sectors;
        int exit_code;
    };
    // The full case has 1024 sectors, 512 KB, against the usual 16 MB. It starts out blank, so it
    // is formatted before the copying runs out of room.
    for (const Case& c : {Case{"foreign", Target::foreign, target_partition.sectors, 0},
                          Case{"full", Target::blank, 1024, 8}}) {
        SCOPED_TRACE(c.name);
        // Reset before the size is set, so nothing of the previous case remains in it.
        target_ = target_partition;
        target_.sectors = c.sectors;
        make_pc(c.target);
        if (HasFatalFailure()) return;
        const std::string before = outside_target();
        ASSERT_FALSE(before.empty());
        qtest::RunResult r = run({"TYPE=VTS", "SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n");
        // Checked before the exit code is asserted, so a stray write is reported even when the run
        // itself failed.
        EXPECT_TRUE(outside_target() == before) << "the run wrote outside partition 2";
        ASSERT_EQ(r.exit_code, c.exit_code) << screen_text(r);
        if (c.exit_code == 0) {
            expect_target_judged_clean();
            continue;
        }
        EXPECT_NE(screen_text(r).find("(RC=112)"), std::string::npos) << screen_text(r);
        // The helper for a finished target is not used here because it also expects files that a
        // copy cut short may not have reached. Only the soundness of the volume is asked.
        const std::string copy = machine.path("target.part");
        ASSERT_EQ(pctest::copy_out(disk(), target_, copy), "");
        std::string report;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", copy}, &report), 0) << report;
    }
}

// The run's target on the disk's second partition, blank (the host formats
// it after the warning) or laid by mkfs.fat (used as it is). Then the
// master boot code makes partition 2 the active one and QEMU boots it.
TEST_F(PcDisk, ATargetOnTheSecondPartitionIsBuiltAndNothingElseOfTheDiskChanges) {
    // The order matters: the disk that stays after the loop, and that QEMU starts below, is the
    // one of the second round.
    for (Target target : {Target::blank, Target::empty}) {
        SCOPED_TRACE(target == Target::blank ? "blank partition" : "partition laid by mkfs.fat");
        make_pc(target);
        if (HasFatalFailure()) return;
        const std::string before = outside_target();
        ASSERT_FALSE(before.empty());
        // Only the blank partition leads to the format warning, which is answered with F. For the
        // prepared one the script is empty.
        qtest::RunResult r =
            run({"TYPE=VTS", "SOURCE=D:\\INSTALL", "TARGET=E"}, target == Target::blank ? "key f\n" : "");
        EXPECT_TRUE(outside_target() == before) << "the run wrote outside partition 2";
        // The volume's boot sector must hold the number of sectors in front of it, 67584 here, or
        // boot code that reads the disk by absolute sector numbers would look in the wrong place.
        const std::string boot = qtest::read_host_file(disk()).substr(target_partition.offset(), 512);
        EXPECT_EQ(get32(boot, 0x1C), target_partition.first) << "hidden sectors";
        if (target == Target::blank) {
            // The trace proves that the formatting was done by this command during the run, which
            // a look at the finished volume could not tell.
            EXPECT_NE(std::find(r.trace.begin(), r.trace.end(),
                                "exec CMD.EXE \"/C ECHO Y | FORMAT E: /FS:FAT /V:QUARNDEL\" 0 0"),
                      r.trace.end());
        }
        ASSERT_EQ(r.exit_code, 0) << screen_text(r);
        expect_target_judged_clean();
    }

    // The second run's disk, booted as a PC boots it.
    std::string missing = boottest::missing_tools({"qemu-system-i386"});
    // Skipped only here, after the checks that need no emulator, so a host without QEMU still
    // tests the build itself.
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!zavdemo::demo_loader_present(options())) GTEST_SKIP() << "the demo loader was not assembled (nasm missing?)";
    std::string out;
    // make_pc marked partition 1 active; this moves the mark to partition 2, so the master boot
    // code starts the target and not the running system.
    ASSERT_EQ(qtest::run_command({zavimg, "mbr", disk(), "--active", "2"}, &out), 0) << out;
    const std::string config = machine.path("CONFIG.target");
    // The expected loader report is derived from the CONFIG.SYS that the run wrote, not from a
    // fixed list, so it follows whatever files that one names.
    ASSERT_EQ(qtest::run_command({"mcopy", "-n", "-i", pctest::mtools_at(disk(), target_partition), "::CONFIG.SYS",
                                  config},
                                 &out, boottest::mtools_checked),
              0)
        << out;
    boottest::BootResult boot = boottest::boot_image(disk(), boottest::Bus::hard_disk, machine.path("serial.txt"));
    const std::string text = qtest::read_host_file(config);
    EXPECT_EQ(boottest::check_loader_output(boot, boottest::text_lines(text),
                                            boottest::expected_report(boottest::named_files(text))),
              "");
    EXPECT_EQ(boot.exit_status, boottest::exit_all_present) << boottest::shown(boot);
}

// A drive of removable disks (a USB stick's) whose machine file names
// partition 2: the disk pulled at the format warning and put back in is
// partition 2 again, never the whole disk, so the format that follows
// stays inside it.
TEST_F(PcDisk, TheNamedDiskPutBackInDuringTheRunIsItsPartitionAgain) {
    make_pc(Target::blank);
    if (HasFatalFailure()) return;
    std::string ini = machine.read_file(zavdemo::machine_file);
    const std::string fixed = "[drive E]\nremovable = no\n";
    std::size_t at = ini.find(fixed);
    ASSERT_NE(at, std::string::npos) << ini;
    // E: has to be removable for the script to eject it. make_pc writes it as fixed, so the
    // section is changed here.
    ini.replace(at, fixed.size(), "[drive E]\nremovable = yes\n");
    machine.write_file(zavdemo::machine_file, ini);
    const std::string before = outside_target();
    // The insert names just the image and no partition. The partition number has to be taken from
    // the machine file again.
    qtest::RunResult r = run({"TYPE=VTS", "SOURCE=D:\\INSTALL", "TARGET=E"}, "eject E:\ninsert E: pc.img\nkey f\n");
    // Guards against a pass that means nothing: had the disk never been put back, the comparison
    // below could succeed without testing the case.
    EXPECT_TRUE(r.traced("insert E: pc.img")) << "the script's insert did not happen";
    EXPECT_TRUE(outside_target() == before) << "the run wrote outside partition 2";
    ASSERT_EQ(r.exit_code, 0) << screen_text(r);
    expect_target_judged_clean();
}

TEST_F(PcDisk, ARunningSystemOnAPartitionMakesACompleteDisketteAndLeavesTheDiskAsItWas) {
    make_pc(Target::empty);
    if (HasFatalFailure()) return;
    // The whole disk is kept this time, partition 2 included. No TARGET is given, so nothing on
    // this disk is the run's to change.
    const std::string before = qtest::read_host_file(disk());
    qtest::RunResult r = run({"TYPE=VTS", "SOURCE=D:\\INSTALL"}, "key enter\n");
    ASSERT_EQ(r.exit_code, 0) << screen_text(r);
    EXPECT_TRUE(qtest::read_host_file(disk()) == before) << "the run changed the disk of the running system";
    std::string report;
    EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", machine.path(zavdemo::target_image)}, &report), 0) << report;
    ASSERT_EQ(qtest::run_command({"mdir", "-/", "-b", "-i", machine.path(zavdemo::target_image), "::"}, &report,
                                 boottest::mtools_checked),
              0)
        << report;
    EXPECT_NE(report.find("::/ZAV/DLL/VTSDESK.DLL"), std::string::npos) << report;
}

// Every partition that cannot hold a drive ends the run before the program
// starts, with one line naming the disk, the partition and why, and
// nothing written to the disk.
TEST(PartitionRefusal, EachEndsTheStartWithOneLineAndWritesNothing) {
    // The last three fields have defaults, so a row names them only when its disk differs from the
    // ordinary one: a GPT header, a missing signature or another size.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        int partition;
        const char* reason;
        bool gpt_header = false;
        bool unsigned_disk = false;
        std::uint64_t disk = disk_bytes;
    };
    // Sparse: a disk larger than any volume is fine, a partition as large is not.
    const std::uint64_t three_gib = 3ull << 30;
    // 4,194,304 + 2048 sectors, 1 MB over the limit. Starting at 67584 it ends well inside the
    // 6,291,456 sectors of the 3 GB disk, so it is refused for its size and not for running past
    // the end.
    const std::uint32_t over_two_gib = (2u << 30) / 512 + 2048;
    // The numbers in the messages follow from the entries. Starting at 67584 with 65536 sectors,
    // the last one is 133119, past the 131072 of the disk; starting at 60000 falls within
    // partition 1, which reaches to 67583.
    const Case cases[] = {
        {"empty entry", {system_partition}, 2, "the entry is empty"},
        {"another file system", {system_partition, Entry{0x83, 67584, 32768}}, 2,
         "it is of type 0x83, another file system (a drive needs FAT12 or FAT16: type 0x01, 0x04, 0x06 or 0x0E)"},
        {"NTFS", {system_partition, Entry{0x07, 67584, 32768}}, 2,
         "it is of type 0x07, another file system (a drive needs FAT12 or FAT16: type 0x01, 0x04, 0x06 or 0x0E)"},
        {"past the end", {system_partition, Entry{0x06, 67584, 65536}}, 2,
         "it runs past the end of the disk (sectors 67584 to 133119, the disk has 131072)"},
        {"overlapping", {system_partition, Entry{0x06, 60000, 32768}}, 2,
         "it overlaps partition 1 (sectors 2048 to 67583)"},
        {"starting over the table", {system_partition, Entry{0x06, 0, 2048}}, 2,
         "it begins at sector 0, over the master boot record"},
        {"GPT", {Entry{0xEE, 1, 131071}}, 1, "the disk holds a GPT partition table, not an MBR one", false},
        {"GPT header", {system_partition}, 1, "the disk holds a GPT partition table, not an MBR one", true},
        {"no MBR", {system_partition}, 1, "the disk holds no master boot record (no 0x55 0xAA signature in its first sector)",
         false, true},
        {"larger than 2 GB", {system_partition, Entry{0x0E, 67584, over_two_gib}}, 2,
         "it is larger than 2 GB, the largest volume the formatter makes", false, false, three_gib},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::Machine m;
        // The folder for C: stays empty and there is no Q.EXE in it. The refusal has to come
        // before the program is looked for.
        m.make_dir("system");
        const std::string disk = m.path("pc.img");
        ASSERT_EQ(pctest::make_disk(disk, c.disk, c.entries), "");
        // The disk's start, where anything written would show first.
        std::string bytes(1 << 20, '\0');
        // This 1 MB is sectors 0 to 2047: the table, the place of a GPT header and the gap before
        // partition 1. Reading just this much also spares reading the 3 GB disk in full.
        std::ifstream(disk, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A GPT header lies in sector 1 and begins with these eight letters. The partition table
        // in sector 0 stays ordinary, so only the header can give the disk away.
        if (c.gpt_header) bytes.replace(512, 8, "EFI PART");
        if (c.unsigned_disk) bytes[510] = bytes[511] = '\0';
        {
            // Opened for reading and writing so that the file keeps its length. A plain output
            // stream would cut it to the 1 MB written here.
            std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        m.write_machine_text("[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\nmedium = system/\n[drive E]\nmedium = pc.img\n"
                             "partition = " + std::to_string(c.partition) + "\n");
        qtest::RunOptions o;
        qtest::RunResult r = m.run(o);
        EXPECT_EQ(r.exit_code, 125);
        const std::string line = "zav host: drive E: " + disk + " partition " + std::to_string(c.partition) + ": " +
                                 c.reason + "; nothing was written to it\n";
        // The output must begin with the expected line, and the count below allows one line break
        // in total, so no second line can follow.
        EXPECT_EQ(r.err.substr(0, line.size()), line) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        std::string now(bytes.size(), '\0');
        std::ifstream(disk, std::ios::binary).read(now.data(), static_cast<std::streamsize>(now.size()));
        EXPECT_TRUE(now == bytes) << "a refused disk was written";
    }
}

// A disk is held whole or for its partitions, never both: two descriptions
// of one file would write over each other.
TEST(PartitionRefusal, ADiskHeldForItsPartitionsIsNotAlsoTakenWhole) {
    qtest::Machine m;
    m.make_dir("system");
    const std::string disk = m.path("pc.img");
    ASSERT_EQ(pctest::make_disk(disk, disk_bytes, {system_partition, target_partition}), "");
    // D: names partition 1 while E: has no partition line and so asks for the whole disk. The
    // message blames E:, the later of the two, and names D: as the holder.
    m.write_machine_text("[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\nmedium = system/\n"
                         "[drive D]\nmedium = pc.img\npartition = 1\n[drive E]\nmedium = pc.img\n");
    qtest::RunResult r = m.run({});
    EXPECT_EQ(r.exit_code, 125);
    EXPECT_NE(r.err.find("zav host: drive E: " + disk + " is partitioned (drive D: holds a partition of it)"),
              std::string::npos)
        << r.err;
}

// The master boot code starts the active partition's boot record (here the
// formatter's, which says it is no system disk), or says on COM1 why not.
TEST(MasterBootCode, StartsTheActivePartitionsRecordOrSaysWhyNot) {
    std::string missing = boottest::missing_tools({"qemu-system-i386"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string active;  // zavimg mbr --active, or empty
        const char* line;
        int exit_status;  // -1: stopped at the line
    };
    // Its first sector, 200000, lies beyond the disk's 131,072, so the read of its boot record
    // must fail.
    const Entry beyond{0x06, 200000, 2048};
    const Case cases[] = {
        {"formatted partition 2 made active", {system_partition, target_partition}, "2", boottest::not_system_line,
         boottest::exit_not_system},
        {"no active partition", {Entry{0x06, 2048, 65536}, target_partition}, "", "ZAV MBR: no active partition", -1},
        {"unreadable partition", {Entry{0x06, 2048, 65536}, beyond}, "2", "ZAV MBR: read error", -1},
        {"partition without a record", {system_partition, target_partition}, "1",
         "ZAV MBR: the active partition holds no boot record", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::ScratchDir dir("mbr");
        const std::string disk = dir.path("pc.img");
        ASSERT_EQ(pctest::make_disk(disk, disk_bytes, c.entries), "");
        {
            std::unique_ptr<zavhost::Medium> medium;
            std::string why;
            zavhost::open_partition_medium(disk, 2, false, &medium, &why);
            // Partition 2 is formatted wherever it can be opened. The one beyond the disk gives no
            // medium and is passed over. Partition 1 is never formatted, so the last case makes
            // active a partition whose first sector is empty. The scope ends before zavimg writes
            // to the same disk.
            if (medium) {
                ASSERT_EQ(medium->format("PART"), rc_ok);
            }
        }
        std::vector<std::string> argv{zavimg, "mbr", disk};
        if (!c.active.empty()) argv.insert(argv.end(), {"--active", c.active});
        std::string out;
        ASSERT_EQ(qtest::run_command(argv, &out), 0) << out;
        boottest::BootOptions options;
        // Where the master boot code only reports and starts nothing, there is no exit status to
        // wait for, so the emulator is stopped once the line has appeared.
        if (c.exit_status < 0) options.stop_at_line = c.line;
        options.timeout_seconds = 20;
        boottest::BootResult boot = boottest::boot_image(disk, boottest::Bus::hard_disk, dir.path("serial.txt"), options);
        EXPECT_NE(std::find(boot.lines.begin(), boot.lines.end(), c.line), boot.lines.end()) << boottest::shown(boot);
        if (c.exit_status >= 0) EXPECT_EQ(boot.exit_status, c.exit_status) << boottest::shown(boot);
        else EXPECT_TRUE(boot.stopped) << boottest::shown(boot);
    }
}

TEST(MasterBootCode, ZavimgWritesItKeepingTheTableByteForByte) {
    qtest::ScratchDir dir("mbr");
    const std::string disk = dir.path("pc.img");
    ASSERT_EQ(pctest::make_disk(disk, disk_bytes, {system_partition, target_partition}), "");
    std::string bytes = qtest::read_host_file(disk);
    // Made non-zero so that boot code written over these four bytes would show. The text has the
    // length of the field, so nothing moves.
    bytes.replace(440, 4, "SIGN");  // a disk signature, the disk's own
    qtest::write_host_file(disk, bytes);
    std::string out;
    ASSERT_EQ(qtest::run_command({zavimg, "mbr", disk}, &out), 0) << out;
    std::string after = qtest::read_host_file(disk);
    EXPECT_EQ(std::memcmp(after.data(), zavhost::master_boot_template(), 440), 0);
    // Bytes 440 to 511 are what zavimg must leave alone: the disk signature, the four entries from
    // 446 and the closing 0x55 0xAA. The boot code has the 440 bytes before them.
    EXPECT_EQ(after.substr(440, 72), bytes.substr(440, 72)) << "the signature and the table changed";
    EXPECT_TRUE(after.compare(512, std::string::npos, bytes, 512, std::string::npos) == 0);

    ASSERT_EQ(qtest::run_command({zavimg, "mbr", disk, "--active", "2"}, &out), 0) << out;
    after = qtest::read_host_file(disk);
    std::string wanted = bytes.substr(440, 72);
    // The active mark is the first byte of an entry. Entries are 16 bytes long, so those of
    // partitions 1 and 2 are at 446 and 462, that is 6 and 22 in this cut-out. One mark is cleared
    // and the other set.
    wanted[446 - 440] = '\0';
    wanted[462 - 440] = '\x80';
    EXPECT_EQ(after.substr(440, 72), wanted) << "only partition 2 active, nothing else changed";

    // What is no partitioned disk keeps its first sector.
    struct Refused {
        const char* name;
        std::string first_sector;
        std::vector<std::string> extra;
        const char* says;
    };
    // The whole disk as the steps above left it. Each case below takes a fresh copy and changes
    // only its first sector.
    std::string fat_volume = qtest::read_host_file(disk);
    const Refused refused[] = {
        {"no signature", std::string(512, '\0'), {}, "no master boot record"},
        {"GPT", pctest::mbr_sector({Entry{0xEE, 1, 131071}}), {}, "GPT"},
        {"no entries", pctest::mbr_sector({}), {}, "no entries"},
        {"empty partition made active", pctest::mbr_sector({system_partition}), {"--active", "3"}, "partition 3 is empty"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        std::string disk_bytes_now = fat_volume;
        disk_bytes_now.replace(0, 512, r.first_sector);
        qtest::write_host_file(disk, disk_bytes_now);
        std::vector<std::string> argv{zavimg, "mbr", disk};
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        EXPECT_EQ(qtest::run_command(argv, &out), 1) << out;
        EXPECT_NE(out.find(r.says), std::string::npos) << out;
        // The refusal must come before any writing: the entire disk is compared, not just its
        // first sector.
        EXPECT_TRUE(qtest::read_host_file(disk) == disk_bytes_now);
    }
    // Status 2 marks a wrong command line, against 1 for a disk that is refused. The table has
    // four entries, so 5 can never name one.
    EXPECT_EQ(qtest::run_command({zavimg, "mbr", disk, "--active", "5"}, &out), 2) << out;
}

// zavmachine makes a machine of an emulator's disk: the running system on
// one partition and the target on another, shown and checked as such.
TEST_F(PcDisk, ZavmachineMakesShowsAndChecksAMachineOnTwoPartitions) {
    make_pc(Target::empty);
    if (HasFatalFailure()) return;
    const std::string dir = machine.path("pc");
    std::string out;
    // --partition belongs to the disk option just before it, which is how it can appear twice here
    // with different numbers.
    ASSERT_EQ(qtest::run_command({zavmachine, "new", dir, "--system", disk(), "--partition", "1", "--install",
                                  machine.path(zavdemo::install_folder), "--target", disk(), "--partition", "2",
                                  "--program", "C:\\TOOLS\\QUARNDEL.EXE"},
                                 &out),
              0)
        << out;
    const std::string ini = qtest::read_host_file(dir + "/machine.ini");
    // The disk is named relative to the new machine's folder, one level up from pc. The target
    // becomes removable drive A: and the running system the fixed drive C:.
    EXPECT_NE(ini.find("[drive A]\nremovable = yes\nmedium    = ../pc.img\npartition = 2\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[drive C]\nmedium = ../pc.img\npartition = 1\n"), std::string::npos) << ini;

    const std::string before = qtest::read_host_file(disk());
    ASSERT_EQ(qtest::run_command({zavmachine, "show", "--machine", dir + "/machine.ini"}, &out), 0) << out;
    EXPECT_NE(out.find("A: removable, partition 2 of image ../pc.img, empty, label OLDDATA"), std::string::npos) << out;
    EXPECT_NE(out.find("C: fixed, partition 1 of image ../pc.img, holds files, label ZAVSYS"), std::string::npos) << out;
    // The exit status of check is not looked at; only its line about the target and the unchanged
    // disk are.
    qtest::run_command({zavmachine, "check", "--machine", dir + "/machine.ini", "SOURCE=D:\\INSTALL", "TYPE=VTS"}, &out);
    EXPECT_NE(out.find("target A: partition 2, empty (the run uses it as it is)"), std::string::npos) << out;
    EXPECT_TRUE(qtest::read_host_file(disk()) == before) << "show or check wrote to the disk";

    struct Bad {
        std::vector<std::string> args;
        const char* says;
    };
    // One row for each way to misuse --partition: before any disk, out of range, given twice,
    // pointing at an empty entry, and for a target image that has not been made yet. The first row
    // shows that its place among the arguments counts.
    const Bad bad[] = {
        {{"--partition", "1", "--system", disk()}, "--partition follows --system, --target or --hard-disk"},
        {{"--system", disk(), "--partition", "5"}, "--partition is 1 to 4"},
        {{"--system", disk(), "--partition", "1", "--partition", "2"}, "--partition given twice"},
        {{"--system", disk(), "--partition", "3"}, "partition 3: the entry is empty"},
        {{"--system", disk(), "--partition", "1", "--target", machine.path("none.img"), "--partition", "2"},
         "a partition's disk must exist"},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> argv{zavmachine, "new", machine.path("bad")};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        EXPECT_EQ(qtest::run_command(argv, &out), 2) << out;
        EXPECT_NE(out.find(b.says), std::string::npos) << out;
    }
}

// The same disk behind a loop device the test attaches whole: the drive
// names the device with partition = 2, and partition 1 keeps every byte.
TEST_F(PcDisk, APartitionOfALoopDeviceIsADriveAndTheOtherPartitionKeepsItsBytes) {
    if (std::string why = qtest::LoopDevice::unavailable(); !why.empty()) GTEST_SKIP() << why;
    make_pc(Target::blank);
    if (HasFatalFailure()) return;
    // The image has to exist before it can be attached, so this follows make_pc. Not being able to
    // attach one is a limit of the host and skips the test.
    qtest::LoopDevice loop(disk());
    if (!loop.attached()) GTEST_SKIP() << "no loop device could be attached here: " << loop.error();
    // E: now names the device while C: still names the image file, so the two drives reach one
    // disk by different ways.
    name_in_drive_e(loop.path());
    if (HasFatalFailure()) return;
    const std::string before = outside_target();
    qtest::RunResult r = run({"TYPE=VTS", "SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n");
    // Compared through the image file behind the device, partition 1 and the partition table
    // included.
    EXPECT_TRUE(outside_target() == before) << "the run wrote outside partition 2";
    ASSERT_EQ(r.exit_code, 0) << screen_text(r);
    expect_target_judged_clean();
}

}  // namespace
