#include "platform/host/clock.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace zavhost {
namespace {

// SOURCE_DATE_EPOCH, as the clock last read it.
struct Environment {
    bool read = false;
    bool set = false;    // present and not empty
    bool valid = false;  // and a plain count of seconds
    std::int64_t seconds = 0;
    std::string text;
};

Environment read_environment() {
    Environment env;
    env.read = true;
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    env.set = text != nullptr && *text != '\0';
    if (!env.set) return env;
    env.text = text;
    std::int64_t value = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p, ++digits) {
        // Eighteen digits are past any date a FAT entry holds, and cannot overflow.
        if (*p < '0' || *p > '9' || digits == 18) return env;
        value = value * 10 + (*p - '0');
    }
    env.valid = true;
    env.seconds = value;
    return env;
}

Environment& kept_environment() {
    static Environment env;
    return env;
}

// Read once: every stamp of a run asks for it, and the environment does
// not change under a running host.
const Environment& environment() {
    Environment& env = kept_environment();
    if (!env.read) env = read_environment();
    return env;
}

}  // namespace

void clock_read_environment() {
    tzset();
    kept_environment() = read_environment();
}

ClockReading clock_now() {
    ClockReading reading;
    const Environment& env = environment();
    if (env.valid) {
        reading.seconds = env.seconds;
        reading.fixed = true;
        return reading;
    }
    std::timespec ts{};
    std::timespec_get(&ts, TIME_UTC);
    reading.seconds = ts.tv_sec;
    reading.nanoseconds = static_cast<std::int32_t>(ts.tv_nsec);
    return reading;
}

std::int64_t clock_clamp(std::int64_t seconds) {
    const Environment& env = environment();
    if (env.valid && seconds > env.seconds) return env.seconds;
    return seconds;
}

bool clock_check_environment(std::string* error) {
    const Environment& env = kept_environment() = read_environment();
    if (env.valid || !env.set) return true;
    *error = "SOURCE_DATE_EPOCH '" + env.text + "' is not a count of seconds since 1970";
    return false;
}

SystemTime system_time_of(std::int64_t seconds) {
    SystemTime t;
    std::time_t moment = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr || local.tm_year + 1900 < 1980) return t;
    if (local.tm_year + 1900 > 2107) return SystemTime{2107, 12, 31, 23, 59, 58};
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    // A leap second stands as the second before it.
    t.second = (local.tm_sec > 59 ? 59 : local.tm_sec) & ~1;
    return t;
}

namespace {
// How far local time is ahead of UTC at a moment. localtime_r reads the
// zone once; mktime would look at /etc/localtime again on every call.
std::time_t local_offset_at(std::time_t moment) {
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr) return 0;
    return timegm(&local) - moment;
}
}  // namespace

std::int64_t seconds_of(const SystemTime& time) {
    std::tm fields{};
    fields.tm_year = time.year - 1900;
    fields.tm_mon = time.month - 1;
    fields.tm_mday = time.day;
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    fields.tm_sec = time.second;
    std::time_t as_utc = timegm(&fields);
    // The offset at the first guess, then at the moment it gives, so that a
    // time on the other side of a change of summer time comes out right.
    std::time_t guess = as_utc - local_offset_at(as_utc);
    return static_cast<std::int64_t>(as_utc - local_offset_at(guess));
}

std::int64_t steady_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zavhost
