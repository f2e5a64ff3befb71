// Fuzz target: partition-map reading and file-system information of arbitrary bytes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "platform/base/errors.h"
#include "platform/media/fsinfo.h"
#include "platform/media/partition_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::media;
  // The input is the first sectors of a 512 KiB medium; the rest reads as zeros.
  auto bytes = std::make_shared<std::vector<uint8_t>>(1024 * 512, 0);
  if (size) memcpy(bytes->data(), data, std::min(size, bytes->size()));
  MediumOps ops;
  ops.sector_count = 1024;
  ops.read = [bytes](uint64_t s, uint64_t n, void* buf) {
    memcpy(buf, bytes->data() + s * 512, n * 512);
    return 0;
  };
  MediumRef m;
  XwMediaCreate(ops, &m);
  PartitionMap map;
  XwYkReadMedia(*m, &map);
  FsInfo info;
  FsInfoOptions o;
  o.record_runs = true;
  XwYkCreateFSInfo(*m, o, &info);
  return 0;
}
