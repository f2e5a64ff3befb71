// Extended fields: the typed values at the end of inode and directory records.
//
// On disk an xf_blob is {u16 count, u16 used, count 4-byte headers {u8 type, u8 flags,
// u16 size}, then `used` bytes of values, each padded to a multiple of 8}. In memory a set
// (xfields) owns its header array and data buffer; an empty set has no arrays. Every
// operation returns 0 or an errno number: 28 no room (a blob shorter than 4 bytes, a blob
// that does not fit the room given, an array that cannot grow), 22 a blob whose counts do not
// agree with its length, 12 no memory while reading a blob, 2 a type not in the set. A
// failed read leaves the set empty.
#pragma once

#include <cstdint>

struct xf_header {
  uint8_t type;
  uint8_t flags;
  uint16_t size;
};

struct xfields {
  uint16_t count;
  uint16_t hcap;  // headers
  uint16_t used;  // data bytes
  uint16_t dcap;  // data bytes, a multiple of 8
  xf_header* hdrs;
  uint8_t* data;
};

// Field types and the flags written with them.
inline constexpr uint8_t DREC_EXT_TYPE_SIBLING_ID = 1;
inline constexpr uint8_t INO_EXT_TYPE_DOCUMENT_ID = 3;
inline constexpr uint8_t INO_EXT_TYPE_NAME = 4;
inline constexpr uint8_t INO_EXT_TYPE_DSTREAM = 8;
inline constexpr uint8_t INO_EXT_TYPE_DIR_STATS_KEY = 10;
inline constexpr uint8_t INO_EXT_TYPE_SPARSE_BYTES = 13;

void xf_init(xfields* set, uint32_t size_hint);
int xf_init_from_blob(xfields* set, const void* blob, uint32_t blob_len);
int xf_copy(xfields* dest, const xfields* src);
void xf_release(xfields* set);
uint32_t xf_blob_size(const xfields* set);
int xf_to_blob(const xfields* set, void* buf, uint32_t room);
int xf_set(xfields* set, uint8_t type, uint8_t flags, const void* value, uint16_t size);
int xf_grow(xfields* set, uint32_t size);
int xf_get(const xfields* set, uint8_t type, uint8_t* out_flags, void* buf, uint32_t buf_len);
int xf_get_ptr_and_size(const xfields* set, uint8_t type, uint8_t* out_flags, void** out_ptr,
                        uint16_t* out_size);
int xf_get_ptr(const xfields* set, uint8_t type, uint8_t* out_flags, void** out_ptr);
uint8_t xf_get_flags(const xfields* set, uint8_t type);
int xf_remove(xfields* set, uint8_t type);
