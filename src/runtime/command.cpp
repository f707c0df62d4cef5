/*
 * Packs the interpreter's name and the command line into one argument block for sys_exec_program.
 */
#include "runtime/command.h"

#include <string>

#include "platform/zav.h"

int run_command(const char* line) {
    static const char interpreter[] = "CMD.EXE";
    std::string block = interpreter;
    block += '\0';
    block += "/C ";
    block += line;
    block += '\0';
    // For "dir" the block is CMD.EXE, NUL, "/C dir", NUL, NUL.
    block += '\0';
    ExecResult result{0, 0};
    if (sys_exec_program(interpreter, block.c_str(), &result) != rc_ok) return -1;
    return result.result_code;
}
