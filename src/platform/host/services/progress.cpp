// The progress line's state: one piece of work at a time, shown only past
// its threshold, redrawn at most every tenth of a second while it does
// the same kind of work.
#include "platform/host/services/progress.h"

#include <algorithm>
#include <cstdlib>

#include "platform/host/services/clock.h"

namespace zavhost::progress {

namespace {

constexpr std::int64_t default_after_ms = 1000;
constexpr std::int64_t longest_after_ms = 3600 * 1000;
constexpr std::int64_t redraw_ms = 100;

struct State {
    Sink sink = nullptr;
    bool active = false;
    char drive = 0;
    std::string file;
    std::uint64_t file_bytes = 0;
    std::uint64_t written = 0;
    bool verified = false;
    std::int64_t started = 0;
    std::int64_t last_shown = 0;
    bool shown = false;
    std::string doing;  // what the line said the drive was doing
};

State& state() {
    static State s;
    return s;
}

// Read once: tests make it 0, so that all of a drive's work shows.
std::int64_t after_ms() {
    static const std::int64_t after = [] {
        const char* text = std::getenv("ZAV_PROGRESS_AFTER");
        if (text == nullptr || *text == '\0') return default_after_ms;
        char* end = nullptr;
        long long n = std::strtoll(text, &end, 10);
        if (*end != '\0' || n < 0) return default_after_ms;
        return std::min<std::int64_t>(n, longest_after_ms);
    }();
    return after;
}

std::string kb(std::uint64_t bytes) { return std::to_string((bytes + 1023) / 1024); }

// A copy's bytes of its file (what it wrote counts the table and directory
// sectors too: never more than the file), else what was written.
std::string written_amount(const State& s) {
    std::string amount = s.file.empty() ? kb(s.written) + " KB"
                                        : kb(std::min(s.written, s.file_bytes)) + " of " + kb(s.file_bytes) + " KB";
    return s.verified ? amount + ", verified" : amount;
}

void offer(const std::string& doing, const std::string& amount, bool now_or_never = false) {
    State& s = state();
    if (s.sink == nullptr || !s.active) return;
    const std::int64_t now = steady_milliseconds();
    if (now - s.started < after_ms()) return;
    // Another kind of work is news: shown at once.
    if (s.shown && now - s.last_shown < redraw_ms && !now_or_never && doing == s.doing) return;
    s.doing = doing;
    s.shown = true;
    s.last_shown = now;
    s.sink(line_for(s.drive, doing, s.file, amount));
}

}  // namespace

void set_sink(Sink sink) { state().sink = sink; }

Work::Work(char drive, std::string file, std::uint64_t bytes) {
    State& s = state();
    if (s.active) return;
    owner_ = true;
    s.active = true;
    s.drive = drive;
    s.file = std::move(file);
    s.file_bytes = bytes;
    s.written = 0;
    s.verified = false;
    s.started = steady_milliseconds();
    s.shown = false;
    s.doing.clear();
}

Work::~Work() {
    if (!owner_) return;
    State& s = state();
    s.active = false;
    if (s.shown && s.sink != nullptr) s.sink("");
    s.shown = false;
}

void scanned(std::uint64_t done, std::uint64_t total, const char* unit) {
    offer("surface scan", std::to_string(done) + " of " + std::to_string(total) + " " + unit);
}

void written(std::uint64_t bytes) {
    State& s = state();
    if (!s.active) return;
    s.written += bytes;
    s.verified = false;
    offer("writing", written_amount(s));
}

void reading_back(std::uint64_t done, std::uint64_t total) {
    offer("reading back", kb(done) + " of " + kb(total) + " KB");
}

void verified() {
    State& s = state();
    if (!s.active) return;
    s.verified = true;
    offer("writing", written_amount(s), true);
}

std::string line_for(char drive, const std::string& doing, const std::string& file, const std::string& amount) {
    std::string line = std::string(1, drive) + ": " + doing;
    if (!file.empty()) line += " " + file;
    if (!amount.empty()) line += " " + amount;
    if (line.size() > line_bound) {
        // Cut on a character's first byte.
        std::size_t cut = line_bound;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
    }
    return line;
}

}  // namespace zavhost::progress
