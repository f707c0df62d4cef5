// Text streams in the system's text mode, read through the platform in
// pieces of every size so that a CR LF split between two reads is caught.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "runtime/text_stream.h"

namespace {

// Checks reading and writing of text streams against a fake platform that can cut reads short and
// inject errors. Reading turns CR LF into a line feed, ends at the 0x1A mark and hands over long
// lines in pieces; writing turns each line feed into CR LF. Output is buffered, so an error may
// show up in a later write or only at the close, and the tests check that its code reaches the
// caller either way.
struct ReadCase {
    const char* name;
    std::string bytes;
    // Counts the closing zero byte, so 255 leaves room for 254 characters, line end included.
    std::size_t limit;
    std::vector<std::string> lines;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Fills a piece exactly. A line of 253 fits with its line end, while after one of 254 the line end
// comes as a piece of its own.
const std::string a254(254, 'a');
const std::string b46(46, 'b');

const ReadCase read_cases[] = {
    {"CrLfIsOneLineEnd", "ONE\r\nTWO\r\n", 255, {"ONE\n", "TWO\n"}},
    {"LoneCrIsKept", "A\rB\r\nC\r", 255, {"A\rB\n", "C\r"}},
    {"CrCrLfKeepsTheFirstCr", "A\r\r\nB", 255, {"A\r\n", "B"}},
    {"BareLfIsALineEnd", "A\nB\n", 255, {"A\n", "B\n"}},
    {"EndMarkEndsTheFileMidLine", "ONE\r\nTW\x1AO\r\nTHREE\r\n", 255, {"ONE\n", "TW"}},
    {"EndMarkAfterCrKeepsTheCr", "A\r\x1A\nB", 255, {"A\r"}},
    {"EndMarkAtTheStartLeavesNothing", "\x1A" "ONE\r\n", 255, {}},
    {"LastLineWithoutLineEnd", "ONE\r\nTWO", 255, {"ONE\n", "TWO"}},
    {"EmptyFileHasNoLines", "", 255, {}},
    {"EmptyLinesAreLines", "\r\n\r\nX", 255, {"\n", "\n", "X"}},
    {"LongLineInPiecesOf254", a254 + b46 + "\r\n", 255, {a254, b46 + "\n"}},
    {"LineOf253AndItsEndFitsWhole", std::string(253, 'c') + "\r\nD", 255, {std::string(253, 'c') + "\n", "D"}},
    {"LineOf254LeavesItsEndAsAPieceOfItsOwn", a254 + "\r\n", 255, {a254, "\n"}},
    {"NulBytesArePassedOn", std::string("A\0B\r\n", 5), 255, {std::string("A\0B\n", 4)}},
};

class TextStreamTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // Closes what a test leaves open, be it after a failed ASSERT or in a test that does not close
    // its stream.
    void TearDown() override { text_close_all(); }
};

class TextRead : public TextStreamTest,
                 public ::testing::WithParamInterface<std::tuple<ReadCase, std::uint16_t>> {};

TEST_P(TextRead, GivesTheLinesOfTheFile) {
    const auto& [c, chunk] = GetParam();
    fake::put_file("C:\\FILE.TXT", c.bytes);
    // Limits how much one platform read returns; with 1, each CR LF is split between two reads.
    fake::state().read_chunk = chunk;
    TextStream* stream = text_open("C:\\FILE.TXT", "rt");
    ASSERT_NE(stream, nullptr);

    std::vector<std::string> lines;
    std::vector<char> buffer(c.limit + 8, '\x7F');
    // Lets one line more than expected be read and then stops, so a reader that never reports the
    // end fails the comparison instead of looping forever.
    while (lines.size() <= c.lines.size() && text_read_line(stream, buffer.data(), c.limit)) {
        // strlen would stop at a zero byte that belongs to the line. The end is taken to be a zero
        // followed by the 0x7F filler: in "A\0B\n" the zero after A is followed by B and passed
        // over, giving a length of 4. This is why the buffer is filled afresh after each line.
        std::size_t n = 0;
        while (n < c.limit && !(buffer[n] == '\0' && (n + 1 == c.limit || buffer[n + 1] == '\x7F'))) ++n;
        lines.emplace_back(buffer.data(), n);
        EXPECT_EQ(buffer[c.limit], '\x7F') << "written past the limit";
        std::fill(buffer.begin(), buffer.end(), '\x7F');
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(text_read_line(stream, buffer.data(), c.limit)) << "the end stays the end";
    EXPECT_TRUE(text_close(stream));
    EXPECT_EQ(fake::open_handle_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextRead,
                         ::testing::Combine(::testing::ValuesIn(read_cases), ::testing::Values(1, 2, 7, 0xFFFF)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_Chunk" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_F(TextStreamTest, WritingStoresEveryLineEndAsCrLfAndAddsNothing) {
    fake::put_file("C:\\OUT.TXT", "old contents that must go");
    TextStream* stream = text_open("C:\\OUT.TXT", "wt");
    ASSERT_NE(stream, nullptr);
    // Starts as an error so that rc_ok afterwards proves that the call has set it.
    ReturnCode write_rc = rc_write_fault;
    EXPECT_TRUE(text_write(stream, "A\n\nB"));
    EXPECT_TRUE(text_write(stream, "\rC\n", &write_rc));
    EXPECT_EQ(write_rc, rc_ok);
    ReturnCode close_rc = rc_write_fault;
    EXPECT_TRUE(text_close(stream, &close_rc));
    EXPECT_EQ(close_rc, rc_ok);
    EXPECT_EQ(fake::file("C:\\OUT.TXT"), "A\r\n\r\nB\rC\r\n");
}

TEST_F(TextStreamTest, WritingMoreThanTheBufferKeepsEveryByteInOrder) {
    std::string text, stored;
    // The numbers make lost or swapped parts visible. One call gets 6190 characters and must store
    // 6890 bytes, one CR more for each of the 700 lines.
    for (int i = 0; i < 700; ++i) {
        text += "LINE " + std::to_string(i) + "\n";
        stored += "LINE " + std::to_string(i) + "\r\n";
    }
    TextStream* stream = text_open("C:\\BIG.TXT", "wt");
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(text_write(stream, text.c_str()));
    EXPECT_TRUE(text_close(stream));
    EXPECT_EQ(fake::file("C:\\BIG.TXT"), stored);
}

TEST_F(TextStreamTest, FullVolumeIsReportedByTheWriteThatMeetsIt) {
    // Only 1000 bytes fit. Each write below stores 12, so the 84th would reach 1008; 200 rounds
    // leave ample room for the buffer to delay the error.
    fake::state().faults.write["C:\\OUT.TXT"] = {1000, rc_disk_full};
    TextStream* stream = text_open("C:\\OUT.TXT", "wt");
    ASSERT_NE(stream, nullptr);
    bool all_written = true;
    ReturnCode write_rc = rc_ok;
    for (int i = 0; i < 200 && all_written; ++i) all_written = text_write(stream, "0123456789\n", &write_rc);
    EXPECT_FALSE(all_written);
    EXPECT_EQ(write_rc, rc_disk_full);
    EXPECT_EQ(text_status(stream), rc_disk_full);
    ReturnCode rc = rc_ok;
    // The close reports the earlier error again, so a caller who checks nothing but the close
    // still learns of it.
    EXPECT_FALSE(text_close(stream, &rc));
    EXPECT_EQ(rc, rc_disk_full);
    EXPECT_EQ(fake::file("C:\\OUT.TXT").size(), 1000u);
}

TEST_F(TextStreamTest, FullVolumeAtTheLastBytesIsReportedByTheClose) {
    // The 7 bytes of "SHORT" and its line end still fit the buffer, so the write succeeds and the
    // limit of 3 is met when the close empties it.
    fake::state().faults.write["C:\\OUT.TXT"] = {3, rc_disk_full};
    TextStream* stream = text_open("C:\\OUT.TXT", "wt");
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(text_write(stream, "SHORT\n"));
    EXPECT_FALSE(text_close(stream));
}

TEST_F(TextStreamTest, FailedCloseIsReported) {
    fake::state().faults.close["C:\\OUT.TXT"] = rc_write_fault;
    TextStream* stream = text_open("C:\\OUT.TXT", "wt");
    ASSERT_NE(stream, nullptr);
    ReturnCode rc = rc_ok;
    EXPECT_FALSE(text_close(stream, &rc));
    EXPECT_EQ(rc, rc_write_fault);
}

TEST_F(TextStreamTest, WritingWithoutAStreamOpenForWritingFailsWithItsCode) {
    fake::put_file("C:\\IN.TXT", "X");
    TextStream* reading = text_open("C:\\IN.TXT", "rt");
    ASSERT_NE(reading, nullptr);
    // The cast is needed because a bare nullptr and a TextStream pointer have different types,
    // from which the list's element type could not be deduced.
    for (TextStream* stream : {static_cast<TextStream*>(nullptr), reading}) {
        ReturnCode rc = rc_ok;
        EXPECT_FALSE(text_write(stream, "LOST\n", &rc));
        EXPECT_EQ(rc, rc_invalid_handle);
    }
    EXPECT_TRUE(text_close(reading));
    EXPECT_EQ(fake::file("C:\\IN.TXT"), "X");
}

TEST_F(TextStreamTest, ReadErrorEndsTheFileAndDropsTheLineItCut) {
    fake::put_file("C:\\IN.TXT", "ONE\r\nTWO\r\n");
    // Seven bytes are the whole first line and "TW". That remainder is dropped, unlike a line cut
    // by the end mark, which is handed over.
    fake::state().faults.read["C:\\IN.TXT"] = {7, rc_read_fault};
    TextStream* stream = text_open("C:\\IN.TXT", "rt");
    ASSERT_NE(stream, nullptr);
    char line[255];
    ASSERT_TRUE(text_read_line(stream, line, sizeof line));
    EXPECT_EQ(std::string(line), "ONE\n");
    EXPECT_FALSE(text_read_line(stream, line, sizeof line));
    EXPECT_EQ(text_status(stream), rc_read_fault);
    EXPECT_FALSE(text_read_line(stream, line, sizeof line));
}

TEST_F(TextStreamTest, MissingFileIsNotOpenedAndSaysWhy) {
    ReturnCode rc = rc_ok;
    EXPECT_EQ(text_open("C:\\NONE.TXT", "rt", &rc), nullptr);
    EXPECT_EQ(rc, rc_file_not_found);
    EXPECT_FALSE(fake::has_file("C:\\NONE.TXT"));
}

TEST_F(TextStreamTest, UnknownModeOpensNothing) {
    fake::put_file("C:\\IN.TXT", "X");
    ReturnCode rc = rc_ok;
    // The mode needs its t: a plain "w" is refused before the existing file is emptied.
    EXPECT_EQ(text_open("C:\\IN.TXT", "w", &rc), nullptr);
    EXPECT_EQ(rc, rc_invalid_parameter);
    EXPECT_EQ(fake::file("C:\\IN.TXT"), "X");
}

TEST_F(TextStreamTest, TooSmallLimitReadsNothingRatherThanLoopingForever) {
    fake::put_file("C:\\IN.TXT", "ONE\r\n");
    TextStream* stream = text_open("C:\\IN.TXT", "rt");
    char line[2] = {'x', 'x'};
    // A limit of 1 has room for the closing zero alone. The refused call takes nothing from the
    // file, as the next one still gets "O".
    EXPECT_FALSE(text_read_line(stream, line, 1));
    EXPECT_TRUE(text_read_line(stream, line, 2));
    EXPECT_EQ(std::string(line), "O");
}

}  // namespace
