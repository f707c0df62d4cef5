#include <gtest/gtest.h>

#include "platform/host/media/path_names.h"

using namespace zavhost;

namespace {

constexpr std::uint32_t drives_a_c_d = 0b1101;  // A, C, D

struct NameCase {
    const char* text;
    ReturnCode rc;
    const char* normal;  // zav_path_text of the result
};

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
        if (rc == rc_ok && c.rc == rc_ok) {
            EXPECT_EQ(zav_path_text(path), c.normal) << c.text;
        }
    }
}

TEST(Names, AnOverlongPathIsRefused) {
    ZavPath path;
    std::string text = "C:";
    for (int i = 0; i < 100; ++i) text += "\\ABCDEFGH";
    EXPECT_EQ(normalise_path(text, 'C', drives_a_c_d, &path), rc_invalid_name);
}

TEST(Names, DeviceNames) {
    struct DeviceCase {
        const char* text;
        DeviceKind kind;
    };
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
