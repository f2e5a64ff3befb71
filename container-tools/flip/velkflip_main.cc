// velkflip: turns a volume whose root directory holds an image of another container into that
// image's volume, in place.
#include "container-tools/flip/velkflip.h"

int main(int argc, char** argv) {
  orv::velkflip::Options options;
  int s = orv::velkflip::parse_options(argc, argv, &options);
  if (s != 0) return s;
  return orv::velkflip::flip(options);
}
