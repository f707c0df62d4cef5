/*
 * Copies one file at a time with its source and target on the screen. The plain call ends the run
 * on an error, while the try form hands the code back. A caller holding such a code, or a failed
 * open, ends through the same failure path.
 */
#include "install/copy.h"

#include "console/prompts.h"
#include "console/screen.h"
#include "console/texts.h"
#include "runtime/format.h"

namespace {

// Separate from run.message_buffer because callers pass source in that buffer; formatting the rows
// there would overwrite the path before sys_copy_file reads it.
char display_buffer[256] = "";

void show_copy_rows(const char* source, const char* target_dir) {
    format_text(display_buffer, sizeof display_buffer, text_quoted_format, source);
    show_message(display_buffer, 2, 0);
    show_message(text_copy_arrows, 3, 0);
    format_text(display_buffer, sizeof display_buffer, text_quoted_format, target_dir);
    show_message(display_buffer, 4, 0);
}

// The rows of the failed copy stay on the screen under the failure line.
[[noreturn]] void end_copy_failure(ReturnCode rc) {
    sound_error_signal();
    format_text(display_buffer, sizeof display_buffer, text_copy_failure_format, rc);
    show_message(display_buffer, -1, 0);
    end_process(exit_copy_failure);
}

}  // namespace

ReturnCode try_copy_file_shown(const char* source, const char* target_dir) {
    show_copy_rows(source, target_dir);
    return sys_copy_file(source, target_dir, copy_replace);
}

void copy_file_shown(const char* source, const char* target_dir) {
    ReturnCode rc = try_copy_file_shown(source, target_dir);
    if (rc != rc_ok) end_copy_failure(rc);
}

void stop_copy_failure(const char* source, const char* target_dir, ReturnCode rc) {
    show_copy_rows(source, target_dir);
    end_copy_failure(rc);
}

TextStream* open_text_source(const char* source, const char* target_dir) {
    ReturnCode rc = rc_ok;
    TextStream* stream = text_open(source, "rt", &rc);
    // A null stream with rc still rc_ok is reported as rc_open_failed, so the failure line never
    // shows the success code.
    if (stream == nullptr) stop_copy_failure(source, target_dir, rc == rc_ok ? rc_open_failed : rc);
    return stream;
}
