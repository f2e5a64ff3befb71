// The checker's own driver (-p, -q, --newfsck). Not part of this build yet: it says so and
// reports that the check could not be completed.
#include "container-tools/check/chk_log.h"
#include "container-tools/check/velkverify_entry.h"

extern "C" int run_checker(checker_options* opts) {
  (void)opts;
  chk_error(
      "the full checker (-p, -q, --newfsck) is not available in this build; "
      "use -n, -y or --nxcheck\n");
  return 8;
}
