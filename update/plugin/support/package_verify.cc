#include "update/plugin/support/package_verify.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "update/plugin/platform/qit.h"
#include "update/plugin/support/qit_hold.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace {

namespace yk = orv::yk;

constexpr size_t kPathMax = 1024;

// Reads the whole file into a new data object when it holds at most `limit` bytes; the size
// is checked before anything is allocated.
int LoadFileData(const char* path, uint64_t limit, YkDataRef* out) {
  *out = nullptr;
  const int fd = orv_open(path, O_RDONLY | O_CLOEXEC);
  uint8_t* buf = nullptr;
  bool ok = false;
  if (fd < 0) {
    suvel::Logf("open failed: %s. file: %s\n", orv_strerror(orv_errno()), path);
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      suvel::Logf("fstat failed: %s. file: %s\n", orv_strerror(orv_errno()), path);
    } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
      suvel::Logf("file too large or not a regular file (limit %llu bytes). file: %s\n",
                  static_cast<unsigned long long>(limit), path);
    } else {
      const size_t size = static_cast<size_t>(st.st_size);
      buf = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
      if (buf == nullptr) {
        suvel::Logf("malloc(%ld) failed: %s\n", static_cast<long>(size), orv_strerror(ORV_ENOMEM));
      } else {
        ssize_t n;
        do {
          n = read(fd, buf, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0 || static_cast<size_t>(n) != size) {
          suvel::Logf("read failed: %s. file: %s\n", orv_strerror(n < 0 ? orv_errno() : ORV_EIO),
                      path);
        } else {
          *out = YkDataCreateWithBytesNoCopy(nullptr, buf, static_cast<YkIndex>(size));
          buf = nullptr;  // the data object owns it, or freed it on failure
          if (*out == nullptr)
            suvel::Logf("unable to create YkData\n");
          else
            ok = true;
        }
      }
    }
    close(fd);
  }
  free(buf);
  if (ok) return 0;
  suvel::Logf("failed to load %s: %d\n", path, -1);
  return -1;
}

bool Allocate(std::vector<uint8_t>* out, size_t size) {
  try {
    out->resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Reads the signature file: at most SUVEL_MAX_SIGNATURE_BYTES, in one read.
bool ReadSignature(const std::string& path, std::vector<uint8_t>* out) {
  const int fd = orv_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    suvel::Logf("Could not open %s\n", path.c_str());
    return false;
  }
  bool ok = false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    suvel::Logf("Could not fstat %s\n", path.c_str());
  } else if (st.st_size < 0 || st.st_size > SUVEL_MAX_SIGNATURE_BYTES) {
    // More than a signature can be: nothing is allocated for it.
    suvel::Logf("Signature %s is %lld bytes, more than %d\n", path.c_str(),
                static_cast<long long>(st.st_size), SUVEL_MAX_SIGNATURE_BYTES);
    suvel::Logf("Could not allocate signature\n");
  } else if (!Allocate(out, static_cast<size_t>(st.st_size))) {
    suvel::Logf("Could not allocate signature\n");
  } else {
    ssize_t n;
    do {
      n = read(fd, out->data(), out->size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) != out->size())
      suvel::Logf("Could not read signature\n");
    else
      ok = true;
  }
  close(fd);
  return ok;
}

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The public key of the certificate, after a trust evaluation whose verdict is not used.
KeyPtr CertificateKey(YkDataRef pem) {
  BioPtr bio(BIO_new_mem_buf(YkDataGetBytePtr(pem), static_cast<int>(YkDataGetLength(pem))));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    suvel::Logf("Could not load certificate\n");
    return nullptr;
  }
  StorePtr store(X509_STORE_new());
  if (!store) {
    suvel::Logf("Could not create policy object for basic X.509\n");
    return nullptr;
  }
  StoreCtxPtr trust(X509_STORE_CTX_new());
  if (!trust || X509_STORE_CTX_init(trust.get(), store.get(), cert.get(), nullptr) != 1) {
    suvel::Logf("Could not create trust management object. OSStatus=%d\n", -1);
    return nullptr;
  }
  if (X509_verify_cert(trust.get()) < 0) suvel::Logf("Failed to evaluate trust. OSStatus=%d\n", -1);
  KeyPtr key(X509_get_pubkey(cert.get()));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    suvel::Logf("Could not copy public key\n");
    return nullptr;
  }
  return key;
}

bool VerifyRaw(EVP_PKEY* key, const uint8_t* digest, const std::vector<uint8_t>& sig) {
  KeyCtxPtr v(EVP_PKEY_CTX_new(key, nullptr));
  if (!v || EVP_PKEY_verify_init(v.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(v.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(v.get(), EVP_sha1()) != 1)
    return false;
  return EVP_PKEY_verify(v.get(), sig.data(), sig.size(), digest, SUVEL_DIGEST_LENGTH) == 1;
}

// Stores a contents error of code 7 when the slot is empty.
void StoreError(suvel_update_context* ctx, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void StoreError(suvel_update_context* ctx, const char* format, ...) {
  if (ctx->perrorinfo == nullptr) return;
  char text[2 * kPathMax + 128];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  YkErrorRef e = _create_error_internal(kYkErrorDomainZupkit, SUVEL_PACKAGE_ERROR_CODE, nullptr,
                                        ctx->target_update, "%s", text);
  if (*ctx->perrorinfo == nullptr)
    *ctx->perrorinfo = e;
  else if (e != nullptr)
    YkRelease(e);
}

// The entry's path below the package: "./a/b" -> "a/b"; empty for a name that would leave
// the package (a ".." component or a leading "/").
std::string InsidePackage(const char* name) {
  std::string rel = strncmp(name, "./", 2) == 0 ? name + 2 : name;
  if (rel.empty() || rel[0] == '/') return "";
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return "";
    start = end + 1;
  }
  return rel;
}

using suvel::QitHold;

// The SHA-1 of no bytes.
constexpr uint8_t kEmptyDigest[SUVEL_DIGEST_LENGTH] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b,
                                                       0x0d, 0x32, 0x55, 0xbf, 0xef, 0x95, 0x60,
                                                       0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

// Deepest directory level of the assets walk.
constexpr int kMaxAssetsDepth = 255;

// The regular files and directories payload.qit lists, by their path below the package.
using Listed = std::map<std::string, int>;

// The names the update rows open in the assets directory itself.
bool IsAssetName(const std::string& name) {
  return name.rfind("payload", 0) == 0 || name.rfind("prepare_", 0) == 0 || name == "patches" ||
         name == "removed.txt" || name == "links.txt";
}

// Every entry below the assets directory (host path `host`, `rel` below the package) must
// be a file or directory that payload.qit lists as such; the first one that is not goes
// into the error slot, every one is logged. False when one was found.
bool WalkAssets(suvel_update_context* ctx, const Listed& listed, const std::string& host,
                const std::string& rel, int depth) {
  DIR* d = opendir(host.c_str());
  if (d == nullptr) {
    StoreError(ctx, "The directory %s could not be read: %d", rel.c_str(), orv_errno());
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  bool ok = true;
  for (const std::string& name : names) {
    const std::string child = rel + "/" + name;
    const std::string child_host = host + "/" + name;
    struct stat st;
    if (lstat(child_host.c_str(), &st) != 0) {
      StoreError(ctx, "The file %s could not be examined: %d", child.c_str(), orv_errno());
      ok = false;
      continue;
    }
    int want = S_ISDIR(st.st_mode) ? B_DirectoryType : S_ISREG(st.st_mode) ? B_FileType : 0;
    // A listed link is left alone where no row reads through it: never in place of one of
    // the names the rows open in the assets directory itself.
    if (S_ISLNK(st.st_mode) && !(depth == 0 && IsAssetName(name))) want = B_LinkType;
    const auto it = listed.find(child);
    if (want == 0 || it == listed.end() || it->second != want) {
      suvel::Logf("The package file %s is not listed in payload.qit\n", child.c_str());
      StoreError(ctx, "The package file %s is not listed in payload.qit", child.c_str());
      ok = false;
      continue;
    }
    if (want == B_DirectoryType) {
      if (depth >= kMaxAssetsDepth) {
        StoreError(ctx, "The package directory %s is nested too deeply", child.c_str());
        ok = false;
      } else if (!WalkAssets(ctx, listed, child_host, child, depth + 1)) {
        ok = false;
      }
    }
  }
  return ok;
}

// The run reads the assets directory's files (lists, patches, payload pieces, the chunk
// list): each of them must be one payload.qit lists, and was digested above.
bool AssetsAllListed(suvel_update_context* ctx, const Listed& listed) {
  const std::string source = ctx->package_path;
  std::string assets = ctx->payload_path;
  if (assets.empty()) return true;  // no assets directory named: the rows read none
  if (assets.compare(0, source.size(), source) != 0) {
    StoreError(ctx, "The assets directory %s is outside the package", assets.c_str());
    return false;
  }
  std::string rel = assets.substr(source.size());
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (rel.empty()) {
    StoreError(ctx, "The assets directory %s is the package itself", assets.c_str());
    return false;
  }
  const std::string host = orv::path(assets);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return true;  // no assets: nothing of them is read
  if (!S_ISDIR(st.st_mode)) {
    StoreError(ctx, "The assets directory %s is not a directory", assets.c_str());
    return false;
  }
  return WalkAssets(ctx, listed, host, rel, 0);
}

}  // namespace

extern "C" int _createYkDataWithContentsOfFile(YkStringRef path, YkDataRef* out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  const std::string p = path != nullptr ? yk::utf8(path) : "";
  if (p.empty() || p.size() > kPathMax) {
    suvel::Logf("failed to load %s: %d\n", p.c_str(), -1);
    return -1;
  }
  return LoadFileData(p.c_str(), SUVEL_MAX_FILE_LOAD, out);
}

extern "C" int verify_package_signature(suvel_update_context* ctx) {
  suvel::Logf("Verifying the package signature\n");
  const std::string source = ctx->package_path;
  uint8_t digest[SUVEL_DIGEST_LENGTH];
  if (digest_file((source + "payload.qit").c_str(), digest, nullptr, 0) != 0) return 0;
  std::vector<uint8_t> sig;
  if (!ReadSignature(source + "payload.qit.signature", &sig)) return 0;
  YkDataRef pem = nullptr;
  if (LoadFileData(SUVEL_PACKAGE_CERTIFICATE, SUVEL_MAX_CERTIFICATE_BYTES, &pem) != 0) {
    suvel::Logf("Could not load file %s into ykdata\n", SUVEL_PACKAGE_CERTIFICATE);
    return 0;
  }
  auto hold = yk::adopt(pem);
  KeyPtr key = CertificateKey(pem);
  if (!key) return 0;
  if (!VerifyRaw(key.get(), digest, sig)) {
    suvel::Logf("Could not verify signature\n");
    return 0;
  }
  return 1;
}

extern "C" int verify_package_contents(suvel_update_context* ctx) {
  if (ctx->perrorinfo != nullptr && *ctx->perrorinfo != nullptr) {
    YkRelease(*ctx->perrorinfo);
    *ctx->perrorinfo = nullptr;
  }
  const bool calc = (ctx->flags & SUVEL_FLAG_CALCULATING) != 0;
  suvel::Logf("%sVerifying the package contents\n", calc ? "(Calculating) " : "");
  const std::string source = ctx->package_path;
  const std::string qit_path = source + "payload.qit";
  QitHold h;
  h.qit = QITQitOpen(qit_path.c_str(), 0);
  if (h.qit == nullptr) {
    StoreError(ctx, "Could not open %s", qit_path.c_str());
    return 0;
  }
  if (calc) {
    ctx->phases[1].total += QITQitApproximateBytesRepresented(h.qit);
    return 1;
  }
  h.root = QITQitGetRootFSObject(h.qit);
  if (h.root == nullptr) {
    StoreError(ctx, "Could not get the root filesystem object for %s", qit_path.c_str());
    return 0;
  }
  h.e = QITQitEnumeratorNew(h.qit);
  if (h.e == nullptr) {
    StoreError(ctx, "Could not create the qit enumerator");
    return 0;
  }
  int result = 1;
  Listed listed;
  while (QITFSObjectRef o = QITQitEnumeratorNext(h.e)) {
    std::unique_ptr<QITFSObject, Deleter<QITFSObject, QITFSObjectFree>> hold(o);
    const int type = QITFSObjectType(o);
    if (type != B_FileType) {
      // Directories and links are noted for the walk of the assets; nothing else is read.
      if (type == B_DirectoryType || type == B_LinkType) {
        if (const char* dir = QITFSObjectPathName(o)) {
          const std::string rel = InsidePackage(dir);
          if (!rel.empty()) listed[rel] = type;
        }
      }
      continue;
    }
    const char* name = QITFSObjectPathName(o);
    if (name == nullptr) {
      StoreError(ctx, "Could not get the filesystem object path name");
      return 0;
    }
    const std::string rel = InsidePackage(name);
    // An empty file is listed by its size alone: it must still be empty. A digest, when the
    // entry carries one, must be the empty file's.
    const bool empty = QITFSObjectSize(o) < 1;
    const uint8_t* recorded = nullptr;
    if (empty && QITFSObjectOpaqueDataSize(o) == 0) {
      recorded = kEmptyDigest;
    } else {
      if (QITFSObjectOpaqueDataSize(o) != SUVEL_DIGEST_LENGTH) {
        StoreError(ctx, "The filesystem object for %s has invalid opaque data", name);
        return 0;
      }
      recorded = static_cast<const uint8_t*>(QITFSObjectOpaqueData(o));
      if (recorded == nullptr) {
        StoreError(ctx, "The filesystem object for %s no zero opaque data", name);
        return 0;
      }
    }
    if (rel.empty()) {
      StoreError(ctx, "The filesystem object for %s names a path outside the package", name);
      return 0;
    }
    listed[rel] = B_FileType;
    const std::string path = source + rel;
    uint8_t digest[SUVEL_DIGEST_LENGTH];
    uint64_t read_time = 0;
    const int err = digest_file(path.c_str(), digest, &read_time, 0);
    if (err != 0) {
      StoreError(ctx, "The file %s could not be digested: %d", path.c_str(), err);
      return 0;
    }
    if (ctx->status_dictionary != nullptr) {
      char text[kPathMax + 64];
      snprintf(text, sizeof text, "verifying hash of %s", name);
      YkDictionarySetValue(ctx->status_dictionary, kWEXStatusKeyActionText, yk::str(text).get());
    }
    if (!empty && report_progress(ctx, 1, static_cast<uint32_t>(QITFSObjectSize(o)),
                                  static_cast<int32_t>(read_time)) != 0) {
      StoreError(ctx, "client callback disallowed continue");
      return 0;
    }
    if (digest_is_equal(digest, recorded)) continue;
    char have[SUVEL_DIGEST_TEXT], want[SUVEL_DIGEST_TEXT];
    format_digest(digest, have, sizeof have);
    format_digest(recorded, want, sizeof want);
    // A second reading past the cache tells a changed file from a bad cached page; the
    // result stays a failure either way.
    uint8_t again[SUVEL_DIGEST_LENGTH];
    if (digest_file(path.c_str(), again, nullptr, 1) == 0)
      suvel::Logf("SHA-1 mismatch for %s %s on the uncached reading\n", path.c_str(),
                  digest_is_equal(again, recorded) ? "does not persist" : "persists");
    if (ctx->perrorinfo == nullptr || *ctx->perrorinfo != nullptr)
      suvel::Logf("SHA-1 mismatch for %s: %.*s should be %.*s\n", path.c_str(), 40, have, 40, want);
    else
      StoreError(ctx, "SHA-1 mismatch for %s: %.*s should be %.*s", path.c_str(), 40, have, 40,
                 want);
    result = 0;
  }
  if (!AssetsAllListed(ctx, listed)) result = 0;
  return result;
}
