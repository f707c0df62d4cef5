/*
 * Keeps the last volume label read in one shared buffer, cut to 11 characters, and compares labels
 * without regard to case.
 */
#include "runtime/volume_label.h"

#include "runtime/scan.h"

char volume_label_text[12] = "";

ReturnCode query_volume_label(std::uint16_t drive) {
    VolumeLabelRecord record{};
    ReturnCode rc = sys_query_volume_label(drive, &record);
    if (rc != rc_ok) return rc;
    std::size_t n = 0;
    const std::size_t most = sizeof volume_label_text - 1;
    while (n < most && volume_label_text_offset + n < sizeof record.bytes &&
           record.bytes[volume_label_text_offset + n] != 0) {
        volume_label_text[n] = static_cast<char>(record.bytes[volume_label_text_offset + n]);
        ++n;
    }
    volume_label_text[n] = '\0';
    return rc;
}

bool label_equals(const char* label, const char* wanted) {
    for (; *label != '\0' && *wanted != '\0'; ++label, ++wanted)
        if (upper_letter(*label) != upper_letter(*wanted)) return false;
    // One label has ended here; they are equal if the other has too. "DISK" against "DISK1"
    // compares the terminator with '1' and fails.
    return *label == *wanted;
}
