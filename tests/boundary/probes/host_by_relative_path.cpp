// A host header reached round the include paths by a relative path.
#include "../../../src/platform/host/media/drives.h"
int boundary_probe() { return 0; }
