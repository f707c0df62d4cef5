// A host directory as a medium. Names are found without regard to case and
// created in upper case; every entry is resolved and checked to lie inside
// the medium's folder before it is touched, so no symbolic link leads out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "platform/host/drives.h"
#include "platform/host/host_errors.h"
#include "platform/host/medium.h"
#include "platform/host/names.h"

namespace zavhost {

// Returns the code of the first row whose errno matches. An errno without a row, EIO for one,
// gives the fallback, so the same EIO is rc_read_fault from read and rc_write_fault from write.
ReturnCode rc_from_errno(int error, ReturnCode fallback) {
    struct Mapping {
        int error;
        ReturnCode rc;
    };
    static const Mapping table[] = {
        {ENOENT, rc_file_not_found},    {ENOTDIR, rc_path_not_found},     {EACCES, rc_access_denied},
        {EPERM, rc_access_denied},      {EEXIST, rc_access_denied},       {EISDIR, rc_access_denied},
        {EROFS, rc_write_protected},    {ENOSPC, rc_disk_full},           {EDQUOT, rc_disk_full},
        {EFBIG, rc_disk_full},          {ENOTEMPTY, rc_directory_not_empty}, {EMFILE, rc_too_many_open_files},
        {ENFILE, rc_too_many_open_files}, {ENAMETOOLONG, rc_invalid_name}, {ELOOP, rc_access_denied},
        {EBUSY, rc_sharing_violation},  {ETXTBSY, rc_sharing_violation},  {ENXIO, rc_not_ready},
        {ENODEV, rc_not_ready},
    };
    for (const Mapping& m : table)
        if (m.error == error) return m.rc;
    return fallback;
}

namespace {

// Absolute path with links, "." and ".." worked out, or "" when it cannot be resolved, as for a
// missing file or a dangling link. The check in inside and the keys of attributes_ both rest on
// this form.
std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return "";
    return buffer;
}

// Owns its descriptor and goes forward from the descriptor's own position. A file opened for
// writing starts empty, so size_ begins at 0 and write keeps it up to date.
class DirectoryFile final : public OpenFile {
public:
    explicit DirectoryFile(int fd) : fd_(fd) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint32_t>(st.st_size);
    }
    ~DirectoryFile() override { close(); }

    // Loops because one host read may bring fewer bytes than asked. The end of the file is no
    // error: asking 512 bytes of a 100-byte file takes 100, then 0, and returns rc_ok with *actual
    // at 100.
    ReturnCode read(std::uint8_t* buffer, std::size_t size, std::size_t* actual) override {
        *actual = 0;
        while (*actual < size) {
            ssize_t n = ::read(fd_, buffer + *actual, size - *actual);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return rc_from_errno(errno, rc_read_fault);
            if (n == 0) break;
            *actual += static_cast<std::size_t>(n);
        }
        return rc_ok;
    }

    ReturnCode write(const std::uint8_t* buffer, std::size_t size) override {
        // The length is kept in 32 bits, so a write that would pass 0xFFFFFFFF is refused before a
        // byte goes out. With size_ at 0xFFFFFFF0, 15 more bytes fit and 16 do not.
        if (static_cast<std::uint64_t>(size_) + size > 0xFFFFFFFFull) return rc_disk_full;
        off_t start = ::lseek(fd_, 0, SEEK_CUR);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd_, buffer + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, because ftruncate and lseek may set errno themselves and hide the
                // cause.
                int error = errno;
                // Nothing of a failed write stays in the file.
                if (start >= 0 && ::ftruncate(fd_, start) == 0) ::lseek(fd_, start, SEEK_SET);
                return rc_from_errno(error, rc_write_fault);
            }
            done += static_cast<std::size_t>(n);
        }
        // Counted only when the whole buffer went out, so after a failed and undone write size_
        // still agrees with the file.
        size_ += static_cast<std::uint32_t>(size);
        return rc_ok;
    }

    std::uint32_t size() const override { return size_; }

    ReturnCode close() override {
        if (fd_ < 0) return rc_ok;
        int rc = ::close(fd_);
        // Marked closed even when the host reports an error: a second close, or the destructor,
        // must not touch a descriptor number that may belong to another file by then.
        fd_ = -1;
        return rc == 0 ? rc_ok : rc_from_errno(errno, rc_write_fault);
    }

private:
    int fd_;
    std::uint32_t size_ = 0;
};

// A host folder served as a medium. Paths go through resolve before the host is touched, and the
// operations then use the host names it found.
class DirectoryMedium final : public Medium {
public:
    DirectoryMedium(std::string root, std::string label, bool read_only)
        : root_(std::move(root)), label_(std::move(label)), protected_(read_only) {}

    MediumState state() const override { return MediumState::usable; }
    bool is_image() const override { return false; }
    bool write_protected() const override { return protected_; }
    void set_write_protected(bool on) override { protected_ = on; }

    ReturnCode query_label(std::string* label) override {
        *label = label_;
        return rc_ok;
    }

    // The label lives in memory only; the host folder is not changed. More than 11 characters are
    // refused here, while open_directory_medium cuts its label to 11.
    ReturnCode set_label(const std::string& label) override {
        if (protected_) return rc_write_protected;
        if (label.size() > 11) return rc_invalid_name;
        label_ = upper_ascii(label);
        return rc_ok;
    }

    ReturnCode query_allocation(std::uint32_t* total_units, std::uint32_t* available_units,
                                std::uint32_t* bytes_per_unit) override {
        struct statvfs vfs {};
        if (::statvfs(root_.c_str(), &vfs) != 0) return rc_from_errno(errno, rc_read_fault);
        std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
        std::uint64_t total = vfs.f_blocks;
        std::uint64_t available = vfs.f_bavail;
        // Larger units until the counts fit the record's 32 bits.
        while (total > 0xFFFFFFFFull && unit < (1ull << 31)) {
            // Doubling the unit while halving both counts keeps the byte totals, apart from an odd
            // unit rounded off: 6442450944 units of 4096 bytes become 3221225472 of 8192. The
            // loop's bound on unit keeps a doubled one within 32 bits.
            unit *= 2;
            total /= 2;
            available /= 2;
        }
        *total_units = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFull));
        *available_units = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, 0xFFFFFFFFull));
        *bytes_per_unit = static_cast<std::uint32_t>(unit);
        return rc_ok;
    }

    // Resolving first finds a name that differs only in case, so DATA is refused where the host
    // already has data, even if the host could keep both.
    ReturnCode make_dir(const MediumPath& path) override {
        if (protected_) return rc_write_protected;
        if (path.empty()) return rc_access_denied;
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (r.exists) return rc_access_denied;
        if (::mkdir((r.parent + "/" + path.back()).c_str(), 0755) != 0) return rc_from_errno(errno, rc_access_denied);
        return rc_ok;
    }

    ReturnCode remove_dir(const MediumPath& path) override {
        if (protected_) return rc_write_protected;
        if (path.empty()) return rc_current_directory;
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (!r.exists) return rc_path_not_found;
        if (!r.directory) return rc_access_denied;
        // rmdir refuses a folder that still has entries, and ENOTEMPTY becomes
        // rc_directory_not_empty through the table. Host names that list leaves out count as
        // entries too.
        if (::rmdir(r.entry.c_str()) != 0) return rc_from_errno(errno, rc_access_denied);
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
        if (::unlink(r.entry.c_str()) != 0) return rc_from_errno(errno, rc_access_denied);
        attributes_.erase(r.host);
        return rc_ok;
    }

    ReturnCode stat(const MediumPath& path, EntryInfo* info) override {
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (!r.exists) return rc_file_not_found;
        return entry_info(r.host, path.empty() ? "" : path.back(), info);
    }

    ReturnCode set_attributes(const MediumPath& path, std::uint8_t attributes) override {
        if (protected_) return rc_write_protected;
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (!r.exists) return rc_file_not_found;
        std::uint8_t kept = attributes & (attribute_read_only | attribute_hidden | attribute_system | attribute_archive);
        // A directory keeps its directory bit and never gets the archive bit: read-only plus
        // archive is stored as read-only plus directory. The key is the real path, so a link
        // inside the medium shares the bits of its target.
        attributes_[r.host] = r.directory ? static_cast<std::uint8_t>((kept & ~attribute_archive) | attribute_directory) : kept;
        return rc_ok;
    }

    ReturnCode list(const MediumPath& directory, std::vector<EntryInfo>* entries) override {
        entries->clear();
        Resolved r;
        if (ReturnCode rc = resolve(directory, &r); rc != rc_ok) return rc;
        if (!r.exists || !r.directory) return rc_path_not_found;
        DIR* dir = ::opendir(r.host.c_str());
        if (dir == nullptr) return rc_from_errno(errno, rc_path_not_found);
        while (dirent* e = ::readdir(dir)) {
            std::string name = upper_ascii(e->d_name);
            if (!valid_83_name(name)) continue;
            // A link is judged by its target but listed under its own name. Dangling links and
            // targets outside the folder are passed over without failing the listing.
            std::string real = real_path(r.host + "/" + e->d_name);
            if (real.empty() || !inside(real)) continue;
            EntryInfo info;
            if (entry_info(real, name, &info) != rc_ok) continue;
            bool duplicate = false;
            // On a host that tells case apart, a.txt and A.TXT both become A.TXT; the one readdir
            // gives first is kept, so no name comes twice.
            for (const EntryInfo& seen : *entries) duplicate = duplicate || seen.name == name;
            if (!duplicate) entries->push_back(info);
        }
        ::closedir(dir);
        return rc_ok;
    }

    ReturnCode open_file(const MediumPath& path, OpenMode mode, std::unique_ptr<OpenFile>* file) override {
        if (path.empty()) return rc_access_denied;
        if (mode == OpenMode::write_truncate && protected_) return rc_write_protected;
        Resolved r;
        if (ReturnCode rc = resolve(path, &r); rc != rc_ok) return rc;
        if (r.exists && r.directory) return rc_access_denied;
        int fd = -1;
        if (mode == OpenMode::read) {
            if (!r.exists) return rc_file_not_found;
            // r.host has no links left in it, so O_NOFOLLOW matters only if a link took the file's
            // place after resolve; the open then fails with ELOOP, which maps to rc_access_denied.
            fd = ::open(r.host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        } else if (r.exists) {
            fd = ::open(r.host.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        } else {
            std::string created = r.parent + "/" + path.back();
            // O_EXCL keeps this to new files: if one appeared since resolve, the open fails with
            // EEXIST instead of reusing it.
            fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            // A file removed on the host side may have left bits under this path. The lookup waits
            // for the open, as a missing file has no real path.
            if (fd >= 0) attributes_.erase(real_path(created));
        }
        if (fd < 0) return rc_from_errno(errno, rc_access_denied);
        *file = std::make_unique<DirectoryFile>(fd);
        return rc_ok;
    }

    ReturnCode format(const std::string&) override { return rc_access_denied; }
    ReturnCode install_boot_code(const std::uint8_t*) override { return rc_access_denied; }

    // The host file an existing entry is, or "".
    std::string host_of(const MediumPath& path) const {
        Resolved r;
        return resolve(path, &r) == rc_ok && r.exists ? r.host : "";
    }

private:
    // What resolve learned of a path. After rc_ok with exists false, host is empty, but parent
    // still says where the entry can be created.
    struct Resolved {
        std::string parent;  // real path of the directory that holds the entry
        std::string entry;   // parent + "/" + the entry's host name
        std::string host;    // real path of the entry, when it exists
        bool exists = false;
        bool directory = false;
    };

    // Compares real paths as text. The character after the root must be a slash, or /srv/disk
    // would also take in /srv/disk2/x. A root of "/" is answered apart, as it already ends in that
    // slash.
    bool inside(const std::string& real) const {
        if (real == root_) return true;
        if (root_ == "/") return true;
        return real.size() > root_.size() && real.compare(0, root_.size(), root_) == 0 && real[root_.size()] == '/';
    }

    // The host name in dir that stands for the 8.3 component; an exact
    // upper-case match wins over one of other case.
    bool find_entry(const std::string& dir, const std::string& component, std::string* found) const {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return false;
        bool any = false;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (name == component) {
                *found = name;
                any = true;
                break;
            }
            // Remembers the first match of other case but reads on, since an exact one may still
            // follow. The component has to come in upper case for this comparison to succeed.
            if (!any && upper_ascii(name) == component) {
                *found = name;
                any = true;
            }
        }
        ::closedir(d);
        return any;
    }

    // Walks the path one component at a time from the root. A missing last component gives rc_ok
    // with exists false, and the caller chooses between creating it and rc_file_not_found; a
    // missing parent is rc_path_not_found at once.
    ReturnCode resolve(const MediumPath& path, Resolved* r) const {
        r->parent = root_;
        if (path.empty()) {
            r->entry = r->host = root_;
            r->exists = r->directory = true;
            return rc_ok;
        }
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            std::string name;
            if (!find_entry(r->parent, path[i], &name)) return rc_path_not_found;
            std::string real = real_path(r->parent + "/" + name);
            struct stat st {};
            if (real.empty() || !inside(real) || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return rc_path_not_found;
            r->parent = real;
        }
        std::string name;
        if (!find_entry(r->parent, path.back(), &name)) {
            r->entry = r->parent + "/" + path.back();
            return rc_ok;
        }
        r->entry = r->parent + "/" + name;
        std::string real = real_path(r->entry);
        // A link that leads out of the folder, or nowhere, is refused.
        if (real.empty() || !inside(real)) return rc_access_denied;
        struct stat st {};
        if (::stat(real.c_str(), &st) != 0) return rc_from_errno(errno, rc_access_denied);
        // For a link inside the medium, entry names the link and host its target: removal works on
        // entry, opening and attributes on host.
        r->host = real;
        r->exists = true;
        r->directory = S_ISDIR(st.st_mode);
        return rc_ok;
    }

    ReturnCode entry_info(const std::string& real, const std::string& name, EntryInfo* info) const {
        struct stat st {};
        if (::stat(real.c_str(), &st) != 0) return rc_from_errno(errno, rc_file_not_found);
        info->name = name;
        info->directory = S_ISDIR(st.st_mode);
        info->size = info->directory ? 0 : static_cast<std::uint32_t>(std::min<off_t>(st.st_size, 0xFFFFFFFF));
        // Bits set during this run win as a whole. Otherwise they come from the host: the
        // directory bit for a directory, the archive bit for a file, with read-only added when
        // this process may not write it.
        auto kept = attributes_.find(real);
        if (kept != attributes_.end()) {
            info->attributes = kept->second;
        } else {
            info->attributes = info->directory ? attribute_directory : attribute_archive;
            if (!info->directory && ::access(real.c_str(), W_OK) != 0) info->attributes |= attribute_read_only;
        }
        return rc_ok;
    }

    std::string root_;
    std::string label_;
    bool protected_;
    // FAT attribute bits of entries, for this run (the host has no place for them).
    std::map<std::string, std::uint8_t> attributes_;
};

}  // namespace

// Compares real paths, so spellings in other case, a link and its target, or two media over
// overlapping folders can name the same file. The test for "" keeps two missing files from being
// equal. A medium that is no directory gives false.
bool same_file(Medium& a, const MediumPath& a_path, Medium& b, const MediumPath& b_path) {
    auto* da = dynamic_cast<DirectoryMedium*>(&a);
    auto* db = dynamic_cast<DirectoryMedium*>(&b);
    if (da == nullptr || db == nullptr) return false;
    std::string ha = da->host_of(a_path);
    return !ha.empty() && ha == db->host_of(b_path);
}

ReturnCode open_directory_medium(const std::string& host_path, const std::string& label, bool read_only,
                                 std::unique_ptr<Medium>* medium) {
    // Resolved once here, because inside compares this root as text with real paths; a relative
    // path or a link would not match them.
    std::string root = real_path(host_path);
    struct stat st {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return rc_not_ready;
    *medium = std::make_unique<DirectoryMedium>(root, upper_ascii(label.substr(0, 11)), read_only);
    return rc_ok;
}

}  // namespace zavhost
