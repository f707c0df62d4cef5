// The volume label query that the prompts and the target probe share.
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
