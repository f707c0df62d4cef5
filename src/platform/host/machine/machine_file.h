// The machine file: which ZAV machine the host presents.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

#include "platform/host/machine_config/machine_config.h"

namespace zavhost {

// file_name is used in messages ("machine.ini:7: unknown key ..."), folder
// to resolve relative paths.
bool parse_machine(const std::string& text, const std::string& file_name, const std::string& folder,
                   MachineConfig* machine, std::string* error);
bool load_machine(const std::string& path, MachineConfig* machine, std::string* error);

}  // namespace zavhost
