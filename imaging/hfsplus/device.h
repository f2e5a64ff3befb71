// Opening the device argument of the HFS Plus programs: a "/dev/" node of the simulated
// device (a partition node is its disk's sub-range) or a file.
#pragma once

#include <string>

#include "platform/media/medium.h"

namespace orv::hfsplus {

int OpenProgramDevice(const std::string& arg, bool writable, media::MediumRef* out);

}  // namespace orv::hfsplus
