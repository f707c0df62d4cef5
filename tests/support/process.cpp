/*
 * Starts host programs with posix_spawn and watches them by polling, so that one loop can serve
 * the program's exit, a delayed signal, the caller's done() and the deadline. A command passes
 * through program lookup, environment building and stream redirection before it is spawned as the
 * leader of its own process group. That group is what makes it possible to kill the program
 * together with its children. run_command wraps this for the common case, catching both output
 * streams in scratch files and returning them as text.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/scratch.h"

extern char** environ;

namespace qtest {

namespace {

constexpr const char* system_program_dirs[] = {"/usr/local/sbin", "/usr/sbin", "/sbin"};

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Inherited variables that extra also names are left out, so the child never gets two entries for
// one of those names.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // A test decides every ZAV_ variable itself.
        if (entry.rfind("ZAV_", 0) == 0) continue;
        std::string key = entry.substr(0, entry.find('='));
        if (extra.count(key) == 0) env.push_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn.
// The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Started in a process group of its own, so that a kill takes whatever
// the program itself started (QEMU's helpers, a shell's children).
pid_t start(const Command& command) {
    if (command.argv.empty()) return -1;
    std::vector<std::string> argv = command.argv;
    // posix_spawn does not search PATH, so a bare name is resolved here. The program then sees the
    // full path as its argv[0].
    if (argv[0].find('/') == std::string::npos) argv[0] = find_program(argv[0]);
    if (argv[0].empty()) return -1;
    std::vector<std::string> env = child_environment(command.env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string in = command.stdin_path.empty() ? "/dev/null" : command.stdin_path;
    std::string out = command.out_path.empty() ? "/dev/null" : command.out_path;
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // File actions run in the order they are added: standard output must be open before the dup2
    // below can make standard error share it.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (command.err_path.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, command.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is why run_process can kill
    // the group with -pid.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args = pointers_to(argv);
    std::vector<char*> envp = pointers_to(env);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

}  // namespace

std::string find_program(const std::string& name) {
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        // Empty PATH entries, which a shell would take as the current directory, are skipped.
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
    }
    for (const char* dir : system_program_dirs)
        if (executable(std::string(dir) + "/" + name)) return std::string(dir) + "/" + name;
    return "";
}

bool have_program(const std::string& name) { return !find_program(name).empty(); }

Ended run_process(const Command& command, int timeout_seconds, const std::function<bool()>& done) {
    Ended ended;
    pid_t pid = start(command);
    if (pid < 0) return ended;
    ended.started = true;

    auto started = std::chrono::steady_clock::now();
    auto deadline = started + std::chrono::seconds(timeout_seconds);
    auto signal_time = started + command.signal_after;
    bool signal_due = command.signal != 0;
    int status = 0;
    for (;;) {
        // The exit is checked before done() and the deadline, so a program already found ended
        // reports its own status. Until it is reaped its pid cannot be reused, so the kills below
        // cannot hit another process.
        pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return ended;
        }
        if (waited < 0 && errno != EINTR) return ended;  // not ours to wait for any more
        auto now = std::chrono::steady_clock::now();
        // signal_when, if set, replaces the time altogether. The signal goes out at most once, and
        // the loop then keeps waiting for the program to end.
        if (signal_due && (command.signal_when ? command.signal_when() : now >= signal_time)) {
            kill(pid, command.signal);
            signal_due = false;
        }
        bool finished = done && done();
        // When done() holds and the deadline has passed in the same round, the run counts as
        // stopped, not timed out.
        if (finished || now > deadline) {
            kill(-pid, SIGKILL);
            // Reaps the killed program, retrying when a signal interrupts the wait. The result
            // keeps status -1 and signal 0, since this end was forced by the caller.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            (finished ? ended.stopped : ended.timed_out) = true;
            return ended;
        }
        auto pause = std::chrono::steady_clock::duration(std::chrono::milliseconds(5));
        // Shortens the last sleep so the signal is not late: one due after 12 ms is reached by
        // sleeps of about 5, 5 and 2 ms.
        if (signal_due && !command.signal_when) pause = std::min(pause, signal_time - now);
        std::this_thread::sleep_for(pause);
    }
}

int run_command(const std::vector<std::string>& argv, std::string* out, const std::map<std::string, std::string>& env,
                int timeout_seconds) {
    ScratchDir streams("qdl-run");
    // The streams go to separate files, so the output can be joined in a fixed order whatever
    // order the program wrote in.
    Command command{argv, env, "", streams.path("out"), streams.path("err")};
    Ended ended = run_process(command, timeout_seconds);
    if (out != nullptr) {
        *out = read_host_file(command.out_path) + read_host_file(command.err_path);
        if (!ended.started) *out += "cannot start " + (argv.empty() ? std::string("(nothing)") : argv[0]);
        if (ended.timed_out) *out += "\n(killed after " + std::to_string(timeout_seconds) + " s)";
    }
    remove_tree(streams.dir());  // whatever QTEST_KEEP says: nothing here is worth keeping
    return ended.status;
}

}  // namespace qtest
