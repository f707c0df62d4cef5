// The directories' name indexes and the entries written once per file:
// whatever the engine did in a directory, its lookups answer what a fresh
// look at the image answers, and fsck.fat and mtools accept the image.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "fat_test_support.h"
#include "platform/host/boot/boot_code.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/media/fat/volume.h"

namespace {

using namespace fattest;
namespace fs = std::filesystem;

// What a medium says of a path, in one comparable line.
std::string look(zavhost::Medium& m, const std::string& path) {
    zavhost::EntryInfo info;
    ReturnCode rc = m.stat(P(path), &info);
    if (rc != rc_ok) return "rc " + std::to_string(rc);
    return info.name + " " + std::to_string(info.size) + " " + std::to_string(info.attributes);
}

std::vector<std::string> names_in(zavhost::Medium& m, const std::string& dir) {
    std::vector<zavhost::EntryInfo> entries;
    EXPECT_EQ(m.list(P(dir), &entries), rc_ok) << dir;
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// mdir's bare listing of one directory, in its order.
std::vector<std::string> mdir_names(const std::string& img, const std::string& dir) {
    std::string out;
    EXPECT_EQ(mtool({"mdir", "-i", img, "-b", "::/" + dir}, &out), 0) << out;
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::string name = line.substr(line.find_last_of('/') + 1);
        if (name.empty() || name == "." || name == "..") continue;
        names.push_back(name);
    }
    return names;
}

std::string numbered(const char* stem, int n) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04d.BIN", stem, n);
    return name;
}

struct ManyCase {
    const char* name;
    std::uint64_t kib;
    int files;
};
void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }
class ManyFiles : public ::testing::TestWithParam<ManyCase> {};

// Thousands of files in one directory that grows over many clusters, a
// third of them deleted and as many others made in their place.
TEST_P(ManyFiles, AreAllFoundListedAndCheckedClean) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("many.img");
    auto m = engine_image(img, GetParam().kib, "MANY");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
    std::set<std::string> present, gone;
    const int files = GetParam().files;
    for (int i = 0; i < files; ++i) {
        ASSERT_EQ(put_file(*m, "ZAV/" + numbered("F", i), pattern(static_cast<std::size_t>(i % 300), i)), rc_ok) << i;
        present.insert(numbered("F", i));
    }
    for (int i = 0; i < files; i += 3) {
        ASSERT_EQ(m->delete_file(P("ZAV/" + numbered("F", i))), rc_ok) << i;
        present.erase(numbered("F", i));
        gone.insert(numbered("F", i));
    }
    for (int i = 0; i < files / 3; ++i) {
        ASSERT_EQ(put_file(*m, "ZAV/" + numbered("G", i), pattern(40, 7000 + i)), rc_ok) << i;
        present.insert(numbered("G", i));
    }

    auto fresh = open_image(img);
    for (const auto& name : present) EXPECT_EQ(look(*m, "ZAV/" + name), look(*fresh, "ZAV/" + name)) << name;
    for (const auto& name : gone) {
        EXPECT_EQ(look(*m, "ZAV/" + name), "rc 2") << name;
        EXPECT_EQ(look(*fresh, "ZAV/" + name), "rc 2") << name;
    }
    std::vector<std::string> listed = names_in(*m, "ZAV");
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), present);
    EXPECT_EQ(listed, names_in(*fresh, "ZAV"));
    EXPECT_EQ(listed, mdir_names(img, "ZAV"));
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    for (int i = 1; i < files; i += 97) {
        if (i % 3 == 0) continue;
        ReturnCode rc = rc_ok;
        EXPECT_EQ(get_file(*fresh, "ZAV/" + numbered("F", i), &rc), pattern(static_cast<std::size_t>(i % 300), i)) << i;
        EXPECT_EQ(rc, rc_ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ManyFiles,
                         ::testing::Values(ManyCase{"d1440K_small_clusters", 1440, 1500},
                                           ManyCase{"hd32M", 32768, 4000}),
                         [](const ::testing::TestParamInfo<ManyCase>& info) { return std::string(info.param.name); });

// Creates after deletes take the freed slots, first the lowest, before the
// directory grows; the listing order shows where each went.
TEST(DirectoryIndex, DeletedSlotsAreTakenFirstAndTheDirectoryGrowsOnlyWhenFull) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("slots.img");
    auto m = engine_image(img, 1440, "SLOTS");  // 512-byte clusters: 16 slots each
    ASSERT_TRUE(m);
    ASSERT_EQ(m->make_dir(P("D")), rc_ok);
    std::vector<std::string> order;
    for (int i = 0; i < 46; ++i) {  // with "." and "..": three clusters exactly
        ASSERT_EQ(put_file(*m, "D/" + numbered("A", i), "a"), rc_ok);
        order.push_back(numbered("A", i));
    }
    std::uint32_t total = 0, free_full = 0, free_now = 0, unit = 0;
    ASSERT_EQ(m->query_allocation(&total, &free_full, &unit), rc_ok);
    for (int i : {20, 3, 45}) ASSERT_EQ(m->delete_file(P("D/" + numbered("A", i))), rc_ok);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(put_file(*m, "D/" + numbered("B", i), "b"), rc_ok);
    order[3] = numbered("B", 0);
    order[20] = numbered("B", 1);
    order[45] = numbered("B", 2);
    ASSERT_EQ(m->query_allocation(&total, &free_now, &unit), rc_ok);
    EXPECT_EQ(free_now, free_full) << "the freed slots were enough: no new cluster";
    EXPECT_EQ(names_in(*m, "D"), order);

    ASSERT_EQ(put_file(*m, "D/" + numbered("C", 0), "c"), rc_ok);
    order.push_back(numbered("C", 0));
    ASSERT_EQ(m->query_allocation(&total, &free_now, &unit), rc_ok);
    EXPECT_EQ(free_now, free_full - 2) << "a fourth cluster for the directory and one for the file";
    EXPECT_EQ(names_in(*m, "D"), order);
    auto fresh = open_image(img);
    EXPECT_EQ(names_in(*fresh, "D"), order);
    EXPECT_EQ(mdir_names(img, "D"), order);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// The image's raw bytes, changed by a test and written back.
std::string image_bytes(const std::string& img) { return read_host_file(img); }
void replace_once(std::string* bytes, const std::string& from, const std::string& to) {
    auto at = bytes->find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes->replace(at, from.size(), to);
}

// Two entries whose names differ only in case (written so by some other
// system, no long names): the first in the directory is the one found, and
// deleting it uncovers the other, as a scan in order would.
TEST(DirectoryIndex, NamesThatFoldAlikeAreFoundInSlotOrder) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("fold.img");
    {
        auto m = engine_image(img, 1440, "FOLD");
        ASSERT_TRUE(m);
        ASSERT_EQ(put_file(*m, "README.TXT", "first"), rc_ok);
        ASSERT_EQ(put_file(*m, "OTHER.TXT", "second"), rc_ok);
        ASSERT_EQ(put_file(*m, "LAST.TXT", "third"), rc_ok);
    }
    std::string bytes = image_bytes(img);
    replace_once(&bytes, "OTHER   TXT", "readme  txt");
    write_host_file(img, bytes);

    auto m = open_image(img);
    ReturnCode rc = rc_ok;
    EXPECT_EQ(get_file(*m, "README.TXT", &rc), "first");
    ASSERT_EQ(m->delete_file(P("README.TXT")), rc_ok);
    EXPECT_EQ(get_file(*m, "README.TXT", &rc), "second");
    EXPECT_EQ(get_file(*open_image(img), "README.TXT", &rc), "second");
    ASSERT_EQ(m->delete_file(P("README.TXT")), rc_ok);
    EXPECT_EQ(look(*m, "README.TXT"), "rc 2");
    // A new file of that name takes the first freed slot.
    ASSERT_EQ(put_file(*m, "README.TXT", "new"), rc_ok);
    EXPECT_EQ(get_file(*m, "README.TXT", &rc), "new");
    EXPECT_EQ(names_in(*m, ""), (std::vector<std::string>{"README.TXT", "LAST.TXT"}));
    EXPECT_EQ(names_in(*m, ""), names_in(*open_image(img), ""));
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// An entry left behind an end marker (the marker rewritten by another
// system) is not found; once a create fills the marker's slot, a scan goes
// on to it, and so does the index.
TEST(DirectoryIndex, FillingTheEndMarkerUncoversWhatLiesBehindIt) {
    Scratch scratch;
    const std::string img = scratch.path("marker.img");
    {
        auto m = engine_image(img, 1440, "");
        ASSERT_TRUE(m);
        ASSERT_EQ(put_file(*m, "KEEP.TXT", "k"), rc_ok);
        ASSERT_EQ(put_file(*m, "HIDDEN.TXT", "h"), rc_ok);
    }
    std::string bytes = image_bytes(img);
    // KEEP.TXT, then a never-used slot where HIDDEN.TXT was, then HIDDEN.TXT again.
    auto at = bytes.find("HIDDEN  TXT");
    ASSERT_NE(at, std::string::npos);
    std::string hidden = bytes.substr(at, 32);
    bytes.replace(at + 32, 32, hidden);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 32), '\0');
    write_host_file(img, bytes);

    auto m = open_image(img);
    EXPECT_EQ(look(*m, "HIDDEN.TXT"), "rc 2");
    ASSERT_EQ(put_file(*m, "NEW.TXT", "n"), rc_ok);
    EXPECT_EQ(look(*m, "HIDDEN.TXT"), look(*open_image(img), "HIDDEN.TXT"));
    EXPECT_NE(look(*m, "HIDDEN.TXT"), "rc 2");
    EXPECT_EQ(names_in(*m, ""), (std::vector<std::string>{"KEEP.TXT", "NEW.TXT", "HIDDEN.TXT"}));
}

// File data written over a directory's cluster through a cross-linked
// chain (a corrupt volume): the directory is then whatever the image says.
TEST(DirectoryIndex, DataWrittenOverADirectoryThroughACrossLinkIsSeen) {
    Scratch scratch;
    const std::string img = scratch.path("cross.img");
    {
        auto m = engine_image(img, 1440, "");
        ASSERT_TRUE(m);
        ASSERT_EQ(m->make_dir(P("D")), rc_ok);
        ASSERT_EQ(put_file(*m, "D/F.TXT", "f"), rc_ok);
        ASSERT_EQ(put_file(*m, "X.BIN", pattern(100, 1)), rc_ok);
    }
    std::string bytes = image_bytes(img);
    auto dir = bytes.find("D          ");
    auto file = bytes.find("X       BIN");
    ASSERT_NE(dir, std::string::npos);
    ASSERT_NE(file, std::string::npos);
    bytes.replace(file + 26, 2, bytes.substr(dir + 26, 2));  // X.BIN's chain is D's cluster now
    write_host_file(img, bytes);

    auto m = open_image(img);
    ASSERT_EQ(look(*m, "D/F.TXT"), "F.TXT 1 32");
    // Replacing X.BIN frees D's cluster and takes it for its new data.
    std::string garbage(512, '\0');
    for (std::size_t i = 0; i < garbage.size(); i += 32) std::memcpy(&garbage[i], "GARBAGE BIN\x20", 12);
    ASSERT_EQ(put_file(*m, "X.BIN", garbage), rc_ok);
    EXPECT_EQ(look(*m, "D/F.TXT"), look(*open_image(img), "D/F.TXT"));
    EXPECT_EQ(look(*m, "D/GARBAGE.BIN"), look(*open_image(img), "D/GARBAGE.BIN"));
}

// Random work on a few directories: after every step, a lookup of each name
// answers as a fresh look at the image does.
TEST(DirectoryIndex, RandomWorkAgreesWithAFreshLookAfterEveryStep) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("random.img");
    auto m = engine_image(img, 1440, "RANDOM");
    ASSERT_TRUE(m);
    const std::vector<std::string> dirs{"", "D1/", "D1/D2/"};
    std::vector<std::string> names;
    for (const auto& d : dirs)
        for (int i = 0; i < 30; ++i) names.push_back(d + numbered("N", i));
    std::mt19937 random(1234);
    for (int step = 0; step < 600; ++step) {
        const std::string& name = names[random() % names.size()];
        switch (random() % 6) {
            case 0: case 1: put_file(*m, name, pattern(random() % 2000, step)); break;
            case 2: m->delete_file(P(name)); break;
            case 3: m->make_dir(P("D1")); m->make_dir(P("D1/D2")); break;
            case 4: m->set_attributes(P(name), (random() % 2) ? attribute_hidden : attribute_archive); break;
            case 5: m->remove_dir(P(random() % 2 ? "D1/D2" : "D1")); break;
        }
        auto fresh = open_image(img, true);
        for (int k = 0; k < 8; ++k) {
            const std::string& probe = names[random() % names.size()];
            ASSERT_EQ(look(*m, probe), look(*fresh, probe)) << "step " << step << ": " << probe;
        }
    }
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

// The formatter's volume over the whole memory device, and its geometry.
void format_in_memory(zavhost::fat::MemoryDevice& memory, const char* label, zavhost::fat::Geometry* geometry) {
    zavhost::fat::Layout layout;
    ASSERT_EQ(zavhost::fat::choose_layout(memory.size(), &layout), rc_ok);
    ASSERT_EQ(zavhost::fat::write_volume(memory, layout, label, 1, zavhost::boot_sector_template()), rc_ok);
    ASSERT_EQ(zavhost::fat::probe_device(memory, geometry), zavhost::fat::BootKind::fat);
}

// A device whose one chosen write fails, as a host disk can.
class FlakyDevice final : public zavhost::fat::SectorDevice {
public:
    FlakyDevice(zavhost::fat::MemoryDevice& inner, int fail_at)
        : SectorDevice(inner.size(), false), inner_(inner), fail_at_(fail_at) {}
    void fail_write(int n) { fail_at_ = n; }
    int writes = 0;

private:
    ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override {
        return inner_.read(offset, buffer, count);
    }
    ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) override {
        if (writes++ == fail_at_) return rc_write_fault;
        return inner_.write(offset, buffer, count);
    }
    zavhost::fat::MemoryDevice& inner_;
    int fail_at_;
};

// The host's copy: open, write in pieces, close; on any failure the target
// goes, unless it was a file replaced that is still whole. Returns the first
// failure.
ReturnCode copy_like_the_host(zavhost::fat::FatVolume& v, const zavhost::MediumPath& path, const std::string& data) {
    std::unique_ptr<zavhost::fat::VolumeFile> out;
    ReturnCode rc = v.open(path, zavhost::OpenMode::write_whole, &out);
    if (rc != rc_ok) return rc;
    for (std::size_t at = 0; at < data.size() && rc == rc_ok; at += 8192)
        rc = out->write(reinterpret_cast<const std::uint8_t*>(data.data()) + at, std::min<std::size_t>(8192, data.size() - at));
    if (rc == rc_ok) rc = out->close();
    if (rc != rc_ok && !out->abandon()) v.delete_file(path);
    return rc;
}

// A write that fails anywhere in a copy (data, table, entry, either FAT
// copy) fails the copy, which leaves no partial file: a new file is gone, a
// file replaced is the old one or gone. The volume checks clean; a copy the
// failure missed is whole.
TEST(WriteOnce, AFailedWriteAnywhereInACopyLeavesACleanVolumeAndNoPartialFile) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string old_data = pattern(20000, 1), new_data = pattern(41000, 2);
    for (int fail_at = 0;; ++fail_at) {
        zavhost::fat::MemoryDevice memory(std::vector<std::uint8_t>{}, 1440 * 1024);
        zavhost::fat::Geometry geometry;
        ASSERT_NO_FATAL_FAILURE(format_in_memory(memory, "FLAKY", &geometry));
        auto flaky = std::make_shared<FlakyDevice>(memory, -1);
        ReturnCode first = rc_ok, second = rc_ok;
        int writes_in_copies = 0;
        {
            auto v = std::make_shared<zavhost::fat::FatVolume>(flaky, geometry);
            ASSERT_EQ(v->make_dir({"ZAV"}), rc_ok);
            ASSERT_EQ(copy_like_the_host(*v, {"ZAV", "OLD.BIN"}, old_data), rc_ok);
            const int before = flaky->writes;
            flaky->fail_write(before + fail_at);
            first = copy_like_the_host(*v, {"ZAV", "NEW.BIN"}, new_data);      // a new file
            second = copy_like_the_host(*v, {"ZAV", "OLD.BIN"}, new_data);     // a file replaced
            writes_in_copies = flaky->writes - before;
        }
        if (fail_at >= writes_in_copies) {
            EXPECT_EQ(first, rc_ok);
            EXPECT_EQ(second, rc_ok);
            break;
        }
        EXPECT_TRUE(first == rc_write_fault || second == rc_write_fault) << "write " << fail_at;
        const std::string img = scratch.path("flaky" + std::to_string(fail_at) + ".img");
        std::vector<std::uint8_t> bytes = memory.contents();
        bytes.resize(1440 * 1024);
        write_host_file(img, std::string(bytes.begin(), bytes.end()));
        std::string report;
        EXPECT_TRUE(fsck_clean(img, &report)) << "write " << fail_at << ": " << report;
        auto m = open_image(img, true);
        ReturnCode rc = rc_ok;
        for (const auto& [name, outcome] : {std::pair{"ZAV/NEW.BIN", first}, std::pair{"ZAV/OLD.BIN", second}}) {
            std::string back = get_file(*m, name, &rc);
            const bool replaced = std::string(name) == "ZAV/OLD.BIN";
            if (outcome == rc_ok) EXPECT_EQ(back, new_data) << name << ", write " << fail_at;
            else if (replaced && rc == rc_ok) EXPECT_EQ(back, old_data) << name << ", write " << fail_at;
            else EXPECT_EQ(look(*m, name), "rc 2") << name << ", write " << fail_at;
        }
        fs::remove(img);
    }
}

// What a real drive is asked, in order: "W first+count" for a write of
// sectors, "V" for a read-back of what was written since the last one.
class RecordingDevice final : public zavhost::fat::SectorDevice {
public:
    explicit RecordingDevice(zavhost::fat::MemoryDevice& inner) : SectorDevice(inner.size(), false), inner_(inner) {}
    ReturnCode verify_written() override {
        asked.push_back("V");
        return rc_ok;
    }
    std::vector<std::string> asked;

private:
    ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override {
        return inner_.read(offset, buffer, count);
    }
    ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) override {
        asked.push_back("W " + std::to_string(offset / 512) + "+" + std::to_string((count + 511) / 512));
        return inner_.write(offset, buffer, count);
    }
    zavhost::fat::MemoryDevice& inner_;
};

// On a diskette each turn from a file's data to the tables and back costs a
// seek and most of a revolution. A copy (a file written whole) names its
// file only at the close, after its bytes read back; a file created through
// a handle is on the medium when the open returns, and each write's table
// entries when the write does.
TEST(WriteOnce, ACopyNamesItsFileOnlyAfterItsBytesReadBack) {
    for (const auto mode : {zavhost::OpenMode::write_whole, zavhost::OpenMode::write_truncate}) {
        const bool copy = mode == zavhost::OpenMode::write_whole;
        SCOPED_TRACE(copy ? "a copy" : "through a handle");
        zavhost::fat::MemoryDevice memory(std::vector<std::uint8_t>{}, 1440 * 1024);
        zavhost::fat::Geometry g;
        ASSERT_NO_FATAL_FAILURE(format_in_memory(memory, "TURNS", &g));
        auto device = std::make_shared<RecordingDevice>(memory);
        auto v = std::make_shared<zavhost::fat::FatVolume>(device, g);
        ASSERT_EQ(v->make_dir({"ZAV"}), rc_ok);  // its one cluster is the first
        device->asked.clear();
        std::unique_ptr<zavhost::fat::VolumeFile> out;
        ASSERT_EQ(v->open({"ZAV", "NEW.BIN"}, mode, &out), rc_ok);
        const std::string name = "W " + std::to_string(g.data_start) + "+1";
        const bool named_at_open = std::find(device->asked.begin(), device->asked.end(), name) != device->asked.end();
        EXPECT_EQ(named_at_open, !copy);
        const std::string data = pattern(41000, 5);
        for (std::size_t at = 0; at < data.size(); at += 8192)
            ASSERT_EQ(out->write(reinterpret_cast<const std::uint8_t*>(data.data()) + at,
                                 std::min<std::size_t>(8192, data.size() - at)),
                      rc_ok);
        const auto writes_of_tables = [&] {
            return std::count_if(device->asked.begin(), device->asked.end(), [&](const std::string& a) {
                return a.rfind("W ", 0) == 0 && std::stoul(a.substr(2)) < g.root_start;
            });
        };
        EXPECT_EQ(writes_of_tables() > 0, !copy) << "a handle's write puts its table entries on the medium";
        device->asked.clear();
        ASSERT_EQ(out->close(), rc_ok);
        const std::vector<std::string>& closing = device->asked;
        ASSERT_FALSE(closing.empty());
        EXPECT_EQ(closing.back(), "V") << "what the close wrote was not read back";
        if (copy) {
            // Read back, then the tables (both copies), then the name, then read back.
            ASSERT_GE(closing.size(), 5u);
            EXPECT_EQ(closing.front(), "V") << "the bytes were not read back before the turn to the tables";
            EXPECT_EQ(writes_of_tables(), 2);
            EXPECT_EQ(closing[closing.size() - 2], name) << "the name was not the last thing written";
        }
        std::unique_ptr<zavhost::fat::VolumeFile> in;
        ASSERT_EQ(v->open({"ZAV", "NEW.BIN"}, zavhost::OpenMode::read, &in), rc_ok);
        std::string back(data.size() + 1, '\0');
        std::size_t got = 0;
        ASSERT_EQ(in->read(reinterpret_cast<std::uint8_t*>(back.data()), back.size(), &got), rc_ok);
        back.resize(got);
        EXPECT_EQ(back, data);
    }
}

}  // namespace

namespace {

using namespace fattest;

// A medium changed behind the host's back (another diskette in the drive):
// once the volume forgets what it cached, it answers from the new one, and
// what it held before was written out first.
TEST(DirectoryIndex, AVolumeThatForgetsWhatItCachedAnswersFromTheChangedMedium) {
    Scratch scratch;
    const std::string img = scratch.path("changed.img"), other = scratch.path("other.img");
    auto m = engine_image(img, 1440, "FIRST");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
    ASSERT_EQ(put_file(*m, "ZAV/OLD.BIN", "old"), rc_ok);
    ASSERT_EQ(look(*m, "ZAV/OLD.BIN"), "OLD.BIN 3 32");
    {
        auto second = engine_image(other, 1440, "SECOND");
        ASSERT_TRUE(second);
        ASSERT_EQ(second->make_dir(P("ZAV")), rc_ok);
        ASSERT_EQ(put_file(*second, "ZAV/NEW.BIN", "newer"), rc_ok);
    }
    std::unique_ptr<zavhost::OpenFile> open;
    ASSERT_EQ(m->open_file(P("ZAV/HELD.BIN"), zavhost::OpenMode::write_truncate, &open), rc_ok);
    ASSERT_EQ(open->write(reinterpret_cast<const std::uint8_t*>("held"), 4), rc_ok);
    ASSERT_EQ(m->forget_cached(), rc_ok);
    open.reset();
    EXPECT_EQ(look(*open_image(img), "ZAV/HELD.BIN"), "HELD.BIN 4 32") << "written out before it was forgotten";

    // The other diskette's bytes where the first one's were.
    write_host_file(img, read_host_file(other));
    ASSERT_EQ(m->forget_cached(), rc_ok);
    EXPECT_EQ(look(*m, "ZAV/OLD.BIN"), "rc 2");
    EXPECT_EQ(look(*m, "ZAV/NEW.BIN"), "NEW.BIN 5 32");
    std::string label;
    EXPECT_EQ(m->query_label(&label), rc_ok);
    EXPECT_EQ(label, "SECOND");
    ASSERT_EQ(put_file(*m, "ZAV/MORE.BIN", "more"), rc_ok);
    std::uint32_t total = 0, available = 0, unit = 0;
    ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);

    // One laid out otherwise (two sectors a cluster) is mounted afresh.
    if (have("mkfs.fat") && have("mcopy")) {
        const std::string third = scratch.path("third.img");
        std::string out;
        ASSERT_EQ(run({"mkfs.fat", "-C", "-s", "2", "-n", "THIRD", third, "1440"}, &out), 0) << out;
        write_host_file(scratch.path("T.TXT"), "third");
        ASSERT_EQ(mtool({"mcopy", "-i", third, scratch.path("T.TXT"), "::/"}, &out), 0) << out;
        write_host_file(img, read_host_file(third));
        ASSERT_EQ(m->forget_cached(), rc_ok);
        EXPECT_EQ(look(*m, "T.TXT"), "T.TXT 5 32");
        EXPECT_EQ(look(*m, "ZAV/MORE.BIN"), "rc 3");
        ASSERT_EQ(put_file(*m, "AFTER.BIN", pattern(3000, 9)), rc_ok);
    }
    m.reset();
    if (have("fsck.fat")) {
        std::string report;
        EXPECT_TRUE(fsck_clean(img, &report)) << report;
    }
}

}  // namespace

namespace {

using namespace fattest;

// A file's entry waits for its close, but whoever looks meanwhile sees the
// file as it is, and so does the image after any other operation.
// Lookups see it with the size it has now. The medium names its chain only
// at the close, so a run stopped before then leaves lost clusters and an
// empty file, never an entry whose size and chain disagree.
TEST(WriteOnce, AFileBeingWrittenIsSeenWithTheSizeItHasNowAndNamedOnTheMediumAtItsClose) {
    FAT_REQUIRE_TOOLS();
    Scratch scratch;
    const std::string img = scratch.path("open.img");
    auto m = engine_image(img, 1440, "OPEN");
    ASSERT_TRUE(m);
    std::unique_ptr<zavhost::OpenFile> f;
    ASSERT_EQ(m->open_file(P("GROWING.TXT"), zavhost::OpenMode::write_truncate, &f), rc_ok);
    const std::string piece = pattern(5000, 3);
    ASSERT_EQ(f->write(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), rc_ok);
    EXPECT_EQ(look(*m, "GROWING.TXT"), "GROWING.TXT 5000 32");
    ASSERT_EQ(f->write(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), rc_ok);
    std::uint32_t total = 0, available = 0, unit = 0;
    ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
    EXPECT_EQ(look(*m, "GROWING.TXT"), "GROWING.TXT 10000 32");
    EXPECT_EQ(look(*open_image(img, true), "GROWING.TXT"), "GROWING.TXT 0 32");
    std::string report;
    EXPECT_FALSE(fsck_clean(img, &report));
    EXPECT_NE(report.find("Reclaimed 20 unused clusters"), std::string::npos) << "lost clusters, nothing else: " << report;
    ASSERT_EQ(f->close(), rc_ok);
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    EXPECT_EQ(look(*open_image(img, true), "GROWING.TXT"), "GROWING.TXT 10000 32");
}

}  // namespace
