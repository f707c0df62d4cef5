// Host failures (errno values) as ZAV return codes: the one table the
// media map a host call's failure through.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include "platform/zav.h"

namespace zavhost {
// fallback for a failure the table does not name.
ReturnCode rc_from_errno(int error, ReturnCode fallback);
}
