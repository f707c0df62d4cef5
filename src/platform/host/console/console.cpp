// The console device: the screen model and where it shows. On a terminal the
// screen is redrawn in place by difference; a file or pipe gets the text as
// UTF-8; ZAV_SCREEN gets the last screen. What the program shows in one go
// (the rows of a message, a copy's three rows) reaches the terminal or the
// stream in one write, before anything that waits or takes time: a key
// wait, a tone, a copy, a tool, the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/host/services/clock.h"
#include "platform/host/console/cp437.h"
#include "platform/host/console/console.h"
#include "platform/host/console/end_words.h"
#include "platform/host/services/host_output.h"
#include "platform/host/services/process_end.h"
#include "platform/host/services/progress.h"
#include "platform/host/services/signals.h"
#include "platform/host/console/screen.h"
#include "platform/host/console/terminal.h"

namespace zavhost::console {

namespace {

// A terminal that cannot place the cursor (TERM=dumb) gets the screen as
// plain text, whole, at every key wait and at the end.
enum class Mirror { none, terminal, plain, stream };

struct State {
    bool started = false;
    bool finished = false;
    Options options;
    Screen screen;
    Mirror mirror = Mirror::none;
    int out_fd = -1;
    std::unique_ptr<TerminalMirror> terminal;
    StreamTranslator stream;
    std::string held;            // stream text not yet written
    std::chrono::steady_clock::time_point stream_shown;  // when held text last went out
    bool screen_changed = false; // the terminal is behind the screen model
    std::string hint;  // the terminal's row 23 during a wait, UTF-8; empty = the screen's own row
    std::string progress;  // row 23 while a real drive works, over the hint; UTF-8
    Screen view;       // what the terminal shows when it differs from the screen
    bool colours = true;         // NO_COLOR unset
    bool status_shown = false;   // row 24 holds the host's message (F12's)
    std::string plain_shown;     // the screen as a plain terminal last got it
};

// Held text is written out past this, whatever comes next.
constexpr std::size_t held_bound = 16 * 1024;
// A reader of the stream (a log, a pipe) sees the run go on at this pace at
// least; a quick run's text goes out in one write.
constexpr auto stream_pace = std::chrono::milliseconds(40);

constexpr int hint_row = Screen::rows - 2;

// Never destroyed: finish may run from an atexit handler after statics are gone.
State& state() {
    static State* s = new State;
    return *s;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void emit(const std::string& bytes) {
    State& s = state();
    // The terminal or the reader went away: the screen model goes on alone.
    if (s.out_fd >= 0 && !write_all(s.out_fd, bytes)) s.mirror = Mirror::none;
}

std::unique_ptr<TerminalMirror> mirror_for(int fd) {
    struct winsize size {};
    int rows = Screen::rows, columns = Screen::columns;
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        columns = size.ws_col;
    }
    return std::make_unique<TerminalMirror>(rows, columns);
}

// A terminal smaller than the screen says so, in one line of its own.
std::string clipped_note(const TerminalMirror& terminal) {
    return "zav host: the screen needs 80x25, the terminal is " + std::to_string(terminal.terminal_columns()) + "x" +
           std::to_string(terminal.terminal_rows());
}

// The screen, with the host's own lines over it where the terminal shows them.
const Screen& terminal_view() {
    State& s = state();
    bool note_on_screen = s.terminal->clipped() && s.terminal->terminal_rows() <= Screen::rows;
    if (s.hint.empty() && s.progress.empty() && !note_on_screen && s.colours) return s.screen;
    s.view = s.screen;
    if (!s.progress.empty()) s.view.put_row_text(hint_row, utf8_to_cp437(s.progress));
    else if (!s.hint.empty()) s.view.put_row_text(hint_row, utf8_to_cp437(s.hint));
    if (note_on_screen && s.terminal->terminal_rows() > 0)
        s.view.put_row_text(s.terminal->terminal_rows() - 1, utf8_to_cp437(clipped_note(*s.terminal)));
    // The terminal's own colours stand for attribute 0x07.
    if (!s.colours) s.view.set_all_attributes(0x07);
    return s.view;
}

// The screen as text for a terminal that cannot place the cursor, the hint
// as a line of its own under it.
void show_plain() {
    State& s = state();
    std::string text = s.screen.dump_text();
    if (!s.hint.empty()) text += s.hint + "\n";
    if (text == s.plain_shown) return;
    s.plain_shown = text;
    emit(text);
}

void redraw() {
    State& s = state();
    s.screen_changed = false;
    if (s.mirror != Mirror::terminal) return;
    if (terminal::take_resize()) {
        // What the terminal keeps of the old picture is its own guess: all
        // of it is drawn anew, at once.
        s.terminal = mirror_for(s.out_fd);
        std::string out = s.terminal->start();
        if (s.terminal->clipped()) out += s.terminal->line_under_screen(clipped_note(*s.terminal));
        emit(out);
    }
    emit(s.terminal->update(terminal_view()));
}

void write_held() {
    State& s = state();
    if (s.held.empty()) return;
    s.stream_shown = std::chrono::steady_clock::now();
    if (s.mirror == Mirror::stream) emit(s.held);
    // Emptied, its room kept for the next text.
    s.held.clear();
}

// The screen changed, or the stream has more text in held: shown with the
// next flush.
void changed(State& s) {
    if (s.mirror == Mirror::stream) {
        if (s.held.size() > held_bound) write_held();
    } else if (s.mirror == Mirror::terminal) {
        s.screen_changed = true;
    }
}

bool usable(State& s) {
    if (!s.started) start(Options{});
    return !s.finished;
}

void write_dump(const std::string& path, const std::string& text) {
    // Looked at again on its descriptor: what took the name since the start
    // is judged as the start judged it.
    std::string refusal;
    int fd = output_open("ZAV_SCREEN", path, &refusal);
    bool ok = fd >= 0 && write_all(fd, text);
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
        // A refusal names its reason; any other failure is the plain one.
        bool refused = !refusal.empty() && refusal.find(": cannot write ") == std::string::npos;
        std::string message =
            "zav host: " + (refused ? refusal : "ZAV_SCREEN " + path + ": the screen could not be written") + "\n";
        ssize_t ignored = ::write(2, message.data(), message.size());
        (void)ignored;
    }
}

void finish_console(ConsoleEnd where, const std::string& words);

// A real drive's progress, drawn at once; never in the screen or its dump.
void show_progress(const std::string& line) {
    State& s = state();
    if (s.finished || s.progress == line) return;
    s.progress = line;
    redraw();
}

// Text for the null device would be made only to be thrown away (a script
// that wants the exit code alone): the screen is kept, nothing is written.
bool is_null_device(int fd) {
    struct stat out {}, null {};
    return ::fstat(fd, &out) == 0 && S_ISCHR(out.st_mode) && ::stat("/dev/null", &null) == 0 &&
           S_ISCHR(null.st_mode) && out.st_rdev == null.st_rdev;
}

}  // namespace

void start(const Options& options) {
    State& s = state();
    s.started = true;
    s.finished = false;
    s.options = options;
    s.screen = Screen(options.colours);
    s.stream = StreamTranslator{};
    s.held.clear();
    s.stream_shown = std::chrono::steady_clock::now();
    s.screen_changed = false;
    s.mirror = Mirror::none;
    s.hint.clear();
    s.progress.clear();
    progress::set_sink(nullptr);
    s.status_shown = false;
    s.plain_shown.clear();
    s.colours = std::getenv("NO_COLOR") == nullptr;
    process_end_set_console(finish_console);
    process_end_set_words(nullptr);
    if (!options.mirror) return;
    // A handle of our own: what the program does to its standard handles
    // does not move the console.
    if (s.out_fd < 0) s.out_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (s.out_fd < 0) return;
    const char* term = std::getenv("TERM");
    if (isatty(s.out_fd) && term != nullptr && std::strcmp(term, "dumb") == 0) {
        s.mirror = Mirror::plain;
        process_end_set_words(end_words);
        terminal::watch_output(s.out_fd);
    } else if (isatty(s.out_fd)) {
        process_end_set_words(end_words);
        s.mirror = Mirror::terminal;
        progress::set_sink(show_progress);
        s.terminal = mirror_for(s.out_fd);
        terminal::watch_output(s.out_fd);
        std::string out = s.terminal->start();
        if (s.terminal->clipped()) out += s.terminal->line_under_screen(clipped_note(*s.terminal));
        emit(out);
        redraw();
    } else if (!is_null_device(s.out_fd)) {
        s.mirror = Mirror::stream;
        // A reader that goes away ends the text, not the run.
        signal(SIGPIPE, SIG_IGN);
    }
}

void write(const std::uint8_t* data, std::size_t size) {
    State& s = state();
    if (!usable(s)) return;
    s.screen.write(data, size);
    if (s.mirror == Mirror::stream) s.stream.append(data, size, &s.held);
    changed(s);
}

bool set_cursor(std::uint16_t row, std::uint16_t column) {
    State& s = state();
    if (!usable(s)) return false;
    if (!s.screen.set_cursor(row, column)) return false;
    if (s.mirror == Mirror::stream) s.stream.cursor_moved(&s.held);
    changed(s);
    return true;
}

void flush() {
    State& s = state();
    if (!s.started || s.finished) return;
    write_held();
    if (s.screen_changed) redraw();
}

void flush_paced() {
    State& s = state();
    if (s.mirror == Mirror::stream && std::chrono::steady_clock::now() - s.stream_shown < stream_pace) return;
    flush();
}

ScreenCell read_cell(std::uint16_t row, std::uint16_t column) {
    State& s = state();
    usable(s);
    return s.screen.cell(row, column);
}

bool scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
               std::uint16_t lines, ScreenCell fill) {
    State& s = state();
    if (!usable(s)) return false;
    if (!s.screen.scroll_up(top, left, bottom, right, lines, fill)) return false;
    changed(s);
    return true;
}

void status_line(const std::string& text) {
    State& s = state();
    if (!usable(s)) return;
    s.screen.put_row_text(Screen::rows - 1, utf8_to_cp437(text));
    s.status_shown = true;
    changed(s);
    flush();  // said during a key wait: shown at once
}

void waiting() {
    State& s = state();
    if (!usable(s)) return;
    flush();
    if (s.mirror == Mirror::plain) show_plain();
}

void beep(std::uint16_t frequency, std::uint16_t duration) {
    (void)frequency;  // a terminal's bell has one pitch
    State& s = state();
    if (!usable(s)) return;
    flush();  // the tone follows what was shown before it
    if (s.mirror != Mirror::terminal) return;
    emit("\a");
    // A scripted or recorded run is not kept waiting by its tones.
    if (!s.options.tones_wait || !s.options.screen_dump_path.empty()) return;
    // The tone's length, cut short by an ending signal; a resize is drawn at once.
    std::int64_t end = steady_milliseconds() + duration;
    for (;;) {
        std::int64_t left = end - steady_milliseconds();
        if (left <= 0 || pending_signal() != 0) return;
        struct pollfd wake {signal_wake_fd(), POLLIN, 0};
        if (poll(&wake, wake.fd >= 0 ? 1 : 0, static_cast<int>(left)) > 0) {
            signal_wake_drain();
            redraw();
        }
    }
}

void hint_line(const std::string& text) {
    State& s = state();
    if (!usable(s)) return;
    if (s.hint == text) return;
    s.hint = text;
    redraw();
}

void refresh() {
    if (!usable(state())) return;
    redraw();
}

namespace {
// The first row the shell's next line may take: below the box (row 21), or
// below the cursor when the program left it lower.
int first_free_row(const Screen& screen) {
    constexpr int below_box = 21;
    return screen.cursor_row() <= below_box ? below_box : screen.cursor_row() + 1;
}

// What the terminal keeps of the screen once the run is over: the host's
// row-24 message is gone with the run, and the rows where the shell goes on
// are blank in the terminal's own colours.
const Screen& final_view() {
    State& s = state();
    s.view = terminal_view();
    if (s.status_shown) s.view.put_row_text(Screen::rows - 1, "");
    s.view.clear_rows(first_free_row(s.screen), 0x07);
    return s.view;
}

void finish_console(ConsoleEnd where, const std::string& words) {
    State& s = state();
    if (s.finished) return;
    flush();
    s.finished = true;
    if (s.started) {
        // The hint belonged to the wait, the progress to the work; the
        // terminal ends on the screen itself.
        progress::set_sink(nullptr);
        s.hint.clear();
        s.progress.clear();
        const std::string closing = words.empty() ? "" : "zav host: " + words + "\r\n";
        if (s.mirror == Mirror::terminal) {
            emit(s.terminal->finish(final_view()));
            // On a terminal too short for row 21 the shell's line goes below, not onto the box.
            bool cursor_hidden = s.screen.cursor_row() >= s.terminal->terminal_rows();
            if (where == ConsoleEnd::below_screen || (where == ConsoleEnd::at_cursor && cursor_hidden))
                emit(s.terminal->leave_below());
            else if (where == ConsoleEnd::below_box)
                emit(s.terminal->leave_below_box(s.screen));
            emit(closing);
        }
        if (s.mirror == Mirror::plain) {
            show_plain();
            emit(closing);
        }
        if (s.mirror == Mirror::stream) emit(s.stream.finish());
        if (!s.options.screen_dump_path.empty()) write_dump(s.options.screen_dump_path, s.screen.dump_text());
    }
    terminal::restore();
}
}  // namespace

void finish() { finish_console(ConsoleEnd::at_cursor, ""); }

}  // namespace zavhost::console
