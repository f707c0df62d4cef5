// The display, keyboard, country and code-page statements of a basic-type
// system, taken from the installation diskette's CONFIG.SYS.
#pragma once

void filter_install_config();
