// Whole runs ended by a signal: at a key wait, and at chosen calls of runs
// that write a target (the host raises the signal itself at the N-th call of
// an operation, ZAV_FAULT=OP:N:SIGNAL, so where it lands does not depend on
// the machine's load), each judged by its status, its trace, its screen and
// fsck.fat on the volume it leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"
#include "support/media_view.h"

namespace {

// A run that writes its target, from a demo machine of its own.
struct TargetRun {
    std::vector<std::string> args;
    std::string script;
    const char* target;  // the image in the machine folder that the run writes
    zavdemo::HardDisk hard_disk;
};

const TargetRun blank_diskette{{"TYPE=VTS", "SOURCE=D:\\INSTALL"}, "key enter\n", zavdemo::target_image,
                               zavdemo::HardDisk::none};
const TargetRun fixed_disk_with_data{{"TYPE=VTS", "SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n",
                                     zavdemo::hard_disk_image, zavdemo::HardDisk::with_data};
// Blank, the fixed disk has no write probe before its format.
const TargetRun blank_fixed_disk{{"TYPE=VTS", "SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n", zavdemo::hard_disk_image,
                                 zavdemo::HardDisk::blank};

void make_machine(const qtest::Machine& m, const TargetRun& run) {
    zavdemo::DemoOptions options;
    options.hard_disk = run.hard_disk;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), options, &error)) << error;
}

struct SignalCase {
    const char* name;
    const TargetRun* run;
    const char* fault;  // ZAV_FAULT: the call that raises the signal
    int signal_number;
    // A traced operation and how many of its calls the trace holds: the
    // signalled call, or the one it landed in, goes on to its end, and no
    // write follows it. The formatter looks before it writes: signalled at
    // its start, it writes nothing and is not traced (0). A piece is not
    // traced: whichever copy it belongs to is the last (any).
    const char* operation;
    unsigned calls;
};
constexpr unsigned any = ~0u;
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase signal_cases[] = {
    {"DisketteAtTheInsertionKey", &blank_diskette, "key:1:SIGINT", SIGINT, "format", 0},
    {"DisketteAtTheFormatsStart", &blank_diskette, "format:1:SIGTERM", SIGTERM, "format", 0},
    {"DisketteWhileTheFormatWrites", &blank_diskette, "mediumwrite:2:SIGINT", SIGINT, "format", 1},
    {"DisketteInTheBootRecord", &blank_diskette, "kelpward:1:SIGHUP", SIGHUP, "kelpward", 1},
    {"DisketteAtTheSecondDirectory", &blank_diskette, "mkdir:2:SIGQUIT", SIGQUIT, "mkdir", 2},
    {"DisketteAtTheFirstCopy", &blank_diskette, "copy:1:SIGINT", SIGINT, "copy", 1},
    {"DisketteAtABootFilesAttributes", &blank_diskette, "setattr:2:SIGHUP", SIGHUP, "setattr", 2},
    {"DisketteAtAMiddleCopy", &blank_diskette, "copy:40:sigterm", SIGTERM, "copy", 40},
    {"DisketteInACopysPiece", &blank_diskette, "piece:20:SIGQUIT", SIGQUIT, "copy", any},
    {"DisketteAtTheLastCopy", &blank_diskette, "copy:68:SIGQUIT", SIGQUIT, "copy", 68},
    {"FixedDiskAtTheWarningsKey", &fixed_disk_with_data, "key:1:SIGTERM", SIGTERM, "format", 0},
    {"FixedDiskAtTheFormatsStart", &fixed_disk_with_data, "format:1:SIGINT", SIGINT, "format", 0},
    {"BlankFixedDiskWhileTheFormatWrites", &blank_fixed_disk, "mediumwrite:2:SIGHUP", SIGHUP, "format", 1},
    {"FixedDiskAtTheFirstDirectory", &fixed_disk_with_data, "mkdir:2:SigHup", SIGHUP, "mkdir", 2},
    {"FixedDiskAtAMiddleCopy", &fixed_disk_with_data, "copy:30:SIGTERM", SIGTERM, "copy", 30},
};

std::string word_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// The operations that write: after the signalled call the run makes none.
const std::set<std::string> writing_words = {"mkdir", "rmdir",  "delete",   "copy",
                                              "setattr", "setlabel", "format", "kelpward"};

// A copy's source as a host file of the demo machine: C: (also without a
// drive letter, the current drive of these runs) is system/, D: install/.
std::string host_source(const qtest::Machine& m, std::string zav_path) {
    char drive = 'C';
    if (zav_path.size() >= 2 && zav_path[1] == ':') {
        drive = zav_path[0];
        zav_path = zav_path.substr(2);
    }
    std::replace(zav_path.begin(), zav_path.end(), '\\', '/');
    return m.path(std::string(drive == 'D' ? zavdemo::install_folder : zavdemo::system_folder) + zav_path);
}

class SignalledRun : public ::testing::TestWithParam<SignalCase> {};

// Wherever the signal lands, the run ends as it asks, once the call it
// landed in is done and before anything more is written, and the target is
// either as it was or a volume fsck.fat accepts.
TEST_P(SignalledRun, LeavesAVolumeFsckAcceptsWhereverTheSignalLands) {
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is needed to judge the volumes";
    const SignalCase& c = GetParam();
    qtest::Machine m;
    make_machine(m, *c.run);
    const std::string image = m.path(c.run->target);
    const std::string before = qtest::read_host_file(image);
    qtest::RunOptions o;
    o.args = c.run->args;
    o.script = c.run->script;
    o.fault = c.fault;
    qtest::RunResult r = m.run(o);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.killed_by, 0) << "the host did not take the signal";
    EXPECT_EQ(r.exit_code, 128 + c.signal_number) << r.err;
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace.back(), "exit " + std::to_string(128 + c.signal_number));
    EXPECT_EQ(r.screen.size(), 25u) << "no screen dump";

    const std::vector<std::string> calls = r.trace_of(c.operation);
    if (c.calls == 0) {
        EXPECT_TRUE(calls.empty()) << "the run went on to " << calls.front();
    } else {
        ASSERT_FALSE(calls.empty()) << "the signal ended the run before any " << c.operation;
        if (c.calls != any) {
            ASSERT_EQ(calls.size(), c.calls) << "the signalled call is not the last of its kind";
        }
        EXPECT_TRUE(calls.back().size() >= 2 && calls.back().compare(calls.back().size() - 2, 2, " 0") == 0)
            << "the signalled call did not go on to its end: " << calls.back();
        auto at = std::find(r.trace.begin(), r.trace.end(), calls.back());
        for (auto later = at + 1; later != r.trace.end(); ++later)
            EXPECT_EQ(writing_words.count(word_of(*later)), 0u) << "after the signal the run went on to " << *later;
        if (std::string(c.operation) == "copy") {
            // The copy the signal landed in is on the target whole.
            std::istringstream words(calls.back());
            std::string op, source, target_dir;
            words >> op >> source >> target_dir;
            std::string file = target_dir.substr(3);
            file += (file.empty() ? "" : "\\") + source.substr(source.rfind('\\') + 1);
            std::map<std::string, std::string> files;
            std::string label;
            ASSERT_TRUE(qtest::read_volume(image, &files, &label));
            ASSERT_EQ(files.count(file), 1u) << file << " is not on the target";
            EXPECT_EQ(files[file], qtest::read_host_file(host_source(m, source))) << file;
        }
    }
    if (qtest::read_host_file(image) == before) return;
    std::string out;
    EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", image}, &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Targets, SignalledRun, ::testing::ValuesIn(signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO nobody writes to: the run waits at its key for as long as the test wants.
class SilentInput {
public:
    explicit SilentInput(const std::string& path) : path_(path) {
        if (mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    }
    ~SilentInput() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ready() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(SignalledKeyWait, EndsAtOnceWithTheSignalsStatusTheScreenAndTheTrace) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        qtest::Machine m;
        make_machine(m, blank_diskette);
        SilentInput input(m.path("keys.fifo"));
        ASSERT_TRUE(input.ready());
        qtest::RunOptions o;
        o.args = {"TYPE=VTS", "SOURCE=D:\\INSTALL"};
        o.stdin_path = input.path();
        o.signal = signal_number;
        // Once the prompt's tone is traced, the next thing the run does is wait for its key.
        const std::string trace_path = m.path("trace.txt");
        o.signal_when = [trace_path] {
            std::vector<std::string> lines = qtest::split_lines(qtest::read_host_file(trace_path));
            return !lines.empty() && lines.back() == "beep 1000 100";
        };
        o.timeout_seconds = 20;
        qtest::RunResult r = m.run(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 128 + signal_number) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_GE(r.trace.size(), 2u);
        EXPECT_EQ(r.trace[r.trace.size() - 2], "beep 1000 100") << "the run was not at its key wait";
        EXPECT_EQ(r.trace.back(), "exit " + std::to_string(128 + signal_number));
        EXPECT_NE(r.row(10).find("Insert the Target BOOT Disk into Drive A"), std::string::npos) << r.row(10);
    }
}

}  // namespace
