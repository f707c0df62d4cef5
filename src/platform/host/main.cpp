// The ZAV host's start: the machine from its file, the fault and trace
// settings, the console and the keys, then the program.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/kernel/trace.h"
#include "platform/host/kernel/fault.h"
#include "platform/host/kernel/process_end.h"
#include "platform/host/console/console.h"
#include "platform/host/console/keyboard.h"
#include "platform/host/machine/machine.h"
#include "platform/host/machine/machine_file.h"

namespace {
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}
}  // namespace

int main(int argc, char** argv) {
    using namespace zavhost;
    constexpr int host_fault = 125;
    std::string machine_path = environment("ZAV_MACHINE");
    if (machine_path.empty()) machine_path = "machine.ini";
    std::string error;
    if (!clock_check_environment(&error)) host_fail(host_fault, error);
    if (!start_machine(machine_path, &error)) host_fail(host_fault, error);
    if (!fault_configure(environment("ZAV_FAULT"), &error)) host_fail(host_fault, error);
    std::string trace_path = environment("ZAV_TRACE");
    if (!trace_path.empty()) {
        trace_open(trace_path);
        if (!trace_enabled()) host_fail(host_fault, "ZAV_TRACE: cannot write " + trace_path);
    }
    console::Options options;
    options.colours = machine().colours;
    options.screen_dump_path = environment("ZAV_SCREEN");
    options.tones_wait = environment("ZAV_SCRIPT").empty();
    console::start(options);
    if (!keyboard::start(environment("ZAV_SCRIPT"), &error)) host_fail(host_fault, error);

    // Entry 0 is the module path as the running system knows it.
    std::vector<char*> args;
    std::string module = machine().program;
    args.push_back(module.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    zav_program_main(argc < 1 ? 1 : argc, args.data());
}
