#include <cstdio>

#include "services/link/joinpath.h"
#include "platform/base/cli.h"

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "joinpath", [] { orv::link::print_link_usage(stderr); }); s_ >= 0) return s_;
  return orv::link::joinpath_main(argc, argv, stdin, stdout, stderr);
}
