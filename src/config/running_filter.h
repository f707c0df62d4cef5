// The statements of the running system's own CONFIG.SYS that the new boot
// system needs, rewritten with drive-less paths, and the files they name.
#pragma once

void filter_running_config();
