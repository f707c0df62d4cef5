// What a run did, kept for the one line of words at its end on a terminal:
// the target (the drive the program opened whole), the files written to it,
// and the last failure of each step the program stops at. It sits at the
// bottom with the other process-wide services; the console makes the words.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <string>

#include "platform/zav.h"

namespace zavhost::outcome {

// The steps a stop of the program names (its exit codes 6, 8, 11, 12, 13).
enum class Step { copy, tool, label, open_drive, probe };

struct Failure {
    bool present = false;
    Step step = Step::copy;
    std::string what;      // "copying \ZAV\CMD.EXE to A:\ZAV"
    ReturnCode rc = rc_ok; // the platform's code; for a tool that started, 0
    int tool_result = 0;   // a started tool's result code
    char drive = 0;        // the drive the failure concerns, 0 for none
    std::string path;      // the full ZAV path a 2 or 3 did not find
};

void note_target(char letter);
char target();
// A file written whole onto a drive; only the target's are counted.
void note_written(char letter, std::uint64_t bytes);
std::uint64_t files_written();
std::uint64_t bytes_written();

void note_failure(Step step, const Failure& failure);
const Failure& last_failure(Step step);

// The one phrase for a return code, wherever the host names one in words
// ("the target is full" for 112); empty for a code it has none for.
std::string code_meaning(ReturnCode rc);
// A tool's result code in words (the built-in tools' numbering).
std::string tool_result_meaning(int result);

}  // namespace zavhost::outcome
