// The Qit library: reading bill-of-materials files ("QITStore" block files written by the
// archive library's Qit writer) and the checksum their entries carry.
//
// QITQitOpen reads and checks the whole file once: header, block table (every block inside
// the file), named blocks, and the "Paths" tree (pages of the stated size, a bounded depth,
// leaf links followed at most once per page); entries whose parent chain is broken or
// cyclic, or whose records are short, make the open fail. Files above
// QIT_MAX_FILE_SIZE are refused. Objects returned by the lookup and enumerator calls are the
// caller's (QITFSObjectFree); they stay valid after the file is freed.
//
// Checksum: the cksum CRC (POSIX cksum): QITCRC32ForBufferSegment feeds bytes into a running
// value that starts at 0; QITCRC32ForBufferSegmentFinal appends the total size and
// complements, giving what QITFSObjectChecksum holds.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QIT_MAX_FILE_SIZE (UINT64_C(1) << 31)

typedef struct QITQit* QITQitRef;
typedef struct QITFSObject* QITFSObjectRef;
typedef struct QITQitEnumerator* QITQitEnumeratorRef;

typedef enum QITFSObjectType_t {
  B_FileType = 1,
  B_DirectoryType = 2,
  B_LinkType = 3,
  B_BlockDeviceType = 4,
  B_CharDeviceType = 5,
  B_OtherType = 6,
} QITFSObjectType_t;

QITQitRef QITQitOpen(const char* path, int flags);
void QITQitFree(QITQitRef qit);
QITFSObjectRef QITQitGetRootFSObject(QITQitRef qit);
QITFSObjectRef QITQitGetFSObjectAtPath(QITQitRef qit, const char* path);
int QITQitFSObjectExistsAtPath(QITQitRef qit, const char* path);
uint32_t QITQitFSObjectCount(QITQitRef qit);
uint32_t QITQitApproximateBytesRepresented(QITQitRef qit);
uint64_t QITQitApproximateBytesRepresentedWithBlockSize64(QITQitRef qit, uint64_t blockSize);

QITQitEnumeratorRef QITQitEnumeratorNew(QITQitRef qit);
QITFSObjectRef QITQitEnumeratorNext(QITQitEnumeratorRef e);
void QITQitEnumeratorFree(QITQitEnumeratorRef e);

QITFSObjectType_t QITFSObjectType(QITFSObjectRef o);
QITFSObjectType_t QITFSObjectTypeForMode(mode_t mode);
const char* QITFSObjectPathName(QITFSObjectRef o);  // "./" and the path below the root
uint64_t QITFSObjectSize(QITFSObjectRef o);
mode_t QITFSObjectMode(QITFSObjectRef o);
uid_t QITFSObjectUserID(QITFSObjectRef o);
gid_t QITFSObjectGroupID(QITFSObjectRef o);
uint32_t QITFSObjectChecksum(QITFSObjectRef o);
uint32_t QITFSObjectModTime(QITFSObjectRef o);
uint32_t QITFSObjectDevice(QITFSObjectRef o);
const char* QITFSObjectSymlinkTarget(QITFSObjectRef o);
const void* QITFSObjectOpaqueData(QITFSObjectRef o);
size_t QITFSObjectOpaqueDataSize(QITFSObjectRef o);
// Number of names of the object's hard-link cluster (1 for a file with one name).
uint32_t QITFSObjectLinkCount(QITFSObjectRef o);
// The block numbers of the object's attribute record and of its name key, for tools that
// rewrite one record of a file (0 for NULL).
void QITFSObjectRecordBlocks(QITFSObjectRef o, uint32_t* attr, uint32_t* key);
void QITFSObjectFree(QITFSObjectRef o);

uint32_t QITCRC32ForBufferSegment(const void* bytes, size_t size, uint32_t crc);
int QITCRC32ForBufferSegmentFinal(const void* bytes, size_t size, uint64_t totalSize, uint32_t crc,
                                  uint32_t* result);

#ifdef __cplusplus
}
#endif
