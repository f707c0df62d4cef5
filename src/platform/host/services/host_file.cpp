#include "platform/host/services/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace zavhost
