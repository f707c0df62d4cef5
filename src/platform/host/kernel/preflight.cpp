#include "platform/host/kernel/preflight.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "platform/host/console/console.h"
#include "platform/host/console/cp437.h"
#include "platform/host/kernel/handles.h"
#include "platform/host/services/process_end.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/media/drives.h"

namespace zavhost::preflight {
namespace {

// A run that asks for more keys than this is waiting for something no
// answer gives.
constexpr std::size_t key_limit = 256;
// How the process ends when the check gives up on a wait.
constexpr int status_gave_up = 124;
// The message area of the program's screen.
constexpr std::uint16_t message_first_row = 8;
constexpr std::uint16_t message_last_row = 18;

struct State {
    bool active = false;
    int report_fd = -1;
    std::vector<std::string> missing;
    std::set<std::string> missing_seen;
    char target = 0;
    // The target's room when the run first copied to it, and what did not fit.
    bool room_known = false;
    std::uint64_t free_at_first_copy = 0;
    std::uint32_t unit = 0;
    std::map<std::string, std::uint64_t> overflow;
    // The wait the run is in: a label query right after a key is one cycle.
    std::string previous;
    bool label_after_key = false;
    char wait_drive = 0;
    std::size_t wait_cycles = 0;
    std::size_t keys = 0;
    std::string gave_up;
};

State& state() {
    static State* s = new State;
    return *s;
}

[[noreturn]] void give_up(const std::string& reason) {
    state().gave_up = reason;
    host_exit(status_gave_up);
}

bool missing_code(ReturnCode rc) {
    return rc == rc_file_not_found || rc == rc_path_not_found || rc == rc_invalid_drive || rc == rc_not_ready ||
           rc == rc_sector_not_found || rc == rc_unrecognised_medium;
}

void note_missing(const std::string& path) {
    State& s = state();
    if (s.missing_seen.insert(path).second) s.missing.push_back(path);
}

// Where a path names a file the machine does not have: its full ZAV path.
bool missing_file(const char* text, ZavPath* path) {
    ReturnCode rc = normalise_path(text, path);
    if (rc == rc_invalid_drive) {
        // On a drive the machine lacks: named all the same.
        constexpr std::uint32_t every_drive = (1u << 26) - 1;
        return normalise_path(path_as_passed(text), current_drive(), every_drive, path) == rc_ok &&
               !path->path.empty();
    }
    if (rc != rc_ok || path->path.empty()) return false;
    std::shared_ptr<Medium> medium;
    rc = usable_medium(path->drive, &medium);
    if (rc != rc_ok) return missing_code(rc);
    EntryInfo info;
    rc = medium->stat(path->path, &info);
    return rc == rc_file_not_found || rc == rc_path_not_found;
}

// An empty file where a missing one was looked for, in the drive's overlay:
// the run then finds it there from now on. False where the drive cannot
// take it (no medium, none that holds files).
bool put_empty_file(const ZavPath& path) {
    std::shared_ptr<Medium> medium;
    if (usable_medium(path.drive, &medium) != rc_ok) return false;
    bool was_protected = medium->write_protected();
    medium->set_write_protected(false);
    MediumPath on_the_way;
    for (std::size_t i = 0; i + 1 < path.path.size(); ++i) {
        on_the_way.push_back(path.path[i]);
        medium->make_dir(on_the_way);  // there already: fine
    }
    std::unique_ptr<OpenFile> file;
    ReturnCode rc = medium->open_file(path.path, OpenMode::write_truncate, &file);
    if (rc == rc_ok) rc = file->close();
    medium->set_write_protected(was_protected);
    return rc == rc_ok;
}

void note_room(const std::shared_ptr<Medium>& medium) {
    State& s = state();
    std::uint32_t total = 0, available = 0, unit = 0;
    if (s.room_known || !medium || medium->query_allocation(&total, &available, &unit) != rc_ok) return;
    s.room_known = true;
    s.free_at_first_copy = std::uint64_t{available} * unit;
    s.unit = unit;
}

std::uint64_t in_units(std::uint64_t bytes, std::uint32_t unit) {
    return unit == 0 ? bytes : (bytes + unit - 1) / unit * unit;
}

std::string screen_row(std::uint16_t row) {
    std::string text;
    for (std::uint16_t column = 0; column < screen_columns; ++column) {
        std::uint8_t c = console::read_cell(row, column).character;
        // The box's lines are not part of the message.
        bool box = c >= 0xB3 && c <= 0xDA;
        text += box || c == 0 ? std::string(" ") : cp437_to_utf8(c);
    }
    return trimmed(text);
}

std::string state_words(const DriveFacts& facts) {
    std::string words;
    switch (facts.holds) {
        case DriveFacts::Holds::nothing:
        case DriveFacts::Holds::stand_in: words = "not ready (the run asks for a diskette)"; break;
        case DriveFacts::Holds::folder: words = "a folder (it cannot be formatted)"; break;
        default:
            if (facts.state == MediumState::blank) words = "blank (the run formats it)";
            else if (facts.state == MediumState::foreign) words = "foreign (the run formats it)";
            else if (facts.holds_files) words = "holds files (the run asks before it formats them)";
            else words = "empty (the run uses it as it is)";
            break;
    }
    if (facts.write_protected) words += ", write-protected (the run cannot write it)";
    if (facts.partition != 0) words = "partition " + std::to_string(facts.partition) + ", " + words;
    return words;
}

std::string release() {
    State& s = state();
    std::string text = report();
    std::size_t done = 0;
    while (s.report_fd >= 0 && done < text.size()) {
        ssize_t n = ::write(s.report_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return stop_machine();
}

}  // namespace

void start(int report_fd) {
    State& s = state();
    s = State{};
    s.active = true;
    s.report_fd = report_fd;
    process_end_set_release(release);
}

bool active() { return state().active; }

void observe(const char* operation) {
    State& s = state();
    if (!s.active) return;
    std::string op = operation;
    s.label_after_key = op == "label" && s.previous == "key";
    // Anything but the wait's own tone, key and query ends the wait.
    if (op != "key" && op != "beep" && op != "label") s.wait_cycles = 0;
    s.previous = op;
}

ReturnCode copy(const char* source, const char* target, std::uint16_t mode, CopyWork work) {
    State& s = state();
    ZavPath to;
    bool to_target = normalise_path(target, &to) == rc_ok && to.drive == s.target && s.target != 0;
    if (to_target) note_room(drive_medium(s.target));
    ReturnCode rc = work(source, target, mode);
    ZavPath from;
    std::string landing = zav_path_text(to) + "|" + path_as_passed(source);
    if (rc != rc_ok && missing_file(source, &from)) {
        note_missing(zav_path_text(from));
        // The run goes on as if it had been copied: an empty file stands in.
        rc = put_empty_file(from) ? work(source, target, mode) : rc_ok;
    }
    if (rc == rc_disk_full && to_target) {
        std::shared_ptr<Medium> medium;
        EntryInfo info;
        if (normalise_path(source, &from) == rc_ok && usable_medium(from.drive, &medium) == rc_ok &&
            medium->stat(from.path, &info) == rc_ok)
            s.overflow[landing] = in_units(info.size, s.unit);
        return rc_ok;
    }
    if (rc == rc_ok && to_target) s.overflow.erase(landing);
    return rc;
}

ReturnCode open_outcome(const char* path, std::uint16_t mode, ReturnCode rc, FileHandle* handle) {
    ZavPath name;
    if (rc == rc_ok || (mode & 0x3) != open_read_only || !missing_file(path, &name)) return rc;
    note_missing(zav_path_text(name));
    put_empty_file(name);
    return handle_add(make_null_object(), handle);
}

ReturnCode program_outcome(const ZavPath& program, ReturnCode rc) {
    if (!active() || rc == rc_ok || !missing_code(rc)) return rc;
    note_missing(zav_path_text(program));
    put_empty_file(program);
    return rc_ok;
}

void drive_opened(char letter) {
    State& s = state();
    if (!s.active || s.target != 0) return;
    s.target = letter;
    drive_lift_protection(letter);
}

void before_label(char letter) {
    State& s = state();
    if (!s.active || !s.label_after_key || !drive_removable(letter)) return;
    if (letter != s.wait_drive) {
        s.wait_drive = letter;
        s.wait_cycles = 0;
    }
    ++s.wait_cycles;
    // The first key is for what the drive holds; then the media list in
    // turn (back round to the first); then a blank diskette.
    std::size_t media = machine().drive(letter).media.size();
    if (s.wait_cycles == 1) return;
    if (s.wait_cycles <= media + 1) {
        drive_next_medium(letter);
        return;
    }
    if (s.wait_cycles == media + 2 && drive_insert_stand_in(letter) == rc_ok) return;
    std::string prompt = screen_row(message_first_row + 2);
    give_up(std::string("the run waits for a medium in drive ") + letter + ": that the machine does not hold" +
            (prompt.empty() ? "" : " (\"" + prompt + "\")"));
}

KeyEvent answer_key() {
    State& s = state();
    if (++s.keys > key_limit) give_up("the run asks for more keys than a run needs");
    KeyEvent key{};
    key.character = 'F';
    key.scan_code = 0x21;
    return key;
}

std::string report() {
    State& s = state();
    std::string lines;
    for (const std::string& path : s.missing) lines += "missing " + path + "\n";
    if (s.target != 0 && !drive_exists(s.target)) {
        lines += std::string("target ") + s.target + ": there is no such drive\n";
    } else if (s.target != 0) {
        // The medium the run built on; when it never got to write to the
        // target, what the machine file puts there.
        std::shared_ptr<Medium> medium = drive_medium(s.target);
        DriveFacts facts = medium && medium->overlay_written() ? drive_facts(s.target) : drive_start_facts(s.target);
        lines += std::string("target ") + s.target + ": " + state_words(facts) + "\n";
        if (facts.write_protected) lines += "!protected\n";
        std::uint32_t total = 0, available = 0, unit = 0;
        if (s.room_known && medium && medium->query_allocation(&total, &available, &unit) == rc_ok) {
            std::uint64_t left = std::uint64_t{available} * unit;
            std::uint64_t over = 0;
            for (const auto& [where, bytes] : s.overflow) over += bytes;
            std::uint64_t written = (s.free_at_first_copy > left ? s.free_at_first_copy - left : 0) + over;
            lines += std::string(over == 0 ? "the files fit" : "the files do not fit") + ": the run writes " +
                     std::to_string(written) + " bytes to " + s.target + ":, " +
                     std::to_string(s.free_at_first_copy) + " are free\n";
            if (over != 0) lines += "!too-small\n";
        }
    }
    if (!s.missing.empty()) lines += "!missing " + std::to_string(s.missing.size()) + "\n";
    if (!s.gave_up.empty()) lines += "!gave-up " + s.gave_up + "\n";
    for (std::uint16_t row = message_first_row; row <= message_last_row; ++row) {
        std::string text = screen_row(row);
        if (!text.empty()) lines += "!screen " + text + "\n";
    }
    return lines;
}

}  // namespace zavhost::preflight
