#include "media/probe.h"

#include "console/prompts.h"
#include "console/screen.h"
#include "console/texts.h"
#include "run/run_context.h"
#include "runtime/volume_label.h"
#include "runtime/format.h"
#include "runtime/scan.h"

namespace {

// Only a label that was just read names the medium: after a failed query the
// buffer still holds an earlier drive's label, which may be an installation
// diskette's even though a blank diskette is in the drive now.
bool holds_install_disk(ReturnCode rc) {
    return rc == rc_ok && (label_equals(volume_label_text, label_install_disk_0) ||
                           label_equals(volume_label_text, label_install_disk_1));
}

[[noreturn]] void stop_access_failure(ReturnCode rc, std::uint16_t exit_code) {
    format_text(run.message_buffer, sizeof run.message_buffer, text_access_failure_format, target_letter(), rc);
    fatal_stop(run.message_buffer, exit_code);
}

std::uint32_t read_u32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Stage A for a removable target: until the drive holds a medium that is no
// installation diskette, or one that cannot be read (27).
ReturnCode wait_for_target_disk(ReturnCode rc) {
    if (rc == rc_ok && !holds_install_disk(rc)) return rc;
    format_text(run.message_buffer, sizeof run.message_buffer, text_insert_target_format, target_letter());
    show_message(run.message_buffer, -1, 1);
    show_message(text_press_key, 1, 0);
    // A key half left from the installation-diskette wait would end this
    // wait before the user could change the diskette.
    drop_kept_key_half();
    do {
        sound_prompt_tone();
        read_key();
        rc = query_volume_label(run.target_drive_number);
    } while (holds_install_disk(rc) || (rc != rc_ok && rc != rc_sector_not_found));
    return rc;
}

// Stage D: the warning over a volume that may hold data, and the user's
// choice. Returns only for "F".
void warn_and_ask_format(const char* label) {
    format_text(run.message_buffer, sizeof run.message_buffer, text_volume_label_format, label);
    show_message(run.message_buffer, -2, 1);
    format_text(run.message_buffer, sizeof run.message_buffer, text_format_warning_format, target_letter());
    show_message(run.message_buffer, 0, 0);
    show_message(text_data_lost, 1, 0);
    show_message(text_enter_f, 3, 0);
    show_message(text_enter_q, 5, 0);

    // A key half left from the insertion wait was pressed before the
    // question stood on the screen.
    drop_kept_key_half();
    for (;;) {
        int key = read_key();
        if (key_is_first_half(key)) {
            read_key();
        } else if (key == 'Q' || key == 'q') {
            fatal_stop(text_user_abort, exit_user_abort);
        } else if (key == 'F' || key == 'f') {
            return;
        }
        sound_prompt_tone();
    }
}

// A medium that the system cannot read, or whose format it does not know,
// goes to formatting. On a fixed disk it may still hold another system's
// data, so the user is asked first.
bool format_unusable_medium() {
    if (run.target_removable == 0) warn_and_ask_format("");
    return true;
}

}  // namespace

int probe_target_removable(char letter) {
    char device_name[] = "A:";
    device_name[0] = letter;
    FileHandle handle = 0;
    ReturnCode rc = sys_open_device(
        device_name, open_read_only | open_share_deny_all | open_existing_only | open_direct_access, &handle);
    // Only the insertion wait of a removable target copes with a drive that
    // is not ready, so such a drive counts as removable.
    if (rc == rc_not_ready) return 1;
    if (rc != rc_ok) stop_access_failure(rc, exit_drive_open_failure);
    std::uint8_t fixed = 0;
    sys_device_control(handle, device_category_disk, disk_request_removable, &fixed, sizeof fixed);
    sys_close(handle);
    return fixed == 0 ? 1 : 0;
}

bool check_target_readiness() {
    ReturnCode rc = query_volume_label(run.target_drive_number);
    if (run.target_removable != 0) rc = wait_for_target_disk(rc);

    if (rc != rc_ok && rc != rc_sector_not_found) stop_access_failure(rc, exit_label_query_failure);
    if (rc == rc_sector_not_found) return format_unusable_medium();

    run.probe_dir[0] = target_letter();
    rc = sys_make_dir(run.probe_dir);
    if (rc == rc_unrecognised_medium) return format_unusable_medium();
    if (rc != rc_ok) stop_access_failure(rc, exit_write_probe_failure);
    sys_remove_dir(run.probe_dir);

    // Figures that could not be read prove nothing: the volume may hold the
    // user's files, so only a volume shown to be empty is used unasked.
    AllocationRecord allocation{};
    if (sys_query_allocation(run.target_drive_number, &allocation) == rc_ok &&
        read_u32(allocation.bytes + allocation_total_offset) == read_u32(allocation.bytes + allocation_available_offset))
        return false;
    warn_and_ask_format(volume_label_text);
    return true;
}
