/*
 * Runs a probe program as a process of its own and checks what the host leaves behind: the exit
 * status, the output, and the trace, screen and count files named through environment variables.
 * The probe's arguments are steps carried out in order, such as say, mkdir, raise and exit, so
 * each test is a small script. A separate process is needed because the runs end through exit
 * codes and signals, which would take the test program with them. run_probe() covers the plain
 * case; the tests that need a shell or the bare signal number build their own command.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>
#include <algorithm>
#include <csignal>
#include <filesystem>

#include "support/machine_fixture.h"

namespace {

struct ProbeRun {
    // A run ended by a signal is expected here as 128 plus the signal's number, such as 143 for
    // SIGTERM.
    int status;
    std::string output;  // standard output and error together
};

ProbeRun run_probe(const qtest::Machine& m, const std::vector<std::string>& args,
                   std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{HOST_CORE_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an existing key alone, so a test that passes its own ZAV_MACHINE, such as the
    // path of none.ini, keeps it.
    env.emplace("ZAV_MACHINE", m.path("machine.ini"));
    ProbeRun run;
    run.status = qtest::run_command(argv, &run.output, env);
    return run;
}

// Drive C lies on the folder "system", which the tests that let the probe work on C: make first.
// The text is five lines long, which matters where a test adds lines and expects a line number.
const char* const small_machine =
    "[machine]\n"
    "boot = C\n"
    "program = C:\\TOOLS\\QUARNDEL.EXE\n"
    "[drive C]\n"
    "medium = system\n";

TEST(HostProcess, ABadMachineFileEndsTheRunWith125AndOneLine) {
    qtest::Machine m;
    m.write_machine_text(std::string(small_machine) + "\n[drive A]\ncolour = 7\n");
    ProbeRun run = run_probe(m, {"say", "never"});
    EXPECT_EQ(run.status, 125);
    // The whole output is compared, so a "never" from the probe's first step would fail this as
    // well.
    EXPECT_EQ(run.output, "zav host: " + m.path("machine.ini") + ":8: unknown key 'colour' in [drive A]\n");

    ProbeRun missing = run_probe(m, {}, {{"ZAV_MACHINE", m.path("none.ini")}});
    EXPECT_EQ(missing.status, 125);
    EXPECT_NE(missing.output.find(m.path("none.ini")), std::string::npos) << missing.output;
}

// A first run without a machine: the line says which file was looked for,
// through which variable, and the two ways to get one.
TEST(HostProcess, NoMachineFileSaysWhereItLookedAndHowToGetOne) {
    qtest::Machine m;
    struct Case {
        const char* name;
        std::string variable;
        std::string tried;
    };
    const Case cases[] = {
        {"named", m.path("none.ini"), m.path("none.ini")},
        {"unset", "", std::filesystem::current_path().string() + "/machine.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a machine.ini in the current directory the probe would find a machine and not fail.
        // The skip leaves the whole test, but this is the last row, so the named file has been
        // checked by then.
        if (c.variable.empty() && std::filesystem::exists("machine.ini")) GTEST_SKIP() << "a machine.ini stands here";
        ProbeRun run = run_probe(m, {}, {{"ZAV_MACHINE", c.variable}});
        EXPECT_EQ(run.status, 125);
        // One line end in all means that the message is a single line.
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        for (const std::string& part : {std::string("ZAV_MACHINE"), c.tried, std::string("zavdemo DIR"),
                                        std::string("zavmachine new")})
            EXPECT_NE(run.output.find(part), std::string::npos) << part << "\n" << run.output;
    }
}

TEST(HostProcess, ABadFaultSpecEndsTheRunWith125) {
    qtest::Machine m;
    m.write_machine_text(small_machine);
    // The middle field must be a number, and "three" is not one. The setting is judged before the
    // first step, so "never" must not be printed.
    ProbeRun run = run_probe(m, {"say", "never"}, {{"ZAV_FAULT", "copy:three:112"}});
    EXPECT_EQ(run.status, 125);
    EXPECT_NE(run.output.find("zav host: ZAV_FAULT"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("never"), std::string::npos);
}

TEST(HostProcess, TheProgramRunsAsItsModuleAndItsEndIsTraced) {
    qtest::Machine m;
    m.make_dir("system");
    m.write_machine_text(small_machine);
    // The fault makes the second mkdir answer 19 without making the folder. The probe goes on
    // after a failed step, so exit 7 is still reached and its code becomes the status.
    ProbeRun run = run_probe(m, {"module", "\r\n", "mkdir", "C:\\X", "mkdir", "C:\\Y", "exit", "7"},
                             {{"ZAV_TRACE", m.path("trace.txt")}, {"ZAV_FAULT", "mkdir:2:19"}});
    EXPECT_EQ(run.status, 7);
    EXPECT_NE(run.output.find("C:\\TOOLS\\QUARNDEL.EXE"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("zav host"), std::string::npos) << run.output;
    EXPECT_EQ(qtest::split_lines(m.read_file("trace.txt")),
              (std::vector<std::string>{"mkdir C:\\X 0", "mkdir C:\\Y 19", "exit 7"}));
    EXPECT_TRUE(m.exists("system/X"));
    EXPECT_FALSE(m.exists("system/Y"));
}

// A write the host refuses (a file size limit stands for a full disk here)
// is the result of the operation that made it: 112, as a full disk, at
// once; nothing is said at the end, since nothing was left unwritten.
TEST(HostProcess, AWriteTheHostRefusesFailsTheOperationThatMadeIt) {
    qtest::Machine m;
    m.make_dir("system");
    m.make_image("disk.img", 1440, "FULL");
    m.write_machine_text(std::string(small_machine) + "[drive A]\nmedium = disk.img\n");
    // bash counts the file size limit in units of 1024 bytes, so writes past 8192 bytes into the
    // 1440 KB image are refused. With SIGXFSZ ignored, which exec passes on to the probe, such a
    // write returns an error and does not kill the process. The "--" only fills $0, so "$@" begins
    // with the probe.
    std::vector<std::string> argv{"bash", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$@\"", "--", HOST_CORE_PROBE,
                                  "mkdir", "A:\\X", "exit", "0"};
    ProbeRun run;
    run.status = qtest::run_command(argv, &run.output, {{"ZAV_MACHINE", m.path("machine.ini")}});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("mkdir 112"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("zav host"), std::string::npos) << run.output;

    // The same image without the limit: the refused write must have left a volume on which a
    // folder can still be made.
    ProbeRun fine = run_probe(m, {"mkdir", "A:\\Y", "exit", "0"});
    EXPECT_EQ(fine.status, 0) << fine.output;
    EXPECT_NE(fine.output.find("mkdir 0"), std::string::npos) << fine.output;
}

// ZAV_FAULT_COUNT: every operation's calls, counted with or without a fault,
// one word a line when the process ends; a file that cannot be written is a
// bad setting.
TEST(HostProcess, TheCallsOfEveryOperationAreCountedOutAtTheEnd) {
    qtest::Machine m;
    m.make_dir("system");
    m.write_machine_text(small_machine);
    ProbeRun run = run_probe(m, {"say", "x", "mkdir", "C:\\X", "mkdir", "C:\\Y", "exit", "3"},
                             {{"ZAV_FAULT_COUNT", m.path("counts.txt")}});
    EXPECT_EQ(run.status, 3) << run.output;
    std::map<std::string, std::string> counts;
    for (const std::string& line : qtest::split_lines(m.read_file("counts.txt"))) {
        std::size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        counts[line.substr(0, blank)] = line.substr(blank + 1);
    }
    // A word that has no line would give an empty text here and not "0", so the check of copy also
    // shows that an operation which was not called is listed.
    EXPECT_EQ(counts["mkdir"], "2");
    EXPECT_EQ(counts["write"], "3") << "one say and the two mkdir answers";
    EXPECT_EQ(counts["copy"], "0");
    // Asked with count(), since looking a word up with [] would add it to the map.
    for (const char* word : {"read", "close", "piece", "format", "kelpward", "setattr", "alloc"})
        EXPECT_EQ(counts.count(word), 1u) << word;

    ProbeRun bad = run_probe(m, {"say", "never"}, {{"ZAV_FAULT_COUNT", m.path("no/such/folder/counts.txt")}});
    EXPECT_EQ(bad.status, 125);
    EXPECT_NE(bad.output.find("zav host: ZAV_FAULT_COUNT"), std::string::npos) << bad.output;
}

// Off a terminal too: an ending signal is noted, and the run ends at the next
// operation with the signal's status, its trace and its screen closed.
TEST(HostProcess, AnEndingSignalEndsTheRunAtTheNextOperationWith128PlusItsNumber) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        // A new machine for each signal, so that a trace or folder of the round before cannot
        // satisfy the checks.
        qtest::Machine m;
        m.make_dir("system");
        m.write_machine_text(small_machine);
        // The signal comes between two operations. The first mkdir is done, and the second is the
        // next operation, at which the run ends before the folder is made.
        ProbeRun run = run_probe(m, {"mkdir", "C:\\X", "raise", std::to_string(signal_number), "mkdir", "C:\\Y"},
                                 {{"ZAV_TRACE", m.path("trace.txt")}, {"ZAV_SCREEN", m.path("screen.txt")}});
        EXPECT_EQ(run.status, 128 + signal_number) << run.output;
        EXPECT_EQ(qtest::split_lines(m.read_file("trace.txt")),
                  (std::vector<std::string>{"mkdir C:\\X 0", "exit " + std::to_string(128 + signal_number)}));
        EXPECT_TRUE(m.exists("system/X"));
        EXPECT_FALSE(m.exists("system/Y")) << "the operation after the signal ran";
        // The screen file has 25 lines when it was written out in full.
        EXPECT_EQ(qtest::split_lines(m.read_file("screen.txt")).size(), 25u);
    }
}

TEST(HostProcess, ASecondSignalEndsTheProcessAtOnce) {
    qtest::Machine m;
    m.make_dir("system");
    m.write_machine_text(small_machine);
    // No platform operation lies between the two signals, so the second arrives while the first is
    // only noted. The status is then that of the second, 128 + 2 = 130, and not 143.
    ProbeRun run = run_probe(m, {"mkdir", "C:\\X", "raise", std::to_string(SIGTERM), "raise", std::to_string(SIGINT)},
                             {{"ZAV_TRACE", m.path("trace.txt")}});
    EXPECT_EQ(run.status, 128 + SIGINT) << run.output;
    // Gone before the boundary: no end was written.
    EXPECT_EQ(qtest::split_lines(m.read_file("trace.txt")), (std::vector<std::string>{"mkdir C:\\X 0"}));
}

// One that comes while the end is being written (here: at the flush of the
// image, the end's last write) waits: the end is written whole.
TEST(HostProcess, ASecondSignalWhileTheRunEndsDoesNotCutTheEndShort) {
    qtest::Machine m;
    m.make_dir("system");
    m.make_image("disk.img", 1440, "ENDING");
    m.write_machine_text(std::string(small_machine) + "[drive A]\nmedium = disk.img\n");
    const std::vector<std::string> steps{"mkdir", "A:\\X", "raise", std::to_string(SIGTERM), "mkdir", "A:\\Y"};
    // A first run without a fault finds out how many writes to the medium these steps make. The
    // number of the last one then says where the second run gets its signal.
    ProbeRun counted = run_probe(m, steps, {{"ZAV_FAULT_COUNT", m.path("counts.txt")}});
    ASSERT_EQ(counted.status, 128 + SIGTERM) << counted.output;
    const unsigned long last_write = qtest::read_fault_counts(m.path("counts.txt"))["mediumwrite"];
    // A count of 0 would leave no write to put the signal on.
    ASSERT_GT(last_write, 0u) << m.read_file("counts.txt");
    const std::string writes = std::to_string(last_write);

    // A new image, because the first run already made X on the old one; the second run must make
    // the same writes for the number to fit.
    m.make_image("disk.img", 1440, "ENDING");
    ProbeRun run = run_probe(m, steps,
                             {{"ZAV_FAULT", "mediumwrite:" + writes + ":SIGINT"},
                              {"ZAV_TRACE", m.path("trace.txt")},
                              {"ZAV_SCREEN", m.path("screen.txt")}});
    // The status stays that of the first signal, 143, since the second came when the end had
    // begun.
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.output;
    EXPECT_EQ(qtest::split_lines(m.read_file("trace.txt")),
              (std::vector<std::string>{"mkdir A:\\X 0", "exit " + std::to_string(128 + SIGTERM)}));
    EXPECT_EQ(qtest::split_lines(m.read_file("screen.txt")).size(), 25u);
}

TEST(HostProcess, ACrashSignalWritesNoEnd) {
    qtest::Machine m;
    m.make_dir("system");
    m.write_machine_text(small_machine);
    qtest::Command command;
    command.argv = {HOST_CORE_PROBE, "mkdir", "C:\\X", "raise", std::to_string(SIGSEGV), "mkdir", "C:\\Y"};
    command.env = {{"ZAV_MACHINE", m.path("machine.ini")},
                   {"ZAV_TRACE", m.path("trace.txt")},
                   {"ZAV_SCREEN", m.path("screen.txt")},
                   // Under the address sanitizer its own handler would take the
                   // signal and abort; the host's handling is what is tested.
                   {"ASAN_OPTIONS", "handle_segv=0"}};
    // run_process() reports the ending signal itself, so a real death by SIGSEGV is told apart
    // from an exit with status 139.
    qtest::Ended ended = qtest::run_process(command, 30);
    EXPECT_EQ(ended.signal, SIGSEGV);
    EXPECT_FALSE(m.exists("screen.txt"));
    EXPECT_FALSE(m.exists("system/Y"));
    // rfind with position 0 gives 0 only for a line that begins with "exit", so no line of the
    // trace may record an end.
    for (const std::string& line : qtest::split_lines(m.read_file("trace.txt"))) EXPECT_NE(line.rfind("exit", 0), 0u);
}

}  // namespace
