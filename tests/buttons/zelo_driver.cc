// Test driver of the co-processor control library (not installed): reaches the commands
// that the button tool itself offers no option for.
//   zelo_driver --profile <sub-command> [arguments ...]
//   zelo_driver --replay <sub-command> [arguments ...]
//   zelo_driver --hid-listen <service id> on|off
//   zelo_driver --mca on|off
//   zelo_driver --sensor-info <designation> <detail>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hardware/buttons/hid_listener.h"
#include "hardware/buttons/profile_command.h"
#include "hardware/buttons/replay_command.h"
#include "hardware/buttons/report_decoders.h"
#include "hardware/buttons/sensor_info.h"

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
  if (argc == 4 && strcmp(argv[1], "--hid-listen") == 0)
    return hid_report_listen(atoi(argv[2]), strcmp(argv[3], "on") == 0);
  if (argc == 4 && strcmp(argv[1], "--sensor-info") == 0) {
    print_sensor_info(argv[2], atoi(argv[3]));
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--mca") == 0)
    return mca_switch(strcmp(argv[2], "on") == 0) ? 1 : 0;
  fprintf(stderr, "usage: %s --profile|--replay <sub-command> [arguments ...]\n", argv[0]);
  return 2;
}
