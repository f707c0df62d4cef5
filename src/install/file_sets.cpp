#include "install/file_sets.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "run/run_context.h"
#include "install/copy.h"
#include "install/library_set.h"
#include "platform/zav.h"
#include "runtime/format.h"
#include "runtime/text_stream.h"

namespace {

enum PathBase { base_program_dir, base_staging_dir, base_boot_root, base_source_path };

enum FileCondition {
    when_graphical,
    when_basic_with_source,
    when_basic_without_source,
    when_basic_fixed_target,
};

struct ProfileRow {
    const char* format;
    PathBase base;
    FileCondition condition;
    bool delete_staged_source;
};

// Rows 7 and 8 take the copies staged from installation diskette 1. The
// last row gives a fixed basic target the screen table that its
// configuration's display statement names.
const ProfileRow profile_and_codepage_files[] = {
    {"%s\\QDL_USER.INI", base_program_dir, when_graphical, false},
    {"%s\\QDL_SYS.INI", base_program_dir, when_graphical, false},
    {"%sZAV\\KEYBOARD.DCP", base_boot_root, when_graphical, false},
    {"%sZAV\\VIOTBL.DCP", base_boot_root, when_graphical, false},
    {"%sDISK_1\\KEYBOARD.DCP", base_source_path, when_basic_with_source, false},
    {"%sDISK_1\\VTBL850.DCP", base_source_path, when_basic_with_source, false},
    {"%s\\KEYBOARD.DCP", base_staging_dir, when_basic_without_source, true},
    {"%s\\VTBL850.DCP", base_staging_dir, when_basic_without_source, true},
    {"%sZAV\\VIOTBL.DCP", base_boot_root, when_basic_fixed_target, false},
};

enum Destination { to_target_root, to_target_system_dir };

struct SystemFileRow {
    const char* source;
    Destination destination;
    bool graphical_only;
};

const SystemFileRow system_files[] = {
    {"\\ZAV\\SYSTEM\\COUNTRY.SYS", to_target_root, false},
    {"\\ZAV\\CMD.EXE", to_target_system_dir, false},
    {"\\ZAV\\CHKDSK.COM", to_target_system_dir, true},
    {"\\ZAV\\SYSTEM\\MRV001.MSG", to_target_system_dir, true},
    {"\\ZAV\\GXSHELL.EXE", to_target_system_dir, true},
    {"\\ZAV\\GXDD.SYS", to_target_system_dir, true},
};

const char* const boot_files[] = {"\\ZAVLDR", "\\ZAVLDR.MSG", "\\ZAVKRNL"};
inline constexpr std::size_t boot_file_count = sizeof boot_files / sizeof boot_files[0];

const char* const firmware_list_file = "\\ZAV\\KRELM.SYS";
// At most 254 characters a read; a longer line comes in pieces.
inline constexpr std::size_t list_line_limit = 255;
const char* const basic_firmware_drivers[] = {"\\ZAV\\CLOCK01.SYS", "\\ZAV\\KBD01.SYS", "\\ZAV\\SCREEN01.SYS"};
const char* const advanced_firmware_drivers[] = {"\\ZAV\\CLOCK02.SYS", "\\ZAV\\KBD02.SYS", "\\ZAV\\SCREEN02.SYS"};

bool library_wanted(LibraryGroup group) {
    switch (group) {
        case library_common: return true;
        case library_video_removable: return type_basic() && run.target_removable != 0;
        case library_video_fixed: return type_basic() && run.target_removable == 0;
        case library_graphical: return type_graphical();
        case library_vts: return type_vts();
    }
    return false;
}

std::uint8_t firmware_info_packet[firmware_packet_size] = {};

bool condition_holds(FileCondition condition) {
    switch (condition) {
        case when_graphical: return type_graphical();
        case when_basic_with_source: return type_basic() && run.source_given != 0;
        case when_basic_without_source: return type_basic() && run.source_given == 0;
        case when_basic_fixed_target: return type_basic() && run.target_removable == 0;
    }
    return false;
}

const char* base_text(PathBase base) {
    switch (base) {
        case base_program_dir: return run.program_dir;
        case base_staging_dir: return run.staging_dir;
        case base_boot_root: return run.boot_root;
        case base_source_path: return run.source_path;
    }
    return "";
}

const char* destination_dir(Destination destination) {
    return destination == to_target_root ? run.target_root : run.target_system_dir;
}

// The first word of a list line: blanks before it skipped, ended by a blank
// or the line end.
struct WordScan {
    std::string word;
    bool ended = false;
};

void scan_first_word(WordScan& scan, const char* piece) {
    for (const char* p = piece; *p != '\0' && !scan.ended; ++p) {
        bool separator = *p == ' ' || *p == '\n';
        if (separator && !scan.word.empty())
            scan.ended = true;
        else if (!separator)
            scan.word += *p;
    }
}

void copy_listed_file(const std::string& name) {
    if (!name.empty()) copy_file_shown(("\\ZAV\\" + name).c_str(), run.target_system_dir);
}

void copy_listed_firmware_files() {
    TextStream* list = open_text_source(firmware_list_file, run.target_system_dir);

    // A line is taken whole, however long: its rest never names a file of
    // its own, and a long name is passed on uncut.
    WordScan scan;
    while (text_read_line(list, run.message_buffer, list_line_limit)) {
        scan_first_word(scan, run.message_buffer);
        std::size_t n = std::strlen(run.message_buffer);
        if (n == 0 || run.message_buffer[n - 1] != '\n') continue;
        copy_listed_file(scan.word);
        scan = WordScan{};
    }
    // A read that fails part way would leave the rest of the listed drivers
    // off the target while the run went on as if the list had ended.
    ReturnCode read_rc = text_status(list);
    // The last line need not end with a line end.
    if (read_rc == rc_ok) copy_listed_file(scan.word);
    text_close(list);
    if (read_rc != rc_ok) stop_copy_failure(firmware_list_file, run.target_system_dir, read_rc);
}

}  // namespace

void copy_profile_and_codepage_files() {
    for (const ProfileRow& row : profile_and_codepage_files) {
        if (!condition_holds(row.condition)) continue;
        const char* base = base_text(row.base);
        // A cut path would name another file.
        if (!format_text(run.message_buffer, sizeof run.message_buffer, row.format, base))
            stop_copy_failure(run.message_buffer, run.target_system_dir, rc_buffer_overflow);
        copy_file_shown(run.message_buffer, run.target_system_dir);
        if (row.delete_staged_source) sys_delete_file(run.message_buffer);
    }
}

void query_firmware_info() {
    FileHandle handle = 0;
    if (sys_open_device(machine_info_device, open_read_write | open_share_deny_none | open_existing_only, &handle) ==
        rc_ok) {
        sys_device_control(handle, device_category_machine, machine_request_firmware_info, firmware_info_packet,
                           sizeof firmware_info_packet);
        sys_close(handle);
    }
    std::uint16_t word3 = static_cast<std::uint16_t>(firmware_info_packet[6] | firmware_info_packet[7] << 8);
    run.advanced_firmware = word3 != 0 ? 1 : 0;
}

void copy_boot_and_system_files() {
    // The boot files are copied with no attribute bits set and then get back
    // exactly what they had: the running system must still start from them.
    std::uint16_t attributes[boot_file_count] = {};
    bool known[boot_file_count] = {};
    for (std::size_t i = 0; i < boot_file_count; ++i) {
        known[i] = sys_query_file_attributes(boot_files[i], &attributes[i]) == rc_ok;
        if (known[i]) sys_set_file_attributes(boot_files[i], 0);
    }
    ReturnCode rc = rc_ok;
    std::size_t failed = 0;
    for (; failed < boot_file_count; ++failed) {
        rc = try_copy_file_shown(boot_files[failed], run.target_root);
        if (rc != rc_ok) break;
    }
    // Every file is put back that can be; one that cannot ends the run, so
    // that the running system is never left changed without a word.
    std::size_t unrestored = boot_file_count;
    ReturnCode restore_rc = rc_ok;
    for (std::size_t i = 0; i < boot_file_count; ++i) {
        if (!known[i]) continue;
        ReturnCode set = sys_set_file_attributes(boot_files[i], attributes[i]);
        if (set != rc_ok && unrestored == boot_file_count) {
            unrestored = i;
            restore_rc = set;
        }
    }
    if (unrestored < boot_file_count) stop_copy_failure(boot_files[unrestored], run.target_root, restore_rc);
    if (rc != rc_ok) stop_copy_failure(boot_files[failed], run.target_root, rc);

    for (const SystemFileRow& row : system_files) {
        if (row.graphical_only && !type_graphical()) continue;
        copy_file_shown(row.source, destination_dir(row.destination));
    }
}

void copy_machine_class_drivers() {
    if (run.advanced_firmware != 0) {
        copy_file_shown(firmware_list_file, run.target_system_dir);
        copy_listed_firmware_files();
        for (const char* driver : advanced_firmware_drivers) copy_file_shown(driver, run.target_system_dir);
    } else {
        for (const char* driver : basic_firmware_drivers) copy_file_shown(driver, run.target_system_dir);
    }
}

void copy_library_set() {
    char source[64];
    for (std::size_t i = 0; i < library_set_size; ++i) {
        if (!library_wanted(library_set[i].group)) continue;
        format_text(source, sizeof source, "\\ZAV\\DLL\\%s", library_set[i].name);
        copy_file_shown(source, run.target_library_dir);
    }
}
