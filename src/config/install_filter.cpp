#include "config/install_filter.h"

#include <string>

#include "config/config_statements.h"
#include "run/run_context.h"

namespace {

// A fixed target gets the screen table that the boot drive's \ZAV\VIOTBL.DCP
// puts into target_system_dir.
constexpr ValueRule install_rules[] = {
    {"DEVINFO=SCR", 12, ValueScan::to_comma, "DEVINFO=SCR,%s,\\ZAV\\VTBL850.DCP", "DEVINFO=SCR,%s,\\ZAV\\VIOTBL.DCP"},
    {"DEVINFO=KBD", 12, ValueScan::to_comma, "DEVINFO=KBD,%s,\\ZAV\\KEYBOARD.DCP", nullptr},
    {"COUNTRY=", 8, ValueScan::to_comma, "COUNTRY=%s,\\COUNTRY.SYS", nullptr},
    {"CODEPAGE=", 9, ValueScan::word, "CODEPAGE=%s", nullptr},
};

// The installation tree's file, or the copy staged from the "DISK 1"
// diskette into the run's staging folder.
std::string install_config_path() {
    if (run.source_given != 0) return compose("%sDISK_1\\CONFIG.SYS", run.source_path);
    return compose("%s\\CONFIG.SYS", run.staging_dir);
}

}  // namespace

void filter_install_config() {
    std::string path = install_config_path();
    TextStream* source = open_config_source(path.c_str());
    while (read_config_line(source)) apply_value_rules(install_rules, std::string(run.message_buffer));
    close_config_source(source, path.c_str());
}
