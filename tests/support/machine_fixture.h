// A ZAV machine made by a test in a folder of its own, and runs of the real
// quarndel binary on it: exit status, screen dump, trace and the host's
// standard streams come back together.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scratch.h"

namespace qtest {

struct DriveSpec {
    char letter = 'A';
    std::string removable;  // "yes", "no" or empty for the default
    std::string medium;     // relative to the machine folder; may name nothing (empty drive)
    std::string media;      // blank-separated list for F12, may be empty
    std::string read_only;  // "yes", "no" or empty
    std::string label;      // for directory media
};

struct MachineSpec {
    std::string version = "20.45";
    std::string boot = "C";
    std::string current;  // empty: the boot drive
    std::string program = "C:\\TOOLS\\QUARNDEL.EXE";
    std::string firmware = "basic";
    std::string colours = "0x07";
    std::vector<DriveSpec> drives;
};

struct RunOptions {
    std::vector<std::string> args;
    std::string script;                       // text of a ZAV_SCRIPT file; empty = none
    std::string fault;                        // ZAV_FAULT
    std::string stdin_text;                   // bytes on the host's standard input
    std::map<std::string, std::string> env;   // further variables
    bool screen = true;                       // ZAV_SCREEN
    bool trace = true;                        // ZAV_TRACE
    int timeout_seconds = 60;
    int signal = 0;                           // sent to the run signal_after_us after its start,
    int signal_after_us = 0;
    std::function<bool()> signal_when{};      // or once this holds
    std::string stdin_path;                   // a file or FIFO for standard input, over stdin_text
};

struct RunResult {
    int exit_code = -1;                // process exit status; -1 when killed
    int killed_by = 0;                 // the signal that ended the process, when one did
    bool timed_out = false;
    std::vector<std::string> screen;   // 25 rows when a dump was written
    std::vector<std::string> trace;    // one entry per line
    std::string out;                   // host standard output
    std::string err;                   // host standard error
    // Trace lines that begin with the given operation word ("copy", "beep").
    std::vector<std::string> trace_of(const std::string& operation) const;
    std::string row(int r) const { return r >= 0 && r < static_cast<int>(screen.size()) ? screen[r] : ""; }
    // Whether the trace holds this very line.
    bool traced(const std::string& line) const;
    // The screen dump's rows, a line each.
    std::string screen_text() const;
};

class Machine {
public:
    Machine();  // a fresh folder under the test's temporary directory, removed again unless QTEST_KEEP is set
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::string& dir() const { return folder_.dir(); }
    std::string path(const std::string& relative) const { return folder_.path(relative); }

    // Files under the machine folder; parent folders are made.
    void write_file(const std::string& relative, const std::string& bytes) const;
    std::string read_file(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void make_dir(const std::string& relative) const;
    // A formatted FAT image of the size in KiB (zavimg create), or all zero.
    void make_image(const std::string& relative, unsigned kib, const std::string& label = "") const;
    void make_blank_image(const std::string& relative, unsigned kib) const;

    // Writes machine.ini from a MachineSpec (or the raw text given).
    void write_machine(const MachineSpec& spec) const;
    void write_machine_text(const std::string& ini) const;

    RunResult run(const RunOptions& options) const;

private:
    ScratchDir folder_;
};

std::vector<std::string> split_lines(const std::string& text);

// A ZAV_FAULT_COUNT file: each operation word with its number of calls.
std::map<std::string, unsigned long> read_fault_counts(const std::string& path);

}  // namespace qtest
