/*
 * Checks the two functions that read ZAV path text: normalise_path, which turns what a program
 * wrote into a full path or a return code, and device_kind, which recognises device names.
 * normalise_path is given a drive for paths that name none and a bit map of the drives that exist.
 * Results are compared through zav_path_text, and an accepted full form is fed back in to show
 * that it comes out unchanged.
 */
#include <gtest/gtest.h>

#include "platform/host/media/path_names.h"

using namespace zavhost;

namespace {

// Bit 0 is A:, so the clear bit 1 is what makes B: an invalid drive in the table.
constexpr std::uint32_t drives_a_c_d = 0b1101;  // A, C, D

struct NameCase {
    const char* text;
    ReturnCode rc;
    const char* normal;  // zav_path_text of the result
};

// Paths without a leading backslash start at the root, so A:ZAV is A:\ZAV, and ".." at the root
// stays there. Names have at most 8 characters and an extension of at most 3; a trailing dot is
// dropped, but a name that begins with a dot is refused unless it is "." or "..".
const NameCase name_cases[] = {
    {"C:\\ZAV\\CMD.EXE", rc_ok, "C:\\ZAV\\CMD.EXE"},
    {"c:/zav/dll/", rc_ok, "C:\\ZAV\\DLL"},
    {"\\CONFIG.SYS", rc_ok, "C:\\CONFIG.SYS"},
    {"config.sys", rc_ok, "C:\\CONFIG.SYS"},
    {"A:ZAV", rc_ok, "A:\\ZAV"},
    {"A:", rc_ok, "A:\\"},
    {"D:\\", rc_ok, "D:\\"},
    {"C:\\ZAV\\..\\..\\..\\ETC\\PASSWD", rc_ok, "C:\\ETC\\PASSWD"},
    {"C:\\.\\ZAV\\.\\X", rc_ok, "C:\\ZAV\\X"},
    {"..\\..", rc_ok, "C:\\"},
    {"C:\\README.", rc_ok, "C:\\README"},
    {"C:\\A\\\\B", rc_ok, "C:\\A\\B"},
    {"B:\\X", rc_invalid_drive, ""},
    {"Q:\\", rc_invalid_drive, ""},
    {"1:\\X", rc_invalid_drive, ""},
    {"C:\\TOOLONGNAME.TXT", rc_invalid_name, ""},
    {"C:\\NAME.LONG", rc_invalid_name, ""},
    {"C:\\A.B.C", rc_invalid_name, ""},
    {"C:\\*.SYS", rc_invalid_name, ""},
    {"C:\\WHAT?", rc_invalid_name, ""},
    {"C:\\TWO WORD", rc_invalid_name, ""},
    {"C:\\A:B", rc_invalid_name, ""},
    {"C:\\.HIDDEN", rc_invalid_name, ""},
    {"C:\\...", rc_invalid_name, ""},
    {"", rc_path_not_found, ""},
};

TEST(Names, OneNormaliserForEveryPath) {
    for (const NameCase& c : name_cases) {
        ZavPath path;
        ReturnCode rc = normalise_path(c.text, 'C', drives_a_c_d, &path);
        EXPECT_EQ(rc, c.rc) << c.text;
        // A refused path has no result to compare, and a wrong code has already been reported
        // above.
        if (rc == rc_ok && c.rc == rc_ok) {
            EXPECT_EQ(zav_path_text(path), c.normal) << c.text;
        }
    }
}

TEST(Names, AnOverlongPathIsRefused) {
    ZavPath path;
    std::string text = "C:";
    // Each component is a valid name; the total of 2 + 100 * 9 = 902 characters is what is
    // refused.
    for (int i = 0; i < 100; ++i) text += "\\ABCDEFGH";
    EXPECT_EQ(normalise_path(text, 'C', drives_a_c_d, &path), rc_invalid_name);
}

// Components after "C:\\" that bring the full form to exactly full_length.
std::string components_for(std::size_t full_length) {
    // The 3 is the length of "C:\". For 259 the need is 256: 31 rounds of 8 characters leave 8,
    // filled with Z. For 260 a 32nd round leaves 1. The remainder is 1 to 8 characters, so the
    // last name stays valid and the path does not end in a backslash.
    std::size_t need = full_length - 3;
    std::string tail;
    while (need - tail.size() > 8) tail += "ABCDEFG\\";
    return tail + std::string(need - tail.size(), 'Z');
}

// The limit holds for the full form, however the path was written: what
// the normaliser accepts, it accepts again in the form it handed out.
TEST(Names, ThePathLimitAppliesToTheFullForm) {
    struct LimitCase {
        const char* prefix;  // before the components
        std::size_t full_length;
        ReturnCode rc;
    };
    const LimitCase cases[] = {
        {"C:\\", 259, rc_ok},   {"C:\\", 260, rc_invalid_name},
        {"\\", 259, rc_ok},     {"\\", 260, rc_invalid_name},  // 258 characters as written
        {"", 259, rc_ok},        {"", 260, rc_invalid_name},    // 257 as written
        {"A:", 259, rc_ok},      {"A:", 260, rc_invalid_name},
    };
    for (const LimitCase& c : cases) {
        const std::string text = c.prefix + components_for(c.full_length);
        ASSERT_LE(text.size(), 260u);
        ZavPath path;
        EXPECT_EQ(normalise_path(text, 'C', drives_a_c_d, &path), c.rc) << text.size() << ": " << text;
        if (c.rc != rc_ok) continue;
        const std::string full = zav_path_text(path);
        EXPECT_EQ(full.size(), c.full_length);
        ZavPath again;
        // The default drive is D: this time and must have no effect, since the full form names its
        // own drive.
        ASSERT_EQ(normalise_path(full, 'D', drives_a_c_d, &again), rc_ok) << full;
        EXPECT_EQ(zav_path_text(again), full);
    }
    // A long detour that ends short is judged by what it is written as.
    std::string detour = "C:";
    // 2 + 30 * 12 = 362 characters that would resolve to the root.
    for (int i = 0; i < 30; ++i) detour += "\\ABCDEFGH\\..";
    ZavPath path;
    EXPECT_EQ(normalise_path(detour, 'C', drives_a_c_d, &path), rc_invalid_name);
}

TEST(Names, DeviceNames) {
    struct DeviceCase {
        const char* text;
        DeviceKind kind;
    };
    // A bare "a:" is the drive as a device, though normalise_path reads the same text as the root
    // directory; with a backslash it is no device. NUL counts in a directory, with a colon or with
    // an extension, but NULL is an ordinary name.
    const DeviceCase cases[] = {
        {"NUL", DeviceKind::null},         {"nul", DeviceKind::null},       {"C:\\ZAV\\NUL", DeviceKind::null},
        {"NUL:", DeviceKind::null},        {"NUL.TXT", DeviceKind::null},   {"CON", DeviceKind::console},
        {"MACHINE$", DeviceKind::machine}, {"machine$", DeviceKind::machine}, {"a:", DeviceKind::drive},
        {"NULL", DeviceKind::none},        {"C:\\CONFIG.SYS", DeviceKind::none}, {"A:\\", DeviceKind::none},
    };
    for (const DeviceCase& c : cases) {
        char letter = 0;
        EXPECT_EQ(device_kind(c.text, &letter), c.kind) << c.text;
    }
    char letter = 0;
    device_kind("b:", &letter);
    EXPECT_EQ(letter, 'B');
}

}  // namespace
