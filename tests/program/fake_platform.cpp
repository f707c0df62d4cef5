/*
 * Answers the platform calls in-process from one shared record, so that tests can script input and
 * inspect output. Written bytes go through a handle table to the screen cells, to the null
 * device's text or nowhere, while keys and scripted labels are taken from the front of their
 * queues. Calls worth checking append a line to events, which events_of filters by operation; many
 * others return a fixed answer. All of this state is global, so reset must run before each test.
 */
#include "fake_platform.h"

#include <cstring>

#include "console/prompts.h"
#include "driver/run_context.h"
#include "media/probe.h"

namespace fake {

Platform platform;

namespace {

// A write to a to_nothing handle still succeeds and reports its full size; the bytes are just
// dropped.
enum Target { to_screen, to_null, to_nothing };
std::map<FileHandle, Target> handles;
FileHandle next_handle = 10;

// CR and LF act separately: CR returns to column 0, LF goes down one row and keeps the column.
// Other bytes replace the character of a cell and keep its attribute.
void put_byte(std::uint8_t b) {
    if (b == '\r') {
        platform.cursor_column = 0;
        return;
    }
    if (b == '\n') {
        // On the last row LF stays put; nothing scrolls, so later text overwrites that row.
        if (platform.cursor_row + 1 < screen_rows) ++platform.cursor_row;
        return;
    }
    // The column may rest one past the right edge, and vio_set_cursor accepts any position, so
    // both bounds are checked here. Surplus text is dropped, not wrapped.
    if (platform.cursor_row < screen_rows && platform.cursor_column < screen_columns)
        platform.cells[platform.cursor_row][platform.cursor_column].character = b;
    if (platform.cursor_column < screen_columns) ++platform.cursor_column;
}

}  // namespace

void reset() {
    platform = Platform{};
    for (auto& r : platform.cells)
        for (auto& c : r) c = ScreenCell{' ', 0x07};
    handles = {{stdin_handle, to_nothing}, {stdout_handle, to_screen}, {stderr_handle, to_screen}};
    // Restarting at 10 gives each test the same handle numbers, clear of the standard handles and
    // of 9, used below.
    next_handle = 10;
    run = RunContext{};
    // Module state outlives a test when several run in one process: a stdout
    // that show_message restores must still reach the screen.
    handles[9] = to_screen;
    run.saved_stdout = 9;
    volume_label_text[0] = '\0';
    drop_kept_key_half();
}

// r is not checked and must be below screen_rows.
std::string row(int r) {
    std::string text;
    for (const auto& c : platform.cells[r]) text += static_cast<char>(c.character);
    return text;
}

// Writes straight into the cells: cursor, attributes and handles play no part, and text beyond the
// right edge is cut.
void put_text(int r, int c, const std::string& text) {
    for (std::size_t i = 0; i < text.size() && c + i < screen_columns; ++i)
        platform.cells[r][c + i].character = static_cast<std::uint8_t>(text[i]);
}

std::vector<std::string> events_of(const std::string& operation) {
    std::vector<std::string> found;
    // The added space makes the whole first word match, and rfind from position 0 looks at the
    // start of the event only.
    for (const auto& e : platform.events)
        if (e.rfind(operation + " ", 0) == 0) found.push_back(e);
    return found;
}

}  // namespace fake

using fake::platform;

ReturnCode sys_disable_error_popups() { return rc_ok; }
ReturnCode sys_query_version(std::uint8_t* major, std::uint8_t* minor) {
    *major = 20;
    *minor = 45;
    return rc_ok;
}
ReturnCode sys_query_boot_drive(std::uint16_t* drive) {
    *drive = 3;
    return rc_ok;
}
ReturnCode sys_query_current_drive(std::uint16_t* drive, std::uint32_t* drive_map) {
    *drive = 3;
    *drive_map = 0;
    return rc_ok;
}
ReturnCode sys_query_module_path(char* buffer, std::uint16_t size) {
    // The path has 21 characters, so size must be at least 22 for the terminator to fit.
    std::strncpy(buffer, "C:\\TOOLS\\QUARNDEL.EXE", size);
    return rc_ok;
}
ReturnCode sys_select_drive(std::uint16_t) { return rc_ok; }

ReturnCode sys_query_volume_label(std::uint16_t drive, VolumeLabelRecord* record) {
    // Recorded before the outcome is known, so failed queries count too.
    platform.events.push_back("label " + std::to_string(drive));
    std::memset(record->bytes, 0, sizeof record->bytes);
    // Scripted answers come first, one used up per query, then a failing code for the drive, then
    // its label. The zeroed record ends the text and is all that a failure delivers.
    if (!platform.label_script.empty()) {
        auto [rc, label] = platform.label_script.front();
        platform.label_script.pop_front();
        if (rc == rc_ok) std::memcpy(record->bytes + volume_label_text_offset, label.data(), label.size());
        return rc;
    }
    if (auto failing = platform.label_codes.find(drive); failing != platform.label_codes.end()) return failing->second;
    // A drive without an entry reads as an empty label with rc_ok. Longer labels are cut to 11
    // bytes, the length of a FAT label.
    std::string label = platform.labels[drive];
    std::memcpy(record->bytes + volume_label_text_offset, label.data(), label.size() < 11 ? label.size() : 11);
    return rc_ok;
}
ReturnCode sys_set_volume_label(std::uint16_t, const std::uint8_t*, std::uint16_t) { return rc_ok; }
ReturnCode sys_query_allocation(std::uint16_t, AllocationRecord* record) {
    std::memset(record->bytes, 0, sizeof record->bytes);
    return rc_ok;
}
ReturnCode sys_make_dir(const char*) { return rc_ok; }
ReturnCode sys_remove_dir(const char*) { return rc_ok; }
ReturnCode sys_delete_file(const char*) { return rc_ok; }
// Nothing is copied; the event is the only trace.
ReturnCode sys_copy_file(const char* source, const char* target, std::uint16_t) {
    platform.events.push_back(std::string("copy ") + source + " " + target);
    return rc_ok;
}
ReturnCode sys_query_file_attributes(const char*, std::uint16_t* bits) {
    *bits = 0;
    return rc_ok;
}
ReturnCode sys_set_file_attributes(const char*, std::uint16_t) { return rc_ok; }
ReturnCode sys_exec_program(const char*, const char*, ExecResult* result) {
    *result = ExecResult{0, 0};
    return rc_ok;
}
ReturnCode sys_open_device(const char*, std::uint16_t, FileHandle*) { return rc_not_ready; }
ReturnCode sys_device_control(FileHandle, std::uint16_t, std::uint16_t, void*, std::uint16_t) {
    return rc_invalid_handle;
}

ReturnCode sys_open_file(const char* path, std::uint16_t, FileHandle* handle) {
    // The null device is the only path that opens, and its name must be in capitals.
    if (std::strcmp(path, "NUL") != 0) return rc_file_not_found;
    *handle = fake::next_handle++;
    fake::handles[*handle] = fake::to_null;
    return rc_ok;
}
ReturnCode sys_read(FileHandle, void*, std::uint16_t, std::uint16_t* actual) {
    *actual = 0;
    return rc_ok;
}
ReturnCode sys_write(FileHandle handle, const void* buffer, std::uint16_t size, std::uint16_t* actual) {
    auto found = fake::handles.find(handle);
    if (found == fake::handles.end()) return rc_invalid_handle;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (found->second == fake::to_screen)
        for (std::uint16_t i = 0; i < size; ++i) fake::put_byte(bytes[i]);
    else if (found->second == fake::to_null)
        platform.null_output.append(reinterpret_cast<const char*>(bytes), size);
    *actual = size;
    return rc_ok;
}
// With new_handle false, *duplicate is an input: that existing number is redirected. The target is
// copied at this moment, so a saved stdout keeps reaching the screen after stdout itself is sent
// to the null device.
ReturnCode sys_duplicate_handle(FileHandle handle, FileHandle* duplicate, bool new_handle) {
    auto found = fake::handles.find(handle);
    if (found == fake::handles.end()) return rc_invalid_handle;
    if (new_handle) *duplicate = fake::next_handle++;
    fake::handles[*duplicate] = found->second;
    return rc_ok;
}
ReturnCode sys_close(FileHandle handle) {
    fake::handles.erase(handle);
    return rc_ok;
}

ReturnCode sys_beep(std::uint16_t frequency, std::uint16_t duration) {
    platform.events.push_back("beep " + std::to_string(frequency) + " " + std::to_string(duration));
    return rc_ok;
}
// Throwing keeps the procedure from running on past its exit, as a plain return would.
void sys_exit(std::uint16_t result_code) { throw fake::Exit{result_code}; }

ReturnCode kbd_read_char(KeyEvent* key) {
    // An empty queue fails instead of blocking, and leaves no event.
    if (platform.keys.empty()) return rc_invalid_function;
    *key = platform.keys.front();
    platform.keys.pop_front();
    // The character is logged in decimal: 'a' gives "key 97".
    platform.events.push_back("key " + std::to_string(key->character));
    return rc_ok;
}

ReturnCode vio_set_cursor(std::uint16_t row, std::uint16_t column) {
    platform.cursor_row = row;
    platform.cursor_column = column;
    platform.events.push_back("cursor " + std::to_string(row) + " " + std::to_string(column));
    return rc_ok;
}
ReturnCode vio_read_cell(std::uint16_t row, std::uint16_t column, ScreenCell* cell) {
    if (row >= screen_rows || column >= screen_columns) return rc_invalid_parameter;
    *cell = platform.cells[row][column];
    return rc_ok;
}
ReturnCode vio_scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
                         std::uint16_t lines, const ScreenCell* fill) {
    platform.events.push_back("scroll " + std::to_string(top) + " " + std::to_string(left) + " " +
                              std::to_string(bottom) + " " + std::to_string(right) + " " + std::to_string(lines));
    platform.last_fill = *fill;
    // The whole screen is filled whatever rectangle and line count were passed; those appear in
    // the event alone.
    for (auto& r : platform.cells)
        for (auto& c : r) c = *fill;
    return rc_ok;
}
