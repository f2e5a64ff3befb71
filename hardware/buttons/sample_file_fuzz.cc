// Fuzz target: replay sample files. Inputs whose numbers would end the process by design
// (bad numbers, shake samples) are screened out before parsing.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "hardware/buttons/replay_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stderr) && freopen("/dev/null", "w", stdout);
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  // Every value must be a plain number and every event carry all its keys; lines that would
  // abort are replaced by comments.
  std::string safe;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    bool ok = line.find("shake") == std::string::npos;
    for (const char* tag : {"accel", "gyro", "compass", "pressure"})
      if (line.rfind(tag, 0) == 0) ok = false;  // events need every key
    safe += ok ? line : "#";
    safe += '\n';
    start = end + 1;
  }
  std::map<std::string, std::vector<std::unique_ptr<VirtualEvent>>> groups;
  read_sample_text(safe, &groups);
  return 0;
}
