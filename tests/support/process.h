// Host commands run by tests: found where a test machine keeps them, given
// the environment, input and output files a test decides, and never left
// running past a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qtest {

// Full path of a program on PATH or in the system folders that a non-root
// PATH tends to leave out (mkfs.fat lives in /usr/sbin); empty when it is
// nowhere.
std::string find_program(const std::string& name);
bool have_program(const std::string& name);

struct Command {
    std::vector<std::string> argv;            // argv[0] is looked up unless it names a path
    std::map<std::string, std::string> env;   // over the test's environment, whose ZAV_ variables are dropped
    std::string stdin_path;                   // empty: nothing to read
    std::string out_path;                     // standard output; empty: discarded
    std::string err_path;                     // standard error; empty: into the standard output's file
    int signal = 0;                           // sent once to the program alone (not its group), 0 = none,
    std::chrono::microseconds signal_after{0};  // that long after it was started,
    std::function<bool()> signal_when{};      // or, when set, once this holds (asked every few ms)
};

struct Ended {
    bool started = false;    // the program could be run at all
    bool timed_out = false;  // killed at the deadline
    bool stopped = false;    // killed because done() said it had done its part
    int status = -1;         // exit status when it ended by itself; -1 otherwise
    int signal = 0;          // the signal that ended it, when one did
};

// Runs the command in a process group of its own until it ends, until
// done() returns true (asked every few milliseconds while it runs), or for
// timeout_seconds; the last two kill the whole group.
Ended run_process(const Command& command, int timeout_seconds, const std::function<bool()>& done = nullptr);

// Runs argv (no shell) with further environment variables; returns its exit
// status, -1 when it could not start, was killed or died of a signal. out
// gets its standard output followed by its standard error, and a note when
// it was killed at the deadline.
int run_command(const std::vector<std::string>& argv, std::string* out,
                const std::map<std::string, std::string>& env = {}, int timeout_seconds = 120);

}  // namespace qtest
