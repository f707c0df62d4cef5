// The run's end in words: the one "zav host:" line a terminal shows below
// the box, from what the run did (services/outcome.h) and what the drives
// hold now.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>

namespace zavhost::console {

// Empty where the end says nothing more (124 and 125 have their own line).
std::string end_words(int status);

}  // namespace zavhost::console
