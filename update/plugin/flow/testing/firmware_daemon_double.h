// A double of the daemon's firmware service for the programs that link the flow without the
// daemon's firmware library (its log function would meet the plug-in's): the firmware
// update call, the step-tracking path and the baseband's volume queries, each answered as a
// test sets it. The update call reports the progress operations given, in order, then
// blocks while `hang` is set, then answers.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/plist/yk.h"

namespace suvel::testing {

struct FirmwareDaemonDouble {
  bool result = true;
  int error_code = 0;                // non-zero: an error of this code is handed back
  std::vector<uint32_t> operations;  // progress operations reported, in order
  bool hang = false;                 // block (until cleared) before answering
  bool requires_system = false;
  bool requires_data = false;
  // What the call saw.
  int calls = 0;
  std::string checkpoint_path_during;  // "" when none was set
  std::vector<std::string> brum;       // the boot loader image's bytes, when one was given
};

// The double's state (process-wide; tests run in forked children).
FirmwareDaemonDouble& FirmwareDaemon();
// Releases a hanging call.
void ReleaseFirmwareHang();

}  // namespace suvel::testing
