// 8.3 names: one file whatever the case, and no mangled entry for a name
// that is not a valid 8.3 name.
#include <fstream>

#include "fat_test_support.h"

namespace {

using namespace fattest;

TEST(Names, UpperAndLowerCaseNameTheSameFile) {
    Scratch scratch;
    auto m = engine_image(scratch.path("a.img"), 1440, "");
    ASSERT_EQ(put_file(*m, "config.sys", "first"), rc_ok);
    ASSERT_EQ(put_file(*m, "CONFIG.SYS", "second"), rc_ok);
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list({}, &entries), rc_ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "CONFIG.SYS");
    ReturnCode rc = rc_ok;
    EXPECT_EQ(get_file(*m, "Config.Sys", &rc), "second");
    EXPECT_EQ(m->make_dir(P("config.SYS")), rc_access_denied);
}

// Images written by others may hold lower-case bytes in the entry itself.
TEST(Names, StoredLowerCaseNamesAreFoundAndListedUpperCase) {
    Scratch scratch;
    const std::string img = scratch.path("a.img");
    {
        auto m = engine_image(img, 1440, "");
        ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
        ASSERT_EQ(put_file(*m, "ZAV/CONFIG.SYS", "text"), rc_ok);
    }
    std::string bytes = read_host_file(img);
    auto at = bytes.find("CONFIG  SYS");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 11, "config  sys");
    write_host_file(img, bytes);

    auto m = open_image(img);
    ReturnCode rc = rc_ok;
    EXPECT_EQ(get_file(*m, "ZAV/CONFIG.SYS", &rc), "text");
    EXPECT_EQ(rc, rc_ok);
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list(P("ZAV"), &entries), rc_ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "CONFIG.SYS");
    ASSERT_EQ(put_file(*m, "ZAV/CONFIG.SYS", "replaced"), rc_ok);
    ASSERT_EQ(m->list(P("ZAV"), &entries), rc_ok);
    EXPECT_EQ(entries.size(), 1u) << "replacing must not add a second entry";
    EXPECT_EQ(m->delete_file(P("ZAV/CONFIG.SYS")), rc_ok);
    EXPECT_EQ(m->remove_dir(P("ZAV")), rc_ok);
}

TEST(Names, InvalidNamesAreRefusedWithoutTouchingTheDirectory) {
    Scratch scratch;
    auto m = engine_image(scratch.path("a.img"), 1440, "");
    for (const char* name : {"TOOLONGNAME.TXT", "A*B", "A?B", "NAME.LONG", "A.B.C", ".", "..", "A B", "A+B", "A:B",
                             ".HIDDEN", "", "NINECHARS"}) {
        SCOPED_TRACE(name);
        zavhost::MediumPath path{name};
        std::unique_ptr<zavhost::OpenFile> f;
        EXPECT_EQ(m->open_file(path, zavhost::OpenMode::write_truncate, &f), rc_invalid_name);
        EXPECT_EQ(m->make_dir(path), rc_invalid_name);
        zavhost::EntryInfo info;
        EXPECT_EQ(m->stat(path, &info), rc_invalid_name);
        EXPECT_EQ(m->make_dir({name, "SUB"}), rc_invalid_name);
    }
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list({}, &entries), rc_ok);
    EXPECT_TRUE(entries.empty());
    std::uint32_t total = 0, available = 0, unit = 0;
    ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
    EXPECT_EQ(available, total);
}

TEST(Names, LabelsFollowTheLabelRules) {
    Scratch scratch;
    auto m = engine_image(scratch.path("a.img"), 1440, "");
    for (const char* label : {"TWELVECHARSX", "A.B", "A*", "A?", "A/B"}) EXPECT_EQ(m->set_label(label), rc_invalid_name) << label;
    EXPECT_EQ(m->set_label("my disk"), rc_ok);
    std::string label;
    EXPECT_EQ(m->query_label(&label), rc_ok);
    // Kept as given: a label in small letters is what the diskette carries.
    EXPECT_EQ(label, "my disk");
}

}  // namespace
