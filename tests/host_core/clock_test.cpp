// The system's clock reads SOURCE_DATE_EPOCH once, and again when told to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/host/clock.h"
#include "scoped_env.h"

using hosttest::ScopedEnv;

namespace {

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

}  // namespace
