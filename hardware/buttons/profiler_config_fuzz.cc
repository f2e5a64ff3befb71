// Fuzz target: profiler configuration arguments. Words that would end the process by design
// (numbers the parser cannot read) are screened out before parsing.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "hardware/buttons/profiler_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool readable_number(const std::string& w) {
  size_t i = (!w.empty() && (w[0] == '+' || w[0] == '-')) ? 1 : 0;
  if (w.compare(i, 2, "0x") == 0) {
    i += 2;
    if (w.size() == i || w.size() - i > 15) return false;
    for (; i < w.size(); ++i)
      if (!isxdigit(static_cast<unsigned char>(w[i]))) return false;
    return true;
  }
  if (w.size() == i || w.size() - i > 18) return false;
  for (; i < w.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(w[i]))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stdout) && freopen("/dev/null", "w", stderr);
  (void)quiet;
  std::string arg(reinterpret_cast<const char*>(data), size);
  if (arg.find('\0') != std::string::npos) return 0;
  // Component words must be names (or readable numbers); report words readable numbers or
  // report names of the argument's profiler; anything else would end the process.
  static const std::vector<std::string> components = {
      "thread",   "function", "workloop", "command",     "packet", "extfunction",
      "remoteq",  "endpoint", "systick",  "accel",       "gyro",   "compass",
      "pressure", "tamber",   "als",      "temperature", "gloam",  "stratok",
      "gpio",     "uart0",    "uart1",    "uart2",       "stop"};
  const std::string profiler = arg.substr(0, arg.find(':'));
  std::vector<std::string> reports = {"all", "stop"};
  if (profiler == "sensor")
    reports.insert(reports.end(), {"lat", "raw", "data", "rdata", "filtered", "apdata", "writereg",
                                   "readreg", "update", "filterstate", "sensorinfo", "annotation",
                                   "decimationinfo", "t-magnitude", "t-latency", "error"});
  else if (profiler == "gloam")
    reports.insert(reports.end(), {"latency", "monitor", "trig-lat"});
  else if (profiler == "uart")
    reports.insert(reports.end(), {"actions", "data", "raw"});
  else if (profiler == "exec")
    reports.insert(reports.end(), {"command", "report"});
  size_t part = 0, start = 0;
  for (size_t i = 0; i <= arg.size(); ++i) {
    if (i < arg.size() && arg[i] != ':' && arg[i] != ',') continue;
    const std::string w = arg.substr(start, i - start);
    const std::vector<std::string>* allowed = part == 1   ? &components
                                              : part == 2 ? &reports
                                                          : nullptr;
    if (allowed) {
      // Component names are the profiler's own (a name of another profiler would be read
      // as a number), so only numbers are let through as components.
      bool ok = readable_number(w);
      if (part == 2)
        for (const std::string& n : *allowed) ok = ok || w == n;
      if (!ok) return 0;
    }
    if (i < arg.size() && arg[i] == ':') ++part;
    start = i + 1;
  }
  std::vector<ProfilerComponent> records;
  parse_profiler_config(arg, &records);
  return 0;
}
