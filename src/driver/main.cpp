/*
 * Hands the platform's entry call to the creation sequence, which never returns.
 */
#include "driver/sequence.h"
#include "platform/zav.h"

void zav_program_main(int argc, char** argv) { run_creation_sequence(argc, argv); }
