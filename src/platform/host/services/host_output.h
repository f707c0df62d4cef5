// The host's own outputs: the screen dump, the trace and the fault counts.
// None is ever written over one of the machine's media, the machine file or
// the script, through a link or not, nor over a file the user may not
// write (even a privileged user), nor onto a block device; a FIFO is opened
// without waiting, so one that nothing reads is refused at once.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <string>

namespace zavhost {

// A file no output may be, with the words that name it ("the machine
// file", "drive A:'s medium"); one that does not exist yet is kept by its
// path. Set before any output is opened.
void outputs_protect(const std::string& path, const std::string& what);

// Opens the output that `variable` names for writing, emptied where it is
// a regular file, once it has been looked at on its descriptor. -1 and
// *error, the host's whole line, when it must not be written or cannot be.
int output_open(const std::string& variable, const std::string& path, std::string* error);

// An output written only when the process ends (the screen dump), looked
// at now: refused as output_open would refuse it. A FIFO is opened now and
// kept for the end (output_open then hands that descriptor back), so that
// one no program reads is found at the start.
bool output_check(const std::string& variable, const std::string& path, std::string* error);

// The whole buffer into fd; false with errno set when it could not.
bool output_write(int fd, const char* data, std::size_t size);

}  // namespace zavhost
