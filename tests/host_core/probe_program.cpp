// A tiny program over the platform interface, so that the host's start and
// end can be tested on their own: each argument pair is one command.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/zav.h"

namespace {
void say(const std::string& text) {
    std::uint16_t actual = 0;
    sys_write(stdout_handle, text.data(), static_cast<std::uint16_t>(text.size()), &actual);
}
}  // namespace

void zav_program_main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string command = argv[i];
        const char* value = argv[i + 1];
        if (command == "say") say(value);
        else if (command == "module") say(std::string(argv[0]) + value);
        else if (command == "mkdir") say("mkdir " + std::to_string(sys_make_dir(value)) + "\r\n");
        else if (command == "exit") sys_exit(static_cast<std::uint16_t>(std::atoi(value)));
        else if (command == "raise") std::raise(std::atoi(value));
    }
    sys_exit(0);
}
