// The system's own tools. The host runs only its built-in stand-ins, chosen
// by the program file's name; nothing read from a medium is ever run.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

#include "platform/host/kernel/handles.h"
#include "platform/host/media/path_names.h"

namespace zavhost {

enum class Tool { none, format, kelpward, interpreter };

// By the program file's name: FORMAT.COM, KELPWARD.COM, CMD.EXE.
Tool tool_named(const std::string& file_name);

// Where the program file is: a bare name in the current directory (the
// root of the current drive) or the boot drive's \ZAV; else the path as
// given. 2 when there is no such file.
ReturnCode find_program(const std::string& program_path, ZavPath* found);

// The standard handles a tool runs with.
struct ToolStreams {
    HandleRef input;
    HandleRef output;
    HandleRef error;
};

// Runs a stand-in with its argument text; returns its result code.
int run_tool(Tool tool, const std::string& arguments, const ToolStreams& streams);

}  // namespace zavhost
