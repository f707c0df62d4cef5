// Work on a real drive that the user waits on, in one line: what the drive
// is doing and how far it is. The kernel names the work (the drive, a
// copy's file and size); the real drive says how far it got; the console,
// on a terminal, shows the line on row 23 once the work has lasted
// ZAV_PROGRESS_AFTER milliseconds (1000 by default), and takes it away
// when the work ends. Images and folders never report, so their work shows
// nothing.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <string>

namespace zavhost::progress {

// Where the line goes ("" takes it away); none: nothing is made.
using Sink = void (*)(const std::string& line);
void set_sink(Sink sink);

// Lines are at most this long: they fit the terminal's row.
inline constexpr std::size_t line_bound = 79;

// A piece of work on drive `drive` ('A'), for as long as it lives; a copy
// names its file ("\ZAV\DLL\GXDRAW.DLL") and its size. Work started inside
// other work is part of it.
class Work {
public:
    explicit Work(char drive, std::string file = "", std::uint64_t bytes = 0);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

private:
    bool owner_ = false;
};

// From a real drive.
void scanned(std::uint64_t done, std::uint64_t total, const char* unit);  // "34 of 80 cylinders"
void written(std::uint64_t bytes);                                          // sent to the medium
void reading_back(std::uint64_t done, std::uint64_t total);                 // bytes compared so far
void verified();                                                            // a read-back matched

// "A: writing \ZAV\DLL\GXDRAW.DLL 96 of 212 KB, verified", at most line_bound long.
std::string line_for(char drive, const std::string& doing, const std::string& file, const std::string& amount);

}  // namespace zavhost::progress
