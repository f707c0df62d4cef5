/*
 * Defines the shared run object, which starts from the header's member defaults.
 */
#include "run/run_context.h"

RunContext run;
