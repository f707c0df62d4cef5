/*
 * Builds partitioned disks for the tests and gives host tools a way into one partition. A table is
 * encoded in memory, written to a file of the disk's full size, and mkfs.fat or mtools then work
 * at the partition's offset in that file. Functions that work on files return an error text, empty
 * on success.
 */
#include "pc_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/process.h"
#include "support/scratch.h"

namespace pctest {
namespace {

// Sectors count from 1: LBA 2048 with 16 heads and 63 sectors is cylinder 2, head 0, sector 33.
// Zero heads leave the three bytes zero, an entry without geometry.
void put_chs(std::string& s, std::size_t at, std::uint64_t lba, const Entry& e) {
    if (e.heads == 0) return;
    std::uint64_t cylinder = lba / (e.heads * e.per_track);
    std::uint64_t head = lba / e.per_track % e.heads;
    std::uint64_t sector = lba % e.per_track + 1;
    // The field has ten bits for the cylinder, so farther addresses become the last one it can
    // name.
    if (cylinder > 1023) {
        cylinder = 1023;
        head = e.heads - 1;
        sector = e.per_track;
    }
    s[at] = static_cast<char>(head);
    // Cylinder bits 8 and 9 go into the top of the sector byte.
    s[at + 1] = static_cast<char>(sector | ((cylinder >> 2) & 0xC0));
    s[at + 2] = static_cast<char>(cylinder & 0xFF);
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

std::string mbr_sector(const std::vector<Entry>& entries) {
    std::string s(sector_bytes, '\0');
    for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
        const Entry& e = entries[i];
        const std::size_t at = 446 + 16 * i;
        s[at] = e.active ? '\x80' : '\0';
        put_chs(s, at + 1, e.first, e);
        s[at + 4] = static_cast<char>(e.type);
        // The end address is inclusive, hence the minus 1; widening first prevents 32-bit
        // overflow.
        put_chs(s, at + 5, std::uint64_t{e.first} + e.sectors - 1, e);
        put32(s, at + 8, e.first);
        put32(s, at + 12, e.sectors);
    }
    s[510] = '\x55';
    s[511] = '\xAA';
    return s;
}

std::string make_disk(const std::string& path, std::uint64_t bytes, const std::vector<Entry>& entries) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot make " + path;
    const std::string mbr = mbr_sector(entries);
    bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
              ::pwrite(fd, mbr.data(), mbr.size(), 0) == static_cast<ssize_t>(mbr.size());
    ::close(fd);
    return ok ? "" : "cannot write " + path;
}

std::string mkfs_partition(const std::string& disk, const Entry& e, const std::string& label,
                           const std::string& fat_bits) {
    std::string out;
    const std::string first = std::to_string(e.first);
    // mkfs.fat counts the size in 1 KiB blocks, so the sectors are halved, while the offset and
    // hidden count stay in sectors.
    int status = qtest::run_command({"mkfs.fat", "-F", fat_bits, "-n", label, "--offset", first, "-h", first, "-g",
                                     "16/63", disk, std::to_string(e.sectors / 2)},
                                    &out);
    return status == 0 ? "" : "mkfs.fat failed: " + out;
}

std::string mtools_at(const std::string& disk, const Entry& e) { return disk + "@@" + std::to_string(e.offset()); }

std::string copy_out(const std::string& disk, const Entry& e, const std::string& to) {
    const std::string bytes = qtest::read_host_file(disk);
    if (bytes.size() < e.offset() + e.bytes()) return disk + " is shorter than the partition";
    qtest::write_host_file(to, bytes.substr(e.offset(), e.bytes()));
    return "";
}

}  // namespace pctest
