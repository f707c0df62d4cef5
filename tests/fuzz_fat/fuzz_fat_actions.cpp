/*
 * Drives a FAT volume held in memory through the Medium interface, either from arbitrary bytes or
 * to build valid seed images. The exercise routine mounts the bytes, walks the tree while reading
 * its files, then writes, replaces and deletes along the paths that walk collected, and finally
 * walks the changed volume again. One Walk record carries the paths and the remaining read budget
 * through the whole recursion. Results of the calls are mostly ignored, since the run only has to
 * come back from each of them.
 */
#include "fuzz_fat_actions.h"

#include <memory>

#include "platform/host/boot/boot_code.h"
#include "platform/host/media/fat/format.h"
#include "platform/host/media/image_medium.h"

namespace fuzzfat {
namespace {

using zavhost::EntryInfo;
using zavhost::Medium;
using zavhost::MediumPath;
using zavhost::OpenFile;
using zavhost::OpenMode;

struct Walk {
    std::vector<MediumPath> files;
    std::vector<MediumPath> directories;
    std::size_t read_budget = 256 * 1024;
};

void read_all(Medium& m, const MediumPath& path, Walk* w) {
    std::unique_ptr<OpenFile> f;
    if (m.open_file(path, OpenMode::read, &f) != rc_ok) return;
    std::uint8_t buffer[3000];
    while (w->read_budget > 0) {
        std::size_t got = 0;
        if (f->read(buffer, sizeof buffer, &got) != rc_ok || got == 0) break;
        // The subtraction is capped so that the unsigned budget cannot wrap: with 1000 left and
        // 3000 read it drops to 0 and the loop ends.
        w->read_budget -= std::min(w->read_budget, got);
    }
    f->close();
}

void walk(Medium& m, const MediumPath& dir, int depth, Walk* w) {
    std::vector<EntryInfo> entries;
    // A damaged image can hold directories that lead back to themselves, so depth and the number
    // of collected paths end the recursion. The count is tested on entering a directory, so one
    // long listing can still pass 300.
    if (depth > 8 || w->files.size() + w->directories.size() > 300 || m.list(dir, &entries) != rc_ok) return;
    for (const EntryInfo& e : entries) {
        MediumPath p = dir;
        p.push_back(e.name);
        EntryInfo info;
        m.stat(p, &info);
        if (e.directory) {
            // A directory is recorded before its contents, so the first one recorded lies in the
            // root; exercise relies on that when it takes component 0 of the front path.
            w->directories.push_back(p);
            walk(m, p, depth + 1, w);
        } else {
            w->files.push_back(p);
            read_all(m, p, w);
        }
    }
}

// Through a handle, or as the host's copy does (written whole, named at the
// close; on a failure given back and removed unless it replaced a file).
void write_file(Medium& m, const MediumPath& path, std::size_t size, std::size_t piece,
                OpenMode mode = OpenMode::write_truncate) {
    std::unique_ptr<OpenFile> f;
    if (m.open_file(path, mode, &f) != rc_ok) return;
    std::vector<std::uint8_t> bytes(piece, 0xA5);
    ReturnCode rc = rc_ok;
    for (std::size_t done = 0; done < size && rc == rc_ok; done += piece) rc = f->write(bytes.data(), std::min(piece, size - done));
    if (rc == rc_ok) rc = f->close();
    if (rc != rc_ok && mode == OpenMode::write_whole && !f->abandon()) m.delete_file(path);
}

}  // namespace

void exercise(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + std::min<std::size_t>(size, image_bytes));
    auto device = std::make_shared<zavhost::fat::MemoryDevice>(bytes, image_bytes);
    std::unique_ptr<Medium> m;
    zavhost::fat::open_device_medium(device, false, &m);
    if (!m) return;

    std::string label;
    std::uint32_t total = 0, available = 0, unit = 0;
    m->query_label(&label);
    m->query_allocation(&total, &available, &unit);
    Walk w;
    walk(*m, {}, 0, &w);

    // Writes over whatever is there: new entries, replaced and deleted files,
    // a directory removed, then the volume filled to the last cluster.
    m->make_dir({"FUZZDIR"});
    write_file(*m, {"FUZZDIR", "A.TXT"}, 3000, 1000, OpenMode::write_whole);
    if (!w.files.empty()) {
        write_file(*m, w.files.front(), 700, 700);
        // With a single file, front, middle and back are the same path: it is replaced twice, then
        // given attributes and deleted.
        write_file(*m, w.files[w.files.size() / 2], 1500, 500, OpenMode::write_whole);
        m->set_attributes(w.files.back(), 0x21);
        m->delete_file(w.files.back());
    }
    if (!w.directories.empty()) {
        m->remove_dir(w.directories.back());
        m->make_dir({w.directories.front()[0], "NEW"});
    }
    m->set_label("FUZZ");
    m->install_boot_code(zavhost::boot_sector_template());
    write_file(*m, {"FILL.BIN"}, 64 * 1024, 8 * 1024, OpenMode::write_whole);
    m->delete_file({"FILL.BIN"});
    m->query_allocation(&total, &available, &unit);
    m->query_label(&label);
    Walk again;
    again.read_budget = 64 * 1024;
    walk(*m, {}, 0, &again);
}

std::vector<Seed> make_seeds() {
    struct Plan {
        const char* name;
        std::uint64_t kib;
    };
    std::vector<Seed> seeds;
    for (const Plan& p : {Plan{"fat12_360k", 360}, Plan{"fat12_1440k", 1440}, Plan{"fat12_hd_160k", 160},
                          Plan{"fat16_4m", 4096}}) {
        auto device = std::make_shared<zavhost::fat::MemoryDevice>(std::vector<std::uint8_t>{}, p.kib * 1024);
        std::unique_ptr<Medium> m;
        zavhost::fat::open_device_medium(device, false, &m);
        // A plan that cannot be mounted or formatted gives no seed; the seed program then counts
        // fewer than four and reports failure.
        if (!m || m->format("SEED") != rc_ok) continue;
        m->make_dir({"ZAV"});
        m->make_dir({"ZAV", "DLL"});
        write_file(*m, {"CONFIG.SYS"}, 300, 300);
        write_file(*m, {"ZAV", "CMD.EXE"}, 5000, 1024);
        // Twenty entries of 32 bytes take 640 bytes, so the directory outgrows one 512-byte
        // sector.
        for (int i = 0; i < 20; ++i) write_file(*m, {"ZAV", "DLL", "M" + std::to_string(i) + ".DLL"}, 100, 100);
        write_file(*m, {"ZAV", "GONE.TMP"}, 2000, 2000);
        m->delete_file({"ZAV", "GONE.TMP"});
        // The medium is destroyed before the bytes are copied, so the image includes whatever its
        // destruction still writes.
        m.reset();
        std::vector<std::uint8_t> image = device->contents();
        while (!image.empty() && image.back() == 0) image.pop_back();
        seeds.push_back({p.name, std::move(image)});
    }
    return seeds;
}

}  // namespace fuzzfat
