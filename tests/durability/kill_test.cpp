// A kill at every write of a whole run. A clean run counts the system calls
// by which the host writes, flushes or resizes the target image
// (ZAV_FAULT_COUNT's `mediumwrite`); then each of them ends a run of its
// own with SIGKILL just before it is made (ZAV_FAULT=mediumwrite:N:SIGKILL),
// the format included. Whatever the kill left, every name on it holds its
// source's bytes (the copy in progress may stand empty, and CONFIG.SYS,
// written while the copies go on, short of its end), fsck.fat finds at
// most clusters no file owns and FAT copies that differ, and a rerun on that
// image ends 0 with the clean run's target.
//
// The default suite kills at every other write; QUARNDEL_FULL_SWEEP=1 (CI)
// kills at every one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "durability/durability_support.h"

namespace {

using qdur::RunCase;
using qdur::TargetKind;

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The last trace line that changed something, to say where a kill landed.
std::string last_work(const qtest::RunResult& r) {
    for (auto it = r.trace.rbegin(); it != r.trace.rend(); ++it)
        if (it->rfind("cursor ", 0) != 0 && it->rfind("open NUL ", 0) != 0) return *it;
    return "(nothing traced)";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += "\n      " + line;
    return all;
}

struct KillOutcome {
    TargetKind left = TargetKind::no_volume;
    std::string last;  // the last trace line before the kill
    std::vector<std::string> problems;
};

// Names on a killed run's target: each with its clean bytes, but for the
// files in progress. The program keeps CONFIG.SYS open while it copies,
// writing it a piece at a time, so it may stand at the end of any piece;
// of the copies, the one in progress may stand empty.
void check_names(const qtest::VolumeView& now, const qdur::CleanRun& clean, std::vector<std::string>* problems) {
    constexpr const char* written_in_pieces = "CONFIG.SYS";
    std::vector<std::string> empty_copies;
    for (const auto& [name, bytes] : now.files) {
        auto w = clean.target.files.find(name);
        if (w == clean.target.files.end()) {
            problems->push_back(name + " is on the target, but a clean run writes no such " +
                                (ends_with(name, "\\") ? "directory" : "file"));
            continue;
        }
        if (w->second == bytes) continue;
        const std::string sizes =
            " (" + std::to_string(bytes.size()) + " of " + std::to_string(w->second.size()) + " bytes)";
        if (name == written_in_pieces && w->second.compare(0, bytes.size(), bytes) == 0) continue;
        if (name != written_in_pieces && bytes.empty())
            empty_copies.push_back(name + sizes);
        else
            problems->push_back(name + " holds bytes that are not its source's" + sizes);
    }
    if (empty_copies.size() > 1) problems->push_back("more than one copy stands empty:" + joined(empty_copies));
}

KillOutcome kill_at(const qdur::MachineTemplate& t, const qdur::CleanRun& clean, unsigned long n) {
    KillOutcome outcome;
    std::vector<std::string>& problems = outcome.problems;
    const RunCase& c = t.run_case();
    qtest::Machine m;
    t.copy_into(m);
    const std::string image = t.target_of(m);

    qtest::RunResult killed = t.run(m, c.script, "mediumwrite:" + std::to_string(n) + ":SIGKILL");
    outcome.last = last_work(killed);
    if (killed.killed_by != SIGKILL)
        problems.push_back("the run was not killed: exit " + std::to_string(killed.exit_code) +
                           (killed.timed_out ? " (timed out)" : "") + " " + killed.err);

    qtest::VolumeView now;
    outcome.left = qdur::read_target(image, &now);
    if (outcome.left == TargetKind::unreadable) problems.push_back("the kill left a FAT volume that cannot be read");
    if (outcome.left == TargetKind::volume) {
        check_names(now, clean, &problems);
        const qdur::FsckReport fsck = qdur::run_fsck(image);
        const std::vector<std::string> beyond = qdur::beyond_lost_clusters(fsck);
        if (!beyond.empty()) problems.push_back("fsck.fat -n finds more than lost clusters:" + joined(fsck.findings));
    }

    qtest::RunResult rerun = t.run(m, c.rerun_script);
    if (rerun.exit_code != 0) {
        problems.push_back("the rerun ended with " + std::to_string(rerun.exit_code) + ": " + rerun.err + " [" +
                           rerun.row(10) + "] after '" + last_work(rerun) + "'");
        return outcome;
    }
    qtest::VolumeView after;
    if (qdur::read_target(image, &after) != TargetKind::volume) {
        problems.push_back("the rerun ended 0 without a readable volume");
        return outcome;
    }
    if (after.files != clean.target.files) {
        std::vector<std::string> differ;
        for (const auto& [name, bytes] : clean.target.files) {
            auto got = after.files.find(name);
            if (got == after.files.end()) differ.push_back(name + " is missing");
            else if (got->second != bytes) differ.push_back(name + " differs");
        }
        for (const auto& [name, bytes] : after.files)
            if (!clean.target.files.count(name)) differ.push_back(name + " is too many");
        problems.push_back("the rerun's target is not the clean run's:" + joined(differ));
    }
    if (after.label != clean.target.label) problems.push_back("the rerun's label is '" + after.label + "'");
    const qdur::FsckReport fsck = qdur::run_fsck(image);
    if (fsck.status != 0 || !fsck.findings.empty())
        problems.push_back("fsck.fat -n on the rerun's target:" + joined(fsck.findings));
    return outcome;
}

// The writes to kill at: every one, or the first sixteen (the format's),
// the last eight (the end's flushes) and every other one between. Each
// table sector goes to both FAT copies in turn, so a wrong order stands open
// for two writes at least: every other write still lands in it.
std::vector<unsigned long> writes_to_kill(unsigned long count, bool every) {
    std::vector<unsigned long> writes;
    constexpr unsigned long head = 16, tail = 8;
    for (unsigned long n = 1; n <= count; ++n)
        if (every || n <= head || n + tail > count || n % 2 == 0) writes.push_back(n);
    return writes;
}

class KillAtEveryWrite : public ::testing::TestWithParam<RunCase> {};

TEST_P(KillAtEveryWrite, LeavesOnlyWholeFilesAndARerunCompletes) {
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is needed to judge the volumes";
    const auto started = std::chrono::steady_clock::now();
    const RunCase& c = GetParam();
    qdur::MachineTemplate t(c);
    ASSERT_TRUE(t.ready()) << t.problem();
    const qdur::CleanRun clean = qdur::clean_run(t);
    ASSERT_EQ(clean.problem, "");
    auto count = clean.counts.find("mediumwrite");
    ASSERT_NE(count, clean.counts.end()) << "the host counts no mediumwrite calls";
    ASSERT_GT(count->second, 0u) << "a clean run that formats and fills its target writes nothing?";

    struct Job {
        unsigned long write;
        KillOutcome outcome;
    };
    std::vector<Job> jobs;
    const bool every = qdur::full_sweep();
    for (unsigned long n : writes_to_kill(count->second, every)) jobs.push_back({n, {}});

    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < qdur::workers(); ++i)
        pool.emplace_back([&] {
            for (std::size_t j = next++; j < jobs.size(); j = next++) {
                try {
                    jobs[j].outcome = kill_at(t, clean, jobs[j].write);
                } catch (const std::exception& e) {
                    jobs[j].outcome.problems.push_back(std::string("the run could not be made: ") + e.what());
                }
            }
        });
    for (std::thread& worker : pool) worker.join();

    std::map<std::string, unsigned> left;
    std::size_t failed = 0;
    for (const Job& job : jobs) {
        ++left[qdur::kind_name(job.outcome.left)];
        if (job.outcome.problems.empty()) continue;
        ++failed;
        ADD_FAILURE() << "ZAV_FAULT=mediumwrite:" << job.write << ":SIGKILL, after '" << job.outcome.last << "':"
                      << joined(job.outcome.problems);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %lu writes, %zu kills (%s), %zu with problems, %.1f s\n  left:", c.name, count->second,
                jobs.size(), every ? "every write" : "every other", failed, seconds);
    for (const auto& [kind, n] : left) std::printf(" %s x%u", kind.c_str(), n);
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, KillAtEveryWrite, ::testing::ValuesIn(qdur::run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
