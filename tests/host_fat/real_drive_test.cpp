// What the FAT engine asks of a real drive, on a drive made in memory that
// has bad sectors and whose read-backs can fail: where the engine asks for
// a read-back, that the formatter marks unreadable clusters bad and keeps
// them out of the allocation total, and that a failed read-back fails the
// write it checks. fsck.fat and mtools judge the volumes it leaves.
#include <algorithm>
#include <cstring>
#include <set>

#include "fat_test_support.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/media/fat/sector_device.h"
#include "platform/host/media/image_medium.h"

namespace {

using namespace fattest;
using zavhost::fat::SectorDevice;

// A real drive in memory: sectors that cannot be read, a log of what the
// engine asked for, and a read-back that fails at a chosen call.
class TestDrive final : public SectorDevice {
public:
    TestDrive(std::uint64_t bytes, std::set<std::uint64_t> bad_sectors)
        : SectorDevice(bytes, false), bytes_(bytes, 0), bad_(std::move(bad_sectors)) {}

    std::vector<std::string> log;
    unsigned readbacks = 0;
    unsigned failing_readback = 0;  // 0: none fails
    std::uint64_t scanned_units = 0;

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    ReturnCode find_unreadable(std::uint64_t offset, std::uint32_t unit_bytes, std::uint32_t units,
                               std::vector<std::uint32_t>* unreadable) override {
        log.push_back("scan");
        unreadable->clear();
        for (std::uint32_t u = 0; u < units; ++u) {
            ++scanned_units;
            if (touches_bad(offset + std::uint64_t{u} * unit_bytes, unit_bytes)) unreadable->push_back(u);
        }
        return rc_ok;
    }
    ReturnCode verify_written() override {
        log.push_back("readback");
        return ++readbacks == failing_readback ? rc_write_fault : rc_ok;
    }

private:
    bool touches_bad(std::uint64_t offset, std::uint64_t count) const {
        auto hit = bad_.lower_bound(offset / 512);
        return hit != bad_.end() && *hit * 512 < offset + count;
    }
    ReturnCode do_read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override {
        if (touches_bad(offset, count)) return rc_read_fault;
        std::memcpy(buffer, bytes_.data() + offset, count);
        return rc_ok;
    }
    ReturnCode do_write(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) override {
        bool signed_record = offset == 0 && count >= 512 && buffer[510] == 0x55 && buffer[511] == 0xAA;
        log.push_back(offset != 0 ? "write" : signed_record ? "boot" : "clear");
        std::memcpy(bytes_.data() + offset, buffer, count);
        return rc_ok;
    }
    std::vector<std::uint8_t> bytes_;
    std::set<std::uint64_t> bad_;
};

std::unique_ptr<zavhost::Medium> medium_on(std::shared_ptr<TestDrive> drive) {
    std::unique_ptr<zavhost::Medium> m;
    zavhost::fat::open_device_medium(std::move(drive), false, &m);
    return m;
}

std::uint32_t fat_entry(const std::vector<std::uint8_t>& image, std::uint64_t fat_offset, bool fat12, std::uint32_t c) {
    if (!fat12) return image[fat_offset + 2 * c] | image[fat_offset + 2 * c + 1] << 8;
    std::uint64_t at = fat_offset + c + c / 2;
    std::uint32_t pair = image[at] | image[at + 1] << 8;
    return (c & 1) ? pair >> 4 : pair & 0xFFF;
}

struct BadCase {
    const char* name;
    std::uint64_t kib;
    bool fat12;
    std::vector<std::uint32_t> bad_clusters;  // counted from 2, as the FAT does
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadClusters : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadClusters, AreMarkedInEveryFatCopyAndLeftOutOfTheTotal) {
    const BadCase& c = GetParam();
    // Where the clusters lie comes from the layout the formatter will use.
    zavhost::fat::Layout layout;
    ASSERT_EQ(zavhost::fat::choose_layout(c.kib * 1024, &layout), rc_ok);
    const std::uint32_t data_start =
        layout.reserved_sectors + layout.fat_count * layout.fat_sectors + (layout.root_entries * 32 + 511) / 512;
    std::set<std::uint64_t> bad_sectors;
    for (std::uint32_t cluster : c.bad_clusters)  // the cluster's last sector alone is bad
        bad_sectors.insert(data_start + std::uint64_t{cluster - 1} * layout.sectors_per_cluster - 1);
    auto drive = std::make_shared<TestDrive>(c.kib * 1024, bad_sectors);
    auto m = medium_on(drive);
    ASSERT_EQ(m->format("SCANNED"), rc_ok);
    EXPECT_EQ(drive->scanned_units, layout.cluster_count) << "every cluster is read once";

    const std::uint32_t mark = c.fat12 ? 0xFF7 : 0xFFF7;
    for (std::uint32_t copy = 0; copy < layout.fat_count; ++copy) {
        std::uint64_t fat_offset = (layout.reserved_sectors + std::uint64_t{copy} * layout.fat_sectors) * 512;
        for (std::uint32_t cluster = 2; cluster < layout.cluster_count + 2; ++cluster) {
            bool bad = std::find(c.bad_clusters.begin(), c.bad_clusters.end(), cluster) != c.bad_clusters.end();
            ASSERT_EQ(fat_entry(drive->bytes(), fat_offset, c.fat12, cluster), bad ? mark : 0u)
                << "FAT copy " << copy << ", cluster " << cluster;
        }
    }

    std::uint32_t total = 0, available = 0, unit = 0;
    ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
    EXPECT_EQ(total, layout.cluster_count - c.bad_clusters.size());
    EXPECT_EQ(available, total) << "a fresh diskette with bad clusters still counts as empty";

    // Filled to the last free cluster, the volume reads back whole; the bad
    // clusters were never used (they cannot be read, so a read would fail).
    const std::string fill = pattern(std::size_t{available} * unit, 5);
    ASSERT_EQ(put_file(*m, "FILL.BIN", fill), rc_ok);
    ReturnCode rc = rc_ok;
    EXPECT_TRUE(get_file(*m, "FILL.BIN", &rc) == fill);
    EXPECT_EQ(rc, rc_ok);
    EXPECT_EQ(put_file(*m, "MORE.BIN", "x"), rc_disk_full);

    if (!have("fsck.fat") || !have("mcopy")) GTEST_SKIP() << "dosfstools and mtools judge the volume (apt-get install dosfstools mtools)";
    Scratch scratch;
    const std::string image = scratch.path("scanned.img");
    m.reset();
    write_host_file(image, std::string(drive->bytes().begin(), drive->bytes().end()));
    std::string report;
    EXPECT_TRUE(fsck_clean(image, &report)) << report;
    ASSERT_EQ(mtool({"mcopy", "-n", "-i", image, "::FILL.BIN", scratch.path("fill.out")}, &report), 0) << report;
    EXPECT_TRUE(read_host_file(scratch.path("fill.out")) == fill);
}

const BadCase bad_cases[] = {
    {"Diskette", 1440, true, {2, 1000, 1001, 2848}},
    {"DisketteOddAndEvenEntriesAcrossASector", 1440, true, {341, 342}},
    {"HardDisk", 32 * 1024, false, {2, 256, 257, 40000}},
};
INSTANTIATE_TEST_SUITE_P(Media, BadClusters, ::testing::ValuesIn(bad_cases),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// The old record is cleared first and the new one written last, so a format
// cut short leaves no volume rather than an old record over a new table.
TEST(RealDriveFormat, ConfirmsTheSystemAreaBeforeTheScanAndEverythingAtTheEnd) {
    auto drive = std::make_shared<TestDrive>(1440 * 1024, std::set<std::uint64_t>{});
    auto m = medium_on(drive);
    ASSERT_EQ(m->format("ORDER"), rc_ok);
    std::vector<std::string> steps;
    for (const std::string& step : drive->log)
        if (steps.empty() || steps.back() != step) steps.push_back(step);
    EXPECT_EQ(steps, (std::vector<std::string>{"clear", "write", "readback", "scan", "boot", "readback"}));
}

TEST(RealDriveFormat, AnUnconfirmedSystemAreaFailsBeforeTheScanAndLeavesNoVolume) {
    auto drive = std::make_shared<TestDrive>(1440 * 1024, std::set<std::uint64_t>{});
    ASSERT_EQ(medium_on(drive)->format("OLD"), rc_ok);
    drive->failing_readback = drive->readbacks + 1;
    drive->log.clear();
    auto m = medium_on(drive);
    EXPECT_EQ(m->format("NEW"), rc_write_fault);
    EXPECT_EQ(std::count(drive->log.begin(), drive->log.end(), "scan"), 0) << "no scan after a failed system area";
    EXPECT_EQ(std::count(drive->log.begin(), drive->log.end(), "boot"), 0) << "a boot record over an unconfirmed table";
    EXPECT_EQ(m->state(), zavhost::MediumState::blank);
    std::string label;
    EXPECT_EQ(m->query_label(&label), rc_sector_not_found);
}

// The points at which the volume has the drive confirm what it wrote, and
// that a failed confirmation fails the operation it belongs to.
struct Point {
    const char* name;
    bool confirms;
    ReturnCode (*run)(zavhost::Medium& m);
};
void PrintTo(const Point& p, std::ostream* os) { *os << p.name; }

// A write is confirmed before it returns; the close then has nothing left
// to confirm. A failed write is given up, as the host's copy does.
ReturnCode write_and_close(zavhost::Medium& m) {
    std::unique_ptr<zavhost::OpenFile> f;
    ReturnCode rc = m.open_file(P("NEW.TXT"), zavhost::OpenMode::write_truncate, &f);
    if (rc == rc_ok) rc = f->write(reinterpret_cast<const std::uint8_t*>("data"), 4);
    if (rc != rc_ok) f->abandon();
    return rc == rc_ok ? f->close() : rc;
}

const Point points[] = {
    {"FileWrite", true, write_and_close},
    {"MakeDir", true, [](zavhost::Medium& m) { return m.make_dir(P("DIR")); }},
    {"RemoveDir", true, [](zavhost::Medium& m) { return m.remove_dir(P("OLD")); }},
    {"DeleteFile", true, [](zavhost::Medium& m) { return m.delete_file(P("OLD.TXT")); }},
    {"SetLabel", true, [](zavhost::Medium& m) { return m.set_label("RELABEL"); }},
    {"SetAttributes", true, [](zavhost::Medium& m) { return m.set_attributes(P("OLD.TXT"), 0x01); }},
    {"BootRecord", true,
     [](zavhost::Medium& m) {
         std::uint8_t record[512] = {};
         record[510] = 0x55;
         record[511] = 0xAA;
         return m.install_boot_code(record);
     }},
    {"QueryLabel", false,
     [](zavhost::Medium& m) {
         std::string label;
         return m.query_label(&label);
     }},
    {"ReadFile", false,
     [](zavhost::Medium& m) {
         ReturnCode rc = rc_ok;
         get_file(m, "OLD.TXT", &rc);
         return rc;
     }},
};

class ReadBackPoint : public ::testing::TestWithParam<Point> {};

TEST_P(ReadBackPoint, ComesWhereTheVolumeChangedAndItsFailureFailsTheChange) {
    const Point& p = GetParam();
    auto drive = std::make_shared<TestDrive>(1440 * 1024, std::set<std::uint64_t>{});
    auto m = medium_on(drive);
    ASSERT_EQ(m->format("POINTS"), rc_ok);
    ASSERT_EQ(put_file(*m, "OLD.TXT", "old"), rc_ok);
    ASSERT_EQ(m->make_dir(P("OLD")), rc_ok);
    const unsigned before = drive->readbacks;
    drive->failing_readback = before + 1;
    ReturnCode rc = p.run(*m);
    EXPECT_EQ(drive->readbacks - before, p.confirms ? 1u : 0u);
    EXPECT_EQ(rc, p.confirms ? rc_write_fault : rc_ok);
}

INSTANTIATE_TEST_SUITE_P(Operations, ReadBackPoint, ::testing::ValuesIn(points),
                         [](const ::testing::TestParamInfo<Point>& info) { return std::string(info.param.name); });

}  // namespace
