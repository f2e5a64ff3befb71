// The library check path: a read-only mount with the full sanity check skipped, then
// nx_check. No message context is used here; -g, -x, -d and -Z change nothing.
#include "container-tools/check/chk_log.h"
#include "container-tools/check/velkverify_entry.h"
#include "container/check/nx_check.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "platform/base/errors.h"

extern "C" int check_with_nx_check(checker_options* opts) {
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  mo.flags |= NX_MOUNT_SKIP_SANITY;
  mo.mount_flags |= NX_MNT_RDONLY;
  chk_print("Checking %s\n", opts->container_path);
  nx_t* nx = nullptr;
  int err = nx_mount(opts->container_path, &mo, &nx);
  if (err) {
    chk_error("can't mount nx: %s\n", orv_strerror(err));
    return 1;
  }
  int result = 0;
  if (use_nx_check) {
    chk_print("Checking with nx_check.\n");
    result = nx_check(nx);
  }
  nx_unmount(nx);
  return result ? 1 : 0;
}
