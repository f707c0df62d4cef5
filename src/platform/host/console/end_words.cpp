#include "platform/host/console/end_words.h"

#include <signal.h>

#include <cstdint>

#include "platform/host/media/drives.h"
#include "platform/host/services/outcome.h"
#include "platform/host/services/signals.h"
#include "platform/host/services/text.h"

namespace zavhost::console {
namespace {

using outcome::Failure;
using outcome::Step;

// The program's own exit codes that name a step.
constexpr int exit_done = 0;
constexpr int exit_quit = 2;
constexpr int exit_invalid_parameter = 3;
constexpr int exit_wrong_system = 5;
constexpr int exit_tool_failure = 6;
constexpr int exit_copy_failure = 8;
constexpr int exit_boot_drive_target = 9;
constexpr int exit_label_failure = 11;
constexpr int exit_open_failure = 12;
constexpr int exit_probe_failure = 13;
constexpr int exit_keys_ran_out = 124;
constexpr int exit_host_fault = 125;

std::string code_words(ReturnCode rc) {
    std::string meaning = outcome::code_meaning(rc);
    return meaning.empty() ? "code " + std::to_string(rc) : meaning;
}

std::string free_space(char letter) {
    std::shared_ptr<Medium> medium = drive_medium(letter);
    std::uint32_t total = 0, available = 0, unit = 0;
    if (!medium || medium->query_allocation(&total, &available, &unit) != rc_ok) return "";
    return ", " + std::to_string(std::uint64_t{available} * unit / 1024) + " KB free";
}

std::string failure_words(const Failure& f) {
    if (!f.present) return "";
    if (f.tool_result != 0) {
        std::string meaning = outcome::tool_result_meaning(f.tool_result);
        return f.what + " ended with " + std::to_string(f.tool_result) + (meaning.empty() ? "" : ": " + meaning);
    }
    std::string text = f.what + (f.step == Step::tool ? " could not start: " : ": ") + code_words(f.rc);
    if ((f.rc == rc_file_not_found || f.rc == rc_path_not_found) && !f.path.empty() &&
        f.what.find(f.path) == std::string::npos)
        text += " (" + f.path + ")";
    if (f.rc == rc_disk_full && f.drive != 0) text += free_space(f.drive);
    return text;
}

std::string signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT: return pending_signal_from_terminal() ? "Ctrl-C" : "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        default: return "signal " + std::to_string(signal_number);
    }
}

std::string done_words() {
    char target = outcome::target();
    if (target == 0 || outcome::files_written() == 0) return "nothing was written";
    std::string text = "done: " + drive_text(target) + " holds " + drive_holds_text(target) + ", " +
                       std::to_string(outcome::files_written()) + " files and " +
                       std::to_string(outcome::bytes_written()) + " bytes written";
    if (drive_facts(target).holds == DriveFacts::Holds::device) text += ", read back and verified";
    return text;
}

std::string step_words(int status) {
    char target = outcome::target();
    switch (status) {
        case exit_done: return done_words();
        case exit_quit: return "quit at the format warning: " + drive_text(target) + " was not formatted";
        case exit_invalid_parameter: return "an invalid argument; 'quarndel ?' shows the usage";
        case exit_wrong_system: return "the running system is no ZAV V2 system (see the machine file's version)";
        case exit_tool_failure: return failure_words(outcome::last_failure(Step::tool));
        case exit_copy_failure: return failure_words(outcome::last_failure(Step::copy));
        case exit_boot_drive_target: return "the target " + drive_text(target) + " is the running system's boot drive";
        case exit_label_failure: return failure_words(outcome::last_failure(Step::label));
        case exit_open_failure: return failure_words(outcome::last_failure(Step::open_drive));
        case exit_probe_failure: return failure_words(outcome::last_failure(Step::probe));
        default: return "";
    }
}

}  // namespace

std::string end_words(int status) {
    const std::string exit_text = "(exit " + std::to_string(status) + ")";
    int signal_number = pending_signal();
    if (signal_number != 0 && status == 128 + signal_number)
        return "ended by " + signal_name(signal_number) + " " + exit_text;
    if (status == 128 + SIGHUP) return "the terminal was closed " + exit_text;
    if (status == exit_keys_ran_out || status == exit_host_fault) return "";
    std::string words = step_words(status);
    return (words.empty() ? std::string("ended") : words) + " " + exit_text;
}

}  // namespace zavhost::console
