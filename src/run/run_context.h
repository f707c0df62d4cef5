// The one process-wide record of the run: options, probe results, start-up
// facts and the fixed path strings. The options, the start-up and the probes
// set their own fields; source_path gains its closing backslash when the
// installation tree is first used, and message_buffer is the display buffer
// that every stage formats its lines into.
#pragma once

#include <cstdint>

#include "platform/zav.h"

inline constexpr std::uint16_t program_version = 0x0100;

struct RunContext {
    char source_path[128] = "A:\\";
    std::uint16_t source_given = 0;
    std::uint16_t type_gx = 0;
    std::uint16_t type_vts = 0;
    std::uint16_t target_drive_number = 1;
    std::uint16_t target_removable = 0;
    std::uint16_t current_drive = 1;
    char program_dir[256] = "";
    // Where installation-diskette files are staged: program_dir, or a folder
    // of the run's own when program_dir is a drive's root, so that no file of
    // the running system is overwritten or deleted.
    char staging_dir[256] = "";
    FileHandle saved_stdout = 0;
    std::uint16_t advanced_firmware = 0;
    std::uint16_t serial_mouse = 0;
    char message_buffer[256] = "";

    // Path strings: only the first character, a drive letter, is replaced.
    char boot_root[4] = "C:\\";
    char target_root[4] = "A:\\";
    char target_system_dir[7] = "A:\\ZAV";
    char target_library_dir[11] = "A:\\ZAV\\DLL";
    char probe_dir[11] = "A:\\QDL_KAK";
};

extern RunContext run;

inline char target_letter() { return run.target_root[0]; }
inline char boot_letter() { return run.boot_root[0]; }
inline bool type_graphical() { return run.type_gx != 0 || run.type_vts != 0; }
inline bool type_vts() { return run.type_vts != 0; }
inline bool type_basic() { return !type_graphical(); }
