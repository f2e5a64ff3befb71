// KEZ entry headers: the self-describing header in front of every entry of the library's own
// archive format, and its codec.
//
// Wire form (little-endian): "KEZ1", u16 header size (6..65535, counting magic, size and
// fields), then fields back to back. A field is three upper-case key letters, one storage
// character and a value whose width the storage character fixes:
//   '*' marker (0)  '1' '2' '4' '8' unsigned integers  'A' 'B' 'C' blob sizes (2, 4, 8)
//   'F' 32-bit checksum  'G' SHA-1 (20)  'H' SHA-256 (32)  'P' u16 length + bytes
//   'S' u64 seconds  'T' u64 seconds + u32 nanoseconds
// The payload after the header holds the DAT blob, then XAT, then ACL, then the blob of
// every other blob-typed field in header order, without padding.
//
// The seventeen standard keys have a presence bit and a member in KEZHeader; every other
// key is an extra field (KEZHeaderField). Encoders return the bytes written or -1 (nothing
// written for a single field that does not fit); decoders return the bytes consumed or -1.
// Faults of content are reported through the library log; a short buffer or bad magic fails
// silently. The codec keeps no state and allocates nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KEZ_FIELD_TYP = 0x1,
  KEZ_FIELD_UID = 0x2,
  KEZ_FIELD_GID = 0x4,
  KEZ_FIELD_FLG = 0x8,
  KEZ_FIELD_MOD = 0x10,
  KEZ_FIELD_DEV = 0x20,
  KEZ_FIELD_INO = 0x40,
  KEZ_FIELD_SIZ = 0x80,
  KEZ_FIELD_MTM = 0x100,
  KEZ_FIELD_DAT = 0x200,
  KEZ_FIELD_XAT = 0x400,
  KEZ_FIELD_ACL = 0x800,
  KEZ_FIELD_CKS = 0x1000,
  KEZ_FIELD_SH1 = 0x2000,
  KEZ_FIELD_SH2 = 0x4000,
  KEZ_FIELD_PAT = 0x8000,
  KEZ_FIELD_LNK = 0x10000,
};

#define KEZ_PATH_CAPACITY 1024
#define KEZ_MAX_HEADER_SIZE 65535

typedef enum KEZValueType {
  KEZ_VALUE_UINT = 1,
  KEZ_VALUE_BLOB = 2,
  KEZ_VALUE_TIMESPEC = 3,
  KEZ_VALUE_CKSUM = 4,
  KEZ_VALUE_SHA1 = 5,
  KEZ_VALUE_SHA256 = 6,
  KEZ_VALUE_PATH = 7,
  KEZ_VALUE_MARKER = 8,
} KEZValueType;

typedef struct KEZTimespec {
  uint64_t tv_sec;
  uint64_t tv_nsec;
} KEZTimespec;

typedef struct KEZHeader {
  uint32_t fields;
  uint32_t type;
  uint32_t uid;
  uint32_t gid;
  uint32_t flags;
  uint32_t mode;
  uint32_t dev;
  uint64_t ino;
  uint64_t size;
  KEZTimespec mtime;
  uint64_t dat_size;
  uint64_t xat_size;
  uint64_t acl_size;
  uint32_t cksum;
  uint8_t sha1[20];
  uint8_t sha256[32];
  char path[KEZ_PATH_CAPACITY];
  char link[KEZ_PATH_CAPACITY];
} KEZHeader;

typedef struct KEZHeaderField {
  char key[4];
  uint32_t type;  // KEZValueType
  union {
    uint64_t u;           // uint and blob size
    KEZTimespec ts;       // timespec
    uint32_t cksum;       // cksum
    uint8_t bytes[1024];  // digests, and path as NUL-terminated characters
    char path[1024];
  } value;
} KEZHeaderField;

// True for the nine entry-type letters B C D F H L M P S.
int kez_isValidEntryType(uint32_t type);

int kez_encodeKeyValue_marker(uint8_t* out, size_t capacity, const char* key);
int kez_encodeKeyValue_uint(uint8_t* out, size_t capacity, const char* key, uint64_t value);
int kez_encodeKeyValue_blob(uint8_t* out, size_t capacity, const char* key, uint64_t size);
int kez_encodeKeyValue_cksum(uint8_t* out, size_t capacity, const char* key, uint32_t value);
int kez_encodeKeyValue_sha1(uint8_t* out, size_t capacity, const char* key, const uint8_t* digest);
int kez_encodeKeyValue_sha256(uint8_t* out, size_t capacity, const char* key,
                              const uint8_t* digest);
int kez_encodeKeyValue_path(uint8_t* out, size_t capacity, const char* key, const char* path);
int kez_encodeKeyValue_timespec(uint8_t* out, size_t capacity, const char* key, KEZTimespec value);
int kez_encodeHeaderField(uint8_t* out, size_t capacity, const KEZHeaderField* field);
int kez_encodeHeader(uint8_t* out, size_t capacity, const KEZHeader* header,
                     const KEZHeaderField* extra, uint32_t extra_count);

int kez_decodeHeaderField(KEZHeaderField* out, const uint8_t* bytes, size_t available);
int kez_decodeHeader(KEZHeader* out, const uint8_t* bytes, size_t available, KEZHeaderField* extra,
                     uint32_t extra_capacity, uint32_t* extra_count);
int kez_decodeHeaderInfo(const uint8_t* bytes, size_t available, uint32_t* extra_count,
                         uint64_t* payload_size);

#ifdef __cplusplus
}
#endif
