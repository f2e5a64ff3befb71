// velkflip: the command line (velkflip_options.cc) and the flip itself (velkflip_commands.cc),
// shared by the program's main (velkflip_main.cc).
#pragma once

#include <cstdint>

namespace orv::velkflip {

constexpr int kStatusUsage = 22;

struct Options {
  const char* device = nullptr;      // the container's device
  const char* image_name = nullptr;  // the image file in the volume's root directory
  uint64_t slice = 0;                // the volume's index
  uint64_t image_slice = ~0ull;      // the image's volume index; all ones: the first found
};

// Prints the usage on standard error.
void usage();
// Parses the command line; 0 to go on, else the exit status (the usage is printed).
int parse_options(int argc, char** argv, Options* o);
// Turns the volume into its image's volume; the exit status. Failures after the outer volume
// is mounted end the process without unmounting (nothing of the change is written), and
// success ends it too: the inner volume and container stay mounted until then.
int flip(const Options& o);

}  // namespace orv::velkflip
