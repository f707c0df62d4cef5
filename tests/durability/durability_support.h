// What the tests of cut-short runs share: the two whole runs they cut (a
// blank diskette and a blank fixed disk, each formatted by the run), a demo
// machine made once per run and copied for every try, the clean run each try
// is measured against, fsck.fat's findings line by line, and a tmpfs the test
// mounts itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "demo/generator/demo_machine.h"
#include "support/machine_fixture.h"
#include "support/media_view.h"
#include "support/scratch.h"

namespace qdur {

struct RunCase {
    const char* name;
    zavdemo::HardDisk hard_disk;
    std::vector<std::string> args;
    std::string script;        // the keys of the first run, onto the blank target
    std::string rerun_script;  // keys that finish whatever a cut-short run left (see run_cases)
    const char* target;        // the target image in the machine folder
    unsigned target_kib;
};
void PrintTo(const RunCase& c, std::ostream* os);

extern const RunCase run_cases[2];

// "copy C:\TOOLS\QDL_USER.INI A:\ZAV 0" -> "ZAV\QDL_USER.INI", the file's
// path on the target as a VolumeView names it; "" for another line.
std::string copied_file(const std::string& copy_line);
// The source of a copy line ("C:\TOOLS\QDL_USER.INI"), and its return code.
std::string copy_source(const std::string& copy_line);
std::string copy_code(const std::string& copy_line);

// What a target image holds, read through the host's own medium (one thread
// at a time: the FAT engine is not asked to serve several at once).
enum class TargetKind {
    no_volume,   // blank or foreign: the next run formats it
    volume,      // a FAT volume, read whole into the view
    unreadable,  // a FAT volume whose directories or files cannot be read
};
TargetKind read_target(const std::string& image, qtest::VolumeView* view);
const char* kind_name(TargetKind kind);

// fsck.fat -n on an image: its status, and every line it wrote between its
// banner and its closing summary ("Leaving filesystem unchanged." aside).
struct FsckReport {
    int status = -1;
    std::vector<std::string> findings;
    std::string text;  // all it wrote
};
FsckReport run_fsck(const std::string& image);
// The findings that are none of what a killed run may leave: clusters no
// file owns (reclaimed) and FAT copies that differ. Cross-links, sizes that
// do not match their chains, bad entries and a dirty volume all stay.
std::vector<std::string> beyond_lost_clusters(const FsckReport& report);

// The demo machine for one run, made once; every try runs on a sparse copy
// of it, its target blank.
class MachineTemplate {
public:
    explicit MachineTemplate(const RunCase& c);
    bool ready() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    const RunCase& run_case() const { return case_; }

    // Copies the machine into m, its target a new blank sparse image; with
    // target_path, that image is there and the machine file names it instead.
    void copy_into(const qtest::Machine& m, const std::string& target_path = "") const;
    std::string target_of(const qtest::Machine& m) const { return m.path(case_.target); }

    qtest::RunResult run(const qtest::Machine& m, const std::string& script, const std::string& fault = "",
                         const std::map<std::string, std::string>& env = {}) const;

private:
    RunCase case_;
    qtest::ScratchDir dir_;
    std::string problem_;
};

// A run without a fault on a fresh copy of the machine: what it wrote, each
// file checked against its source's bytes in the machine folder, and how
// often it called each operation.
struct CleanRun {
    std::string problem;  // empty when the run ended 0 and wrote its sources' bytes
    qtest::VolumeView target;
    std::map<std::string, unsigned long> counts;
    std::vector<std::string> copies;  // the trace's copy lines, in order
};
CleanRun clean_run(const MachineTemplate& t);

// Creates an empty file of that size, all hole.
void make_sparse_file(const std::string& path, std::uint64_t bytes);
// The bytes a file takes on its file system (st_blocks), 0 when it is not there.
std::uint64_t allocated_bytes(const std::string& path);

// A tmpfs of the size (rounded up to pages) mounted on dir, which is made;
// unmounted and removed when the object goes. The test process moves to a
// mount namespace of its own first, where it can, so that not even a test
// that dies leaves the mount behind.
class TmpfsMount {
public:
    // Why the test cannot mount one (not root), for GTEST_SKIP; empty when it may try.
    static std::string unavailable();

    TmpfsMount(const std::string& dir, std::uint64_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

// The runs of a whole test in threads of their own, at most this many at once.
unsigned workers();

bool full_sweep();

}  // namespace qdur
