// A debug-probe host for the flash-programmer bundles: connects to a probe, loads a bundle
// from the plug-in directory by SoC name or by vendor and preparation kind, and runs the
// flasher's five operations (preflash, eraseflash, writeflash, readflash, postflash) on an
// image, comparing what it reads back.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace probehost {

struct Options {
  std::string probe;       // "host:port" of the probe
  std::string soc;         // load by SoC name, or
  int aod = -1;            // by vendor number
  int preflash_type = -1;  // with this preparation kind (-1 any)
  uint64_t addr = 0x08000000;
  std::vector<uint8_t> image;
  int64_t erase_len = -1;  // bytes to erase (-1: the image's length, 0: no erase call)
};

struct Result {
  bool loaded = false;
  int preflash = 0, eraseflash = 0, writeflash = 0, readflash = 0, postflash = 0;
  bool matches = false;  // what readflash gave equals the image
  std::vector<uint8_t> readback;
  std::string report;   // one line per step
  std::string flasher;  // the flasher's class (its type name)
  bool ok() const {
    return loaded && preflash == 0 && eraseflash == 0 && writeflash == 0 && readflash == 0 &&
           postflash == 0 && matches;
  }
};

// Runs the operations in order; a failing step ends the run (postflash still runs once
// preflash succeeded, so the part is left running).
Result run(const Options& o);

}  // namespace probehost
