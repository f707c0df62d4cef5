// A ZAV platform held in memory, for tests: the program's code runs on it
// unchanged. Files live in a map by upper-cased full path, every copy is
// recorded, the console is a grid of cells fed by scripted keys, and the end
// of the process is an exception the test catches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/zav.h"

namespace fake {

// What sys_exit throws: the process ended with this code.
struct FakeExit {
    std::uint16_t code;
};

// What kbd_read_char throws when the test queued no more keys, so that a
// wait can never hang a test.
struct NoKeyLeft {};

struct CopyRecord {
    std::string source;  // as the program passed them
    std::string target;
    ReturnCode rc;
    bool operator==(const CopyRecord&) const = default;
};

void PrintTo(const CopyRecord& copy, std::ostream* os);

struct ExecRecord {
    std::string program;
    std::string arguments;  // the argument text of the block
};

struct BeepRecord {
    std::uint16_t frequency;
    std::uint16_t duration;
    bool operator==(const BeepRecord&) const = default;
};
void PrintTo(const BeepRecord& beep, std::ostream* os);

struct ConsoleWrite {
    std::uint16_t row;  // cursor at the start of the write
    std::uint16_t column;
    std::string text;
};

struct DriveState {
    bool removable = false;
    bool ready = true;
    bool write_protected = false;
    std::string label;
    std::uint32_t total_units = 2880;
    std::uint32_t available_units = 2880;
};

// The answer to one volume label query.
struct LabelAnswer {
    ReturnCode rc;
    std::string text;  // the label, when rc is rc_ok
};

// Transfers succeed up to this offset in the file; then rc.
struct TransferFault {
    std::size_t after_bytes;
    ReturnCode rc;
};

// Failures to report, keyed by normalised path (copies: by source path).
struct Faults {
    std::map<std::string, ReturnCode> open;
    std::map<std::string, TransferFault> read;
    std::map<std::string, TransferFault> write;
    std::map<std::string, ReturnCode> close;
    std::map<std::string, ReturnCode> copy;
    std::map<std::string, ReturnCode> make_dir;
    std::map<std::string, ReturnCode> delete_file;
    std::map<std::string, ReturnCode> open_device;  // by device name as given
    std::map<std::uint16_t, ReturnCode> volume_label;  // by drive number
    ReturnCode device_control = rc_ok;
};

struct State {
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;  // roots are always there
    std::map<std::string, std::uint16_t> attributes;
    std::map<char, DriveState> drives;

    std::uint8_t version_major = 20;
    std::uint8_t version_minor = 45;
    std::uint16_t boot_drive = 3;
    std::uint16_t current_drive = 3;
    std::string module_path = "C:\\TOOLS\\QUARNDEL.EXE";
    std::uint16_t firmware_word3 = 0;
    bool error_popups_disabled = false;

    bool copies_always_succeed = false;  // a missing source is copied as an empty file
    std::uint16_t read_chunk = 0xFFFF;   // the most bytes one sys_read hands out

    std::vector<CopyRecord> copies;
    std::vector<ExecRecord> execs;
    ExecResult exec_result{0, 0};
    ReturnCode exec_rc = rc_ok;
    std::vector<BeepRecord> beeps;
    std::deque<KeyEvent> keys;
    // Set: what kbd_read_char returns once the keys are used up; unset, it
    // throws NoKeyLeft.
    std::optional<ReturnCode> no_key_rc;
    // Answers to the next label queries, before the drives' labels and the
    // faults apply: the medium a drive holds may change between two queries.
    std::deque<LabelAnswer> label_answers;
    std::vector<ConsoleWrite> console_writes;
    std::string null_output;  // what was written to the NUL device
    std::optional<std::uint16_t> exit_code;
    // The label queries, copies, tones and the key, cursor and scroll calls
    // in their order, each as the host's trace writes it: "cursor 21 0".
    std::vector<std::string> events;

    ScreenCell screen[screen_rows][screen_columns];
    std::uint16_t cursor_row = 0;
    std::uint16_t cursor_column = 0;
    ScreenCell last_scroll_fill{0, 0};

    Faults faults;
};

State& state();
// A fresh machine: drive A: removable and empty, drive C: fixed and current
// and the boot drive, the standard handles on the console, a blank screen.
void reset();
// Drops every file, record and handle, so that nothing of a run outlives it.
void release();

// The map key of a ZAV path: upper case, with the current drive when it
// names none, from the root when it is relative.
std::string normalise(const std::string& path);

void put_file(const std::string& path, const std::string& bytes);
bool has_file(const std::string& path);
// The file's bytes; empty when there is none.
std::string file(const std::string& path);
void make_dir(const std::string& path);

// The characters of a screen row, trailing blanks removed.
std::string screen_row(std::uint16_t row);
// All the characters of a screen row.
std::string full_screen_row(std::uint16_t row);
// Characters put straight into the cells, as if something had drawn them.
void put_screen_text(std::uint16_t row, std::uint16_t column, const std::string& text);
// The events of one operation ("cursor", "key", ...), in order.
std::vector<std::string> events_of(const std::string& operation);
// Files, devices and duplicates still open beyond the three standard handles.
std::size_t open_handle_count();

}  // namespace fake
