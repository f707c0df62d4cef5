// A host header named as the host names it.
#include "platform/host/media/drives.h"
int boundary_probe() { return 0; }
