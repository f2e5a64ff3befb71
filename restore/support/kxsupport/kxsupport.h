// The support library carried by the restore daemon for the updater libraries it loads at
// run time (secure-element, NFC and similar firmware updaters). Those libraries resolve
// these functions from the daemon by name, so every name here is exported unchanged.
//
// Results: 0 success; 1 a required argument is missing or empty; 2 memory or object
// creation failed; 3 a conversion failed (text, path or property list); 4 an input or
// output operation failed; 8 a merge met a non-dictionary where a dictionary was needed;
// 13 digest length not supported; 14 a property list of the wrong type; 99 the operation
// itself failed. Functions returning an object return NULL on failure. Every failure is
// also logged (level 3 unless noted) through the process-wide log handler, prefixed with
// the failing function's name.
//
// Ownership: Create/Copy functions hand out a new reference (release it with YkRelease or
// KxSupportSafeRelease) or a malloc'ed buffer (free it with free or KxSupportSafeFree);
// Get functions return borrowed values.
//
// Files are named by file URLs whose paths are device paths: inside a device directory
// (ORVANE_ROOT) they are resolved there.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/digest/descriptor.h"
#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_EXPORT __attribute__((visibility("default")))

enum {
  kKxSupportSuccess = 0,
  kKxSupportMissingArgument = 1,
  kKxSupportAllocationFailed = 2,
  kKxSupportConversionFailed = 3,
  kKxSupportIOFailed = 4,
  kKxSupportMergeTypeConflict = 8,
  kKxSupportUnsupportedDigest = 13,
  kKxSupportWrongPlistType = 14,
  kKxSupportOperationFailed = 99,
};

// ---- logging and errors
typedef void (*KxSupportLogHandler)(int level, const char* message);
KX_EXPORT extern const YkStringRef kKxSupportErrorDomain;  // "KxSupportErrorDomain"

// NULL reinstalls the default handler (the system log at the given level).
KX_EXPORT void KxSupportLogSetHandler(KxSupportLogHandler handler);
// Formats "<function>: <message>" ("%@" prints objects) and hands it to the handler.
KX_EXPORT void KxSupportLogInternal(int level, const char* function, const char* format, ...);
// At most 255 characters, written with "%s\n" to standard error.
KX_EXPORT void KxSupportLogFormat(const char* format, ...);
KX_EXPORT void KxSupportLogDumpMemory(int level, const char* function, const char* title,
                                      const void* bytes, uint32_t length);
KX_EXPORT int KxSupportDebugWriteObject(YkAllocatorRef alloc, YkURLRef directory, YkTypeRef object,
                                        YkStringRef name);
KX_EXPORT bool KxSupportCreateErrorInternal(YkErrorRef* error, YkStringRef domain, YkIndex code,
                                            YkErrorRef underlying, const char* format, ...);

// ---- objects
KX_EXPORT void KxSupportSafeRelease(YkTypeRef object);
KX_EXPORT YkTypeRef KxSupportSafeRetain(YkTypeRef object);
KX_EXPORT void KxSupportSafeFree(void* buffer);
KX_EXPORT void KxSupportYkDictionarySetInteger64(YkMutableDictionaryRef dict, YkStringRef key,
                                                 int64_t value);
KX_EXPORT void KxSupportYkDictionarySetInteger32(YkMutableDictionaryRef dict, YkStringRef key,
                                                 int32_t value);
KX_EXPORT void KxSupportYkDictionarySetBoolean(YkMutableDictionaryRef dict, YkStringRef key,
                                               bool value);
// The objects before the terminating NULL; at most 32 (none without a terminator among them).
KX_EXPORT YkArrayRef KxSupportYkArrayCreateWithObjects(YkAllocatorRef alloc, ...);
KX_EXPORT YkSetRef KxSupportCreateSetFromYkIndexArray(const int32_t* indices, YkIndex count);
KX_EXPORT int KxSupportGetUInt32(YkNumberRef number, uint32_t* out);
KX_EXPORT bool KxSupportYkStringToUInt32(YkStringRef string, uint32_t* out);
KX_EXPORT int KxSupportCreateCStringFromYkString(YkStringRef string, char** out_buffer,
                                                 size_t* out_length);
KX_EXPORT YkStringRef KxSupportGetLibraryVersionString(void);
// `length` bytes from the cryptographically strong random generator.
KX_EXPORT YkDataRef KxSupportCreateRandomNumber(size_t length);

// ---- hexadecimal and Base64
KX_EXPORT YkDataRef KxSupportCopyDataFromAsciiEncodedHex(YkAllocatorRef alloc, const char* chars,
                                                         size_t length);
KX_EXPORT int KxSupportCopyBytesFromAsciiEncodedHex(const char* chars, size_t length,
                                                    uint8_t** out_buffer, size_t* out_length);
KX_EXPORT int KxSupportCopyDataFromHexString(YkAllocatorRef alloc, YkStringRef string,
                                             YkDataRef* out_data);
KX_EXPORT int KxSupportCommonCopyHexStringFromData(const uint8_t* bytes, size_t length,
                                                   char** out_text, size_t* out_length);
KX_EXPORT int KxSupportCommonCopyHexStringFromUInt32(uint32_t value, char** out_text,
                                                     size_t* out_length);
KX_EXPORT int KxSupportCommonCopyHexStringFromUInt64(uint64_t value, char** out_text,
                                                     size_t* out_length);
KX_EXPORT YkStringRef KxSupportCopyHexStringFromData(YkAllocatorRef alloc, YkDataRef data);
KX_EXPORT YkStringRef KxSupportCopyHexStringFromUInt32(YkAllocatorRef alloc, uint32_t value);
KX_EXPORT YkStringRef KxSupportCopyHexStringFromUInt64(YkAllocatorRef alloc, uint64_t value);
KX_EXPORT int KxSupportBase64Encode(YkAllocatorRef alloc, YkDataRef value,
                                    YkStringRef* out_encoded);
KX_EXPORT int KxSupportBase64Decode(YkAllocatorRef alloc, YkStringRef value,
                                    YkDataRef* out_decoded);

// ---- dictionaries
// The block of KxSupportApplyBlockToDictionary: called with each entry while it returns 1.
typedef int (*KxSupportDictionaryBlock)(YkTypeRef key, YkTypeRef value, void* context);
KX_EXPORT int KxSupportApplyDictionaryOverrides(YkAllocatorRef alloc, YkDictionaryRef overrides,
                                                YkMutableDictionaryRef* target,
                                                YkStringRef key_filter);
KX_EXPORT YkTypeRef KxSupportGetValueForKeyPathInDict(YkAllocatorRef alloc, YkDictionaryRef dict,
                                                      YkStringRef key_path);
KX_EXPORT YkDictionaryRef KxSupportCopySetValueForKeyPathInDict(YkAllocatorRef alloc,
                                                                YkDictionaryRef dict,
                                                                YkStringRef key_path,
                                                                YkTypeRef value);
KX_EXPORT int KxSupportCreateMergedDictionary(YkAllocatorRef alloc, YkDictionaryRef base,
                                              YkDictionaryRef overlay,
                                              YkMutableDictionaryRef* out_result);
KX_EXPORT void KxSupportApplyBlockToDictionary(YkDictionaryRef dict, KxSupportDictionaryBlock block,
                                               void* context);

// ---- digests
// The platform crypto library's descriptors, bound when the library is loaded.
KX_EXPORT extern const orv_digest_descriptor* md5_digest_info;
KX_EXPORT extern const orv_digest_descriptor* sha1_digest_info;
KX_EXPORT extern const orv_digest_descriptor* sha256_digest_info;
KX_EXPORT extern const orv_digest_descriptor* sha384_digest_info;
KX_EXPORT extern const orv_digest_descriptor* sha512_digest_info;

// A digest record: the digest length and the slot naming the descriptor variable.
typedef struct {
  uint32_t digestLength;
  const orv_digest_descriptor* const* algorithm;
} KxSupportDigestInfo;

KX_EXPORT int KxSupportDigestMd5(const void* data, size_t length, uint8_t* digest);
KX_EXPORT int KxSupportDigestSha1(const void* data, size_t length, uint8_t* digest);
KX_EXPORT int KxSupportDigestSha256(const void* data, size_t length, uint8_t* digest);
KX_EXPORT int KxSupportDigestSha384(const void* data, size_t length, uint8_t* digest);
KX_EXPORT int KxSupportDigestSha512(const void* data, size_t length, uint8_t* digest);
KX_EXPORT int KxSupportDigestCompute(const void* data, size_t length, uint8_t* digest,
                                     size_t digest_length, KxSupportDigestInfo* info);
// The running state is a malloc'ed buffer (state size + block size + 12 bytes) that the
// caller frees after KxSupportDigestFinal.
KX_EXPORT int KxSupportDigestInitContext(KxSupportDigestInfo* info, void** state);
KX_EXPORT int KxSupportDigestUpdate(KxSupportDigestInfo* info, void* state, const void* data,
                                    size_t length);
KX_EXPORT int KxSupportDigestFinal(KxSupportDigestInfo* info, void* state, uint8_t* digest);

typedef bool (*KxSupportChunkCallback)(const void* buffer, size_t count, void* context,
                                       YkErrorRef* error);
KX_EXPORT bool KxSupportReadChunks(YkURLRef url, const char* mode, size_t chunk_size,
                                   KxSupportChunkCallback callback, void* context,
                                   YkErrorRef* error);
KX_EXPORT YkDataRef KxSupportCreateDigest(YkURLRef url, size_t chunk_size,
                                          KxSupportDigestInfo* info, YkErrorRef* error);

// ---- URLs, strings and files
KX_EXPORT extern const int kKxSupportURLPathStyle;  // 0, POSIX
KX_EXPORT YkURLRef KxSupportCreateURLFromString(YkAllocatorRef alloc, YkTypeRef string);
KX_EXPORT int KxSupportCopyStringReplacingLastComponent(YkAllocatorRef alloc, YkStringRef string,
                                                        YkStringRef separator,
                                                        YkStringRef replacement,
                                                        YkStringRef* out_string);
KX_EXPORT int KxSupportCopyURLWithAppendedComponent(YkAllocatorRef alloc, YkURLRef url,
                                                    YkStringRef component, bool is_directory,
                                                    YkURLRef* out_url);
KX_EXPORT int KxSupportCopyURLWithAppendedExtension(YkAllocatorRef alloc, YkURLRef url,
                                                    YkStringRef extension, YkURLRef* out_url);
KX_EXPORT YkURLRef KxSupportGetURLForTempDirectoryRoot(void);
KX_EXPORT int KxSupportCopyURLToNewTempDirectory(YkAllocatorRef alloc, const char* name_template,
                                                 YkURLRef* out_url);
KX_EXPORT int KxSupportFileURLExists(YkURLRef url, bool* out_exists);
KX_EXPORT int KxSupportMakeDirectory(YkURLRef url);
KX_EXPORT int KxSupportRemoveFile(YkURLRef url);
KX_EXPORT int KxSupportRemoveDirectory(YkURLRef url);
KX_EXPORT int KxSupportCopyPreserveFileURL(YkAllocatorRef alloc, YkURLRef url, YkURLRef* out_url,
                                           bool choose_free);
KX_EXPORT int KxSupportCreateDataFromFileURL(YkAllocatorRef alloc, YkDataRef* out_data,
                                             YkURLRef url);
KX_EXPORT int KxSupportWriteDataToFileURL(YkAllocatorRef alloc, YkDataRef data, YkURLRef url,
                                          bool overwrite);
KX_EXPORT int KxSupportCopyFile(YkAllocatorRef alloc, YkURLRef source, YkURLRef destination);
KX_EXPORT int KxSupportCreateArrayFromFileURL(YkAllocatorRef alloc, YkArrayRef* out_array,
                                              YkURLRef url);
KX_EXPORT int KxSupportCreateDictionaryFromFileURL(YkAllocatorRef alloc, YkDictionaryRef* out_dict,
                                                   YkURLRef url);
KX_EXPORT int KxSupportWriteDictionarytoFileURL(YkAllocatorRef alloc, YkDictionaryRef dict,
                                                YkURLRef url);
KX_EXPORT int KxSupportWriteDictionarytoFileURLBinary(YkAllocatorRef alloc, YkDictionaryRef dict,
                                                      YkURLRef url);
KX_EXPORT int KxSupportWriteDictionarytoFileURLWithFormat(YkAllocatorRef alloc,
                                                          YkDictionaryRef dict, YkURLRef url,
                                                          YkPropertyListFormat format);

// ---- platform layer
KX_EXPORT int KxSupportPlatformFileURLExists(YkURLRef url, bool* out_exists);
KX_EXPORT int KxSupportPlatformMakeDirectoryForURL(YkURLRef url);
KX_EXPORT int KxSupportPlatformRemoveFile(YkURLRef url);
KX_EXPORT int KxSupportPlatformRemoveDirectory(YkURLRef url);
KX_EXPORT int KxSupportPlatformCopyURLToNewTempDirectory(YkAllocatorRef alloc,
                                                         const char* name_template,
                                                         YkURLRef* out_url);
KX_EXPORT int KxSupportPlatformCopyURLWithAppendedComponent(YkAllocatorRef alloc, YkURLRef url,
                                                            YkStringRef component,
                                                            bool is_directory, YkURLRef* out_url);
KX_EXPORT int KxSupportPlatformCopyURLWithAppendedExtension(YkAllocatorRef alloc, YkURLRef url,
                                                            YkStringRef extension,
                                                            YkURLRef* out_url);
KX_EXPORT YkURLRef KxSupportPlatformGetURLForTempDirectoryRoot(void);
KX_EXPORT int KxSupportPlatformCreateBufferFromNativeFilePath(uint8_t** out_buffer,
                                                              size_t* out_length, const char* path);
KX_EXPORT int KxSupportPlatformCreateBufferFromUTF8FilePath(uint8_t** out_buffer,
                                                            size_t* out_length, const char* path);
KX_EXPORT int KxSupportPlatformCreateDataFromFileURL(YkAllocatorRef alloc, YkDataRef* out_data,
                                                     YkURLRef url);
KX_EXPORT int KxSupportPlatformWriteBufferToNativeFilePath(const void* buffer, size_t length,
                                                           const char* path);
KX_EXPORT int KxSupportPlatformWriteBufferToUTF8FilePath(const void* buffer, size_t length,
                                                         const char* path);
KX_EXPORT int KxSupportPlatformWriteDataToFileURL(YkDataRef data, YkURLRef url);
KX_EXPORT FILE* KxSupportPlatformOpenFileStreamWithURL(YkURLRef url, const char* mode);
KX_EXPORT int KxSupportPlatformMapFileIntoMemory(YkURLRef url, void** out_address,
                                                 size_t* out_length);
KX_EXPORT int KxSupportPlatformUnmapMemory(void* address, size_t length);
KX_EXPORT int KxSupportPlatformCreateSoftLink(YkURLRef link, YkURLRef target);
KX_EXPORT int KxSupportPlatformCopyLocalIPAddressString(YkAllocatorRef alloc,
                                                        YkStringRef* out_string);
KX_EXPORT YkStringRef KxSupportPlatformGetPlatformInfoString(void);
KX_EXPORT YkStringRef KxSupportPlatformGetSimplePlatformInfoString(void);

#ifdef __cplusplus
}
#endif
