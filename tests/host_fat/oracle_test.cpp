// The engine judged by the field's own tools: it reads what mkfs.fat and
// mcopy wrote, and what it writes passes fsck.fat, mdir, mcopy and mlabel.
#include <filesystem>
#include <set>
#include <sstream>

#include "fat_test_support.h"

namespace {

using namespace fattest;
namespace fs = std::filesystem;

// Checks the engine and the common FAT tools against each other on image files in a scratch
// folder. In one direction mkfs.fat and mcopy fill an image and the engine must return the same
// bytes; in the other the engine does the writing and the tools inspect the result. The writing
// tests share a map from path to contents: write_mixed_work returns what should remain on the
// volume, and expect_tools_agree compares that map with what the tools find. The last suite fills
// a volume until a write is refused, deletes the large file and expects the earlier state back.
struct Size {
    std::uint64_t kib;
    const char* name;
};
// The size is handed to mkfs.fat as a count of 1024-byte blocks. The name becomes the suffix of
// the test name, so it must be unique and hold only letters, digits and underscores.
const Size sizes[] = {{360, "d360K"},  {720, "d720K"},   {1200, "d1200K"},
                      {1440, "d1440K"}, {2880, "d2880K"}, {32768, "hd32M"}};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the raw
// bytes of the struct.
void PrintTo(const Size& s, std::ostream* os) { *os << s.name; }

class Oracle : public ::testing::TestWithParam<Size> {};

// Files of the sizes that find boundary faults: empty, one byte, a sector
// and either side of it, one cluster and more, spread over nested folders.
const std::map<std::string, std::string>& tree() {
    // Built on first use and kept for the whole run, so the returned reference stays valid for the
    // tests that share it.
    static const std::map<std::string, std::string> files = {
        {"CONFIG.SYS", pattern(300, 1)},
        {"ZAV/CMD.EXE", pattern(20000, 2)},
        {"ZAV/DLL/DISPLAY.DLL", pattern(2049, 3)},
        {"ZAV/DLL/EMPTY.DAT", ""},
        {"ZAV/DLL/ONE.BIN", "x"},
        {"ZAV/BOOT/DEEP/SECTOR.BIN", pattern(512, 4)},
        {"ZAV/BOOT/DEEP/ODD.BIN", pattern(513, 5)},
        {"DATA/BIG.BIN", pattern(61000, 6)},
        {"DATA/LAST.TXT", pattern(511, 7)},
    };
    return files;
}

// Takes every prefix that ends before a slash: "ZAV/BOOT/DEEP/ODD.BIN" gives ZAV, ZAV/BOOT and
// ZAV/BOOT/DEEP, while a file in the root gives nothing. The set folds repeats together. A folder
// with no file below it cannot appear in the result.
std::set<std::string> directories_of(const std::map<std::string, std::string>& files) {
    std::set<std::string> dirs;
    for (const auto& [path, bytes] : files)
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            dirs.insert(path.substr(0, slash));
    return dirs;
}

// fsck.fat's "N files, used/total clusters".
void fsck_clusters(const std::string& report, std::uint32_t* used, std::uint32_t* total) {
    // The text searched for is 8 characters long, so reading starts at the first number: "12
    // files, 340/2847 clusters" gives 340 and 2847. If it is missing, ASSERT leaves only this
    // helper; the caller goes on with the values it had set.
    auto at = report.find(" files, ");
    ASSERT_NE(at, std::string::npos) << report;
    std::istringstream s(report.substr(at + 8));
    char slash = 0;
    s >> *used >> slash >> *total;
}

TEST_P(Oracle, ReadsBackWhatMkfsAndMcopyWroteByteForByte) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("mkfs.img");
    const std::string host = scratch.path("tree");
    for (const auto& [path, bytes] : tree()) write_host_file(host + "/" + path, bytes);
    // Lower case on the host: mtools stores it as case flags or long names.
    write_host_file(host + "/readme.txt", pattern(1000, 8));
    // This file and readme.txt are not in tree(), so the loop over tree() below does not cover
    // them and they have their own checks.
    write_host_file(host + "/ZAV/a long name.txt", pattern(700, 9));

    std::string out;
    ASSERT_EQ(run({"mkfs.fat", "-C", "-n", "ORACLE", img, std::to_string(GetParam().kib)}, &out), 0) << out;
    std::vector<std::string> copy{"mcopy", "-i", img, "-s"};
    // The iterator yields only the top level of the host tree; mcopy's -s descends into the
    // folders. Passing the entries instead of the host folder itself puts them straight into the
    // root of the image.
    for (const auto& e : fs::directory_iterator(host)) copy.push_back(e.path().string());
    copy.push_back("::/");
    ASSERT_EQ(mtool(copy, &out), 0) << out;

    auto m = open_image(img, true);
    ASSERT_TRUE(m);
    std::string label;
    EXPECT_EQ(m->query_label(&label), rc_ok);
    EXPECT_EQ(label, "ORACLE");
    for (const auto& [path, bytes] : tree()) {
        ReturnCode rc = rc_ok;
        EXPECT_EQ(get_file(*m, path, &rc), bytes) << path;
        EXPECT_EQ(rc, rc_ok) << path;
    }
    ReturnCode rc = rc_ok;
    // Both spellings must find the same file, which shows that lookup ignores case.
    EXPECT_EQ(get_file(*m, "README.TXT", &rc), pattern(1000, 8));
    EXPECT_EQ(get_file(*m, "readme.txt", &rc), pattern(1000, 8));

    // The long name is skipped; the short alias beside it names the file.
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list(P("ZAV"), &entries), rc_ok);
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    // Comparing the whole set also proves that "." and ".." are not listed. The alias comes from
    // dropping the spaces of "a long name", keeping the first six characters in upper case and
    // adding ~1.
    EXPECT_EQ(names, (std::set<std::string>{"CMD.EXE", "DLL", "BOOT", "ALONGN~1.TXT"}));
    EXPECT_EQ(get_file(*m, "ZAV/ALONGN~1.TXT", &rc), pattern(700, 9));

    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    std::uint32_t used = 0, fsck_total = 0, total = 0, available = 0, unit = 0;
    fsck_clusters(report, &used, &fsck_total);
    ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
    EXPECT_EQ(total, fsck_total);
    // fsck.fat reports used clusters and the engine reports free ones, so the two are compared
    // through the total. This catches an engine that miscounts either figure.
    EXPECT_EQ(available, fsck_total - used);
}

// Work that moves clusters about: growing and shrinking overwrites, a
// directory that outgrows its first cluster, deletions of files and folders.
std::map<std::string, std::string> write_mixed_work(zavhost::Medium& m) {
    std::map<std::string, std::string> expect;
    // Records each write as it is made. A second put to the same path replaces the recorded bytes,
    // so the map holds the last contents only.
    auto put = [&](const std::string& path, const std::string& bytes) {
        EXPECT_EQ(put_file(m, path, bytes), rc_ok) << path;
        expect[path] = bytes;
    };
    // Parents come before their children, because make_dir fails when the folder above is missing.
    for (const char* dir : {"ZAV", "ZAV/DLL", "TMP", "TMP/SUB", "ZAV/HELP"}) EXPECT_EQ(m.make_dir(P(dir)), rc_ok) << dir;
    put("CONFIG.SYS", pattern(700, 10));
    put("ZAV/CMD.EXE", pattern(3000, 11));
    put("ZAV/CMD.EXE", pattern(25000, 12));  // grows over its old clusters
    put("ZAV/HELP/INDEX.HLP", pattern(9000, 13));
    put("ZAV/HELP/INDEX.HLP", pattern(1500, 14));  // shrinks
    // The 40 files run from 100 to 1543 bytes. With "." and ".." the folder needs 42 entries of 32
    // bytes, 1344 in all, which overflows a cluster of 512 or 1024 bytes but fits in a larger one.
    for (int i = 0; i < 40; ++i) put("ZAV/DLL/MOD" + std::to_string(i) + ".DLL", pattern(100 + 37 * i, 100 + i));
    put("TMP/SUB/SCRATCH.TMP", pattern(4000, 15));
    put("TMP/NOTE.TXT", pattern(10, 16));
    EXPECT_EQ(m.delete_file(P("TMP/SUB/SCRATCH.TMP")), rc_ok);
    EXPECT_EQ(m.delete_file(P("TMP/NOTE.TXT")), rc_ok);
    // Works only once the file inside is gone, and TMP only after TMP/SUB, since a folder that
    // still holds something is refused.
    EXPECT_EQ(m.remove_dir(P("TMP/SUB")), rc_ok);
    EXPECT_EQ(m.remove_dir(P("TMP")), rc_ok);
    expect.erase("TMP/SUB/SCRATCH.TMP");
    expect.erase("TMP/NOTE.TXT");
    // Removes numbers 0, 3, 6 and so on up to 39: 14 files, which leaves gaps between the 26 that
    // stay.
    for (int i = 0; i < 40; i += 3) {
        EXPECT_EQ(m.delete_file(P("ZAV/DLL/MOD" + std::to_string(i) + ".DLL")), rc_ok);
        expect.erase("ZAV/DLL/MOD" + std::to_string(i) + ".DLL");
    }
    put("ZAV/DLL/LATE.DLL", pattern(5000, 17));  // into a freed slot and freed clusters
    put("EMPTY.DAT", "");
    // Comes after the last write to CONFIG.SYS, because a read-only file refuses to be
    // overwritten.
    EXPECT_EQ(m.set_attributes(P("CONFIG.SYS"), attribute_read_only | attribute_archive), rc_ok);
    // expect_tools_agree looks for exactly this label, so the two must change together.
    EXPECT_EQ(m.set_label("ZAVSYS"), rc_ok);
    return expect;
}

// What the tools see of a volume that the engine wrote, while the engine
// still holds it open: each call must have left the image complete.
void expect_tools_agree(const std::string& img, const std::map<std::string, std::string>& expect, const Scratch& scratch) {
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;

    std::string out;
    ASSERT_EQ(mtool({"mdir", "-i", img, "-/", "-b", "::"}, &out), 0) << out;
    std::set<std::string> listed, wanted;
    std::istringstream lines(out);
    // With -b, mdir prints one full path to a line and ends folders with a slash, which is the
    // form built for the wanted set below.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) listed.insert(line);
    for (const auto& [path, bytes] : expect) wanted.insert("::/" + path);
    // Folders are derived from the files in the map, so an empty folder on the volume would be
    // listed but not wanted. Callers must leave none behind.
    for (const auto& dir : directories_of(expect)) wanted.insert("::/" + dir + "/");
    EXPECT_EQ(listed, wanted);

    const std::string outdir = scratch.path("extracted");
    fs::create_directories(outdir);
    // The -n keeps mcopy from stopping to ask before it overwrites a host file.
    ASSERT_EQ(mtool({"mcopy", "-i", img, "-s", "-n", "::/", outdir + "/"}, &out), 0) << out;
    for (const auto& [path, bytes] : expect) EXPECT_EQ(read_host_file(outdir + "/" + path), bytes) << path;
    fs::remove_all(outdir);

    ASSERT_EQ(mtool({"mlabel", "-i", img, "-s", "::"}, &out), 0) << out;
    EXPECT_NE(out.find("ZAVSYS"), std::string::npos) << out;
}

TEST_P(Oracle, WhatTheEngineWritesPassesFsckMdirMcopyAndMlabel) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("engine.img");
    // The label differs from the one set later, so the mlabel check can only pass if set_label
    // really replaced it.
    auto m = engine_image(img, GetParam().kib, "FIRST");
    ASSERT_TRUE(m);
    auto expect = write_mixed_work(*m);
    expect_tools_agree(img, expect, scratch);

    // And the engine reads back what it wrote, after a fresh open.
    m.reset();
    // The old medium is released first, so these reads come from the image and not from anything
    // the writing object still held.
    m = open_image(img);
    for (const auto& [path, bytes] : expect) {
        ReturnCode rc = rc_ok;
        EXPECT_EQ(get_file(*m, path, &rc), bytes) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Oracle, ::testing::ValuesIn(sizes),
                         [](const ::testing::TestParamInfo<Size>& info) { return std::string(info.param.name); });

// Files that others wrote with long names: replaced and deleted by their
// short names, and no orphaned long-name parts left behind.
TEST(LongNames, AreErasedWithTheirFile) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("lfn.img");
    std::string out;
    ASSERT_EQ(run({"mkfs.fat", "-C", "-n", "ORACLE", img, "1440"}, &out), 0) << out;
    const std::string a = scratch.path("a rather long file name.text");
    const std::string b = scratch.path("Another Long One.dat");
    write_host_file(a, pattern(3000, 1));
    write_host_file(b, pattern(100, 2));
    ASSERT_EQ(mtool({"mcopy", "-i", img, a, b, "::/"}, &out), 0) << out;
    auto m = open_image(img);
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list({}, &entries), rc_ok);
    // Two entries for two files: the slots that carry the long names must not be listed as entries
    // of their own.
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        // The size tells the files apart, since the listing gives only short names: 3000 bytes is
        // the one to delete, 100 bytes the one to replace.
        if (e.size == 3000) EXPECT_EQ(m->delete_file({e.name}), rc_ok) << e.name;
        else EXPECT_EQ(put_file(*m, e.name, "replaced"), rc_ok) << e.name;
    }
    EXPECT_TRUE(fsck_clean(img, &out)) << out;
    ASSERT_EQ(mtool({"mdir", "-i", img, "-b", "::"}, &out), 0) << out;
    EXPECT_EQ(out.find("rather"), std::string::npos) << out;
    EXPECT_NE(out.find("Another Long One.dat"), std::string::npos) << "a replaced file keeps its long name: " << out;
}

// Volumes with larger sectors, as mkfs.fat makes them: read, then written.
class LargeSectors : public ::testing::TestWithParam<int> {};

TEST_P(LargeSectors, AreReadAndWrittenLikeAnyOther) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("big-sectors.img");
    const std::string host = scratch.path("tree");
    std::map<std::string, std::string> theirs;  // what mcopy puts there; ZAV is left to the engine
    for (const auto& [path, bytes] : tree())
        if (path.rfind("ZAV/", 0) != 0) theirs[path] = bytes;
    for (const auto& [path, bytes] : theirs) write_host_file(host + "/" + path, bytes);
    std::string out;
    ASSERT_EQ(run({"mkfs.fat", "-S", std::to_string(GetParam()), "-C", "-n", "ORACLE", img, "8192"}, &out), 0) << out;
    std::vector<std::string> copy{"mcopy", "-i", img, "-s"};
    for (const auto& e : fs::directory_iterator(host)) copy.push_back(e.path().string());
    copy.push_back("::/");
    ASSERT_EQ(mtool(copy, &out), 0) << out;

    auto m = open_image(img);
    ASSERT_TRUE(m);
    for (const auto& [path, bytes] : theirs) {
        ReturnCode rc = rc_ok;
        EXPECT_EQ(get_file(*m, path, &rc), bytes) << path;
    }
    auto expect = write_mixed_work(*m);
    // insert leaves existing keys alone. CONFIG.SYS is in both maps, and the engine's 700 bytes
    // stay expected, not the 300 that mcopy wrote.
    expect.insert(theirs.begin(), theirs.end());  // what the work did not replace
    expect_tools_agree(img, expect, scratch);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeSectors, ::testing::Values(1024, 2048, 4096),
                         [](const ::testing::TestParamInfo<int>& info) { return "s" + std::to_string(info.param); });

// The host's copy onto a full diskette: write until 112, then delete.
struct FullCase {
    const char* name;
    std::uint64_t kib;
    // Chooses whether the large file is closed before it is deleted or is deleted under its open
    // handle.
    bool close_before_delete;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullDiskette : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDiskette, CopyThatRunsOutOfRoomReturns112AndLeavesTheVolumeClean) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("full.img");
    auto m = engine_image(img, GetParam().kib, "ZAVSYS");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
    // These files must come through the overflow and the deletion unharmed; they are compared byte
    // for byte at the end.
    std::map<std::string, std::string> expect{{"ZAV/KEEP.DLL", pattern(30000, 20)}, {"ROOT.TXT", pattern(100, 21)}};
    for (const auto& [path, bytes] : expect) ASSERT_EQ(put_file(*m, path, bytes), rc_ok);
    std::uint32_t total = 0, free_before = 0, free_after = 0, unit = 0;
    ASSERT_EQ(m->query_allocation(&total, &free_before, &unit), rc_ok);

    std::unique_ptr<zavhost::OpenFile> f;
    ASSERT_EQ(m->open_file(P("ZAV/HUGE.BIN"), zavhost::OpenMode::write_truncate, &f), rc_ok);
    const std::string chunk = pattern(48 * 1024 + 17, 22);  // not a cluster multiple
    std::uint64_t accepted = 0;
    ReturnCode rc = rc_ok;
    // The bound only stops the loop if the volume never reports itself full; the assertion after
    // it then fails.
    for (int i = 0; i < 100000 && rc == rc_ok; ++i) {
        rc = f->write(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        if (rc == rc_ok) accepted += chunk.size();
    }
    ASSERT_EQ(rc, rc_disk_full);
    EXPECT_EQ(f->size(), accepted) << "the failed write must keep nothing";
    std::uint32_t free_full = 0;
    ASSERT_EQ(m->query_allocation(&total, &free_full, &unit), rc_ok);
    // Less than one chunk may be left, which proves that the refusal was due. The product is
    // widened to 64 bits so that it cannot wrap.
    EXPECT_LT(free_full * std::uint64_t{unit}, chunk.size());
    // Rounds up to whole clusters: 49169 accepted bytes in 512-byte units give (49169 + 511) / 512
    // = 97, the last holding 17 bytes. The equality also needs the ZAV folder not to grow for the
    // new entry.
    EXPECT_EQ(free_before - free_full, (accepted + unit - 1) / unit);

    std::string report;
    if (GetParam().close_before_delete) {
        EXPECT_EQ(f->close(), rc_ok);
        EXPECT_TRUE(fsck_clean(img, &report)) << "partial file: " << report;
        EXPECT_EQ(m->delete_file(P("ZAV/HUGE.BIN")), rc_ok);
    } else {
        EXPECT_EQ(m->delete_file(P("ZAV/HUGE.BIN")), rc_ok);
        // Deleting the file cuts its handle off: a write must fail instead of reaching freed
        // clusters, while close still succeeds.
        EXPECT_EQ(f->write(reinterpret_cast<const std::uint8_t*>("x"), 1), rc_invalid_handle);
        EXPECT_EQ(f->close(), rc_ok);
    }
    ASSERT_EQ(m->query_allocation(&total, &free_after, &unit), rc_ok);
    EXPECT_EQ(free_after, free_before) << "delete must free every cluster";

    ASSERT_EQ(m->set_label("ZAVSYS"), rc_ok);
    expect_tools_agree(img, expect, scratch);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskette,
                         ::testing::Values(FullCase{"d1440K_close_then_delete", 1440, true},
                                           FullCase{"d1440K_delete_while_open", 1440, false},
                                           FullCase{"d360K_close_then_delete", 360, true}),
                         [](const ::testing::TestParamInfo<FullCase>& info) { return std::string(info.param.name); });

}  // namespace
