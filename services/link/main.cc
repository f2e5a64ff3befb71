#include <cstdio>

#include "services/link/joinpath.h"

int main(int argc, char** argv) {
  return orv::link::joinpath_main(argc, argv, stdin, stdout, stderr);
}
