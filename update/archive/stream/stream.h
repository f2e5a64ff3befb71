// Stream procedures and the simple stream objects.
//
// All byte movement of the archive, compression and patch code goes through three
// procedure types called with an opaque object:
//   IStreamReadProc  (object, buffer, count)          bytes read (<= count), 0 at the end,
//                                                      negative on error; may be short
//   OStreamWriteProc (object, bytes, count)           bytes accepted, negative on error;
//                                                      count 0 signals the end of stream
//   IStreamPReadProc (object, buffer, count, offset)  bytes read at offset, 0 past the end
// A stream object is a heap record from its create function, used by passing its procedure
// with the record, and freed by its destroy function (null accepted by every destroy).
// Create functions report an allocation failure as "malloc" and return null.
//
//   IZeroStreamRead / ONullStreamWrite   zeros / a sink; no record
//   OBlockEOFStream   passes writes on but hides the end-of-stream call (returns 0)
//   OSHA1Stream       hashes what it is given, then passes it on; destroy yields the digest
//   IMagicStream      reads the first `magic size` bytes with one source call at creation,
//                     so the format can be identified, and then delivers the whole stream
//   IFileStream       reads a descriptor (owned when opened by name) after skipping `skip`
//                     bytes (by seeking, or by reading for a pipe), at most `limit` bytes
//                     (UINT64_MAX: unlimited)
//   OFileStream       writes a descriptor, at most `limit` bytes; ignores the end call
//   OMemStream / IMemStream   write into / read from a memory range (counts of 2^32 or more
//                     fail); bytes beyond the room of an OMemStream are dropped silently
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t (*IStreamReadProc)(void* obj, void* buf, uint64_t count);
typedef int64_t (*OStreamWriteProc)(void* obj, const void* bytes, uint64_t count);
typedef int64_t (*IStreamPReadProc)(void* obj, void* buf, uint64_t count, uint64_t offset);

int64_t IZeroStreamRead(void* obj, void* buf, uint64_t count);
int64_t ONullStreamWrite(void* obj, const void* bytes, uint64_t count);

typedef struct OBlockEOFStream OBlockEOFStream;
OBlockEOFStream* createOBlockEOFStream(OStreamWriteProc proc, void* obj);
int64_t OBlockEOFStreamWrite(void* stream, const void* bytes, uint64_t count);
void destroyOBlockEOFStream(OBlockEOFStream* stream);

typedef struct OSHA1Stream OSHA1Stream;
OSHA1Stream* createOSHA1Stream(OStreamWriteProc proc, void* obj);
int64_t OSHA1StreamWrite(void* stream, const void* bytes, uint64_t count);
// Writes the 20-byte digest (when digest is not null) and frees.
void destroyOSHA1Stream(OSHA1Stream* stream, uint8_t* digest);

typedef struct IMagicStream IMagicStream;
IMagicStream* createIMagicStream(IStreamReadProc proc, void* obj, size_t magic_size);
const uint8_t* getIMagicStreamMagic(IMagicStream* stream);
int64_t IMagicStreamRead(void* stream, void* buf, uint64_t count);
void destroyIMagicStream(IMagicStream* stream);

typedef struct IFileStream IFileStream;
IFileStream* createIFileStreamWithFilename(const char* path, uint64_t skip, uint64_t limit);
IFileStream* createIFileStreamWithFD(int fd, uint64_t skip, uint64_t limit);
int64_t IFileStreamRead(void* stream, void* buf, uint64_t count);
void destroyIFileStream(IFileStream* stream);

typedef struct OFileStream OFileStream;
OFileStream* createOFileStreamWithFilename(const char* path, uint64_t limit);
OFileStream* createOFileStreamWithFD(int fd, uint64_t limit);
int64_t OFileStreamWrite(void* stream, const void* bytes, uint64_t count);
void destroyOFileStream(OFileStream* stream);

typedef struct OMemStream OMemStream;
OMemStream* createOMemStream(void* address, size_t size);
int64_t OMemStreamWrite(void* stream, const void* bytes, uint64_t count);
size_t getOMemStreamNWritten(OMemStream* stream);
void destroyOMemStream(OMemStream* stream);

typedef struct IMemStream IMemStream;
IMemStream* createIMemStream(const void* address, size_t size);
int64_t IMemStreamRead(void* stream, void* buf, uint64_t count);
size_t getIMemStreamNRead(IMemStream* stream);
void destroyIMemStream(IMemStream* stream);

#ifdef __cplusplus
}
#endif
