// Ordl images: the older signed firmware image format, a 20-byte header followed by a
// chain of tagged records (all numbers 32-bit little-endian; a four-character code is the
// word whose most significant byte is its first character).
//
// Header: magic "Ordl", full size (20 + data size), data size, signed size (0 unsigned),
// type. Tag: code, total size (12 + data size rounded up to 16, plus any alignment gap
// added before the next tag), data size, data and zero padding.
//
// Images are created, extended and finalised, or parsed from a buffer (copied, or with
// the borrow flag and a signed image referring to the caller's buffer). Signing and
// verification have no cryptographic back-end here: ordl_finalize with the sign flag and
// ordl_verify always fail with ORV_ENOTSUP. Errors are the system's error numbers: 12 out
// of memory, 22 malformed input or unsupported size, 2 tag not found, 30 image sealed.
// An image is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORDL_CODE(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

#define ORDL_HEADER_SIZE 20
#define ORDL_TAG_HEADER_SIZE 12
// Any tag code, for ordl_find_tag.
#define ORDL_ANY_TAG 0xFFFFFFFFu
// The largest image handled (data size), so every size fits its 32-bit field.
#define ORDL_MAX_DATA_SIZE (256u * 1024u * 1024u)

enum {
  kOrdlFlagParsed = 0x1,
  kOrdlFlagVerifyRan = 0x2,
  kOrdlFlagVerifyFailed = 0x4,
  kOrdlFlagSealed = 0x20000,
  kOrdlFlagOwned = 0x40000,
};

typedef struct {
  uint8_t* buffer;
  uint32_t flags;
  size_t capacity;
  uint32_t data_size;
  int64_t last_tag;  // offset of the last tag in the data, -1 for none
  uint32_t reserved;
} tolvar_ordl_image_t;

int ordl_create(tolvar_ordl_image_t** image, size_t capacity, uint32_t type);
int ordl_add_tag(tolvar_ordl_image_t* image, uint32_t code, const void* data, size_t length,
                 size_t alignment);
int ordl_add_number_tag(tolvar_ordl_image_t* image, uint32_t code, uint32_t low, uint32_t high);
int ordl_add_int32_tag(tolvar_ordl_image_t* image, uint32_t code, uint64_t value);
int ordl_add_string_tag(tolvar_ordl_image_t* image, uint32_t code, const char* string);
int ordl_pad(tolvar_ordl_image_t* image, size_t count);
// The image keeps owning *buffer.
int ordl_finalize(tolvar_ordl_image_t* image, const uint8_t** buffer, size_t* length, int sign,
                  size_t extra_signed);
int ordl_parse(tolvar_ordl_image_t** image, const uint8_t* buffer, size_t length, int borrow);
// *expected: in, a required data size (0 any); out, the data size found.
int ordl_find_tag(const tolvar_ordl_image_t* image, uint32_t code, const uint8_t** data,
                  uint32_t* expected, uint32_t index);
int ordl_get_number(const tolvar_ordl_image_t* image, uint32_t code, uint64_t* value,
                    uint32_t index);
int ordl_get_signed_number(const tolvar_ordl_image_t* image, uint32_t code, int64_t* value,
                           uint32_t index);
// *string: a new NUL-terminated copy (free()).
int ordl_get_string(const tolvar_ordl_image_t* image, uint32_t code, char** string, uint32_t index);
int ordl_tag_exists(const tolvar_ordl_image_t* image, uint32_t code);
int ordl_strip_signature(tolvar_ordl_image_t* image);
int ordl_verify(tolvar_ordl_image_t* image, uint32_t options);
void ordl_free(tolvar_ordl_image_t** image);

// SHA-1 of a buffer: 20 bytes, or five words read big-endian into host order.
void ordl_sha1(const void* data, size_t length, uint8_t digest[20]);
void ordl_sha1_words(const void* data, size_t length, uint32_t words[5]);

#ifdef __cplusplus
}
#endif
