// Fuzz target: typed values from the command line. The input is split at NUL bytes into
// arguments; the values go into a small buffer. Whatever the arguments, the parser stays
// inside its capacity, writes whole values of the chosen width, and refuses with a message.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "hardware/buttons/zelo_util.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  uint8_t buffer[17];
  const size_t capacity = 13;  // not a multiple of 2 or 4: the last value must not spill
  memset(buffer, 0xA5, sizeof buffer);
  int index = 0;
  size_t length = 0;
  std::string error;
  const int rc = parse_typed_values_checked(static_cast<int>(argv.size()), argv.data(), &index,
                                            buffer, capacity, &length, &error);
  if (length > capacity || buffer[13] != 0xA5 || index > static_cast<int>(argv.size()))
    __builtin_trap();
  if (rc != 0 && error.empty()) __builtin_trap();
  return 0;
}
