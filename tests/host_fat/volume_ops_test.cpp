// The return codes of volume operations, as a ZAV kernel gives them.
#include <functional>

#include "fat_test_support.h"

namespace {

using namespace fattest;
using zavhost::Medium;

// Runs operations on small engine-made volumes and compares each return code with the expected
// one. The first test sets up a few files and folders, sends a table of operations that must all
// be refused through the same medium, and then uses stat to see that the entries are unchanged.
// The cases share that one volume, so an operation that wrongly succeeded could disturb those
// after it. The second test follows one file through competing opens and ends with a format while
// a handle is still open.
ReturnCode open_rc(Medium& m, const char* path, zavhost::OpenMode mode) {
    // The handle is destroyed on return, so an open that succeeds does not hold the file against
    // later cases.
    std::unique_ptr<zavhost::OpenFile> f;
    return m.open_file(P(path), mode, &f);
}

// The operation receives the medium as an argument, so the table needs no captures; the text names
// the case when a code differs.
struct OpCase {
    const char* what;
    std::function<ReturnCode(Medium&)> op;
    ReturnCode expected;
};

TEST(VolumeOps, AnswerWithTheKernelsCodes) {
    Scratch scratch;
    auto m = engine_image(scratch.path("a.img"), 1440, "ZAVSYS");
    ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
    ASSERT_EQ(m->make_dir(P("ZAV/DLL")), rc_ok);
    ASSERT_EQ(put_file(*m, "ZAV/CMD.EXE", pattern(3000, 1)), rc_ok);
    ASSERT_EQ(put_file(*m, "ZAV/LOCKED.SYS", "x"), rc_ok);
    // Must follow the write, because a read-only file cannot be opened for writing.
    ASSERT_EQ(m->set_attributes(P("ZAV/LOCKED.SYS"), attribute_read_only | attribute_system), rc_ok);
    using zavhost::OpenMode;
    // The codes depend on which part of the path fails. A missing last name gives
    // rc_file_not_found for open and delete_file, but rc_path_not_found for remove_dir. A missing
    // or unsuitable folder on the way gives rc_path_not_found.
    const OpCase cases[] = {
        {"read a missing file", [](Medium& m) { return open_rc(m, "ZAV/NONE.EXE", OpenMode::read); }, rc_file_not_found},
        {"read in a missing folder", [](Medium& m) { return open_rc(m, "NONE/CMD.EXE", OpenMode::read); }, rc_path_not_found},
        {"a file as a folder", [](Medium& m) { return open_rc(m, "ZAV/CMD.EXE/X", OpenMode::read); }, rc_path_not_found},
        {"read a folder", [](Medium& m) { return open_rc(m, "ZAV/DLL", OpenMode::read); }, rc_access_denied},
        {"write over a folder", [](Medium& m) { return open_rc(m, "ZAV/DLL", OpenMode::write_truncate); }, rc_access_denied},
        {"write over a read-only file", [](Medium& m) { return open_rc(m, "ZAV/LOCKED.SYS", OpenMode::write_truncate); }, rc_access_denied},
        {"delete a read-only file", [](Medium& m) { return m.delete_file(P("ZAV/LOCKED.SYS")); }, rc_access_denied},
        {"delete a folder", [](Medium& m) { return m.delete_file(P("ZAV/DLL")); }, rc_access_denied},
        {"delete a missing file", [](Medium& m) { return m.delete_file(P("ZAV/NONE")); }, rc_file_not_found},
        {"remove a folder that holds files", [](Medium& m) { return m.remove_dir(P("ZAV")); }, rc_directory_not_empty},
        {"remove a file as a folder", [](Medium& m) { return m.remove_dir(P("ZAV/CMD.EXE")); }, rc_path_not_found},
        {"remove a missing folder", [](Medium& m) { return m.remove_dir(P("ZAV/NONE")); }, rc_path_not_found},
        {"remove the root", [](Medium& m) { return m.remove_dir({}); }, rc_access_denied},
        {"make an existing folder", [](Medium& m) { return m.make_dir(P("ZAV/DLL")); }, rc_access_denied},
        {"make a folder over a file", [](Medium& m) { return m.make_dir(P("ZAV/CMD.EXE")); }, rc_access_denied},
        {"make a folder in a missing one", [](Medium& m) { return m.make_dir(P("NONE/SUB")); }, rc_path_not_found},
        {"make a file a folder", [](Medium& m) { return m.set_attributes(P("ZAV/CMD.EXE"), attribute_directory); }, rc_access_denied},
        {"list a file", [](Medium& m) {
             std::vector<zavhost::EntryInfo> e;
             return m.list(P("ZAV/CMD.EXE"), &e);
         }, rc_path_not_found},
    };
    // EXPECT lets the remaining cases run after a mismatch.
    for (const OpCase& c : cases) EXPECT_EQ(c.op(*m), c.expected) << c.what;

    zavhost::EntryInfo info;
    ASSERT_EQ(m->stat(P("ZAV/LOCKED.SYS"), &info), rc_ok);
    // Exact equality shows that set_attributes replaces the whole set: the archive bit that a
    // written file gets, as on CMD.EXE below, is gone.
    EXPECT_EQ(info.attributes, attribute_read_only | attribute_system);
    ASSERT_EQ(m->stat(P("ZAV/CMD.EXE"), &info), rc_ok);
    // The full size and the plain archive attribute show that the refused operations on CMD.EXE
    // changed nothing.
    EXPECT_EQ(info.size, 3000u);
    EXPECT_EQ(info.attributes, attribute_archive);
    ASSERT_EQ(m->stat(P("ZAV/DLL"), &info), rc_ok);
    EXPECT_TRUE(info.directory);
    // An empty path means the root, which stat must answer as a folder.
    ASSERT_EQ(m->stat({}, &info), rc_ok);
    EXPECT_TRUE(info.directory);
}

TEST(VolumeOps, OpenFilesShareAsTheKernelAllows) {
    Scratch scratch;
    auto m = engine_image(scratch.path("a.img"), 1440, "");
    ASSERT_EQ(put_file(*m, "A.TXT", "old"), rc_ok);
    std::unique_ptr<zavhost::OpenFile> r1, r2, w;
    ASSERT_EQ(m->open_file(P("A.TXT"), zavhost::OpenMode::read, &r1), rc_ok);
    EXPECT_EQ(m->open_file(P("A.TXT"), zavhost::OpenMode::read, &r2), rc_ok) << "readers share";
    EXPECT_EQ(m->open_file(P("A.TXT"), zavhost::OpenMode::write_truncate, &w), rc_sharing_violation);
    r1->close();
    // One reader is closed and the other merely destroyed; both must give up their share, or the
    // writer below would be refused.
    r2.reset();
    ASSERT_EQ(m->open_file(P("A.TXT"), zavhost::OpenMode::write_truncate, &w), rc_ok);
    // A writer excludes readers as well, not just other writers.
    EXPECT_EQ(m->open_file(P("A.TXT"), zavhost::OpenMode::read, &r1), rc_sharing_violation);
    // Attributes set while the file is open survive its next write.
    EXPECT_EQ(m->set_attributes(P("A.TXT"), attribute_hidden), rc_ok);
    ASSERT_EQ(w->write(reinterpret_cast<const std::uint8_t*>("new"), 3), rc_ok);
    ASSERT_EQ(w->close(), rc_ok);
    zavhost::EntryInfo info;
    ASSERT_EQ(m->stat(P("A.TXT"), &info), rc_ok);
    // Only the hidden bit is compared, as the write may set others.
    EXPECT_EQ(info.attributes & attribute_hidden, attribute_hidden);
    // A file open when the medium is formatted is cut off from the new volume.
    ASSERT_EQ(m->open_file(P("B.TXT"), zavhost::OpenMode::write_truncate, &w), rc_ok);
    // The format must succeed although B.TXT is still open for writing.
    ASSERT_EQ(m->format("FRESH"), rc_ok);
    EXPECT_EQ(w->write(reinterpret_cast<const std::uint8_t*>("x"), 1), rc_invalid_handle);
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list({}, &entries), rc_ok);
    // Neither A.TXT nor the open B.TXT may reappear on the new volume.
    EXPECT_TRUE(entries.empty());
}

}  // namespace
