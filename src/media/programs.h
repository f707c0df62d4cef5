// The system's own tools run against the target: the formatter and the
// boot-record installer.
#pragma once

#include "platform/zav.h"

// Argument blocks: name, NUL, argument text, NUL, NUL; the drive letters are
// patched in place before use.
extern char formatter_arg_block[41];
extern char installer_arg_block[20];
inline constexpr std::size_t formatter_target_index = 11;
inline constexpr std::size_t installer_target_index = 13;
inline constexpr std::size_t installer_boot_index = 16;

// Runs the program to its end; returns only when it started and gave result
// code 0, otherwise ends the run with exit code 6.
void run_program(const char* arg_block, const char* program_path);
void format_target();
void install_boot_record();
