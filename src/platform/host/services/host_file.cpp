#include "platform/host/services/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace zavhost {

bool read_host_file(const std::string& path, std::string* text, int* reason) {
    text->clear();
    *reason = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        *reason = EISDIR;
        return false;
    }
    // A size the file states is only a first guess: sysfs states 4096, a
    // pipe nothing.
    std::size_t chunk = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
    for (;;) {
        std::size_t have = text->size();
        text->resize(have + chunk);
        ssize_t got = ::read(fd, text->data() + have, chunk);
        if (got < 0 && errno == EINTR) {
            text->resize(have);
            continue;
        }
        if (got <= 0) {
            text->resize(have);
            if (got < 0) *reason = errno;
            break;
        }
        text->resize(have + static_cast<std::size_t>(got));
        chunk = 4096;
    }
    ::close(fd);
    return *reason == 0;
}

namespace {

const char* kind_words(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(mode)) return "is a character device, not a regular file";
    if (S_ISBLK(mode)) return "is a block device, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

std::string limit_words(std::size_t limit) {
    return limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
}

}  // namespace

bool read_input_file(const std::string& path, std::size_t limit, std::string* text, std::string* why, int* reason) {
    text->clear();
    why->clear();
    *reason = 0;
    // Taken as a bare path and looked at first; only a regular file is
    // opened, as that very object, so no device is ever opened.
    int at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    struct stat st {};
    if (at < 0 || ::fstat(at, &st) != 0) {
        *reason = errno;
        *why = std::string("cannot be read (") + std::strerror(errno) + ")";
        if (at >= 0) ::close(at);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = kind_words(st.st_mode);
        ::close(at);
        return false;
    }
    char reopen[32];
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", at);
    int fd = ::open(reopen, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // Without /proc it is opened by name, without waiting, and looked at again.
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    ::close(at);
    if (fd < 0) {
        *reason = errno;
        *why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = kind_words(st.st_mode);
        ::close(fd);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        *why = "is larger than " + limit_words(limit);
        ::close(fd);
        return false;
    }
    // Room for the size it states and a byte more, which tells a file that
    // grew meanwhile; up to one byte past the bound.
    text->resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == text->size()) {
            if (have > limit) break;
            text->resize(std::min<std::size_t>(have * 2, limit + 1));
        }
        ssize_t got = ::read(fd, text->data() + have, text->size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *reason = errno;
            *why = std::string("cannot be read (") + std::strerror(errno) + ")";
            ::close(fd);
            text->clear();
            return false;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (have > limit) {
        *why = "is larger than " + limit_words(limit);
        text->clear();
        return false;
    }
    text->resize(have);
    return true;
}

}  // namespace zavhost
