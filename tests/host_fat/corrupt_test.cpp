// Corrupt images are bad input: a clear code, never a crash, a hang or an
// access outside the image.
#include <chrono>
#include <functional>

#include "fat_test_support.h"

namespace {

using namespace fattest;

// The engine's 1.44 MB layout: FATs at sectors 1 and 10, root at 19, data at 33.
constexpr std::size_t sector = 512;
// Byte offsets into the image, 512 and 5120. They hold for the 1440 layout alone, so a base image
// of another size needs other values.
constexpr std::size_t fat1 = 1 * sector, fat2 = 10 * sector;

// Low byte first: the bytes 34 12 give 0x1234. The casts matter where char is signed, since a byte
// from 0x80 up would otherwise spread ones over the upper bits.
std::uint32_t get16(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
void put16(std::string& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
}
// The entry's first cluster field, by its 11-byte name.
std::size_t cluster_field(const std::string& b, const char* name11) {
    // The name is stored without a dot and padded with blanks, and exactly 11 bytes are taken from
    // the argument, so a shorter literal would be read past its end. The first match in the image
    // is used.
    auto at = b.find(std::string(name11, 11));
    EXPECT_NE(at, std::string::npos) << name11;
    return at + 26;
}
// Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12 bits of
// the pair, cluster 3 starts at byte 4 and takes the high 12.
std::uint32_t get_fat12(const std::string& b, std::uint32_t c) {
    std::uint32_t pair = get16(b, fat1 + c + c / 2);
    return (c & 1) ? pair >> 4 : pair & 0xFFF;
}
// Changes both copies alike, so that they do not contradict each other. The four bits belonging to
// the neighbouring entry are kept: for cluster 3, a pair of 0xABC5 and the value 0xF00 give
// 0xF005. The value must fit in 12 bits, or an even entry would spill into its neighbour.
void set_fat12(std::string& b, std::uint32_t c, std::uint32_t v) {
    for (std::size_t fat : {fat1, fat2}) {
        std::size_t at = fat + c + c / 2;
        std::uint32_t pair = get16(b, at);
        pair = (c & 1) ? (pair & 0x000F) | (v << 4) : (pair & 0xF000) | v;
        put16(b, at, pair);
    }
}

void build_base(const std::string& img) {
    auto m = engine_image(img, 1440, "BROKEN");
    // Written first on the fresh volume, so its clusters follow one another; the patches count on
    // the first cluster plus 1, 2 and 5 being in the chain.
    ASSERT_EQ(put_file(*m, "FILE.BIN", pattern(5000, 1)), rc_ok);  // ten clusters
    ASSERT_EQ(m->make_dir(P("DIR")), rc_ok);
    ASSERT_EQ(m->make_dir(P("DIR/SELF")), rc_ok);
    // With the two dot entries the 30 files make 32 entries of 32 bytes, 1024 bytes in all, which
    // fills two 512-byte clusters exactly.
    ASSERT_EQ(m->make_dir(P("FULL")), rc_ok);
    // Two clusters with no end marker: a walk must follow the chain to its end.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(put_file(*m, "FULL/F" + std::to_string(i), "x"), rc_ok);
}

using Patch = std::function<void(std::string&)>;
using Op = std::function<ReturnCode(zavhost::Medium&)>;

ReturnCode read_file_rc(zavhost::Medium& m, const char* path) {
    ReturnCode rc = rc_ok;
    get_file(m, path, &rc);
    return rc;
}
ReturnCode list_rc(zavhost::Medium& m, const char* path) {
    std::vector<zavhost::EntryInfo> entries;
    return m.list(P(path), &entries);
}

// If open_rc is not rc_ok the test returns before it reaches op, which is why those cases can
// leave op null. A case that opens must supply one, as calling an empty function throws.
struct CorruptCase {
    const char* name;
    Patch patch;
    ReturnCode open_rc;
    Op op;
    ReturnCode op_rc;
};

std::uint32_t file_cluster(const std::string& b) { return get16(b, cluster_field(b, "FILE    BIN")); }

// The first cases damage chains and entries: the image opens, and the error appears when the
// damaged part is used. The later ones damage the boot sector, and opening already fails. The
// volume has 2880 sectors with data from 33, so its last cluster is 2848; 0xF00 (3840) and 4000
// both lie beyond it, and neither is an end mark. A FAT of 2 sectors holds 682 entries, too few
// for that many clusters.
const CorruptCase cases[] = {
    {"file_chain_loops",
     [](std::string& b) { set_fat12(b, file_cluster(b) + 5, file_cluster(b) + 1); }, rc_ok,
     [](zavhost::Medium& m) { return read_file_rc(m, "FILE.BIN"); }, rc_read_fault},
    {"file_chain_loops_onto_itself",
     [](std::string& b) { set_fat12(b, file_cluster(b), file_cluster(b)); }, rc_ok,
     [](zavhost::Medium& m) { return read_file_rc(m, "FILE.BIN"); }, rc_read_fault},
    {"file_chain_leaves_the_volume",
     [](std::string& b) { set_fat12(b, file_cluster(b) + 1, 0xF00); }, rc_ok,
     [](zavhost::Medium& m) { return read_file_rc(m, "FILE.BIN"); }, rc_read_fault},
    {"file_chain_runs_into_a_free_cluster",
     [](std::string& b) { set_fat12(b, file_cluster(b) + 2, 0); }, rc_ok,
     [](zavhost::Medium& m) { return read_file_rc(m, "FILE.BIN"); }, rc_read_fault},
    {"first_cluster_out_of_range",
     [](std::string& b) { put16(b, cluster_field(b, "FILE    BIN"), 4000); }, rc_ok,
     [](zavhost::Medium& m) { return read_file_rc(m, "FILE.BIN"); }, rc_read_fault},
    {"directory_chain_loops",
     [](std::string& b) {
         std::uint32_t first = get16(b, cluster_field(b, "FULL       "));
         // FULL has two clusters, and the entry of the first names the second. Pointing the second
         // back at the first closes the loop.
         set_fat12(b, get_fat12(b, first), first);
     },
     rc_ok, [](zavhost::Medium& m) { return list_rc(m, "FULL"); }, rc_read_fault},
    {"directory_contains_itself",
     [](std::string& b) { put16(b, cluster_field(b, "SELF       "), get16(b, cluster_field(b, "DIR        "))); },
     rc_ok, [](zavhost::Medium& m) { return list_rc(m, "DIR/SELF/SELF/SELF"); }, rc_read_fault},
    {"directory_contains_itself_make_dir",
     [](std::string& b) { put16(b, cluster_field(b, "SELF       "), get16(b, cluster_field(b, "DIR        "))); },
     rc_ok, [](zavhost::Medium& m) { return m.make_dir(P("DIR/SELF/NEW")); }, rc_read_fault},
    {"directory_contains_itself_remove_dir",
     [](std::string& b) { put16(b, cluster_field(b, "SELF       "), get16(b, cluster_field(b, "DIR        "))); },
     rc_ok, [](zavhost::Medium& m) { return m.remove_dir(P("DIR/SELF")); }, rc_read_fault},
    {"subdirectory_points_at_the_root",
     [](std::string& b) { put16(b, cluster_field(b, "DIR        "), 0); }, rc_ok,
     [](zavhost::Medium& m) { return list_rc(m, "DIR"); }, rc_read_fault},
    {"zero_sectors_per_cluster", [](std::string& b) { b[13] = 0; }, rc_unrecognised_medium, nullptr, 0},
    {"sectors_per_cluster_not_a_power_of_two", [](std::string& b) { b[13] = 3; }, rc_unrecognised_medium, nullptr, 0},
    {"fat_larger_than_the_volume", [](std::string& b) { put16(b, 22, 3000); }, rc_unrecognised_medium, nullptr, 0},
    {"root_directory_past_the_end", [](std::string& b) { put16(b, 17, 0xFFF0); }, rc_unrecognised_medium, nullptr, 0},
    {"bytes_per_sector_not_a_sector_size", [](std::string& b) { put16(b, 11, 300); }, rc_unrecognised_medium, nullptr, 0},
    {"volume_larger_than_the_image", [](std::string& b) { put16(b, 19, 5760); }, rc_unrecognised_medium, nullptr, 0},
    {"fat_too_small_for_the_clusters", [](std::string& b) { put16(b, 22, 2); }, rc_unrecognised_medium, nullptr, 0},
    {"no_fat_copies", [](std::string& b) { b[16] = 0; }, rc_unrecognised_medium, nullptr, 0},
};

// GoogleTest finds this by its name and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class Corrupt : public ::testing::TestWithParam<CorruptCase> {};

// Every operation a host may try, over everything reachable: whatever the
// codes, it must end, and soon.
void walk_everything(zavhost::Medium& m, const zavhost::MediumPath& dir, int depth) {
    std::vector<zavhost::EntryInfo> entries;
    // A directory that contains itself would have no bottom, so the depth is limited: levels 0 to
    // 6 are listed. A listing that fails just ends its branch.
    if (depth > 6 || m.list(dir, &entries) != rc_ok) return;
    for (const auto& e : entries) {
        zavhost::MediumPath p = dir;
        p.push_back(e.name);
        if (e.directory) {
            walk_everything(m, p, depth + 1);
        } else {
            ReturnCode rc = rc_ok;
            std::string path;
            for (const auto& part : p) path += part + "/";
            get_file(m, path, &rc);
        }
    }
}

// The damage is made in the bytes of a finished image, which is then opened like any other. An
// image that is not recognised must refuse work until it is formatted and accept it afterwards;
// one that opens must fail in the damaged place and still work elsewhere.
TEST_P(Corrupt, GivesAClearCodeAndNeverHangs) {
    const CorruptCase& c = GetParam();
    Scratch scratch;
    const std::string img = scratch.path("bad.img");
    build_base(img);
    std::string bytes = read_host_file(img);
    c.patch(bytes);
    write_host_file(img, bytes);

    // Started after the base image is built, so only the work on the damaged one counts towards
    // the limit.
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<zavhost::Medium> m;
    ASSERT_EQ(zavhost::open_image_medium(img, false, &m), c.open_rc);
    // Checked for the failed opens too: the calls below go through this pointer.
    ASSERT_TRUE(m) << "the medium comes back so that it can be formatted";
    if (c.open_rc != rc_ok) {
        EXPECT_EQ(m->state(), zavhost::MediumState::foreign);
        EXPECT_EQ(m->make_dir(P("X")), rc_unrecognised_medium);
        std::uint32_t t = 0, a = 0, u = 0;
        EXPECT_EQ(m->query_allocation(&t, &a, &u), rc_unrecognised_medium);
        EXPECT_EQ(m->format("FIXED"), rc_ok);
        EXPECT_EQ(m->make_dir(P("X")), rc_ok);
        return;
    }
    EXPECT_EQ(c.op(*m), c.op_rc);
    walk_everything(*m, {}, 0);
    EXPECT_EQ(m->make_dir(P("AFTER")), rc_ok) << "the rest of the volume stays usable";
    // Deleting a broken file frees what its chain reaches and ends.
    m->delete_file(P("FILE.BIN"));
    // The code of the delete above is ignored, as the kind of damage differs from case to case;
    // what counts is the time taken.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, Corrupt, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

}  // namespace
