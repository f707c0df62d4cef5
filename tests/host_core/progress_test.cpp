// The progress line's words and its bound: the terminal's row is 80 cells,
// and a long path may not push the line past it or cut a character in two.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/services/progress.h"

namespace {

using zavhost::progress::line_bound;
using zavhost::progress::line_for;

TEST(ProgressLine, SaysWhatTheDriveDoesAndStaysWithinTheRow) {
    struct Case {
        const char* doing;
        std::string file;
        const char* amount;
        std::string expected;
    };
    const std::string deep = "\\ZAV\\" + std::string(40, 'D') + "\\" + std::string(30, 'E') + "\\GXDRAW.DLL";
    const std::string wide = "\\ZAV\\" + std::string(60, 'X') + "\xC3\xA9\xC3\xA9\xC3\xA9";
    const Case cases[] = {
        {"surface scan", "", "34 of 80 cylinders", "A: surface scan 34 of 80 cylinders"},
        {"writing", "\\ZAV\\DLL\\GXDRAW.DLL", "96 of 212 KB, verified", "A: writing \\ZAV\\DLL\\GXDRAW.DLL 96 of 212 KB, verified"},
        {"reading back", "\\ZAVLDR", "64 of 212 KB", "A: reading back \\ZAVLDR 64 of 212 KB"},
        {"writing", deep, "1 of 2 KB", ("A: writing " + deep).substr(0, line_bound)},
        // 79 bytes would end inside the second two-byte character: the cut goes before it.
        {"writing", wide, "", ("A: writing " + wide).substr(0, 78)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string line = line_for('A', c.doing, c.file, c.amount);
        EXPECT_EQ(line, c.expected);
        EXPECT_LE(line.size(), line_bound);
    }
}

}  // namespace
