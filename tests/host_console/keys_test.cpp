/*
 * Checks how a console host turns typed bytes and script text into PC keyboard keys, each a
 * character paired with a scan code. Terminal bytes go through decode_terminal_key, which reports
 * a status, a key and the number of bytes used, while single input bytes go through key_for_byte.
 * Script text goes through parse_script, which fills a list of commands or an error message. Most
 * tests walk a table of cases and print the failing input, and both paths are compared against the
 * same key constants, so a key means the same whether typed or scripted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/console/keys.h"

namespace zavhost {
namespace {

// The first value is the character and the second the scan code. A character of 0xE0 marks a
// two-part key, where the scan code alone tells the keys apart: up and down differ just in 0x48
// and 0x50.
constexpr KeyEvent up{0xE0, 0x48}, down{0xE0, 0x50}, left{0xE0, 0x4B}, right{0xE0, 0x4D};
constexpr KeyEvent home{0xE0, 0x47}, end{0xE0, 0x4F}, pgup{0xE0, 0x49}, pgdn{0xE0, 0x51};
constexpr KeyEvent ins{0xE0, 0x52}, del{0xE0, 0x53};
// These keys have a real character, so they are not two-part keys, yet they still carry the scan
// code of their place on the keyboard.
constexpr KeyEvent enter{0x0D, 0x1C}, esc{0x1B, 0x01}, space{0x20, 0x39}, tab{0x09, 0x0F}, backspace{0x08, 0x0E};

// Function keys use 0x00 as their marker instead of 0xE0. F1 to F10 have consecutive scan codes
// from 0x3B, so f(10) gives 0x3B + 9 = 0x44, but F11 and F12 lie outside that run and need their
// own cases. There is no range check, so n must be 1 to 12.
KeyEvent f(int n) {
    if (n == 11) return KeyEvent{0x00, 0x85};
    if (n == 12) return KeyEvent{0x00, 0x86};
    return KeyEvent{0x00, static_cast<std::uint8_t>(0x3B + n - 1)};
}

// Gives readable text when a comparison fails. The text leaves out the scan code of character
// keys, so tests that use it on them must compare scan_code separately.
std::string show(KeyEvent k) { return key_trace_text(k); }

// Passes the length explicitly, so a zero byte inside the string reaches the decoder. With final
// false the decoder may answer that it needs more bytes; with final true it must settle on what it
// has.
DecodedKey decode(const std::string& bytes, bool final = false) {
    return decode_terminal_key(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), final);
}

// ---- trace text -------------------------------------------------------------------

TEST(KeyTrace, CharacterKeysShowTheCharacterOthersBothParts) {
    // 0x46 is a character, so the scan code 0x21 is dropped from the text. The markers 0x00 and
    // 0xE0 say nothing alone, so there both parts are shown.
    EXPECT_EQ(key_trace_text(KeyEvent{0x46, 0x21}), "key 0x46");
    EXPECT_EQ(key_trace_text(f(1)), "key 0x00 0x3B");
    EXPECT_EQ(key_trace_text(up), "key 0xE0 0x48");
    EXPECT_EQ(key_trace_text(enter), "key 0x0D");
}

// ---- terminal bytes ------------------------------------------------------------------

TEST(TerminalKeys, SequencesAndBytesBecomeTheKeysOfThePcKeyboard) {
    struct Case {
        std::string bytes;
        KeyEvent key;
        std::size_t length;
    };
    // Several terminal dialects lead to one key: home arrives as ESC [ H, ESC O H, ESC [ 1 ~ or
    // ESC [ 7 ~. A modifier parameter is consumed but does not change the key, so ESC [ 1 ; 5 A is
    // plain up with length 6. The length covers the first key alone, which lets a caller go on
    // decoding at the next byte.
    const std::vector<Case> cases = {
        {"\x1b[A", up, 3},        {"\x1b[B", down, 3},      {"\x1b[C", right, 3},    {"\x1b[D", left, 3},
        {"\x1bOA", up, 3},        {"\x1bOD", left, 3},      {"\x1b[1;5A", up, 6},    {"\x1b[1;2D", left, 6},
        {"\x1b[H", home, 3},      {"\x1b[F", end, 3},       {"\x1bOH", home, 3},     {"\x1bOF", end, 3},
        {"\x1b[1~", home, 4},     {"\x1b[7~", home, 4},     {"\x1b[4~", end, 4},     {"\x1b[8~", end, 4},
        {"\x1b[2~", ins, 4},      {"\x1b[3~", del, 4},      {"\x1b[5~", pgup, 4},    {"\x1b[6~", pgdn, 4},
        {"\x1b[3;5~", del, 6},
        {"\x1bOP", f(1), 3},      {"\x1bOQ", f(2), 3},      {"\x1bOR", f(3), 3},     {"\x1bOS", f(4), 3},
        {"\x1b[11~", f(1), 5},    {"\x1b[14~", f(4), 5},    {"\x1b[[A", f(1), 4},    {"\x1b[[E", f(5), 4},
        {"\x1b[1;2P", f(1), 6},   {"\x1b[15~", f(5), 5},    {"\x1b[17~", f(6), 5},   {"\x1b[18~", f(7), 5},
        {"\x1b[19~", f(8), 5},    {"\x1b[20~", f(9), 5},    {"\x1b[21~", f(10), 5},  {"\x1b[23~", f(11), 5},
        {"\x1b[24~", f(12), 5},   {"\x1b[24;2~", f(12), 7},
        {"\r", enter, 1},         {"\n", enter, 1},         {"\x7f", backspace, 1},  {"\x08", backspace, 1},
        {"\t", tab, 1},           {" ", space, 1},
        {"a", {0x61, 0x1E}, 1},   {"F", {0x46, 0x21}, 1},   {"q", {0x71, 0x10}, 1},  {"Q", {0x51, 0x10}, 1},
        {"1", {0x31, 0x02}, 1},   {"0", {0x30, 0x0B}, 1},   {"/", {0x2F, 0x35}, 1},  {"~", {0x7E, 0x29}, 1},
        {"\x03", {0x03, 0x2E}, 1},   // Ctrl-C as a byte (no ISIG): the C key
        {"\xC3\xA9", {0x82, 0x00}, 2},   // é in UTF-8 is CP437 0x82
        {"\xE2\x95\x90", {0xCD, 0x00}, 3},
        {"\x1b[Ax", up, 3},       // only the first key is taken
        {"\x1bx", esc, 1},        // Alt-x: the esc key, then x on its own
        {"\x1b\x1b", esc, 1},
    };
    for (const Case& c : cases) {
        DecodedKey d = decode(c.bytes);
        // ASSERT ends the test here, since key and length are meaningful to compare just when a
        // key was decoded.
        ASSERT_EQ(d.status, DecodedKey::Status::key) << testing::PrintToString(c.bytes);
        EXPECT_EQ(show(d.key), show(c.key)) << testing::PrintToString(c.bytes);
        // Needed besides the text: "a" shows as key 0x61 whatever its scan code, so a wrong 0x1E
        // would otherwise pass.
        EXPECT_EQ(d.key.scan_code, c.key.scan_code) << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
    }
}

// ESC is both a key and the start of longer sequences, so an unfinished sequence stays incomplete
// until final is set. Then ESC alone is taken with length 1: for ESC [ 1 ; 5 the four bytes after
// it remain to be decoded.
TEST(TerminalKeys, ALoneEscIsTheEscKeyOnlyWhenNothingFollowsInTime) {
    for (std::string start : {"\x1b", "\x1b[", "\x1bO", "\x1b[1", "\x1b[1;5", "\x1b[["}) {
        EXPECT_EQ(decode(start).status, DecodedKey::Status::incomplete) << testing::PrintToString(start);
        DecodedKey late = decode(start, true);
        ASSERT_EQ(late.status, DecodedKey::Status::key) << testing::PrintToString(start);
        EXPECT_EQ(show(late.key), show(esc));
        EXPECT_EQ(late.key.scan_code, esc.scan_code);
        EXPECT_EQ(late.length, 1u) << "the rest are keys of their own";
    }
    // A cut-off UTF-8 character also waits for more bytes, but when none come it is ignored, as
    // there is no key to fall back on.
    EXPECT_EQ(decode("\xC3").status, DecodedKey::Status::incomplete);
    EXPECT_EQ(decode("\xC3", true).status, DecodedKey::Status::ignored);
}

TEST(TerminalKeys, BytesThatAreNoKeyOfTheMachineAreSkippedWhole) {
    struct Case {
        std::string bytes;
        std::size_t length;
    };
    // Length matters for ignored input too. If the mouse report were skipped by less than its 10
    // bytes, its tail, such as 5M, would turn up as typed characters. The zero byte needs the
    // explicit size 1, because a string built from the bare literal would be empty.
    const std::vector<Case> cases = {
        {"\x1b[99~", 5},             // no such key
        {"\x1b[<0;12;5M", 10},       // a mouse report
        {"\xCE\xB1", 2},             // alpha: CP437 0xE0, the marker of two-part keys
        {"\xE2\x82\xAC", 3},         // the euro sign: not in the code page
        {std::string("\0", 1), 1},   // Ctrl-@
        {"\xFF", 1},                 // no UTF-8
    };
    for (const Case& c : cases) {
        DecodedKey d = decode(c.bytes);
        EXPECT_EQ(d.status, DecodedKey::Status::ignored) << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
    }
}

TEST(TerminalKeys, OnlyTerminalF12IsTheDisketteKey) {
    EXPECT_TRUE(is_terminal_f12(decode("\x1b[24~").key));
    EXPECT_FALSE(is_terminal_f12(decode("\x1b[23~").key));
    // The scan code 0x86 is not enough: the marker must be 0x00 as well, which is what f(12) and
    // the decoder produce.
    EXPECT_FALSE(is_terminal_f12(KeyEvent{0xE0, 0x86}));
}

// Line feed becomes enter (0x0D) and 0x7F becomes backspace (0x08), as in the terminal decoder,
// while 0x82 passes through unchanged. 0x00 and 0xE0 are refused, since as a character either
// would announce a two-part key.
TEST(InputBytes, EveryByteIsAKeyExceptTheTwoPartMarkers) {
    KeyEvent key{};
    ASSERT_TRUE(key_for_byte('\n', &key));
    EXPECT_EQ(key.character, 0x0D);
    ASSERT_TRUE(key_for_byte(0x7F, &key));
    EXPECT_EQ(key.character, 0x08);
    ASSERT_TRUE(key_for_byte(0x82, &key));
    EXPECT_EQ(key.character, 0x82);
    EXPECT_FALSE(key_for_byte(0x00, &key));
    EXPECT_FALSE(key_for_byte(0xE0, &key));
}

// ---- scripts ---------------------------------------------------------------------------

using Kind = ScriptCommand::Kind;

TEST(Script, EachCommandLineBecomesOneCommand) {
    struct Case {
        std::string line;
        Kind kind;
        KeyEvent key;
        char drive;
        std::string path;
        bool on;
    };
    // Command words and key names ignore case, but a single character keeps its own: F is 0x46 and
    // f is 0x66, both on scan code 0x21. After key, # and ; are plain characters and not comments.
    // Drive letters come back in upper case, and a path runs to the end of the line, inner spaces
    // included.
    const std::vector<Case> cases = {
        {"key F", Kind::key, {0x46, 0x21}, 0, "", false},
        {"key f", Kind::key, {0x66, 0x21}, 0, "", false},
        {"key 1", Kind::key, {0x31, 0x02}, 0, "", false},
        {"key #", Kind::key, {0x23, 0x04}, 0, "", false},
        {"key ;", Kind::key, {0x3B, 0x27}, 0, "", false},
        {"  key   q  ", Kind::key, {0x71, 0x10}, 0, "", false},
        {"KEY Enter", Kind::key, enter, 0, "", false},
        {"key enter", Kind::key, enter, 0, "", false},
        {"key esc", Kind::key, esc, 0, "", false},
        {"key space", Kind::key, space, 0, "", false},
        {"key tab", Kind::key, tab, 0, "", false},
        {"key backspace", Kind::key, backspace, 0, "", false},
        {"key f1", Kind::key, f(1), 0, "", false},
        {"key f10", Kind::key, f(10), 0, "", false},
        {"key f11", Kind::key, f(11), 0, "", false},
        {"key f12", Kind::key, f(12), 0, "", false},
        {"key up", Kind::key, up, 0, "", false},
        {"key down", Kind::key, down, 0, "", false},
        {"key left", Kind::key, left, 0, "", false},
        {"key right", Kind::key, right, 0, "", false},
        {"key home", Kind::key, home, 0, "", false},
        {"key end", Kind::key, end, 0, "", false},
        {"key pgup", Kind::key, pgup, 0, "", false},
        {"key pgdn", Kind::key, pgdn, 0, "", false},
        {"key ins", Kind::key, ins, 0, "", false},
        {"key del", Kind::key, del, 0, "", false},
        {"key \xC3\xA9", Kind::key, {0x82, 0x00}, 0, "", false},
        {"insert A: disk1.img", Kind::insert, {}, 'A', "disk1.img", false},
        {"insert b: media/my disk.img", Kind::insert, {}, 'B', "media/my disk.img", false},
        {"eject A:", Kind::eject, {}, 'A', "", false},
        {"protect A: on", Kind::protect, {}, 'A', "", true},
        {"protect A: OFF", Kind::protect, {}, 'A', "", false},
    };
    for (const Case& c : cases) {
        std::vector<ScriptCommand> commands;
        std::string error;
        ASSERT_TRUE(parse_script(c.line + "\n", "s.txt", &commands, &error)) << c.line << ": " << error;
        ASSERT_EQ(commands.size(), 1u) << c.line;
        const ScriptCommand& got = commands[0];
        EXPECT_EQ(got.kind, c.kind) << c.line;
        EXPECT_EQ(got.line, 1) << c.line;
        // Rows fill in just the fields that belong to their kind, so a key command is compared by
        // key and the others by drive, path and on.
        if (c.kind == Kind::key) {
            EXPECT_EQ(show(got.key), show(c.key)) << c.line;
            EXPECT_EQ(got.key.scan_code, c.key.scan_code) << c.line;
        } else {
            EXPECT_EQ(got.drive, c.drive) << c.line;
            EXPECT_EQ(got.path, c.path) << c.line;
            EXPECT_EQ(got.on, c.on) << c.line;
        }
    }
}

TEST(Script, BadLinesAreReportedWithFileAndLine) {
    struct Case {
        std::string line;
        std::string message;
    };
    // A comment must have a line to itself: in "key a # first key" everything after the command
    // word is taken as the key name. The messages quote the offending text in its original case,
    // and the file name is simply the one handed to parse_script.
    const std::vector<Case> cases = {
        {"press F", "s.txt:3: unknown command \"press\""},
        {"key", "s.txt:3: key needs a character or a key name"},
        {"key FF", "s.txt:3: unknown key \"FF\""},
        {"key f13", "s.txt:3: unknown key \"f13\""},
        {"key a # first key", "s.txt:3: unknown key \"a # first key\""},
        {"key \xCE\xB1", "s.txt:3: unknown key \"\xCE\xB1\""},   // alpha is the two-part marker
        {"insert A:", "s.txt:3: insert needs the path of a medium"},
        {"insert A disk.img", "s.txt:3: insert needs a drive letter and a colon, e.g. A:"},
        {"insert 1: disk.img", "s.txt:3: insert needs a drive letter and a colon, e.g. A:"},
        {"eject", "s.txt:3: eject needs a drive letter and a colon, e.g. A:"},
        {"eject A: now", "s.txt:3: unexpected \"now\" after eject A:"},
        {"protect A:", "s.txt:3: protect needs on or off"},
        {"protect A: yes", "s.txt:3: protect needs on or off"},
    };
    for (const Case& c : cases) {
        std::vector<ScriptCommand> commands;
        std::string error;
        // Two good lines first: the number counts every line.
        EXPECT_FALSE(parse_script("# a comment\nkey x\n" + c.line + "\nkey y\n", "s.txt", &commands, &error)) << c.line;
        EXPECT_EQ(error, c.message) << c.line;
    }
}

TEST(Script, CommentsAndBlankLinesAreSkippedAndLineNumbersKept) {
    std::vector<ScriptCommand> commands;
    std::string error;
    const std::string text =
        "\xEF\xBB\xBF# keys for the diskette wait\r\n"
        "\r\n"
        "   ; indented comment\r\n"
        "insert A: disk0.img\r\n"
        "key x\r\n"
        "\t\r\n"
        "key f1";  // no line end at the end of the file
    ASSERT_TRUE(parse_script(text, "s.txt", &commands, &error)) << error;
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].kind, Kind::insert);
    // Also shows that the carriage return is stripped; otherwise it would end up as the last
    // character of the path.
    EXPECT_EQ(commands[0].path, "disk0.img");
    EXPECT_EQ(commands[0].line, 4);
    EXPECT_EQ(show(commands[1].key), "key 0x78");
    EXPECT_EQ(commands[2].line, 7);
    EXPECT_EQ(show(commands[2].key), "key 0x00 0x3B");

    // commands still holds three entries from the parse above, so this shows that an empty script
    // is valid and that parse_script replaces the list instead of appending to it.
    ASSERT_TRUE(parse_script("", "s.txt", &commands, &error));
    EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace zavhost
