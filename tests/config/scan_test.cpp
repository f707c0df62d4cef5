// The video-handler list scan, whose partial matches decide which
// libraries a line copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/scan.h"

namespace {

// Pins down the scanning functions that take names and values out of a configuration line. For a
// handler list the scan goes to the opening parenthesis, takes names between commas and stops at
// the closing one.
struct ListCase {
    const char* line;
    std::vector<std::string> names;
};

// An empty first name gives a single empty string, even if a name follows as in "(,B)", whereas
// later gaps are skipped: "(A,,C)" gives A and C. Text must also stand before the parenthesis, or
// "(A)" gives the empty name.
const ListCase list_cases[] = {
    {"SET VIO_YRK=DEVICE(BVHYRK)\n", {"BVHYRK"}},
    {"SET VIO_VGA=DEVICE(BVHVGA,BVHSVGA)\n", {"BVHVGA", "BVHSVGA"}},
    {"SET VIO_X=DEVICE(A,B,C)\n", {"A", "B", "C"}},
    {"SET VIO_X=DEVICE(A,,C)\n", {"A", "C"}},
    {"SET VIO_X=DEVICE(A,)\n", {"A"}},
    {"SET VIO_X=DEVICE\n", {""}},
    {"SET VIO_X=DEVICE()\n", {""}},
    {"SET VIO_X=DEVICE(,B)\n", {""}},
    {"(A)\n", {""}},
    {"SET VIO_X=(A,B", {"A", "B"}},
    {"SET VIO_X=(A) (B,C)\n", {"A"}},
};

TEST(VideoHandlerScan, FindsTheNamesThatTheListGives) {
    for (const ListCase& c : list_cases) EXPECT_EQ(scan_video_handler_names(c.line), c.names) << c.line;
}

TEST(ValueScan, StopsAtCommaOrLineEnd) {
    EXPECT_EQ(scan_value_to_comma("VGA,C:\\X\n"), "VGA");
    EXPECT_EQ(scan_value_to_comma("049\n"), "049");
    EXPECT_EQ(scan_value_to_comma(",X"), "");
    EXPECT_EQ(scan_value_to_comma("A B\tC,D"), "A B\tC");
}

TEST(WordScan, SkipsWhiteSpaceAndStopsAtTheNext) {
    EXPECT_EQ(scan_word(" \t\v\f\r\n437,850 X"), "437,850");
    EXPECT_EQ(scan_word("   "), "");
    EXPECT_EQ(scan_text_after_first_word("\tDEVICE=X.SYS   A=1 B\n"), "   A=1 B");
    EXPECT_EQ(scan_text_after_first_word("DEVICE=X.SYS\n"), "");
    // A carriage return is white space when a word is sought, but here it belongs to the rest of
    // the line, which ends at the line feed.
    EXPECT_EQ(scan_text_after_first_word("DEVICE=X.SYS A\r\n"), " A\r");
}

}  // namespace
