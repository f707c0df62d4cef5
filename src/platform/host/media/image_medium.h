// The image medium: the FAT engine behind the Medium interface.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <memory>

#include "platform/host/media/fat/sector_device.h"
#include "platform/host/media/medium.h"

namespace zavhost::fat {

// A medium over any device (open_image_medium uses a host file; the fuzzer
// and tests an in-memory image). Like open_image_medium it answers
// rc_unrecognised_medium for a volume whose parameters do not add up, but
// still hands back the medium, in state foreign, so that it can be formatted.
ReturnCode open_device_medium(std::shared_ptr<SectorDevice> device, bool read_only, std::unique_ptr<Medium>* medium);

}  // namespace zavhost::fat
