// Runs the battery monitor on the calling thread until it ends (will-power-off, the gauge
// driver gone, or a set-up failure), as a client of the library would. With "-v" it prints
// every dictionary it builds.
#include <string.h>

#include "restore/support/gasgauge/gasgauge.h"

int main(int argc, char** argv) {
  void* verbose = (argc > 1 && strcmp(argv[1], "-v") == 0) ? argv[1] : nullptr;
  return batteryThread(verbose);
}
