#include "config/running_filter.h"

#include <string>
#include <vector>

#include "config/config_statements.h"
#include "config/pointing_device.h"
#include "run/run_context.h"
#include "runtime/scan.h"

namespace {

// On the boot drive, which is current while the configuration is written.
constexpr const char* running_config_path = "\\CONFIG.SYS";

// Display, keyboard, country and code page: only the value survives.
constexpr ValueRule value_rules[] = {
    {"DEVINFO=SCR", 12, ValueScan::to_comma, "DEVINFO=SCR,%s,\\ZAV\\VIOTBL.DCP", nullptr},
    {"DEVINFO=KBD", 12, ValueScan::to_comma, "DEVINFO=KBD,%s,\\ZAV\\KEYBOARD.DCP", nullptr},
    {"COUNTRY=", 8, ValueScan::to_comma, "COUNTRY=%s,\\COUNTRY.SYS", nullptr},
    {"CODEPAGE=", 9, ValueScan::word, "CODEPAGE=%s", nullptr},
};

// Lines carried as read, followed by one more line end.
constexpr const char* video_devices_keyword = "SET VIDEO_DEVICES";
constexpr const char* video_handler_keyword = "SET VIO_";

// The file system is always rebuilt with a small cache; nothing of the line is kept.
void apply_file_system_rule(const std::string& line) {
    if (!contains(line, "HPFS.IFS")) return;
    copy_file_shown("\\ZAV\\HPFS.IFS", run.target_system_dir);
    if (type_graphical()) copy_file_shown("\\ZAV\\DLL\\UHPFS.DLL", run.target_library_dir);
    write_config_text("\nIFS=\\ZAV\\HPFS.IFS /CACHE:64\n");
}

bool apply_base_device_rule(const std::string& line) {
    if (!begins_with_nocase(line.c_str(), "BASEDEV=") || begins_with_nocase(line.c_str() + 8, "PRINT")) return false;
    std::size_t end = line.find_first_of(" \n", 8);
    std::string name = line.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    // A statement that names no file has nothing to carry.
    if (name.empty()) return true;
    copy_file_shown(compose("\\ZAV\\%s", name).c_str(), run.target_system_dir);
    write_config_text(compose("BASEDEV=%s\n", name));
    return true;
}

void write_carried_line(const std::string& line) { write_config_text(line + "\n"); }

void apply_video_handler_rule(const std::string& line) {
    write_carried_line(line);
    // The first library is copied even when the list names none, which ends
    // the run at a clear copy failure.
    std::vector<std::string> names = scan_video_handler_names(line.c_str());
    for (const std::string& name : names)
        copy_file_shown(compose("\\ZAV\\DLL\\%s.DLL", name).c_str(), run.target_library_dir);
    if (contains(line, "BVHYRK")) {
        write_config_text("DEVICE=\\ZAV\\YRKRING0.SYS\n");
        copy_file_shown("\\ZAV\\YRKRING0.SYS", run.target_system_dir);
        copy_file_shown("\\ZAV\\YRK.RC", run.target_system_dir);
    }
}

void apply_line_rules(const std::string& line) {
    apply_file_system_rule(line);
    if (apply_base_device_rule(line)) return;
    if (type_basic()) return;
    if (emit_pointing_device_line(line.c_str()) == 1) return;
    if (apply_value_rules(value_rules, line)) return;
    if (begins_with_nocase(line.c_str(), video_devices_keyword))
        write_carried_line(line);
    else if (begins_with_nocase(line.c_str(), video_handler_keyword))
        apply_video_handler_rule(line);
}

}  // namespace

void filter_running_config() {
    TextStream* source = open_config_source(running_config_path);
    while (read_config_line(source)) apply_line_rules(std::string(run.message_buffer));
    close_config_source(source, running_config_path);
}
