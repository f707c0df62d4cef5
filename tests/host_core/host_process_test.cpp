#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace {

struct ProbeRun {
    int status;
    std::string output;  // standard output and error together
};

ProbeRun run_probe(const qtest::Machine& m, const std::vector<std::string>& args,
                   std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{HOST_CORE_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("ZAV_MACHINE", m.path("machine.ini"));
    ProbeRun run;
    run.status = qtest::run_command(argv, &run.output, env);
    return run;
}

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
    EXPECT_EQ(run.output, "zav host: " + m.path("machine.ini") + ":8: unknown key 'colour' in [drive A]\n");

    ProbeRun missing = run_probe(m, {}, {{"ZAV_MACHINE", m.path("none.ini")}});
    EXPECT_EQ(missing.status, 125);
    EXPECT_NE(missing.output.find(m.path("none.ini")), std::string::npos) << missing.output;
}

TEST(HostProcess, ABadFaultSpecEndsTheRunWith125) {
    qtest::Machine m;
    m.write_machine_text(small_machine);
    ProbeRun run = run_probe(m, {"say", "never"}, {{"ZAV_FAULT", "copy:three:112"}});
    EXPECT_EQ(run.status, 125);
    EXPECT_NE(run.output.find("zav host: ZAV_FAULT"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("never"), std::string::npos);
}

TEST(HostProcess, TheProgramRunsAsItsModuleAndItsEndIsTraced) {
    qtest::Machine m;
    m.make_dir("system");
    m.write_machine_text(small_machine);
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
    EXPECT_EQ(counts["mkdir"], "2");
    EXPECT_EQ(counts["write"], "3") << "one say and the two mkdir answers";
    EXPECT_EQ(counts["copy"], "0");
    for (const char* word : {"read", "close", "piece", "format", "kelpward", "setattr", "alloc"})
        EXPECT_EQ(counts.count(word), 1u) << word;

    ProbeRun bad = run_probe(m, {"say", "never"}, {{"ZAV_FAULT_COUNT", m.path("no/such/folder/counts.txt")}});
    EXPECT_EQ(bad.status, 125);
    EXPECT_NE(bad.output.find("zav host: ZAV_FAULT_COUNT"), std::string::npos) << bad.output;
}

}  // namespace
