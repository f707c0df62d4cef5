#include "platform/host/services/host_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

namespace zavhost {
namespace {

struct Protected {
    std::string path;  // as the machine names it, made absolute and resolved as far as it exists
    std::string what;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};
std::vector<Protected> protected_files;
// FIFOs opened when looked at, for the end.
std::map<std::string, int> kept_outputs;

std::string resolved(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : p.string();
}

const Protected* protected_by_path(const std::string& path) {
    std::string r = resolved(path);
    for (const Protected& p : protected_files)
        if (p.path == r) return &p;
    return nullptr;
}

const Protected* protected_by_identity(const struct stat& st) {
    for (const Protected& p : protected_files)
        if (p.exists && p.device == st.st_dev && p.inode == st.st_ino) return &p;
    return nullptr;
}

std::string refused(const std::string& variable, const std::string& path, const std::string& why) {
    return variable + ": " + path + " " + why;
}

// What the descriptor is, as an output may be written to it; empty when it may.
std::string judge(const std::string& variable, const std::string& path, const struct stat& st) {
    if (const Protected* p = protected_by_identity(st))
        return refused(variable, path, "is " + p->what + " (" + p->path + "); it is never written over");
    if (S_ISDIR(st.st_mode)) return refused(variable, path, "is a directory");
    if (S_ISBLK(st.st_mode)) return refused(variable, path, "is a block device; it is never written over");
    if (S_ISSOCK(st.st_mode)) return refused(variable, path, "is a socket");
    // Root may write any file, but one without a write bit was meant to be kept.
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return refused(variable, path, "may not be written (it has no write permission)");
    return "";
}

std::string cannot(const std::string& variable, const std::string& path, int reason) {
    if (reason == ENXIO) return refused(variable, path, "is a FIFO that no program reads");
    return variable + ": cannot write " + path + " (" + std::strerror(reason) + ")";
}

// Taken as a bare path and judged first; only then is that very object
// opened for writing (through /proc), without waiting. A name that holds
// nothing gets a new file, never one made through a link to nowhere.
int open_looked_at(const std::string& variable, const std::string& path, bool empty_it, std::string* error) {
    if (const Protected* p = protected_by_path(path)) {
        *error = refused(variable, path, "is " + p->what + " (" + p->path + "); it is never written over");
        return -1;
    }
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (at < 0 && errno == ENOENT) {
        int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        struct stat link {};
        if (fd < 0 && errno == EEXIST && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            *error = refused(variable, path, "is a link that leads nowhere");
        else if (fd < 0) *error = cannot(variable, path, errno);
        return fd;
    }
    struct stat st {};
    if (at < 0 || ::fstat(at, &st) != 0) {
        *error = cannot(variable, path, errno);
        if (at >= 0) ::close(at);
        return -1;
    }
    *error = judge(variable, path, st);
    if (!error->empty()) {
        ::close(at);
        return -1;
    }
    char reopen[32];
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", at);
    int fd = ::open(reopen, flags);
    bool by_name = fd < 0 && errno == ENOENT;
    if (by_name) fd = ::open(path.c_str(), flags);  // no /proc: by its name, and looked at again
    int reason = errno;
    ::close(at);
    if (fd < 0) {
        *error = cannot(variable, path, reason);
        return -1;
    }
    struct stat now {};
    if (by_name && (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        *error = refused(variable, path, "changed while it was looked at");
        ::close(fd);
        return -1;
    }
    if (empty_it && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        *error = cannot(variable, path, errno);
        ::close(fd);
        return -1;
    }
    // Found with a reader: from here on it is written as any file is.
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

}  // namespace

void outputs_protect(const std::string& path, const std::string& what) {
    if (path.empty()) return;
    Protected p;
    p.path = resolved(path);
    p.what = what;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        p.exists = true;
        p.device = st.st_dev;
        p.inode = st.st_ino;
    }
    protected_files.push_back(p);
}

int output_open(const std::string& variable, const std::string& path, std::string* error) {
    error->clear();
    auto kept = kept_outputs.find(variable);
    if (kept != kept_outputs.end()) {
        int fd = kept->second;
        kept_outputs.erase(kept);
        return fd;
    }
    return open_looked_at(variable, path, true, error);
}

bool output_check(const std::string& variable, const std::string& path, std::string* error) {
    error->clear();
    if (path.empty()) return true;
    if (const Protected* p = protected_by_path(path)) {
        *error = refused(variable, path, "is " + p->what + " (" + p->path + "); it is never written over");
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;  // made at the end
    if (S_ISFIFO(st.st_mode)) {
        int fd = open_looked_at(variable, path, false, error);
        if (fd < 0) return false;
        kept_outputs[variable] = fd;
        return true;
    }
    *error = judge(variable, path, st);
    return error->empty();
}

bool output_write(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zavhost
