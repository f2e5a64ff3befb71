// The Vomo volume-manager library: media geometry, the 4096-byte Vomo header (creation,
// checksum, validation, acquisition, check, repair), partition chunk lookup, the GUID
// partition table view's entry adjustment, the per-partition media-info export and the
// media-key roll that drives the Vomo driver over an HFS Plus volume's metadata.
//
// All header integers are little-endian. Header operations return 0 or -1 (validation also
// -2) and print each fault as one line on standard error. Nothing here keeps state between
// calls. Linked into tolvar and exported from it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOMO_HEADER_SIZE 4096
#define VOMO_CHUNK_HEADER 0xF000
#define VOMO_CHUNK_FREE 0xF111
#define VOMO_CHUNK_INVALID 0xF3FF
#define VOMO_MAX_PARTITIONS 8
#define VOMO_MAX_CHUNKS 1024

// The Vomo media signature: the 32-bit little-endian word at byte 440 of block 0 of the view
// of a Vomo-managed medium (the place of an MBR's disk signature, beside the protective
// entry of the view's GUID table). Its bytes read "VoMo" (0x56 0x6F 0x4D 0x6F); any other word
// means the medium is not managed by Vomo. Exported as data from the loading executable.
#define VOMO_MEDIA_SIGNATURE 0x6F4D6F56u
#define VOMO_MEDIA_SIGNATURE_OFFSET 440
extern const uint32_t vomo_media_signature;

typedef struct VomoMediaProperties {
  uint64_t media_size;
  uint64_t usable_size;
  uint32_t chunk_count;
  uint32_t block_size;
  uint32_t block_shift;
  uint32_t chunk_size;
  uint32_t chunk_shift;
} VomoMediaProperties;

typedef struct VomoPartitionRecord {
  uint8_t type[16];
  uint8_t identity[16];
  uint64_t begin;
  uint64_t end;
  uint64_t attributes;
  uint16_t name[36];
} VomoPartitionRecord;

typedef struct VomoHeader {
  uint8_t identifier[16];
  uint8_t media_identity[16];
  uint64_t media_size;
  uint32_t partition_count;
  uint32_t checksum;
  uint64_t flags;
  uint8_t reserved1[456];
  VomoPartitionRecord partitions[8];
  uint8_t reserved2[512];
  uint16_t chunk_map[1024];
} VomoHeader;

typedef struct VomoExtent {
  uint64_t offset;
  uint64_t length;
} VomoExtent;

typedef struct VomoMediaInfo {
  struct VomoMediaInfo* next;
  VomoExtent* extents;
  char name[256];
  uint8_t type[16];
  uint8_t identity[16];
  uint64_t length;
  uint8_t flags;
  uint8_t partition_index;
  uint32_t extent_count;
} VomoMediaInfo;

// The GUID partition table view (standard UEFI layout, held by the caller).
typedef struct VomoGPTHeader {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t HeaderCRC32;
  uint32_t Reserved;
  uint64_t MyLBA;
  uint64_t AlternateLBA;
  uint64_t FirstUsableLBA;
  uint64_t LastUsableLBA;
  uint8_t DiskGUID[16];
  uint64_t PartitionEntryLBA;
  uint32_t NumberOfPartitionEntries;
  uint32_t SizeOfPartitionEntry;
  uint32_t PartitionEntryArrayCRC32;
} VomoGPTHeader;

typedef struct VomoGPTEntry {
  uint8_t PartitionTypeGUID[16];
  uint8_t UniquePartitionGUID[16];
  uint64_t StartingLBA;
  uint64_t EndingLBA;
  uint64_t Attributes;
  uint16_t PartitionName[36];
} VomoGPTEntry;

// Driver requests (ioctl on the medium's device node).
#define VOMO_IOC_MEDIA_KEY_ROLL 0xC01464C0u
#define VOMO_IOC_TRANSCRYPT_RANGE 0xC02064C1u
#define VOMO_KEY_ROLL_START 0x100u
#define VOMO_KEY_ROLL_FINISH 0x200u

typedef struct __attribute__((packed)) MediaKeyRollRequest {
  uint32_t operation;
  uint8_t partition[16];
} MediaKeyRollRequest;

typedef struct __attribute__((packed)) TranscryptRangeRequest {
  uint8_t partition[16];
  uint64_t offset;
  uint64_t length;
} TranscryptRangeRequest;

typedef struct TranscryptContext {
  char device[80];
  TranscryptRangeRequest request;
} TranscryptContext;

int vomoInitMediaGeometry(VomoMediaProperties* props, uint64_t media_size, uint32_t block_size);
int vomoCreateHeader(const VomoMediaProperties* props, VomoHeader* header);
int vomoCreateHeaderWithFlags(const VomoMediaProperties* props, VomoHeader* header, uint64_t flags);
void vomoSetHeaderCRC(VomoHeader* header);
int vomoValidateHeader(VomoHeader* header);
int vomoAcquireHeader(int fd, const VomoMediaProperties* props, VomoHeader* header);
int vomoCheckHeader(const VomoMediaProperties* props, const VomoHeader* header);
int vomoRepairHeader(const VomoMediaProperties* props, VomoHeader* header, int strict);
int vomoChunkContainingPartitionBlock(const VomoMediaProperties* props, const VomoHeader* header,
                                      uint32_t partition, uint64_t block, uint16_t* chunk);
int vomoChunkContainingPartitionByte(const VomoMediaProperties* props, const VomoHeader* header,
                                     uint32_t partition, uint64_t offset, uint16_t* chunk);
// Changes entry `index` of the caller's table copies to `size` bytes (rounded up to whole
// blocks; the all-ones size asks for more than any medium holds and is refused as not
// fitting), creates it when `index` is the entry count, removes it for size 0, and packs
// the entries from the first usable block in their order. 0 on success; -1 when the new
// layout does not fit or the request is invalid, the copies then unchanged.
int vomoAdjustPartitionWithType(const VomoMediaProperties* props, VomoGPTHeader* gpt,
                                VomoGPTEntry* entries, int index, uint64_t size,
                                const uint8_t* type);
int vomoAdjustPartition(const VomoMediaProperties* props, VomoGPTHeader* gpt, VomoGPTEntry* entries,
                        int index, uint64_t size);
int Vomo_ExportMediaInfo(int fd, uint8_t* media_identity, VomoMediaInfo** out);
int rollMediaKey(const char* medium, const char* volume, const uint8_t* partition);
int transcryptRange(int fd, uint64_t offset, uint64_t length, void* context);
int utf_encodestr2(const uint16_t* src, size_t src_bytes, uint8_t* dst, size_t* out_len,
                   size_t dst_size);

// The driver seam: the key roll's and transcrypt requests go through this function, which a
// test or the simulated device replaces. Default: ioctl(fd, request, arg).
typedef int (*vomo_ioctl_fn)(int fd, unsigned long request, void* arg);
void vomo_set_ioctl(vomo_ioctl_fn fn);

#ifdef __cplusplus
}
#endif
