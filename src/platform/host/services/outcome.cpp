/*
 * Keeps one process-wide record of a run: the target letter, totals of what was written to it, and
 * the latest failure of each step. The target must be noted first, since earlier writes are not
 * counted afterwards. The code-to-words lookups do not touch that record.
 */
#include "platform/host/services/outcome.h"

namespace zavhost::outcome {
namespace {

struct State {
    char target = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // Indexed by Step's value, copy 0 to probe 4, so probe must stay the last step.
    Failure failures[static_cast<int>(Step::probe) + 1];
};

State& state() {
    // Never deleted, so the record stays readable while static objects are destroyed at exit.
    static State* s = new State;
    return *s;
}

struct Meaning {
    ReturnCode rc;
    const char* words;
};

// One phrase a code: tests and users match on it.
constexpr Meaning meanings[] = {
    {rc_file_not_found, "not found"},
    {rc_path_not_found, "path not found"},
    {4, "too many open files"},
    {rc_access_denied, "access denied"},
    {rc_invalid_handle, "the file was closed under it"},
    {rc_invalid_drive, "no such drive"},
    {rc_write_protected, "write-protected"},
    {rc_not_ready, "no medium in the drive"},
    {rc_unrecognised_medium, "no FAT volume on it"},
    {rc_sector_not_found, "blank, no boot sector"},
    {rc_write_fault, "did not read back"},
    {rc_read_fault, "could not be read"},
    {rc_sharing_violation, "in use by another open"},
    {rc_invalid_parameter, "a request the kernel refused"},
    {rc_disk_full, "the target is full"},
    {rc_invalid_name, "not a valid 8.3 name"},
    {rc_bad_executable, "not a program the host can start"},
};

}  // namespace

void note_target(char letter) { state().target = letter; }
char target() { return state().target; }

void note_written(char letter, std::uint64_t bytes) {
    State& s = state();
    // An unset target is 0 too, so without the first test a letter of 0 would be counted.
    if (letter == 0 || letter != s.target) return;
    ++s.files;
    s.bytes += bytes;
}

std::uint64_t files_written() { return state().files; }
std::uint64_t bytes_written() { return state().bytes; }

void note_failure(Step step, const Failure& failure) {
    Failure& kept = state().failures[static_cast<int>(step)];
    // Copied first, so the caller's own present and step values do not survive.
    kept = failure;
    kept.present = true;
    kept.step = step;
}

// Refers to the live slot, which a later note_failure for that step overwrites.
const Failure& last_failure(Step step) { return state().failures[static_cast<int>(step)]; }

std::string code_meaning(ReturnCode rc) {
    for (const Meaning& m : meanings)
        if (m.rc == rc) return m.words;
    return "";
}

std::string tool_result_meaning(int result) {
    switch (result) {
        case 1: return "bad arguments or no such drive";
        case 2: return "the drive is empty";
        case 3: return "the medium cannot take it";
        case 4: return "the format was not confirmed";
        default: return "";
    }
}

}  // namespace zavhost::outcome
