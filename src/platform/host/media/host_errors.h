// Host failures as ZAV return codes, mapped in one table.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include "platform/zav.h"

namespace zavhost {
// fallback for a failure the table does not name.
ReturnCode rc_from_errno(int error, ReturnCode fallback);
}
