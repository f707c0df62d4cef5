// The command line: the usage request and the options of a run.
#pragma once

// The first argument is exactly "?".
bool is_usage_request(int argc, char** argv);
// The usage box on standard output, from wherever the cursor stands.
void show_usage();
// Upper-cases each argument in place and takes it as an option; the first
// that is none ends the run with exit code 3.
void parse_options(int argc, char** argv);
