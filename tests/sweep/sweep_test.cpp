// The fault sweep. Four whole runs of the real quarndel binary on the demo
// machine are made once without a fault, counting every call of every
// platform operation (ZAV_FAULT_COUNT); then each of those calls is made to
// fail in a run of its own (ZAV_FAULT=op:N:code). A run that still ends with
// exit 0 must have written what the clean run writes: the same files with
// the same bytes, CONFIG.SYS among them, on a volume fsck.fat accepts. Every
// other run must end with one of the program's exit codes, or with 124 where
// the fault brought up a prompt the script has no key for. Whatever the end,
// the running system, the installation tree and the diskettes come out as
// they went in, apart from what the program stages in its own folder, and
// the target holds no file the clean run would not have written whole.
//
// The default suite sweeps a fixed sample of the calls; QUARNDEL_FULL_SWEEP=1
// sweeps every one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"
#include "support/media_view.h"

namespace {

namespace fs = std::filesystem;
using zavdemo::Firmware;
using zavdemo::HardDisk;
using zavdemo::RunningConfig;
using zavdemo::SystemDrive;

const std::set<int> program_exit_codes = {0, 2, 3, 5, 6, 8, 9, 11, 12, 13};
constexpr int keys_ran_out = 124;

// Every word of failure injection, with the code its faults return: access
// denied for the kernel's calls, drive not ready for the allocation query,
// "the medium cannot take it" for the tools' results and a write fault for a
// copy's piece and for any single write the host makes to an image.
struct FaultWord {
    const char* word;
    unsigned code;
};
const FaultWord fault_words[] = {
    {"popups", 5},  {"version", 5}, {"bootdrive", 5}, {"curdrive", 5}, {"modulepath", 5}, {"select", 5},
    {"label", 5},   {"setlabel", 5}, {"alloc", 21},    {"mkdir", 5},    {"rmdir", 5},      {"delete", 5},
    {"copy", 5},    {"getattr", 5}, {"setattr", 5},   {"exec", 5},     {"format", 3},     {"kelpward", 3},
    {"device", 5},  {"ioctl", 5},   {"open", 5},      {"read", 5},     {"write", 5},      {"close", 5},
    {"piece", 29},  {"beep", 5},    {"key", 5},       {"cursor", 5},   {"scroll", 5},      {"mediumwrite", 29},
};

struct SweepCase {
    const char* name;
    zavdemo::DemoOptions options;
    std::vector<std::string> args;
    std::string script;
    char target;             // 'A' the diskette drive, 'E' the fixed disk
    bool formatted_diskette;  // A: holds an empty formatted diskette, not a blank one
};
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

zavdemo::DemoOptions demo(Firmware firmware, RunningConfig config, HardDisk hard_disk, SystemDrive system) {
    zavdemo::DemoOptions o;
    o.firmware = firmware;
    o.config = config;
    o.hard_disk = hard_disk;
    o.hard_disk_kib = 8 * 1024;  // FAT16, and small enough to copy for every run
    o.system_drive = system;
    return o;
}

const SweepCase sweep_cases[] = {
    {"VtsFromTheInstallTreeOntoABlankDiskette",
     demo(Firmware::advanced, RunningConfig::standard, HardDisk::none, SystemDrive::folder),
     {"TYPE=VTS", "SOURCE=D:\\INSTALL"},
     "key enter\n",
     'A',
     false},
    {"GxFromTheDiskettesOntoAFormattedDiskette",
     demo(Firmware::basic, RunningConfig::serial_mouse, HardDisk::none, SystemDrive::folder),
     {"TYPE=GX"},
     "insert A: disk0.img\nkey enter\ninsert A: target.img\nkey enter\n",
     'A',
     true},
    {"BasicFromTheDiskettesOntoAFixedDiskWithData",
     demo(Firmware::advanced, RunningConfig::standard, HardDisk::with_data, SystemDrive::folder),
     {"TARGET=E"},
     "insert A: disk0.img\nkey enter\ninsert A: disk1.img\nkey enter\nkey f\n",
     'E',
     false},
    {"VtsWithTheRunningSystemOnAFat16Image",
     demo(Firmware::basic, RunningConfig::standard, HardDisk::none, SystemDrive::image),
     {"TYPE=VTS", "SOURCE=D:\\INSTALL"},
     "key enter\n",
     'A',
     false},
};

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool begins_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// A trace line of the operation that begins with the words and did not end
// with the code that means success.
bool failed_call(const qtest::RunResult& r, const std::string& words, const std::string& success) {
    for (const auto& line : r.trace)
        if (begins_with(line, words) && !ends_with(line, success)) return true;
    return false;
}

// ---- the known exceptions ----------------------------------------------------------

// Faults that the program, as defined, lets end in a success on a target that
// is not the clean run's. Each run they cover must match its own reference.
enum class Reference {
    clean,                   // the clean run's target
    beside_old_files,        // the clean run's files and the fixed disk's old ones beside them
    as_removable,            // a clean run with the target drive removable
    as_basic_firmware,       // a clean run on a machine with the basic firmware
};

struct KnownException {
    const char* name;
    const char* reason;
    Reference reference;
    bool (*applies)(const SweepCase&, const qtest::RunResult&);
};

const KnownException known_exceptions[] = {
    {"a fixed-disk format whose command line fails",
     "the fixed disk is formatted by a command line whose outcome is never examined; the run goes on "
     "onto the old volume and the old files stay beside the new system, which changes nothing lasting",
     Reference::beside_old_files,
     [](const SweepCase& c, const qtest::RunResult& r) {
         return c.target != 'A' && failed_call(r, "exec CMD.EXE ", " 0 0");
     }},
    {"a failed removable-media query",
     "the removable-media request's answer is not examined: a drive that does not answer counts as "
     "removable, and the target gets what a removable one gets (formatter, video library, screen table)",
     Reference::as_removable,
     [](const SweepCase& c, const qtest::RunResult& r) {
         return c.target != 'A' && failed_call(r, "ioctl 0x08 0x20 ", " 0");
     }},
    {"a failed firmware query",
     "the firmware query is not examined: a machine whose firmware cannot be asked is taken for the "
     "basic class, and the target gets that class's drivers",
     Reference::as_basic_firmware,
     [](const SweepCase& c, const qtest::RunResult& r) {
         return c.options.firmware == Firmware::advanced &&
                (failed_call(r, "device MACHINE$ ", " 0") || failed_call(r, "ioctl 0x80 0x01 ", " 0"));
     }},
};

// The attributes of a boot file that could not be put back: the platform
// refused the change back, so the file keeps what the copy needed, and the
// run says so (exit 8, the file named on the copy-failure screen).
const char* const boot_files[] = {"\\ZAVLDR", "\\ZAVLDR.MSG", "\\ZAVKRNL"};

// Where a run stages when it does not know the program's own folder.
constexpr const char* own_staging_folder = "QDLSTAGE";

// ---- the machine before and after --------------------------------------------------

std::string target_image_of(const SweepCase& c) {
    return c.target == 'A' ? zavdemo::target_image : zavdemo::hard_disk_image;
}

// What a run left on its target.
struct Target {
    bool readable = false;
    qtest::VolumeView volume;
    std::string bytes;  // when it holds no volume
};

// The host's FAT engine is not asked to serve several threads at once.
std::mutex volume_lock;

Target read_target(const std::string& image) {
    Target t;
    {
        std::lock_guard<std::mutex> hold(volume_lock);
        t.readable = qtest::read_volume(image, &t.volume);
    }
    if (!t.readable) t.bytes = qtest::read_host_file(image);
    return t;
}

qtest::VolumeView read_view(const std::string& image) {
    std::lock_guard<std::mutex> hold(volume_lock);
    qtest::VolumeView v;
    qtest::read_volume(image, &v);
    return v;
}

// "" when fsck.fat -n finds nothing wrong; else its words.
std::string fsck_complaint(const std::string& image) {
    std::string out;
    int status = qtest::run_command({"fsck.fat", "-n", image}, &out);
    if (status != 0 || out.find("dirty") != std::string::npos) return "fsck.fat -n: " + out;
    return "";
}

std::string names_of(const std::map<std::string, std::string>& files) {
    std::string s;
    for (const auto& [name, bytes] : files) s += " " + name;
    return s;
}

// Everything of the machine that no run may change.
struct Untouched {
    qtest::Snapshot system_folder;  // a folder system
    std::string system_image;       // an image system, its bytes
    qtest::VolumeView system_volume;
    qtest::Snapshot install;
    std::string disk0, disk1;
};

Untouched untouched_of(const SweepCase& c, const std::string& dir) {
    Untouched u;
    if (c.options.system_drive == SystemDrive::image) {
        u.system_image = qtest::read_host_file(dir + "/" + zavdemo::system_image);
        u.system_volume = read_view(dir + "/" + zavdemo::system_image);
    } else {
        u.system_folder = qtest::snapshot(dir + "/" + zavdemo::system_folder);
    }
    u.install = qtest::snapshot(dir + "/" + zavdemo::install_folder);
    u.disk0 = qtest::read_host_file(dir + "/" + zavdemo::disk0_image);
    u.disk1 = qtest::read_host_file(dir + "/" + zavdemo::disk1_image);
    return u;
}

// What a clean run left, and how often it called each operation.
struct CleanRun {
    Target target;
    std::map<std::string, unsigned long> counts;
};

// How one faulted run ended.
struct FaultOutcome {
    int exit_code = -1;
    std::string exception;              // the known exception it fell under, or ""
    bool wrote_the_clean_target = false;  // its target holds just what the clean run's does
    std::vector<std::string> problems;  // empty when it ended as it may
};

// One sweep: the pristine machine, the clean run and the references.
class Sweep {
public:
    explicit Sweep(const SweepCase& c) : case_(c), template_("qdl-sweep") {
        std::string error;
        ready_ = zavdemo::make_demo_machine(template_.dir(), c.options, &error);
        if (!ready_) {
            problem_ = "the demo machine cannot be made: " + error;
            return;
        }
        if (c.formatted_diskette) {
            std::string image = template_.path(zavdemo::target_image), out;
            fs::remove(image);
            if (qtest::run_command({ZAVIMG_BINARY, "create", image, "1440", "FRESHDISK"}, &out) != 0) {
                ready_ = false;
                problem_ = "zavimg create: " + out;
                return;
            }
        }
        original_target_ = read_target(template_.path(target_image_of(c)));
        untouched_ = untouched_of(c, template_.dir());
        staged_ = {{"KELPWARD.COM", ""}, {"KEYBOARD.DCP", ""}, {"VTBL850.DCP", ""}, {"CONFIG.SYS", ""}};
        for (int disk = 0; disk <= 1; ++disk)
            for (const auto& f : zavdemo::demo_diskette_files(disk)) staged_[f.path] = f.bytes;

        clean_ = clean_run("", "", &problem_);
        ready_ = problem_.empty();
        if (ready_ && c.target != 'A')
            references_[Reference::as_removable] =
                clean_run("removable = no", "removable = yes", &problem_).target;
        if (ready_ && c.options.firmware == Firmware::advanced)
            references_[Reference::as_basic_firmware] =
                clean_run("firmware = advanced", "firmware = basic", &problem_).target;
        ready_ = problem_.empty();
    }

    bool ready() const { return ready_; }
    const std::string& problem() const { return problem_; }
    const CleanRun& clean() const { return clean_; }

    // One run with the fault, judged.
    FaultOutcome check_fault(const std::string& fault) const {
        FaultOutcome outcome;
        std::vector<std::string>& problems = outcome.problems;
        qtest::Machine m;
        qtest::copy_tree_sparse(template_.dir(), m.dir());
        qtest::RunResult r = run_on(m, fault, {});
        outcome.exit_code = r.exit_code;

        const KnownException* known = nullptr;
        for (const KnownException& k : known_exceptions)
            if (k.applies(case_, r)) known = &k;
        outcome.exception = known != nullptr ? known->name : "";
        Reference reference = known != nullptr ? known->reference : Reference::clean;

        if (r.timed_out || r.exit_code < 0) {
            problems.push_back(r.timed_out ? "the run did not end" : "the run was killed");
            return outcome;
        }
        // A write of the image's own that fails at a flush (before a key
        // wait, or at the end) ends the run with the host's 125 and its line.
        const bool medium_write = begins_with(fault, "mediumwrite:");
        if (r.exit_code == keys_ran_out) {
            if (r.err.find("the keys ran out") == std::string::npos)
                problems.push_back("exit 124 without the host's line: " + r.err);
        } else if (medium_write && r.exit_code == 125) {
            if (r.err.find("zav host: writing to ") == std::string::npos)
                problems.push_back("exit 125 without the flush's line: " + r.err);
        } else if (!program_exit_codes.count(r.exit_code)) {
            problems.push_back("exit " + std::to_string(r.exit_code) + " is none of the program's codes: " + r.err);
        }
        if (r.trace.empty() || r.trace.back() != "exit " + std::to_string(r.exit_code))
            problems.push_back("the trace does not end with the exit");

        std::set<std::string> unrestored = check_boot_file_attributes(r, &problems);
        check_untouched(m, unrestored, &problems);
        check_target(m, r.exit_code, reference, medium_write, &problems);
        Target now = read_target(m.path(target_image_of(case_)));
        outcome.wrote_the_clean_target = now.readable && now.volume.files == clean_.target.volume.files;
        return outcome;
    }

private:
    qtest::RunResult run_on(const qtest::Machine& m, const std::string& fault,
                            const std::map<std::string, std::string>& env) const {
        qtest::RunOptions o;
        o.args = case_.args;
        o.script = case_.script;
        o.fault = fault;
        o.env = env;
        o.timeout_seconds = 60;
        return m.run(o);
    }

    // A run without a fault, on the machine or on one whose machine file
    // says `to` where it said `from`.
    CleanRun clean_run(const std::string& from, const std::string& to, std::string* problem) const {
        CleanRun clean;
        qtest::Machine m;
        qtest::copy_tree_sparse(template_.dir(), m.dir());
        if (!from.empty()) {
            std::string ini = m.read_file(zavdemo::machine_file);
            std::size_t at = ini.rfind(from);
            if (at == std::string::npos) {
                *problem = "the machine file has no '" + from + "'";
                return clean;
            }
            m.write_machine_text(ini.replace(at, from.size(), to));
        }
        qtest::RunResult r = run_on(m, "", {{"ZAV_FAULT_COUNT", m.path("counts.txt")}});
        std::string which = from.empty() ? "the clean run" : "the run with '" + to + "'";
        if (r.exit_code != 0) {
            *problem = which + " ended with " + std::to_string(r.exit_code) + ": " + r.err + " " + r.row(10);
            return clean;
        }
        clean.counts = qtest::read_fault_counts(m.path("counts.txt"));
        clean.target = read_target(m.path(target_image_of(case_)));
        if (!clean.target.readable) *problem = which + " left no readable volume";
        std::string complaint = fsck_complaint(m.path(target_image_of(case_)));
        if (!complaint.empty()) *problem = which + ": " + complaint;
        std::vector<std::string> problems;
        check_untouched(m, {}, &problems);
        if (!problems.empty()) *problem = which + ": " + problems.front();
        return clean;
    }

    const Target& reference_target(Reference reference) const {
        auto it = references_.find(reference);
        return it == references_.end() ? clean_.target : it->second;
    }

    // Each boot file's attributes are put back as they were, or the run ends
    // on the copy-failure screen naming the first that could not be. Returns
    // the files left unrestored.
    std::set<std::string> check_boot_file_attributes(const qtest::RunResult& r,
                                                     std::vector<std::string>* problems) const {
        std::set<std::string> unrestored;
        std::string first_unrestored;
        for (const char* file : boot_files) {
            std::string had, last_value, last_code;
            for (const auto& line : r.trace) {
                std::istringstream in(line);
                std::string op, path, a, b;
                in >> op >> path >> a >> b;
                if (path != file) continue;
                if (op == "getattr" && a == "0" && had.empty()) had = b;
                if (op == "setattr") {
                    last_value = a;
                    last_code = b;
                }
            }
            if (last_value.empty()) continue;  // never changed
            if (last_value == had && last_code == "0") continue;
            if (last_value == had) {
                unrestored.insert(file);
                if (first_unrestored.empty()) first_unrestored = file;
            } else {
                problems->push_back(std::string(file) + " was left with attributes " + last_value + " (had " + had +
                                    ")");
            }
        }
        if (!first_unrestored.empty()) {
            if (r.exit_code != 8) problems->push_back(first_unrestored + " was not put back, yet the run went on");
            else if (r.row(13).find("\"" + first_unrestored + "\"") == std::string::npos)
                problems->push_back("the copy-failure screen does not name " + first_unrestored + ": " + r.row(13));
        }
        return unrestored;
    }

    void check_untouched(const qtest::Machine& m, const std::set<std::string>& unrestored,
                         std::vector<std::string>* problems) const {
        Untouched now = untouched_of(case_, m.dir());
        if (case_.options.system_drive == SystemDrive::image) {
            if (now.system_image != untouched_.system_image) {
                // Only the attributes of the boot files that could not be put
                // back may differ.
                bool same = now.system_volume.files == untouched_.system_volume.files &&
                            now.system_volume.label == untouched_.system_volume.label;
                for (const auto& [name, bits] : untouched_.system_volume.attributes) {
                    auto it = now.system_volume.attributes.find(name);
                    if (it == now.system_volume.attributes.end()) same = false;
                    else if (it->second != bits && !unrestored.count("\\" + name)) same = false;
                }
                if (!same || unrestored.empty()) problems->push_back("the running system's image changed");
            }
            std::string complaint = fsck_complaint(m.path(zavdemo::system_image));
            if (!complaint.empty()) problems->push_back("the running system's volume: " + complaint);
        } else {
            for (const auto& [path, content] : untouched_.system_folder) {
                auto it = now.system_folder.find(path);
                if (it == now.system_folder.end()) problems->push_back(path + " vanished from the running system");
                else if (it->second != content) problems->push_back(path + " of the running system changed");
            }
            for (const auto& [path, content] : now.system_folder) {
                if (untouched_.system_folder.count(path)) continue;
                // Staged into the program's folder (or, when its folder is not
                // known, the run's own in the root): whole, as on the diskette.
                if (path == std::string(own_staging_folder) + "/") continue;
                std::size_t slash = path.find('/');
                std::string folder = path.substr(0, slash), name = path.substr(slash + 1);
                auto staged = staged_.find(name);
                bool in_staging_folder = (folder == "TOOLS" || folder == own_staging_folder) &&
                                         slash != std::string::npos && name.find('/') == std::string::npos;
                if (!in_staging_folder || staged == staged_.end())
                    problems->push_back(path + " appeared in the running system");
                else if (content.substr(content.find(' ') + 1) != staged->second)
                    problems->push_back(path + " was staged with other bytes than the diskette's");
            }
        }
        if (now.install != untouched_.install) problems->push_back("the installation tree changed");
        if (now.disk0 != untouched_.disk0 || now.disk1 != untouched_.disk1)
            problems->push_back("an installation diskette changed");
    }

    void check_target(const qtest::Machine& m, int exit_code, Reference reference, bool medium_write,
                      std::vector<std::string>* problems) const {
        const std::string image = m.path(target_image_of(case_));
        Target now = read_target(image);
        if (!now.readable) {
            // Nothing is written to a volume the host cannot read; a format
            // that a failed write stopped leaves no volume at all (its boot
            // sector cleared first, the new one written last).
            const bool blank = now.bytes.size() >= 512 &&
                               !(static_cast<unsigned char>(now.bytes[510]) == 0x55 &&
                                 static_cast<unsigned char>(now.bytes[511]) == 0xAA);
            if (exit_code == 0) problems->push_back("a run that ended with 0 left no readable volume");
            else if (now.bytes != (original_target_.readable ? qtest::read_host_file(template_.path(target_image_of(case_)))
                                                           : original_target_.bytes) &&
                     !(medium_write && blank))
                problems->push_back("an unreadable target was changed");
            return;
        }
        std::string complaint = fsck_complaint(image);
        if (!complaint.empty()) problems->push_back("the target: " + complaint);

        std::map<std::string, std::string> wanted = reference_target(reference).volume.files;
        if (reference == Reference::beside_old_files && original_target_.readable)
            for (const auto& [name, bytes] : original_target_.volume.files) wanted.emplace(name, bytes);
        if (exit_code == 0) {
            if (now.volume.files != wanted)
                problems->push_back("a run that ended with 0 wrote other files than the clean run: got" +
                                    names_of(now.volume.files) + ", wanted" + names_of(wanted));
            if (reference != Reference::beside_old_files && now.volume.label != reference_target(reference).volume.label)
                problems->push_back("the target's label is '" + now.volume.label + "'");
            return;
        }
        // A run that stopped: each file is one the clean run writes whole, or
        // one the target held before; only CONFIG.SYS may stop short.
        const std::string config = wanted.count("CONFIG.SYS") ? wanted.at("CONFIG.SYS") : "";
        for (const auto& [name, bytes] : now.volume.files) {
            if (ends_with(name, "\\")) continue;
            auto w = wanted.find(name);
            if (w != wanted.end() && w->second == bytes) continue;
            if (original_target_.readable) {
                auto o = original_target_.volume.files.find(name);
                if (o != original_target_.volume.files.end() && o->second == bytes) continue;
            }
            if (name == "CONFIG.SYS" && begins_with(config, bytes)) continue;
            problems->push_back(name + " on the target is not a whole file of the clean run");
        }
    }

    SweepCase case_;
    qtest::ScratchDir template_;
    bool ready_ = false;
    std::string problem_;
    Target original_target_;
    Untouched untouched_;
    std::map<std::string, std::string> staged_;  // name -> the diskette's bytes
    CleanRun clean_;
    std::map<Reference, Target> references_;
};

bool full_sweep() {
    const char* full = std::getenv("QUARNDEL_FULL_SWEEP");
    return full != nullptr && std::string(full) == "1";
}

// The calls to make fail: every one, or a fixed sample of up to six per
// operation that always holds its first and last call.
std::vector<unsigned long> calls_to_fail(unsigned long count, bool every) {
    std::vector<unsigned long> calls;
    constexpr unsigned long sample = 6;
    if (every || count <= sample) {
        for (unsigned long n = 1; n <= count; ++n) calls.push_back(n);
        return calls;
    }
    for (unsigned long k = 0; k < sample; ++k) calls.push_back(1 + (k * (count - 1) + (sample - 1) / 2) / (sample - 1));
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
    return calls;
}

unsigned workers() {
    unsigned n = std::thread::hardware_concurrency() / 2;
    return std::clamp(n, 2u, 8u);
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryFaultEndsInAProgramExitAndASuccessWritesTheCleanTarget) {
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is needed to judge the volumes";
    const SweepCase& c = GetParam();
    const auto started = std::chrono::steady_clock::now();
    Sweep sweep(c);
    ASSERT_TRUE(sweep.ready()) << sweep.problem();

    struct Job {
        std::string fault;
        FaultOutcome outcome;
    };
    std::vector<Job> jobs;
    const bool every = full_sweep();
    for (const FaultWord& w : fault_words) {
        auto count = sweep.clean().counts.find(w.word);
        ASSERT_NE(count, sweep.clean().counts.end()) << "the host counts no calls of " << w.word;
        for (unsigned long n : calls_to_fail(count->second, every))
            jobs.push_back({std::string(w.word) + ":" + std::to_string(n) + ":" + std::to_string(w.code), {}});
    }
    ASSERT_GT(jobs.size(), 50u) << "the clean run makes too few calls to sweep";

    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers(); ++i)
        pool.emplace_back([&] {
            for (std::size_t j = next++; j < jobs.size(); j = next++) {
                try {
                    jobs[j].outcome = sweep.check_fault(jobs[j].fault);
                } catch (const std::exception& e) {
                    jobs[j].outcome.problems.push_back(std::string("the run could not be made: ") + e.what());
                }
            }
        });
    for (std::thread& t : pool) t.join();

    std::map<std::string, unsigned> exceptions;
    std::map<int, unsigned> exits;
    std::size_t failed = 0;
    for (const Job& job : jobs) {
        ++exits[job.outcome.exit_code];
        if (!job.outcome.exception.empty()) ++exceptions[job.outcome.exception];
        if (job.outcome.problems.empty()) continue;
        ++failed;
        std::string all;
        for (const std::string& p : job.outcome.problems) all += "\n  " + p;
        ADD_FAILURE() << "ZAV_FAULT=" << job.fault << ":" << all;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %zu fault runs (%s sweep), %zu with problems, %.1f s\n  exits:", c.name, jobs.size(),
                every ? "full" : "sampled", failed, seconds);
    for (const auto& [code, n] : exits) std::printf(" %d x%u", code, n);
    std::printf("\n");
    for (const auto& [name, n] : exceptions) std::printf("  known exception, %s: %u runs\n", name.c_str(), n);
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep, ::testing::ValuesIn(sweep_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The known exceptions are real: each is reached by the fault it names, ends
// in a success on another target than the clean run's, and matches its own
// reference.
TEST(FaultSweepExceptions, EachIsReachedAndGivesItsReason) {
    if (!qtest::have_program("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is needed to judge the volumes";
    struct Reach {
        const char* exception;
        const char* fault;
    };
    // The fixed-disk run: its first exec is the format's command line, its
    // first ioctl the removable-media request, its second device open and
    // second ioctl the firmware query.
    const Reach reaches[] = {
        {"a fixed-disk format whose command line fails", "format:1:3"},
        {"a fixed-disk format whose command line fails", "exec:1:5"},
        {"a failed removable-media query", "ioctl:1:5"},
        {"a failed firmware query", "device:2:5"},
        {"a failed firmware query", "ioctl:2:5"},
    };
    Sweep sweep(sweep_cases[2]);
    ASSERT_TRUE(sweep.ready()) << sweep.problem();
    for (const Reach& reach : reaches) {
        FaultOutcome outcome = sweep.check_fault(reach.fault);
        EXPECT_EQ(outcome.exception, reach.exception) << reach.fault;
        // A success on another target than the clean run's: that is why it
        // must be listed.
        EXPECT_EQ(outcome.exit_code, 0) << reach.fault;
        EXPECT_FALSE(outcome.wrote_the_clean_target) << reach.fault;
        std::string all;
        for (const std::string& p : outcome.problems) all += "\n  " + p;
        EXPECT_TRUE(outcome.problems.empty()) << reach.fault << ":" << all;
    }
}

}  // namespace
