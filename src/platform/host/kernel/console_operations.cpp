// The keyboard and video services of the platform interface, and the tone.
#include <initializer_list>
#include <string>

#include "platform/host/kernel/trace.h"
#include "platform/host/kernel/fault.h"
#include "platform/host/kernel/signals.h"
#include "platform/host/console/console.h"
#include "platform/host/console/keyboard.h"
#include "platform/host/console/keys.h"
#include "platform/zav.h"

using namespace zavhost;

namespace {

std::string numbers(std::initializer_list<unsigned> values) {
    std::string text;
    for (unsigned v : values) text += " " + std::to_string(v);
    return text;
}

// A faulted call does no work and is traced with the code it returns.
bool faulted(const char* operation, const std::string& line, ReturnCode* code) {
    if (!fault_take(operation, code)) return false;
    trace(line + " " + std::to_string(*code));
    return true;
}

// A call that did its work is traced as its line, a refused one with its code.
ReturnCode traced(const std::string& line, ReturnCode rc) {
    trace(rc == rc_ok ? line : line + " " + std::to_string(rc));
    return rc;
}

}  // namespace

ReturnCode kbd_read_char(KeyEvent* key) {
    end_if_signalled();
    ReturnCode rc = rc_ok;
    if (faulted("key", "key", &rc)) return rc;
    if (key == nullptr) return traced("key", rc_invalid_parameter);
    *key = keyboard::next_key();
    trace(key_trace_text(*key));
    return rc_ok;
}

ReturnCode vio_set_cursor(std::uint16_t row, std::uint16_t column) {
    end_if_signalled();
    std::string line = "cursor" + numbers({row, column});
    ReturnCode rc = rc_ok;
    if (faulted("cursor", line, &rc)) return rc;
    return traced(line, console::set_cursor(row, column) ? rc_ok : rc_invalid_parameter);
}

ReturnCode vio_read_cell(std::uint16_t row, std::uint16_t column, ScreenCell* cell) {
    end_if_signalled();
    if (cell == nullptr || row >= screen_rows || column >= screen_columns) return rc_invalid_parameter;
    *cell = console::read_cell(row, column);
    return rc_ok;
}

ReturnCode vio_scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
                         std::uint16_t lines, const ScreenCell* fill) {
    end_if_signalled();
    std::string line = "scroll" + numbers({top, left, bottom, right, lines});
    ReturnCode rc = rc_ok;
    if (faulted("scroll", line, &rc)) return rc;
    bool done = fill != nullptr && console::scroll_up(top, left, bottom, right, lines, *fill);
    return traced(line, done ? rc_ok : rc_invalid_parameter);
}

ReturnCode sys_beep(std::uint16_t frequency, std::uint16_t duration) {
    end_if_signalled();
    std::string line = "beep" + numbers({frequency, duration});
    ReturnCode rc = rc_ok;
    if (faulted("beep", line, &rc)) return rc;
    console::beep(frequency, duration);
    end_if_signalled();
    trace(line);
    return rc_ok;
}
