#include <cstdio>

#include "platform/base/cli.h"
#include "services/link/joinpath.h"

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "joinpath",
                                               [] { orv::link::print_link_usage(stderr); });
      s_ >= 0)
    return s_;
  return orv::link::joinpath_main(argc, argv, stdin, stdout, stderr);
}
