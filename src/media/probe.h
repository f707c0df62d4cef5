// The target drive: removable or fixed, ready, writable, empty, and whether
// it must be formatted.
#pragma once

#include <cstdint>

#include "platform/zav.h"

// Label of the most recent successful volume-label query, one buffer for the
// run (the installation-diskette wait reads drive A: into it as well).
extern char volume_label_text[12];

// Queries the label of the drive (A = 1) into volume_label_text; a failed
// query leaves the text as it was. Returns the query's code.
ReturnCode query_volume_label(std::uint16_t drive);
// Whole labels equal, letters A to Z compared without regard to case.
bool label_equals(const char* label, const char* wanted);

// 1 for a removable medium (and for a drive that is not ready), 0 for a
// fixed one. Ends the run (exit code 12) when the drive cannot be opened.
int probe_target_removable(char letter);
// True when the target must be formatted before the boot record goes on.
// Ends the run with exit code 2, 11 or 13.
bool check_target_readiness();
