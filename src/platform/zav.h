// The ZAV V2 platform interface: the kernel, keyboard and video services the
// program calls. Declarations and records only; a platform (the ZAV host, a
// test platform, a real port) supplies the definitions at link time.
#pragma once

#include <cstddef>
#include <cstdint>

using ReturnCode = std::uint16_t;
using FileHandle = std::uint16_t;

// Return codes in the kernel's numbering.
inline constexpr ReturnCode rc_ok = 0;
inline constexpr ReturnCode rc_invalid_function = 1;
inline constexpr ReturnCode rc_file_not_found = 2;
inline constexpr ReturnCode rc_path_not_found = 3;
inline constexpr ReturnCode rc_too_many_open_files = 4;
inline constexpr ReturnCode rc_access_denied = 5;
inline constexpr ReturnCode rc_invalid_handle = 6;
inline constexpr ReturnCode rc_invalid_drive = 15;
inline constexpr ReturnCode rc_current_directory = 16;
inline constexpr ReturnCode rc_write_protected = 19;
inline constexpr ReturnCode rc_not_ready = 21;
inline constexpr ReturnCode rc_unrecognised_medium = 26;
inline constexpr ReturnCode rc_sector_not_found = 27;
inline constexpr ReturnCode rc_write_fault = 29;
inline constexpr ReturnCode rc_read_fault = 30;
inline constexpr ReturnCode rc_sharing_violation = 32;
inline constexpr ReturnCode rc_invalid_parameter = 87;
inline constexpr ReturnCode rc_open_failed = 110;
inline constexpr ReturnCode rc_buffer_overflow = 111;
inline constexpr ReturnCode rc_disk_full = 112;
inline constexpr ReturnCode rc_invalid_name = 123;
inline constexpr ReturnCode rc_directory_not_empty = 145;
inline constexpr ReturnCode rc_bad_executable = 193;

// Standard handles every process starts with.
inline constexpr FileHandle stdin_handle = 0;
inline constexpr FileHandle stdout_handle = 1;
inline constexpr FileHandle stderr_handle = 2;

// Volume-label record: label text from byte 5, at most 11 characters and a NUL.
struct VolumeLabelRecord {
    std::uint8_t bytes[17];
};
inline constexpr std::size_t volume_label_text_offset = 5;

// Allocation record: total units at bytes 8-11, available units at 12-15,
// unsigned 32-bit, low byte first.
struct AllocationRecord {
    std::uint8_t bytes[18];
};
inline constexpr std::size_t allocation_total_offset = 8;
inline constexpr std::size_t allocation_available_offset = 12;

// Firmware packet: four 16-bit words; word 3 non-zero = advanced firmware.
inline constexpr std::size_t firmware_packet_size = 8;

struct ExecResult {
    std::uint16_t termination_code;
    std::uint16_t result_code;
};

// One key as the keyboard service reports it: a key with a character has a
// non-zero character other than 0xE0; a key without one reports 0 or 0xE0
// and its scan code.
struct KeyEvent {
    std::uint8_t character;
    std::uint8_t scan_code;
};

struct ScreenCell {
    std::uint8_t character;
    std::uint8_t attribute;
};

inline constexpr std::uint16_t screen_rows = 25;
inline constexpr std::uint16_t screen_columns = 80;

// sys_copy_file mode: replace a file of the same name in the target.
inline constexpr std::uint16_t copy_replace = 0x0001;

// File attribute bits.
inline constexpr std::uint16_t attribute_read_only = 0x01;
inline constexpr std::uint16_t attribute_hidden = 0x02;
inline constexpr std::uint16_t attribute_system = 0x04;
inline constexpr std::uint16_t attribute_volume_label = 0x08;
inline constexpr std::uint16_t attribute_directory = 0x10;
inline constexpr std::uint16_t attribute_archive = 0x20;

// Open modes, for devices and files alike (bits combine).
inline constexpr std::uint16_t open_read_only = 0x0000;
inline constexpr std::uint16_t open_write_only = 0x0001;
inline constexpr std::uint16_t open_read_write = 0x0002;
inline constexpr std::uint16_t open_share_deny_all = 0x0010;
inline constexpr std::uint16_t open_share_deny_none = 0x0040;
inline constexpr std::uint16_t open_existing_only = 0x0100;   // fail when missing
inline constexpr std::uint16_t open_create = 0x0200;          // create when missing
inline constexpr std::uint16_t open_truncate = 0x0400;        // empty an existing file
inline constexpr std::uint16_t open_direct_access = 0x8000;   // a whole drive ("A:")

// Device control requests.
inline constexpr std::uint16_t device_category_disk = 0x08;
inline constexpr std::uint16_t disk_request_removable = 0x20;      // fills 1 byte: 0 removable
inline constexpr std::uint16_t device_category_machine = 0x80;
inline constexpr std::uint16_t machine_request_firmware_info = 0x01;  // fills the 8-byte packet
inline constexpr const char* machine_info_device = "MACHINE$";

ReturnCode sys_disable_error_popups();
ReturnCode sys_query_version(std::uint8_t* major, std::uint8_t* minor);
ReturnCode sys_query_boot_drive(std::uint16_t* drive);
ReturnCode sys_query_current_drive(std::uint16_t* drive, std::uint32_t* drive_map);
ReturnCode sys_query_module_path(char* buffer, std::uint16_t size);
ReturnCode sys_select_drive(std::uint16_t drive);

ReturnCode sys_query_volume_label(std::uint16_t drive, VolumeLabelRecord* record);
ReturnCode sys_set_volume_label(std::uint16_t drive, const std::uint8_t* record, std::uint16_t size);
ReturnCode sys_query_allocation(std::uint16_t drive, AllocationRecord* record);

ReturnCode sys_make_dir(const char* path);
ReturnCode sys_remove_dir(const char* path);
ReturnCode sys_delete_file(const char* path);
// A directory target receives the file under its own name.
ReturnCode sys_copy_file(const char* source, const char* target, std::uint16_t mode);
ReturnCode sys_query_file_attributes(const char* path, std::uint16_t* bits);
ReturnCode sys_set_file_attributes(const char* path, std::uint16_t bits);

// Runs the program to its end with the inherited environment and handles.
ReturnCode sys_exec_program(const char* program_path, const char* arg_block, ExecResult* result);

ReturnCode sys_open_device(const char* name, std::uint16_t open_mode, FileHandle* handle);
ReturnCode sys_device_control(FileHandle handle, std::uint16_t category, std::uint16_t function,
                              void* data, std::uint16_t data_size);

// Files on ZAV paths, and the null device "NUL" and the console "CON".
ReturnCode sys_open_file(const char* path, std::uint16_t open_mode, FileHandle* handle);
ReturnCode sys_read(FileHandle handle, void* buffer, std::uint16_t size, std::uint16_t* actual);
ReturnCode sys_write(FileHandle handle, const void* buffer, std::uint16_t size, std::uint16_t* actual);
// Duplicates a handle: a new one into *duplicate, or onto an open handle
// given as *duplicate (closing what it referred to) when new_handle is false.
ReturnCode sys_duplicate_handle(FileHandle handle, FileHandle* duplicate, bool new_handle);
ReturnCode sys_close(FileHandle handle);

ReturnCode sys_beep(std::uint16_t frequency, std::uint16_t duration);
[[noreturn]] void sys_exit(std::uint16_t result_code);

ReturnCode kbd_read_char(KeyEvent* key);

ReturnCode vio_set_cursor(std::uint16_t row, std::uint16_t column);
ReturnCode vio_read_cell(std::uint16_t row, std::uint16_t column, ScreenCell* cell);
// bottom, right and lines of 0xFFFF fill the whole screen with the cell.
ReturnCode vio_scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
                         std::uint16_t lines, const ScreenCell* fill);

// The program's entry point, called by the platform's start-up with the
// arguments as split by it (entry 0 is the module path). Ends through sys_exit.
[[noreturn]] void zav_program_main(int argc, char** argv);
