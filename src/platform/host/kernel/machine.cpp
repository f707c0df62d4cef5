/*
 * Swaps one running machine for another and, at stop or process end, closes its handles before its
 * drives.
 */
#include "platform/host/kernel/machine.h"

#include "platform/host/kernel/handles.h"
#include "platform/host/machine/machine_file.h"
#include "platform/host/services/process_end.h"
#include "platform/host/media/drives.h"

namespace zavhost {
namespace {
MachineConfig running_machine;
}  // namespace

// A file that fails to load leaves the previous machine running; if the drives fail, that machine
// is already stopped.
bool start_machine(const std::string& machine_path, std::string* error, MediaMode mode) {
    MachineConfig config;
    if (!load_machine(machine_path, &config, error)) return false;
    stop_machine();
    running_machine = config;
    if (!drives_start(config, error, mode)) return false;
    handles_start();
    process_end_set_release(stop_machine);
    return true;
}

// Handles go first: an open file's object still holds its medium.
std::string stop_machine() {
    handles_close_all();
    return drives_stop();
}

const MachineConfig& machine() { return running_machine; }

}  // namespace zavhost
