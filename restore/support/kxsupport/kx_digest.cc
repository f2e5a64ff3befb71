// Digests: one-shot digests, running contexts and digests of whole files read in chunks.
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "restore/support/kxsupport/kxsupport.h"

extern "C" {
const orv_digest_descriptor* md5_digest_info = &orv_md5_descriptor;
const orv_digest_descriptor* sha1_digest_info = &orv_sha1_descriptor;
const orv_digest_descriptor* sha256_digest_info = &orv_sha256_descriptor;
const orv_digest_descriptor* sha384_digest_info = &orv_sha384_descriptor;
const orv_digest_descriptor* sha512_digest_info = &orv_sha512_descriptor;
}

namespace {
constexpr size_t kDefaultChunk = 1048576;
constexpr size_t kStateExtra = 12;

// The running state begins with libcrypto's context.
struct RunningState {
  EVP_MD_CTX* ctx;
};

int one_shot(const orv_digest_descriptor* desc, const void* data, size_t length, uint8_t* digest) {
  if (!data || !digest || !desc) return kKxSupportMissingArgument;
  const EVP_MD* md = EVP_get_digestbyname(desc->name);
  unsigned int out_len = 0;
  if (!md || EVP_Digest(data, length, digest, &out_len, md, nullptr) != 1)
    return kKxSupportOperationFailed;
  return 0;
}

struct ChunkParams {
  KxSupportDigestInfo* info;
  void* state;
};

bool _digestChunks(const void* buffer, size_t count, void* context, YkErrorRef*) {
  auto* params = static_cast<ChunkParams*>(context);
  return KxSupportDigestUpdate(params->info, params->state, buffer, count) == 0;
}

void discard_state(void* state) {
  if (!state) return;
  auto* rs = static_cast<RunningState*>(state);
  EVP_MD_CTX_free(rs->ctx);
  rs->ctx = nullptr;
  free(state);
}
}  // namespace

extern "C" {

int KxSupportDigestMd5(const void* data, size_t length, uint8_t* digest) {
  return one_shot(md5_digest_info, data, length, digest);
}
int KxSupportDigestSha1(const void* data, size_t length, uint8_t* digest) {
  return one_shot(sha1_digest_info, data, length, digest);
}
int KxSupportDigestSha256(const void* data, size_t length, uint8_t* digest) {
  if (!sha256_digest_info) sha256_digest_info = &orv_sha256_descriptor;
  return one_shot(sha256_digest_info, data, length, digest);
}
int KxSupportDigestSha384(const void* data, size_t length, uint8_t* digest) {
  return one_shot(sha384_digest_info, data, length, digest);
}
int KxSupportDigestSha512(const void* data, size_t length, uint8_t* digest) {
  return one_shot(sha512_digest_info, data, length, digest);
}

int KxSupportDigestCompute(const void* data, size_t length, uint8_t* digest, size_t digest_length,
                           KxSupportDigestInfo* info) {
  if (!data || length == 0 || !digest || !info) return kKxSupportMissingArgument;
  if (info->digestLength != digest_length) return kKxSupportMissingArgument;
  if (!info->algorithm || !*info->algorithm) return kKxSupportMissingArgument;
  if ((*info->algorithm)->output_size != digest_length) return kKxSupportMissingArgument;
  return one_shot(*info->algorithm, data, length, digest);
}

int KxSupportDigestInitContext(KxSupportDigestInfo* info, void** state) {
  if (!info || !state) return kKxSupportMissingArgument;
  const orv_digest_descriptor* const* slot = nullptr;
  switch (info->digestLength) {
    case 20:
      slot = &sha1_digest_info;
      break;
    case 32:
      slot = &sha256_digest_info;
      break;
    case 48:
      slot = &sha384_digest_info;
      break;
    default:
      return kKxSupportUnsupportedDigest;
  }
  if (!*slot) return kKxSupportUnsupportedDigest;
  info->algorithm = slot;
  const orv_digest_descriptor* desc = *slot;
  size_t size = desc->state_size + desc->block_size + kStateExtra;
  if (size < sizeof(RunningState)) size = sizeof(RunningState);
  auto* rs = static_cast<RunningState*>(calloc(1, size));
  if (!rs) return kKxSupportAllocationFailed;
  rs->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(desc->name);
  if (!rs->ctx || !md || EVP_DigestInit_ex(rs->ctx, md, nullptr) != 1) {
    discard_state(rs);
    return kKxSupportAllocationFailed;
  }
  *state = rs;
  return 0;
}

int KxSupportDigestUpdate(KxSupportDigestInfo* info, void* state, const void* data, size_t length) {
  if (!info || !info->algorithm || !*info->algorithm || !state) return kKxSupportMissingArgument;
  auto* rs = static_cast<RunningState*>(state);
  if (!rs->ctx) return kKxSupportMissingArgument;
  if (length == 0) return 0;
  if (!data) return kKxSupportMissingArgument;
  return EVP_DigestUpdate(rs->ctx, data, length) == 1 ? 0 : kKxSupportOperationFailed;
}

int KxSupportDigestFinal(KxSupportDigestInfo* info, void* state, uint8_t* digest) {
  if (!info || !info->algorithm || !*info->algorithm || !state || !digest)
    return kKxSupportMissingArgument;
  auto* rs = static_cast<RunningState*>(state);
  if (!rs->ctx) return kKxSupportMissingArgument;
  unsigned int out_len = 0;
  int ok = EVP_DigestFinal_ex(rs->ctx, digest, &out_len);
  EVP_MD_CTX_free(rs->ctx);
  rs->ctx = nullptr;
  return ok == 1 ? 0 : kKxSupportOperationFailed;
}

bool KxSupportReadChunks(YkURLRef url, const char* mode, size_t chunk_size,
                         KxSupportChunkCallback callback, void* context, YkErrorRef* error) {
  static const char kFn[] = "KxSupportReadChunks";
  if (!url) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 1, nullptr, "%s: srcURL is NULL",
                                 kFn);
    return false;
  }
  if (!mode) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 1, nullptr, "%s: flags is NULL",
                                 kFn);
    return false;
  }
  if (!callback) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 1, nullptr, "%s: callback is NULL",
                                 kFn);
    return false;
  }
  FILE* stream = KxSupportPlatformOpenFileStreamWithURL(url, mode);
  if (!stream) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 4, nullptr,
                                 "%s: failed to open file %@", kFn, url);
    return false;
  }
  if (chunk_size == 0) chunk_size = kDefaultChunk;
  void* buffer = malloc(chunk_size);
  if (!buffer) {
    fclose(stream);
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 2, nullptr,
                                 "%s: failed to allocate chunk buffer", kFn);
    return false;
  }
  bool ok = true;
  for (;;) {
    size_t got = fread(buffer, 1, chunk_size, stream);
    if (got == 0) break;
    YkErrorRef cb_error = nullptr;
    if (!callback(buffer, got, context, &cb_error)) {
      KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 4, cb_error, "%s: callback failed",
                                   kFn);
      YkRelease(cb_error);
      ok = false;
      break;
    }
    YkRelease(cb_error);
  }
  if (ok && ferror(stream)) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 4, nullptr,
                                 "%s: failed to read from file %d", kFn, ferror(stream));
    ok = false;
  }
  fclose(stream);
  free(buffer);
  return ok;
}

YkDataRef KxSupportCreateDigest(YkURLRef url, size_t chunk_size, KxSupportDigestInfo* info,
                                YkErrorRef* error) {
  static const char kFn[] = "KxSupportCreateDigest";
  if (!url) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 1, nullptr, "%s: srcURL is NULL",
                                 kFn);
    return nullptr;
  }
  if (!info) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 1, nullptr, "%s: digestInfo is NULL",
                                 kFn);
    return nullptr;
  }
  YkMutableDataRef digest = YkDataCreateMutable(kYkAllocatorDefault, 0);
  if (!digest) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 2, nullptr,
                                 "%s: failed to create digest", kFn);
    return nullptr;
  }
  YkDataSetLength(digest, info->digestLength);
  void* state = nullptr;
  int rc = KxSupportDigestInitContext(info, &state);
  if (rc != 0) {
    YkRelease(digest);
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, rc, nullptr,
                                 "%s: failed to init digest", kFn);
    return nullptr;
  }
  auto* params = static_cast<ChunkParams*>(malloc(sizeof(ChunkParams)));
  if (!params) {
    discard_state(state);
    YkRelease(digest);
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 2, nullptr,
                                 "%s: failed to allocate params", kFn);
    return nullptr;
  }
  params->info = info;
  params->state = state;
  YkErrorRef read_error = nullptr;
  YkDataRef result = nullptr;
  if (!KxSupportReadChunks(url, "rb", chunk_size, _digestChunks, params, &read_error)) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 4, read_error,
                                 "%s: failed to read file in chunks", kFn);
  } else if ((rc = KxSupportDigestFinal(info, state, YkDataGetMutableBytePtr(digest))) != 0) {
    KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, rc, nullptr,
                                 "%s: failed to finalize digest", kFn);
  } else {
    result = YkDataCreateCopy(kYkAllocatorDefault, digest);
    if (!result)
      KxSupportCreateErrorInternal(error, kKxSupportErrorDomain, 2, nullptr,
                                   "%s: failed to copy digest", kFn);
  }
  YkRelease(read_error);
  discard_state(state);
  free(params);
  YkRelease(digest);
  return result;
}

}  // extern "C"
