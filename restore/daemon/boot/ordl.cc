#include "restore/daemon/boot/ordl.h"

#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

#include "platform/base/errors.h"

namespace {

constexpr uint32_t kMagic = ORDL_CODE('O', 'r', 'd', 'l');
constexpr uint32_t kSignatureTag = 0x53485348;  // SHSH
constexpr uint32_t kCertTag = ORDL_CODE('C', 'E', 'R', 'T');
constexpr uint32_t kTypeTag = ORDL_CODE('T', 'Y', 'P', 'E');
constexpr uint32_t kCertType = ORDL_CODE('c', 'e', 'r', 't');

constexpr size_t kOffFullSize = 4;
constexpr size_t kOffDataSize = 8;
constexpr size_t kOffSignedSize = 12;
constexpr size_t kOffType = 16;

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

size_t Round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

uint8_t* Data(const tolvar_ordl_image_t* img) { return img->buffer + ORDL_HEADER_SIZE; }

// Makes room for `need` bytes in all (header included); new bytes are zero.
int Reserve(tolvar_ordl_image_t* img, size_t need) {
  if ((img->flags & kOrdlFlagOwned) == 0) return ORV_EROFS;
  if (need > ORDL_HEADER_SIZE + static_cast<size_t>(ORDL_MAX_DATA_SIZE)) return ORV_EINVAL;
  if (need <= img->capacity) return 0;
  size_t cap = img->capacity * 2 > need ? img->capacity * 2 : need;
  auto* b = static_cast<uint8_t*>(realloc(img->buffer, cap));
  if (b == nullptr) return ORV_ENOMEM;
  memset(b + img->capacity, 0, cap - img->capacity);
  img->buffer = b;
  img->capacity = cap;
  return 0;
}

void SetDataSize(tolvar_ordl_image_t* img, uint32_t size) {
  img->data_size = size;
  Put32(img->buffer + kOffDataSize, size);
}

// Adds count bytes to the last tag's total size (the bytes are already zero).
void GrowLastTag(tolvar_ordl_image_t* img, uint32_t count) {
  if (img->last_tag < 0) return;
  uint8_t* tag = Data(img) + img->last_tag;
  Put32(tag + 4, Get32(tag + 4) + count);
}

// Walks the tag chain; calls f(offset, code, total, size) for each tag until it returns
// true. 0 at the end of the chain, 22 for a malformed chain.
template <typename F>
int Walk(const tolvar_ordl_image_t* img, F f) {
  const uint8_t* d = Data(img);
  uint32_t off = 0;
  // Each tag takes at least 12 bytes, so the walk ends within data_size / 12 steps.
  for (uint32_t steps = 0; off < img->data_size; ++steps) {
    if (steps > img->data_size / ORDL_TAG_HEADER_SIZE) return ORV_EINVAL;
    const uint32_t left = img->data_size - off;
    if (left < ORDL_TAG_HEADER_SIZE) return ORV_EINVAL;
    const uint32_t code = Get32(d + off);
    const uint32_t total = Get32(d + off + 4);
    const uint32_t size = Get32(d + off + 8);
    if (total < ORDL_TAG_HEADER_SIZE || total > left || size > total - ORDL_TAG_HEADER_SIZE) {
      return ORV_EINVAL;
    }
    if (f(off, code, total, size)) return 0;
    off += total;
  }
  return 0;
}

int SignHook(const uint8_t*, size_t) { return ORV_ENOTSUP; }
int VerifyHooks(const uint8_t*, size_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return ORV_ENOTSUP;
}

}  // namespace

extern "C" {

int ordl_create(tolvar_ordl_image_t** image, size_t capacity, uint32_t type) {
  if (image == nullptr) return ORV_EINVAL;
  *image = nullptr;
  if (capacity > ORDL_HEADER_SIZE + static_cast<size_t>(ORDL_MAX_DATA_SIZE)) return ORV_EINVAL;
  auto* img = static_cast<tolvar_ordl_image_t*>(calloc(1, sizeof(tolvar_ordl_image_t)));
  if (img == nullptr) return ORV_ENOMEM;
  img->capacity = capacity < ORDL_HEADER_SIZE ? ORDL_HEADER_SIZE : capacity;
  img->buffer = static_cast<uint8_t*>(calloc(1, img->capacity));
  if (img->buffer == nullptr) {
    free(img);
    return ORV_ENOMEM;
  }
  img->flags = kOrdlFlagOwned;
  img->last_tag = -1;
  Put32(img->buffer, kMagic);
  Put32(img->buffer + kOffType, type);
  if (type != kCertType) {
    int r = ordl_add_int32_tag(img, kTypeTag, type);
    if (r != 0) {
      ordl_free(&img);
      return r;
    }
  }
  *image = img;
  return 0;
}

int ordl_add_tag(tolvar_ordl_image_t* image, uint32_t code, const void* data, size_t length,
                 size_t alignment) {
  if (image == nullptr || (data == nullptr && length != 0)) return ORV_EINVAL;
  if ((image->flags & kOrdlFlagSealed) != 0) return ORV_EROFS;
  if (length > ORDL_MAX_DATA_SIZE || alignment > ORDL_MAX_DATA_SIZE) return ORV_EINVAL;
  size_t gap = 0;
  if (alignment != 0) {
    size_t rounded = (image->data_size + alignment - 1) / alignment * alignment;
    gap = rounded - image->data_size;
  }
  const size_t total = ORDL_TAG_HEADER_SIZE + Round16(length);
  const size_t data_size = image->data_size + gap;
  if (data_size + total > ORDL_MAX_DATA_SIZE) return ORV_EINVAL;
  int r = Reserve(image, data_size + Round16(length) + 32);
  if (r != 0) return r == ORV_EROFS ? ORV_EROFS : r;
  if (gap != 0) {
    memset(Data(image) + image->data_size, 0, gap);
    GrowLastTag(image, static_cast<uint32_t>(gap));
  }
  uint8_t* tag = Data(image) + data_size;
  Put32(tag, code);
  Put32(tag + 4, static_cast<uint32_t>(total));
  Put32(tag + 8, static_cast<uint32_t>(length));
  if (length != 0) memcpy(tag + ORDL_TAG_HEADER_SIZE, data, length);
  memset(tag + ORDL_TAG_HEADER_SIZE + length, 0, total - ORDL_TAG_HEADER_SIZE - length);
  image->last_tag = static_cast<int64_t>(data_size);
  SetDataSize(image, static_cast<uint32_t>(data_size + total));
  return 0;
}

int ordl_add_number_tag(tolvar_ordl_image_t* image, uint32_t code, uint32_t low, uint32_t high) {
  uint8_t b[8];
  Put32(b, low);
  Put32(b + 4, high);
  return ordl_add_tag(image, code, b, high != 0 ? 8 : 4, 0);
}

int ordl_add_int32_tag(tolvar_ordl_image_t* image, uint32_t code, uint64_t value) {
  uint8_t b[4];
  Put32(b, static_cast<uint32_t>(value));
  return ordl_add_tag(image, code, b, 4, 0);
}

int ordl_add_string_tag(tolvar_ordl_image_t* image, uint32_t code, const char* string) {
  if (string == nullptr) return ORV_EINVAL;
  const size_t n = strlen(string);
  if (n > ORDL_MAX_DATA_SIZE) return ORV_EINVAL;
  auto* b = static_cast<uint8_t*>(malloc(n + 4));
  if (b == nullptr) return ORV_ENOMEM;
  Put32(b, static_cast<uint32_t>(n));
  memcpy(b + 4, string, n);
  int r = ordl_add_tag(image, code, b, n + 4, 0);
  free(b);
  return r;
}

int ordl_pad(tolvar_ordl_image_t* image, size_t count) {
  if (image == nullptr) return ORV_EINVAL;
  if ((image->flags & kOrdlFlagSealed) != 0) return ORV_EROFS;
  if (image->last_tag < 0 || count > ORDL_MAX_DATA_SIZE) return ORV_EINVAL;
  if (image->data_size + count > ORDL_MAX_DATA_SIZE) return ORV_EINVAL;
  int r = Reserve(image, ORDL_HEADER_SIZE + image->data_size + count);
  if (r != 0) return r;
  memset(Data(image) + image->data_size, 0, count);
  GrowLastTag(image, static_cast<uint32_t>(count));
  SetDataSize(image, static_cast<uint32_t>(image->data_size + count));
  return 0;
}

int ordl_finalize(tolvar_ordl_image_t* image, const uint8_t** buffer, size_t* length, int sign,
                  size_t extra_signed) {
  if (image == nullptr || buffer == nullptr || length == nullptr) return ORV_EINVAL;
  if (!sign) {
    if ((image->flags & kOrdlFlagOwned) != 0) {
      Put32(image->buffer + kOffDataSize, image->data_size);
      Put32(image->buffer + kOffFullSize, image->data_size + ORDL_HEADER_SIZE);
    }
    *buffer = image->buffer;
    *length = image->data_size + ORDL_HEADER_SIZE;
    return 0;
  }
  if ((image->flags & kOrdlFlagSealed) != 0) return ORV_EROFS;
  const uint32_t rem = (image->data_size + 8) % 64;
  if (rem != 0) {
    int r = ordl_pad(image, 64 - rem);
    if (r != 0) return r;
  }
  if (extra_signed > ORDL_MAX_DATA_SIZE) return ORV_EINVAL;
  Put32(image->buffer + kOffSignedSize, static_cast<uint32_t>(image->data_size + extra_signed));
  uint8_t digest[20];
  uint32_t words[5];
  const size_t covered = image->data_size + 8;
  if (extra_signed != 0) {
    ordl_sha1_words(image->buffer + kOffSignedSize, covered, words);
    memcpy(digest, words, sizeof digest);
  } else {
    ordl_sha1(image->buffer + kOffSignedSize, covered, digest);
  }
  return SignHook(digest, sizeof digest);
}

int ordl_parse(tolvar_ordl_image_t** image, const uint8_t* buffer, size_t length, int borrow) {
  if (image == nullptr) return ORV_EINVAL;
  *image = nullptr;
  if (buffer == nullptr || length < ORDL_HEADER_SIZE) return ORV_EINVAL;
  if (Get32(buffer) != kMagic) return ORV_EINVAL;
  const uint32_t full = Get32(buffer + kOffFullSize);
  const uint32_t data_size = Get32(buffer + kOffDataSize);
  const uint32_t signed_size = Get32(buffer + kOffSignedSize);
  if (data_size > length - ORDL_HEADER_SIZE || signed_size > data_size ||
      static_cast<uint64_t>(data_size) + ORDL_HEADER_SIZE > full ||
      data_size > ORDL_MAX_DATA_SIZE) {
    return ORV_EINVAL;
  }
  auto* img = static_cast<tolvar_ordl_image_t*>(calloc(1, sizeof(tolvar_ordl_image_t)));
  if (img == nullptr) return ORV_ENOMEM;
  img->data_size = data_size;
  img->last_tag = -1;
  if (signed_size != 0) {
    img->flags = kOrdlFlagParsed | kOrdlFlagSealed;
    if (borrow) {
      img->buffer = const_cast<uint8_t*>(buffer);
      img->capacity = ORDL_HEADER_SIZE + data_size;
      *image = img;
      return 0;
    }
  }
  img->capacity = ORDL_HEADER_SIZE + data_size;
  img->buffer = static_cast<uint8_t*>(malloc(img->capacity));
  if (img->buffer == nullptr) {
    free(img);
    return ORV_ENOMEM;
  }
  memcpy(img->buffer, buffer, img->capacity);
  img->flags |= kOrdlFlagOwned;
  if (signed_size == 0) {
    int64_t last = -1;
    int r = Walk(img, [&](uint32_t off, uint32_t, uint32_t, uint32_t) {
      last = off;
      return false;
    });
    if (r != 0) {
      ordl_free(&img);
      return r;
    }
    img->last_tag = last;
  }
  *image = img;
  return 0;
}

int ordl_find_tag(const tolvar_ordl_image_t* image, uint32_t code, const uint8_t** data,
                  uint32_t* expected, uint32_t index) {
  if (image == nullptr) return ORV_EINVAL;
  const uint8_t* found = nullptr;
  uint32_t found_size = 0;
  int r = Walk(image, [&](uint32_t off, uint32_t c, uint32_t, uint32_t size) {
    if (c != code && code != ORDL_ANY_TAG) return false;
    if (index-- != 0) return false;
    found = Data(image) + off + ORDL_TAG_HEADER_SIZE;
    found_size = size;
    return true;
  });
  if (r != 0) return r;
  if (found == nullptr) return ORV_ENOENT;
  if (expected != nullptr) {
    if (*expected != 0 && *expected != found_size) return ORV_EINVAL;
    *expected = found_size;
  }
  if (data != nullptr) *data = found;
  return 0;
}

namespace {

// The number of tag `code` (4 or 8 bytes; 22 for another size) into *value; a 4-byte number is
// sign-extended when `is_signed`. *value is left as it was on failure.
int find_number(const tolvar_ordl_image_t* image, uint32_t code, uint32_t index, bool is_signed,
                uint64_t* value) {
  if (value == nullptr) return ORV_EINVAL;
  const uint8_t* d = nullptr;
  uint32_t size = 0;
  int r = ordl_find_tag(image, code, &d, &size, index);
  if (r != 0) return r;
  if (size == 4) {
    *value = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Get32(d))))
                       : Get32(d);
  } else if (size == 8) {
    *value = Get32(d) | (static_cast<uint64_t>(Get32(d + 4)) << 32);
  } else {
    return ORV_EINVAL;
  }
  return 0;
}

}  // namespace

int ordl_get_number(const tolvar_ordl_image_t* image, uint32_t code, uint64_t* value,
                    uint32_t index) {
  return find_number(image, code, index, false, value);
}

int ordl_get_signed_number(const tolvar_ordl_image_t* image, uint32_t code, int64_t* value,
                           uint32_t index) {
  if (value == nullptr) return ORV_EINVAL;
  uint64_t raw = 0;
  const int r = find_number(image, code, index, true, &raw);
  if (r == 0) *value = static_cast<int64_t>(raw);
  return r;
}

int ordl_get_string(const tolvar_ordl_image_t* image, uint32_t code, char** string,
                    uint32_t index) {
  if (string == nullptr) return ORV_EINVAL;
  const uint8_t* d = nullptr;
  uint32_t size = 0;
  int r = ordl_find_tag(image, code, &d, &size, index);
  if (r != 0) return r;
  if (size < 4) return ORV_EINVAL;
  const uint32_t n = Get32(d);
  if (n > size - 4) return ORV_EINVAL;
  char* s = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (s == nullptr) return ORV_ENOMEM;
  memcpy(s, d + 4, n);
  s[n] = '\0';
  *string = s;
  return 0;
}

int ordl_tag_exists(const tolvar_ordl_image_t* image, uint32_t code) {
  return ordl_find_tag(image, code, nullptr, nullptr, 0);
}

int ordl_strip_signature(tolvar_ordl_image_t* image) {
  if (image == nullptr) return ORV_EINVAL;
  int64_t shsh = -1;
  int r = Walk(image, [&](uint32_t off, uint32_t c, uint32_t, uint32_t) {
    if (c == kSignatureTag) shsh = off;
    return false;
  });
  if (r != 0) return r;
  if ((image->flags & kOrdlFlagOwned) == 0) {
    // A borrowed buffer is never written: take a copy first.
    auto* b = static_cast<uint8_t*>(malloc(ORDL_HEADER_SIZE + image->data_size));
    if (b == nullptr) return ORV_ENOMEM;
    memcpy(b, image->buffer, ORDL_HEADER_SIZE + image->data_size);
    image->buffer = b;
    image->capacity = ORDL_HEADER_SIZE + image->data_size;
    image->flags |= kOrdlFlagOwned;
  }
  if (shsh >= 0) {
    const uint32_t keep = static_cast<uint32_t>(shsh);
    memset(Data(image) + keep, 0, image->capacity - ORDL_HEADER_SIZE - keep);
    SetDataSize(image, keep);
    Put32(image->buffer + kOffFullSize, keep + ORDL_HEADER_SIZE);
  }
  Put32(image->buffer + kOffSignedSize, 0);
  image->flags &= ~static_cast<uint32_t>(kOrdlFlagSealed);
  image->last_tag = -1;
  int64_t last = -1;
  Walk(image, [&](uint32_t off, uint32_t, uint32_t, uint32_t) {
    last = off;
    return false;
  });
  image->last_tag = last;
  return 0;
}

int ordl_verify(tolvar_ordl_image_t* image, uint32_t /*options*/) {
  if (image == nullptr) return ORV_EINVAL;
  if ((image->flags & kOrdlFlagVerifyRan) != 0) {
    return (image->flags & kOrdlFlagVerifyFailed) != 0 ? ORV_ENOTSUP : 0;
  }
  if ((image->flags & kOrdlFlagSealed) == 0) return ORV_EINVAL;
  const uint32_t signed_size = Get32(image->buffer + kOffSignedSize);
  if (signed_size > image->data_size) return ORV_EINVAL;
  // SHSH right after the signed area, then CERT ending the data.
  const uint8_t* d = Data(image);
  const uint32_t left = image->data_size - signed_size;
  if (left < 2 * ORDL_TAG_HEADER_SIZE || Get32(d + signed_size) != kSignatureTag) {
    return ORV_EINVAL;
  }
  const uint32_t sig_total = Get32(d + signed_size + 4);
  const uint32_t sig_size = Get32(d + signed_size + 8);
  if (sig_total < ORDL_TAG_HEADER_SIZE || sig_total > left - ORDL_TAG_HEADER_SIZE ||
      sig_size > sig_total - ORDL_TAG_HEADER_SIZE) {
    return ORV_EINVAL;
  }
  const uint32_t cert_off = signed_size + sig_total;
  const uint32_t cert_total = Get32(d + cert_off + 4);
  const uint32_t cert_size = Get32(d + cert_off + 8);
  if (Get32(d + cert_off) != kCertTag || cert_total != image->data_size - cert_off ||
      cert_total < ORDL_TAG_HEADER_SIZE || cert_size > cert_total - ORDL_TAG_HEADER_SIZE) {
    return ORV_EINVAL;
  }
  uint8_t digest[20];
  ordl_sha1(image->buffer + kOffSignedSize, static_cast<size_t>(signed_size) + 8, digest);
  int r = VerifyHooks(digest, sizeof digest, d + signed_size + ORDL_TAG_HEADER_SIZE, sig_size,
                      d + cert_off + ORDL_TAG_HEADER_SIZE, cert_size);
  image->flags |= kOrdlFlagVerifyRan;
  if (r != 0) image->flags |= kOrdlFlagVerifyFailed;
  return r;
}

void ordl_free(tolvar_ordl_image_t** image) {
  if (image == nullptr || *image == nullptr) return;
  if (((*image)->flags & kOrdlFlagOwned) != 0) free((*image)->buffer);
  free(*image);
  *image = nullptr;
}

void ordl_sha1(const void* data, size_t length, uint8_t digest[20]) {
  SHA1(static_cast<const unsigned char*>(data), length, digest);
}

void ordl_sha1_words(const void* data, size_t length, uint32_t words[5]) {
  uint8_t d[20];
  ordl_sha1(data, length, d);
  for (int i = 0; i < 5; ++i) {
    words[i] = (static_cast<uint32_t>(d[4 * i]) << 24) |
               (static_cast<uint32_t>(d[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(d[4 * i + 2]) << 8) | d[4 * i + 3];
  }
}

}  // extern "C"
