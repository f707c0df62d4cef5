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
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "platform/host/console/cp437.h"
#include "platform/host/console/console.h"
#include "platform/host/kernel/process_end.h"
#include "platform/host/console/screen.h"
#include "platform/host/console/terminal.h"

namespace zavhost::console {

namespace {

enum class Mirror { none, terminal, stream };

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
    bool screen_changed = false; // the terminal is behind the screen model
};

// Held text is written out past this, whatever comes next.
constexpr std::size_t held_bound = 16 * 1024;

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

void redraw() {
    State& s = state();
    s.screen_changed = false;
    if (s.mirror != Mirror::terminal) return;
    if (terminal::take_resize()) {
        s.terminal = mirror_for(s.out_fd);
        s.terminal->forget();
    }
    emit(s.terminal->update(s.screen));
}

void write_held() {
    State& s = state();
    if (s.held.empty()) return;
    std::string text = std::move(s.held);
    s.held.clear();
    if (s.mirror == Mirror::stream) emit(text);
}

// The screen changed, or the stream has more text: shown with the next flush.
void changed(std::string stream_text = {}) {
    State& s = state();
    if (s.mirror == Mirror::stream) {
        s.held += stream_text;
        if (s.held.size() > held_bound) write_held();
    } else if (s.mirror == Mirror::terminal) {
        s.screen_changed = true;
    }
}

bool usable() {
    State& s = state();
    if (!s.started) start(Options{});
    return !s.finished;
}

void write_dump(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, text);
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
        std::string message = "zav host: ZAV_SCREEN " + path + ": the screen could not be written\n";
        ssize_t ignored = ::write(2, message.data(), message.size());
        (void)ignored;
    }
}

void finish_console(bool below);

}  // namespace

void start(const Options& options) {
    State& s = state();
    s.started = true;
    s.finished = false;
    s.options = options;
    s.screen = Screen(options.colours);
    s.stream = StreamTranslator{};
    s.held.clear();
    s.screen_changed = false;
    s.mirror = Mirror::none;
    process_end_set_console(finish_console);
    if (!options.mirror) return;
    // A handle of our own: what the program does to its standard handles
    // does not move the console.
    if (s.out_fd < 0) s.out_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (s.out_fd < 0) return;
    if (isatty(s.out_fd)) {
        s.mirror = Mirror::terminal;
        s.terminal = mirror_for(s.out_fd);
        terminal::watch_output(s.out_fd);
        emit(s.terminal->start());
        redraw();
    } else {
        s.mirror = Mirror::stream;
        // A reader that goes away ends the text, not the run.
        signal(SIGPIPE, SIG_IGN);
    }
}

void write(const std::uint8_t* data, std::size_t size) {
    if (!usable()) return;
    State& s = state();
    s.screen.write(data, size);
    if (s.mirror == Mirror::stream) s.stream.append(data, size, &s.held);
    changed();
}

bool set_cursor(std::uint16_t row, std::uint16_t column) {
    if (!usable()) return false;
    State& s = state();
    if (!s.screen.set_cursor(row, column)) return false;
    changed(s.mirror == Mirror::stream ? s.stream.cursor_moved() : std::string());
    return true;
}

void flush() {
    State& s = state();
    if (!s.started || s.finished) return;
    write_held();
    if (s.screen_changed) redraw();
}

ScreenCell read_cell(std::uint16_t row, std::uint16_t column) {
    usable();
    return state().screen.cell(row, column);
}

bool scroll_up(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
               std::uint16_t lines, ScreenCell fill) {
    if (!usable()) return false;
    State& s = state();
    if (!s.screen.scroll_up(top, left, bottom, right, lines, fill)) return false;
    changed();
    return true;
}

void status_line(const std::string& text) {
    if (!usable()) return;
    state().screen.put_row_text(Screen::rows - 1, utf8_to_cp437(text));
    changed();
    flush();  // said during a key wait: shown at once
}

void beep(std::uint16_t frequency, std::uint16_t duration) {
    (void)frequency;  // a terminal's bell has one pitch
    if (!usable()) return;
    State& s = state();
    flush();  // the tone follows what was shown before it
    if (s.mirror != Mirror::terminal) return;
    emit("\a");
    // A scripted or recorded run is not kept waiting by its tones.
    if (!s.options.tones_wait || !s.options.screen_dump_path.empty()) return;
    // The tone's length, cut short by a break.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || terminal::break_requested()) return;
        struct pollfd wake {terminal::break_wake_fd(), POLLIN, 0};
        poll(&wake, wake.fd >= 0 ? 1 : 0, static_cast<int>(left.count()));
    }
}

namespace {
void finish_console(bool below) {
    State& s = state();
    if (s.finished) return;
    flush();
    s.finished = true;
    if (s.started) {
        if (s.mirror == Mirror::terminal) emit(s.terminal->finish(s.screen));
        if (s.mirror == Mirror::terminal && below) emit(s.terminal->leave_below());
        if (s.mirror == Mirror::stream) emit(s.stream.finish());
        if (!s.options.screen_dump_path.empty()) write_dump(s.options.screen_dump_path, s.screen.dump_text());
    }
    terminal::restore();
}
}  // namespace

void finish() { finish_console(false); }
void finish_below() { finish_console(true); }

}  // namespace zavhost::console
