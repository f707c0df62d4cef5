// The user's files are never at risk: runs of the real quarndel binary on
// the demo machine with links planted in the running system, a target that
// another program holds, host files that are pipes, devices or the
// machine's own files, and a diskette of the user's whose first FAT is
// damaged. The field's tools judge: the bytes of the files outside, QEMU's
// and Python's locks, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using qtest::read_host_file;

class Demo {
public:
    Demo() {
        std::string error;
        ready_ = zavdemo::make_demo_machine(machine_.dir(), zavdemo::DemoOptions{}, &error);
        EXPECT_TRUE(ready_) << error;
    }
    bool ready() const { return ready_; }
    const qtest::Machine& machine() const { return machine_; }
    std::string path(const std::string& relative) const { return machine_.path(relative); }
    std::string target() const { return path(zavdemo::target_image); }

private:
    qtest::Machine machine_;
    bool ready_ = false;
};

// The run a user starts without SOURCE=: the installation diskettes in A:
// in turn, their files staged into C:\TOOLS, then the blank target.
qtest::RunOptions diskettes_run() {
    qtest::RunOptions o;
    o.script = "insert A: disk0.img\nkey enter\ninsert A: disk1.img\nkey enter\ninsert A: target.img\nkey enter\n";
    return o;
}

qtest::RunOptions source_run() {
    qtest::RunOptions o;
    o.args = {"TYPE=VTS", "SOURCE=D:\\INSTALL"};
    o.script = "key enter\n";
    return o;
}

// Whether any other open description holds a lock on the file.
bool locked_by_someone(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// A program that holds a lock on a file until it is let go (Python's
// fcntl, or a paused QEMU), in a process group of its own.
class Holder {
public:
    explicit Holder(const std::vector<std::string>& argv) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 1);
            std::vector<char*> args;
            std::vector<std::string> copy = argv;
            for (auto& a : copy) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
    }
    ~Holder() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Waits (a bounded time) until the file is locked.
    bool wait_locked(const std::string& path) const {
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            if (locked_by_someone(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

const char* const python_lock =
    "import fcntl, os, struct, sys\n"
    "write = sys.argv[2] == 'write'\n"
    "fd = os.open(sys.argv[1], os.O_RDWR if write else os.O_RDONLY)\n"
    "lock = struct.pack('hhqqi', fcntl.F_WRLCK if write else fcntl.F_RDLCK, 0, 0, 0, 0)\n"
    "fcntl.fcntl(fd, getattr(fcntl, 'F_OFD_SETLK', 37), lock)\n"
    "sys.stdin.read()\n";

// ----- links planted in the running system -----

// A hard link to a file outside the machine where the run stages the
// installer, and a symbolic link to the running system's own CONFIG.SYS
// where it stages the diskette's: the run replaces both names, and the
// files they named keep every byte.
TEST(PlantedLinks, AreReplacedAndWhatTheyNamedKeepsItsBytes) {
    Demo demo;
    ASSERT_TRUE(demo.ready());
    qtest::ScratchDir outside("outside");
    const std::string kept = outside.path("precious.txt");
    qtest::write_host_file(kept, qtest::pattern_bytes(5000, 11));
    const std::string tools = demo.path(std::string(zavdemo::system_folder) + "/TOOLS");
    ASSERT_EQ(::link(kept.c_str(), (tools + "/KELPWARD.COM").c_str()), 0) << "a hard link needs one file system";
    ASSERT_EQ(::symlink("../CONFIG.SYS", (tools + "/CONFIG.SYS").c_str()), 0);
    const std::string running_config = demo.path(std::string(zavdemo::system_folder) + "/CONFIG.SYS");
    const std::string config_before = read_host_file(running_config);
    const std::string outside_before = read_host_file(kept);

    qtest::RunResult r = demo.machine().run(diskettes_run());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << r.row(10);
    EXPECT_EQ(read_host_file(kept), outside_before) << "the run wrote through a hard link";
    EXPECT_EQ(read_host_file(running_config), config_before) << "the run wrote through a symbolic link";
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the staged installer was a file of its own";
}

// ----- a target another program holds -----

struct LockCase {
    const char* name;
    std::vector<std::string> argv_before_path;  // the holder's command; the image's path follows
    std::vector<std::string> argv_after_path;
    const char* needs;
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

const LockCase lock_cases[] = {
    {"PythonWriteLock", {"python3", "-c", python_lock}, {"write"}, "python3"},
    {"PythonReadLock", {"python3", "-c", python_lock}, {"read"}, "python3"},
    {"PausedQemu", {"qemu-system-i386", "-S", "-display", "none", "-monitor", "none", "-serial", "none", "-drive"},
     {}, "qemu-system-i386"},
};

class LockedTarget : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockedTarget, IsRefusedAtTheStartAndNothingIsWrittenToIt) {
    const LockCase& c = GetParam();
    if (!qtest::have_program(c.needs)) GTEST_SKIP() << c.needs << " is needed to hold the lock";
    Demo demo;
    ASSERT_TRUE(demo.ready());
    std::vector<std::string> argv = c.argv_before_path;
    argv.push_back(std::string(c.needs) == "qemu-system-i386" ? "file=" + demo.target() + ",format=raw,if=floppy"
                                                               : demo.target());
    argv.insert(argv.end(), c.argv_after_path.begin(), c.argv_after_path.end());
    Holder holder(argv);
    ASSERT_TRUE(holder.wait_locked(demo.target())) << c.name << " took no lock";
    const std::string before = read_host_file(demo.target());

    qtest::RunResult r = demo.machine().run(source_run());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 125) << r.err;
    EXPECT_NE(r.err.find("drive A: " + demo.target() + " is in use by another program"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_TRUE(read_host_file(demo.target()) == before) << "the held image was written";
}

INSTANTIATE_TEST_SUITE_P(Holders, LockedTarget, ::testing::ValuesIn(lock_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// QEMU in turn refuses the image a run holds: it tests for the lock the
// host takes.
TEST(LockedTarget, QemuRefusesTheImageARunHolds) {
    if (!qtest::have_program("qemu-system-i386")) GTEST_SKIP() << "qemu-system-i386 is needed";
    Demo demo;
    ASSERT_TRUE(demo.ready());
    // Keys from a FIFO that the test holds open and never writes: the run
    // waits at its first key with the target in A:.
    const std::string keys = demo.path("keys.fifo");
    ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
    int keep = ::open(keys.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    qtest::Command run{{QUARNDEL_BINARY, "TYPE=VTS", "SOURCE=D:\\INSTALL"},
                       {{"ZAV_MACHINE", demo.path("machine.ini")}},
                       keys,
                       demo.path("out.txt"),
                       demo.path("err.txt")};
    int qemu_status = -2;
    std::string qemu_out;
    qtest::Ended ended = qtest::run_process(run, 60, [&] {
        if (!locked_by_someone(demo.target())) return false;
        qemu_status = qtest::run_command({"qemu-system-i386", "-S", "-display", "none", "-monitor", "none", "-serial",
                                          "none", "-drive", "file=" + demo.target() + ",format=raw,if=floppy"},
                                         &qemu_out, {}, 20);
        return true;
    });
    ::close(keep);
    EXPECT_TRUE(ended.stopped) << read_host_file(demo.path("err.txt"));
    EXPECT_NE(qemu_status, 0) << "QEMU took the image a run holds: " << qemu_out;
    EXPECT_NE(qemu_out.find("lock"), std::string::npos) << qemu_out;
}

// ----- the host's own files -----

struct HostFileCase {
    const char* name;
    const char* variable;
    // Makes the file in the machine's folder; returns its path.
    std::string (*make)(const Demo& demo);
    const char* says;
};
void PrintTo(const HostFileCase& c, std::ostream* os) { *os << c.name; }

std::string fifo(const Demo& demo) {
    std::string p = demo.path("pipe");
    ::mkfifo(p.c_str(), 0600);
    return p;
}

const HostFileCase host_file_cases[] = {
    {"MachineFileIsTheZeroDevice", "ZAV_MACHINE", [](const Demo&) { return std::string("/dev/zero"); },
     "/dev/zero: the machine file is a character device"},
    {"MachineFileIsAFifo", "ZAV_MACHINE", fifo, "the machine file is a FIFO"},
    {"MachineFileIsHuge", "ZAV_MACHINE",
     [](const Demo& d) {
         std::string p = d.path("huge.ini");
         qtest::write_host_file(p, "[machine]\nboot = C\n" + std::string(2 << 20, ';'));
         return p;
     },
     "the machine file is larger than 1 MiB"},
    {"ScriptIsAFifo", "ZAV_SCRIPT", fifo, "the script is a FIFO"},
    {"ScreenIsTheTarget", "ZAV_SCREEN", [](const Demo& d) { return d.target(); }, "is drive A:'s medium"},
    {"TraceIsTheMachineFile", "ZAV_TRACE", [](const Demo& d) { return d.path("machine.ini"); }, "is the machine file"},
    {"TraceIsALinkToTheTarget", "ZAV_TRACE",
     [](const Demo& d) {
         std::string p = d.path("trace-link");
         fs::create_symlink(d.target(), p);
         return p;
     },
     "is drive A:'s medium"},
    {"CountsAreAnInstallationDiskette", "ZAV_FAULT_COUNT", [](const Demo& d) { return d.path(zavdemo::disk1_image); },
     "is drive A:'s medium"},
    {"TraceHasNoWriteBits", "ZAV_TRACE",
     [](const Demo& d) {
         std::string p = d.path("kept.txt");
         qtest::write_host_file(p, "the user's");
         ::chmod(p.c_str(), 0444);
         return p;
     },
     "may not be written"},
    {"TraceIsAFifoNoOneReads", "ZAV_TRACE", fifo, "is a FIFO that no program reads"},
    {"ScreenIsAFifoNoOneReads", "ZAV_SCREEN", fifo, "is a FIFO that no program reads"},
};

class HostFile : public ::testing::TestWithParam<HostFileCase> {};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitized = true;
#else
constexpr bool address_sanitized = false;
#endif

// Refused at once with 125 and one line naming the file (and what it is
// to the machine), never read without end, never waited on, and nothing
// of the machine written.
TEST_P(HostFile, IsRefusedAtOnceAndNothingIsWritten) {
    const HostFileCase& c = GetParam();
    Demo demo;
    ASSERT_TRUE(demo.ready());
    const std::string file = c.make(demo);
    struct stat before_stat {};
    ::stat(file.c_str(), &before_stat);
    const bool regular = S_ISREG(before_stat.st_mode);
    const std::string before = regular ? read_host_file(file) : "";
    const std::string target_before = read_host_file(demo.target());

    qtest::RunOptions o = source_run();
    o.screen = false;
    o.trace = false;
    o.timeout_seconds = 20;
    o.env[c.variable] = file;
    if (std::string(c.variable) == "ZAV_SCRIPT") o.script.clear();
    std::vector<std::string> argv{"prlimit", "--as=268435456", "--", QUARNDEL_BINARY};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    auto started = std::chrono::steady_clock::now();
    qtest::RunResult r;
    // Under a memory limit: a device read without end would meet it. (The
    // address sanitizer reserves more than any such limit lets it.)
    if (qtest::have_program("prlimit") && !address_sanitized) {
        std::map<std::string, std::string> env = o.env;
        env.emplace("ZAV_MACHINE", demo.path("machine.ini"));
        if (!o.script.empty()) {
            demo.machine().write_file("script.txt", o.script);
            env["ZAV_SCRIPT"] = demo.path("script.txt");
        }
        qtest::Command command{argv, env, "", demo.path("out.txt"), demo.path("err.txt")};
        qtest::Ended ended = qtest::run_process(command, o.timeout_seconds);
        r.exit_code = ended.status;
        r.timed_out = ended.timed_out;
        r.err = read_host_file(demo.path("err.txt"));
    } else {
        r = demo.machine().run(o);
    }
    EXPECT_FALSE(r.timed_out) << "the host waited";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the host waited";
    EXPECT_EQ(r.exit_code, 125) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(file), std::string::npos) << "the line names the file: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_LE(r.err.size(), 400u);
    if (regular) {
        EXPECT_TRUE(read_host_file(file) == before) << "the file was written over";
    }
    EXPECT_TRUE(read_host_file(demo.target()) == target_before) << "the target was written";
}

INSTANTIATE_TEST_SUITE_P(Files, HostFile, ::testing::ValuesIn(host_file_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A trace or fault counts that cannot be written (a full disk) are said,
// and a run that would have ended with 0 ends with 125.
TEST(HostFile, AFailedWriteOfTheTraceOrTheCountsIsReported) {
    for (const char* variable : {"ZAV_TRACE", "ZAV_FAULT_COUNT"}) {
        SCOPED_TRACE(variable);
        Demo demo;
        ASSERT_TRUE(demo.ready());
        qtest::RunOptions o;
        o.args = {"?"};
        o.trace = false;
        o.env[variable] = "/dev/full";
        qtest::RunResult r = demo.machine().run(o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 125) << r.err;
        EXPECT_NE(r.err.find(std::string(variable) + " /dev/full: writing failed"), std::string::npos) << r.err;
        EXPECT_EQ(r.screen.size(), 25u) << "the usage box ran";
    }
}

// ----- a diskette of the user's with its first FAT damaged -----

// fsck.fat reads it by the second FAT copy; so does the host: the files
// are seen, the format warning comes, and Q keeps them.
TEST(DamagedFirstFat, TheWarningComesAndQKeepsTheUsersFile) {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mtype"})
        if (!qtest::have_program(tool)) GTEST_SKIP() << tool << " is needed (dosfstools, mtools)";
    Demo demo;
    ASSERT_TRUE(demo.ready());
    const std::string image = demo.target();
    const std::string letter = demo.path("letter.txt");
    qtest::write_host_file(letter, qtest::pattern_bytes(9000, 4));
    std::string out;
    ASSERT_EQ(qtest::run_command({"mkfs.fat", "-n", "USERDISK", image}, &out), 0) << out;
    ASSERT_EQ(qtest::run_command({"mcopy", "-i", image, letter, "::LETTER.TXT"}, &out), 0) << out;
    std::string bytes = read_host_file(image);
    bytes[512] = static_cast<char>(bytes[512] ^ 0x01);  // the first FAT's media byte
    qtest::write_host_file(image, bytes);
    const std::map<std::string, std::string> skip{{"MTOOLS_SKIP_CHECK", "1"}};
    ASSERT_EQ(qtest::run_command({"mtype", "-i", image, "::LETTER.TXT"}, &out, skip), 0) << out;
    ASSERT_EQ(out, read_host_file(letter)) << "mtools reads the file with its checks off";

    qtest::RunOptions o = source_run();
    o.script = "key enter\nkey q\n";
    qtest::RunResult r = demo.machine().run(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << "Q at the format warning: " << r.err;
    // Two key waits: the target's, then the warning's, answered Q.
    const std::vector<std::string> keys = r.trace_of("key");
    ASSERT_EQ(keys.size(), 2u) << "no format warning";
    EXPECT_EQ(keys.back(), "key 0x71");
    EXPECT_TRUE(r.trace_of("exec FORMAT.COM").empty()) << "formatted after Q";
    ASSERT_EQ(qtest::run_command({"mtype", "-i", image, "::LETTER.TXT"}, &out, skip), 0) << out;
    EXPECT_EQ(out, read_host_file(letter)) << "the user's file is gone";
    std::string listing;
    qtest::run_command({"fsck.fat", "-n", "-l", image}, &listing);
    EXPECT_NE(listing.find("LETTER.TXT"), std::string::npos) << listing;
}

}  // namespace
