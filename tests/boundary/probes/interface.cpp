// What the program may include.
#include "platform/zav.h"
#include "run/run_context.h"
int boundary_probe() { return 0; }
