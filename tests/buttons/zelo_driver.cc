// Test driver of the co-processor control library (not installed): reaches the commands
// that the button tool itself offers no option for.
//   zelo_driver --profile <sub-command> [arguments ...]
//   zelo_driver --replay <sub-command> [arguments ...]
#include <stdio.h>
#include <string.h>

#include "hardware/buttons/profile_command.h"
#include "hardware/buttons/replay_command.h"
#include "hardware/buttons/report_decoders.h"

int main(int argc, char** argv) {
  report_decoders_init();
  if (argc >= 3 && strcmp(argv[1], "--profile") == 0) {
    int index = 3;
    return profile_command(argv[2], argc, argv, &index);
  }
  if (argc >= 3 && strcmp(argv[1], "--replay") == 0) {
    int index = 3;
    return replay_command(argv[2], argc, argv, &index);
  }
  fprintf(stderr, "usage: %s --profile|--replay <sub-command> [arguments ...]\n", argv[0]);
  return 2;
}
