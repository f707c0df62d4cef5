#include "driver/sequence.h"

#include <cstdint>
#include <cstring>

#include "config/generated_config.h"
#include "console/prompts.h"
#include "console/screen.h"
#include "console/texts.h"
#include "driver/options.h"
#include "run/run_context.h"
#include "install/copy.h"
#include "install/file_sets.h"
#include "media/probe.h"
#include "media/programs.h"
#include "platform/zav.h"
#include "runtime/format.h"

namespace {

// The run's own staging folder when the program lies in a drive's root:
// staged files there would replace the running system's own CONFIG.SYS.
inline constexpr const char* own_staging_folder = "QDLSTAGE";

// The installation diskettes, each asked for in drive A: in turn, and the
// files staged from its root.
struct InstallDisk {
    char disk_char;
    const char* heading;
    bool basic_only;
    const char* files[3];
};

const InstallDisk install_disks[] = {
    {'0', text_copying_disk_0, false, {"KELPWARD.COM"}},
    {'1', text_copying_disk_1, true, {"KEYBOARD.DCP", "VTBL850.DCP", "CONFIG.SYS"}},
};

// Drive numbers count from A = 1.
char drive_letter(std::uint16_t number) { return static_cast<char>(number + 0x40); }
std::uint16_t drive_number(char letter) { return static_cast<std::uint16_t>(letter - 0x40); }

void choose_staging_dir() {
    // An empty directory (the module path unknown) would stage into the
    // current drive's root as well.
    std::size_t n = std::strlen(run.program_dir);
    bool drive_root = n == 0 || (n == 2 && run.program_dir[1] == ':');
    if (drive_root)
        format_text(run.staging_dir, sizeof run.staging_dir, "%s\\%s", run.program_dir, own_staging_folder);
    else
        copy_text(run.staging_dir, sizeof run.staging_dir, run.program_dir);
}

bool staging_in_own_folder() { return std::strcmp(run.staging_dir, run.program_dir) != 0; }

void stage_install_files() {
    if (staging_in_own_folder()) sys_make_dir(run.staging_dir);
    for (const InstallDisk& disk : install_disks) {
        if (disk.basic_only && !type_basic()) continue;
        wait_for_install_disk(disk.disk_char);
        show_message(disk.heading, 0, 1);
        for (const char* file : disk.files) {
            if (file == nullptr) break;
            format_text(run.message_buffer, sizeof run.message_buffer, "A:\\%s", file);
            copy_file_shown(run.message_buffer, run.staging_dir);
        }
    }
}

// Files an earlier run left when it stopped would keep the folder.
void remove_own_staging_folder() {
    for (const InstallDisk& disk : install_disks) {
        for (const char* file : disk.files) {
            if (file == nullptr) break;
            format_text(run.message_buffer, sizeof run.message_buffer, "%s\\%s", run.staging_dir, file);
            sys_delete_file(run.message_buffer);
        }
    }
    sys_remove_dir(run.staging_dir);
}

[[noreturn]] void stop_wrong_system(std::uint8_t major, std::uint8_t minor) {
    sound_error_signal();
    show_message(text_wrong_system, -1, 1);
    std::uint16_t boot_drive = 3;
    sys_query_boot_drive(&boot_drive);
    format_text(run.message_buffer, sizeof run.message_buffer, text_current_system_format, drive_letter(boot_drive),
                major / 10, minor / 10);
    show_message(run.message_buffer, 1, 0);
    end_process(exit_wrong_system);
}

}  // namespace

void run_creation_sequence(int argc, char** argv) {
    // 1. Hard errors come back as return codes.
    sys_disable_error_popups();

    // 2. Usage request.
    if (is_usage_request(argc, argv)) {
        show_usage();
        sys_exit(exit_success);
    }

    // 3. Version check.
    std::uint8_t major = 0, minor = 0;
    sys_query_version(&major, &minor);
    if (major / 10 != 2) stop_wrong_system(major, minor);

    // 4. Boot drive.
    std::uint16_t boot_drive = 3;
    sys_query_boot_drive(&boot_drive);
    run.boot_root[0] = drive_letter(boot_drive);

    // 5. Program directory: the module path up to its last backslash.
    sys_query_module_path(run.program_dir, sizeof run.program_dir - 1);
    run.program_dir[sizeof run.program_dir - 1] = '\0';
    if (char* last = std::strrchr(run.program_dir, '\\'); last != nullptr) *last = '\0';
    choose_staging_dir();

    // 6. Current drive.
    std::uint32_t drive_map = 0;
    sys_query_current_drive(&run.current_drive, &drive_map);

    // 7. and 8. Banner, then the standard streams on the null device.
    draw_banner();
    silence_standard_streams();

    // 9. Options.
    parse_options(argc, argv);

    // 10. Boot-drive test.
    if (target_letter() == boot_letter()) fatal_stop(text_boot_drive_target, exit_boot_drive_target);

    // 11. and 12. Target drive number and kind.
    run.target_drive_number = drive_number(target_letter());
    run.target_removable = static_cast<std::uint16_t>(probe_target_removable(target_letter()));

    // 13. Staging of installation-diskette files.
    if (run.source_given == 0) stage_install_files();

    // 14. Target readiness and the format decision.
    bool format_required = check_target_readiness();

    // 15. Formatting.
    if (format_required) format_target();

    // 16. Boot record.
    install_boot_record();

    // 17. Target directories.
    run.target_system_dir[0] = target_letter();
    run.target_library_dir[0] = target_letter();
    sys_make_dir(run.target_system_dir);
    sys_make_dir(run.target_library_dir);

    // 18. and 19. The installation message, then the profile and code-page
    // files.
    show_message(text_installing_files, 0, 1);
    copy_profile_and_codepage_files();

    // 20. to 25. With the boot drive current, drive-less paths name the
    // running system's files.
    sys_select_drive(drive_number(boot_letter()));
    query_firmware_info();
    copy_boot_and_system_files();
    write_generated_config();
    copy_machine_class_drivers();
    copy_library_set();

    // 26. The starting drive is current again.
    sys_select_drive(run.current_drive);

    // 27. and 28. Completion.
    show_message(text_complete, 0, 1);
    vio_set_cursor(final_cursor_row, 0);

    // 29. Clean-up of the staged install configuration.
    if (run.source_given == 0 && type_basic()) {
        format_text(run.message_buffer, sizeof run.message_buffer, "%s\\CONFIG.SYS", run.staging_dir);
        sys_delete_file(run.message_buffer);
    }
    if (run.source_given == 0 && staging_in_own_folder()) remove_own_staging_folder();

    // 30. The run is complete.
    sys_exit(exit_success);
}
