// A small program linked from the relocatable display object and the libraries it leaves
// undefined. It runs the display operations its arguments name, in order, on the device
// directory ORVANE_ROOT names, and prints what the getters answer:
//   progress P | granular P | blink MIN | image PATH | tinted PATH | aux PATH | noaux |
//   background R G B | sleep MS (device time) | get |
//   waitframe N (until the display "internal" has presented frame N, at most 120 s)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/cli.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/display/display.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* op = argv[i];
    auto arg = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : "0"; };
    if (strcmp(op, "progress") == 0) {
      tolvar_display_set_progress(atoi(arg(1)));
      ++i;
    } else if (strcmp(op, "granular") == 0) {
      tolvar_display_set_granular_progress(atof(arg(1)));
      ++i;
    } else if (strcmp(op, "blink") == 0) {
      tolvar_display_set_minimum_progress_blink(atof(arg(1)));
      ++i;
    } else if (strcmp(op, "image") == 0 || strcmp(op, "tinted") == 0) {
      auto path = orv::yk::str(arg(1));
      tolvar_display_show_image_with_alpha(path.get(), strcmp(op, "tinted") == 0 ? 1 : 0);
      ++i;
    } else if (strcmp(op, "aux") == 0) {
      auto path = orv::yk::str(arg(1));
      YkErrorRef error = nullptr;
      if (tolvar_display_set_aux_image_path(path.get(), &error)) {
        printf("aux ok\n");
      } else {
        printf("aux failed %ld: %s\n",
               error != nullptr ? static_cast<long>(YkErrorGetCode(error)) : 0L,
               error != nullptr ? orv::yk::describe(error).c_str() : "");
      }
      if (error != nullptr) YkRelease(error);
      ++i;
    } else if (strcmp(op, "noaux") == 0) {
      printf("noaux %s\n", tolvar_display_set_aux_image_path(nullptr, nullptr) ? "ok" : "failed");
    } else if (strcmp(op, "background") == 0) {
      tolvar_display_set_background_color(static_cast<uint8_t>(atoi(arg(1))),
                                          static_cast<uint8_t>(atoi(arg(2))),
                                          static_cast<uint8_t>(atoi(arg(3))));
      i += 3;
    } else if (strcmp(op, "sleep") == 0) {
      orv_sleep_ms(atol(arg(1)));
      ++i;
    } else if (strcmp(op, "waitframe") == 0) {
      char name[64];
      snprintf(name, sizeof name, "/framebuffer/internal/frame-%06d.png", atoi(arg(1)));
      const std::string host = orv::path(name);
      struct stat st;
      for (int waited = 0; stat(host.c_str(), &st) != 0; waited += 10) {
        if (waited >= 120000) {
          fprintf(stderr, "frame %s never came\n", name);
          return 1;
        }
        usleep(10000);
      }
      ++i;
    } else if (strcmp(op, "get") == 0) {
      printf("progress %.1f segments %d\n", tolvar_display_get_progress(),
             tolvar_display_get_num_progress_segments());
    } else {
      fprintf(stderr, "unknown operation %s\n", op);
      return orv::kUsageStatus;
    }
    fflush(stdout);
  }
  return 0;
}
