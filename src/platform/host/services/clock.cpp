#include "platform/host/services/clock.h"

#include <array>
#include <chrono>
#include <climits>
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

// A date and time of day counted from 1970-01-01 00:00, the way the C
// library's own conversion counts (proleptic Gregorian, no leap seconds).
struct Civil {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days from 1970-01-01 to the first of the month (month 1 to 12).
std::int64_t days_to_month(std::int64_t year, int month) {
    const std::int64_t y = year - (month <= 2);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

Civil civil_of(std::int64_t seconds) {
    Civil c;
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t in_day = seconds - days * 86400;
    c.hour = static_cast<int>(in_day / 3600);
    c.minute = static_cast<int>(in_day / 60 % 60);
    c.second = static_cast<int>(in_day % 60);
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
    c.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    c.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    c.year = year_of_era + era * 400 + (c.month <= 2);
    return c;
}

bool same_fields(const std::tm& t, const Civil& c) {
    return t.tm_year + std::int64_t{1900} == c.year && t.tm_mon + 1 == c.month && t.tm_mday == c.day &&
           t.tm_hour == c.hour && t.tm_min == c.minute && t.tm_sec == c.second;
}

// The conversions as the C library makes them: for a zone that counts leap
// seconds, and for moments and fields outside the ordinary years.
SystemTime library_system_time_of(std::int64_t seconds) {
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

// How far local time is ahead of UTC at a moment. localtime_r reads the
// zone once; mktime would look at /etc/localtime again on every call.
std::time_t library_offset_at(std::time_t moment) {
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr) return 0;
    return timegm(&local) - moment;
}

std::int64_t library_seconds_of(const SystemTime& time) {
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
    std::time_t guess = as_utc - library_offset_at(as_utc);
    return static_cast<std::int64_t>(as_utc - library_offset_at(guess));
}

// Local time is UTC plus the zone's offset at the moment. The C library
// finds that offset anew on every call (a search of the zone's changes and
// a calendar conversion each time); a run asks for the same few hours over
// and over, so each hour's offset is asked for once, at both its ends, and
// kept. An hour whose ends differ holds a change, and every moment in it is
// asked of the library. No zone changes its offset twice within one hour
// (the closest two changes of any zone since 1970 are about a week apart).
class LocalZone {
public:
    // False when the library converts this moment itself: the zone counts
    // leap seconds, or the moment is outside the years kept.
    bool offset_at(std::int64_t moment, std::int64_t* offset) {
        if (!read_) read();
        if (!plain_ || moment < first_kept || moment > last_kept) return false;
        const std::int64_t hour = floor_div(moment, 3600);
        Hour& kept = hours_[static_cast<std::size_t>(hour) % hours_.size()];
        if (kept.hour != hour) {
            std::int64_t start = 0;
            std::int64_t end = 0;
            if (!ask(hour * 3600, &start) || !ask(hour * 3600 + 3599, &end)) return false;
            kept = Hour{hour, start, start == end};
        }
        if (kept.whole) {
            *offset = kept.offset;
            return true;
        }
        return ask(moment, offset);
    }

    bool counts_leap_seconds() {
        if (!read_) read();
        return !plain_;
    }

    // A run stamps the same second over and over, and a copy's own date
    // between: the last two conversions each way are kept whole.
    bool recall(std::int64_t moment, SystemTime* time) {
        if (!read_) read();
        for (const KeptTime& k : times_)
            if (k.used && k.moment == moment) {
                *time = k.time;
                return true;
            }
        return false;
    }
    void remember(std::int64_t moment, const SystemTime& time) {
        times_[next_time_] = KeptTime{true, moment, time};
        next_time_ = (next_time_ + 1) % times_.size();
    }
    bool recall(const SystemTime& time, std::int64_t* moment) {
        if (!read_) read();
        for (const KeptTime& k : moments_)
            if (k.used && k.time == time) {
                *moment = k.moment;
                return true;
            }
        return false;
    }
    void remember(const SystemTime& time, std::int64_t moment) {
        moments_[next_moment_] = KeptTime{true, moment, time};
        next_moment_ = (next_moment_ + 1) % moments_.size();
    }

    // The zone is read again at the next conversion.
    void forget() { read_ = false; }

private:
    // 1969-12-30 to 2242: past both ends of the years a FAT entry holds,
    // by more than any zone's offset.
    static constexpr std::int64_t first_kept = -2 * 86400;
    static constexpr std::int64_t last_kept = std::int64_t{1} << 33;

    struct Hour {
        std::int64_t hour = INT64_MIN;  // hours since 1970 (UTC)
        std::int64_t offset = 0;        // at its first second
        bool whole = false;             // the same at its last
    };
    struct KeptTime {
        bool used = false;
        std::int64_t moment = 0;
        SystemTime time;
    };

    void read() {
        read_ = true;
        hours_.fill(Hour{});
        times_.fill(KeptTime{});
        moments_.fill(KeptTime{});
        plain_ = true;
    }

    // The offset the library gives, taken only when its fields are exactly
    // the moment plus the offset. A zone that counts leap seconds differs
    // (at every moment since 1972, by the count so far), and from then on
    // the library converts every moment, and every set of fields, itself:
    // its timegm counts them too.
    bool ask(std::int64_t moment, std::int64_t* offset) {
        std::time_t t = static_cast<std::time_t>(moment);
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr) return false;
        if (!same_fields(local, civil_of(moment + local.tm_gmtoff))) {
            plain_ = false;
            return false;
        }
        *offset = local.tm_gmtoff;
        return true;
    }

    bool read_ = false;
    bool plain_ = false;
    std::array<Hour, 64> hours_{};
    std::array<KeptTime, 2> times_{};    // moment to fields
    std::array<KeptTime, 2> moments_{};  // fields to moment
    std::size_t next_time_ = 0;
    std::size_t next_moment_ = 0;
};

LocalZone& local_zone() {
    static LocalZone zone;
    return zone;
}

}  // namespace

void clock_read_environment() {
    tzset();
    kept_environment() = read_environment();
    local_zone().forget();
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

namespace {

SystemTime convert_moment(LocalZone& zone, std::int64_t seconds) {
    std::int64_t offset = 0;
    if (!zone.offset_at(seconds, &offset)) return library_system_time_of(seconds);
    const Civil local = civil_of(seconds + offset);
    if (local.year < 1980) return SystemTime{};
    if (local.year > 2107) return SystemTime{2107, 12, 31, 23, 59, 58};
    SystemTime t;
    t.year = static_cast<int>(local.year);
    t.month = local.month;
    t.day = local.day;
    t.hour = local.hour;
    t.minute = local.minute;
    t.second = local.second & ~1;
    return t;
}

std::int64_t convert_fields(LocalZone& zone, const SystemTime& time) {
    // Fields out of their ranges are the library's to carry over.
    const bool ordinary = time.year >= 1900 && time.year <= 2200 && time.month >= 1 && time.month <= 12 &&
                          time.day >= 1 && time.day <= 31 && time.hour >= 0 && time.hour <= 23 &&
                          time.minute >= 0 && time.minute <= 59 && time.second >= 0 && time.second <= 59;
    if (!ordinary || zone.counts_leap_seconds()) return library_seconds_of(time);
    // A day past the month's end (31 February) runs on into the next, as timegm has it.
    const std::int64_t as_utc = (days_to_month(time.year, time.month) + time.day - 1) * 86400 +
                                time.hour * 3600 + time.minute * 60 + time.second;
    // The offset at the first guess, then at the moment it gives, so that a
    // time on the other side of a change of summer time comes out right.
    std::int64_t first = 0;
    std::int64_t second = 0;
    if (!zone.offset_at(as_utc, &first) || !zone.offset_at(as_utc - first, &second))
        return library_seconds_of(time);
    return as_utc - second;
}

}  // namespace

SystemTime system_time_of(std::int64_t seconds) {
    LocalZone& zone = local_zone();
    SystemTime t;
    if (zone.recall(seconds, &t)) return t;
    t = convert_moment(zone, seconds);
    zone.remember(seconds, t);
    return t;
}

std::int64_t seconds_of(const SystemTime& time) {
    LocalZone& zone = local_zone();
    std::int64_t moment = 0;
    if (zone.recall(time, &moment)) return moment;
    moment = convert_fields(zone, time);
    zone.remember(time, moment);
    return moment;
}

std::int64_t steady_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zavhost
