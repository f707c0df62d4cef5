/*
 * Formats the target drive and puts the boot record on it by starting other programs. The drive
 * letters are patched into fixed argument blocks, which run_program passes on; it comes back only
 * after a clean result, so the code after each call may count on success. Paths, drive and message
 * buffer come from the shared run context.
 */
#include "media/programs.h"

#include <cstring>

#include "console/prompts.h"
#include "console/screen.h"
#include "console/texts.h"
#include "run/run_context.h"
#include "runtime/command.h"
#include "runtime/format.h"

// The name and its NUL fill bytes 0 to 10, which puts the drive letter at 11; a longer name would
// move formatter_target_index. The written NUL and the literal's own form the closing pair.
char formatter_arg_block[41] = "FORMAT.COM\0A: /FS:FAT /ONCE /V:QUARNDEL\0";
char installer_arg_block[20] = "KELPWARD.COM\0A: C:\0";

namespace {

// Kept from one program run to the next: when a start fails, the result
// code shown is the last program's, which is 0, for any other ends the run.
ExecResult program_result{0, 0};

char installer_path[256] = "";

const std::uint8_t empty_volume_label[2] = {0, 0};

[[noreturn]] void stop_program_failure(ReturnCode start_rc, std::uint16_t result_code, const char* program_path) {
    sound_error_signal();
    format_text(run.message_buffer, sizeof run.message_buffer, text_program_failure_format, start_rc, result_code);
    show_message(run.message_buffer, -1, 1);
    // Reuses the buffer, so the codes must be shown before this overwrites them.
    format_text(run.message_buffer, sizeof run.message_buffer, text_quoted_format, program_path);
    show_message(run.message_buffer, 1, 0);
    end_process(exit_program_failure);
}

}  // namespace

void run_program(const char* arg_block, const char* program_path) {
    ReturnCode rc = sys_exec_program(program_path, arg_block, &program_result);
    if (rc == rc_ok && program_result.result_code == 0) return;
    stop_program_failure(rc, program_result.result_code, program_path);
}

void format_target() {
    show_message(text_formatting, 0, 1);
    if (run.target_removable != 0) {
        formatter_arg_block[formatter_target_index] = target_letter();
        run_program(formatter_arg_block, "FORMAT.COM");
        return;
    }
    sys_set_volume_label(run.target_drive_number, empty_volume_label, sizeof empty_volume_label);
    // The pipe feeds Y to the formatter's input and needs a command interpreter, hence
    // run_command.
    format_text(run.message_buffer, sizeof run.message_buffer, "ECHO Y | FORMAT %c: /FS:FAT /V:QUARNDEL",
                target_letter());
    run_command(run.message_buffer);
}

void install_boot_record() {
    show_message(text_installing_boot_record, 0, 1);
    installer_arg_block[installer_target_index] = target_letter();
    installer_arg_block[installer_boot_index] = boot_letter();

    // The options leave room for this backslash.
    std::size_t n = std::strlen(run.source_path);
    // Testing n == 0 first keeps n - 1 from wrapping. "A:" becomes "A:\".
    if ((n == 0 || run.source_path[n - 1] != '\\') && n + 1 < sizeof run.source_path) {
        run.source_path[n] = '\\';
        run.source_path[n + 1] = '\0';
    }

    // source_path already ends in its backslash; staging_dir gets one from the format.
    bool fitted = run.source_given != 0
                      ? format_text(installer_path, sizeof installer_path, "%sDISK_0\\KELPWARD.COM", run.source_path)
                      : format_text(installer_path, sizeof installer_path, "%s\\KELPWARD.COM", run.staging_dir);
    // A cut path would name another file: such a program cannot be started.
    if (!fitted) stop_program_failure(rc_buffer_overflow, 0, installer_path);

    run_program(installer_arg_block, installer_path);
    // Only the staged copy is deleted, never the one on the source.
    if (run.source_given == 0) sys_delete_file(installer_path);
}
