// The daemon's in-memory log ring as text, for the plug-in's unit tests ("" when nothing
// was logged since the last reset).
#pragma once

#include <stdlib.h>

#include <string>

#include "restore/plugin_host.h"

namespace suvel::testing {

inline std::string LogRing() {
  char* log = tolvar_copy_log_buffer();
  std::string s = log != nullptr ? log : "";
  free(log);
  return s;
}

}  // namespace suvel::testing
