// The entry of a fuzz target: every target defines it, the replay driver (driver.cc) and
// libFuzzer call it. Include this header in the target's source file.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
