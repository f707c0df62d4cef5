/*
 * Implements the platform's sys_, kbd_ and vio_ calls over one in-memory State and a table of open
 * handles. Tests fill the State with files, keys and faults, run the program, then read back what
 * the calls recorded. A path is first turned into a normalised key, which then selects a scripted
 * fault, a drive, a directory or a file's bytes. reset() has to run before the program does,
 * because a plain State has no drives and the handle table starts empty.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <utility>

namespace fake {

namespace {

// The kind decides what a transfer does: only file handles deliver bytes on a read, while the
// other readable kinds report success with zero bytes.
enum class HandleKind { console_in, console_out, null_device, file, disk, machine };

// Built by position in brace initialisers, so the order of the fields matters. Duplicating a
// handle copies the whole record, position included, and the two positions then advance
// separately.
struct OpenHandle {
    HandleKind kind;
    std::string key;  // file: normalised path; disk: "X:"
    std::size_t position = 0;
    bool can_read = false;
    bool can_write = false;
};

// Kept outside State, so assigning a new State does not touch it; reset() and release() must clear
// it themselves.
std::map<FileHandle, OpenHandle> handles;

State& the_state() {
    static State s;
    return s;
}

// Maps only a to z, whatever the locale; other bytes pass through unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_text(const std::string& text) {
    std::string u = text;
    for (char& c : u) c = upper(c);
    return u;
}

// Relies on normalise(): each key starts with a letter, a colon and a backslash, and loses a
// trailing backslash only when longer than that. Three characters therefore always mean a root.
bool is_root(const std::string& key) { return key.size() == 3; }

std::string parent_of(const std::string& key) {
    std::size_t slash = key.rfind('\\');
    if (slash == std::string::npos || slash <= 2) return key.substr(0, 3);
    return key.substr(0, slash);
}

std::string base_name(const std::string& key) {
    std::size_t slash = key.rfind('\\');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Roots are never stored in dirs. A root counts as a directory even if no such drive exists, so
// drive checks are separate.
bool is_dir(const std::string& key) { return is_root(key) || the_state().dirs.count(key) != 0; }

// Looks only at the first character, so the key must not be empty. The result points into the
// drives map and is null for an unknown letter.
DriveState* drive_of(const std::string& key) {
    auto it = the_state().drives.find(key[0]);
    return it == the_state().drives.end() ? nullptr : &it->second;
}

// The drive of a drive number (A = 1), or nullptr when there is none.
DriveState* numbered_drive(std::uint16_t drive) {
    // Drive 3 becomes 'C'. Zero is not taken as the current drive; it yields nullptr like other
    // numbers out of range.
    if (drive < 1 || drive > 26) return nullptr;
    auto it = the_state().drives.find(static_cast<char>('A' + drive - 1));
    return it == the_state().drives.end() ? nullptr : &it->second;
}

// rc_ok when the drive can be used at all.
ReturnCode usable(const DriveState* drive) {
    if (drive == nullptr) return rc_invalid_drive;
    if (!drive->ready) return rc_not_ready;
    return rc_ok;
}

ReturnCode drive_usable(const std::string& key) { return usable(drive_of(key)); }

// Takes the lowest free number from 3 up, so a closed number is given out again by the next open.
FileHandle new_handle(const OpenHandle& h) {
    FileHandle n = 3;
    while (handles.count(n) != 0) ++n;
    handles[n] = h;
    return n;
}

// Compares the whole path, so NUL matches in any case but C:\NUL is treated as an ordinary file.
// The name passed in must be upper case.
bool is_device_name(const std::string& path, const char* name) { return upper_text(path) == name; }

void record_event(std::string line) { the_state().events.push_back(std::move(line)); }

// 3 is written as "C:", while a number without a letter, such as 0 or 27, is written as digits.
std::string drive_text(std::uint16_t drive) {
    if (drive < 1 || drive > 26) return std::to_string(drive);
    return std::string(1, static_cast<char>('A' + drive - 1)) + ":";
}

// Each value brings its own leading space, so the caller puts the operation's name directly in
// front: 21 and 0 give " 21 0".
std::string numbers_text(std::initializer_list<unsigned> values) {
    std::string text;
    for (unsigned v : values) text += " " + std::to_string(v);
    return text;
}

std::string key_text(KeyEvent key) {
    char text[32];
    // Only these two lead values make the scan code part of the text. Character 0x00 with scan
    // code 0x3B gives "key 0x00 0x3B", while 'A' gives just "key 0x41".
    if (key.character == 0x00 || key.character == 0xE0)
        std::snprintf(text, sizeof text, "key 0x%02X 0x%02X", key.character, key.scan_code);
    else
        std::snprintf(text, sizeof text, "key 0x%02X", key.character);
    return text;
}

// The label a query finds, up to its eleven characters, or why there is none.
ReturnCode find_label(std::uint16_t drive, std::string* label) {
    State& s = the_state();
    // A queued answer wins over everything, even an invalid drive number, and is used up by one
    // query. Faults come next, and the drive's own label last.
    if (!s.label_answers.empty()) {
        LabelAnswer answer = s.label_answers.front();
        s.label_answers.pop_front();
        *label = answer.text.substr(0, 11);
        return answer.rc;
    }
    if (auto f = s.faults.volume_label.find(drive); f != s.faults.volume_label.end()) return f->second;
    DriveState* d = numbered_drive(drive);
    if (ReturnCode rc = usable(d); rc != rc_ok) return rc;
    *label = d->label.substr(0, 11);
    return rc_ok;
}

// Wrapping is delayed: after the last cell of a row is filled, the column rests at screen_columns,
// and only the next printed character moves to a new row. Text that exactly fills the bottom row
// therefore does not scroll the screen.
void put_console_char(char c) {
    State& s = the_state();
    if (c == '\r') {
        s.cursor_column = 0;
        return;
    }
    if (c == '\n' || s.cursor_column >= screen_columns) {
        if (s.cursor_row + 1 < screen_rows) {
            ++s.cursor_row;
        } else {
            // On the bottom row the contents move up instead of the cursor moving down. The source
            // and target rows overlap, which is why this is memmove.
            std::memmove(s.screen[0], s.screen[1], sizeof(ScreenCell) * screen_columns * (screen_rows - 1));
            for (auto& cell : s.screen[screen_rows - 1]) cell = ScreenCell{' ', 0x07};
        }
        // A line feed keeps the column; only a carriage return sets it to zero.
        if (c == '\n') return;
        s.cursor_column = 0;
    }
    // Only the character changes; the cell keeps the attribute it had.
    s.screen[s.cursor_row][s.cursor_column].character = static_cast<std::uint8_t>(c);
    ++s.cursor_column;
}

void write_null_device(const char* bytes, std::size_t size) { the_state().null_output.append(bytes, size); }

void write_console(const char* bytes, std::size_t size) {
    State& s = the_state();
    // Recorded before any character is put, because putting them moves the cursor. One entry per
    // call lets a test see how output was split into writes.
    s.console_writes.push_back({s.cursor_row, s.cursor_column, std::string(bytes, size)});
    for (std::size_t i = 0; i < size; ++i) put_console_char(bytes[i]);
}

}  // namespace

// GoogleTest finds this overload through the argument's namespace and uses it to describe values
// in failed assertions.
void PrintTo(const CopyRecord& copy, std::ostream* os) {
    *os << "copy " << copy.source << ' ' << copy.target << ' ' << copy.rc;
}

void PrintTo(const BeepRecord& beep, std::ostream* os) { *os << "beep " << beep.frequency << ' ' << beep.duration; }

State& state() { return the_state(); }

void reset() {
    State& s = the_state();
    s = State{};
    // The values are, in order: removable, ready, write-protected, label, total units and
    // available units. Both drives start ready and writable.
    s.drives['A'] = DriveState{true, true, false, "", 2880, 2880};
    s.drives['C'] = DriveState{false, true, false, "ZAVBOOT", 200000, 100000};
    // screen_row() trims only spaces, so the cells must hold spaces for a fresh screen to read as
    // empty rows.
    for (auto& row : s.screen)
        for (auto& cell : row) cell = ScreenCell{' ', 0x07};
    handles.clear();
    handles[stdin_handle] = OpenHandle{HandleKind::console_in, "", 0, true, false};
    handles[stdout_handle] = OpenHandle{HandleKind::console_out, "", 0, false, true};
    handles[stderr_handle] = OpenHandle{HandleKind::console_out, "", 0, false, true};
}

// Leaves no drives and no standard handles, so even console writes fail with rc_invalid_handle
// until reset() is called again.
void release() {
    the_state() = State{};
    handles.clear();
}

// With drive 3 current, tools//a.txt becomes C:\TOOLS\A.TXT, and a: becomes A:\. There is no
// current directory, and names such as .. are kept as they are, not resolved.
std::string normalise(const std::string& path) {
    std::string p = upper_text(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    char drive;
    if (p.size() >= 2 && p[1] == ':' && p[0] >= 'A' && p[0] <= 'Z') {
        drive = p[0];
        p = p.substr(2);
    } else {
        drive = static_cast<char>('A' + the_state().current_drive - 1);
    }
    std::string key;
    key += drive;
    key += ":\\";
    for (char c : p) {
        // The key already ends in a backslash here, so this drops the path's own leading one as
        // well as doubled ones.
        if (c == '\\' && (key.back() == '\\')) continue;
        key += c;
    }
    // A directory must have the same key with or without a trailing backslash, but a root has to
    // keep its own for is_root().
    if (key.size() > 3 && key.back() == '\\') key.pop_back();
    return key;
}

// Replaces existing bytes and adds the missing parent directories, without looking at drives,
// write protection or faults. C:\A\B\F.TXT also creates C:\A\B and C:\A.
void put_file(const std::string& path, const std::string& bytes) {
    std::string key = normalise(path);
    the_state().files[key] = bytes;
    for (std::string dir = parent_of(key); !is_root(dir); dir = parent_of(dir)) the_state().dirs.insert(dir);
}

bool has_file(const std::string& path) { return the_state().files.count(normalise(path)) != 0; }

std::string file(const std::string& path) {
    auto it = the_state().files.find(normalise(path));
    return it == the_state().files.end() ? std::string() : it->second;
}

void make_dir(const std::string& path) {
    std::string key = normalise(path);
    // Starts at the path itself and climbs, so the whole chain exists afterwards. A root adds
    // nothing.
    for (std::string dir = key; !is_root(dir); dir = parent_of(dir)) the_state().dirs.insert(dir);
}

std::string screen_row(std::uint16_t row) {
    std::string text = full_screen_row(row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string full_screen_row(std::uint16_t row) {
    std::string text;
    if (row >= screen_rows) return text;
    for (const ScreenCell& cell : the_state().screen[row]) text += static_cast<char>(cell.character);
    return text;
}

// Text beyond the right edge is cut off, not wrapped. Attributes, the cursor and console_writes
// stay as they were.
void put_screen_text(std::uint16_t row, std::uint16_t column, const std::string& text) {
    if (row >= screen_rows) return;
    for (std::size_t i = 0; i < text.size() && column + i < screen_columns; ++i)
        the_state().screen[row][column + i].character = static_cast<std::uint8_t>(text[i]);
}

std::vector<std::string> events_of(const std::string& operation) {
    std::vector<std::string> found;
    for (const std::string& e : the_state().events)
        if (e.compare(0, operation.size() + 1, operation + " ") == 0) found.push_back(e);
    return found;
}

std::size_t open_handle_count() {
    std::size_t n = 0;
    for (const auto& [number, h] : handles)
        if (number > stderr_handle) ++n;
    return n;
}

}  // namespace fake

using fake::the_state;

ReturnCode sys_disable_error_popups() {
    the_state().error_popups_disabled = true;
    return rc_ok;
}

ReturnCode sys_query_version(std::uint8_t* major, std::uint8_t* minor) {
    *major = the_state().version_major;
    *minor = the_state().version_minor;
    return rc_ok;
}

ReturnCode sys_query_boot_drive(std::uint16_t* drive) {
    *drive = the_state().boot_drive;
    return rc_ok;
}

ReturnCode sys_query_current_drive(std::uint16_t* drive, std::uint32_t* drive_map) {
    *drive = the_state().current_drive;
    std::uint32_t map = 0;
    // Bit 0 stands for A, so the drives A and C give 1 | 4 = 5. Drives that are not ready are
    // included.
    for (const auto& [letter, d] : the_state().drives) map |= 1u << (letter - 'A');
    *drive_map = map;
    return rc_ok;
}

ReturnCode sys_query_module_path(char* buffer, std::uint16_t size) {
    const std::string& path = the_state().module_path;
    // The terminating NUL must fit too: the default path has 21 characters and needs a size of 22.
    // On overflow the buffer is left untouched.
    if (path.size() + 1 > size) return rc_buffer_overflow;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return rc_ok;
}

ReturnCode sys_select_drive(std::uint16_t drive) {
    // The drive only has to exist; one that is not ready can still be selected.
    if (fake::numbered_drive(drive) == nullptr) return rc_invalid_drive;
    the_state().current_drive = drive;
    return rc_ok;
}

ReturnCode sys_query_volume_label(std::uint16_t drive, VolumeLabelRecord* record) {
    std::string label;
    ReturnCode rc = fake::find_label(drive, &label);
    // Logged before the failure return, so failed queries appear among the events with their code.
    // The label is added only on success and when it is not empty.
    fake::record_event("label " + fake::drive_text(drive) + " " + std::to_string(rc) +
                       (rc == rc_ok && !label.empty() ? " " + label : ""));
    if (rc != rc_ok) return rc;
    std::memset(record->bytes, 0, sizeof record->bytes);
    // The length byte sits directly before the text. find_label() has already cut the label to
    // eleven characters.
    record->bytes[volume_label_text_offset - 1] = static_cast<std::uint8_t>(label.size());
    std::memcpy(record->bytes + volume_label_text_offset, label.c_str(), label.size());
    return rc_ok;
}

ReturnCode sys_set_volume_label(std::uint16_t drive, const std::uint8_t* record, std::uint16_t size) {
    fake::DriveState* d = fake::numbered_drive(drive);
    if (ReturnCode rc = fake::usable(d); rc != rc_ok) return rc;
    if (d->write_protected) return rc_write_protected;
    // Must come before the next line, which reads record[0] and would turn size - 1 into a huge
    // value if size were zero.
    if (size < 1) return rc_invalid_parameter;
    // The length byte is not believed beyond the bytes passed: a length of 20 in a record of size
    // 6 stores 5 characters.
    std::size_t length = std::min<std::size_t>({record[0], static_cast<std::size_t>(size - 1), 11});
    d->label.assign(reinterpret_cast<const char*>(record + 1), length);
    return rc_ok;
}

ReturnCode sys_query_allocation(std::uint16_t drive, AllocationRecord* record) {
    const fake::DriveState* d = fake::numbered_drive(drive);
    if (ReturnCode rc = fake::usable(d); rc != rc_ok) return rc;
    std::memset(record->bytes, 0, sizeof record->bytes);
    for (int i = 0; i < 4; ++i) {
        // Both counts are stored low byte first: 2880, which is 0x0B40, becomes 40 0B 00 00.
        record->bytes[allocation_total_offset + i] = static_cast<std::uint8_t>(d->total_units >> (8 * i));
        record->bytes[allocation_available_offset + i] = static_cast<std::uint8_t>(d->available_units >> (8 * i));
    }
    return rc_ok;
}

ReturnCode sys_make_dir(const char* path) {
    fake::State& s = the_state();
    std::string key = fake::normalise(path);
    // The fault is looked up before the drive, so a test can script a failure even for a drive
    // that does not exist.
    if (auto f = s.faults.make_dir.find(key); f != s.faults.make_dir.end()) return f->second;
    if (ReturnCode rc = fake::drive_usable(key); rc != rc_ok) return rc;
    // drive_of() cannot be null here, because drive_usable() has already refused a missing drive.
    if (fake::drive_of(key)->write_protected) return rc_write_protected;
    if (fake::is_dir(key) || s.files.count(key) != 0) return rc_access_denied;
    // Creates one level only, unlike the test helper make_dir(), which adds the whole chain.
    if (!fake::is_dir(fake::parent_of(key))) return rc_path_not_found;
    s.dirs.insert(key);
    return rc_ok;
}

ReturnCode sys_remove_dir(const char* path) {
    fake::State& s = the_state();
    std::string key = fake::normalise(path);
    if (ReturnCode rc = fake::drive_usable(key); rc != rc_ok) return rc;
    if (fake::is_root(key) || s.dirs.count(key) == 0) return rc_path_not_found;
    // The trailing backslash keeps C:\AB from counting as something inside C:\A, and keeps the
    // directory from matching itself.
    std::string inside = key + "\\";
    auto starts_inside = [&](const std::string& k) { return k.compare(0, inside.size(), inside) == 0; };
    if (std::any_of(s.files.begin(), s.files.end(), [&](const auto& f) { return starts_inside(f.first); }) ||
        std::any_of(s.dirs.begin(), s.dirs.end(), starts_inside))
        return rc_access_denied;
    s.dirs.erase(key);
    return rc_ok;
}

ReturnCode sys_delete_file(const char* path) {
    fake::State& s = the_state();
    std::string key = fake::normalise(path);
    if (auto f = s.faults.delete_file.find(key); f != s.faults.delete_file.end()) return f->second;
    if (ReturnCode rc = fake::drive_usable(key); rc != rc_ok) return rc;
    if (s.files.count(key) == 0) return rc_file_not_found;
    if (fake::drive_of(key)->write_protected) return rc_write_protected;
    s.files.erase(key);
    // Without this, a new file of the same name would inherit the deleted file's attributes.
    s.attributes.erase(key);
    return rc_ok;
}

namespace {

// Does the copy without recording it; sys_copy_file() wraps it so that each return path is logged
// in one place.
ReturnCode copy_into(const std::string& source, const std::string& target, std::uint16_t mode) {
    fake::State& s = the_state();
    std::string from = fake::normalise(source);
    std::string to = fake::normalise(target);
    if (auto f = s.faults.copy.find(from); f != s.faults.copy.end()) return f->second;
    // A directory as target receives the source's own name: C:\A.TXT copied to C:\DIR becomes
    // C:\DIR\A.TXT. A root already ends in a backslash, so none is added.
    if (fake::is_dir(to)) to = (fake::is_root(to) ? to : to + "\\") + fake::base_name(from);
    auto found = s.files.find(from);
    // This mode skips the drive, protection, directory and replace checks below, but a scripted
    // copy fault has already been returned above.
    if (s.copies_always_succeed) {
        s.files[to] = found == s.files.end() ? std::string() : found->second;
        return rc_ok;
    }
    if (ReturnCode rc = fake::drive_usable(from); rc != rc_ok) return rc;
    if (found == s.files.end()) return rc_file_not_found;
    if (ReturnCode rc = fake::drive_usable(to); rc != rc_ok) return rc;
    if (fake::drive_of(to)->write_protected) return rc_write_protected;
    if (!fake::is_dir(fake::parent_of(to))) return rc_path_not_found;
    if (s.files.count(to) != 0 && (mode & copy_replace) == 0) return rc_access_denied;
    // Inserting into a std::map leaves its iterators valid, so found can still be read after
    // files[to] adds an entry.
    s.files[to] = found->second;
    return rc_ok;
}

}  // namespace

ReturnCode sys_copy_file(const char* source, const char* target, std::uint16_t mode) {
    ReturnCode rc = copy_into(source, target, mode);
    // Failures are recorded as well, with both paths exactly as the caller gave them, not
    // normalised.
    the_state().copies.push_back({source, target, rc});
    fake::record_event(std::string("copy ") + source + " " + target + " " + std::to_string(rc));
    return rc;
}

ReturnCode sys_query_file_attributes(const char* path, std::uint16_t* bits) {
    fake::State& s = the_state();
    std::string key = fake::normalise(path);
    // Directories are answered first and report only the directory bit. A file without stored
    // attributes reports attribute_archive.
    if (fake::is_dir(key)) {
        *bits = attribute_directory;
        return rc_ok;
    }
    if (s.files.count(key) == 0) return rc_file_not_found;
    auto it = s.attributes.find(key);
    *bits = it == s.attributes.end() ? attribute_archive : it->second;
    return rc_ok;
}

ReturnCode sys_set_file_attributes(const char* path, std::uint16_t bits) {
    fake::State& s = the_state();
    std::string key = fake::normalise(path);
    // Only files can be given attributes; a directory's path ends here as not found.
    if (s.files.count(key) == 0) return rc_file_not_found;
    s.attributes[key] = bits;
    return rc_ok;
}

// Runs nothing: it records the call and hands back the result and code the test has set.
ReturnCode sys_exec_program(const char* program_path, const char* arg_block, ExecResult* result) {
    fake::State& s = the_state();
    // The block: program name, NUL, argument text, NUL, NUL.
    const char* arguments = arg_block + std::strlen(arg_block) + 1;
    s.execs.push_back({program_path, arguments});
    *result = s.exec_result;
    return s.exec_rc;
}

ReturnCode sys_open_device(const char* name, std::uint16_t /*open_mode*/, FileHandle* handle) {
    fake::State& s = the_state();
    // Looked up by the name exactly as passed, before upper-casing, so the case in the fault table
    // must match the call.
    if (auto f = s.faults.open_device.find(name); f != s.faults.open_device.end()) return f->second;
    std::string u = fake::upper_text(name);
    // Device handles get neither read nor write access, so sys_read and sys_write refuse them;
    // they serve sys_device_control.
    if (u == machine_info_device) {
        *handle = fake::new_handle({fake::HandleKind::machine, u});
        return rc_ok;
    }
    if (u.size() == 2 && u[1] == ':' && u[0] >= 'A' && u[0] <= 'Z') {
        if (ReturnCode rc = fake::drive_usable(u + "\\"); rc != rc_ok) return rc;
        *handle = fake::new_handle({fake::HandleKind::disk, u});
        return rc_ok;
    }
    return rc_file_not_found;
}

ReturnCode sys_device_control(FileHandle handle, std::uint16_t category, std::uint16_t function, void* data,
                              std::uint16_t data_size) {
    fake::State& s = the_state();
    auto it = fake::handles.find(handle);
    if (it == fake::handles.end()) return rc_invalid_handle;
    // One fault covers all categories and functions, but an unknown handle is reported first.
    if (s.faults.device_control != rc_ok) return s.faults.device_control;
    auto* bytes = static_cast<std::uint8_t*>(data);
    if (it->second.kind == fake::HandleKind::disk && category == device_category_disk &&
        function == disk_request_removable && data_size >= 1) {
        // The answer is inverted: 0 means removable and 1 means fixed.
        bytes[0] = fake::drive_of(it->second.key + "\\")->removable ? 0 : 1;
        return rc_ok;
    }
    if (it->second.kind == fake::HandleKind::machine && category == device_category_machine &&
        function == machine_request_firmware_info && data_size >= firmware_packet_size) {
        std::memset(bytes, 0, firmware_packet_size);
        // Word 3 occupies bytes 6 and 7, low byte first, so 0x1234 is stored as 34 12. The rest of
        // the packet is zero.
        bytes[6] = static_cast<std::uint8_t>(s.firmware_word3);
        bytes[7] = static_cast<std::uint8_t>(s.firmware_word3 >> 8);
        return rc_ok;
    }
    // A request sent to the wrong kind of handle, or with too small a data area, also ends here.
    return rc_invalid_function;
}

ReturnCode sys_open_file(const char* path, std::uint16_t open_mode, FileHandle* handle) {
    fake::State& s = the_state();
    // The low two bits select the access; the create and truncate flags are tested separately
    // below.
    std::uint16_t access = open_mode & 0x0003;
    bool can_read = access == open_read_only || access == open_read_write;
    bool can_write = access == open_write_only || access == open_read_write;
    // Device names are recognised before normalising, which would turn NUL into a file on the
    // current drive.
    if (fake::is_device_name(path, "NUL")) {
        *handle = fake::new_handle({fake::HandleKind::null_device, "NUL", 0, can_read, can_write});
        return rc_ok;
    }
    // CON is a console_out handle even when opened for reading, and such a read returns zero
    // bytes.
    if (fake::is_device_name(path, "CON")) {
        *handle = fake::new_handle({fake::HandleKind::console_out, "CON", 0, can_read, can_write});
        return rc_ok;
    }
    std::string key = fake::normalise(path);
    if (auto f = s.faults.open.find(key); f != s.faults.open.end()) return f->second;
    if (ReturnCode rc = fake::drive_usable(key); rc != rc_ok) return rc;
    if (fake::is_dir(key)) return rc_access_denied;
    if (can_write && fake::drive_of(key)->write_protected) return rc_write_protected;
    auto it = s.files.find(key);
    if (it == s.files.end()) {
        // A missing directory is reported ahead of a missing file, even when the caller asked for
        // creation.
        if (!fake::is_dir(fake::parent_of(key))) return rc_path_not_found;
        if ((open_mode & open_create) == 0) return rc_file_not_found;
        s.files[key] = std::string();
    } else if ((open_mode & open_truncate) != 0 && can_write) {
        it->second.clear();
    }
    *handle = fake::new_handle({fake::HandleKind::file, key, 0, can_read, can_write});
    return rc_ok;
}

ReturnCode sys_read(FileHandle handle, void* buffer, std::uint16_t size, std::uint16_t* actual) {
    fake::State& s = the_state();
    *actual = 0;
    auto it = fake::handles.find(handle);
    if (it == fake::handles.end() || !it->second.can_read) return rc_invalid_handle;
    fake::OpenHandle& h = it->second;
    if (h.kind != fake::HandleKind::file) return rc_ok;
    auto found = s.files.find(h.key);
    // The handle stores only the key, so a file deleted while open is noticed here.
    if (found == s.files.end()) return rc_read_fault;
    const std::string& bytes = found->second;
    // Another open may have truncated the file below this position, and the subtraction would then
    // wrap around.
    std::size_t left = h.position < bytes.size() ? bytes.size() - h.position : 0;
    if (auto f = s.faults.read.find(h.key); f != s.faults.read.end()) {
        if (h.position >= f->second.after_bytes) return f->second.rc;
        // Bytes before the fault are still delivered. With after_bytes 100 and reads of 64, the
        // calls return 64, then 36, then the error.
        left = std::min(left, f->second.after_bytes - h.position);
    }
    // read_chunk lets a test force short reads, so callers must loop until they get zero bytes.
    std::size_t n = std::min<std::size_t>({left, size, s.read_chunk});
    std::memcpy(buffer, bytes.data() + h.position, n);
    h.position += n;
    *actual = static_cast<std::uint16_t>(n);
    return rc_ok;
}

ReturnCode sys_write(FileHandle handle, const void* buffer, std::uint16_t size, std::uint16_t* actual) {
    fake::State& s = the_state();
    *actual = 0;
    auto it = fake::handles.find(handle);
    if (it == fake::handles.end() || !it->second.can_write) return rc_invalid_handle;
    fake::OpenHandle& h = it->second;
    const char* bytes = static_cast<const char*>(buffer);
    switch (h.kind) {
    case fake::HandleKind::console_out:
        fake::write_console(bytes, size);
        *actual = size;
        return rc_ok;
    case fake::HandleKind::file: break;
    case fake::HandleKind::null_device:
        fake::write_null_device(bytes, size);
        *actual = size;
        return rc_ok;
    default:
        *actual = size;
        return rc_ok;
    }
    // Looks the file up by key on each write, so a file deleted while open comes into being again.
    std::string& content = s.files[h.key];
    std::size_t n = size;
    if (auto f = s.faults.write.find(h.key); f != s.faults.write.end()) {
        std::size_t room = f->second.after_bytes > h.position ? f->second.after_bytes - h.position : 0;
        if (room == 0) return f->second.rc;
        // A write that crosses the limit succeeds in part: with after_bytes 10, two writes of 8
        // store 8 and then 2 bytes, and the next one fails.
        n = std::min(n, room);
    }
    // replace() needs a position inside the string, so the file grows first; a gap left by
    // truncation is filled with zero bytes.
    if (content.size() < h.position + n) content.resize(h.position + n);
    content.replace(h.position, n, bytes, n);
    h.position += n;
    *actual = static_cast<std::uint16_t>(n);
    return rc_ok;
}

ReturnCode sys_duplicate_handle(FileHandle handle, FileHandle* duplicate, bool new_handle) {
    auto it = fake::handles.find(handle);
    if (it == fake::handles.end()) return rc_invalid_handle;
    if (new_handle) {
        *duplicate = fake::new_handle(it->second);
        return rc_ok;
    }
    // Here *duplicate is an input: the number to redirect. What it referred to before is dropped
    // without consulting the close faults.
    fake::handles[*duplicate] = it->second;
    return rc_ok;
}

ReturnCode sys_close(FileHandle handle) {
    auto it = fake::handles.find(handle);
    if (it == fake::handles.end()) return rc_invalid_handle;
    // Copied because erasing the entry invalidates the iterator, and the fault lookup still needs
    // the key.
    std::string key = it->second.key;
    bool was_file = it->second.kind == fake::HandleKind::file;
    fake::handles.erase(it);
    // The handle is already gone when a close fault is returned, so a failed close does not count
    // as a leaked handle.
    if (was_file)
        if (auto f = the_state().faults.close.find(key); f != the_state().faults.close.end()) return f->second;
    return rc_ok;
}

ReturnCode sys_beep(std::uint16_t frequency, std::uint16_t duration) {
    the_state().beeps.push_back({frequency, duration});
    fake::record_event("beep" + fake::numbers_text({frequency, duration}));
    return rc_ok;
}

void sys_exit(std::uint16_t result_code) {
    // Stored before the throw, so a test can read the code from the State as well as from the
    // exception.
    the_state().exit_code = result_code;
    throw fake::FakeExit{result_code};
}

ReturnCode kbd_read_char(KeyEvent* key) {
    fake::State& s = the_state();
    if (s.keys.empty()) {
        // Without a scripted code the call throws and logs nothing; with one, it logs and returns
        // that code on each further call and leaves *key alone.
        if (!s.no_key_rc) throw fake::NoKeyLeft{};
        fake::record_event("key " + std::to_string(*s.no_key_rc));
        return *s.no_key_rc;
    }
    *key = s.keys.front();
    s.keys.pop_front();
    fake::record_event(fake::key_text(*key));
    return rc_ok;
}

ReturnCode vio_set_cursor(std::uint16_t row, std::uint16_t column) {
    std::string line = "cursor" + fake::numbers_text({row, column});
    if (row >= screen_rows || column >= screen_columns) {
        // A refused move is logged with its code at the end, and the cursor stays where it was.
        fake::record_event(line + " " + std::to_string(rc_invalid_parameter));
        return rc_invalid_parameter;
    }
    the_state().cursor_row = row;
    the_state().cursor_column = column;
    fake::record_event(line);
    return rc_ok;
}

ReturnCode vio_read_cell(std::uint16_t row, std::uint16_t column, ScreenCell* cell) {
    if (row >= screen_rows || column >= screen_columns) return rc_invalid_parameter;
    *cell = the_state().screen[row][column];
    return rc_ok;
}

ReturnCode vio_scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
                         std::uint16_t lines, const ScreenCell* fill) {
    fake::State& s = the_state();
    // Built before the clamping below, so the event shows the values the caller passed.
    std::string line = "scroll" + fake::numbers_text({top, left, bottom, right, lines});
    bottom = std::min<std::uint16_t>(bottom, screen_rows - 1);
    right = std::min<std::uint16_t>(right, screen_columns - 1);
    if (fill == nullptr || top > bottom || left > right) {
        fake::record_event(line + " " + std::to_string(rc_invalid_parameter));
        return rc_invalid_parameter;
    }
    fake::record_event(line);
    s.last_scroll_fill = *fill;
    std::uint16_t height = static_cast<std::uint16_t>(bottom - top + 1);
    // Capped at the window's height, so a larger line count simply fills the whole window.
    std::uint16_t shift = std::min(lines, height);
    for (std::uint16_t r = top; r <= bottom; ++r)
        for (std::uint16_t c = left; c <= right; ++c)
            s.screen[r][c] = r + shift <= bottom ? s.screen[r + shift][c] : *fill;
    return rc_ok;
}
