// The system's clock: the one place the host reads the time of day. It is
// the host's own, or the time SOURCE_DATE_EPOCH gives when that is set, so
// that the same inputs give byte-identical images. Waits measure their
// length on a steady clock of their own, which no date ever comes from.
// SOURCE_DATE_EPOCH and the time zone are read once, at the first use (the
// host's start), and kept for the run; one thread at a time uses the clock,
// as one at a time uses the media it dates.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <string>

namespace zavhost {

struct ClockReading {
    std::int64_t seconds = 0;      // since 1970-01-01 00:00 UTC
    std::int32_t nanoseconds = 0;  // always 0 on a fixed clock
    bool fixed = false;            // SOURCE_DATE_EPOCH set
};

// Now, as the system's clock reads it.
ClockReading clock_now();

// A source's date as a copy writes it: one later than SOURCE_DATE_EPOCH is
// written as that time (the clamp of reproducible builds).
std::int64_t clock_clamp(std::int64_t seconds);

// False, with a reason, when SOURCE_DATE_EPOCH is set but is not a plain
// count of seconds (such a value is not taken: the host's clock stands).
// Reads SOURCE_DATE_EPOCH again, as the host's start does.
bool clock_check_environment(std::string* error);

// Reads SOURCE_DATE_EPOCH and the time zone (TZ, through tzset) again and
// forgets the offsets kept from the zone before. A test that changes either
// within one process calls this after the change.
void clock_read_environment();

// A moment as the system's files keep it: local time, in two-second steps,
// inside the years a FAT entry can hold (1980 to 2107; earlier moments are
// 1980-01-01 00:00:00, later ones 2107-12-31 23:59:58).
struct SystemTime {
    int year = 1980;
    int month = 1;   // 1 to 12
    int day = 1;     // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;  // even
    bool operator==(const SystemTime&) const = default;
};
SystemTime system_time_of(std::int64_t seconds);
// Back to seconds since 1970 (local time, as system_time_of read it).
std::int64_t seconds_of(const SystemTime& time);

// Milliseconds on a steady clock, for the length of a wait.
std::int64_t steady_milliseconds();

}  // namespace zavhost
