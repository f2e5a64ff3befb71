// velkflip: turns a volume whose root directory holds an image of another container into that
// image's volume, in place.
#include "container-tools/flip/velkflip.h"
#include "container/volume/velk_register.h"
#include "platform/base/cli.h"

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  if (const int s = orv::cli_standard_options(argc, argv, "velkflip", orv::velkflip::usage); s >= 0)
    return s;
  orv::velkflip::Options options;
  int s = orv::velkflip::parse_options(argc, argv, &options);
  if (s != 0) return s;
  return orv::velkflip::flip(options);
}
