// velkverify's entry: the command line, the usage text, the mapping of the device path to
// its container's raw device, and the choice between the library check path
// (check_with_nx_check: read-only mount and nx_check) and the checker's own driver
// (run_checker).
//
// Command line: velkverify [options] <device_path>, short options "dfgpnqxyZ" and the long
// options debug, force, outputgui, preen, no, quick, outputxml, yes, newfsck, nxcheck; no
// option takes an argument. The last of -p, -n, -q, -y wins. Bad options or an operand count
// other than one print the usage and give status 1; a path that does not exist gives
// "error: unable to access <path>: <text>" and status 1.
//
// Exit statuses: 0 checked and consistent; 1 usage, inaccessible path, failed mount, or
// nx_check found problems; 3 quick check found the container dirty; 8 the check could not
// be completed.
#pragma once

#include <stdint.h>

#include "container-tools/check/container_path.h"
#include "container/core/dev.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct checker_options {
  dev_handle_t* dev;        // opened by the driver; NULL until then
  const char* device_path;  // the path as given
  char* container_path;     // owned: the container's raw device, or a copy of the path
  int32_t volume_index;     // volume named by the path, -1 for all
  int32_t debug;            // -d
  int32_t answer_mode;      // 0 ask, 1 no, 2 yes
  int32_t output_style;     // 1 plain, 2 GUI, 3 XML
  uint8_t quick;            // -p, -q
  uint8_t read_only;        // -n, -q
} checker_options;

// Path selector (1: library path) and -Z.
extern int use_nx_check;
extern int strict_exit;

void print_usage(void);

// Parses argv into opts (zero-filled first, output_style 1). 0 when the run goes on, else
// the exit status (usage printed).
int velkverify_parse_args(int argc, char** argv, checker_options* opts);

// The library path: read-only mount with the full sanity check skipped, then nx_check.
// 0 or 1.
int check_with_nx_check(checker_options* opts);

// The checker's own driver; 0, 3 or 8.
int run_checker(checker_options* opts);

// The whole program: parse, check the path, map it, run a path; the exit status.
int velkverify_main(int argc, char** argv);

#ifdef __cplusplus
}
#endif
