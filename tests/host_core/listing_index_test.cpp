// The folder medium's names without regard to case: which spelling a
// directory answers with, names found past removed ones and across growth,
// and the bound on the names the index keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/media/listing_index.h"

using zavhost::Listing;
using zavhost::ListingIndex;

namespace {

Listing listing_of(const std::vector<std::string>& host_names) {
    Listing listing;
    for (const std::string& name : host_names) listing.add(name);
    return listing;
}

std::string found(const Listing& listing, const std::string& upper) {
    const char* host = listing.find(upper);
    return host == nullptr ? "(none)" : host;
}

struct SpellingCase {
    std::vector<std::string> in_directory_order;
    const char* answer;  // for CONFIG.SYS
};

TEST(ListingTest, AnswersWithTheUpperCaseSpellingElseTheFirst) {
    const SpellingCase cases[] = {
        {{"config.sys"}, "config.sys"},
        {{"Config.Sys", "CONFIG.SYS"}, "CONFIG.SYS"},
        {{"CONFIG.SYS", "config.sys"}, "CONFIG.SYS"},
        {{"Config.sys", "config.SYS"}, "Config.sys"},
        {{"other.txt"}, "(none)"},
    };
    for (const SpellingCase& c : cases) {
        Listing listing = listing_of(c.in_directory_order);
        EXPECT_EQ(found(listing, "CONFIG.SYS"), c.answer) << c.in_directory_order.front();
        EXPECT_EQ(listing.size(), 1u) << c.in_directory_order.front();  // one entry, however spelt
    }
}

TEST(ListingTest, FindsEveryNamePastRemovedOnesAndAcrossGrowth) {
    // Enough names that the table grows several times and probes collide.
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) names.push_back("f" + std::to_string(i) + ".dat");
    Listing listing = listing_of(names);
    for (int i = 0; i < 600; i += 3) EXPECT_TRUE(listing.remove("F" + std::to_string(i) + ".DAT"));
    EXPECT_FALSE(listing.remove("F0.DAT"));
    listing.add("late.txt");
    for (int i = 0; i < 600; ++i) {
        const std::string upper = "F" + std::to_string(i) + ".DAT";
        EXPECT_EQ(found(listing, upper), i % 3 == 0 ? "(none)" : names[static_cast<std::size_t>(i)]) << upper;
    }
    EXPECT_EQ(found(listing, "LATE.TXT"), "late.txt");
    EXPECT_EQ(listing.size(), 600u - 200u + 1u);

    // Each goes in the directory's order, removed ones left out.
    std::vector<std::string> order;
    listing.each([&](const std::string& upper, const std::string& host) { order.push_back(upper + "=" + host); });
    ASSERT_EQ(order.size(), listing.size());
    EXPECT_EQ(order.front(), "F1.DAT=f1.dat");
    EXPECT_EQ(order.back(), "LATE.TXT=late.txt");
}

TEST(ListingIndexTest, KeepsTheNamesWithinItsBoundLeastRecentlyUsedFirst) {
    ListingIndex index(10);
    index.store("/a", listing_of({"a1", "a2", "a3", "a4"}));
    index.store("/b", listing_of({"b1", "b2", "b3", "b4"}));
    ASSERT_NE(index.find("/a", "A1"), nullptr);  // /a is now the more recent
    index.store("/c", listing_of({"c1", "c2", "c3", "c4"}));
    EXPECT_NE(index.find("/a", "A1"), nullptr);
    EXPECT_EQ(index.find("/b", "B1"), nullptr);
    EXPECT_NE(index.find("/c", "C1"), nullptr);

    // A directory larger than the bound stays while it is the one in use.
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back("m" + std::to_string(i));
    index.store("/m", listing_of(many));
    EXPECT_NE(index.find("/m", "M19"), nullptr);
    EXPECT_EQ(index.find("/a", "A1"), nullptr);
    EXPECT_EQ(index.find("/c", "C1"), nullptr);
}

TEST(ListingIndexTest, FollowsWhatTheHostMakesAndRemoves) {
    ListingIndex index(100);
    index.store("/d", listing_of({"old.txt"}));
    index.remember("/d", "NEW.TXT");
    index.remember("/elsewhere", "LOST.TXT");  // no listing there: read when looked into
    index.forget("/d", "OLD.TXT");
    EXPECT_STREQ(index.find("/d", "NEW.TXT"), "NEW.TXT");
    EXPECT_EQ(index.find("/d", "OLD.TXT"), nullptr);
    EXPECT_EQ(index.find("/elsewhere", "LOST.TXT"), nullptr);

    // A listing read afresh replaces what the index held.
    index.store("/d", listing_of({"fresh.txt"}));
    EXPECT_EQ(index.find("/d", "NEW.TXT"), nullptr);
    EXPECT_STREQ(index.find("/d", "FRESH.TXT"), "fresh.txt");
    index.drop("/d");
    EXPECT_EQ(index.find("/d", "FRESH.TXT"), nullptr);
}

}  // namespace
