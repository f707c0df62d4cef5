// The creation sequence: one straight run of stages from start-up to the
// finished boot system.
#pragma once

[[noreturn]] void run_creation_sequence(int argc, char** argv);
