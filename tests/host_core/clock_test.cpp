// The system's clock against the C library's own conversions: every moment
// around each change of summer time, at both ends of the years a FAT entry
// holds and past them, gives the fields localtime_r gives, and every set of
// fields the moment timegm and localtime_r find, in zones with whole-hour,
// half-hour and quarter-hour offsets, with summer time of one hour and of
// half an hour, and in a zone that counts leap seconds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/services/clock.h"
#include "platform/host/media/fat/directory.h"
#include "platform/host/media/fat/fs.h"
#include "scoped_env.h"

using hosttest::ScopedEnv;
using zavhost::SystemTime;

namespace {

std::string text_of(const SystemTime& t) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// What the documents ask of system_time_of, straight from localtime_r:
// the years 1980 to 2107, earlier as the first moment, later as the last,
// the seconds in steps of two (a leap second as the one before it).
SystemTime library_time_of(std::int64_t seconds) {
    std::time_t moment = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr || local.tm_year + 1900 < 1980) return SystemTime{};
    if (local.tm_year + 1900 > 2107) return SystemTime{2107, 12, 31, 23, 59, 58};
    return SystemTime{local.tm_year + 1900, local.tm_mon + 1,  local.tm_mday,
                      local.tm_hour,        local.tm_min,      std::min(local.tm_sec, 59) & ~1};
}

std::tm tm_of(const SystemTime& t) {
    std::tm fields{};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
    return fields;
}

// The moment of local fields as timegm and localtime_r find it: the fields
// read as UTC, less the offset there, then less the offset at that guess.
std::int64_t library_seconds_of(const SystemTime& t) {
    std::tm fields = tm_of(t);
    const std::time_t as_utc = timegm(&fields);
    auto offset = [](std::time_t moment) -> std::time_t {
        std::tm local{};
        if (localtime_r(&moment, &local) == nullptr) return 0;
        return timegm(&local) - moment;
    };
    return as_utc - offset(as_utc - offset(as_utc));
}

long offset_at(std::int64_t seconds) {
    std::time_t moment = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&moment, &local);
    return local.tm_gmtoff;
}

std::int64_t utc_of(int year, int month, int day) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    return timegm(&fields);
}

// The zone's changes of offset in a year, to the second.
std::vector<std::int64_t> changes_in(int year) {
    std::vector<std::int64_t> changes;
    const std::int64_t end = utc_of(year + 1, 1, 2);
    for (std::int64_t day = utc_of(year, 1, 1) - 86400; day < end; day += 86400) {
        if (offset_at(day) == offset_at(day + 86400)) continue;
        std::int64_t before = day;  // the old offset holds here
        std::int64_t after = day + 86400;
        while (after - before > 1) {
            std::int64_t middle = before + (after - before) / 2;
            (offset_at(middle) == offset_at(day) ? before : after) = middle;
        }
        changes.push_back(after);
    }
    return changes;
}

struct Zone {
    const char* tz;
    bool from_file;  // a zone of the system's time-zone files
    bool summer;     // changes its offset in some of the years sampled
};

class ClockZones : public ::testing::TestWithParam<Zone> {
protected:
    void SetUp() override {
        if (GetParam().from_file) {
            const char* dir = std::getenv("TZDIR");
            std::string file = std::string(dir != nullptr ? dir : "/usr/share/zoneinfo") + "/" + GetParam().tz;
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0) GTEST_SKIP() << "the time-zone file " << file << " is not installed";
        }
        zone_ = std::make_unique<ScopedEnv>("TZ", GetParam().tz);
    }

    // Every moment, in the order given, and the fields it gives back again.
    void expect_like_the_library(const std::vector<std::int64_t>& moments) {
        for (std::int64_t m : moments) {
            const SystemTime fields = zavhost::system_time_of(m);
            ASSERT_EQ(text_of(fields), text_of(library_time_of(m))) << GetParam().tz << " at " << m;
            ASSERT_EQ(zavhost::seconds_of(fields), library_seconds_of(fields))
                << GetParam().tz << " for " << text_of(fields);
        }
    }

    std::unique_ptr<ScopedEnv> zone_;
};

const int sample_years[] = {1980, 1981, 1996, 2007, 2024, 2037, 2038, 2090, 2107};

TEST_P(ClockZones, MomentsAroundEachChangeOfSummerTimeGiveTheLibrarysFields) {
    std::vector<std::int64_t> moments;
    int changes = 0;
    for (int year : sample_years) {
        for (std::int64_t change : changes_in(year)) {
            ++changes;
            for (std::int64_t d : {-7201, -3601, -3600, -3599, -1801, -1800, -2, -1, 0, 1, 2, 1799, 1800, 3599, 3600,
                                   3601, 7199, 7200})
                moments.push_back(change + d);
            // The same hours once more, now that they are known.
            moments.push_back(change - 1);
            moments.push_back(change);
        }
        // And hours far from any change, odd seconds among them.
        for (std::int64_t m = utc_of(year, 1, 1) + 11; m < utc_of(year + 1, 1, 1); m += 86400 * 7 + 3607)
            moments.push_back(m);
    }
    // The moments above are those of real changes.
    if (GetParam().summer) {
        EXPECT_GE(changes, 4) << GetParam().tz;
    }
    expect_like_the_library(moments);
}

TEST_P(ClockZones, TheEndsOfTheYearsAFatEntryHoldsAreClampedAsBefore) {
    std::vector<std::int64_t> moments;
    // Each end crossed in half hours and then in seconds, whatever the zone's offset.
    for (std::int64_t end : {std::int64_t{315532800}, std::int64_t{4354819200}}) {
        for (std::int64_t d = -2 * 86400; d <= 2 * 86400; d += 1800) moments.push_back(end + d);
        for (std::int64_t d = -16 * 3600; d <= 16 * 3600; d += 900)
            for (std::int64_t s = -2; s <= 2; ++s) moments.push_back(end + d + s);
    }
    // Far outside them, at the edges of the range kept, and past what the library converts.
    for (std::int64_t m : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-2 * 86400 - 1}, std::int64_t{-2 * 86400},
                           std::int64_t{1} << 33, (std::int64_t{1} << 33) + 1, std::int64_t{-1000000000000},
                           std::int64_t{99999999999}, std::int64_t{999999999999999999}, INT64_MAX, INT64_MIN})
        moments.push_back(m);
    for (std::int64_t m : moments) {
        ASSERT_EQ(text_of(zavhost::system_time_of(m)), text_of(library_time_of(m))) << GetParam().tz << " at " << m;
    }
    expect_like_the_library({315532800, 4354819199});
}

TEST_P(ClockZones, LocalTimesThatSummerTimeSkipsOrRepeatsFindTheLibrarysMoment) {
    for (int year : sample_years) {
        for (std::int64_t change : changes_in(year)) {
            // The wall clock just before the change, walked over the skipped or repeated hour.
            std::int64_t wall = change - 3600 * 2 + offset_at(change - 1);
            for (std::int64_t step = 0; step <= 4 * 3600; step += 300) {
                std::time_t as_utc = static_cast<std::time_t>(wall + step);
                std::tm f{};
                gmtime_r(&as_utc, &f);
                for (int second : {0, 1, 58}) {
                    SystemTime fields{f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, second};
                    ASSERT_EQ(zavhost::seconds_of(fields), library_seconds_of(fields))
                        << GetParam().tz << " for " << text_of(fields);
                }
            }
        }
    }
}

TEST_P(ClockZones, AMomentFarFromAnyChangeComesBackAsMktimeFindsIt) {
    for (int year : sample_years) {
        for (std::int64_t m = utc_of(year, 1, 3) + 1; m < utc_of(year, 12, 28); m += 86400 * 5 + 1234) {
            if (offset_at(m - 3 * 3600) != offset_at(m + 3 * 3600)) continue;
            const SystemTime fields = zavhost::system_time_of(m);
            std::tm local = tm_of(fields);
            local.tm_isdst = -1;
            ASSERT_EQ(zavhost::seconds_of(fields), std::mktime(&local)) << GetParam().tz << " for " << text_of(fields);
        }
    }
}

TEST_P(ClockZones, FieldsOutOfTheirRangesRunOnAsTimegmHasThem) {
    const SystemTime cases[] = {
        {2024, 2, 31, 12, 0, 0},  {2024, 4, 31, 23, 59, 58}, {1999, 12, 31, 23, 59, 60}, {2024, 0, 10, 1, 2, 4},
        {2024, 13, 1, 0, 0, 0},   {2024, 3, 0, 0, 0, 0},     {2024, 3, 31, 24, 0, 0},    {2024, 10, 27, -1, 30, 0},
        {1979, 12, 31, 23, 0, 0}, {1899, 1, 1, 0, 0, 0},     {2201, 1, 1, 0, 0, 0},      {2107, 12, 31, 23, 59, 62},
    };
    for (const SystemTime& fields : cases)
        EXPECT_EQ(zavhost::seconds_of(fields), library_seconds_of(fields)) << GetParam().tz << " for "
                                                                           << text_of(fields);
}

TEST_P(ClockZones, TheSecondsAroundALeapSecondAreTheLibrarys) {
    std::vector<std::int64_t> moments;
    // 2016-12-31 and 1998-12-31: in a zone that counts leap seconds, one of
    // these is 23:59:60 and every moment after stands 27 (or 22) seconds back.
    for (std::int64_t end : {std::int64_t{1483228800}, std::int64_t{915148800}})
        for (std::int64_t d = -40; d <= 40; ++d) moments.push_back(end + d);
    expect_like_the_library(moments);
}

// Each kind of zone: plain offsets, summer time of an hour (both
// hemispheres) and of half an hour, offsets of a quarter hour, the same
// rules written out without a file, and one that counts leap seconds.
INSTANTIATE_TEST_SUITE_P(Zones, ClockZones,
                         ::testing::Values(Zone{"UTC0", false, false}, Zone{"QDL-02", false, false},
                                           Zone{"CET-1CEST,M3.5.0,M10.5.0/3", false, true},
                                           Zone{"EST5EDT,M3.2.0,M11.1.0", false, true},
                                           Zone{"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", false, true},
                                           Zone{"UTC", true, false}, Zone{"Europe/Berlin", true, true},
                                           Zone{"America/New_York", true, true},
                                           Zone{"Australia/Lord_Howe", true, true},
                                           Zone{"Asia/Kathmandu", true, false}, Zone{"Pacific/Chatham", true, true},
                                           Zone{"America/Sao_Paulo", true, true},
                                           Zone{"right/Europe/Berlin", true, true}),
                         [](const ::testing::TestParamInfo<Zone>& info) {
                             std::string name;
                             for (const char* p = info.param.tz; *p != '\0'; ++p)
                                 name += (std::isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
                             return name + (info.param.from_file ? "_file" : "_rule");
                         });

std::uint16_t dos_date(const SystemTime& t) {
    return static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
}
std::uint16_t dos_time(const SystemTime& t) {
    return static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
}

TEST(ClockEntries, AnEntryTakesTheFixedClockAndACopysDateAsTheLibraryReadsThem) {
    ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    zavhost::fat::ShortName name{};
    std::fill(name.begin(), name.end(), ' ');
    name[0] = 'F';
    // 2024-03-31 01:00:00 UTC, when summer time starts; 2024-10-27 01:00:00
    // UTC, when it ends; the first moment of 1980 local time and before.
    const std::int64_t moments[] = {1711846799, 1711846800, 1711846801, 1730000000, 1729990799, 1729990800,
                                    1729994401, 315529200,  315529199,  315532801,  4354815600, 4354815599};
    for (std::int64_t now : moments) {
        ScopedEnv fixed("SOURCE_DATE_EPOCH", std::to_string(now).c_str());
        const SystemTime local = library_time_of(now);
        zavhost::fat::RawEntry e = zavhost::fat::make_entry(name, zavhost::fat::attr_archive, 0);
        EXPECT_EQ(zavhost::fat::get16(e.data() + zavhost::fat::entry::create_date), dos_date(local)) << now;
        EXPECT_EQ(zavhost::fat::get16(e.data() + zavhost::fat::entry::create_time), dos_time(local)) << now;
        EXPECT_EQ(e[zavhost::fat::entry::create_tenths], library_seconds_of(local) + 1 == now ? 100 : 0) << now;
        for (std::int64_t kept : moments) {
            zavhost::fat::stamp_written(e, kept);
            const SystemTime written = library_time_of(kept);
            EXPECT_EQ(zavhost::fat::get16(e.data() + zavhost::fat::entry::access_date), dos_date(local)) << now;
            EXPECT_EQ(zavhost::fat::get16(e.data() + zavhost::fat::entry::write_date), dos_date(written)) << kept;
            EXPECT_EQ(zavhost::fat::get16(e.data() + zavhost::fat::entry::write_time), dos_time(written)) << kept;
            EXPECT_EQ(zavhost::fat::entry_write_time(e), library_seconds_of(written)) << kept;
        }
    }
}

TEST(ClockEnvironment, SourceDateEpochIsReadOnceAndAgainWhenAsked) {
    ScopedEnv fixed("SOURCE_DATE_EPOCH", "1262304000");
    EXPECT_TRUE(zavhost::clock_now().fixed);
    EXPECT_EQ(zavhost::clock_now().seconds, 1262304000);
    EXPECT_EQ(zavhost::clock_clamp(1262304005), 1262304000);
    // A change the clock is not told of waits for the next reading.
    setenv("SOURCE_DATE_EPOCH", "1262307600", 1);
    EXPECT_EQ(zavhost::clock_now().seconds, 1262304000);
    zavhost::clock_read_environment();
    EXPECT_EQ(zavhost::clock_now().seconds, 1262307600);
    EXPECT_EQ(zavhost::clock_clamp(1262307605), 1262307600);
    // The host's start checks the value, and reads it again to do so.
    setenv("SOURCE_DATE_EPOCH", "12.5", 1);
    std::string error;
    EXPECT_FALSE(zavhost::clock_check_environment(&error));
    EXPECT_EQ(error, "SOURCE_DATE_EPOCH '12.5' is not a count of seconds since 1970");
    EXPECT_FALSE(zavhost::clock_now().fixed);
    EXPECT_EQ(zavhost::clock_clamp(1262307605), 1262307605);
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_TRUE(zavhost::clock_check_environment(&error));
    EXPECT_FALSE(zavhost::clock_now().fixed);
}

TEST(ClockEnvironment, AZoneChangedWithinTheProcessIsSeenOnceTheClockIsTold) {
    // 2024-07-01 12:00:00 UTC, in three zones one after the other.
    const std::int64_t moment = 1719835200;
    {
        ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(text_of(zavhost::system_time_of(moment)), "2024-07-01 14:00:00");
        EXPECT_EQ(zavhost::seconds_of(SystemTime{2024, 7, 1, 14, 0, 0}), moment);
    }
    {
        ScopedEnv zone("TZ", "EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(text_of(zavhost::system_time_of(moment)), "2024-07-01 08:00:00");
        EXPECT_EQ(zavhost::seconds_of(SystemTime{2024, 7, 1, 14, 0, 0}), moment + 6 * 3600);
    }
    {
        ScopedEnv zone("TZ", "UTC0");
        EXPECT_EQ(text_of(zavhost::system_time_of(moment)), "2024-07-01 12:00:00");
    }
}

}  // namespace
