// A host directory as a medium. Names are found without regard to case and
// created in upper case. Every path is walked from the medium's open folder
// one directory at a time, none of them opened through a symbolic link; a
// link on the way is resolved and checked to lie inside the folder before it
// is used, so no link leads out.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "platform/host/services/clock.h"
#include "platform/host/media/drives.h"
#include "platform/host/media/held_label.h"
#include "platform/host/media/host_errors.h"
#include "platform/host/media/listing_index.h"
#include "platform/host/media/medium.h"
#include "platform/host/media/path_names.h"

namespace zavhost {

namespace {

// Names the listings may hold together; past it the least recently used
// go (never the one in use), so a huge tree costs no more than a bound.
constexpr std::size_t max_cached_names = 16384;

// Directories on the way are opened only to be walked from (listing them
// takes a descriptor of its own), and never through a link.
constexpr int walk_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return "";
    return buffer;
}

std::string join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::uint32_t size_of(const struct stat& st) {
    return static_cast<std::uint32_t>(std::min<off_t>(st.st_size, 0xFFFFFFFF));
}

// A descriptor of a plain file and what it is: a size and a time of last writing.
void note_plain(const struct stat& st, std::uint32_t* size, std::int64_t* write_time) {
    *size = size_of(st);
    *write_time = st.st_mtim.tv_sec;
}

// The object a bare-path descriptor names, opened for reading through
// /proc, so that it is that very object and nothing that took its name
// since. -1 with errno set; ENOENT when there is no /proc to reopen through.
int reopen_for_reading(int path_fd) {
    char reopen[32];
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", path_fd);
    return ::open(reopen, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// The plain file `name` in dir_fd opened for reading, and nothing else: it
// is taken as a bare path (no link followed), looked at, and that object is
// reopened, so a pipe or a device swapped in under the name is never
// opened. Without /proc it is opened without waiting and looked at after.
// -1 with errno set (EACCES: no plain file).
int open_plain_file(int dir_fd, const std::string& name, std::uint32_t* size, std::int64_t* write_time) {
    int at = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) return -1;
    struct stat st {};
    if (::fstat(at, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(at);
        errno = EACCES;
        return -1;
    }
    int fd = reopen_for_reading(at);
    int error = errno;
    ::close(at);
    if (fd < 0 && error == ENOENT) {
        fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return -1;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            errno = EACCES;
            return -1;
        }
        // O_NONBLOCK means nothing to a plain file: it may stay on.
        note_plain(st, size, write_time);
        return fd;
    }
    errno = error;
    if (fd >= 0) note_plain(st, size, write_time);
    return fd;
}

// Whether this process can reopen its descriptors through /proc (a file
// made without a name gets one that way).
bool proc_reopens() {
    static const bool reopens = ::access("/proc/self/fd", X_OK) == 0;
    return reopens;
}

// The file that will replace, or become, `name` in dir_fd: made without a
// name where the host can (a run killed on the way leaves nothing), else
// under a name no 8.3 listing shows. -1 with errno set.
int make_new_file(int dir_fd, mode_t mode, std::string* temp_name) {
    temp_name->clear();
    if (proc_reopens()) {
        int fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
    }
    static unsigned long made = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".zav-new-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *temp_name = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// An open directory of the medium and its real host path. The root's
// descriptor belongs to the medium; every other one to the place.
struct Place {
    Descriptor owned;
    int fd = -1;
    std::string real;
};

// The directory name in dir_fd, opened to walk from; fd -1 (errno set) when
// it cannot be.
Place open_below(int dir_fd, const std::string& name, std::string real) {
    Place place;
    place.owned = Descriptor(::openat(dir_fd, name.c_str(), walk_flags));
    place.fd = place.owned.get();
    place.real = std::move(real);
    return place;
}

// Where a file being written goes when it is closed: the name in its
// directory that it replaces or becomes. It is written as a new file of its
// own and renamed over the name at its close, so a link under the name is
// replaced, not followed, and a file with other names keeps its bytes.
struct NewFile {
    Descriptor dir;     // the directory that holds the name
    std::string name;   // the host name it takes
    std::string temp;   // its name meanwhile; empty: it has none yet
};

class DirectoryFile final : public OpenFile {
public:
    DirectoryFile(int fd, std::uint32_t size, std::int64_t write_time)
        : fd_(fd), size_(size), write_time_(write_time), writer_(false) {}
    DirectoryFile(int fd, std::int64_t write_time, NewFile target)
        : fd_(fd), size_(0), write_time_(write_time), writer_(true), target_(std::move(target)) {}
    ~DirectoryFile() override { close(); }

    ReturnCode read(std::uint8_t* buffer, std::size_t size, std::size_t* actual) override {
        *actual = 0;
        while (*actual < size) {
            std::size_t wanted = size - *actual;
            ssize_t n = ::read(fd_, buffer + *actual, wanted);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return rc_from_errno(errno, rc_read_fault);
            if (n == 0) break;
            *actual += static_cast<std::size_t>(n);
            // Short at the size the file had when opened: its end, without
            // one more read to hear it.
            if (static_cast<std::size_t>(n) < wanted && position_ + *actual >= size_) break;
        }
        position_ += *actual;
        return rc_ok;
    }

    ReturnCode write(const std::uint8_t* buffer, std::size_t size) override {
        if (static_cast<std::uint64_t>(size_) + size > 0xFFFFFFFFull) return rc_disk_full;
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd_, buffer + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int error = errno;
                // Nothing of a failed write stays in the file.
                off_t start = static_cast<off_t>(position_);
                if (::ftruncate(fd_, start) == 0) ::lseek(fd_, start, SEEK_SET);
                return rc_from_errno(error, rc_write_fault);
            }
            done += static_cast<std::size_t>(n);
        }
        position_ += size;
        size_ += static_cast<std::uint32_t>(size);
        return rc_ok;
    }

    std::uint32_t size() const override { return size_; }
    std::int64_t write_time() const override { return write_time_; }

    ReturnCode keep_write_time(std::int64_t seconds) override {
        if (!writer_) return rc_access_denied;
        kept_write_time_ = seconds;
        kept_ = true;
        return rc_ok;
    }

    int host_descriptor() override { return fd_; }
    void taken(std::size_t bytes) override { position_ += bytes; }

    ReturnCode close() override {
        if (fd_ < 0) return rc_ok;
        if (!writer_) {
            int rc = ::close(fd_);
            fd_ = -1;
            return rc == 0 ? rc_ok : rc_from_errno(errno, rc_read_fault);
        }
        // The dates go on last, or the writes before would move them. A file
        // the run writes takes the system's clock, or the time a copy keeps,
        // to the two seconds the system's files hold.
        ClockReading now = clock_now();
        bool dated = kept_ || now.fixed;
        struct timespec times[2] = {{now.seconds, now.nanoseconds}, {now.seconds, now.nanoseconds}};
        if (kept_) times[1] = {seconds_of(system_time_of(kept_write_time_)), 0};
        int error = 0;
        if (dated && ::futimens(fd_, times) != 0) error = errno;
        // A file made without a name takes one beside the one it replaces.
        if (error == 0 && target_.temp.empty()) error = name_it();
        if (::close(fd_) != 0 && error == 0) error = errno;
        fd_ = -1;
        if (error == 0 && ::renameat(target_.dir.get(), target_.temp.c_str(), target_.dir.get(), target_.name.c_str()) != 0)
            error = errno;
        if (error == 0) {
            target_.temp.clear();
            return rc_ok;
        }
        drop_new_file();
        return rc_from_errno(error, rc_write_fault);
    }

    // Whatever failed, the name still holds what it held: the new file goes.
    bool abandon() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        drop_new_file();
        return true;
    }

private:
    int name_it() {
        char from[32];
        std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd_);
        static unsigned long named = 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string temp = ".zav-new-" + std::to_string(::getpid()) + "-n" + std::to_string(++named);
            if (::linkat(AT_FDCWD, from, target_.dir.get(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                target_.temp = temp;
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    void drop_new_file() {
        if (writer_ && !target_.temp.empty()) ::unlinkat(target_.dir.get(), target_.temp.c_str(), 0);
        target_.temp.clear();
    }

    int fd_;
    std::uint32_t size_;
    // Where the descriptor stands: the file is only ever read or written
    // from its start, through this object alone.
    std::uint64_t position_ = 0;
    std::int64_t write_time_;
    bool writer_;
    NewFile target_;
    bool kept_ = false;
    std::int64_t kept_write_time_ = 0;
};

class DirectoryMedium final : public Medium {
public:
    DirectoryMedium(std::string root, int root_fd, HeldLabel label, bool read_only)
        : root_(std::move(root)), root_fd_(root_fd), label_(std::move(label)), protected_(read_only) {}

    MediumState state() const override { return MediumState::usable; }
    bool is_image() const override { return false; }
    bool write_protected() const override { return protected_; }
    void set_write_protected(bool on) override { protected_ = on; }

    ReturnCode query_label(std::string* label) override { return label_.query(label); }
    ReturnCode set_label(const std::string& label) override { return label_.set(label, protected_); }

    ReturnCode query_allocation(std::uint32_t* total_units, std::uint32_t* available_units,
                                std::uint32_t* bytes_per_unit) override {
        struct statvfs vfs {};
        if (::fstatvfs(root_fd_.get(), &vfs) != 0) return rc_from_errno(errno, rc_read_fault);
        std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
        std::uint64_t total = vfs.f_blocks;
        std::uint64_t available = vfs.f_bavail;
        // Larger units until the counts fit the record's 32 bits.
        while (total > 0xFFFFFFFFull && unit < (1ull << 31)) {
            unit *= 2;
            total /= 2;
            available /= 2;
        }
        *total_units = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFull));
        *available_units = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, 0xFFFFFFFFull));
        *bytes_per_unit = static_cast<std::uint32_t>(unit);
        return rc_ok;
    }

    ReturnCode make_dir(const MediumPath& path) override {
        if (protected_) return rc_write_protected;
        if (path.empty()) return rc_access_denied;
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (r.exists) return rc_access_denied;
        if (::mkdirat(r.parent.fd, path.back().c_str(), 0755) != 0) return rc_from_errno(errno, rc_access_denied);
        remember(r.parent, path.back());
        return rc_ok;
    }

    ReturnCode remove_dir(const MediumPath& path) override {
        if (protected_) return rc_write_protected;
        if (path.empty()) return rc_current_directory;
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (!r.exists) return rc_path_not_found;
        if (!r.directory) return rc_access_denied;
        if (::unlinkat(r.parent.fd, r.name.c_str(), AT_REMOVEDIR) != 0) return rc_from_errno(errno, rc_access_denied);
        forget(r.parent, path.back());
        listings_.drop(r.host);
        attributes_.erase(r.host);
        return rc_ok;
    }

    ReturnCode delete_file(const MediumPath& path) override {
        if (protected_) return rc_write_protected;
        if (path.empty()) return rc_access_denied;
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (!r.exists) return rc_file_not_found;
        if (r.directory) return rc_access_denied;
        // The entry itself goes, not what a link inside the medium names.
        if (::unlinkat(r.parent.fd, r.name.c_str(), 0) != 0) return rc_from_errno(errno, rc_access_denied);
        forget(r.parent, path.back());
        attributes_.erase(r.host);
        return rc_ok;
    }

    ReturnCode stat(const MediumPath& path, EntryInfo* info) override {
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (!r.exists) return rc_file_not_found;
        fill_info(r.st, r.host, target_fd(r), target_name(r), path.empty() ? "" : path.back(), info);
        return rc_ok;
    }

    ReturnCode set_attributes(const MediumPath& path, std::uint8_t attributes) override {
        if (protected_) return rc_write_protected;
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (!r.exists) return rc_file_not_found;
        std::uint8_t kept = attributes & settable_attribute_bits;
        attributes_[r.host] = r.directory ? static_cast<std::uint8_t>((kept & ~attribute_archive) | attribute_directory) : kept;
        return rc_ok;
    }

    ReturnCode list(const MediumPath& directory, std::vector<EntryInfo>* entries) override {
        entries->clear();
        Resolved r;
        if (ReturnCode rc = resolve(directory, &r); rc != rc_ok) return rc;
        if (!r.exists || !r.directory) return rc_path_not_found;
        Place dir = r.host == root_ ? root_place() : open_below(target_fd(r), target_name(r), r.host);
        if (dir.fd < 0) return rc_from_errno(errno, rc_path_not_found);
        // A listing is always read afresh, and leaves the cache up to date.
        const Listing* listing = scan(dir);
        if (listing == nullptr) return rc_from_errno(errno, rc_path_not_found);
        listing->each([&](const std::string& name, const std::string& host_name) {
            EntryInfo info;
            if (entry_info(dir, host_name, name, &info)) entries->push_back(info);
        });
        return rc_ok;
    }

    ReturnCode open_file(const MediumPath& path, OpenMode mode, std::unique_ptr<OpenFile>* file) override {
        if (path.empty()) return rc_access_denied;
        if (mode != OpenMode::read && protected_) return rc_write_protected;
        std::uint32_t size = 0;
        std::int64_t write_time = 0;
        if (mode == OpenMode::read) {
            int fd = open_exact_file(path, &size, &write_time);
            if (fd >= 0) {
                *file = std::make_unique<DirectoryFile>(fd, size, write_time);
                return rc_ok;
            }
            if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != ENOSYS && errno != EPERM &&
                errno != EXDEV && errno != EAGAIN)
                return rc_from_errno(errno, rc_access_denied);
        }
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        // Only plain files hold data; a pipe or a device could keep the
        // host waiting for ever.
        if (r.exists && !S_ISREG(r.st.st_mode)) return rc_access_denied;
        if (mode == OpenMode::read) {
            if (!r.exists) return rc_file_not_found;
            int fd = open_plain_file(target_fd(r), target_name(r), &size, &write_time);
            if (fd < 0) return rc_from_errno(errno, rc_access_denied);
            *file = std::make_unique<DirectoryFile>(fd, size, write_time);
            return rc_ok;
        }
        // A file the user may not write is not replaced either, though its
        // folder would let a new one take its name.
        if (r.exists && ((r.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
                         ::faccessat(target_fd(r), target_name(r).c_str(), W_OK, 0) != 0))
            return rc_access_denied;
        NewFile target;
        target.dir = Descriptor(::fcntl(r.parent.fd, F_DUPFD_CLOEXEC, 0));
        if (target.dir.get() < 0) return rc_from_errno(errno, rc_access_denied);
        // An existing name keeps its host spelling; a new one is upper case.
        target.name = r.exists ? r.name : path.back();
        const mode_t mode_bits = r.exists ? (r.st.st_mode & 0777) : 0644;
        int fd = make_new_file(target.dir.get(), mode_bits, &target.temp);
        if (fd < 0) return rc_from_errno(errno, rc_access_denied);
        // The file's mode is the one it replaces, whatever the umask.
        if (r.exists) ::fchmod(fd, mode_bits);
        // What the name held is gone once the new file takes it; a link's
        // target keeps its own.
        if (r.link) attributes_.erase(join(r.parent.real, r.name));
        if (!r.exists) attributes_.erase(join(r.parent.real, path.back()));
        *file = std::make_unique<DirectoryFile>(fd, clock_now().seconds, std::move(target));
        return rc_ok;
    }

    ReturnCode forget_cached() override {
        listings_.clear();
        return rc_ok;
    }

    ReturnCode format(const std::string&) override { return rc_access_denied; }
    ReturnCode install_boot_code(const std::uint8_t*) override { return rc_access_denied; }
    ReturnCode read_boot_sector(std::uint8_t*) override { return rc_access_denied; }

    std::string host_file_of(const MediumPath& path) override {
        Resolved r;
        return resolve(path, &r) == rc_ok && r.exists ? r.host : "";
    }

private:
    struct Resolved {
        Place parent;        // the directory that holds the entry
        std::string name;    // the entry's host name there; the new name when it is missing
        bool exists = false;
        bool directory = false;
        // A link: where what it names lies (its directory and name there).
        bool link = false;
        Place target_parent;
        std::string target;
        std::string host;    // real path of what the entry names, when it exists
        struct stat st {};
    };

    static int target_fd(const Resolved& r) { return r.link ? r.target_parent.fd : r.parent.fd; }
    static const std::string& target_name(const Resolved& r) { return r.link ? r.target : r.name; }

    static std::string relative_path(const MediumPath& path) {
        std::string relative;
        for (const auto& component : path) relative += (relative.empty() ? "" : "/") + component;
        return relative;
    }

    // The path opened in one step when every name on it is spelled in
    // capitals on the host and none is a link: an exact upper-case name wins
    // over any other spelling, so this is what a walk would open. -1 with
    // errno set otherwise (ENOENT, ELOOP: walk it; ENOSYS: an old kernel).
    int open_exact(const MediumPath& path, int flags) const {
        if (!exact_opens_) {
            errno = ENOSYS;
            return -1;
        }
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        auto fd = static_cast<int>(::syscall(SYS_openat2, root_fd_.get(), relative_path(path).c_str(), &how, sizeof how));
        if (fd < 0 && (errno == ENOSYS || errno == EPERM)) exact_opens_ = false;
        return fd;
    }

    // The plain file the path names, opened for reading as open_exact
    // would, but never anything else: the path is opened as a bare path,
    // looked at, and that very object is reopened through /proc, so no
    // device or pipe that takes the name meanwhile is ever opened.
    // -1 with errno set otherwise (EACCES: no plain file; ENOSYS: walk it).
    int open_exact_file(const MediumPath& path, std::uint32_t* size, std::int64_t* write_time) const {
        int at = open_exact(path, O_PATH | O_CLOEXEC);
        if (at < 0) return -1;
        struct stat st {};
        if (::fstat(at, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(at);
            errno = EACCES;
            return -1;
        }
        int fd = reopen_for_reading(at);
        int error = errno;
        ::close(at);
        if (fd < 0 && error == ENOENT) {
            // No /proc to reopen through: every path is walked from now on.
            exact_opens_ = false;
            error = ENOSYS;
        }
        errno = error;
        if (fd >= 0) note_plain(st, size, write_time);
        return fd;
    }

    bool inside(const std::string& real) const {
        if (real == root_) return true;
        if (root_ == "/") return true;
        return real.size() > root_.size() && real.compare(0, root_.size(), root_) == 0 && real[root_.size()] == '/';
    }

    Place root_place() const {
        Place place;
        place.fd = root_fd_.get();
        place.real = root_;
        return place;
    }

    // Reads the directory's names anew into the index; nullptr when it
    // cannot be read (errno tells why).
    const Listing* scan(const Place& dir) {
        int fd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) {
            int error = errno;
            ::close(fd);
            errno = error;
            return nullptr;
        }
        Listing listing;
        while (dirent* e = ::readdir(d)) {
            std::string host_name = e->d_name;
            if (valid_83_name(upper_ascii(host_name))) listing.add(host_name);
        }
        ::closedir(d);
        return listings_.store(dir.real, std::move(listing));
    }

    // The host name in dir for the 8.3 component. A name the index lacks,
    // or one it has that has gone (fresh), is looked for afresh: something
    // outside the host may have changed the directory.
    bool find(const Place& dir, const std::string& component, bool fresh, std::string* host_name) {
        if (!fresh) {
            if (const char* host = listings_.find(dir.real, component)) {
                *host_name = host;
                return true;
            }
        }
        const Listing* listing = scan(dir);
        if (listing == nullptr) return false;
        const char* host = listing->find(component);
        if (host == nullptr) return false;
        *host_name = host;
        return true;
    }

    // The host itself made this name in dir.
    void remember(const Place& dir, const std::string& name) { listings_.remember(dir.real, name); }

    // The host itself removed this name from dir; another entry of the same
    // name in other case is found by the next look.
    void forget(const Place& dir, const std::string& name) { listings_.forget(dir.real, name); }

    // Opens the directory or file that a real path inside the folder names,
    // one component at a time and never through a link: its directory into
    // *parent, its last component into *name ("." for the root itself).
    bool open_real(const std::string& real, Place* parent, std::string* name) const {
        *parent = root_place();
        if (real == root_) {
            *name = ".";
            return true;
        }
        std::size_t start = root_ == "/" ? 1 : root_.size() + 1;
        for (;;) {
            std::size_t slash = real.find('/', start);
            if (slash == std::string::npos) {
                *name = real.substr(start);
                return !name->empty();
            }
            std::string component = real.substr(start, slash - start);
            Place next = open_below(parent->fd, component, join(parent->real, component));
            if (next.fd < 0) return false;
            *parent = std::move(next);
            start = slash + 1;
        }
    }

    // Where the link in dir leads, when that lies inside the folder: its real
    // path, opened as far as open_real goes.
    bool follow_link(const Place& dir, const std::string& link, std::string* real, Place* parent,
                     std::string* name) const {
        *real = real_path(join(dir.real, link));
        return !real->empty() && inside(*real) && open_real(*real, parent, name);
    }

    // Steps from *dir into its subdirectory for component; a link is
    // followed only to a directory inside the folder.
    bool descend(Place* dir, const std::string& component) {
        // The exact upper-case name first: it wins over any other spelling.
        Place exact = open_below(dir->fd, component, join(dir->real, component));
        if (exact.fd >= 0) {
            *dir = std::move(exact);
            return true;
        }
        std::string name;
        for (int look = 0; look < 2; ++look) {
            if (!find(*dir, component, look > 0, &name)) return false;
            Place next = open_below(dir->fd, name, join(dir->real, name));
            if (next.fd >= 0) {
                *dir = std::move(next);
                return true;
            }
            if (errno != ENOENT) break;
        }
        struct stat st {};
        if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
        std::string real, last;
        Place parent;
        if (!follow_link(*dir, name, &real, &parent, &last)) return false;
        if (last == ".") {
            *dir = std::move(parent);
            return true;
        }
        Place next = open_below(parent.fd, last, real);
        if (next.fd < 0) return false;
        *dir = std::move(next);
        return true;
    }

    ReturnCode resolve(const MediumPath& path, Resolved* r) {
        r->parent = root_place();
        if (path.empty()) {
            r->name = ".";
            r->host = root_;
            r->exists = r->directory = true;
            r->st.st_mode = S_IFDIR;
            return rc_ok;
        }
        for (std::size_t i = 0; i + 1 < path.size(); ++i)
            if (!descend(&r->parent, path[i])) return rc_path_not_found;
        // The exact upper-case name first: it wins over any other spelling.
        if (::fstatat(r->parent.fd, path.back().c_str(), &r->st, AT_SYMLINK_NOFOLLOW) == 0) {
            r->name = path.back();
            return resolved(r);
        }
        bool gone = false;
        for (int look = 0; look < 2; ++look) {
            if (!find(r->parent, path.back(), look > 0, &r->name)) {
                r->name = path.back();
                return rc_ok;
            }
            gone = ::fstatat(r->parent.fd, r->name.c_str(), &r->st, AT_SYMLINK_NOFOLLOW) != 0;
            if (!gone || errno != ENOENT) break;
        }
        // Listed but not there to look at: refused, as a link to nowhere is.
        if (gone) return rc_access_denied;
        return resolved(r);
    }

    // The entry r->name of r->parent exists and r->st is what it is.
    ReturnCode resolved(Resolved* r) {
        if (S_ISLNK(r->st.st_mode)) {
            r->link = true;
            // A link that leads out of the folder, or nowhere, is refused.
            if (!follow_link(r->parent, r->name, &r->host, &r->target_parent, &r->target)) return rc_access_denied;
            if (::fstatat(r->target_parent.fd, r->target.c_str(), &r->st, AT_SYMLINK_NOFOLLOW) != 0)
                return rc_from_errno(errno, rc_access_denied);
            if (S_ISLNK(r->st.st_mode)) return rc_access_denied;
        } else {
            r->host = join(r->parent.real, r->name);
        }
        r->exists = true;
        r->directory = S_ISDIR(r->st.st_mode);
        return rc_ok;
    }

    // What a listing shows of one entry of dir; false for one that names
    // nothing, or something outside the folder.
    bool entry_info(const Place& dir, const std::string& host_name, const std::string& name, EntryInfo* info) {
        struct stat st {};
        if (::fstatat(dir.fd, host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISLNK(st.st_mode)) {
            fill_info(st, join(dir.real, host_name), dir.fd, host_name, name, info);
            return true;
        }
        std::string real, last;
        Place parent;
        if (!follow_link(dir, host_name, &real, &parent, &last)) return false;
        if (::fstatat(parent.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return false;
        fill_info(st, real, parent.fd, last, name, info);
        return true;
    }

    // The entry's record: its kept attributes, else the host's read-only
    // state (asked of the entry as it lies in dir_fd).
    void fill_info(const struct stat& st, const std::string& real, int dir_fd, const std::string& host_name,
                   const std::string& name, EntryInfo* info) const {
        info->name = name;
        info->directory = S_ISDIR(st.st_mode);
        info->size = info->directory ? 0 : size_of(st);
        auto kept = attributes_.find(real);
        if (kept != attributes_.end()) {
            info->attributes = kept->second;
        } else {
            info->attributes = info->directory ? attribute_directory : attribute_archive;
            if (!info->directory && ::faccessat(dir_fd, host_name.c_str(), W_OK, 0) != 0)
                info->attributes |= attribute_read_only;
        }
    }

    std::string root_;
    Descriptor root_fd_;
    HeldLabel label_;
    bool protected_;
    // FAT attribute bits of entries, for this run (the host has no place for them).
    std::map<std::string, std::uint8_t> attributes_;
    // Whether the host opens a whole path at once (openat2).
    mutable bool exact_opens_ = true;
    // The names of the directories looked into, by real path, for this run.
    ListingIndex listings_{max_cached_names};
};

}  // namespace

ReturnCode open_directory_medium(const std::string& host_path, const std::string& label, bool read_only,
                                 std::unique_ptr<Medium>* medium) {
    std::string root = real_path(host_path);
    if (root.empty()) return rc_not_ready;
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return rc_not_ready;
    *medium = std::make_unique<DirectoryMedium>(root, fd, HeldLabel::from_machine_file(label), read_only);
    return rc_ok;
}

}  // namespace zavhost
