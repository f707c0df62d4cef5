// The key sources, in the host's order of choice: the ZAV_SCRIPT script,
// else the terminal (raw, no echo), else standard input, one byte a key.
//
// A script holds one command a line: "key C", "key NAME", "insert X: PATH"
// (PATH relative to the script's folder), "eject X:", "protect X: on|off".
// Blank lines and lines whose first non-blank character is '#' or ';' are
// comments; there are no comments after a command ("key ;" is a key).
#include "platform/host/console/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/host/services/host_file.h"
#include "platform/host/services/outcome.h"
#include "platform/host/services/process_end.h"
#include "platform/host/services/signals.h"
#include "platform/host/console/console.h"
#include "platform/host/media/drives.h"
#include "platform/host/console/keys.h"
#include "platform/host/console/terminal.h"

namespace zavhost::keyboard {

namespace {

constexpr std::size_t script_size_limit = input_file_limit;
// How long the rest of an escape sequence may take before ESC is the esc key.
constexpr int escape_wait_ms = 50;
constexpr int status_keys_ran_out = 124;
constexpr int status_bad_script = 125;
constexpr int status_hangup = 128 + SIGHUP;

enum class Source { none, script, terminal, input, answered };

struct State {
    Source source = Source::none;
    std::string script_path;
    std::filesystem::path script_folder;
    std::vector<ScriptCommand> commands;
    std::size_t next = 0;
    std::vector<std::uint8_t> pending;  // terminal bytes not yet decoded
    bool input_ended = false;
    // The drive of the latest label query that has a media list: F12's.
    char label_drive = 0;
    // The target, while the format warning is the next key wait.
    char warning_drive = 0;
    KeyEvent (*answer)() = nullptr;
};

State& state() {
    static State* s = new State;
    return *s;
}

[[noreturn]] void keys_ran_out(const std::string& source) {
    host_fail(status_keys_ran_out, source + ": the keys ran out while the program waits for a key");
}

bool read_script(const std::string& path, std::string* text, std::string* error) {
    std::string why;
    int reason = 0;
    if (!read_input_file(path, script_size_limit, text, &why, &reason)) {
        *error = path + ": the script " + why;
        return false;
    }
    return true;
}

void carry_out(const ScriptCommand& command) {
    State& s = state();
    ReturnCode rc = rc_ok;
    std::string what;
    std::string drive = std::string(1, command.drive) + ":";
    switch (command.kind) {
    case ScriptCommand::Kind::insert: {
        std::filesystem::path medium(command.path);
        if (medium.is_relative()) medium = s.script_folder / medium;
        rc = drive_insert(command.drive, medium.string());
        what = "cannot insert " + command.path + " into drive " + drive;
        break;
    }
    case ScriptCommand::Kind::eject:
        rc = drive_eject(command.drive);
        what = "cannot eject drive " + drive;
        break;
    case ScriptCommand::Kind::protect:
        rc = drive_protect(command.drive, command.on);
        what = "cannot protect drive " + drive;
        break;
    case ScriptCommand::Kind::key:
        return;
    }
    if (rc != rc_ok)
        host_fail(status_bad_script,
                  s.script_path + ":" + std::to_string(command.line) + ": " + what + " (RC=" + std::to_string(rc) + ")");
}

KeyEvent next_scripted() {
    State& s = state();
    while (s.next < s.commands.size()) {
        const ScriptCommand& command = s.commands[s.next++];
        if (command.kind == ScriptCommand::Kind::key) return command.key;
        carry_out(command);
    }
    keys_ran_out(s.script_path);
}

// Waits until fd has bytes (true) or the time is up (false; -1 = no limit).
// An ending signal ends the process from here; a resize is drawn at once.
bool wait_readable(int fd, int timeout_ms) {
    for (;;) {
        end_if_signalled();
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {signal_wake_fd(), POLLIN, 0}};
        int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            signal_wake_drain();
            end_if_signalled();
            console::refresh();
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        }
        return n > 0;
    }
}

// Reads what the terminal has; false when nothing came in the time given.
// A terminal that reads as ended in raw mode was closed (a hangup): the run
// ends as SIGHUP ends it.
bool read_terminal(int timeout_ms) {
    State& s = state();
    if (!wait_readable(STDIN_FILENO, timeout_ms)) return false;
    std::uint8_t buffer[64];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n == 0 || (n < 0 && errno == EIO)) host_exit_below_box(status_hangup);
    if (n < 0) {
        s.input_ended = true;
        return false;
    }
    s.pending.insert(s.pending.end(), buffer, buffer + n);
    return true;
}

// F12's drive: the latest label query's with a media list, else the first
// removable drive that has one; 0 for none.
char f12_drive() {
    State& s = state();
    if (s.label_drive != 0) return s.label_drive;
    std::string now;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (drive_media_listed(letter, &now)) return letter;
    return 0;
}

// Row 23 during a wait on the terminal: which keys do what, and at the
// format warning what the target holds, since F formats whatever that is.
std::string wait_hint(char drive, char warning, bool changed) {
    const std::string end_key = "Ctrl-C: end the run";
    if (warning != 0) {
        std::string text = std::string(1, warning) + ":" + (changed ? " now holds " : " holds ") +
                           drive_holds_text(warning) + " \u2500 F formats it   ";
        if (drive == warning) text += "F12: next diskette   ";
        return text + end_key;
    }
    std::string now;
    if (drive == 0 || !drive_media_listed(drive, &now)) return end_key;
    return "F12: next diskette in " + std::string(1, drive) + ": (now " + (now.empty() ? "empty" : now) + ")   " +
           end_key;
}

KeyEvent next_from_terminal() {
    State& s = state();
    // A hand can change a diskette at any moment: F12 works at every wait.
    const char drive = f12_drive();
    const char warning = s.warning_drive;
    console::hint_line(wait_hint(drive, warning, false));
    console::waiting();
    for (;;) {
        if (s.pending.empty()) {
            if (s.input_ended) keys_ran_out("the terminal");
            read_terminal(-1);
            continue;
        }
        DecodedKey decoded = decode_terminal_key(s.pending.data(), s.pending.size(), s.input_ended);
        if (decoded.status == DecodedKey::Status::incomplete) {
            if (read_terminal(escape_wait_ms)) continue;
            decoded = decode_terminal_key(s.pending.data(), s.pending.size(), true);
        }
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(decoded.length));
        if (decoded.status != DecodedKey::Status::key) continue;
        if (is_terminal_f12(decoded.key)) {
            if (drive != 0) {
                console::status_line(drive_next_medium(drive));
                console::hint_line(wait_hint(drive, warning, warning == drive));
                console::waiting();
            }
            continue;
        }
        console::hint_line("");
        return decoded.key;
    }
}

KeyEvent next_from_input() {
    for (;;) {
        wait_readable(STDIN_FILENO, -1);
        std::uint8_t byte = 0;
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) keys_ran_out("standard input");
        KeyEvent key{};
        if (key_for_byte(byte, &key)) return key;
    }
}

}  // namespace

bool start(const std::string& script_path, std::string* error) {
    State& s = state();
    s = State{};
    if (!script_path.empty()) {
        std::string text;
        if (!read_script(script_path, &text, error)) return false;
        if (!parse_script(text, script_path, &s.commands, error)) return false;
        s.source = Source::script;
        s.script_path = script_path;
        s.script_folder = std::filesystem::path(script_path).parent_path();
        return true;
    }
    s.source = terminal::enter_raw(STDIN_FILENO) ? Source::terminal : Source::input;
    return true;
}

void start_answered(KeyEvent (*answer)()) {
    State& s = state();
    s = State{};
    s.source = Source::answered;
    s.answer = answer;
}


KeyEvent next_key() {
    // Whatever the program showed stands on the screen while it waits.
    console::flush();
    // And whatever it wrote is on the media themselves, not only in the
    // host's cache, for as long as the wait lasts.
    if (std::string failure = drives_flush(); !failure.empty()) host_fail(125, failure);
    State& s = state();
    if (s.source == Source::none) {
        std::string ignored;
        start("", &ignored);
    }
    if (s.source != Source::terminal) console::waiting();
    KeyEvent key{};
    switch (s.source) {
    case Source::script: key = next_scripted(); break;
    case Source::terminal: key = next_from_terminal(); break;
    case Source::answered: key = s.answer(); break;
    default: key = next_from_input(); break;
    }
    // The next wait follows a key, not the target's state.
    s.warning_drive = 0;
    // While the program waited, the diskette in a real drive may have been
    // changed: nothing held of the old one may reach the new one.
    drives_reread();
    return key;
}

void note_label_query(char letter, ReturnCode rc) {
    State& s = state();
    std::string now;
    if (drive_media_listed(letter, &now)) s.label_drive = letter;
    // A fixed target that reads blank is formatted after the warning.
    s.warning_drive = rc == rc_sector_not_found && letter == outcome::target() && !drive_removable(letter) ? letter : 0;
}

void note_target_state(char letter, TargetState target_state) {
    State& s = state();
    if (letter == 0 || letter != outcome::target()) return;
    // Files on any target are formatted only after the warning; a target
    // without a FAT volume only on a fixed disk.
    if (target_state == TargetState::holds_files || !drive_removable(letter)) s.warning_drive = letter;
}

void note_drive_operation() { state().warning_drive = 0; }

}  // namespace zavhost::keyboard
