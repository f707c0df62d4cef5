/*
 * Serves an image held in memory as the one file of a FUSE mount, puts a loop device over it, and
 * times requests on a model of the drive. The server thread turns each read or write into a sector
 * span, passes it through take_request to be counted, timed and logged, then applies the chosen
 * faults. Tests set faults and fetch results from their own threads, so both sides meet under
 * mutex_. Setup runs mount, server thread, loop device; take_down starts with the loop device.
 * floor_milliseconds prices an ideal run on the same model, for a sector map such as used_sectors
 * draws.
 */
#include "support/test_drive.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef QTEST_WITH_FUSE
// Has to be defined before the include, because the header picks the interface it declares by this
// value.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#endif

namespace qtest {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t sector_bytes = 512;
// The constructor appends PID-N to this prefix and take_down_leftovers reads the PID back out of
// it, so both must change together.
constexpr const char* drive_prefix = "quarndel-testdrive-";
constexpr const char* type_name = "quarndel-testdrive";

// Gives an empty string when the file cannot be opened. The leftover search relies on that: a loop
// device with nothing attached has no backing_file entry and so matches no mount point.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A drive of a process that no longer runs: its loop devices detached, its
// connection aborted (a dead server would leave every request waiting), its
// mount taken away. Only mounts of this file system type under this name.
void take_down_leftovers() {
    std::istringstream lines(read_text("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        fields >> id >> parent >> device >> root >> point;
        // The number of optional fields before the lone "-" varies from mount to mount, so the
        // type can only be found by reading up to that mark.
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        if (type != std::string("fuse.") + type_name) continue;
        const std::string base = fs::path(point).filename().string();
        if (base.rfind(drive_prefix, 0) != 0) continue;
        // strtol stops at the dash after the PID: "quarndel-testdrive-4711-0" yields 4711.
        const long pid = std::strtol(base.c_str() + std::strlen(drive_prefix), nullptr, 10);
        // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; EPERM would
        // mean it lives under another user. Drives of this very process are passed over too, since
        // several may be up at once.
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ec;
        for (const auto& block : fs::directory_iterator("/sys/block", ec)) {
            const std::string name = block.path().filename().string();
            if (name.rfind("loop", 0) != 0) continue;
            std::string backing = read_text(block.path().string() + "/loop/backing_file");
            // The slash closes the name: without it the mount ending in "-4711-1" would also claim
            // the loop device of "-4711-10".
            if (backing.rfind(point + "/", 0) != 0) continue;
            int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::ioctl(fd, LOOP_CLR_FD, 0);
                ::close(fd);
            }
        }
        // The kernel names a FUSE connection's control folder after the minor number of its
        // device: "0:52" leads to connections/52.
        const std::string minor = device.substr(device.find(':') + 1);
        std::ofstream abort("/sys/fs/fuse/connections/" + minor + "/abort");
        if (abort) abort << "1";
        // The stream buffers the "1"; closing it here gets the abort to the kernel before the
        // unmount rather than at the end of the scope.
        abort.close();
        ::umount2(point.c_str(), MNT_DETACH);
        ::rmdir(point.c_str());
    }
}

// Looks up the first listed sector at or after `first` and asks whether it still lies inside the
// span. With a count of 0 nothing can match.
bool touches(const std::set<std::uint64_t>& sectors, std::uint64_t first, std::uint64_t count) {
    auto hit = sectors.lower_bound(first);
    return hit != sectors.end() && *hit < first + count;
}

}  // namespace

// Advances the clock sector by sector; the head stays where the request ends, so the cost of the
// next one depends on the order. On a new model request(0, 2) takes 2 ms of command, 198 ms until
// sector 0 returns and two sectors of 11.1 ms, 222.2 ms in all. As two requests of one sector it
// takes 422.2 ms, because the second command lets sector 1 slip past and costs another turn.
void DisketteModel::request(std::uint64_t first, std::uint64_t count) {
    constexpr double sector_ms = revolution_ms / sectors_per_track;
    ++requests_;
    clock_ms_ += command_ms;
    for (std::uint64_t s = first; s < first + count; ++s) {
        const std::uint64_t cylinder = s / (sectors_per_track * heads);
        if (cylinder != cylinder_) {
            const std::uint64_t steps = cylinder > cylinder_ ? cylinder - cylinder_ : cylinder_ - cylinder;
            // Moving from cylinder 2 to 5 takes 3 * 3 + 15 = 24 ms, in either direction; the
            // settling time is paid once a move, not once a step.
            clock_ms_ += step_ms * static_cast<double>(steps) + settle_ms;
            cylinder_ = cylinder;
        }
        // The platter turns on meanwhile: wait for the sector's start.
        const double angle = std::fmod(clock_ms_, revolution_ms);
        const double start = static_cast<double>(s % sectors_per_track) * sector_ms;
        // One revolution is added first because fmod keeps the sign of its argument, and the angle
        // may be past the sector's start.
        double wait = std::fmod(start - angle + revolution_ms, revolution_ms);
        // Between consecutive sectors the wait should be 0, but rounding can put the angle a hair
        // past the start, which would be charged as a whole turn.
        if (wait > revolution_ms - 1e-6) wait = 0;
        clock_ms_ += wait + sector_ms;
    }
}

// All passes share one model, so the head's way back to the first used sector before the second
// pass is part of the sum.
double floor_milliseconds(const std::vector<bool>& used, std::uint64_t data_start, bool scan) {
    DisketteModel model;
    const std::uint64_t cylinder = DisketteModel::sectors_per_track * DisketteModel::heads;
    const std::uint64_t total = used.size();
    if (scan) {
        for (std::uint64_t at = data_start; at < total;) {
            // Ends each read at the cylinder boundary. With the data area starting at sector 33
            // the first read covers only 33 to 35, the next one 36 to 71.
            const std::uint64_t end = std::min(total, (at / cylinder + 1) * cylinder);
            model.request(at, end - at);
            at = end;
        }
    }
    // One pass stands for the writing, one for the reading back; the model charges both alike.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint64_t at = 0; at < total;) {
            if (!used[at]) {
                ++at;
                continue;
            }
            std::uint64_t end = at;
            while (end < total && used[end]) ++end;
            // A maximal run may cross cylinders in one request, which then pays the seek but no
            // second command.
            model.request(at, end - at);
            at = end;
        }
    }
    return model.milliseconds();
}

// Reads the layout from the boot sector, then walks the first FAT. On a refused volume the result
// is empty and *data_start keeps its old value, so callers must look at the result first.
std::vector<bool> used_sectors(const std::vector<std::uint8_t>& v, std::uint64_t* data_start) {
    if (v.size() < 512 || v[510] != 0x55 || v[511] != 0xAA) return {};
    auto get16 = [&](std::size_t at) { return static_cast<std::uint32_t>(v[at] | v[at + 1] << 8); };
    const std::uint32_t bps = get16(11), spc = v[13], reserved = get16(14), fats = v[16], root_entries = get16(17);
    std::uint32_t total = get16(19), per_fat = get16(22);
    // A 16-bit total of 0 means that the count is in the 32-bit field at offset 32.
    if (total == 0) total = get16(32) | get16(34) << 16;
    // A FAT32 volume has 0 in the 16-bit FAT size and is turned away here. The product is taken in
    // 64 bits because a 32-bit sector count times 512 can overflow.
    if (bps != 512 || spc == 0 || per_fat == 0 || total == 0 || std::uint64_t{total} * 512 > v.size()) return {};
    // Rounds the root directory up to whole sectors. A 1.44 MB diskette with 224 entries has 14 of
    // them, so its data starts at 1 + 2 * 9 + 14 = 33, and (2880 - 33) / 1 = 2847 clusters make it
    // FAT12.
    const std::uint32_t root = (root_entries * 32 + 511) / 512;
    const std::uint32_t data = reserved + fats * per_fat + root;
    const std::uint32_t clusters = (total - data) / spc;
    const bool fat12 = clusters < 4085;
    *data_start = data;
    std::vector<bool> used(total, false);
    std::fill(used.begin(), used.begin() + data, true);
    const std::size_t fat = std::size_t{reserved} * 512;
    // Cluster numbers start at 2, so cluster 2 is the first one of the data area. Sectors left
    // over behind the last whole cluster stay unused.
    for (std::uint32_t c = 2; c < clusters + 2; ++c) {
        std::uint32_t entry = 0;
        if (fat12) {
            // FAT12 packs two entries into three bytes. Cluster 2 is read at byte 3 and keeps the
            // low 12 bits; cluster 3 is read at byte 4 and keeps the high 12.
            const std::uint32_t pair = get16(fat + c + c / 2);
            entry = (c & 1) ? pair >> 4 : pair & 0xFFF;
        } else {
            entry = get16(fat + 2 * c);
        }
        const std::uint32_t bad = fat12 ? 0xFF7 : 0xFFF7;
        // Every other value, a link as well as an end-of-chain mark, means the cluster belongs to
        // something.
        if (entry == 0 || entry == bad) continue;
        for (std::uint32_t s = 0; s < spc; ++s) used[data + (c - 2) * spc + s] = true;
    }
    return used;
}

#ifdef QTEST_WITH_FUSE

// The file system: its root holds one file, "disk", the diskette.
struct TestDrive::Fuse {
    // Inode 1 is FUSE_ROOT_ID, so the file takes the next number.
    static constexpr fuse_ino_t disk = 2;
    fuse_session* session = nullptr;
    TestDrive* drive = nullptr;

    // The user data is the Fuse object given to fuse_session_new; its drive pointer is set before
    // the session exists.
    static TestDrive& of(fuse_req_t req) { return *static_cast<Fuse*>(fuse_req_userdata(req))->drive; }
    // A request's bytes as the medium holds them, and the sectors they touch.
    struct Span {
        std::uint64_t offset, end, first, count;
    };
    // Cuts the range at the medium's end and rounds outward to whole sectors: 100 bytes from
    // offset 1000 touch sectors 1 and 2. A range starting at or past the end gets a count of 0.
    // Call it with mutex_ held, as it reads size_.
    static Span span_of(const TestDrive& d, off_t off, size_t size) {
        const auto offset = static_cast<std::uint64_t>(off);
        const std::uint64_t end = std::min<std::uint64_t>(d.size_, offset + size);
        const std::uint64_t first = offset / sector_bytes;
        return {offset, end, first, end > offset ? (end + sector_bytes - 1) / sector_bytes - first : 0};
    }

    static struct stat attributes(fuse_ino_t ino, std::uint64_t size) {
        struct stat st {};
        st.st_ino = ino;
        st.st_nlink = 1;
        if (ino == FUSE_ROOT_ID) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | 0600;
            st.st_size = static_cast<off_t>(size);
        }
        return st;
    }

    static void init(void*, fuse_conn_info* conn) {
        // Requests as long as the loop device makes them, whole.
        conn->max_write = 1024 * 1024;
        // Readahead would add requests nobody made to the log and to the clock. Without
        // asynchronous reads the kernel keeps at most one read pending on an open file, so the
        // order stays that of the reader.
        conn->max_readahead = 0;
        conn->want &= ~FUSE_CAP_ASYNC_READ;
    }
    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        if (parent != FUSE_ROOT_ID || std::strcmp(name, "disk") != 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        // The zeroed entry also sets both cache timeouts to 0, so the kernel does not hold on to
        // an old size.
        fuse_entry_param entry{};
        entry.ino = disk;
        {
            std::lock_guard<std::mutex> lock(of(req).mutex_);
            entry.attr = attributes(disk, of(req).size_);
        }
        fuse_reply_entry(req, &entry);
    }
    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        if (ino != FUSE_ROOT_ID && ino != disk) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        struct stat st {};
        {
            std::lock_guard<std::mutex> lock(of(req).mutex_);
            st = attributes(ino, of(req).size_);
        }
        // The timeout of 0 makes the kernel ask again at the next stat, which tell_size depends
        // on.
        fuse_reply_attr(req, &st, 0);
    }
    // Accepts a change of size, mode or times without carrying it out and answers with the
    // attributes as they are; only the drive's controls alter the size.
    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) { getattr(req, ino, fi); }
    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        if (ino != disk) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        // Past the kernel's cache: every request of the loop device reaches
        // the drive as it was made.
        fi->direct_io = 1;
        fi->keep_cache = 0;
        fuse_reply_open(req, fi);
    }
    static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
        TestDrive& d = of(req);
        std::vector<std::uint8_t> bytes;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(d.mutex_);
            const auto [offset, end, first, count] = span_of(d, off, size);
            // Comes before the check for bad sectors, so a read that fails on one still costs time
            // and appears in the log, though not in sectors_read.
            error = d.take_request(first, count, false);
            if (error == 0 && touches(d.bad_reads_, first, count)) error = EIO;
            if (error == 0 && end > offset) {
                bytes.assign(d.medium_.begin() + static_cast<std::ptrdiff_t>(offset),
                             d.medium_.begin() + static_cast<std::ptrdiff_t>(end));
                for (auto s = d.misreads_.lower_bound(first); s != d.misreads_.end() && *s < first + count; ++s) {
                    const std::uint64_t at = *s * sector_bytes;
                    // Flips bits in the first byte of the sector, in the reply only; the medium
                    // keeps the right byte. A request that starts in mid-sector does not contain
                    // that byte and reads true.
                    if (at >= offset && at < end) bytes[at - offset] ^= 0x5A;
                }
                d.counts_.sectors_read += count;
            }
        }
        if (error != 0) fuse_reply_err(req, error);
        else fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    static void write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info*) {
        TestDrive& d = of(req);
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(d.mutex_);
            const auto [offset, end, first, count] = span_of(d, off, size);
            error = d.take_request(first, count, true);
            std::uint64_t stored_end = end;
            if (error == 0) {
                auto bad = d.bad_writes_.lower_bound(first);
                // With sector 12 bad, a write of sectors 10 to 13 stores 10 and 11, counts two
                // sectors and fails with EIO. The max covers a write starting inside the bad
                // sector, whose start lies before the offset: nothing is stored then.
                if (bad != d.bad_writes_.end() && *bad < first + count) {
                    // The sectors before the bad one are written, as a drive does.
                    stored_end = std::max(offset, *bad * sector_bytes);
                    error = EIO;
                }
            }
            // A write reaching past the end is refused whole, since the copy below does not run
            // for ENOSPC.
            if (end < offset + size && error == 0) error = ENOSPC;
            if (stored_end > offset && (error == 0 || error == EIO)) {
                std::memcpy(d.medium_.data() + offset, buf, stored_end - offset);
                for (auto s = d.miswrites_.lower_bound(first); s != d.miswrites_.end() && *s < first + count; ++s) {
                    const std::uint64_t at = *s * sector_bytes;
                    // Here the medium itself takes the wrong byte, so later reads and contents()
                    // both show it, until the sector is written again.
                    if (at >= offset && at < stored_end) d.medium_[at] ^= 0xA5;
                }
                d.counts_.sectors_written += (stored_end - offset + sector_bytes - 1) / sector_bytes;
            }
        }
        if (error != 0) fuse_reply_err(req, error);
        else fuse_reply_write(req, size);
    }
    // This is the call counts_.flushes tallies; the flush handler below answers the closing of a
    // file descriptor and is not counted. There is nothing to write out, as the medium lives in
    // memory.
    static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
        TestDrive& d = of(req);
        {
            std::lock_guard<std::mutex> lock(d.mutex_);
            ++d.counts_.flushes;
        }
        fuse_reply_err(req, 0);
    }
    static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
    static void release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
};

// The caller holds mutex_. A request that finds no diskette is neither counted, timed nor logged.
int TestDrive::take_request(std::uint64_t first, std::uint64_t count, bool writing) {
    // Tested before the countdown, so that exactly the granted number gets through: with
    // gone_after_ at 2, two requests pass and bring it to 0, and the third finds the diskette
    // gone. UINT64_MAX means no countdown is running.
    if (present_ && gone_after_ == 0) present_ = false;
    if (gone_after_ != UINT64_MAX && gone_after_ > 0) --gone_after_;
    if (!present_) return EIO;
    model_.request(first, count);
    ++(writing ? counts_.writes : counts_.reads);
    log_.push_back({first, count, writing});
    return 0;
}

std::string TestDrive::unavailable() {
    if (::geteuid() != 0) return "the test drive needs root (a FUSE mount and a loop device); run the tests as root";
    struct stat st {};
    if (::stat("/dev/fuse", &st) != 0) return "this machine has no /dev/fuse (no FUSE, or a container without it)";
    if (::stat("/dev/loop-control", &st) != 0)
        return "this machine has no /dev/loop-control (no loop device support, or a container without it)";
    return "";
}

// Does not throw on the failures it checks for: each leaves its reason in error_ and ready()
// false. The medium and its size are set without the lock because no server thread runs yet.
TestDrive::TestDrive(const std::string& image) {
    error_ = unavailable();
    if (!error_.empty()) return;
    take_down_leftovers();
    {
        std::ifstream in(image, std::ios::binary);
        medium_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_ = medium_.size();
    if (size_ == 0 || size_ % sector_bytes != 0) {
        error_ = image + " is no image of whole sectors";
        return;
    }
    // Numbers the drives of this process, so that several can be mounted side by side.
    static std::atomic<unsigned> made{0};
    mount_point_ = (fs::temp_directory_path() /
                    (drive_prefix + std::to_string(::getpid()) + "-" + std::to_string(made++)))
                       .string();
    std::error_code ec;
    fs::create_directories(mount_point_, ec);
    if (ec) {
        error_ = mount_point_ + ": " + ec.message();
        return;
    }
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = Fuse::init;
        o.lookup = Fuse::lookup;
        o.getattr = Fuse::getattr;
        o.setattr = Fuse::setattr;
        o.open = Fuse::open;
        o.read = Fuse::read;
        o.write = Fuse::write;
        o.flush = Fuse::flush;
        o.fsync = Fuse::fsync;
        o.release = Fuse::release;
        return o;
    }();
    fuse_ = std::make_unique<Fuse>();
    fuse_->drive = this;
    // The subtype makes the mount show up as "fuse." plus type_name, which take_down_leftovers
    // looks for. allow_other admits users besides the one who mounted it.
    std::string options = std::string("-ofsname=") + type_name + ",subtype=" + type_name + ",allow_other";
    char program[] = "quarndel-testdrive";
    // fuse_args wants writable, terminated strings, hence the copy with its own final zero.
    std::vector<char> option_text(options.begin(), options.end());
    option_text.push_back('\0');
    char* argv[] = {program, option_text.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(2, argv);
    fuse_->session = fuse_session_new(&args, &ops, sizeof ops, fuse_.get());
    fuse_opt_free_args(&args);  // the session took what it needs of them
    if (fuse_->session == nullptr) {
        error_ = "libfuse3 could not start a session";
        take_down();
        return;
    }
    if (fuse_session_mount(fuse_->session, mount_point_.c_str()) != 0) {
        error_ = "cannot mount the test drive on " + mount_point_;
        take_down();
        return;
    }
    // Must run before the loop device is made: opening the served file sends requests that only
    // this thread answers. The loop handles one request at a time, so the log keeps the order of
    // arrival.
    server_ = std::thread([this] { fuse_session_loop(fuse_->session); });
    loop_ = std::make_unique<LoopDevice>(mount_point_ + "/disk");
    if (!loop_->attached()) {
        error_ = "no loop device over the test drive: " + loop_->error();
        take_down();
    }
}

// Serves the constructor's failures as well as the destructor, so it copes with a half-built drive
// and with a second call: each step first checks that its part exists.
void TestDrive::take_down() {
    loop_.reset();  // detached first: the loop device holds the served file
    if (fuse_ && fuse_->session != nullptr) {
        fuse_session_exit(fuse_->session);
        // The server, waiting for the next request, ends as the mount goes.
        fuse_session_unmount(fuse_->session);
        // The thread still uses the session until it returns, so the join has to come before the
        // destroy.
        if (server_.joinable()) server_.join();
        fuse_session_destroy(fuse_->session);
        fuse_->session = nullptr;
    }
    if (server_.joinable()) server_.join();
    if (!mount_point_.empty()) {
        ::umount2(mount_point_.c_str(), MNT_DETACH);
        ::rmdir(mount_point_.c_str());
    }
}

TestDrive::~TestDrive() { take_down(); }

#else

// Left empty, but complete: the unique_ptr member needs a full type where the constructor and
// destructor are defined.
struct TestDrive::Fuse {};

int TestDrive::take_request(std::uint64_t, std::uint64_t, bool) { return EIO; }

std::string TestDrive::unavailable() {
    return "the test drive was built without libfuse3 (apt-get install libfuse3-dev pkg-config, then configure again)";
}

TestDrive::TestDrive(const std::string&) { error_ = unavailable(); }
void TestDrive::take_down() {}
TestDrive::~TestDrive() = default;

#endif

// Each of these four setters replaces the whole former set, so an empty one ends that fault. The
// change holds from the next request the server takes up.
void TestDrive::fail_reads(const std::set<std::uint64_t>& sectors) {
    std::lock_guard<std::mutex> lock(mutex_);
    bad_reads_ = sectors;
}
void TestDrive::fail_writes(const std::set<std::uint64_t>& sectors) {
    std::lock_guard<std::mutex> lock(mutex_);
    bad_writes_ = sectors;
}
void TestDrive::miswrite(const std::set<std::uint64_t>& sectors) {
    std::lock_guard<std::mutex> lock(mutex_);
    miswrites_ = sectors;
}
void TestDrive::misread(const std::set<std::uint64_t>& sectors) {
    std::lock_guard<std::mutex> lock(mutex_);
    misreads_ = sectors;
}

// Counts, log and the model's clock run on across the change; only faults and the countdown are
// cleared.
void TestDrive::change_diskette(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool resized = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The medium keeps its size whatever the file holds: a shorter image is filled up with
        // zeros, a longer one cut, and an unreadable one gives a diskette of zeros.
        bytes.resize(medium_.size(), 0);
        medium_ = std::move(bytes);
        // True only after remove_diskette, which sets size_ to 0 and leaves medium_ at its full
        // length.
        resized = size_ != medium_.size();
        size_ = medium_.size();
        present_ = true;
        gone_after_ = UINT64_MAX;
        bad_reads_.clear();
        bad_writes_.clear();
        miswrites_.clear();
        misreads_.clear();
    }
    // Called after the lock is released: the stat in tell_size waits for the server's getattr,
    // which takes mutex_ itself, so holding it here would deadlock.
    if (resized) tell_size();
}

void TestDrive::remove_diskette() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        present_ = false;
        size_ = 0;
    }
    tell_size();
}

void TestDrive::tell_size() {
    // Attributes are never cached: the stat asks the server, and the loop
    // device then reads the size the kernel has.
    struct stat st {};
    ::stat((mount_point_ + "/disk").c_str(), &st);
    if (loop_) loop_->refresh_capacity();
}

// Takes effect only while a diskette is in; it does not bring back one that is gone, which
// change_diskette alone does. With 0 the very next request fails.
void TestDrive::diskette_gone_after(std::uint64_t requests) {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_after_ = requests;
}

// Returns a copy made under the lock. The bytes remain available after remove_diskette, which
// empties the reported size and not the medium.
std::vector<std::uint8_t> TestDrive::contents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return medium_;
}

TestDrive::Counts TestDrive::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts c = counts_;
    // The time is kept in the model alone and filled into the copy here.
    c.milliseconds = model_.milliseconds();
    return c;
}

std::vector<TestDrive::Request> TestDrive::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// The new model also puts the head back on cylinder 0 at angle 0, so equal runs after a reset cost
// equal time. Faults, a running countdown and the medium are left as they are.
void TestDrive::reset_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_ = Counts{};
    log_.clear();
    model_ = DisketteModel{};
}

}  // namespace qtest
