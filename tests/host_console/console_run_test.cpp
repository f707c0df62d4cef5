// The console and keyboard seen from outside: runs of the real quarndel
// binary with redirected streams, scripts, and a live terminal in tmux.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"

namespace {

using qtest::Machine;
using testing::HasSubstr;

// Must name the same word the tests pass as argument. Its length of 34 characters also enters the
// centring sum in expect_banner_with_invalid_option.
const std::string invalid_option_message = "Invalid Invocation Parameter \"XYZ\"";

// The removable flag is the text "yes" or "no", and the medium is a name in the machine folder,
// either an image file or a directory.
qtest::DriveSpec drive(char letter, const std::string& removable, const std::string& medium) {
    qtest::DriveSpec d;
    d.letter = letter;
    d.removable = removable;
    d.medium = medium;
    return d;
}

// Drive C the running system's directory tree, drive A an empty diskette drive.
void write_plain_machine(const Machine& m, const std::string& colours = "0x07") {
    // Only the directory behind C: is created here; the image named for A: is not made by this
    // function.
    m.make_dir("system");
    qtest::MachineSpec spec;
    spec.colours = colours;
    spec.drives = {drive('A', "yes", "diskette.img"), drive('C', "no", "system")};
    m.write_machine(spec);
}

qtest::RunOptions with_args(std::vector<std::string> args) {
    qtest::RunOptions options;
    options.args = std::move(args);
    return options;
}

// An empty script text counts as no script, so the keys then come from stdin_text. When both are
// given the script is used, as a case of the Keys tests below checks.
qtest::RunOptions with_keys(const std::string& script, const std::string& stdin_text = "") {
    qtest::RunOptions options;
    options.script = script;
    options.stdin_text = stdin_text;
    return options;
}

// Box characters take three bytes each in UTF-8, so screen columns can only be compared after
// decoding to one element a character. The input is taken to be well-formed; a character cut off
// at the end of the text is built from the bytes that are there.
std::u32string characters_of(const std::string& utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte. For ╔, bytes E2 95 94, the length is 3
        // and the mask 0x0F, leaving 2; adding six bits from each following byte gives 0x95 and
        // then 0x2554.
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
        out += c;
        i += static_cast<std::size_t>(length);
    }
    return out;
}

// Screen text comes without trailing blanks, so a position past the end of a row, or below the
// last row, reads as a blank rather than as an error. The column must not be negative.
char32_t at(const std::vector<std::u32string>& rows, int row, int column) {
    if (row < 0 || row >= static_cast<int>(rows.size()) || column >= static_cast<int>(rows[row].size())) return U' ';
    return rows[row][column];
}

// The double-line box of rows 3 to 19, columns 2 to 76, and the invalid
// option's message centred in row 11.
void expect_banner_with_invalid_option(const std::vector<std::u32string>& rows) {
    EXPECT_EQ(at(rows, 3, 2), U'╔');
    EXPECT_EQ(at(rows, 3, 76), U'╗');
    EXPECT_EQ(at(rows, 19, 2), U'╚');
    EXPECT_EQ(at(rows, 19, 76), U'╝');
    for (int column = 3; column <= 75; ++column) {
        EXPECT_EQ(at(rows, 3, column), U'═') << "row 3 column " << column;
        EXPECT_EQ(at(rows, 19, column), U'═') << "row 19 column " << column;
    }
    for (int row = 4; row <= 18; ++row) {
        EXPECT_EQ(at(rows, row, 2), U'║') << "row " << row;
        EXPECT_EQ(at(rows, row, 76), U'║') << "row " << row;
    }
    // A fatal assertion in a helper ends only the helper: the test that called it goes on with its
    // next statement.
    ASSERT_GT(rows.size(), 11u);
    std::u32string row11 = rows[11];
    std::u32string message = characters_of(invalid_option_message);
    // 73 - 34 characters left over: 19 blanks before the text, from column 3.
    ASSERT_GE(row11.size(), 22 + message.size());
    // The inside of the box is 73 wide, from column 3 to 75. With 34 characters of text 39 are
    // left over, half of that rounded down is 19, so the text starts at column 3 + 19 = 22 and the
    // odd blank falls to the right.
    EXPECT_EQ(row11.substr(22, message.size()), message);
    EXPECT_EQ(row11.substr(3, 19), std::u32string(19, U' '));
}

// The unknown parameter ends the program with 3 before it waits for any key, so the run needs
// neither a script nor standard input.
TEST(RedirectedConsole, InvalidOptionScreenIsPlainUtf8TextWithoutEscapes) {
    Machine m;
    write_plain_machine(m);
    qtest::RunResult r = m.run(with_args({"XYZ"}));
    ASSERT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "escape sequences in redirected output";
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    // Two blanks stand before the corner because the box starts in column 2. The line break
    // directly after the right corner shows that the rest of the 80 columns is not written out as
    // blanks.
    EXPECT_THAT(r.out, HasSubstr("  ╔" + [] { std::string s; for (int i = 0; i < 73; ++i) s += "═"; return s; }() + "╗\n"));
    EXPECT_THAT(r.out, HasSubstr(invalid_option_message));
    EXPECT_EQ(r.out.back(), '\n') << "the last message ends its line";
    // The host's diagnostics never share the program's stream.
    EXPECT_EQ(r.err, "");
}

TEST(RedirectedConsole, UsageBoxStaysReadableInAFile) {
    Machine m;
    write_plain_machine(m);
    qtest::RunResult r = m.run(with_args({"?"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    std::vector<std::string> lines = qtest::split_lines(r.out);
    // Two borders and 17 rows between them. The count is a fatal check because the fixed indexes
    // up to 18 below depend on it.
    ASSERT_EQ(lines.size(), 19u) << r.out;
    EXPECT_EQ(characters_of(lines[0]), U"╔" + std::u32string(75, U'═') + U"╗");
    EXPECT_EQ(characters_of(lines[18]), U"╚" + std::u32string(75, U'═') + U"╝");
    // Each inner row has 77 characters, as wide as the border with its 75 dashes and two corners,
    // so a row whose right side was cut off or shifted would show up here.
    for (int i = 1; i < 18; ++i) EXPECT_EQ(characters_of(lines[i]).size(), 77u) << lines[i];
    EXPECT_THAT(r.out, HasSubstr("Usage: QUARNDEL <SOURCE=drive:\\path\\>  <TARGET=drive>  <TYPE=GX|VTS>"));
}

// A reader of the stream sees what the program showed before the program
// waits for a key: the text is held only while the program goes on showing.
TEST(RedirectedConsole, WhatWasShownIsOutBeforeTheProgramWaitsForAKey) {
    Machine m;
    write_plain_machine(m);
    const std::string keys = m.path("keys");
    // A named pipe serves as standard input because it can stay open and empty: the program then
    // really blocks at its key wait, where an empty file would end its keys at once.
    ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
    // Held open for writing (read-write: the open does not wait for a
    // reader), so the program's keys end only when this closes it.
    int writer = ::open(keys.c_str(), O_RDWR | O_CLOEXEC);
    // The descriptor is opened close-on-exec, so the program does not inherit a write end of the
    // pipe. If it did, closing the test's end would not give the program its end of input.
    ASSERT_GE(writer, 0);
    bool seen = false;
    qtest::Command command{{QUARNDEL_BINARY}, {{"ZAV_MACHINE", m.path("machine.ini")}}, keys, m.path("out.txt"),
                           m.path("err.txt")};
    // The callback looks at the output file while the program is still running. Only when the
    // diskette prompt is there does it close the pipe, which ends the keys and so the program. If
    // the text were held back, the pipe would stay open and the run would last until its 20 second
    // limit.
    qtest::Ended ended = qtest::run_process(command, 20, [&] {
        if (!seen && m.read_file("out.txt").find("Insert ZAV V2 Install Disk 0 in Drive A:") != std::string::npos) {
            // The flag also keeps the pipe from being closed a second time by a later call of the
            // callback, when its descriptor number might already belong to another file.
            seen = true;
            ::close(writer);
        }
        return false;
    });
    if (!seen) ::close(writer);
    EXPECT_TRUE(seen) << "the stream held the message through the key wait";
    EXPECT_FALSE(ended.timed_out);
    // 124 is the end for keys that ran out, so the program did reach the wait and was ended by the
    // closed pipe, not by an error before it.
    EXPECT_EQ(ended.status, 124) << m.read_file("err.txt");
}

// Losing the dump does not change the result of the run: the program's own exit code 3 stays, and
// the failure appears as exactly one line on the error stream, with the full path as it was set.
TEST(ScreenDump, AFileThatCannotBeWrittenIsAHostDiagnostic) {
    Machine m;
    write_plain_machine(m);
    qtest::RunOptions options = with_args({"XYZ"});
    options.screen = false;
    options.env["ZAV_SCREEN"] = m.path("no/such/folder/screen.txt");
    qtest::RunResult r = m.run(options);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.err, "zav host: ZAV_SCREEN " + m.path("no/such/folder/screen.txt") + ": the screen could not be written\n");
}

TEST(ScreenDump, IsTwentyFiveLinesOfTheFinalScreenWithoutTrailingBlanks) {
    Machine m;
    write_plain_machine(m, "0x1F");
    qtest::RunResult r = m.run(with_args({"XYZ"}));
    ASSERT_EQ(r.exit_code, 3) << r.err;
    std::string dump = m.read_file("screen.txt");
    std::vector<std::string> lines = qtest::split_lines(dump);
    // Blank rows count as lines too, so an index into the list is the row number on the screen.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(dump.back(), '\n');
    std::vector<std::u32string> rows;
    for (const auto& line : lines) {
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "[" << line << "]";
        rows.push_back(characters_of(line));
    }
    expect_banner_with_invalid_option(rows);
    // Rows 0 and 21 lie outside the box of rows 3 to 19 and must come out as empty lines, not be
    // left out.
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[21], "");
}

// Each case ends at a diskette wait with no key left. The trace must hold exactly the key reads
// that were answered before, so a key taken twice or lost on the way fails the comparison.
TEST(Keys, RunningOutWhileTheProgramWaitsEndsWith124) {
    struct Case {
        const char* name;
        std::string script;
        std::string stdin_text;
        std::string fault;
        std::vector<std::string> keys;
    };
    // The fields are name, script, standard input, fault and expected key events. In the last case
    // the fault key:1:21 makes the first key read fail with 21; that read uses up no key, so the x
    // of the script still arrives at the second read and is traced as 0x78.
    const Case cases[] = {
        {"empty standard input", "", "", "", {}},
        {"standard input with one key", "", "x", "", {"key 0x78"}},
        {"script with one key", "# the diskette wait takes one key\nkey x\n", "", "", {"key 0x78"}},
        {"script of comments only", "; nothing\n", "y", "", {}},  // a script wins over standard input
        {"key without a character", "key f1\n", "", "", {"key 0x00 0x3B"}},
        {"faulted key read", "key x\n", "", "key:1:21", {"key 21", "key 0x78"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case keeps the trace and the screen of one case out of the next.
        Machine m;
        write_plain_machine(m);
        qtest::RunOptions options = with_keys(c.script, c.stdin_text);
        options.fault = c.fault;
        qtest::RunResult r = m.run(options);
        EXPECT_EQ(r.exit_code, 124) << r.err;
        EXPECT_THAT(r.err, HasSubstr("keys ran out"));
        EXPECT_EQ(r.trace_of("key"), c.keys);
        ASSERT_FALSE(r.trace.empty());
        EXPECT_EQ(r.trace.back(), "exit 124");
        EXPECT_THAT(r.row(10), HasSubstr("Insert ZAV V2 Install Disk 0 in Drive A:")) << "the message stays on the screen";
    }
}

// Commands that are not keys take effect when the program next asks for a key. The first wait
// performs the insert and takes x; the second performs protect and eject, finds no key behind them
// and ends the run with 124.
TEST(Keys, ScriptCommandsUpToTheNextKeyAreDoneWhenTheProgramAsks) {
    Machine m;
    write_plain_machine(m);
    m.make_image("media/other.img", 1440, "OTHER");
    qtest::RunResult r = m.run(with_keys("insert A: media/other.img\nkey x\nprotect A: on\neject A:\n"));
    EXPECT_EQ(r.exit_code, 124) << r.err;
    std::vector<std::string> wanted = {"insert A: other.img", "key 0x78", "protect A: on", "eject A:", "exit 124"};
    // Picks the wanted lines out of the trace in the order the trace has them. Comparing the
    // result with the list therefore checks the order as well, and that none of them happened
    // twice.
    std::vector<std::string> seen;
    for (const auto& line : r.trace)
        for (const auto& w : wanted)
            if (line == w) seen.push_back(line);
    EXPECT_EQ(seen, wanted);
    // The second key wait reads a label: the inserted diskette was in the drive.
    EXPECT_THAT(r.trace_of("label"), testing::Contains(testing::HasSubstr("label A: 0 OTHER")));
}

TEST(Keys, BadScriptLineStopsTheHostBeforeTheProgramStarts) {
    Machine m;
    write_plain_machine(m);
    qtest::RunResult r = m.run(with_keys("key x\npress y\n"));
    EXPECT_EQ(r.exit_code, 125);
    EXPECT_THAT(r.err, HasSubstr("script.txt:2: unknown command \"press\""));
    EXPECT_TRUE(r.trace_of("key").empty());
    EXPECT_TRUE(r.trace_of("cursor").empty()) << "the program ran";
}

// ---- a live terminal --------------------------------------------------------------

class Tmux {
public:
    // A server of its own, its socket in the machine folder.
    explicit Tmux(const Machine& m) : socket_(m.path("tmux.sock")), conf_(m.path("tmux.conf")) {
        // Without this tmux would keep one row for its status line, and an 80 by 25 window would
        // leave the program only 24 rows.
        m.write_file("tmux.conf", "set -g status off\n");
    }
    // Ends the shells in the panes too, which would otherwise sit in their closing sleep. The
    // machine holds the socket, so it must outlive this object.
    ~Tmux() { run({"kill-server"}); }
    // Returns the exit status of tmux, 0 for success. An empty TMUX variable lets the tests run
    // from inside another tmux session, and the UTF-8 switch and locale keep the box characters
    // from being replaced.
    int run(std::vector<std::string> args, std::string* out = nullptr) const {
        std::vector<std::string> argv{"tmux", "-u", "-S", socket_, "-f", conf_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string ignored;
        return qtest::run_command(argv, out != nullptr ? out : &ignored, {{"LANG", "C.UTF-8"}, {"TMUX", ""}});
    }
    // Gives the characters now visible in the pane, one line a row, without colours. Tests that
    // need colours call capture-pane with -e themselves.
    std::vector<std::string> capture() const {
        std::string out;
        run({"capture-pane", "-p", "-t", "qdl"}, &out);
        return qtest::split_lines(out);
    }

private:
    std::string socket_;
    std::string conf_;
};

// The text must not contain a single quote, as that would end the quoting in the shell.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Starts the shell command in an 80x25 pane and waits until it prints
// "PROMPT"; the pane's lines then, or empty when it never came.
std::vector<std::string> run_in_pane(const Tmux& tmux, const std::string& command) {
    // The sleep keeps the pane alive after the command; without it the session would close and
    // take the last screen along. The command goes to sh -c and is not echoed, so the word PROMPT
    // can only come from its printf.
    if (tmux.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "sh", "-c", command + "; sleep 60"}) != 0)
        return {};
    // At most 200 looks 100 ms apart, so about 20 seconds before the run counts as hanging.
    for (int wait = 0; wait < 200; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::string> lines = tmux.capture();
        for (const auto& line : lines)
            if (line.find("PROMPT") != std::string::npos) return lines;
    }
    return {};
}

// Changes to the machine folder first, so that relative names such as script.txt or trace.txt lie
// there. The environment and the arguments enter the command unquoted: a caller must put quotes
// around an argument with a backslash, as in 'SOURCE=D:\INSTALL'.
std::string machine_command(const Machine& m, const std::string& environment, const std::string& program,
                            const std::string& args) {
    return "cd " + quoted(m.dir()) + " && ZAV_MACHINE=" + quoted(m.path("machine.ini")) + " " + environment + " " +
           quoted(program) + " " + args;
}

// Gives the first row that holds the text, counted from 0 as on the screen, or -1. A caller must
// rule out -1 before using the result as an index.
int row_with(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t row = 0; row < lines.size(); ++row)
        if (lines[row].find(text) != std::string::npos) return static_cast<int>(row);
    return -1;
}

TEST(LiveTerminal, AHostDiagnosticStandsBelowTheScreenNotInIt) {
    // Skipping returns from the test, so a system without tmux reports these tests as skipped and
    // not as failed.
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal screen is not checked";
    Machine m;
    write_plain_machine(m);
    m.write_file("script.txt", "; no keys at all\n");
    Tmux tmux(m);
    std::vector<std::string> lines = run_in_pane(
        tmux, machine_command(m, "ZAV_SCRIPT=script.txt", QUARNDEL_BINARY, "") + "; printf 'PROMPT %s' \"$?\"");
    std::string screen;
    for (const auto& line : lines) screen += line + "\n";
    // Once the list is not empty it is known to contain PROMPT, which makes the unchecked index in
    // the last expectation valid.
    ASSERT_FALSE(lines.empty()) << "the run did not end";
    int message = row_with(lines, "zav host:");
    int box_bottom = row_with(lines, "╚");
    int prompt = row_with(lines, "Then press any key to Continue");
    ASSERT_GE(message, 0) << screen;
    ASSERT_GE(box_bottom, 0) << screen;
    ASSERT_GE(prompt, 0) << screen;
    // The message has to stand in a lower row than the bottom border. The expectation after it
    // covers the other way of spoiling the screen, a message written into the prompt's own row.
    EXPECT_GT(message, box_bottom) << screen;
    EXPECT_EQ(lines[prompt].find("zav host"), std::string::npos) << screen;
    EXPECT_THAT(lines[row_with(lines, "PROMPT")], HasSubstr("PROMPT 124")) << screen;
}

TEST(LiveTerminal, TonesRingTheBellAlsoWhenTheRunIsScriptedOrRecorded) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the terminal's bell is not checked";
    // One run takes its keys from a script, the other writes a screen dump; neither setting may
    // turn the live terminal silent.
    const char* const environments[] = {"ZAV_SCRIPT=script.txt", "ZAV_SCREEN=screen.txt"};
    for (const char* environment : environments) {
        SCOPED_TRACE(environment);
        Machine m;
        write_plain_machine(m);
        m.write_file("script.txt", "; no keys\n");
        Tmux tmux(m);
        // The invalid option's stop sounds the error signal.
        std::vector<std::string> lines = run_in_pane(
            tmux, machine_command(m, environment, QUARNDEL_BINARY, "XYZ") + "; printf 'PROMPT %s' \"$?\"");
        ASSERT_FALSE(lines.empty()) << "the run did not end";
        EXPECT_THAT(lines[row_with(lines, "PROMPT")], HasSubstr("PROMPT 3"));
        std::string bell;
        tmux.run({"display-message", "-p", "-t", "qdl", "#{window_bell_flag}"}, &bell);
        // tmux sets this flag for a window when its pane receives a bell character, so the tone
        // can be checked without any sound.
        EXPECT_EQ(bell, "1\n");
    }
}

TEST(LiveTerminal, TheTerminalIsPutBackWhenTheHostEndsByASignal) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the terminal's modes are not checked";
    // One signal from abort, one request to terminate and one crash: the terminal must be restored
    // on each of these ways out.
    const int signals[] = {SIGABRT, SIGTERM, SIGSEGV};
    for (int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        Machine m;
        write_plain_machine(m);
        Tmux tmux(m);
        // The probe takes its keys from the pane's terminal, raw, and dies.
        std::vector<std::string> lines = run_in_pane(
            tmux, machine_command(m, "", HOST_CORE_PROBE, "raise " + std::to_string(signal_number)) +
                      "; stty -a > stty.txt; printf 'PROMPT'");
        // The shell runs stty in the same pane after the probe has died, so the file shows the
        // modes the probe left behind.
        ASSERT_FALSE(lines.empty()) << "the run did not end";
        std::string modes = m.read_file("stty.txt");
        for (char& c : modes)
            if (c == '\n' || c == ';') c = ' ';
        // With separators turned into blanks and one added at both ends, a search for " icanon "
        // finds the whole word only. A mode that is off is printed as -icanon and does not match.
        modes = " " + modes + " ";
        EXPECT_THAT(modes, HasSubstr(" icanon ")) << modes;
        EXPECT_THAT(modes, HasSubstr(" echo ")) << modes;
    }
}

TEST(LiveTerminal, BoxIsDrawnInPlaceInColourAndThePromptFollowsBelowIt) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal screen is not checked";
    Machine m;
    write_plain_machine(m, "0x1F");
    Tmux tmux(m);
    const std::string command = "cd " + quoted(m.dir()) + " && ZAV_MACHINE=" + quoted(m.path("machine.ini")) + " " +
                                quoted(QUARNDEL_BINARY) + " XYZ; printf 'PROMPT %s' \"$?\"; sleep 60";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "sh", "-c", command}), 0);
    std::string height;
    tmux.run({"display-message", "-p", "-t", "qdl", "#{pane_height}"}, &height);
    // A pane of another height would move or cut the rows that the checks below address by number,
    // so the test stops here instead of failing on each of them.
    ASSERT_EQ(height, "25\n");

    std::vector<std::string> lines;
    int prompt_row = -1;
    // Polls here instead of through run_in_pane, so that the last screen is still at hand for the
    // failure message when the prompt never appears.
    for (int wait = 0; wait < 200 && prompt_row < 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lines = tmux.capture();
        for (std::size_t row = 0; row < lines.size(); ++row)
            if (lines[row].find("PROMPT") != std::string::npos) prompt_row = static_cast<int>(row);
    }
    std::string screen;
    for (const auto& line : lines) screen += line + "\n";
    ASSERT_GE(prompt_row, 0) << "the program did not end:\n" << screen;
    EXPECT_THAT(lines[prompt_row], HasSubstr("PROMPT 3")) << screen;
    // The bottom border is in row 19, so the shell's text from row 21 on leaves the box whole.
    EXPECT_GE(prompt_row, 21) << screen;

    std::vector<std::u32string> rows;
    for (const auto& line : lines) rows.push_back(characters_of(line));
    expect_banner_with_invalid_option(rows);

    // Attribute 0x1F: bright white on blue.
    std::string coloured;
    tmux.run({"capture-pane", "-p", "-e", "-t", "qdl"}, &coloured);
    // In the escape sequences 44 is the blue background and 97 the bright white foreground. The
    // pattern allows other parameters before them, since tmux may join several into one sequence.
    EXPECT_THAT(coloured, testing::ContainsRegex("\x1b\\[([0-9]+;)*44m")) << coloured;
    EXPECT_THAT(coloured, testing::ContainsRegex("\x1b\\[([0-9]+;)*97m")) << coloured;
}

// ---- the live terminal at a key wait ---------------------------------------------

std::string pane_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A capture can have fewer lines than the pane has rows. Returning an empty text for the missing
// ones lets a wait condition look at row 23 from the first capture on.
std::string line_at(const std::vector<std::string>& lines, int row) {
    return row >= 0 && row < static_cast<int>(lines.size()) ? lines[row] : "";
}

// The pane's lines once ready() holds for them; empty when it never does.
std::vector<std::string> wait_for(const Tmux& tmux, const std::function<bool(const std::vector<std::string>&)>& ready) {
    // At most 200 looks 50 ms apart, about ten seconds. The condition gets one capture as a whole,
    // so when it asks for several things they were on the screen together.
    for (int wait = 0; wait < 200; ++wait) {
        std::vector<std::string> lines = tmux.capture();
        if (ready(lines)) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

bool shows(const std::vector<std::string>& lines, const std::string& text) { return row_with(lines, text) >= 0; }

const std::string target_prompt = "Insert the Target BOOT Disk into Drive A";
// The full text of the hint while A: holds target.img. Several tests compare the whole row with
// it, so the spaces between its parts count.
const std::string hint_at_target = "F12: next diskette in A: (now target.img)   Ctrl-C: end the run";

// The demo machine, run live in an 80x25 pane until its target diskette prompt.
class DemoPane {
public:
    explicit DemoPane(const std::string& args = "TYPE=VTS 'SOURCE=D:\\INSTALL'") : tmux_(m_) {
        // A constructor cannot use the fatal assertions of the test library, which return from the
        // function with a value. Failures are therefore noted with EXPECT and kept in ready_, and
        // each test has to assert ready() before it goes on.
        std::string error;
        ready_ = zavdemo::make_demo_machine(m_.dir(), zavdemo::DemoOptions{}, &error);
        EXPECT_TRUE(ready_) << error;
        if (!ready_) return;
        // Ctrl-C goes to the shell as well: it must live on to say the status.
        std::string command = "trap : INT; " +
                              machine_command(m_, "ZAV_SCREEN=screen.txt ZAV_TRACE=trace.txt", QUARNDEL_BINARY, args) +
                              "; printf 'PROMPT %s' \"$?\"; sleep 60";
        ready_ = tmux_.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "sh", "-c", command}) == 0;
        EXPECT_TRUE(ready_);
    }
    bool ready() const { return ready_; }
    const qtest::Machine& machine() const { return m_; }
    const Tmux& tmux() const { return tmux_; }
    // Takes a tmux key name such as F12 or C-c. The key arrives through the pane's terminal, the
    // same way as one typed by a user.
    void keys(const std::string& key) const { tmux_.run({"send-keys", "-t", "qdl", key}); }
    // The quarndel process under the pane's shell.
    int program_pid() const {
        // tmux knows only the pid of the pane's shell. The shell still has commands to run after
        // the program, so it starts the program as a child, whose pid is read from the children
        // list in /proc. The result is 0 when there is no child or the list cannot be read.
        std::string pid;
        tmux_.run({"display-message", "-p", "-t", "qdl", "#{pane_pid}"}, &pid);
        std::string shell = std::to_string(std::atoi(pid.c_str()));
        std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
        int child = 0;
        children >> child;
        return child;
    }
    std::vector<std::string> at_prompt() const {
        return wait_for(tmux_, [](const auto& lines) { return shows(lines, "PROMPT"); });
    }

private:
    // The order of these members matters: the terminal is built from the machine and, being
    // declared after it, is destroyed first, so the tmux server is gone before the machine is.
    qtest::Machine m_;
    Tmux tmux_;
    bool ready_ = false;
};

TEST(LiveTerminal, AnInsertionWaitShowsItsKeysOnRow23AndF12ChangesThatDrive) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal screen is not checked";
    DemoPane pane;
    ASSERT_TRUE(pane.ready());
    std::vector<std::string> lines = wait_for(pane.tmux(), [](const auto& l) { return line_at(l, 23).find(hint_at_target) != std::string::npos; });
    ASSERT_FALSE(lines.empty()) << pane_text(pane.tmux().capture());
    EXPECT_TRUE(shows(lines, target_prompt)) << pane_text(lines);

    pane.keys("F12");
    // F12 has two visible effects: the message in row 24, waited for here, and the new medium name
    // in the hint of row 23. Both must be in the same capture.
    lines = wait_for(pane.tmux(), [](const auto& l) { return line_at(l, 24).find("Drive A: now holds disk0.img") != std::string::npos; });
    ASSERT_FALSE(lines.empty()) << pane_text(pane.tmux().capture());
    EXPECT_THAT(line_at(lines, 23), HasSubstr("F12: next diskette in A: (now disk0.img)")) << pane_text(lines);

    pane.keys("C-c");
    lines = pane.at_prompt();
    ASSERT_FALSE(lines.empty()) << pane_text(pane.tmux().capture());
    // 130 is 128 plus 2, the number of the interrupt signal, as shells report an end by Ctrl-C.
    EXPECT_THAT(lines[row_with(lines, "PROMPT")], HasSubstr("PROMPT 130")) << pane_text(lines);
    // The hint belongs to the terminal alone: the screen keeps its own rows.
    std::vector<std::string> dump = qtest::split_lines(pane.machine().read_file("screen.txt"));
    ASSERT_EQ(dump.size(), 25u);
    // Row 23 is empty in the dump although the terminal showed the hint there, while the message
    // of row 24 is in the dump.
    EXPECT_EQ(dump[23], "");
    EXPECT_THAT(dump[24], HasSubstr("Drive A: now holds disk0.img"));
    std::vector<std::string> trace = qtest::split_lines(pane.machine().read_file("trace.txt"));
    EXPECT_THAT(trace, testing::Contains("insert A: disk0.img"));
}

// The hint and F12 follow the drive the label query named: B: as well.
TEST(LiveTerminal, F12AtAnInsertionWaitOnDriveBChangesDriveB) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal keys are not checked";
    qtest::Machine m;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), zavdemo::DemoOptions{}, &error)) << error;
    // The copy gives B: the same contents that A: starts with, under a name of its own, so the
    // hint shows which drive it speaks of.
    m.write_file("b.img", m.read_file("target.img"));
    // The media list is what F12 steps through: from b.img, the one in the drive, to disk1.img.
    m.write_machine_text(m.read_file("machine.ini") + "\n[drive B]\nmedium = b.img\nmedia = b.img disk1.img\n");
    Tmux tmux(m);
    std::string command = "trap : INT; " +
                          machine_command(m, "ZAV_SCREEN=screen.txt ZAV_TRACE=trace.txt", QUARNDEL_BINARY,
                                          "TYPE=VTS 'SOURCE=D:\\INSTALL' TARGET=B") +
                          "; printf 'PROMPT %s' \"$?\"; sleep 60";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "sh", "-c", command}), 0);
    const std::string hint = "F12: next diskette in B: (now b.img)   Ctrl-C: end the run";
    std::vector<std::string> lines =
        wait_for(tmux, [&](const auto& l) { return line_at(l, 23).find(hint) != std::string::npos; });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    EXPECT_TRUE(shows(lines, "Insert the Target BOOT Disk into Drive B")) << pane_text(lines);
    tmux.run({"send-keys", "-t", "qdl", "F12"});
    lines = wait_for(tmux, [](const auto& l) { return shows(l, "Drive B: now holds disk1.img"); });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    EXPECT_THAT(line_at(lines, 23), HasSubstr("F12: next diskette in B: (now disk1.img)")) << pane_text(lines);
    tmux.run({"send-keys", "-t", "qdl", "C-c"});
    ASSERT_FALSE(wait_for(tmux, [](const auto& l) { return shows(l, "PROMPT 130"); }).empty()) << pane_text(tmux.capture());
    std::vector<std::string> trace = qtest::split_lines(m.read_file("trace.txt"));
    EXPECT_THAT(trace, testing::Contains("insert B: disk1.img"));
    // The expectation before it would also hold if F12 had changed both drives; this one makes
    // sure that A: was left alone.
    EXPECT_THAT(trace, testing::Not(testing::Contains(testing::StartsWith("insert A:"))));
}

TEST(LiveTerminal, AnEndBySignalLeavesTheShellsLineBelowTheBox) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal screen is not checked";
    struct Case {
        const char* name;
        int signal_number;  // 0: Ctrl-C typed on the terminal
        const char* status;
    };
    // Shell statuses for an end by signal are 128 plus its number: 2 for the interrupt gives 130,
    // 15 for SIGTERM gives 143.
    const Case cases[] = {{"Ctrl-C", 0, "PROMPT 130"}, {"SIGTERM", SIGTERM, "PROMPT 143"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemoPane pane;
        ASSERT_TRUE(pane.ready());
        ASSERT_FALSE(wait_for(pane.tmux(), [](const auto& l) { return shows(l, hint_at_target); }).empty())
            << pane_text(pane.tmux().capture());
        if (c.signal_number == 0) {
            pane.keys("C-c");
        } else {
            int pid = pane.program_pid();
            // Must be a fatal check: kill with pid 0 would send the signal to the test's own
            // process group.
            ASSERT_GT(pid, 0);
            ASSERT_EQ(kill(pid, c.signal_number), 0);
        }
        std::vector<std::string> lines = pane.at_prompt();
        ASSERT_FALSE(lines.empty()) << pane_text(pane.tmux().capture());
        int prompt = row_with(lines, "PROMPT");
        EXPECT_THAT(lines[prompt], HasSubstr(c.status)) << pane_text(lines);
        EXPECT_GE(prompt, 21) << pane_text(lines);
        EXPECT_GT(prompt, row_with(lines, "╚")) << pane_text(lines);
        EXPECT_TRUE(shows(lines, target_prompt)) << "the screen stays in view\n" << pane_text(lines);
        std::vector<std::string> trace = qtest::split_lines(pane.machine().read_file("trace.txt"));
        ASSERT_FALSE(trace.empty());
        // Adding 7 skips "PROMPT " with its blank, so "PROMPT 143" leaves "143" and the trace has
        // to end with "exit 143", the same code the shell saw.
        EXPECT_EQ(trace.back(), std::string("exit ") + (c.status + 7));
    }
}

// The demo machine with drive A: holding a volume with files: the run asks
// before it formats it.
void put_data_volume_into_a(const qtest::Machine& m) {
    m.write_file("data.img", m.read_file("harddisk.img"));
    std::string ini = m.read_file("machine.ini");
    // Searches for the setting with the exact spacing the demo generator writes. If the text is
    // not there, the assertion prints the whole machine file and the drive keeps its old medium.
    std::size_t at = ini.find("medium    = target.img");
    ASSERT_NE(at, std::string::npos) << ini;
    ini.replace(at, std::string("medium    = target.img").size(), "medium    = data.img");
    m.write_machine_text(ini);
}

// The point of no return says what F would format, and after F12 at once
// what the drive holds now.
TEST(LiveTerminal, TheFormatWarningNamesWhatTheDriveHoldsAndF12ChangesIt) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal keys are not checked";
    qtest::Machine m;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), zavdemo::DemoOptions{}, &error)) << error;
    put_data_volume_into_a(m);

    Tmux tmux(m);
    std::string command = machine_command(m, "ZAV_SCREEN=screen.txt ZAV_TRACE=trace.txt", QUARNDEL_BINARY,
                                          "TYPE=VTS 'SOURCE=D:\\INSTALL'") +
                          "; printf 'PROMPT %s' \"$?\"; sleep 60";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "sh", "-c", command}), 0);
    const std::string hint = "A: holds data.img ─ F formats it   F12: next diskette   Ctrl-C: end the run";
    // Compares the entire row, so neither remains of an earlier hint nor text of the program may
    // stand beside the warning.
    std::vector<std::string> lines = wait_for(tmux, [&](const auto& l) { return line_at(l, 23) == hint; });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    EXPECT_TRUE(shows(lines, "Enter \"Q\" to Quit")) << pane_text(lines);

    tmux.run({"send-keys", "-t", "qdl", "F12"});
    lines = wait_for(tmux, [](const auto& l) { return shows(l, "Drive A: now holds disk0.img"); });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    // The wording changes from "holds" to "now holds" after the exchange, and the warning names
    // the new medium: F would format disk0.img from here on.
    EXPECT_EQ(line_at(lines, 23), "A: now holds disk0.img ─ F formats it   F12: next diskette   Ctrl-C: end the run")
        << pane_text(lines);
    tmux.run({"send-keys", "-t", "qdl", "q"});
    lines = wait_for(tmux, [](const auto& l) { return shows(l, "PROMPT"); });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    // The host's closing words stand in row 21 and the shell's output in the row below, so the
    // words end with a line break of their own.
    EXPECT_EQ(line_at(lines, 21), "zav host: quit at the format warning: A: was not formatted (exit 2)")
        << pane_text(lines);
    EXPECT_THAT(line_at(lines, 22), HasSubstr("PROMPT 2")) << pane_text(lines);
    std::vector<std::string> trace = qtest::split_lines(m.read_file("trace.txt"));
    EXPECT_THAT(trace, testing::Contains("insert A: disk0.img"));
    // Quitting formatted nothing: the volume keeps its label and files.
    std::string listed;
    // Lists the image from outside the program. It is data.img, the diskette that was in the drive
    // when the warning first appeared.
    EXPECT_EQ(qtest::run_command({ZAVIMG_BINARY, "ls", m.path("data.img")}, &listed), 0) << listed;
    EXPECT_THAT(listed, HasSubstr("WORKDISK"));
    EXPECT_THAT(listed, HasSubstr("NOTES.TXT"));
}

// Before the program has read any label, F12 works on the first removable
// drive with a media list; a copy between the label query and the wait
// (Disk 1) does not take F12 away; the finished run says what it wrote, and
// leaves the terminal's own colours below the box.
TEST(LiveTerminal, F12WorksAtEveryWaitAndTheEndIsSaidInWords) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal keys are not checked";
    qtest::Machine m;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), zavdemo::DemoOptions{}, &error)) << error;
    std::string ini = m.read_file("machine.ini");
    std::size_t at = ini.find("colours");
    ASSERT_NE(at, std::string::npos) << ini;
    // Replaces the setting from its name up to the line break, whatever value the generator gave
    // it. Blue is needed because the test later looks for it inside and below the box.
    ini.replace(at, ini.find('\n', at) - at, "colours  = 0x1F");
    m.write_machine_text(ini);

    Tmux tmux(m);
    std::string command = machine_command(m, "ZAV_SCREEN=screen.txt ZAV_TRACE=trace.txt", QUARNDEL_BINARY, "") +
                          "; printf 'PROMPT %s' \"$?\"; sleep 60";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "sh", "-c", command}), 0);
    struct Step {
        const char* prompt;
        const char* hint_before;
        const char* now_holds;
    };
    // F12 goes round the media list of A:, so each step starts with the diskette the step before
    // it inserted: target, disk 0, disk 1 and back to the target.
    const Step steps[] = {
        {"Insert ZAV V2 Install Disk 0 in Drive A:", "(now target.img)", "disk0.img"},
        {"Insert ZAV V2 Install Disk 1 in Drive A:", "(now disk0.img)", "disk1.img"},
        {"Insert the Target BOOT Disk into Drive A", "(now disk1.img)", "target.img"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.prompt);
        // The prompt alone is not enough: the previous screen could still show the old hint.
        // Waiting for prompt and hint together makes sure that F12 meets the new wait.
        std::vector<std::string> lines = wait_for(tmux, [&](const auto& l) {
            return shows(l, step.prompt) && line_at(l, 23).find(step.hint_before) != std::string::npos;
        });
        ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
        EXPECT_EQ(line_at(lines, 23),
                  std::string("F12: next diskette in A: ") + step.hint_before + "   Ctrl-C: end the run");
        tmux.run({"send-keys", "-t", "qdl", "F12"});
        const std::string now = std::string("Drive A: now holds ") + step.now_holds;
        // Enter is sent only after row 24 confirms the exchange, so the program goes on with the
        // diskette this step is about.
        ASSERT_FALSE(wait_for(tmux, [&](const auto& l) { return line_at(l, 24).find(now) != std::string::npos; }).empty())
            << pane_text(tmux.capture());
        tmux.run({"send-keys", "-t", "qdl", "Enter"});
    }
    std::vector<std::string> lines = wait_for(tmux, [](const auto& l) { return shows(l, "PROMPT"); });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    EXPECT_TRUE(shows(lines, "ZAV V2 BOOT Disk Creation Complete")) << pane_text(lines);
    // The numbers of files and bytes depend on the demo machine and are left open; the pattern
    // must match the whole row all the same.
    EXPECT_THAT(line_at(lines, 21), testing::MatchesRegex("zav host: done: A: holds target\\.img, [0-9]+ files and "
                                                          "[0-9]+ bytes written \\(exit 0\\)"))
        << pane_text(lines);
    EXPECT_THAT(line_at(lines, 22), HasSubstr("PROMPT 0")) << pane_text(lines);
    EXPECT_EQ(line_at(lines, 24), "") << "the host's row-24 message ends with the run\n" << pane_text(lines);
    // Below the box the shell's lines stand in the terminal's own colours.
    std::string coloured;
    tmux.run({"capture-pane", "-p", "-e", "-t", "qdl"}, &coloured);
    std::vector<std::string> rows = qtest::split_lines(coloured);
    // A fatal check, because the loop over the box reads rows 0 to 19 by index without asking
    // again.
    ASSERT_GE(rows.size(), 23u) << coloured;
    std::string box_rows;
    for (std::size_t row = 0; row < 20; ++row) box_rows += rows[row];
    EXPECT_THAT(box_rows, testing::ContainsRegex("\x1b\\[([0-9]+;)*44m")) << "the box is blue";
    // Starts at row 20, directly under the bottom border. A background colour left on at the end
    // of the run would show in these rows.
    for (std::size_t row = 20; row < rows.size(); ++row)
        EXPECT_THAT(rows[row], testing::Not(testing::ContainsRegex("\x1b\\[([0-9]+;)*44m"))) << "row " << row;
    // The screen dump is the screen's, as it always was.
    std::vector<std::string> dump = qtest::split_lines(m.read_file("screen.txt"));
    ASSERT_EQ(dump.size(), 25u);
    // The terminal's row 24 was cleared at the end, but the dump keeps the message, as it records
    // the screen and not what the terminal shows after it.
    EXPECT_EQ(dump[24], "Drive A: now holds target.img");
    EXPECT_EQ(m.read_file("screen.txt").find("zav host"), std::string::npos);
    std::vector<std::string> trace = qtest::split_lines(m.read_file("trace.txt"));
    for (const char* inserted : {"insert A: disk0.img", "insert A: disk1.img", "insert A: target.img"})
        EXPECT_THAT(trace, testing::Contains(inserted));
    EXPECT_EQ(trace.back(), "exit 0");
}

// Ctrl-Z stops the run as any terminal program; fg draws the screen anew
// and the wait goes on. The key never reaches the program.
TEST(LiveTerminal, CtrlZSuspendsTheRunAndFgGoesOn) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: job control on the terminal is not checked";
    if (!qtest::have_program("bash")) GTEST_SKIP() << "bash is not installed: no shell with job control to suspend in";
    qtest::Machine m;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), zavdemo::DemoOptions{}, &error)) << error;
    Tmux tmux(m);
    // Suspending needs a shell with job control, hence an interactive bash and not the sh of the
    // other tests. Its startup files are skipped and the prompt is set here, so the wait for "$"
    // does not depend on the user's setup.
    ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "env", "PS1=$ ", "bash", "--norc",
                        "--noprofile", "-i"}),
              0);
    ASSERT_FALSE(wait_for(tmux, [](const auto& l) { return shows(l, "$"); }).empty()) << pane_text(tmux.capture());
    // The command and Enter are separate arguments: tmux types the first as text and recognises
    // the second as the name of a key.
    tmux.run({"send-keys", "-t", "qdl",
              machine_command(m, "ZAV_TRACE=trace.txt", QUARNDEL_BINARY, "TYPE=VTS 'SOURCE=D:\\INSTALL'"), "Enter"});
    ASSERT_FALSE(wait_for(tmux, [](const auto& l) { return line_at(l, 23) == hint_at_target; }).empty())
        << pane_text(tmux.capture());

    tmux.run({"send-keys", "-t", "qdl", "C-z"});
    std::vector<std::string> lines = wait_for(tmux, [](const auto& l) { return shows(l, "Stopped"); });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    EXPECT_EQ(row_with(lines, "F12:"), -1) << "the hint went with the run\n" << pane_text(lines);
    // The shell's own modes while the job is stopped: the terminal was put back.
    tmux.run({"send-keys", "-t", "qdl", "stty -a > stty.txt; echo MODES $?", "Enter"});
    // The typed command is echoed as "MODES $?", so only its output can contain "MODES 0". The 0
    // also says that stty succeeded and its file is written.
    ASSERT_FALSE(wait_for(tmux, [](const auto& l) { return shows(l, "MODES 0"); }).empty()) << pane_text(tmux.capture());
    std::string modes = " " + m.read_file("stty.txt") + " ";
    for (char& c : modes)
        if (c == '\n' || c == ';') c = ' ';
    EXPECT_THAT(modes, HasSubstr(" icanon ")) << modes;

    tmux.run({"send-keys", "-t", "qdl", "fg", "Enter"});
    // The wait condition asks for the prompt and the complete hint row, so a screen that came back
    // only in part does not pass.
    lines = wait_for(tmux, [](const auto& l) { return shows(l, target_prompt) && line_at(l, 23) == hint_at_target; });
    ASSERT_FALSE(lines.empty()) << "fg did not draw the screen again\n" << pane_text(tmux.capture());
    // The lines the shell wrote during the stop must be gone: the run redraws the whole screen and
    // does not just add to what is there.
    EXPECT_EQ(row_with(lines, "Stopped"), -1) << pane_text(lines);
    EXPECT_EQ(row_with(lines, "MODES"), -1) << pane_text(lines);
    tmux.run({"send-keys", "-t", "qdl", "C-c"});
    lines = wait_for(tmux, [](const auto& l) { return shows(l, "ended by Ctrl-C (exit 130)"); });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    EXPECT_EQ(line_at(lines, 21), "zav host: ended by Ctrl-C (exit 130)") << pane_text(lines);
    std::vector<std::string> trace = qtest::split_lines(m.read_file("trace.txt"));
    // 0x1A is the character code of Ctrl-Z, which would be in the trace if the key had been handed
    // on.
    EXPECT_THAT(trace, testing::Not(testing::Contains(testing::StartsWith("key 0x1A")))) << "Ctrl-Z went to the program";
    EXPECT_THAT(trace, testing::Not(testing::Contains(testing::StartsWith("format")))) << "the run went on to format";
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "exit 130");
}

// A terminal closed while the program waits is a hangup, not keys that ran out.
TEST(LiveTerminal, ClosingTheTerminalAtAKeyWaitEndsWith129) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: a closed terminal is not checked";
    qtest::Machine m;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), zavdemo::DemoOptions{}, &error)) << error;
    Tmux tmux(m);
    // The shell outlives the hangup to note the status.
    std::string command = "trap 'echo hangup >> hup.txt' HUP; " +
                          machine_command(m, "ZAV_TRACE=trace.txt", QUARNDEL_BINARY, "TYPE=VTS 'SOURCE=D:\\INSTALL'") +
                          "; echo $? > status.txt";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "sh", "-c", command}), 0);
    ASSERT_FALSE(wait_for(tmux, [](const auto& l) { return line_at(l, 23) == hint_at_target; }).empty())
        << pane_text(tmux.capture());
    // Stopping the server closes the pane's terminal, which hangs up the processes in it. No
    // capture is possible afterwards, so the result comes back through files in the machine
    // folder.
    tmux.run({"kill-server"});
    std::string status;
    for (int wait = 0; wait < 200 && status.empty(); ++wait) {
        status = m.read_file("status.txt");
        if (status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // 129 is 128 plus 1, the number of the hangup signal; keys that ran out would have given 124.
    EXPECT_EQ(status, "129\n");
    std::vector<std::string> trace = qtest::split_lines(m.read_file("trace.txt"));
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "exit 129");
}

// What the terminal was sent, byte for byte: pipe-pane takes it from the start.
class RawPane {
public:
    // The machine and the terminal are kept by reference, so both must outlive this object.
    RawPane(const Machine& m, const Tmux& tmux, const std::string& command) : m_(m), tmux_(tmux) {
        // The command waits for the pipe before it starts, at most ten seconds.
        std::string gated = "i=0; while [ ! -f " + quoted(m.path("go")) +
                            " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; " + command +
                            "; printf 'PROMPT %s' \"$?\"; sleep 60";
        ready_ = tmux.run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "qdl", "sh", "-c", gated}) == 0 &&
                 tmux.run({"pipe-pane", "-t", "qdl", "-o", "cat >> " + quoted(m.path("raw.txt"))}) == 0;
        // Written last: the command starts only when this file exists, and by then the pipe is in
        // place to catch its first byte.
        m.write_file("go", "");
    }
    bool ready() const { return ready_; }
    std::string raw() const { return m_.read_file("raw.txt"); }

private:
    const Machine& m_;
    const Tmux& tmux_;
    bool ready_ = false;
};

TEST(LiveTerminal, NoColorDrawsTheScreenWithoutColours) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the terminal's colours are not checked";
    Machine m;
    write_plain_machine(m, "0x1F");
    Tmux tmux(m);
    RawPane pane(m, tmux, machine_command(m, "NO_COLOR=1", QUARNDEL_BINARY, "XYZ"));
    ASSERT_TRUE(pane.ready());
    std::vector<std::string> lines = wait_for(tmux, [](const auto& l) { return shows(l, "PROMPT"); });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    std::vector<std::u32string> rows;
    for (const auto& line : lines) rows.push_back(characters_of(line));
    expect_banner_with_invalid_option(rows);
    // Cursor moves, but no colour: no SGR that sets a foreground or background.
    std::string raw = pane.raw();
    // This check also makes the next one count: an empty recording would contain no colours
    // either.
    EXPECT_THAT(raw, HasSubstr("\x1b[")) << "the screen is still drawn in place";
    // Looks for the parameters 30 to 37, 40 to 47, 90 to 97 and 100 to 107 at the end of a
    // sequence. Others, such as a reset or bold, are allowed.
    EXPECT_THAT(raw, testing::Not(testing::ContainsRegex("\x1b\\[[0-9;]*(3[0-7]|4[0-7]|9[0-7]|10[0-7])m")));
}

TEST(LiveTerminal, ADumbTerminalGetsTheScreenAsPlainTextAtEveryWaitAndAtTheEnd) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: a dumb terminal is not checked";
    qtest::Machine m;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), zavdemo::DemoOptions{}, &error)) << error;
    Tmux tmux(m);
    RawPane pane(m, tmux,
                 machine_command(m, "TERM=dumb ZAV_TRACE=trace.txt", QUARNDEL_BINARY, "TYPE=VTS 'SOURCE=D:\\INSTALL'"));
    ASSERT_TRUE(pane.ready());
    // The hint may be in any row here: on a dumb terminal the screen is written as running text
    // and scrolls.
    ASSERT_FALSE(wait_for(tmux, [](const auto& l) { return shows(l, hint_at_target); }).empty())
        << pane_text(tmux.capture());
    tmux.run({"send-keys", "-t", "qdl", "Enter"});
    std::vector<std::string> lines = wait_for(tmux, [](const auto& l) { return shows(l, "PROMPT"); });
    ASSERT_FALSE(lines.empty()) << pane_text(tmux.capture());
    EXPECT_THAT(lines[row_with(lines, "PROMPT")], HasSubstr("PROMPT 0")) << pane_text(lines);
    // The recording is used and not a capture, because the pane shows only the last 25 rows while
    // the stream holds the wait and the end of the run.
    std::string raw = pane.raw();
    EXPECT_EQ(raw.find('\x1b'), std::string::npos) << "escape sequences for a dumb terminal";
    // The wait's screen with its keys under it, then the finished screen and the words.
    std::size_t wait = raw.find("Insert the Target BOOT Disk into Drive A");
    std::size_t keys = raw.find(hint_at_target);
    std::size_t done = raw.find("ZAV V2 BOOT Disk Creation Complete");
    std::size_t words = raw.find("zav host: done: A: holds target.img");
    ASSERT_NE(wait, std::string::npos) << raw;
    ASSERT_NE(keys, std::string::npos) << raw;
    ASSERT_NE(done, std::string::npos) << raw;
    ASSERT_NE(words, std::string::npos) << raw;
    // Each text is located by its first occurrence, so the three comparisons fix the order of the
    // stream: prompt, hint, finished screen, closing words.
    EXPECT_LT(wait, keys);
    EXPECT_LT(keys, done);
    EXPECT_LT(done, words);
}

// The run's end in words below the box, one meaning a code; a redirected run
// and the screen dump say nothing of it.
TEST(LiveTerminal, AFailedRunSaysWhatFailedInWords) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the closing words are not checked";
    struct Case {
        const char* fault;
        const char* target;
        const char* words;  // a regular expression for row 21
    };
    // A fault names an operation, which of its calls fails, and the code: copy:5:112 fails the
    // fifth copy with 112. The three copy cases all exit with 8 but differ in their code, so the
    // words must come from the code and not from the exit status.
    const Case cases[] = {
        {"copy:5:112", "A", "zav host: copying \\S+ to A:\\\\\\S*: the target is full, [0-9]+ KB free \\(exit 8\\)"},
        {"copy:5:19", "A", "zav host: copying \\S+ to A:\\\\\\S*: write-protected \\(exit 8\\)"},
        {"copy:5:2", "A", "zav host: copying \\S+ to A:\\\\\\S*: not found \\([A-Z]:\\\\\\S+\\) \\(exit 8\\)"},
        {"label:1:21", "E", "zav host: reading the label of drive E: no medium in the drive \\(exit 11\\)"},
        {"format:1:3", "A", "zav host: FORMAT.COM A: ended with 3: the medium cannot take it \\(exit 6\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string args = std::string("TYPE=VTS 'SOURCE=D:\\INSTALL' TARGET=") + c.target;
        // Two machines from the same generator: the live run may change its media before it fails,
        // and the redirected run has to start from the same state.
        qtest::Machine m, redirected_machine;
        std::string error;
        ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), zavdemo::DemoOptions{}, &error)) << error;
        ASSERT_TRUE(zavdemo::make_demo_machine(redirected_machine.dir(), zavdemo::DemoOptions{}, &error)) << error;
        // The target diskette's key, and the fixed disk's F.
        m.write_file("script.txt", "key enter\nkey f\n");
        Tmux tmux(m);
        std::vector<std::string> lines = run_in_pane(
            tmux, machine_command(m, std::string("ZAV_SCRIPT=script.txt ZAV_SCREEN=screen.txt ZAV_FAULT=") + c.fault,
                                  QUARNDEL_BINARY, args) +
                      "; printf 'PROMPT %s' \"$?\"");
        ASSERT_FALSE(lines.empty()) << "the run did not end";
        EXPECT_THAT(line_at(lines, 21), testing::MatchesRegex(c.words)) << pane_text(lines);
        EXPECT_THAT(line_at(lines, 22), HasSubstr("PROMPT")) << pane_text(lines);
        EXPECT_EQ(m.read_file("screen.txt").find("zav host"), std::string::npos);

        qtest::RunOptions redirected;
        redirected.script = "key enter\nkey f\n";
        redirected.fault = c.fault;
        // These arguments reach the program without a shell, so the quotes needed on the command
        // line above are left out.
        redirected.args = {"TYPE=VTS", "SOURCE=D:\\INSTALL", std::string("TARGET=") + c.target};
        qtest::RunResult r = redirected_machine.run(redirected);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(r.out.find("zav host"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(LiveTerminal, AResizeDuringAKeyWaitRedrawsTheScreenAtOnce) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal screen is not checked";
    DemoPane pane;
    ASSERT_TRUE(pane.ready());
    ASSERT_FALSE(wait_for(pane.tmux(), [](const auto& l) { return shows(l, hint_at_target); }).empty())
        << pane_text(pane.tmux().capture());

    // Too small: one line on the terminal says what it needs.
    pane.tmux().run({"resize-window", "-t", "qdl", "-x", "60", "-y", "20"});
    std::vector<std::string> lines =
        wait_for(pane.tmux(), [](const auto& l) { return shows(l, "the screen needs 80x25, the terminal is 60x20"); });
    ASSERT_FALSE(lines.empty()) << pane_text(pane.tmux().capture());
    // Row 19 is the last one of a pane with 20 rows.
    EXPECT_EQ(row_with(lines, "the screen needs 80x25"), 19) << pane_text(lines);

    // Back to the full size: the whole box again, its right border included,
    // with no key pressed and nothing written by the program.
    pane.tmux().run({"resize-window", "-t", "qdl", "-x", "80", "-y", "25"});
    // Waits until the notice is gone and the hint is back, so the border checks do not look at a
    // half drawn screen.
    lines = wait_for(pane.tmux(), [](const auto& l) {
        return !shows(l, "the screen needs") && line_at(l, 23).find(hint_at_target) != std::string::npos;
    });
    ASSERT_FALSE(lines.empty()) << pane_text(pane.tmux().capture());
    std::vector<std::u32string> rows;
    for (const auto& line : lines) rows.push_back(characters_of(line));
    // Column 76 did not exist while the pane was 60 wide. Finding the border there shows that the
    // box was drawn again and the old picture was not merely widened.
    for (int row = 4; row <= 18; ++row) EXPECT_EQ(at(rows, row, 76), U'║') << "row " << row << "\n" << pane_text(lines);
    EXPECT_EQ(at(rows, 19, 76), U'╝') << pane_text(lines);
    EXPECT_TRUE(shows(lines, target_prompt)) << pane_text(lines);
    pane.keys("C-c");
    EXPECT_FALSE(pane.at_prompt().empty());
}

TEST(LiveTerminal, ABadScriptLeavesTheTerminalAsItWas) {
    if (!qtest::have_program("tmux")) GTEST_SKIP() << "tmux is not installed: the live terminal screen is not checked";
    Machine m;
    write_plain_machine(m);
    m.write_file("script.txt", "key x\npress y\n");
    Tmux tmux(m);
    std::vector<std::string> lines = run_in_pane(
        tmux, "printf 'EARLIER OUTPUT\\n'; " + machine_command(m, "ZAV_SCRIPT=script.txt", QUARNDEL_BINARY, "") +
                  "; printf 'PROMPT %s' \"$?\"");
    ASSERT_FALSE(lines.empty()) << "the run did not end";
    // Text printed before the host started is still in row 0, so the host had not begun to clear
    // or draw the screen when it refused the script.
    EXPECT_EQ(line_at(lines, 0), "EARLIER OUTPUT") << pane_text(lines);
    // The message follows in the very next row, as ordinary output does, and names the line of the
    // script that is wrong.
    EXPECT_THAT(line_at(lines, 1), HasSubstr("script.txt:2: unknown command")) << pane_text(lines);
    EXPECT_THAT(lines[row_with(lines, "PROMPT")], HasSubstr("PROMPT 125"));
}

}  // namespace
