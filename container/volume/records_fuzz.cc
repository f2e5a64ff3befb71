// Fuzz target: record decoding (key and value through key_val_to_jobj, comparison of the key
// with itself and with a fixed key, the record printer), extended-field blobs and names.
// Input: byte 0 selects a plain or hashed volume; byte 1 the key length; then key, value.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/volume/fs_records.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/xfields.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  velk_sb sb{};
  velk_t v{};
  v.velk_obj.o_type = OBJ_TYPE_FS;
  v.sb = &sb;
  if (data[0] & 1) sb.velk_incompatible_features = VELK_INCOMPAT_CASE_INSENSITIVE;
  const size_t klen = data[1] < size - 2 ? data[1] : size - 2;
  std::vector<uint8_t> key(data + 2, data + 2 + klen);
  std::vector<uint8_t> val(data + 2 + klen, data + size);
  const uint32_t kl = static_cast<uint32_t>(key.size()), vl = static_cast<uint32_t>(val.size());
  if (jobj* j = key_val_to_jobj(&v, key.data(), kl, val.data(), vl)) {
    // A decoded record encodes again without reading past what it owns.
    uint8_t k2[J_KEY_BUF], v2[4096];
    uint32_t k2len = sizeof k2, v2len = 0;
    jobj_to_key_val(&v, j, k2, &k2len, v2, sizeof v2, &v2len);
    jobj* c = jobj_copy(j);
    jobj_free(c);
    jobj_free(j);
  }
  int r = 0;
  fs_key_cmp(&v, key.data(), kl, key.data(), kl, &r);
  uint64_t fixed = jkey_hdr(2, J_INODE);
  fs_key_cmp(&v, key.data(), kl, &fixed, 8, &r);
  char line[512];
  jobj_print(line, sizeof line, key.data(), kl, val.data(), vl, (data[0] & 2) != 0);
  xfields xf;
  if (xf_init_from_blob(&xf, val.data(), vl) == 0) {
    std::vector<uint8_t> out(xf_blob_size(&xf));
    xf_to_blob(&xf, out.data(), static_cast<uint32_t>(out.size()));
    uint8_t b[16];
    for (uint8_t t = 0; t < 16; t++) xf_get(&xf, t, nullptr, b, sizeof b);
    xf_set(&xf, 4, 2, key.data(), static_cast<uint16_t>(kl));
    xf_remove(&xf, data[0]);
    xf_release(&xf);
  }
  uint32_t h = 0;
  name_hash(key.data(), kl, &h);
  bool eq = false;
  normalizeCaseFoldAndCompare(key.data(), kl, val.data(), vl, &eq);
  int e = 0;
  name_char_count(reinterpret_cast<const char*>(val.data()), vl, 3, &e);
  return 0;
}
