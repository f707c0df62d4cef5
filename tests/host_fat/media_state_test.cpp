// The media-state table of the host documentation, one image per state.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fat_test_support.h"

namespace {

using namespace fattest;

// Builds a host image for several states a medium can be in, opens it and compares its answers to
// a label query, a directory creation and an allocation query with a table row. The row's image
// kind tells make what to put on disk, and its expected codes decide which later checks run. Write
// protection is reached in two ways, by a call on the opened medium or by the host file's mode. A
// separate test formats the blank and foreign kinds and expects them to work afterwards.
enum class Image { none, blank, foreign, fat, fat_protected, fat_read_only_file };

struct StateRow {
    const char* name;
    Image image;
    ReturnCode open_rc;
    ReturnCode label_rc;
    // Compared even when the label query fails: the blank row wants an empty string beside
    // rc_sector_not_found.
    const char* label;
    ReturnCode probe_rc;  // make_dir of a new directory
    ReturnCode allocation_rc;
};

// A row whose open_rc is not rc_ok ends the test right after the open, so the zeros behind
// rc_not_ready are never compared.
const StateRow rows[] = {
    {"none_in_the_drive", Image::none, rc_not_ready, 0, "", 0, 0},
    {"blank", Image::blank, rc_ok, rc_sector_not_found, "", rc_sector_not_found, rc_sector_not_found},
    {"foreign", Image::foreign, rc_ok, rc_ok, "", rc_unrecognised_medium, rc_unrecognised_medium},
    {"fat", Image::fat, rc_ok, rc_ok, "ZAVSYS", rc_ok, rc_ok},
    {"fat_write_protected", Image::fat_protected, rc_ok, rc_ok, "ZAVSYS", rc_write_protected, rc_ok},
    {"fat_read_only_host_file", Image::fat_read_only_file, rc_ok, rc_ok, "ZAVSYS", rc_write_protected, rc_ok},
};

void PrintTo(const StateRow& r, std::ostream* os) { *os << r.name; }

class MediaState : public ::testing::TestWithParam<StateRow> {};

void make(const std::string& path, Image kind) {
    if (kind == Image::none) return;
    if (kind == Image::blank || kind == Image::foreign) {
        std::string bytes(1440 * 1024, '\0');
        if (kind == Image::foreign) {  // a boot signature over nothing FAT-like
            bytes[510] = '\x55';
            bytes[511] = '\xAA';
        }
        write_host_file(path, bytes);
        return;
    }
    auto m = engine_image(path, 1440, "ZAVSYS");
    // The mode changes only once the volume has been laid out. The fat_protected kind leaves here
    // as a plain image, because its protection belongs to the opened medium and is set by the
    // test.
    if (kind == Image::fat_read_only_file) ::chmod(path.c_str(), 0444);
}

TEST_P(MediaState, AnswersLabelWriteProbeAndAllocationAsTheTableSays) {
    const StateRow& row = GetParam();
    Scratch scratch;
    const std::string img = scratch.path("a.img");
    make(img, row.image);

    std::unique_ptr<zavhost::Medium> m;
    ASSERT_EQ(zavhost::open_image_medium(img, false, &m), row.open_rc);
    if (row.open_rc != rc_ok) return;
    ASSERT_TRUE(m);
    if (row.image == Image::fat_protected) m->set_write_protected(true);

    // Filled beforehand so that a query which leaves the string untouched fails the comparison
    // with an empty label.
    std::string label = "stale";
    EXPECT_EQ(m->query_label(&label), row.label_rc);
    EXPECT_EQ(label, row.label);
    EXPECT_EQ(m->make_dir(P("QDL_KAK")), row.probe_rc);
    std::uint32_t total = 0, available = 0, unit = 0;
    EXPECT_EQ(m->query_allocation(&total, &available, &unit), row.allocation_rc);
    if (row.allocation_rc == rc_ok) {
        // 2880 sectors less 1 reserved, 2 FATs of 9 and 14 for the root directory leave 2847
        // clusters of one sector.
        EXPECT_EQ(total, 2847u);
        EXPECT_EQ(unit, 512u);
        // The probe directory took one cluster where it could be made.
        EXPECT_EQ(available, row.probe_rc == rc_ok ? 2846u : 2847u);
    }
    if (row.image == Image::fat) {
        EXPECT_EQ(m->make_dir(P("QDL_KAK")), rc_access_denied) << "the name exists";
        EXPECT_EQ(m->remove_dir(P("QDL_KAK")), rc_ok);
        EXPECT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
        EXPECT_EQ(available, 2847u);
    }
    // Picks both protected rows through their expected code, so the two ways of protecting must
    // refuse the same calls.
    if (row.probe_rc == rc_write_protected) {
        // Every write is refused, and the image is left as it was.
        EXPECT_EQ(m->set_label("OTHER"), rc_write_protected);
        std::unique_ptr<zavhost::OpenFile> f;
        EXPECT_EQ(m->open_file(P("NEW.TXT"), zavhost::OpenMode::write_truncate, &f), rc_write_protected);
        EXPECT_EQ(m->format("X"), rc_write_protected);
        EXPECT_EQ(m->query_label(&label), rc_ok);
        EXPECT_EQ(label, "ZAVSYS");
        EXPECT_TRUE(m->write_protected());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaState, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<StateRow>& info) { return std::string(info.param.name); });

TEST(MediaState, BlankAndForeignImagesBecomeUsableWhenFormatted) {
    Scratch scratch;
    for (Image kind : {Image::blank, Image::foreign}) {
        const std::string img = scratch.path("f.img");
        make(img, kind);
        auto m = open_image(img);
        ASSERT_TRUE(m);
        EXPECT_NE(m->state(), zavhost::MediumState::usable);
        ASSERT_EQ(m->format("NEWDISK"), rc_ok);
        EXPECT_EQ(m->state(), zavhost::MediumState::usable);
        std::string label;
        EXPECT_EQ(m->query_label(&label), rc_ok);
        EXPECT_EQ(label, "NEWDISK");
        EXPECT_EQ(m->make_dir(P("QDL_KAK")), rc_ok);
    }
}

}  // namespace
