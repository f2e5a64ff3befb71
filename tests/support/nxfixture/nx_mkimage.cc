// nx_mkimage: the fixture builder of formatted container images for end-to-end tests and the
// demo. (The checker's tests use it too: build target "nx_mkimage".)
//
//   nx_mkimage IMAGE SIZE [OPTIONS] [MAPPINGS]
//
// Creates (or truncates) the regular file IMAGE as a sparse file of SIZE bytes (a size in
// the option syntax: digits with an optional K, M, G or T), formats a container on it with
// the container format OPTIONS ("-" for none, e.g. "blocksize=16k"), and, when MAPPINGS is
// given, mounts it and maps that many new objects (one allocated block each, one transaction
// per 64), then unmounts cleanly. Prints the block size and block count; exit status 0 on
// success, 1 on a usage error, 2 when the library fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/omap.h"
#include "container/rawdev/fd_dev.h"
#include "container/space/glue/space_glue.h"
#include "container/volume/velk_register.h"
#include "platform/base/sysroot.h"

namespace {

int usage() {
  fprintf(stderr, "usage: nx_mkimage IMAGE SIZE [OPTIONS|-] [MAPPINGS]\n");
  return 1;
}

int add_mappings(const char* image, long count) {
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  nx_mount_options_parse("skipsanity", &mo);
  nx_t* nx = nullptr;
  int err = nx_mount(image, &mo, &nx);
  if (err) return err;
  uint64_t oid = 0x10000;
  for (long done = 0; done < count && !err;) {
    uint64_t xid = 0;
    err = tx_enter(nx, &xid);
    if (err) break;
    for (int i = 0; i < 64 && done < count && !err; i++, done++) {
      uint64_t paddr = 0;
      err = spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr);
      if (!err) err = omap_set(&nx->nx_obj, oid++, xid, paddr, nx_block_size(nx), 0, xid);
    }
    int e2 = tx_leave(nx, xid, 0);
    if (!err) err = e2;
  }
  nx_unmount(nx);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  if (argc < 3 || argc > 5) return usage();
  uint64_t size = 0;
  if (!nx_option_size_parse(argv[2], static_cast<uint32_t>(strlen(argv[2])), &size) || !size)
    return usage();
  nx_format_options fo;
  nx_format_options_parse(nullptr, &fo);
  if (argc >= 4 && strcmp(argv[3], "-") != 0 && nx_format_options_parse(argv[3], &fo)) {
    fprintf(stderr, "nx_mkimage: option not accepted: %s\n", argv[3]);
    return 1;
  }
  long mappings = argc == 5 ? strtol(argv[4], nullptr, 10) : 0;
  if (mappings < 0) return usage();
  int fd = orv_open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    perror(argv[1]);
    if (fd >= 0) close(fd);
    return 2;
  }
  close(fd);
  nx_t* nx = nullptr;
  int err = nx_format(argv[1], &fo, nullptr, &nx);
  if (err) return 2;
  printf("block size %u, block count %llu\n", nx_block_size(nx),
         (unsigned long long)nx->nx_sb->nx_block_count);
  nx_unmount(nx);
  if (mappings && (err = add_mappings(argv[1], mappings)) != 0) {
    fprintf(stderr, "nx_mkimage: adding mappings failed: %d\n", err);
    return 2;
  }
  return 0;
}
