// Tone signals, key reads, the wait for an installation diskette, fatal stops
// and the exit codes of the process.
#pragma once

#include <cstdint>

// Every way the process ends.
enum ExitCode : std::uint16_t {
    exit_success = 0,
    exit_user_abort = 2,            // "Q" at the format warning
    exit_invalid_parameter = 3,     // an argument that is no option
    exit_wrong_system = 5,          // not a ZAV V2 system
    exit_program_failure = 6,       // an external program failed
    exit_copy_failure = 8,          // a file copy failed
    exit_boot_drive_target = 9,     // the target is the boot drive
    exit_label_query_failure = 11,  // the target's label could not be read
    exit_drive_open_failure = 12,   // the target drive could not be opened
    exit_write_probe_failure = 13,  // the target could not be written
};

// Value of read_key when the keyboard service failed.
inline constexpr int key_error = -1;

void sound_error_signal();
void sound_prompt_tone();

// The next key's code, not echoed. A key without a character gives two
// values from two calls: 0 or 0xE0 first, then at once its scan code.
int read_key();
// True for the first value of a two-part key.
bool key_is_first_half(int key);
// Forgets the second half of a two-part key begun in an earlier wait, so
// that it is never taken as an answer to a later question.
void drop_kept_key_half();

// The error signal, the text at slot 0 in a blanked area, the cursor below
// the box, and the end of the process.
[[noreturn]] void fatal_stop(const char* text, std::uint16_t exit_code);
// The cursor below the box, every text stream written out and closed, and
// the end of the process.
[[noreturn]] void end_process(std::uint16_t exit_code);

// Returns once drive A: holds the volume "DISK " + disk_char.
void wait_for_install_disk(char disk_char);
