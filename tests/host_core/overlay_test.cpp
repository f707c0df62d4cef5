// A check's overlays: what a run writes is seen by the run as if it were
// written, and nothing of it reaches the folders and images below.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "host_machine.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/media/drives.h"
#include "platform/host/media/fat/sector_device.h"
#include "platform/host/media/medium.h"
#include "platform/host/services/text.h"
#include "platform/zav.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace zavhost;

namespace {

// Holds overlays to a plain standard: a run on one gives the same answers as a run on the real
// thing, and what lies below keeps its bytes. The folder test sends one ordered table of steps to
// an overlay and to a directly opened twin, comparing return codes and whole trees after each
// step. The device test does the same with raw bytes against a model vector. The machine tests
// start a whole machine in overlay mode and work through the system calls. Snapshots of the host
// folder are taken before anything is opened and compared at the end.
MediumPath P(const std::string& text) { return zavhost::split_words(text, "\\"); }

// Every file and folder under a host folder with its bytes: the folder as
// a test compares it before and after.
std::map<std::string, std::string> host_tree(const std::string& root) {
    // The map sorts by relative path, so the order in which the iterator meets the entries does
    // not matter. A directory gets an entry of its own, so even an empty one that appears or
    // vanishes makes two trees differ.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        tree[name] = entry.is_directory() ? "<dir>" : qtest::read_host_file(entry.path().string());
    }
    return tree;
}

// The whole tree as a medium shows it: names, kinds, sizes, attributes and
// the bytes of each file.
void medium_tree(Medium& m, const MediumPath& dir, std::map<std::string, std::string>* tree) {
    // ASSERT_ macros return from the function they stand in and need it to be void, so the tree
    // goes out through the pointer and the recursion adds to the same map.
    std::vector<EntryInfo> entries;
    ASSERT_EQ(m.list(dir, &entries), rc_ok);
    for (const EntryInfo& e : entries) {
        MediumPath path = dir;
        path.push_back(e.name);
        std::string key;
        // Each part gets a backslash in front, so {"ZAV", "DLL"} becomes \ZAV\DLL.
        for (const auto& part : path) key += "\\" + part;
        // Attributes and size are written in decimal: a five-byte file "hello" with attributes
        // 0x21 gives "33 5 hello". A directory's value ends after the size.
        std::string value = std::to_string(e.attributes) + " " + std::to_string(e.size);
        if (e.directory) {
            medium_tree(m, path, tree);
        } else {
            std::unique_ptr<OpenFile> file;
            ASSERT_EQ(m.open_file(path, OpenMode::read, &file), rc_ok) << key;
            // The buffer has the size the listing gave, and only the bytes really read are kept
            // below. A short read thus shows as missing text, not as trailing zeros.
            std::string bytes(e.size, '\0');
            std::size_t actual = 0;
            ASSERT_EQ(file->read(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), &actual), rc_ok);
            value += " " + bytes.substr(0, actual);
        }
        (*tree)[key] = value;
    }
}

// When the open fails there is no file to close, so its code is returned at once. After that the
// file is closed even if the write failed, and the write's code goes before the close's, so the
// first failure is the one reported.
ReturnCode write_file(Medium& m, const std::string& path, const std::string& bytes) {
    std::unique_ptr<OpenFile> file;
    ReturnCode rc = m.open_file(P(path), OpenMode::write_truncate, &file);
    if (rc != rc_ok) return rc;
    rc = file->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ReturnCode closed = file->close();
    return rc != rc_ok ? rc : closed;
}

// The last file lies in a lower-case folder, while the tests name it TOOLS\QUARNDEL.EXE, so
// lookups have to cross the case of the host's names. It is the only file there, so deleting it
// leaves the folder empty.
void fill_system(const std::string& root) {
    qtest::write_host_file(root + "/CONFIG.SYS", "DEVICE=X\r\n");
    qtest::write_host_file(root + "/ZAV/CMD.EXE", std::string(3000, 'c'));
    qtest::write_host_file(root + "/ZAV/DLL/A.DLL", "a");
    qtest::write_host_file(root + "/tools/quarndel.exe", "q");
}

// One step of a run, applied to a medium; its return code.
using Step = ReturnCode (*)(Medium&);
struct NamedStep {
    const char* what;
    // A plain function pointer: the lambdas in the table can capture nothing and work only on the
    // medium they are handed, which lets one step run on both mediums.
    Step step;
};

// The order matters, since each step works on what the earlier ones left. CMD.EXE is deleted,
// deleted again while gone, then written anew with 5 bytes in place of 3000. No expected codes
// stand here, because the directly opened folder supplies them; a step meant to fail must fail
// alike on both.
const NamedStep steps[] = {
    {"make a directory", [](Medium& m) { return m.make_dir(P("NEW")); }},
    {"make one inside it", [](Medium& m) { return m.make_dir(P("NEW\\SUB")); }},
    {"make one that is there", [](Medium& m) { return m.make_dir(P("ZAV")); }},
    {"make one in a missing directory", [](Medium& m) { return m.make_dir(P("NONE\\SUB")); }},
    {"write a new file", [](Medium& m) { return write_file(m, "NEW\\A.TXT", "hello"); }},
    {"write into a missing directory", [](Medium& m) { return write_file(m, "NONE\\A.TXT", "x"); }},
    {"write over a file below", [](Medium& m) { return write_file(m, "CONFIG.SYS", "REM new\r\n"); }},
    {"write over a directory", [](Medium& m) { return write_file(m, "ZAV", "x"); }},
    {"delete a file below", [](Medium& m) { return m.delete_file(P("ZAV\\CMD.EXE")); }},
    {"delete it again", [](Medium& m) { return m.delete_file(P("ZAV\\CMD.EXE")); }},
    {"delete a directory as a file", [](Medium& m) { return m.delete_file(P("ZAV")); }},
    {"write the deleted file anew", [](Medium& m) { return write_file(m, "ZAV\\CMD.EXE", "small"); }},
    {"set attributes below", [](Medium& m) { return m.set_attributes(P("ZAV\\DLL\\A.DLL"), 0x07); }},
    {"set attributes on a new file", [](Medium& m) { return m.set_attributes(P("NEW\\A.TXT"), 0x21); }},
    {"set attributes of a directory", [](Medium& m) { return m.set_attributes(P("ZAV\\DLL"), 0x02); }},
    {"remove a full directory", [](Medium& m) { return m.remove_dir(P("NEW")); }},
    {"remove an empty new one", [](Medium& m) { return m.remove_dir(P("NEW\\SUB")); }},
    {"remove a file as a directory", [](Medium& m) { return m.remove_dir(P("CONFIG.SYS")); }},
    {"delete the only file below", [](Medium& m) { return m.delete_file(P("TOOLS\\QUARNDEL.EXE")); }},
    {"remove the emptied directory", [](Medium& m) { return m.remove_dir(P("TOOLS")); }},
    {"make it again", [](Medium& m) { return m.make_dir(P("TOOLS")); }},
    {"a stat below a removed file", [](Medium& m) {
         // By now TOOLS has been emptied, removed and made again, while the folder below still has
         // the file. The old file must not show through the new directory. Only the return code is
         // compared, so info is dropped.
         EntryInfo info;
         return m.stat(P("TOOLS\\QUARNDEL.EXE"), &info);
     }},
    {"a stat through a file", [](Medium& m) {
         EntryInfo info;
         return m.stat(P("CONFIG.SYS\\X"), &info);
     }},
};

TEST(FolderOverlay, AnswersEveryStepAsTheFolderItselfWouldAndLeavesTheFolderAlone) {
    qtest::ScratchDir scratch("overlay");
    const std::string below = scratch.path("below"), real = scratch.path("real");
    fill_system(below);
    fill_system(real);
    // Taken after the folder is filled and before a medium is opened on it, so anything the
    // overlay lets through shows as a difference.
    const auto before = host_tree(below);

    std::unique_ptr<Medium> folder, direct;
    ASSERT_EQ(open_directory_medium(below, "ZAVSYS", true, &folder), rc_ok);
    // The overlay takes ownership of the folder's medium; folder is empty from here on.
    std::unique_ptr<Medium> overlay = make_overlay_medium(std::move(folder), false);
    ASSERT_EQ(open_directory_medium(real, "ZAVSYS", false, &direct), rc_ok);

    for (const NamedStep& s : steps) {
        EXPECT_EQ(s.step(*overlay), s.step(*direct)) << s.what;
        // Both trees are gathered afresh after each step, so a difference is reported with the
        // first step that caused it.
        std::map<std::string, std::string> seen, wanted;
        medium_tree(*overlay, {}, &seen);
        medium_tree(*direct, {}, &wanted);
        EXPECT_EQ(seen, wanted) << "after: " << s.what;
    }
    EXPECT_EQ(host_tree(below), before);
}

TEST(FolderOverlay, KeepsTheProtectionItWasGivenAndTheLabel) {
    qtest::ScratchDir scratch("overlay");
    fill_system(scratch.path("below"));
    std::unique_ptr<Medium> folder;
    ASSERT_EQ(open_directory_medium(scratch.path("below"), "ZAVSYS", true, &folder), rc_ok);
    std::unique_ptr<Medium> overlay = make_overlay_medium(std::move(folder), true);
    EXPECT_EQ(overlay->make_dir(P("NEW")), rc_write_protected);
    EXPECT_EQ(write_file(*overlay, "A.TXT", "x"), rc_write_protected);
    std::string label;
    EXPECT_EQ(overlay->query_label(&label), rc_ok);
    EXPECT_EQ(label, "ZAVSYS");
    // The same overlay now takes changes: protection is a switch on it and not fixed when it is
    // made.
    overlay->set_write_protected(false);
    // The label is given in lower case and reads back in upper case.
    EXPECT_EQ(overlay->set_label("other"), rc_ok);
    EXPECT_EQ(overlay->query_label(&label), rc_ok);
    EXPECT_EQ(label, "OTHER");
}

TEST(DeviceOverlay, ReadsBelowUntilWrittenAndKeepsTheWritesToItself) {
    // An odd size, so that the last page is a short one.
    std::vector<std::uint8_t> bytes(3 * 4096 + 700);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto below = std::make_shared<fat::MemoryDevice>(bytes, bytes.size(), true);
    fat::OverlayDevice overlay(below);
    ASSERT_EQ(overlay.size(), bytes.size());
    EXPECT_FALSE(overlay.read_only());

    const std::uint8_t mark[6] = {1, 2, 3, 4, 5, 6};
    // The write at 4093 covers 4093 to 4098, three bytes on each side of the boundary at 4096. The
    // last one starts at 12982 and ends exactly at the size, 12988.
    const std::uint64_t places[] = {10, 4093, bytes.size() - 6};  // inside, across pages, at the very end
    for (std::uint64_t at : places) ASSERT_EQ(overlay.write(at, mark, sizeof mark), rc_ok) << at;
    std::vector<std::uint8_t> wanted = bytes;
    for (std::uint64_t at : places) std::copy(mark, mark + 6, wanted.begin() + static_cast<std::ptrdiff_t>(at));
    std::vector<std::uint8_t> seen(bytes.size());
    ASSERT_EQ(overlay.read(0, seen.data(), seen.size()), rc_ok);
    EXPECT_EQ(seen, wanted);
    EXPECT_EQ(below->contents(), bytes);
    // Starting at 12986, six bytes would end four past the device's end, and the write is refused.
    EXPECT_EQ(overlay.write(bytes.size() - 2, mark, sizeof mark), rc_sector_not_found);
}

TEST(OverlayMachine, ARunOnItWritesNothingToTheMachinesFiles) {
    hosttest::HostMachine m;
    fill_system(m.path("system"));
    m.make_image("a.img", 1440, "OLD");
    m.make_image("e.img", 1440, "DATA");
    qtest::MachineSpec spec;
    spec.drives = {hosttest::drive('A', "a.img"), hosttest::system_drive(), hosttest::drive('E', "e.img")};
    m.write_machine(spec);
    // Taken once the images and the machine's file are written, so their bytes are part of the
    // comparison too.
    const auto before = host_tree(m.dir());
    std::string error;
    ASSERT_TRUE(start_machine(m.path("machine.ini"), &error, MediaMode::overlay)) << error;

    ASSERT_EQ(sys_make_dir("A:\\ZAV"), rc_ok);
    ASSERT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", "A:\\ZAV", copy_replace), rc_ok);
    ASSERT_EQ(sys_copy_file("C:\\CONFIG.SYS", "E:\\", copy_replace), rc_ok);
    ASSERT_EQ(sys_make_dir("C:\\TOOLS\\STAGE"), rc_ok);
    ASSERT_EQ(sys_copy_file("E:\\CONFIG.SYS", "C:\\TOOLS\\STAGE", copy_replace), rc_ok);
    ASSERT_EQ(sys_set_file_attributes("C:\\CONFIG.SYS", 0x07), rc_ok);
    ASSERT_EQ(sys_delete_file("C:\\ZAV\\DLL\\A.DLL"), rc_ok);
    std::shared_ptr<Medium> a = drive_medium('A');
    // Formatting comes after A: was given a directory and a file, so the overlay has to replace
    // its own earlier writes as well as the image's contents.
    ASSERT_EQ(a->format("NEW"), rc_ok);
    ASSERT_EQ(sys_copy_file("C:\\TOOLS\\STAGE\\CONFIG.SYS", "A:\\", copy_replace), rc_ok);

    // The run sees all it did.
    EXPECT_EQ(hosttest::read_zav_file("A:\\CONFIG.SYS"), "DEVICE=X\r\n");
    // The helper answers with this text when a file does not open, which here means that the
    // deletion is seen.
    EXPECT_EQ(hosttest::read_zav_file("C:\\ZAV\\DLL\\A.DLL"), "(cannot open)");
    std::uint16_t bits = 0;
    EXPECT_EQ(sys_query_file_attributes("C:\\CONFIG.SYS", &bits), rc_ok);
    EXPECT_EQ(bits, 0x07);
    std::string label;
    EXPECT_EQ(a->query_label(&label), rc_ok);
    EXPECT_EQ(label, "NEW");
    // The machine is stopped before the folder is compared, so writes made while stopping would be
    // caught as well.
    stop_machine();
    EXPECT_EQ(host_tree(m.dir()), before);
}

TEST(OverlayMachine, AProtectedTargetIsWrittenOnceLiftedAndKeepsItsFacts) {
    hosttest::HostMachine m;
    fill_system(m.path("system"));
    m.make_image("a.img", 1440, "OLD");
    qtest::DriveSpec a = hosttest::drive('A', "a.img");
    a.read_only = "yes";
    qtest::MachineSpec spec;
    spec.drives = {a, hosttest::system_drive()};
    m.write_machine(spec);
    std::string error;
    ASSERT_TRUE(start_machine(m.path("machine.ini"), &error, MediaMode::overlay)) << error;
    EXPECT_EQ(sys_make_dir("A:\\QDL_KAK"), rc_write_protected);
    drive_lift_protection('A');
    EXPECT_EQ(sys_make_dir("A:\\QDL_KAK"), rc_ok);
    DriveFacts facts = drive_facts('A');
    EXPECT_EQ(facts.holds, DriveFacts::Holds::image);
    // Still true although the directory was just made: lifting the protection does not change this
    // fact, so it does not tell whether a write will succeed.
    EXPECT_TRUE(facts.write_protected);
    EXPECT_FALSE(facts.holds_files);
    EXPECT_EQ(facts.state, MediumState::usable);

    // A stand-in diskette goes in lifted as well, and is blank.
    ASSERT_EQ(drive_insert_stand_in('A'), rc_ok);
    // The facts are a copy taken at the time of the call, so they are asked for again after the
    // change.
    facts = drive_facts('A');
    EXPECT_EQ(facts.holds, DriveFacts::Holds::stand_in);
    EXPECT_EQ(facts.state, MediumState::blank);
    EXPECT_FALSE(facts.write_protected);
    EXPECT_EQ(drive_insert_stand_in('C'), rc_access_denied);
    EXPECT_EQ(drive_insert_stand_in('B'), rc_invalid_drive);
}

}  // namespace
