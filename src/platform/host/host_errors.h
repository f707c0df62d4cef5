// Host failures as ZAV return codes, mapped in one table.
#pragma once

#include "platform/zav.h"

namespace zavhost {
// fallback for a failure the table does not name.
ReturnCode rc_from_errno(int error, ReturnCode fallback);
}
