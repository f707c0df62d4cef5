/*
 * Defines the one record that the run's stages fill and read.
 */
#include "driver/run_context.h"

RunContext run;
