// Extended fields. See xfields.h.
#include "container/volume/xfields.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/errors.h"

namespace {

// Rounds up to a multiple of 8: 0 stays 0, 5 gives 8, 12 gives 16.
uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }

// Offset of field i's value in the data area.
uint32_t value_offset(const xfields* s, uint32_t i) {
  // No offsets are stored, so headers and values must stay in the same order. With sizes 5 and 12
  // before it, field 2 starts at 8 + 16 = 24.
  uint32_t off = 0;
  for (uint32_t k = 0; k < i; k++) off += pad8(s->hdrs[k].size);
  return off;
}

int find(const xfields* s, uint8_t type) {
  for (uint32_t i = 0; i < s->count; i++)
    if (s->hdrs[i].type == type) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Overwrites the set without freeing, so it must own no buffers. A failed allocation is not
// reported: the capacity stays 0 and xf_set allocates when a field is added.
void xf_init(xfields* set, uint32_t size_hint) {
  memset(set, 0, sizeof *set);
  if (size_hint == 0) return;
  set->hdrs = static_cast<xf_header*>(calloc(4, sizeof(xf_header)));
  if (set->hdrs) set->hcap = 4;
  uint32_t d = pad8(size_hint);
  // 0xfff8 is the largest multiple of 8 that the 16-bit capacity can hold.
  if (d > 0xfff8u) d = 0xfff8u;
  set->data = static_cast<uint8_t*>(calloc(1, d));
  if (set->data) set->dcap = static_cast<uint16_t>(d);
}

void xf_release(xfields* set) {
  free(set->hdrs);
  free(set->data);
  // Leaves an empty set that can be filled again.
  memset(set, 0, sizeof *set);
}

// Reads a 16-bit count, a 16-bit used size, count 4-byte headers, then the values. Everything is
// checked before allocation, and a failure leaves the set empty.
int xf_init_from_blob(xfields* set, const void* blob, uint32_t blob_len) {
  memset(set, 0, sizeof *set);
  if (blob_len < 4) return ORV_ENOSPC;
  const auto* b = static_cast<const uint8_t*>(blob);
  uint16_t count, used;
  memcpy(&count, b, 2);
  memcpy(&used, b + 2, 2);
  if (static_cast<uint64_t>(blob_len) < static_cast<uint64_t>(used) + 4u * count + 4u)
    return ORV_EINVAL;
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    xf_header h;
    memcpy(&h, b + 4 + 4 * i, 4);
    // Also keeps the subtraction on the next line from wrapping, since total can pass used once
    // padding is added.
    if (total >= used) return ORV_EINVAL;
    if (h.size > used - total) return ORV_EINVAL;
    total += pad8(h.size);
  }
  const uint32_t dcap = pad8(used);
  // A used size above 0xfff8 pads to 0x10000, which 16 bits cannot hold.
  if (dcap > 0xffffu) return ORV_EINVAL;
  if (count) {
    set->hdrs = static_cast<xf_header*>(malloc(sizeof(xf_header) * count));
    if (!set->hdrs) return ORV_ENOMEM;
  }
  if (dcap) {
    set->data = static_cast<uint8_t*>(calloc(1, dcap));
    if (!set->data) {
      xf_release(set);
      return ORV_ENOMEM;
    }
  }
  if (count) memcpy(set->hdrs, b + 4, 4u * count);
  if (used) memcpy(set->data, b + 4 + 4u * count, used);
  set->count = count;
  set->hcap = count;
  // The last value's padding may lie beyond the used count the blob states; the set counts
  // it (it is within dcap, and zero), so every value's padded extent is inside the used data.
  set->used = static_cast<uint16_t>(total > used ? total : used);
  set->dcap = static_cast<uint16_t>(dcap);
  return 0;
}

// dest is overwritten without being freed. Capacities are copied along with the contents, and
// calloc keeps the bytes past used zero.
int xf_copy(xfields* dest, const xfields* src) {
  memset(dest, 0, sizeof *dest);
  if (src->hcap) {
    dest->hdrs = static_cast<xf_header*>(malloc(sizeof(xf_header) * src->hcap));
    if (!dest->hdrs) return ORV_ENOMEM;
    memcpy(dest->hdrs, src->hdrs, sizeof(xf_header) * src->count);
  }
  if (src->dcap) {
    dest->data = static_cast<uint8_t*>(calloc(1, src->dcap));
    if (!dest->data) {
      xf_release(dest);
      return ORV_ENOMEM;
    }
    memcpy(dest->data, src->data, src->used);
  }
  dest->count = src->count;
  dest->hcap = src->hcap;
  dest->used = src->used;
  dest->dcap = src->dcap;
  return 0;
}

// Two fields of 5 and 12 bytes take 4 + 8 + 24 = 36, as used includes the padding.
uint32_t xf_blob_size(const xfields* set) { return 4u + 4u * set->count + set->used; }

int xf_to_blob(const xfields* set, void* buf, uint32_t room) {
  if (room < xf_blob_size(set)) return ORV_ENOSPC;
  auto* b = static_cast<uint8_t*>(buf);
  memcpy(b, &set->count, 2);
  memcpy(b + 2, &set->used, 2);
  if (set->count) memcpy(b + 4, set->hdrs, 4u * set->count);
  if (set->used) memcpy(b + 4 + 4u * set->count, set->data, set->used);
  return 0;
}

// Adds room for size bytes on top of the present capacity; size is not the new total. On failure
// the old buffer stays in place, and the added bytes are zeroed because realloc does not do so.
int xf_grow(xfields* set, uint32_t size) {
  const uint32_t cap = set->dcap + pad8(size);
  if (cap > 0xfff8u) return ORV_ENOSPC;
  auto* d = static_cast<uint8_t*>(realloc(set->data, cap));
  if (!d) return ORV_ENOSPC;
  memset(d + set->dcap, 0, cap - set->dcap);
  set->data = d;
  set->dcap = static_cast<uint16_t>(cap);
  return 0;
}

// Replaces the field of this type or appends one. value must not point into the set itself,
// because the buffer may move and later values may shift before it is copied.
int xf_set(xfields* set, uint8_t type, uint8_t flags, const void* value, uint16_t size) {
  const uint32_t padded = pad8(size);
  int i = find(set, type);
  if (i >= 0) {
    xf_header& h = set->hdrs[i];
    h.flags = flags;
    const uint32_t off = value_offset(set, static_cast<uint32_t>(i));
    const uint32_t old = pad8(h.size);
    if (padded < old) {
      // Closes the gap so the values stay packed. Shrinking the second of sizes 5, 12, 3 to 4
      // bytes moves the 8 tail bytes from 24 to 16, drops used from 32 to 24 and zeroes the freed
      // 8.
      memmove(set->data + off + padded, set->data + off + old, set->used - off - old);
      set->used = static_cast<uint16_t>(set->used - (old - padded));
      memset(set->data + set->used, 0, old - padded);
    } else if (padded > old) {
      if (static_cast<uint32_t>(set->dcap - set->used) < padded - old) {
        if (xf_grow(set, size) != 0) return ORV_ENOSPC;
      }
      if (static_cast<uint32_t>(set->used) + (padded - old) > 0xffffu) return ORV_ENOSPC;
      // Moves the later values up first, or the longer value would overwrite them.
      memmove(set->data + off + padded, set->data + off + old, set->used - off - old);
      set->used = static_cast<uint16_t>(set->used + (padded - old));
    }
    set->hdrs[i].size = size;
    if (padded) {
      memcpy(set->data + off, value, size);
      // Clears leftovers of the old value, for instance when 7 bytes become 5 and the padded size
      // stays 8.
      memset(set->data + off + size, 0, padded - size);
    }
    return 0;
  }
  if (set->count == set->hcap) {
    if (set->hcap > 0xffffu - 4u) return ORV_ENOSPC;
    auto* h = static_cast<xf_header*>(realloc(set->hdrs, sizeof(xf_header) * (set->hcap + 4u)));
    if (!h) return ORV_ENOSPC;
    // Stored at once because realloc may have freed the old array, and the data growth below can
    // still fail.
    set->hdrs = h;
    set->hcap = static_cast<uint16_t>(set->hcap + 4);
  }
  if (static_cast<uint32_t>(set->dcap - set->used) < padded) {
    if (xf_grow(set, size) != 0) return ORV_ENOSPC;
  }
  if (static_cast<uint32_t>(set->used) + padded > 0xffffu) return ORV_ENOSPC;
  set->hdrs[set->count] = xf_header{type, flags, size};
  if (padded) {
    memcpy(set->data + set->used, value, size);
    memset(set->data + set->used + size, 0, padded - size);
  }
  // used and count rise only after the value is in place, so an append that runs out of room adds
  // no field.
  set->used = static_cast<uint16_t>(set->used + padded);
  set->count++;
  return 0;
}

// The pointer leads into the set's own buffer and may go stale after xf_set, xf_remove or
// xf_release. Null outputs are skipped.
int xf_get_ptr_and_size(const xfields* set, uint8_t type, uint8_t* out_flags, void** out_ptr,
                        uint16_t* out_size) {
  int i = find(set, type);
  if (i < 0) return ORV_ENOENT;
  if (out_flags) *out_flags = set->hdrs[i].flags;
  if (out_ptr) *out_ptr = set->data + value_offset(set, static_cast<uint32_t>(i));
  if (out_size) *out_size = set->hdrs[i].size;
  return 0;
}

int xf_get_ptr(const xfields* set, uint8_t type, uint8_t* out_flags, void** out_ptr) {
  return xf_get_ptr_and_size(set, type, out_flags, out_ptr, nullptr);
}

// Fits the value to the buffer without reporting a difference: 4 stored bytes read into 8 are
// followed by 4 zeros, and 12 are cut to 8. If the field is absent, buf is untouched.
int xf_get(const xfields* set, uint8_t type, uint8_t* out_flags, void* buf, uint32_t buf_len) {
  void* p = nullptr;
  uint16_t size = 0;
  int err = xf_get_ptr_and_size(set, type, out_flags, &p, &size);
  if (err) return err;
  const uint32_t n = size < buf_len ? size : buf_len;
  if (n) memcpy(buf, p, n);
  if (n < buf_len) memset(static_cast<uint8_t*>(buf) + n, 0, buf_len - n);
  return 0;
}

// Zero means either an absent field or one whose flags are zero.
uint8_t xf_get_flags(const xfields* set, uint8_t type) {
  int i = find(set, type);
  return i < 0 ? 0 : set->hdrs[i].flags;
}

int xf_remove(xfields* set, uint8_t type) {
  int i = find(set, type);
  if (i < 0) return ORV_ENOENT;
  // Offset and length must be taken before the headers shift, since both are derived from them.
  const uint32_t off = value_offset(set, static_cast<uint32_t>(i));
  const uint32_t len = pad8(set->hdrs[i].size);
  if (len) {
    memmove(set->data + off, set->data + off + len, set->used - off - len);
    set->used = static_cast<uint16_t>(set->used - len);
    memset(set->data + set->used, 0, len);
  }
  // Later headers move down in order, matching the values just moved. Capacity is kept for later
  // fields.
  memmove(set->hdrs + i, set->hdrs + i + 1, sizeof(xf_header) * (set->count - i - 1));
  set->count--;
  return 0;
}
