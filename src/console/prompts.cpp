#include "console/prompts.h"

#include "console/screen.h"
#include "console/texts.h"
#include "run/run_context.h"
#include "runtime/volume_label.h"
#include "platform/zav.h"
#include "runtime/format.h"
#include "runtime/text_stream.h"

namespace {

bool scan_code_kept = false;
std::uint8_t kept_scan_code = 0;

}  // namespace

void sound_error_signal() {
    sys_beep(200, 100);
    sys_beep(1000, 100);
}

void sound_prompt_tone() { sys_beep(1000, 100); }

bool key_is_first_half(int key) { return key == 0x00 || key == 0xE0; }

int read_key() {
    if (scan_code_kept) {
        scan_code_kept = false;
        return kept_scan_code;
    }
    KeyEvent key{0, 0};
    if (kbd_read_char(&key) != rc_ok) return key_error;
    if (key_is_first_half(key.character)) {
        kept_scan_code = key.scan_code;
        scan_code_kept = true;
    }
    return key.character;
}

void drop_kept_key_half() { scan_code_kept = false; }

void end_process(std::uint16_t exit_code) {
    vio_set_cursor(final_cursor_row, 0);
    // A stop leaves each file as far as the run had written it, the bytes
    // a stream still holds included.
    text_close_all();
    sys_exit(exit_code);
}

void fatal_stop(const char* text, std::uint16_t exit_code) {
    sound_error_signal();
    show_message(text, 0, 1);
    end_process(exit_code);
}

void wait_for_install_disk(char disk_char) {
    char wanted[sizeof label_install_disk_template];
    copy_text(wanted, sizeof wanted, label_install_disk_template);
    wanted[label_disk_char_index] = disk_char;

    format_text(run.message_buffer, sizeof run.message_buffer, text_insert_install_disk_format, disk_char);
    show_message(run.message_buffer, -1, 1);
    show_message(text_then_press_key, 1, 0);
    // The second half of a key that ended an earlier wait was pressed before
    // this prompt stood on the screen: it must not pass the prompt unseen.
    drop_kept_key_half();
    for (;;) {
        sound_prompt_tone();
        read_key();
        // A failed query leaves the text as it was, which is never the
        // wanted label at this point of the run.
        query_volume_label(1);
        if (label_equals(volume_label_text, wanted)) return;
    }
}
