// The ZAV host's start: the machine from its file, the fault and trace
// settings, the console and the keys, then the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/services/clock.h"
#include "platform/host/services/trace.h"
#include "platform/host/services/fault.h"
#include "platform/host/services/host_output.h"
#include "platform/host/services/process_end.h"
#include "platform/host/services/signals.h"
#include "platform/host/console/console.h"
#include "platform/host/console/keyboard.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/machine/machine_file.h"

#ifndef QUARNDEL_VERSION
#define QUARNDEL_VERSION "unknown"
#endif

namespace {

// The host's own answer to --help: the program would call it an invalid
// parameter, and a first-time user has no machine file yet.
const char* const host_help =
    "usage: quarndel [?] [SOURCE=drive:\\path\\] [TARGET=X] [TYPE=GX|TYPE=VTS]\n"
    "       quarndel --help | --version\n"
    "\n"
    "Builds a bootable copy of the running ZAV V2 system on another drive (a\n"
    "diskette or a second hard disk) of the ZAV machine that the machine file\n"
    "describes. 'quarndel ?' shows the program's own usage box; every argument\n"
    "but a lone --help or --version goes to the program as it stands.\n"
    "\n"
    "Environment:\n"
    "  ZAV_MACHINE        the machine file (default: ./machine.ini)\n"
    "  ZAV_SCRIPT         a key and media script instead of the keyboard\n"
    "  ZAV_SCREEN         a file that receives the final screen\n"
    "  ZAV_TRACE          a file that receives one line per platform event\n"
    "  ZAV_FAULT          failure injection, OPERATION:N:CODE[,...]\n"
    "  ZAV_FAULT_COUNT    a file that receives the calls of each operation\n"
    "  ZAV_PROGRESS_AFTER milliseconds before a real drive's progress shows (1000)\n"
    "  SOURCE_DATE_EPOCH  the system's clock, in seconds since 1970\n"
    "  NO_COLOR           the screen without colours\n"
    "\n"
    "Keys on a terminal: F12 puts the next medium of a drive's media list into\n"
    "it, Ctrl-C ends the run (exit 130), Ctrl-Z suspends it.\n"
    "Make a machine with 'zavdemo DIR' or 'zavmachine new DIR --system PATH'.\n"
    "\n"
    "Manual pages: quarndel(1), zav-machine(5), zavdemo(1), zavimg(1), zavmachine(1).\n";

// --help and --version alone are the host's; anything else is the program's.
bool host_answered(int argc, char** argv) {
    if (argc != 2) return false;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(host_help, stdout);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("quarndel (QUARNDEL) %s\n", QUARNDEL_VERSION);
        return true;
    }
    return false;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// A first run has no machine file yet: say where one was looked for and how
// to get one.
std::string no_machine_file(const std::string& path, bool named, const std::string& error) {
    std::error_code ec;
    std::string tried = std::filesystem::absolute(path, ec).string();
    if (ec) tried = path;
    return error + "; " + (named ? "ZAV_MACHINE names " : "ZAV_MACHINE is not set, so ") + tried +
           (named ? "" : " was tried") +
           "; make a machine with 'zavdemo DIR' (the demo machine) or 'zavmachine new DIR --system PATH' "
           "(your own system tree) and set ZAV_MACHINE=DIR/machine.ini";
}
// No output of the host is written over the machine's own files.
void protect_machine_files(const std::string& machine_path) {
    using namespace zavhost;
    outputs_protect(machine_path, "the machine file");
    outputs_protect(environment("ZAV_SCRIPT"), "the script");
    for (std::size_t i = 0; i < 26; ++i) {
        const DriveConfig& d = machine().drives[i];
        if (!d.present) continue;
        std::string drive = std::string("drive ") + static_cast<char>('A' + i) + ":'s medium";
        outputs_protect(d.medium, drive);
        for (const std::string& listed : d.media) outputs_protect(listed, drive);
    }
}
}  // namespace

int main(int argc, char** argv) {
    using namespace zavhost;
    constexpr int host_fault = 125;
    if (host_answered(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
    // Until the program starts a signal ends the host at once, whatever
    // it waits on; from then on it waits for the next boundary between
    // operations.
    signals_install();
    signals_set_starting(true);
    std::string machine_path = environment("ZAV_MACHINE");
    bool named = !machine_path.empty();
    if (!named) machine_path = "machine.ini";
    std::string error;
    if (!clock_check_environment(&error)) host_fail(host_fault, error);
    if (!start_machine(machine_path, &error)) {
        std::error_code ec;
        if (!std::filesystem::exists(machine_path, ec)) error = no_machine_file(machine_path, named, error);
        host_fail(host_fault, error);
    }
    if (!fault_configure(environment("ZAV_FAULT"), &error)) host_fail(host_fault, error);
    protect_machine_files(machine_path);
    if (!fault_count_open(environment("ZAV_FAULT_COUNT"), &error)) host_fail(host_fault, error);
    if (!trace_open(environment("ZAV_TRACE"), &error)) host_fail(host_fault, error);
    console::Options options;
    options.colours = machine().colours;
    options.screen_dump_path = environment("ZAV_SCREEN");
    options.tones_wait = environment("ZAV_SCRIPT").empty();
    if (!output_check("ZAV_SCREEN", options.screen_dump_path, &error)) host_fail(host_fault, error);
    // The script is checked before the screen is drawn: a bad line leaves
    // the terminal as it was found.
    if (!keyboard::start(environment("ZAV_SCRIPT"), &error)) host_fail(host_fault, error);
    signals_set_starting(false);
    console::start(options);

    // Entry 0 is the module path as the running system knows it.
    std::vector<char*> args;
    std::string module = machine().program;
    args.push_back(module.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    zav_program_main(argc < 1 ? 1 : argc, args.data());
}
