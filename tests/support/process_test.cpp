// The helpers that every other test runs its programs and keeps its files
// with: a helper that lets a program run on, leaks a variable or loses
// output would make those tests pass or hang for the wrong reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace qtest;

// A process that is gone, or only waits to be reaped by whoever took it
// over, has ended; anything else still runs. A killed process takes a
// moment to end on a busy machine, so it gets a few seconds.
bool still_running(const std::string& pid) {
    // 500 attempts with 10 ms between them give the process about five seconds.
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::string stat = read_host_file("/proc/" + pid + "/stat");
        if (stat.empty()) return false;
        // The state letter follows the program name, which stands in parentheses and may itself
        // contain some, hence the search for the last one. In "42 (sleep) Z" the parenthesis is at
        // index 9 and the state at 11.
        std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The shell writes to standard error first, so the expected text shows that the order comes from
// run_command and not from the timing of the writes.
TEST(RunCommand, GivesTheExitStatusAndStandardOutputBeforeStandardError) {
    std::string out;
    EXPECT_EQ(run_command({"sh", "-c", "echo to-err >&2; echo to-out; exit 3"}, &out), 3);
    EXPECT_EQ(out, "to-out\nto-err\n");
}

TEST(RunCommand, SetsTheVariablesGivenAndDropsTheTestsOwnZavVariables) {
    ASSERT_EQ(setenv("ZAV_TRACE", "/left/over", 1), 0);
    ASSERT_EQ(setenv("QTEST_REPLACED", "old", 1), 0);
    std::string out;
    // The form ${ZAV_TRACE-none} gives "none" only for a variable that is unset; one passed on as
    // empty would print nothing and fail the comparison.
    int status = run_command({"sh", "-c", "echo \"${ZAV_TRACE-none} $QTEST_REPLACED $QTEST_ADDED\""}, &out,
                             {{"QTEST_REPLACED", "new"}, {"QTEST_ADDED", "here"}});
    unsetenv("ZAV_TRACE");
    unsetenv("QTEST_REPLACED");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "none new here\n");
}

TEST(RunCommand, AProgramThatIsNowhereDoesNotStart) {
    std::string out;
    EXPECT_EQ(run_command({"qtest-no-such-program"}, &out), -1);
    EXPECT_NE(out.find("cannot start qtest-no-such-program"), std::string::npos) << out;
    // An empty argv is refused before any lookup, and the note must cope with having no name to
    // print.
    EXPECT_EQ(run_command({}, &out), -1);
}

// The deadline kills the program's whole group: a child it left behind
// must not outlive the test.
TEST(RunCommand, KillsTheProgramAndWhatItStartedAtTheDeadline) {
    ScratchDir scratch;
    const std::string pid_file = scratch.path("pid");
    std::string out;
    // The sleep is the shell's child, not the test's, so killing only the shell would leave it
    // running. Its pid goes to a file because the one-second deadline ends the shell before it can
    // report anything else.
    EXPECT_EQ(run_command({"sh", "-c", "sleep 60 & echo $! > " + pid_file + "; wait"}, &out, {}, 1), -1);
    EXPECT_NE(out.find("killed after 1 s"), std::string::npos) << out;
    std::string pid = read_host_file(pid_file);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    // Without a pid the check below would not be looking at the sleep at all.
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(still_running(pid)) << "sleep " << pid << " outlived the deadline";
}

TEST(RunProcess, StopsTheProgramOnceDoneSaysSo) {
    ScratchDir scratch;
    const std::string mark = scratch.path("mark");
    // exec puts the sleep in the shell's place, so the program would run far beyond the 10-second
    // limit if done() were not heeded.
    Command command{{"sh", "-c", "echo ready > " + mark + "; exec sleep 60"}, {}, "", "", ""};
    // Comparing the whole line, newline included, keeps a file that exists but is still empty from
    // counting as done.
    Ended ended = run_process(command, 10, [&] { return read_host_file(mark) == "ready\n"; });
    EXPECT_TRUE(ended.started);
    EXPECT_TRUE(ended.stopped);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.status, -1);
}

TEST(RunProcess, AProgramThatEndsBeforeDoneGivesItsStatus) {
    ScratchDir scratch;
    Command command{{"sh", "-c", "exit 7"}, {}, "", scratch.path("out"), ""};
    // done never holds here, so only the exit of the program can end the run well before the
    // deadline.
    Ended ended = run_process(command, 30, [] { return false; });
    EXPECT_TRUE(ended.started);
    EXPECT_FALSE(ended.stopped);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.status, 7);
}

TEST(RunProcess, ReadsTheInputFileAndWritesEachStreamWhereAsked) {
    ScratchDir scratch;
    write_host_file(scratch.path("in"), "line one\nline two\n");
    Command separate{{"sh", "-c", "cat; echo said >&2"}, {}, scratch.path("in"), scratch.path("out"), scratch.path("err")};
    EXPECT_EQ(run_process(separate, 30).status, 0);
    EXPECT_EQ(read_host_file(scratch.path("out")), "line one\nline two\n");
    EXPECT_EQ(read_host_file(scratch.path("err")), "said\n");

    // With no error path both streams share one open file and its offset, so the lines keep the
    // order they were written in instead of overwriting each other.
    Command together{{"sh", "-c", "echo first; echo second >&2; echo third"}, {}, "", scratch.path("both"), ""};
    EXPECT_EQ(run_process(together, 30).status, 0);
    EXPECT_EQ(read_host_file(scratch.path("both")), "first\nsecond\nthird\n");

    // With no input path cat must meet the end of its input at once; if it inherited the test's
    // own input it could wait until the deadline.
    Command no_input{{"sh", "-c", "cat"}, {}, "", scratch.path("nothing"), ""};
    EXPECT_EQ(run_process(no_input, 30).status, 0);
    EXPECT_EQ(read_host_file(scratch.path("nothing")), "");
}

TEST(FindProgram, FindsProgramsOnThePathAndInTheSystemFolders) {
    std::string sh = find_program("sh");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(sh.front(), '/');
    EXPECT_TRUE(fs::exists(sh));
    EXPECT_EQ(find_program("qtest-no-such-program"), "");
    EXPECT_FALSE(have_program("qtest-no-such-program"));

    const char* saved = std::getenv("PATH");
    std::string path = saved != nullptr ? saved : "";
    // With PATH leading nowhere, only the built-in system folders can still supply the program.
    ASSERT_EQ(setenv("PATH", "/qtest-nowhere", 1), 0);
    bool in_sbin = fs::exists("/usr/sbin/mkfs.fat") || fs::exists("/sbin/mkfs.fat");
    bool found = have_program("mkfs.fat");
    // PATH is put back before the skip below can leave the test, since later tests in this process
    // look up programs too.
    setenv("PATH", path.c_str(), 1);
    if (!in_sbin) GTEST_SKIP() << "mkfs.fat is not in a system folder here (apt-get install dosfstools)";
    EXPECT_TRUE(found) << "a PATH without /usr/sbin must not hide mkfs.fat";
}

TEST(ScratchDir, IsRemovedWithReadOnlyContentsUnlessKept) {
    std::string dir;
    {
        ScratchDir scratch("qtest-scratch");
        dir = scratch.dir();
        ASSERT_TRUE(fs::is_directory(dir));
        write_host_file(scratch.path("locked/deep/file"), "x");
        // Removing an entry needs write permission on the folder that holds it, so for an ordinary
        // user these modes block a plain delete until remove_tree adds the owner's rights back.
        fs::permissions(scratch.path("locked/deep/file"), fs::perms::owner_read);
        fs::permissions(scratch.path("locked/deep"), fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(scratch.path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(dir));

    // The destructor looks at the variable when it runs, so it has to stay set until the inner
    // scope closes.
    ASSERT_EQ(setenv("QTEST_KEEP", "1", 1), 0);
    {
        ScratchDir scratch("qtest-scratch");
        dir = scratch.dir();
    }
    unsetenv("QTEST_KEEP");
    EXPECT_TRUE(fs::is_directory(dir));
    // The kept folder is now the test's to remove.
    remove_tree(dir);
    EXPECT_FALSE(fs::exists(dir));
}

TEST(HostFiles, WriteMakesTheFoldersAndReadGivesEveryByteBack) {
    ScratchDir scratch;
    std::string bytes = pattern_bytes(70000, 5);
    // A zero byte inside the data would cut it short if either helper handled it as a C string.
    bytes[100] = '\0';
    write_host_file(scratch.path("a/b/c.bin"), bytes);
    EXPECT_EQ(read_host_file(scratch.path("a/b/c.bin")), bytes);
    EXPECT_EQ(read_host_file(scratch.path("missing")), "");
    write_host_file(scratch.path("plain"), "");
    // A regular file cannot serve as a parent folder, so the write has to throw rather than pass
    // unnoticed.
    EXPECT_THROW(write_host_file(scratch.path("plain/under-a-file"), "x"), std::exception);
}

}  // namespace
