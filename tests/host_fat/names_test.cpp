// 8.3 names: one file whatever the case, and no mangled entry for a name
// that is not a valid 8.3 name.
#include <cstring>
#include <fstream>

#include "fat_test_support.h"
#include "platform/host/media/fat/short_name.h"

namespace {

using namespace fattest;

// Tests the 8.3 naming rules from two sides. The earlier tests go through a medium and look at
// what a name does to files, directories, labels and free space; the later ones call the encode,
// fold and decode functions directly on eleven-byte names. Encoding turns text into entry bytes or
// refuses it, folding brings stored bytes to the same capitals so that the two can be matched, and
// decoding gives the text shown in a listing. Tests that need a volume build their own in a
// scratch directory.
TEST(Names, UpperAndLowerCaseNameTheSameFile) {
    Scratch scratch;
    auto m = engine_image(scratch.path("a.img"), 1440, "");
    ASSERT_EQ(put_file(*m, "config.sys", "first"), rc_ok);
    ASSERT_EQ(put_file(*m, "CONFIG.SYS", "second"), rc_ok);
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list({}, &entries), rc_ok);
    // Stops the test unless there is exactly one entry, which also keeps the index below within
    // range.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "CONFIG.SYS");
    ReturnCode rc = rc_ok;
    EXPECT_EQ(get_file(*m, "Config.Sys", &rc), "second");
    // A file already holds the name, so a directory differing from it only in case is refused.
    EXPECT_EQ(m->make_dir(P("config.SYS")), rc_access_denied);
}

// Images written by others may hold lower-case bytes in the entry itself.
TEST(Names, StoredLowerCaseNamesAreFoundAndListedUpperCase) {
    Scratch scratch;
    const std::string img = scratch.path("a.img");
    {
        auto m = engine_image(img, 1440, "");
        ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
        ASSERT_EQ(put_file(*m, "ZAV/CONFIG.SYS", "text"), rc_ok);
    }
    std::string bytes = read_host_file(img);
    // An entry stores the name as eleven bytes, blank-padded and without the dot, so the search
    // uses that form. The replacement has the same length and shifts nothing else in the image.
    auto at = bytes.find("CONFIG  SYS");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 11, "config  sys");
    write_host_file(img, bytes);

    auto m = open_image(img);
    ReturnCode rc = rc_ok;
    EXPECT_EQ(get_file(*m, "ZAV/CONFIG.SYS", &rc), "text");
    EXPECT_EQ(rc, rc_ok);
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list(P("ZAV"), &entries), rc_ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "CONFIG.SYS");
    ASSERT_EQ(put_file(*m, "ZAV/CONFIG.SYS", "replaced"), rc_ok);
    // The vector still holds the earlier listing, so a size of 1 also requires list to replace the
    // contents and not append to them.
    ASSERT_EQ(m->list(P("ZAV"), &entries), rc_ok);
    EXPECT_EQ(entries.size(), 1u) << "replacing must not add a second entry";
    // The file goes first, so ZAV is empty by the time it is removed. Both calls must cope with
    // the entry that began in small letters.
    EXPECT_EQ(m->delete_file(P("ZAV/CONFIG.SYS")), rc_ok);
    EXPECT_EQ(m->remove_dir(P("ZAV")), rc_ok);
}

TEST(Names, InvalidNamesAreRefusedWithoutTouchingTheDirectory) {
    Scratch scratch;
    auto m = engine_image(scratch.path("a.img"), 1440, "");
    for (const char* name : {"TOOLONGNAME.TXT", "A*B", "A?B", "NAME.LONG", "A.B.C", ".", "..", "A B", "A+B", "A:B",
                             ".HIDDEN", "", "NINECHARS"}) {
        SCOPED_TRACE(name);
        // The name is used as a single path component, which lets the empty string and the dot
        // names reach the check too.
        zavhost::MediumPath path{name};
        std::unique_ptr<zavhost::OpenFile> f;
        EXPECT_EQ(m->open_file(path, zavhost::OpenMode::write_truncate, &f), rc_invalid_name);
        EXPECT_EQ(m->make_dir(path), rc_invalid_name);
        zavhost::EntryInfo info;
        EXPECT_EQ(m->stat(path, &info), rc_invalid_name);
        // A bad name must be refused as a parent as well, with the same code as when it comes
        // last.
        EXPECT_EQ(m->make_dir({name, "SUB"}), rc_invalid_name);
    }
    std::vector<zavhost::EntryInfo> entries;
    ASSERT_EQ(m->list({}, &entries), rc_ok);
    EXPECT_TRUE(entries.empty());
    std::uint32_t total = 0, available = 0, unit = 0;
    ASSERT_EQ(m->query_allocation(&total, &available, &unit), rc_ok);
    // All clusters still being free shows that none of the refused calls left one allocated.
    EXPECT_EQ(available, total);
}

TEST(Names, LabelsFollowTheLabelRules) {
    Scratch scratch;
    auto m = engine_image(scratch.path("a.img"), 1440, "");
    // The first label has 12 characters, one more than the 11 an entry can hold. Unlike in file
    // names, a dot is refused outright, while the blank in the label set afterwards is allowed.
    for (const char* label : {"TWELVECHARSX", "A.B", "A*", "A?", "A/B"}) EXPECT_EQ(m->set_label(label), rc_invalid_name) << label;
    EXPECT_EQ(m->set_label("my disk"), rc_ok);
    std::string label;
    EXPECT_EQ(m->query_label(&label), rc_ok);
    // Kept as given: a label in small letters is what the diskette carries.
    EXPECT_EQ(label, "my disk");
}

// The bytes a name becomes, or its refusal; the rules as one table: 8 and 3
// characters, one dot, no blank or reserved character, capitals for ASCII
// letters only, and a first byte of 0xE5 stored as 0x05.
TEST(Names, EncodedNamesAreTheEntryBytes) {
    using zavhost::fat::ShortName;
    const struct {
        // A std::string and not a plain pointer, so that the case with a zero byte in the middle
        // keeps all three characters.
        std::string name;
        // Always eleven characters when present, as the comparison reads exactly that many.
        // Literals are split after some hex escapes because a following A, B or C would be taken
        // as another hex digit.
        const char* bytes;  // nullptr: refused
    } cases[] = {
        {"CONFIG.SYS", "CONFIG  SYS"},
        {"config.sys", "CONFIG  SYS"},
        {"a", "A          "},
        {"A.", "A          "},
        {"12345678.123", "12345678123"},
        {"x.y", "X       Y  "},
        {"~$!#%&'()", nullptr},
        {"~$!#%&'(", "~$!#%&'(   "},
        {"A-B_C@D.{}`", "A-B_C@D {}`"},
        {"\x81\xe1z.\xfc", "\x81\xe1" "Z     \xfc  "},
        {"\xe5" "ABC.D", "\x05" "ABC    D  "},
        {"\x05" "ABC", nullptr},
        {"123456789", nullptr},
        {"A.1234", nullptr},
        {"A.B.C", nullptr},
        {"A..B", nullptr},
        {".A", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"A B", nullptr},
        {"A\x7f", nullptr},
        {"A\x1f", nullptr},
        {std::string("A\0B", 3), nullptr},
        {"A.B C", nullptr},
    };
    // Each character is tried in the name and again in the extension, as a check covering just one
    // of the two would pass half of these. The dot is missing from the list because it separates
    // them.
    for (const char* reserved : {"\"", "*", "+", ",", "/", ":", ";", "<", "=", ">", "?", "[", "\\", "]", "|"}) {
        ShortName out{};
        EXPECT_EQ(zavhost::fat::encode_short_name(std::string("A") + reserved, &out), rc_invalid_name) << reserved;
        EXPECT_EQ(zavhost::fat::encode_short_name(std::string("A.") + reserved, &out), rc_invalid_name) << reserved;
    }
    for (const auto& c : cases) {
        ShortName out{};
        const ReturnCode rc = zavhost::fat::encode_short_name(c.name, &out);
        // For a refused name only the code is checked, and nothing is assumed about the output
        // bytes.
        if (c.bytes == nullptr) {
            EXPECT_EQ(rc, rc_invalid_name) << c.name;
            continue;
        }
        EXPECT_EQ(rc, rc_ok) << c.name;
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string(c.bytes, 11)) << c.name;
    }
}

// Stored bytes are folded to the capitals a name is encoded with: every byte
// value in every place of the eleven, its neighbours left as they are.
TEST(Names, StoredNamesFoldByteByByte) {
    // Mixes letters with the bytes just outside the letter ranges, and with 0xE1 and 0xFA, which
    // are a and z with the top bit set. Folding that works on several bytes at once and lets one
    // affect its neighbour would show up against these.
    const std::uint8_t background[11] = {'a', 'Z', 'z', '`', '{', 0xE1, '@', '[', 'q', 0x80, 0xFA};
    // The reference result, one byte at a time: a (97) becomes A (65), and everything outside a to
    // z stays. A leading 0x05 therefore stays 0x05 here, and only decoding turns it into 0xE5.
    auto plain = [](std::uint8_t c) { return static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    for (std::size_t at = 0; at < 11; ++at) {
        for (unsigned b = 0; b < 256; ++b) {
            std::uint8_t stored[11];
            std::memcpy(stored, background, 11);
            stored[at] = static_cast<std::uint8_t>(b);
            zavhost::fat::ShortName folded{};
            zavhost::fat::fold_short_name(stored, &folded);
            for (std::size_t i = 0; i < 11; ++i)
                ASSERT_EQ(folded[i], plain(stored[i])) << "byte " << b << " at " << at << ", place " << i;
        }
    }
}

TEST(Names, StoredNamesDecodeToTheirText) {
    // Padding is dropped from the end of the name and of the extension, and the dot appears only
    // if an extension remains. Blanks inside either part are kept, although encoding would refuse
    // such a name.
    const struct {
        const char* raw;
        std::string text;
    } cases[] = {
        {"CONFIG  SYS", "CONFIG.SYS"}, {"config  sys", "CONFIG.SYS"}, {"README     ", "README"},
        {"A       B  ", "A.B"},        {"\x05" "BC     D  ", "\xe5" "BC.D"}, {"AB CD   E F", "AB CD.E F"},
        {"12345678123", "12345678.123"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zavhost::fat::decode_short_name(reinterpret_cast<const std::uint8_t*>(c.raw)), c.text) << c.raw;
    // A label is read as one run of eleven bytes, so it gets no dot and keeps its small letters,
    // but a leading 0x05 still stands for 0xE5.
    EXPECT_EQ(zavhost::fat::decode_label(reinterpret_cast<const std::uint8_t*>("my disk    ")), "my disk");
    EXPECT_EQ(zavhost::fat::decode_label(reinterpret_cast<const std::uint8_t*>("\x05" "LABEL     ")), "\xe5" "LABEL");
}

}  // namespace
