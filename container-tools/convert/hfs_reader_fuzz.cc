// Fuzz target of the HFS Plus reader: the input is a whole volume image held in memory. The
// reader opens it (header, B-trees, name, special files, pre-pass), then every record of the
// three trees is scanned, a few keys are looked up and the catalog's leaf chain is walked.
// Whatever the bytes, the reader answers an error or a result and never reads outside the
// image, loops or allocates without bound.
#include <cstring>
#include <vector>

#include "container-tools/convert/hfs_mem_io.h"
#include "container-tools/convert/hfs_reader.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

int count_record(void* ctx, const hfs_record& r, bool*) {
  auto* n = static_cast<size_t*>(ctx);
  *n += r.key_size + r.data_size;
  return *n > (1u << 26) ? 7 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  hfs_mem_io io(data, size);
  hfs_slice s;
  s.io = &io;
  s.size = size;
  s.gather_attributes = true;
  s.force = true;
  if (hfs_slice_open(&s) != 0) return 0;
  size_t n = 0;
  hfs_btree_scan(s.catalog, count_record, &n);
  hfs_btree_scan(s.attributes, count_record, &n);
  hfs_btree_scan(s.extents, count_record, &n);
  std::vector<uint8_t> rec;
  hfs_catalog_get(&s, 2, "d", &rec);
  hfs_catalog_get(&s, 1, "", &rec);
  hfs_iterator it;
  it.tree = &s.catalog;
  hfs_record r;
  for (int i = 0; i < 100000 && hfs_next(&it, &r) == 0; i++) {
  }
  std::vector<uint8_t> buf(4096);
  hfs_stream_read(s.allocation, buf.data(), std::min<size_t>(buf.size(), s.allocation.logical_size),
                  0);
  return 0;
}
