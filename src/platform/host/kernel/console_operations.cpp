// The keyboard and video services of the platform interface, and the tone.
#include <initializer_list>
#include <string>

#include "platform/host/kernel/call_frame.h"
#include "platform/host/services/signals.h"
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

}  // namespace

// The console's services take a pending signal before they start: the
// screen and the keys are where a run is waiting when Ctrl-C comes.
ReturnCode kbd_read_char(KeyEvent* key) {
    return run_call(
        {"key", true, true},
        [&] {
            if (key == nullptr) return rc_invalid_parameter;
            *key = keyboard::next_key();
            return rc_ok;
        },
        [&](ReturnCode rc) { return rc == rc_ok ? key_trace_text(*key) : words_then_failure("key", rc); });
}

ReturnCode vio_set_cursor(std::uint16_t row, std::uint16_t column) {
    return run_call(
        {"cursor", true, true}, [&] { return console::set_cursor(row, column) ? rc_ok : rc_invalid_parameter; },
        [&](ReturnCode rc) { return words_then_failure("cursor" + numbers({row, column}), rc); });
}

ReturnCode vio_read_cell(std::uint16_t row, std::uint16_t column, ScreenCell* cell) {
    end_if_signalled();
    if (cell == nullptr || row >= screen_rows || column >= screen_columns) return rc_invalid_parameter;
    *cell = console::read_cell(row, column);
    return rc_ok;
}

ReturnCode vio_scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
                         std::uint16_t lines, const ScreenCell* fill) {
    return run_call(
        {"scroll", true, true},
        [&] {
            bool done = fill != nullptr && console::scroll_up(top, left, bottom, right, lines, *fill);
            return done ? rc_ok : rc_invalid_parameter;
        },
        [&](ReturnCode rc) { return words_then_failure("scroll" + numbers({top, left, bottom, right, lines}), rc); });
}

ReturnCode sys_beep(std::uint16_t frequency, std::uint16_t duration) {
    return run_call(
        {"beep", true, true},
        [&] {
            console::beep(frequency, duration);
            // A signal during the tone ends the run before its trace line.
            end_if_signalled();
            return rc_ok;
        },
        [&](ReturnCode rc) { return words_then_failure("beep" + numbers({frequency, duration}), rc); });
}
