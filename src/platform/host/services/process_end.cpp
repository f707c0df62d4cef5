#include "platform/host/services/process_end.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "platform/host/services/fault.h"
#include "platform/host/services/trace.h"

namespace zavhost {
namespace {
std::string (*release_step)() = nullptr;
void (*console_step)(ConsoleEnd where, const std::string& words) = nullptr;
std::string (*words_step)(int status) = nullptr;
bool ending = false;

std::string last_said;

// A host diagnostic: one line on the standard error the process started
// with. The end's own line is not said again when it repeats the last one
// (a flush that failed at a key wait fails once more at the end).
void say(const std::string& message) {
    if (message == last_said) return;
    last_said = message;
    std::fprintf(stderr, "zav host: %s\n", message.c_str());
    std::fflush(stderr);
}

[[noreturn]] void end(int status, ConsoleEnd where) {
    status &= 0xFF;
    // A failure while the end is written must not start the end again.
    if (!ending) {
        ending = true;
        // Nor may a second Ctrl-C cut it short: the media, the screen and
        // the terminal are put in order whatever arrives now.
        sigset_t ending_signals;
        sigemptyset(&ending_signals);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending_signals, s);
        pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr);
        std::string words = words_step != nullptr && where != ConsoleEnd::below_screen ? words_step(status) : "";
        std::string failure = release_step != nullptr ? release_step() : "";
        // A run told that its writes were done must not end as a success
        // when they did not all reach the medium.
        if (!failure.empty()) {
            where = ConsoleEnd::below_screen;
            if (status == 0) status = 125;
        }
        if (console_step != nullptr) console_step(where, failure.empty() ? words : "");
        if (!failure.empty()) say(failure);
        trace("exit " + std::to_string(status));
        trace_close();
        // A trace or counts that did not all reach their files are said, and
        // a run that would end with 0 does not: a test would read too little.
        for (const std::string& lost : {trace_failure(), fault_count_write()}) {
            if (lost.empty()) continue;
            say(lost);
            if (status == 0) status = 125;
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
}  // namespace

void process_end_set_release(std::string (*release_media)()) { release_step = release_media; }
void process_end_set_console(void (*finish_console)(ConsoleEnd where, const std::string& words)) {
    console_step = finish_console;
}
void process_end_set_words(std::string (*words)(int status)) { words_step = words; }

void host_exit(int status) { end(status, ConsoleEnd::at_cursor); }

void host_exit_below_box(int status) { end(status, ConsoleEnd::below_box); }

void host_fail(int status, const std::string& message) {
    // The terminal is put back first, so the line stands below the screen
    // and not in the middle of it.
    if (console_step != nullptr) console_step(ConsoleEnd::below_screen, "");
    say(message);
    host_exit(status);
}

}  // namespace zavhost
