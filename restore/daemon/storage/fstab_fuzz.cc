// Fuzz target: reading a file-system table and rewriting it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "restore/daemon/base/log.h"
#include "restore/daemon/storage/fstab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The initializer runs on the first input alone, so the environment change, the log setting and
  // the directory are shared by all later inputs of the process.
  static std::string dir = [] {
    unsetenv("ORVANE_ROOT");
    tolvar_set_syslog_flush_msgs(false);
    char tmpl[] = "/tmp/fstab-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
  std::string path = dir + "/fstab";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) fwrite(data, 1, size, f);
  fclose(f);
  tolvar_fstab_entry_t entries[8] = {};
  int count = 8;
  // count goes in as the capacity, 8, and comes back as the number of filled entries. A result
  // outside 0 to 8 would make the freeing loop leave the array, so abort turns it into a crash the
  // fuzzer records.
  if (tolvar_read_fstab(path.c_str(), entries, &count) == 0) {
    if (count < 0 || count > 8) abort();
    tolvar_free_fstab_entries(entries, count);
  }
  tolvar::ResetLogRingForTest();
  // The flag 1 also takes the input through the change of "ro" to "rw" on "/".
  tolvar_update_fstab_with_devnodes(path.c_str(), "/dev/s", "/dev/d", 1, nullptr);
  return 0;
}
