/*
 * Runs the system's utility programs as host code: a program path is resolved to a file on the
 * drives, and the file's name alone then picks the C++ function that stands in for it.
 * sys_exec_program checks the caller's block, finds the program and hands the three standard
 * handles to run_tool, which calls the matching tool function. The command interpreter goes back
 * through find_program and run_tool for the command in its line. Two results stay apart: a
 * ReturnCode tells whether the program could be started, a small integer what the tool itself
 * answered.
 */
#include "platform/host/kernel/exec.h"

#include <cstring>
#include <vector>

#include "platform/host/boot/boot_code.h"
#include "platform/host/media/drives.h"
#include "platform/host/media/fat/boot_record.h"
#include "platform/host/services/trace.h"
#include "platform/host/services/fault.h"
#include "platform/host/services/outcome.h"
#include "platform/host/services/progress.h"
#include "platform/host/console/console.h"
#include "platform/host/services/signals.h"
#include "platform/host/kernel/preflight.h"
#include "platform/host/console/keyboard.h"
#include "platform/host/services/text.h"

namespace zavhost {
namespace {

// Result codes of the stand-ins.
constexpr int result_done = 0;
constexpr int result_bad_arguments = 1;
constexpr int result_not_ready = 2;
// The medium is there but the work is not done: wrong kind, write-protected, or the operation
// failed.
constexpr int result_cannot = 3;
constexpr int result_declined = 4;

// Longest argument text taken from a block.
constexpr std::size_t max_argument_text = 1024;

// A missing handle drops the text and the write's return code is ignored, so a tool's result does
// not depend on its messages arriving.
void say(const HandleRef& handle, const std::string& text) {
    if (handle) object_write(*handle, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}


// One line of an answer from standard input; its first non-blank character.
char read_answer(const HandleRef& input) {
    // Zero stands for no answer: a missing handle, a failed read, the end of input and a blank
    // line give it too, and format_tool takes it as a refusal.
    if (!input) return 0;
    char answer = 0;
    // Single-byte reads leave what follows the line's end in the input; the count bounds a line
    // that never ends.
    for (int i = 0; i < 80; ++i) {
        std::uint8_t byte = 0;
        std::size_t actual = 0;
        if (object_read(*input, &byte, 1, &actual) != rc_ok || actual == 0) break;
        if (byte == '\r' || byte == '\n') break;
        if (answer == 0 && byte != ' ' && byte != '\t') answer = static_cast<char>(byte);
    }
    return answer;
}

int format_tool(const std::string& arguments, const ToolStreams& io) {
    char letter = 0;
    bool fat = false, once = false;
    std::string label;
    for (const std::string& word : split_words(arguments)) {
        std::string w = upper_ascii(word);
        char drive = 0;
        // Words come in any order. A second drive falls through to '?', as an unknown word does,
        // and no later drive can replace that mark because letter is no longer 0: "A: B:" ends as
        // a usage error.
        if (drive_word(w, &drive) && letter == 0) letter = drive;
        else if (w == "/FS:FAT") fat = true;
        else if (w == "/ONCE") once = true;
        else if (w.rfind("/V:", 0) == 0 && w.size() <= 3 + 11) label = w.substr(3);
        else letter = '?';
    }
    if (letter == 0 || letter == '?' || !fat) {
        say(io.error, "FORMAT: usage: FORMAT X: /FS:FAT [/ONCE] [/V:LABEL]\r\n");
        return result_bad_arguments;
    }
    std::string drive = std::string{letter, ':'};
    // The grounds for refusal that can be known beforehand are tested ahead of the question, so
    // nobody confirms a format that could not begin.
    if (!drive_exists(letter)) {
        say(io.error, "FORMAT: there is no drive " + drive + "\r\n");
        return result_bad_arguments;
    }
    std::shared_ptr<Medium> medium = drive_medium(letter);
    if (!medium) {
        say(io.error, "FORMAT: drive " + drive + " is not ready\r\n");
        return result_not_ready;
    }
    if (!medium->is_image()) {
        say(io.error, "FORMAT: drive " + drive + " holds a directory, which cannot be formatted\r\n");
        return result_cannot;
    }
    if (medium->write_protected()) {
        say(io.error, "FORMAT: the medium in drive " + drive + " is write-protected\r\n");
        return result_cannot;
    }
    // With /ONCE the standard input is not read at all.
    if (!once) {
        say(io.output, "WARNING: all data on drive " + drive + " will be lost.\r\nProceed with the format (Y/N)? ");
        char answer = read_answer(io.input);
        if (answer != 'Y' && answer != 'y') {
            say(io.output, "\r\nFormat not done.\r\n");
            return result_declined;
        }
        say(io.output, "\r\n");
    }
    // The last point before the volume is written: once begun, a format
    // runs to its end, for half a format is no volume at all.
    end_if_signalled();
    ReturnCode rc = rc_ok;
    {
        // A real drive's surface scan takes a while: row 23 shows how far it is.
        progress::Work work(letter);
        // The braces end the progress object before any result text is written.
        rc = medium->format(label);
    }
    if (rc != rc_ok) {
        say(io.error, "FORMAT: drive " + drive + " cannot be formatted (RC=" + std::to_string(rc) + ")\r\n");
        return result_cannot;
    }
    say(io.output, "Format complete.\r\n");
    return result_done;
}

int kelpward_tool(const std::string& arguments, const ToolStreams& io) {
    std::vector<std::string> args = split_words(arguments);
    char target = 0, system = 0;
    if (args.size() != 2 || !drive_word(args[0], &target) || !drive_word(args[1], &system)) {
        say(io.error, "KELPWARD: usage: KELPWARD X: Y:\r\n");
        return result_bad_arguments;
    }
    std::string drive = std::string{target, ':'};
    if (!drive_exists(target) || !drive_exists(system)) {
        say(io.error, "KELPWARD: no such drive\r\n");
        return result_bad_arguments;
    }
    std::shared_ptr<Medium> medium = drive_medium(target);
    if (!medium) {
        say(io.error, "KELPWARD: drive " + drive + " is not ready\r\n");
        return result_not_ready;
    }
    // Only an existing usable volume can take a boot record; a directory or an unformatted image
    // stops here.
    if (!medium->is_image() || medium->state() != MediumState::usable) {
        say(io.error, "KELPWARD: drive " + drive + " holds no FAT volume\r\n");
        return result_cannot;
    }
    if (medium->write_protected()) {
        say(io.error, "KELPWARD: the medium in drive " + drive + " is write-protected\r\n");
        return result_cannot;
    }
    // A volume the boot code cannot start keeps its boot record: better no
    // system disk than one that fails at the firmware.
    // Judged as it will be: with the hidden sectors the installer writes.
    std::uint8_t sector[512];
    ReturnCode rc = medium->read_boot_sector(sector);
    // Only the local copy of the sector is changed; the medium is untouched until
    // install_boot_code.
    if (rc == rc_ok) fat::put32(sector + fat::bpb::hidden_sectors, medium->hidden_sectors());
    // A failed read leaves the refusal empty and skips the install below, so it ends in the same
    // RC message as a failed write.
    std::string refusal = rc == rc_ok ? system_boot_refusal(sector) : "";
    if (!refusal.empty()) {
        say(io.error, "KELPWARD: the boot code cannot start the volume in drive " + drive + " (" + refusal + ")\r\n");
        return result_cannot;
    }
    if (rc == rc_ok) rc = medium->install_boot_code(boot_sector_template());
    if (rc != rc_ok) {
        say(io.error, "KELPWARD: the boot record cannot be written (RC=" + std::to_string(rc) + ")\r\n");
        return result_cannot;
    }
    say(io.output, "Boot record installed on drive " + drive + "\r\n");
    return result_done;
}

int interpreter_tool(const std::string& arguments, const ToolStreams& io) {
    std::string text = trimmed(arguments);
    // The line, after "/C" or on its own; no other switch is offered.
    std::string line = text;
    // The switch must stand alone or be followed by a blank: "/CFORMAT" drops to the next branch
    // and is refused.
    if (upper_ascii(text.substr(0, 2)) == "/C" && (text.size() == 2 || text[2] == ' ' || text[2] == '\t')) {
        line = trimmed(text.substr(2));
    } else if (!text.empty() && text[0] == '/') {
        say(io.error, "CMD: only /C LINE or LINE is offered\r\n");
        return result_bad_arguments;
    }
    // A copy, so that a pipe replaces the input for this one command while output and error stay
    // the caller's.
    ToolStreams streams = io;
    std::size_t bar = line.find('|');
    std::string command = line;
    if (bar != std::string::npos) {
        std::string left = trimmed(line.substr(0, bar));
        command = trimmed(line.substr(bar + 1));
        // The left side is never run, its text only becomes the input. "ECHO Y | FORMAT A:
        // /FS:FAT" feeds "Y" and CR LF to FORMAT, whose question read_answer then answers with
        // 'Y'.
        if (upper_ascii(left.substr(0, 5)) != "ECHO " || trimmed(left.substr(5)).empty()) {
            say(io.error, "CMD: only ECHO TEXT can feed a program\r\n");
            return result_bad_arguments;
        }
        streams.input = make_text_input(trimmed(left.substr(5)) + "\r\n");
    }
    // This also catches a second pipe, since only the first bar was split off, and a bare "/C",
    // which leaves an empty line.
    if (command.empty() || command.find_first_of("|<>&") != std::string::npos) {
        say(io.error, "CMD: the line '" + line + "' cannot be run\r\n");
        return result_bad_arguments;
    }
    std::size_t end = command.find_first_of(" \t");
    std::string program = command.substr(0, end);
    std::string rest = end == std::string::npos ? "" : trimmed(command.substr(end));

    std::vector<std::string> candidates;
    if (program.find('.') != std::string::npos) candidates = {program};
    else candidates = {program + ".COM", program + ".EXE"};
    for (const std::string& candidate : candidates) {
        ZavPath found;
        if (find_program(candidate, &found) != rc_ok) continue;
        // The interpreter starts the formatter and the boot-record installer,
        // not another interpreter.
        Tool tool = tool_named(found.path.back());
        // This check also keeps run_tool from nesting more than once.
        if (tool != Tool::format && tool != Tool::kelpward) break;
        return run_tool(tool, rest, streams);
    }
    say(io.error, "CMD: '" + program + "' is not a program this system can run\r\n");
    return result_bad_arguments;
}

// Fills *rc in either case: the medium's own code when it cannot be used, access denied for a root
// or a directory.
bool usable_file(const ZavPath& path, ReturnCode* rc) {
    std::shared_ptr<Medium> medium;
    *rc = usable_medium(path.drive, &medium);
    if (*rc == rc_ok) {
        EntryInfo info;
        *rc = path.path.empty() ? rc_access_denied : medium->stat(path.path, &info);
        if (*rc == rc_ok && info.directory) *rc = rc_access_denied;
    }
    return *rc == rc_ok;
}

}  // namespace

Tool tool_named(const std::string& file_name) {
    std::string name = upper_ascii(file_name);
    if (name == "FORMAT.COM") return Tool::format;
    if (name == "KELPWARD.COM") return Tool::kelpward;
    if (name == "CMD.EXE") return Tool::interpreter;
    return Tool::none;
}

// A bare name is tried first where normalise_path puts it, then in ZAV on the boot drive; a name
// with a separator or a colon is tried in one place only.
ReturnCode find_program(const std::string& program_path, ZavPath* found) {
    ReturnCode rc = normalise_path(program_path.c_str(), found);
    if (rc != rc_ok) return rc;
    if (found->path.empty()) return rc_file_not_found;
    bool bare = program_path.find_first_of("\\/:") == std::string::npos;
    // usable_file runs first, so rc is set when a name that is not bare returns its failure. For a
    // bare name that code is dropped and the search goes on.
    if (usable_file(*found, &rc) || !bare) return preflight::program_outcome(*found, rc);
    ZavPath system{boot_drive(), {"ZAV", found->path.back()}};
    if (usable_file(system, &rc)) {
        *found = system;
        return rc_ok;
    }
    // A check notes the file where the system looks for it last.
    if (!preflight::active()) return rc_file_not_found;
    *found = system;
    return preflight::program_outcome(system, rc_file_not_found);
}

int run_tool(Tool tool, const std::string& arguments, const ToolStreams& streams) {
    // What the program showed stands while the tool works.
    console::flush_paced();
    // The interpreter takes no fault word and writes no trace line here; the tool it starts comes
    // back through this function and does both.
    if (tool == Tool::interpreter) return interpreter_tool(arguments, streams);
    if (tool == Tool::none) return result_bad_arguments;
    // The formatter and the boot-record installer each trace their result,
    // under the word a fault names them by: a due fault is their result, and
    // they do nothing.
    const char* word = tool == Tool::format ? "format" : "kelpward";
    ReturnCode faulted = 0;
    int result = 0;
    // The injected code becomes the tool's result, not the service's: a "format" fault of 5 gives
    // result_code 5 while sys_exec_program still returns rc_ok.
    if (fault_take(word, &faulted)) result = faulted;
    else result = tool == Tool::format ? format_tool(arguments, streams) : kelpward_tool(arguments, streams);
    trace(std::string(word) + " \"" + arguments + "\" " + std::to_string(result));
    return result;
}

}  // namespace zavhost

using namespace zavhost;

namespace {

// The argument block: name, NUL, argument text, NUL, NUL. False when it
// runs past the bound without its NULs.
bool argument_text(const char* block, std::string* text) {
    // The block carries no length, so each scan stops one byte past the bound: 1025 means no NUL
    // was met. For "FORMAT", NUL, "A: /FS:FAT" the name is 6 long and the arguments start at
    // offset 7.
    std::size_t name = strnlen(block, max_argument_text + 1);
    if (name > max_argument_text) return false;
    const char* arguments = block + name + 1;
    std::size_t length = strnlen(arguments, max_argument_text + 1);
    if (length > max_argument_text) return false;
    text->assign(arguments, length);
    return true;
}

}  // namespace

ReturnCode sys_exec_program(const char* program_path, const char* arg_block, ExecResult* result) {
    end_if_signalled();
    keyboard::note_drive_operation();
    ReturnCode rc = rc_ok;
    std::string arguments;
    std::string program = path_as_passed(program_path);
    // The null tests come first because argument_text reads the block at once. A bad call counts
    // no fault, as fault_take is reached only in the next branch.
    if (program_path == nullptr || arg_block == nullptr || result == nullptr || !argument_text(arg_block, &arguments)) {
        rc = rc_invalid_parameter;
    } else if (!fault_take("exec", &rc)) {
        ZavPath found;
        rc = find_program(program, &found);
        Tool tool = rc == rc_ok ? tool_named(found.path.back()) : Tool::none;
        if (rc == rc_ok && tool == Tool::none) rc = rc_bad_executable;
        if (rc == rc_ok) {
            ToolStreams streams{handle_get(stdin_handle), handle_get(stdout_handle), handle_get(stderr_handle)};
            int code = run_tool(tool, arguments, streams);
            result->termination_code = 0;
            result->result_code = static_cast<std::uint16_t>(code);
        }
    }
    // Written after the tool's own trace line, and for failed calls too.
    trace("exec " + program + " \"" + arguments + "\" " + std::to_string(rc) + " " +
          std::to_string(result == nullptr ? 0 : result->result_code));
    int tool_result = rc == rc_ok && result != nullptr ? result->result_code : 0;
    // A tool that ran but answered non-zero counts as a failure here although rc is rc_ok. Nothing
    // is noted during a preflight check.
    if ((rc != rc_ok || tool_result != 0) && !preflight::active()) {
        outcome::Failure failure;
        // The tool and the drive it worked on: enough for one line.
        failure.what = program + " " + arguments.substr(0, arguments.find(' '));
        failure.rc = rc;
        failure.tool_result = tool_result;
        outcome::note_failure(outcome::Step::tool, failure);
    }
    return rc;
}
