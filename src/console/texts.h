// The fixed texts of the screen, each once. Box characters are code page 437
// bytes (the same in 850).
#pragma once

#include <cstddef>

// Box characters.
inline constexpr char box_top_left = '\xC9';
// Where char is signed these bytes are negative, '\xCD' being 205 - 256 = -51, so getting 205 back
// needs a cast to unsigned char.
inline constexpr char box_horizontal = '\xCD';
inline constexpr char box_top_right = '\xBB';
inline constexpr char box_vertical = '\xBA';
inline constexpr char box_bottom_left = '\xC8';
inline constexpr char box_bottom_right = '\xBC';

// Usage box and banner.
inline constexpr const char* text_usage_title = "ZAV V2.0 BOOT System Creation Utility";
inline constexpr const char* text_banner_title = "ZAV V2.0 BOOT System Create Utility";
// Four hexadecimal digits make 12 characters with the word and its blank, 13 with the terminator,
// inside show_usage's 16-byte buffer.
inline constexpr const char* text_version_format = "Version %04X";
inline constexpr const char* text_rights_notice = "(C) Quellmoor Data Works 1995 - All Rights Reserved";
inline constexpr const char* text_ownership_notice = "This Utility is the Property of Quellmoor Data Works";
// 68 characters on the screen, as each doubled backslash is one; from column 4 it ends at column
// 71, short of the right border at 77.
inline constexpr const char* text_usage_line =
    "Usage: QUARNDEL <SOURCE=drive:\\path\\>  <TARGET=drive>  <TYPE=GX|VTS>";
// Shown from column 4, it puts the text after the equals sign at 4 + 19 = 23, the column
// show_usage gives the disk structure lines.
inline constexpr const char* text_usage_where = "Where : <SOURCE> = Fully Qualified Path to ZAV V2 Redirected Install";
inline constexpr const char* text_usage_structure = "Disk Structure";
inline constexpr const char* text_usage_disk_0 = "drive:\\path\\DISK_0\\";
inline constexpr const char* text_usage_disk_1 = "drive:\\path\\DISK_1\\";
inline constexpr const char* text_usage_target = "<TARGET> = Target Drive (A .. Z) for Installed BOOT System";
// The second blank before the equals sign makes up for the longer VTS row: both start at column 10
// and their descriptions at 23.
inline constexpr const char* text_usage_type_gx = "<TYPE=GX>  = BOOT System supports GX via a single ZAV WIndow";
inline constexpr const char* text_usage_type_vts = "<TYPE=VTS> = BOOT System supports the ZAV VTS";

// The framed blank row: two blanks, the edge, 73 blanks, the edge, a line end.
inline constexpr char framed_blank_row[] =
    "  \xBA"
    "                                                                         "
    "\xBA\n";
// 2 blanks + edge + 73 blanks + edge + line end + terminator = 79, so a blank lost from the
// literal stops the build.
static_assert(sizeof framed_blank_row == 79);

// The most leading blanks a centred message can need.
inline constexpr char blank_source[] = "                                    ";
// 36 blanks and the terminator; 36 is half of the frame's 73 inner columns, rounded down.
static_assert(sizeof blank_source == 37);

// The copy display's arrow line.
inline constexpr char text_copy_arrows[] = "\x19\x19  \x19\x19";

// Volume labels of the installation diskettes; the disk character of the
// template is at index 5.
inline constexpr char label_install_disk_template[] = "DISK 0";
// D is index 0 and the blank index 4, so 5 is the digit; a reworded template needs this index
// moved with it.
inline constexpr std::size_t label_disk_char_index = 5;
// The wait for a removable target compares the label just read with these two and goes on waiting
// at a match, so an installation diskette is not taken as the target.
inline constexpr const char* label_install_disk_0 = "DISK 0";
inline constexpr const char* label_install_disk_1 = "DISK 1";

// Messages.
inline constexpr const char* text_wrong_system = "QUARNDEL Must be Run on an Active ZAV V2 System";
// stop_wrong_system passes both version bytes divided by 10, so major 10 and minor 30 print as
// 1.3.
inline constexpr const char* text_current_system_format = "Current System on Drive %c is %d.%d";
inline constexpr const char* text_invalid_parameter_format = "Invalid Invocation Parameter \"%s\"";
inline constexpr const char* text_boot_drive_target = "You cannot Install a BOOT System on the Active ZAV Drive";
inline constexpr const char* text_insert_install_disk_format = "Insert ZAV V2 Install Disk %c in Drive A:";
inline constexpr const char* text_then_press_key = "Then press any key to Continue";
inline constexpr const char* text_copying_disk_0 = "Copying Files from Install Disk 0";
inline constexpr const char* text_copying_disk_1 = "Copying Files from Install Disk 1";
inline constexpr const char* text_insert_target_format = "Insert the Target BOOT Disk into Drive %c";
inline constexpr const char* text_press_key = "Press any key to Continue";
inline constexpr const char* text_access_failure_format = "Could not access Drive \"%c\" (RC=%d)";
inline constexpr const char* text_volume_label_format = "VOLUME LABEL: %s";
inline constexpr const char* text_format_warning_format = "***** Warning - Disk %c: is about to be Formatted ******";
inline constexpr const char* text_data_lost = "*** If you continue, Any existing Data will be lost ***";
inline constexpr const char* text_enter_f = "Enter \"F\" to Format";
// The two trailing blanks make this 19 characters like the F line, so both centre to the same
// column.
inline constexpr const char* text_enter_q = "Enter \"Q\" to Quit  ";
inline constexpr const char* text_user_abort = "QUARNDEL Process Aborted By User Request";
inline constexpr const char* text_formatting = "Formatting the Target Drive for FAT";
inline constexpr const char* text_installing_boot_record = "Installing System Boot Record... Please Wait";
inline constexpr const char* text_program_failure_format = "Failure Executing Program (RC=%d/%d)";
inline constexpr const char* text_quoted_format = "\"%s\"";
inline constexpr const char* text_copy_failure_format = "Failure While Copying (RC=%d)";
inline constexpr const char* text_installing_files = "Installing System Files... Please Wait";
inline constexpr const char* text_complete = "ZAV V2 BOOT Disk Creation Complete";
