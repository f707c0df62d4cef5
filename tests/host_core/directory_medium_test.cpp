/*
 * Tests how a host folder or a disk image serves as a ZAV drive, with the host file system checked
 * from outside after the calls. The first fixture starts a machine over real folders full of
 * links, drives it through the sys_ calls and then reads the host files to see what was touched.
 * The second opens a folder and an image as mediums directly and copies between them with
 * write_from. The last tests put pipes and device nodes under drive names and use timeouts and
 * inotify to prove that none is waited on or opened. Host files needed at the start must exist
 * before the machine starts.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "host_machine.h"
#include "platform/host/media/medium.h"
#include "platform/host/services/fault.h"
#include "platform/zav.h"

namespace fs = std::filesystem;

namespace {

// C: is the folder "system"; A: the folder "target". Outside both lies a
// secret that no ZAV path may reach.
class DirectoryMediumTest : public ::testing::Test {
protected:
    // The folders and links are laid out first and the machine starts last, so it meets a finished
    // tree. Later changes to the tree then count as changes from outside during a run.
    void SetUp() override {
        m.write_file("secret.txt", "SECRET");
        m.make_dir("secrets");
        m.write_file("secrets/KEY.TXT", "KEY");
        m.write_file("system/config.sys", "DEVICE=X\r\n");
        m.write_file("system/Zav/Cmd.Exe", "interpreter");
        m.make_dir("target");
        // A relative link is resolved from the folder it stands in: from system, "../secret.txt"
        // is the secret beside that folder, and ".." below is the folder holding both drives.
        fs::create_symlink("../secret.txt", m.path("system/LINK.TXT"));
        fs::create_symlink("..", m.path("system/OUT"));
        // An absolute target, unlike the two relative ones above, so both ways of leading out are
        // tried.
        fs::create_symlink(m.path("secrets"), m.path("system/ABS"));
        // This link stays within the folder and is the counterpart to the three others: refusing
        // links altogether would fail the tests that read through it.
        fs::create_symlink("config.sys", m.path("system/INLINK.TXT"));
        qtest::MachineSpec spec;
        spec.drives = {hosttest::drive('A', "target"), hosttest::system_drive()};
        m.start(spec);
    }

    // Gives just the result of a read-only open. A handle that was granted is closed again, so a
    // caller can probe a name without keeping the file open for the steps that follow.
    ReturnCode open_rc(const char* path) {
        FileHandle h = 0;
        ReturnCode rc = sys_open_file(path, open_read_only, &h);
        if (rc == rc_ok) sys_close(h);
        return rc;
    }


    hosttest::HostMachine m;
};

TEST_F(DirectoryMediumTest, NoPathLeadsOutOfTheMediumFolder) {
    struct Attempt {
        const char* source;
        ReturnCode rc;
    };
    // The code expected depends on where the link stands. A link as the last part of the path
    // gives rc_access_denied, and a link used as a folder on the way gives rc_path_not_found.
    // Surplus ".." steps give rc_file_not_found, the result for a plain name that the root of C:
    // does not have.
    const Attempt attempts[] = {
        {"C:\\..\\SECRET.TXT", rc_file_not_found},
        {"C:\\ZAV\\..\\..\\..\\SECRET.TXT", rc_file_not_found},
        {"C:\\LINK.TXT", rc_access_denied},
        {"C:\\OUT\\SECRET.TXT", rc_path_not_found},
        {"C:\\ABS\\KEY.TXT", rc_path_not_found},
        {"C:\\OUT\\SECRETS\\KEY.TXT", rc_path_not_found},
    };
    for (const Attempt& a : attempts) {
        // The copy must give the exact code. The open and the query below need only fail, as they
        // are further ways to the same file.
        EXPECT_EQ(sys_copy_file(a.source, "A:\\", copy_replace), a.rc) << a.source;
        FileHandle h = 0;
        EXPECT_NE(sys_open_file(a.source, open_read_only, &h), rc_ok) << a.source;
        std::uint16_t bits = 0;
        EXPECT_NE(sys_query_file_attributes(a.source, &bits), rc_ok) << a.source;
    }
    EXPECT_TRUE(fs::is_empty(m.path("target")));
}

// Each call that could create, change or remove something is aimed at a link that leads out.
// Checking the codes is not enough, so the end of the test reads the outside files themselves.
TEST_F(DirectoryMediumTest, NothingOutsideIsWrittenOrRemovedThroughLinks) {
    FileHandle h = 0;
    EXPECT_EQ(sys_open_file("C:\\LINK.TXT", open_write_only | open_create | open_truncate, &h), rc_access_denied);
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "C:\\LINK.TXT", copy_replace), rc_access_denied);
    EXPECT_EQ(sys_delete_file("C:\\OUT\\SECRET.TXT"), rc_path_not_found);
    EXPECT_EQ(sys_delete_file("C:\\ABS\\KEY.TXT"), rc_path_not_found);
    EXPECT_EQ(sys_make_dir("C:\\OUT\\NEWDIR"), rc_path_not_found);
    // The same link gives two codes. Here OUT is itself the target folder and is denied, while in
    // the next line it is a folder on the way to a name, and the path is not found.
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "C:\\OUT\\", copy_replace), rc_access_denied);
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "C:\\OUT\\CONFIG.SYS", copy_replace), rc_path_not_found);
    EXPECT_EQ(sys_set_file_attributes("C:\\LINK.TXT", attribute_read_only), rc_access_denied);
    EXPECT_EQ(m.read_file("secret.txt"), "SECRET");
    EXPECT_EQ(m.read_file("secrets/KEY.TXT"), "KEY");
    // OUT points at the folder above system, so a directory or copy that slipped through would
    // show up there, which is where these two names are looked for.
    EXPECT_FALSE(m.exists("NEWDIR"));
    EXPECT_FALSE(m.exists("CONFIG.SYS"));
}

TEST_F(DirectoryMediumTest, LinksInsideTheFolderAreFollowed) {
    EXPECT_EQ(hosttest::read_zav_file("C:\\INLINK.TXT"), "DEVICE=X\r\n");
}

// A file replaced is a new file renamed over the name: a link under the
// name, hard or symbolic, is replaced and not followed, and a file with
// other names keeps its bytes under them. Reading through either stays.
TEST_F(DirectoryMediumTest, ReplacingANameNeverWritesThroughIt) {
    m.write_file("system/NEW.SYS", "the new bytes");
    // After this, HARD.TXT and secret.txt are two names of one host file. Nothing in the path
    // tells that, so writing HARD.TXT in place would change the secret, and only a new file put
    // under the name leaves it alone.
    ASSERT_EQ(::link(m.path("secret.txt").c_str(), m.path("system/HARD.TXT").c_str()), 0);
    ::chmod(m.path("system/config.sys").c_str(), 0640);
    EXPECT_EQ(hosttest::read_zav_file("C:\\HARD.TXT"), "SECRET") << "a hard-linked file is read";
    EXPECT_EQ(sys_copy_file("C:\\NEW.SYS", "C:\\HARD.TXT", copy_replace), rc_ok);
    EXPECT_EQ(sys_copy_file("C:\\NEW.SYS", "C:\\INLINK.TXT", copy_replace), rc_ok);
    EXPECT_EQ(m.read_file("secret.txt"), "SECRET") << "written through a hard link";
    EXPECT_EQ(m.read_file("system/config.sys"), "DEVICE=X\r\n") << "written through a symbolic link";
    EXPECT_EQ(m.read_file("system/HARD.TXT"), "the new bytes");
    EXPECT_EQ(m.read_file("system/INLINK.TXT"), "the new bytes");
    EXPECT_FALSE(fs::is_symlink(m.path("system/INLINK.TXT")));
    // The name keeps its host spelling and its mode.
    EXPECT_EQ(sys_copy_file("C:\\NEW.SYS", "C:\\CONFIG.SYS", copy_replace), rc_ok);
    EXPECT_EQ(m.read_file("system/config.sys"), "the new bytes");
    // The mode set above was 0640, that is read and write for the owner and read for the group. A
    // new file renamed over the name would otherwise carry its own mode, so the old one has to be
    // carried over.
    EXPECT_EQ(fs::status(m.path("system/config.sys")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Nothing of the new files stays beside the names.
    for (const auto& e : fs::directory_iterator(m.path("system")))
        EXPECT_NE(e.path().filename().string().rfind(".zav", 0), 0u) << e.path();
}

// A copy that fails on the way leaves the file it would have replaced as
// it was, and nothing of itself.
TEST_F(DirectoryMediumTest, AFailedReplacementLeavesTheOldFile) {
    m.write_file("system/BIG.SYS", std::string(100000, 'b'));
    std::string error;
    // The 112 at the end of the fault text is the code the copy must return below. An assertion is
    // used because without the fault the copy would succeed and the rest would say nothing about
    // failure.
    ASSERT_TRUE(zavhost::fault_configure("piece:2:112", &error)) << error;
    EXPECT_EQ(sys_copy_file("C:\\BIG.SYS", "C:\\CONFIG.SYS", copy_replace), 112);
    ASSERT_TRUE(zavhost::fault_configure("", &error)) << error;
    EXPECT_EQ(m.read_file("system/config.sys"), "DEVICE=X\r\n");
    // Searching backwards from position 0 can match only at index 0, so this rejects names that
    // begin with ".zav" and lets through those that merely contain it.
    for (const auto& e : fs::directory_iterator(m.path("system")))
        EXPECT_NE(e.path().filename().string().rfind(".zav", 0), 0u) << e.path();
}

TEST_F(DirectoryMediumTest, NamesAreFoundWithoutRegardToCaseAndCreatedInUpperCase) {
    // A path without a drive letter is looked up on the current drive, which here is C:, as the
    // text of its config.sys shows.
    EXPECT_EQ(hosttest::read_zav_file("\\CONFIG.SYS"), "DEVICE=X\r\n");
    EXPECT_EQ(hosttest::read_zav_file("c:\\zav\\cmd.exe"), "interpreter");
    ASSERT_EQ(sys_make_dir("A:\\zav"), rc_ok);
    // The target is an existing directory, so the copy goes into it under the source's last name.
    // The host file must be ZAV/CMD.EXE in capitals, although the directory was asked for as "zav"
    // and the source is stored as Cmd.Exe.
    ASSERT_EQ(sys_copy_file("\\ZAV\\CMD.EXE", "a:\\Zav", 0), rc_ok);
    EXPECT_EQ(m.read_file("target/ZAV/CMD.EXE"), "interpreter");
    EXPECT_EQ(sys_make_dir("A:\\ZAV"), rc_access_denied) << "an existing directory, of any case";
    // Writing an existing file of another case replaces it, with no second file.
    FileHandle h = 0;
    ASSERT_EQ(sys_open_file("C:\\CONFIG.SYS", open_write_only | open_create | open_truncate, &h), rc_ok);
    std::uint16_t actual = 0;
    ASSERT_EQ(sys_write(h, "NEW", 3, &actual), rc_ok);
    ASSERT_EQ(sys_close(h), rc_ok);
    EXPECT_EQ(m.read_file("system/config.sys"), "NEW");
    int named = 0;
    // Both spellings are counted: 1 means the old file was reused or replaced, 2 would mean that a
    // second file was made beside it.
    for (const auto& entry : fs::directory_iterator(m.path("system"))) named += entry.path().filename() == "config.sys" || entry.path().filename() == "CONFIG.SYS";
    EXPECT_EQ(named, 1);
}

TEST_F(DirectoryMediumTest, AttributesRoundTripAndDoNotStopCopying) {
    ASSERT_EQ(sys_set_file_attributes("C:\\CONFIG.SYS", attribute_read_only | attribute_hidden | attribute_system), rc_ok);
    std::uint16_t bits = 0;
    ASSERT_EQ(sys_query_file_attributes("C:\\CONFIG.SYS", &bits), rc_ok);
    EXPECT_EQ(bits, attribute_read_only | attribute_hidden | attribute_system);
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "A:\\", 0), rc_ok);
    EXPECT_EQ(m.read_file("target/CONFIG.SYS"), "DEVICE=X\r\n");
    // The copy above only read the file, so the read-only bit did not matter there. Deleting is
    // what it forbids.
    EXPECT_EQ(sys_delete_file("C:\\CONFIG.SYS"), rc_access_denied) << "read-only";
    // The label and directory bits never stick to a file.
    ASSERT_EQ(sys_set_file_attributes("C:\\CONFIG.SYS", 15), rc_ok);
    ASSERT_EQ(sys_query_file_attributes("C:\\CONFIG.SYS", &bits), rc_ok);
    EXPECT_EQ(bits, 7);
    // Setting attributes replaces the whole set and works on a read-only file. 15 was read back as
    // 7, and 8 alone is read back as 0. That also clears read-only, which is why the delete below
    // now succeeds.
    ASSERT_EQ(sys_set_file_attributes("C:\\CONFIG.SYS", 8), rc_ok);
    ASSERT_EQ(sys_query_file_attributes("C:\\CONFIG.SYS", &bits), rc_ok);
    EXPECT_EQ(bits, 0);
    EXPECT_EQ(sys_delete_file("C:\\CONFIG.SYS"), rc_ok);
    EXPECT_FALSE(m.exists("system/config.sys"));
    ASSERT_EQ(sys_query_file_attributes("C:\\ZAV", &bits), rc_ok);
    EXPECT_EQ(bits, attribute_directory);
}

TEST_F(DirectoryMediumTest, ALabelFromTheMachineFileThatSetLabelChanges) {
    VolumeLabelRecord record{};
    // Drive 3 is C:, counting from 1 for A:. The text is compared as a C string from its offset in
    // the record, so it must end in a zero byte.
    ASSERT_EQ(sys_query_volume_label(3, &record), rc_ok);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.bytes + volume_label_text_offset), "ZAVSYS");
    const std::uint8_t empty[2] = {0, 0};
    ASSERT_EQ(sys_set_volume_label(3, empty, 2), rc_ok);
    ASSERT_EQ(sys_query_volume_label(3, &record), rc_ok);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.bytes + volume_label_text_offset), "");
}


// The host keeps what it has seen of each folder for the run; whatever
// changes there from outside must still be found as a fresh look finds it.
TEST_F(DirectoryMediumTest, ChangesMadeFromOutsideDuringARunAreSeen) {
    // These first reads matter: they let the host learn both folders before anything changes.
    // Without them the later lookups would be first looks and would prove nothing about stale
    // knowledge.
    ASSERT_EQ(hosttest::read_zav_file("C:\\CONFIG.SYS"), "DEVICE=X\r\n");
    ASSERT_EQ(hosttest::read_zav_file("C:\\ZAV\\CMD.EXE"), "interpreter");

    // The host name is in lower case, so NEW.DLL does not match it exactly, and it is found only
    // if the folder is looked through anew.
    m.write_file("system/Zav/new.dll", "added");
    EXPECT_EQ(hosttest::read_zav_file("C:\\ZAV\\NEW.DLL"), "added") << "a name of other case added after the folder was read";

    fs::remove(m.path("system/config.sys"));
    m.write_file("system/Config.Sys", "REPLACED");
    EXPECT_EQ(hosttest::read_zav_file("C:\\CONFIG.SYS"), "REPLACED") << "a file replaced by one of other case";

    fs::remove(m.path("system/Zav/Cmd.Exe"));
    EXPECT_EQ(open_rc("C:\\ZAV\\CMD.EXE"), rc_file_not_found);
    EXPECT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", "A:\\", 0), rc_file_not_found);

    fs::rename(m.path("system/Zav"), m.path("system/Old"));
    // A missing folder and a missing file are told apart: the path is not found here, whereas the
    // deleted Cmd.Exe above gave rc_file_not_found.
    EXPECT_EQ(open_rc("C:\\ZAV\\NEW.DLL"), rc_path_not_found) << "a folder moved away";
    EXPECT_EQ(hosttest::read_zav_file("C:\\OLD\\NEW.DLL"), "added");
}

// Both entries are read while genuine and then swapped for links that lead out, one in a folder's
// place and one in a file's. What the host remembers of them must not stand in for a new check.
TEST_F(DirectoryMediumTest, ALinkPutInPlaceOfAKnownEntryLeadsNowhereOutside) {
    ASSERT_EQ(hosttest::read_zav_file("C:\\CONFIG.SYS"), "DEVICE=X\r\n");
    ASSERT_EQ(hosttest::read_zav_file("C:\\ZAV\\CMD.EXE"), "interpreter");
    fs::rename(m.path("system/Zav"), m.path("Zav.away"));
    fs::create_symlink(m.path("secrets"), m.path("system/Zav"));
    fs::remove(m.path("system/config.sys"));
    fs::create_symlink("../secret.txt", m.path("system/config.sys"));

    EXPECT_EQ(open_rc("C:\\ZAV\\KEY.TXT"), rc_path_not_found);
    // The real folder still exists as Zav.away with Cmd.Exe in it. A host that went on using the
    // folder it had found earlier would still reach the file and return rc_ok.
    EXPECT_EQ(open_rc("C:\\ZAV\\CMD.EXE"), rc_path_not_found);
    EXPECT_EQ(sys_copy_file("C:\\ZAV\\KEY.TXT", "A:\\", copy_replace), rc_path_not_found);
    EXPECT_EQ(open_rc("C:\\CONFIG.SYS"), rc_access_denied);
    EXPECT_EQ(sys_copy_file("C:\\CONFIG.SYS", "A:\\", copy_replace), rc_access_denied);
    FileHandle h = 0;
    EXPECT_EQ(sys_open_file("C:\\CONFIG.SYS", open_write_only | open_create | open_truncate, &h), rc_access_denied);
    EXPECT_EQ(sys_delete_file("C:\\ZAV\\KEY.TXT"), rc_path_not_found);
    EXPECT_TRUE(fs::is_empty(m.path("target")));
    EXPECT_EQ(m.read_file("secret.txt"), "SECRET");
    EXPECT_EQ(m.read_file("secrets/KEY.TXT"), "KEY");
}

TEST_F(DirectoryMediumTest, WhatTheHostMakesAndRemovesIsFoundAtOnce) {
    ASSERT_EQ(sys_make_dir("A:\\ZAV"), rc_ok);
    ASSERT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", "A:\\ZAV", 0), rc_ok);
    EXPECT_EQ(hosttest::read_zav_file("A:\\ZAV\\CMD.EXE"), "interpreter");
    // The mode is 0, without copy_replace, so this also proves that the copy just made is known to
    // the host.
    EXPECT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", "A:\\ZAV", 0), rc_access_denied) << "exists now, no replace";

    ASSERT_EQ(sys_delete_file("A:\\ZAV\\CMD.EXE"), rc_ok);
    EXPECT_EQ(open_rc("A:\\ZAV\\CMD.EXE"), rc_file_not_found);
    EXPECT_EQ(sys_remove_dir("A:\\ZAV"), rc_ok);
    // With the directory gone, A:\ZAV is not taken as the name of a new file. The copy fails, and
    // works again once the directory is made anew.
    EXPECT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", "A:\\ZAV", 0), rc_path_not_found);
    ASSERT_EQ(sys_make_dir("A:\\ZAV"), rc_ok);
    EXPECT_EQ(sys_copy_file("C:\\ZAV\\CMD.EXE", "A:\\ZAV", 0), rc_ok);
    EXPECT_EQ(hosttest::read_zav_file("A:\\ZAV\\CMD.EXE"), "interpreter");

    // A file of lower-case name deleted by the host; the one it then makes
    // is new, in upper case.
    m.write_file("target/readme.txt", "old");
    ASSERT_EQ(hosttest::read_zav_file("A:\\README.TXT"), "old");
    ASSERT_EQ(sys_delete_file("A:\\README.TXT"), rc_ok);
    EXPECT_EQ(open_rc("A:\\README.TXT"), rc_file_not_found);
    ASSERT_EQ(hosttest::write_zav_file("A:\\README.TXT", "DEVICE=X\r\n"), rc_ok);
    EXPECT_EQ(m.read_file("target/README.TXT"), "DEVICE=X\r\n");
    // Had the host remembered the old spelling after the delete, it would have written readme.txt
    // again. The two checks together allow just the upper-case name.
    EXPECT_FALSE(m.exists("target/readme.txt"));
}

// Folders of thousands of names in other case than the host keeps: more
// than the listings may hold together, looked into by turns. Every name is
// found, and what changes outside meanwhile is seen.
TEST_F(DirectoryMediumTest, ThousandsOfNamesInOtherCaseAreFoundByTurnsAndKeptUpToDate) {
    constexpr int names = 8500;  // two folders of them: more than the listings hold together
    auto name = [](const char* stem, int i) {
        // The longest text made here is of the form "a8499.dll", nine characters and the ending
        // zero, so sixteen bytes are enough.
        char text[16];
        std::snprintf(text, sizeof text, "%s%04d.dll", stem, i);
        return std::string(text);
    };
    for (int i = 0; i < names; ++i) {
        m.write_file("system/Zav/" + name("a", i), "a" + std::to_string(i));
        m.write_file("system/Lib/" + name("b", i), "b" + std::to_string(i));
    }
    auto upper = [](std::string text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    // A step of 97 gives 88 rounds, from 0 to 8439. Each round goes from Zav to Lib to the root,
    // so the folders compete for the room the listings have.
    for (int i = 0; i < names; i += 97) {
        EXPECT_EQ(hosttest::read_zav_file(("C:\\ZAV\\" + upper(name("a", i))).c_str()), "a" + std::to_string(i)) << i;
        EXPECT_EQ(hosttest::read_zav_file(("C:\\LIB\\" + upper(name("b", i))).c_str()), "b" + std::to_string(i)) << i;
        EXPECT_EQ(hosttest::read_zav_file("C:\\CONFIG.SYS"), "DEVICE=X\r\n");
    }
    m.write_file("system/Zav/late.dll", "late");
    // Numbers 7 and 14 are no multiples of 97, so the loop did not open them. What the host knows
    // of them can come only from reading the folders as a whole.
    fs::remove(m.path("system/Zav/" + name("a", 7)));
    fs::remove(m.path("system/Lib/" + name("b", 14)));
    // The lower-case file is gone and the exact upper-case one has taken its place, so the lookup
    // must yield the new text and not "b14".
    m.write_file("system/Lib/" + upper(name("b", 14)), "exact");
    EXPECT_EQ(hosttest::read_zav_file("C:\\ZAV\\LATE.DLL"), "late");
    EXPECT_EQ(open_rc(("C:\\ZAV\\" + upper(name("a", 7))).c_str()), rc_file_not_found);
    EXPECT_EQ(hosttest::read_zav_file(("C:\\LIB\\" + upper(name("b", 14))).c_str()), "exact");
    // The last name, 8499, was not opened by the loop either. It shows that a large folder is
    // covered to its end.
    EXPECT_EQ(hosttest::read_zav_file(("C:\\ZAV\\" + upper(name("a", names - 1))).c_str()), "a" + std::to_string(names - 1));
}

// A listing names each entry once, as a lookup finds it: the exact
// upper-case name before one of other case; nothing a link leads out to.
TEST_F(DirectoryMediumTest, AListingShowsWhatALookupFinds) {
    m.write_file("system/Zav/Dup.Txt", "other case");
    m.write_file("system/Zav/DUP.TXT", "exact");
    std::unique_ptr<zavhost::Medium> medium;
    // The folder is opened as a medium of its own, since list and stat are called on it directly
    // and not through the machine.
    ASSERT_EQ(zavhost::open_directory_medium(m.path("system"), "SYS", false, &medium), rc_ok);
    // The second pass asks for the same after the first has had its answers, so a remembered
    // listing must equal a fresh one. The vector is used again for the root, so list must replace
    // what it holds and not add to it.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<zavhost::EntryInfo> entries;
        ASSERT_EQ(medium->list({"ZAV"}, &entries), rc_ok);
        std::map<std::string, std::uint32_t> sizes;
        // The insertion reports false when the name is already in the map, which catches an entry
        // listed twice.
        for (const auto& e : entries) EXPECT_TRUE(sizes.emplace(e.name, e.size).second) << e.name << " twice";
        // The sizes tell which file was chosen: "interpreter" has 11 bytes and "exact" has 5,
        // while the Dup.Txt of other case would give 10.
        EXPECT_EQ(sizes, (std::map<std::string, std::uint32_t>{{"CMD.EXE", 11}, {"DUP.TXT", 5}}));
        zavhost::EntryInfo info;
        ASSERT_EQ(medium->stat({"ZAV", "DUP.TXT"}, &info), rc_ok);
        EXPECT_EQ(info.size, 5u);

        ASSERT_EQ(medium->list({}, &entries), rc_ok);
        std::set<std::string> names;
        for (const auto& e : entries) names.insert(e.name);
        // INLINK.TXT is listed because its target lies inside. LINK.TXT, OUT and ABS lead out and
        // are left out of the listing, just as a lookup refuses them.
        EXPECT_EQ(names, (std::set<std::string>{"CONFIG.SYS", "ZAV", "INLINK.TXT"}));
    }
    std::vector<zavhost::EntryInfo> outside;
    EXPECT_EQ(medium->list({"OUT"}, &outside), rc_access_denied);
    EXPECT_TRUE(outside.empty());
}

// A host file copied into an image goes by the kernel's file-to-file copy
// where it can: whatever way it goes, the image holds the bytes the source
// had, no cluster more, and checks clean.
class DirectCopy : public ::testing::Test {
protected:
    // No machine is started here. The tests hold both mediums themselves and so can call
    // write_from on the open files directly.
    void SetUp() override {
        m.make_image("disk.img", 1440, "DIRECT");
        m.make_dir("system");
        ASSERT_EQ(zavhost::open_directory_medium(m.path("system"), "SYS", false, &folder), rc_ok);
        ASSERT_EQ(zavhost::open_image_medium(m.path("disk.img"), false, &image), rc_ok);
    }
    // Counts the image's free allocation units, which the tests compare before and after a copy.
    // It needs the image open, so it cannot be used after expect_clean.
    std::uint32_t free_units() {
        std::uint32_t total = 0, available = 0, unit = 0;
        EXPECT_EQ(image->query_allocation(&total, &available, &unit), rc_ok);
        return available;
    }
    // Closes the image before the checker reads it, so it must be the last step of a test, once
    // the files are closed. With -n the checker changes nothing, and 0 means it found no error.
    // Where the program is not installed the check is passed over.
    void expect_clean() {
        image.reset();
        if (!qtest::have_program("fsck.fat")) return;
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", m.path("disk.img")}, &out), 0) << out;
    }
    hosttest::HostMachine m;
    // Members are destroyed in reverse order, so both mediums go before the machine object
    // declared above them, whose folder they were opened in.
    std::unique_ptr<zavhost::Medium> folder, image;
};

TEST_F(DirectCopy, AFileOfManyPiecesArrivesWhole) {
    std::string bytes(700001, '\0');
    // The second term keeps clusters apart. With i * 7 alone the bytes repeat every 256, so all
    // 512-byte clusters would be alike and a swapped or doubled one would go unseen.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 511);
    m.write_file("system/BIG.BIN", bytes);
    std::unique_ptr<zavhost::OpenFile> in, out;
    ASSERT_EQ(folder->open_file({"BIG.BIN"}, zavhost::OpenMode::read, &in), rc_ok);
    ASSERT_EQ(image->open_file({"BIG.BIN"}, zavhost::OpenMode::write_truncate, &out), rc_ok);
    std::size_t copied = 0;
    while (copied < bytes.size()) {
        std::size_t moved = 0;
        // The loop asks for 262144 bytes at a time: two full pieces and a last one of 175713 make
        // up the 700001. A call may move less than asked, so the count goes on by what was moved.
        ReturnCode rc = out->write_from(*in, std::min<std::size_t>(256 * 1024, bytes.size() - copied), &moved);
        if (rc == rc_invalid_function) GTEST_SKIP() << "the host copies no file to file here";
        ASSERT_EQ(rc, rc_ok);
        // A success that moved nothing would keep this loop running for ever.
        ASSERT_GT(moved, 0u);
        copied += moved;
    }
    std::size_t after = 0;
    std::uint8_t byte = 0;
    EXPECT_EQ(in->read(&byte, 1, &after), rc_ok);
    EXPECT_EQ(after, 0u) << "the reads go on after what the copy took";
    ASSERT_EQ(out->close(), rc_ok);
    std::string back;
    std::unique_ptr<zavhost::OpenFile> check;
    ASSERT_EQ(image->open_file({"BIG.BIN"}, zavhost::OpenMode::read, &check), rc_ok);
    // One byte more than expected is asked for, so a file that came out too long is noticed as
    // well as one too short.
    back.resize(bytes.size() + 1);
    std::size_t got = 0;
    ASSERT_EQ(check->read(reinterpret_cast<std::uint8_t*>(back.data()), back.size(), &got), rc_ok);
    back.resize(got);
    EXPECT_EQ(back, bytes);
    // The reader belongs to the image, so it is let go before expect_clean closes the image.
    check.reset();
    expect_clean();
}

TEST_F(DirectCopy, ASourceThatEndsEarlyLeavesWhatItGaveAndNoClusterMore) {
    m.write_file("system/SHRINK.BIN", std::string(20000, 's'));
    std::unique_ptr<zavhost::OpenFile> in, out;
    ASSERT_EQ(folder->open_file({"SHRINK.BIN"}, zavhost::OpenMode::read, &in), rc_ok);
    ASSERT_EQ(in->size(), 20000u);
    fs::resize_file(m.path("system/SHRINK.BIN"), 3000);  // shorter since it was opened
    // Taken before the target is opened, so the difference covers whatever the new file costs.
    const std::uint32_t before = free_units();
    ASSERT_EQ(image->open_file({"SHRINK.BIN"}, zavhost::OpenMode::write_truncate, &out), rc_ok);
    std::size_t moved = 0;
    // The full 20000 bytes are asked for, as a caller relying on the size at opening would do. The
    // call must still succeed and report the 3000 that were there.
    ReturnCode rc = out->write_from(*in, 20000, &moved);
    if (rc == rc_invalid_function) GTEST_SKIP() << "the host copies no file to file here";
    ASSERT_EQ(rc, rc_ok);
    EXPECT_EQ(moved, 3000u);
    EXPECT_EQ(out->size(), 3000u);
    // 3000 is 5 times 512 and 440 more, hence six clusters. Room for all 20000 bytes would have
    // been forty, and the surplus must not stay allocated.
    EXPECT_EQ(free_units(), before - 6) << "3000 bytes take six 512-byte clusters";
    ASSERT_EQ(out->close(), rc_ok);
    expect_clean();
}

// The source lies within an image and so has no host file of its own that the kernel could copy
// from. The refusal must leave the target empty, so that a caller can still copy by reading and
// writing.
TEST_F(DirectCopy, ASourceWithoutAHostFileIsRefusedAndNothingIsTaken) {
    std::unique_ptr<zavhost::OpenFile> w, in, out;
    ASSERT_EQ(image->open_file({"SRC.BIN"}, zavhost::OpenMode::write_truncate, &w), rc_ok);
    const std::string bytes(5000, 'i');
    ASSERT_EQ(w->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), rc_ok);
    ASSERT_EQ(w->close(), rc_ok);
    const std::uint32_t before = free_units();
    ASSERT_EQ(image->open_file({"SRC.BIN"}, zavhost::OpenMode::read, &in), rc_ok);
    ASSERT_EQ(image->open_file({"DST.BIN"}, zavhost::OpenMode::write_truncate, &out), rc_ok);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    std::size_t moved = 1;
    EXPECT_EQ(out->write_from(*in, bytes.size(), &moved), rc_invalid_function);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(out->size(), 0u);
    EXPECT_EQ(free_units(), before);
    ASSERT_EQ(out->close(), rc_ok);
    in.reset();
    expect_clean();
}

}  // namespace

namespace {

// Runs a host call that must not wait for a pipe's other end. Should it
// hang, the pipe's other end comes and goes until the call ends, so that
// the test can report it.
template <typename Call>
auto without_waiting_on(const std::string& fifo, Call call) {
    // The future of std::async waits for its call when destroyed, so a hung call cannot simply be
    // left behind. That is why the loop below has to set it free first.
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the host waits on the pipe " << fifo;
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            // On Linux, opening a pipe for reading and writing does not block and supplies both
            // ends at once. That releases a call stuck in open, and the close then lets a stuck
            // read see the end.
            int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    return result.get();
}

TEST(DirectoryMediumPipes, APipeIsNeverOpenedAsAFileOrAMedium) {
    hosttest::HostMachine m;
    m.make_dir("system");
    m.make_dir("target");
    ASSERT_EQ(::mkfifo(m.path("system/CONFIG.SYS").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(m.path("disk.img").c_str(), 0444), 0);
    qtest::MachineSpec spec;
    spec.drives = {hosttest::drive('A', "disk.img"), hosttest::system_drive(), hosttest::drive('T', "target")};
    // The start itself runs under the guard, since the image file of drive A: is already a pipe
    // when the machine comes up.
    without_waiting_on(m.path("disk.img"), [&] {
        m.start(spec);
        return 0;
    });
    VolumeLabelRecord label{};
    // The machine starts in spite of the pipe, and drive 1, which is A:, merely reports that it is
    // not ready.
    EXPECT_EQ(sys_query_volume_label(1, &label), rc_not_ready) << "a pipe in the drive is no medium";

    const std::string pipe = m.path("system/CONFIG.SYS");
    struct Case {
        const char* what;
        std::uint16_t mode;
    };
    const Case opens[] = {
        {"read", open_read_only},
        {"replace", open_write_only | open_create | open_truncate},
    };
    for (const Case& c : opens) {
        ReturnCode rc = without_waiting_on(pipe, [&] {
            FileHandle h = 0;
            ReturnCode got = sys_open_file("C:\\CONFIG.SYS", c.mode, &h);
            if (got == rc_ok) sys_close(h);
            return got;
        });
        EXPECT_EQ(rc, rc_access_denied) << c.what;
    }
    EXPECT_EQ(without_waiting_on(pipe, [] { return sys_copy_file("C:\\CONFIG.SYS", "T:\\", 0); }), rc_access_denied);
    EXPECT_FALSE(fs::exists(m.path("target/CONFIG.SYS"))) << "nothing of a failed copy stays";
}

// A name spelled in capitals is opened in one step; what it names is looked
// at first, and nothing but a plain file is ever opened: not a pipe, not a
// device node (opening one can act on a real device). The kernel tells of
// every open of them.
TEST(DirectoryMediumPipes, NoPipeOrDeviceNodeIsOpenedEvenForAMoment) {
    hosttest::HostMachine m;
    m.make_dir("system");
    m.make_dir("target");
    m.write_file("system/PLAIN.SYS", "plain");
    // nodes holds the host paths to watch and names the ZAV names to open. Both are extended
    // together, the device only where the system lets the test make one.
    std::vector<std::string> nodes = {m.path("system/PIPE.SYS")};
    std::vector<std::string> names = {"C:\\PIPE.SYS"};
    ASSERT_EQ(::mkfifo(nodes[0].c_str(), 0644), 0);
    // /dev/null's numbers: opening it would do no harm, but must not happen.
    if (::mknod(m.path("system/NULL.DEV").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) {
        nodes.push_back(m.path("system/NULL.DEV"));
        names.push_back("C:\\NULL.DEV");
    } else
        std::printf("no device node here (%s): the pipe alone is tried\n", std::strerror(errno));
    qtest::MachineSpec spec;
    spec.drives = {hosttest::system_drive(), hosttest::drive('T', "target")};
    m.start(spec);

    // Non-blocking, so that the reading loop at the end stops when no event is left instead of
    // waiting for one.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watches are set after the machine has started, so what is heard comes from the calls
    // below. Adding a watch does not itself open the node.
    for (const std::string& node : nodes) ASSERT_GE(::inotify_add_watch(watch, node.c_str(), IN_OPEN), 0) << node;
    // The watch sees what the host itself opens: a plain file's open is heard.
    int plain = ::inotify_add_watch(watch, m.path("system/PLAIN.SYS").c_str(), IN_OPEN);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(sys_copy_file("C:\\PLAIN.SYS", "T:\\", 0), rc_ok);

    for (const std::string& zav_name : names) {
        const char* name = zav_name.c_str();
        FileHandle h = 0;
        EXPECT_EQ(sys_open_file(name, open_read_only, &h), rc_access_denied) << name;
        EXPECT_EQ(sys_open_file(name, open_write_only | open_create | open_truncate, &h), rc_access_denied) << name;
        EXPECT_EQ(sys_copy_file(name, "T:\\", 0), rc_access_denied) << name;
    }
    std::vector<int> opened;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            // Events vary in length: a fixed head followed by len bytes of name. The step must add
            // both, or the next head would be read from the wrong place.
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            opened.push_back(e->wd);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    ::close(watch);
    // The plain file is the control: its open must have been heard, or silence about the nodes
    // would mean nothing. Its events are then removed, and whatever is left is an open of a pipe
    // or device.
    EXPECT_NE(std::find(opened.begin(), opened.end(), plain), opened.end()) << "the watch heard no open at all";
    opened.erase(std::remove(opened.begin(), opened.end(), plain), opened.end());
    EXPECT_TRUE(opened.empty()) << opened.size() << " opens of a pipe or device node";
    EXPECT_FALSE(fs::exists(m.path("target/PIPE.SYS")));
    EXPECT_FALSE(fs::exists(m.path("target/NULL.DEV")));
}

// A pipe and a plain file take turns under one name while the host opens
// it, by its capitals and through the walk: the host opens the plain file
// or nothing, never the pipe, not for a moment (the kernel tells of every
// open), and never waits.
TEST(DirectoryMediumPipes, APipeSwappedInUnderTheNameIsNeverOpened) {
    hosttest::HostMachine m;
    m.make_dir("system");
    m.write_file("system/.plain", "plain");
    ASSERT_EQ(::mkfifo(m.path("system/.pipe").c_str(), 0644), 0);
    qtest::MachineSpec spec;
    spec.drives = {hosttest::system_drive()};
    m.start(spec);
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch follows the file and not its name, so it still hears the pipe after each rename
    // and does not hear the plain file that takes its turn there.
    ASSERT_GE(::inotify_add_watch(watch, m.path("system/.pipe").c_str(), IN_OPEN), 0);

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const std::string name = m.path("system/SWAP.SYS"), lower = m.path("system/swap.sys");
        for (int round = 0; !done; ++round) {
            // Even rounds use the capitals, which the host can open directly, and odd rounds the
            // lower case, which it has to find by walking the folder. Each file is moved back to
            // its own name before the next comes in, so at times there is nothing under either.
            const std::string& under = round % 2 == 0 ? name : lower;
            for (const char* stash : {"system/.plain", "system/.pipe"}) {
                ::rename(m.path(stash).c_str(), under.c_str());
                std::this_thread::yield();
                ::rename(under.c_str(), m.path(stash).c_str());
            }
        }
    });
    int plain = 0, refused = 0;
    auto opens = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20000; ++i) {
            FileHandle h = 0;
            ReturnCode rc = sys_open_file("C:\\SWAP.SYS", open_read_only, &h);
            if (rc == rc_ok) {
                char byte = 0;
                std::uint16_t got = 0;
                EXPECT_EQ(sys_read(h, &byte, 1, &got), rc_ok);
                // The first letter of "plain" proves that the handle belongs to the plain file.
                EXPECT_EQ(byte, 'p');
                sys_close(h);
                ++plain;
            } else {
                // Both refusals are right, depending on the moment: nothing under the name, or the
                // pipe. Any other code fails, as the folder itself is there throughout.
                EXPECT_TRUE(rc == rc_file_not_found || rc == rc_access_denied) << rc;
                ++refused;
            }
        }
    });
    bool ended = opens.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) {
        ADD_FAILURE() << "the host waits on the pipe";
        while (opens.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            // The pipe may at this moment lie under its own name or under the swapped one, so both
            // are tried. These opens are heard by the watch too, but the test has failed by then.
            int fd = ::open(m.path("system/.pipe").c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            fd = ::open(m.path("system/SWAP.SYS").c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    // The opens have ended by now, so the swapper is no longer needed. It must be joined before
    // its captured variables go, and a thread destroyed while still joinable would end the
    // program.
    done = true;
    swapper.join();
    // The kernel may merge equal events that follow each other unread, so the count can be lower
    // than the number of opens. It is still 0 only if there was none.
    std::size_t pipe_opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n; ++pipe_opens)
            at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(events + at)->len);
    ::close(watch);
    // How many opens met the plain file depends on timing, so the two counts are printed with a
    // failure and not tested.
    EXPECT_EQ(pipe_opens, 0u) << "opens of the pipe (" << plain << " plain, " << refused << " refused)";
}

}  // namespace
