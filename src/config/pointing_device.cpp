#include "config/pointing_device.h"

#include <string>

#include "config/config_statements.h"
#include "run/run_context.h"
#include "runtime/scan.h"

namespace {

struct PointingDevice {
    const char* name_in_line;  // exact case, anywhere in the line
    const char* driver;        // copied into target_system_dir
    const char* statement;     // "%s" takes the parameters carried over
    bool notes_serial_port;
};

// In the order of the tests: POINTDD wins over a MOUSE.SYS on the same line.
constexpr PointingDevice pointing_devices[] = {
    {"POINTDD", "\\ZAV\\POINTDD.SYS", "\n\nDEVICE=\\ZAV\\POINTDD.SYS", false},
    {"\\MOUSE.SYS", "\\ZAV\\MOUSE.SYS", "\nDEVICE=\\ZAV\\MOUSE.SYS%s", false},
    {"PCLOGIC.SYS", "\\ZAV\\PCLOGIC.SYS", "\nDEVICE=\\ZAV\\PCLOGIC.SYS%s", true},
    {"VISION.SYS", "\\ZAV\\VISION.SYS", "\nDEVICE=\\ZAV\\VISION.SYS%s", true},
};

}  // namespace

std::uint16_t emit_pointing_device_line(const char* line) {
    const std::string text(line);
    for (const PointingDevice& device : pointing_devices) {
        if (!contains(text, device.name_in_line)) continue;
        copy_file_shown(device.driver, run.target_system_dir);
        std::string parameters = scan_text_after_first_word(text.c_str());
        write_config_text(compose(device.statement, parameters) + "\n");
        // The last serial-capable driver's statement decides.
        if (device.notes_serial_port) run.serial_mouse = contains(parameters, "SERIAL=") ? 1 : 0;
        return 1;
    }
    return 0;
}
