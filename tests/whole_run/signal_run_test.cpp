// Whole runs ended by a signal: at a key wait, and at moments spread over
// runs that write a target, each judged by its status, its trace and
// fsck.fat on the volume it leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"

namespace {

// A file the run wrote to has a new modification time; reading a 32 MiB
// image for every moment would cost more than the runs.
std::filesystem::file_time_type written_at(const std::string& path) {
    std::error_code ec;
    return std::filesystem::last_write_time(path, ec);
}

bool any_line_starts(const std::vector<std::string>& lines, const std::string& word) {
    for (const auto& line : lines)
        if (line.rfind(word, 0) == 0) return true;
    return false;
}

struct SignalCase {
    const char* name;
    std::vector<std::string> args;
    std::string script;
    const char* target;  // the image in the machine folder that the run writes
    zavdemo::HardDisk hard_disk;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase signal_cases[] = {
    {"BlankDiskette", {"TYPE=VTS", "SOURCE=D:\\INSTALL"}, "key enter\n", "target.img", zavdemo::HardDisk::none},
    {"FixedDiskWithData", {"TYPE=VTS", "SOURCE=D:\\INSTALL", "TARGET=E"}, "key f\n", "harddisk.img",
     zavdemo::HardDisk::with_data},
};

class SignalledRun : public ::testing::TestWithParam<SignalCase> {};

void make_machine(const qtest::Machine& m, const SignalCase& c) {
    zavdemo::DemoOptions options;
    options.hard_disk = c.hard_disk;
    std::string error;
    ASSERT_TRUE(zavdemo::make_demo_machine(m.dir(), options, &error)) << error;
}

qtest::RunOptions options_for(const SignalCase& c) {
    qtest::RunOptions o;
    o.args = c.args;
    o.script = c.script;
    return o;
}

// Wherever the signal lands, the target is either as it was or a volume
// fsck.fat accepts, and a run that saw the signal ends as it asks.
TEST_P(SignalledRun, LeavesAVolumeFsckAcceptsWhereverTheSignalLands) {
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is needed to judge the volumes";
    const SignalCase& c = GetParam();

    // A clean run's length sets the moments.
    std::chrono::microseconds length{0};
    {
        qtest::Machine m;
        make_machine(m, c);
        auto begin = std::chrono::steady_clock::now();
        qtest::RunResult r = m.run(options_for(c));
        length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    constexpr int moments = 24;
    int ended_while_writing = 0;
    for (int i = 0; i < moments; ++i) {
        const int signal_number = signals[i % 4];
        const auto after = length * 3 * (i + 1) / (4 * moments);
        SCOPED_TRACE("signal " + std::to_string(signal_number) + " after " + std::to_string(after.count()) + " us");
        qtest::Machine m;
        make_machine(m, c);
        const std::string image = m.path(c.target);
        const auto before = written_at(image);
        qtest::RunOptions o = options_for(c);
        o.signal = signal_number;
        o.signal_after_us = static_cast<int>(after.count());
        qtest::RunResult r = m.run(o);

        if (r.killed_by != 0) {
            // Only before the host has set up its handlers, when nothing is written yet.
            EXPECT_EQ(r.killed_by, signal_number);
            EXPECT_TRUE(r.trace.empty());
            EXPECT_TRUE(written_at(image) == before) << "the target was written before the host could take the signal";
            continue;
        }
        if (r.exit_code != 0 && r.trace.empty()) {
            // While the host started: it ends at once, with its line and no
            // screen, for the program has not started.
            EXPECT_EQ(r.exit_code, 128 + signal_number) << r.err;
            EXPECT_NE(r.err.find("the run ended before the program started"), std::string::npos) << r.err;
            EXPECT_TRUE(r.screen.empty()) << "a screen dump before the program started";
            EXPECT_TRUE(written_at(image) == before) << "the target was written before the program started";
            continue;
        }
        if (r.exit_code != 0) {
            EXPECT_EQ(r.exit_code, 128 + signal_number) << r.err;
            ASSERT_FALSE(r.trace.empty());
            EXPECT_EQ(r.trace.back(), "exit " + std::to_string(128 + signal_number));
            EXPECT_EQ(r.screen.size(), 25u) << "no screen dump";
            if (any_line_starts(r.trace, "exec") || any_line_starts(r.trace, "copy")) ++ended_while_writing;
        }
        if (written_at(image) == before) continue;
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", image}, &out), 0) << out;
    }
    // The moments reach into the run's work, not only its start and end.
    EXPECT_GT(ended_while_writing, 0);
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
        make_machine(m, signal_cases[0]);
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
