// A web backing store: the bytes of an image file behind an "http://" or "https://" URL.
//
// Open asks the server for the file's length (HEAD; the answer must be 200 with a
// Content-Length) and keeps it; every read is then a byte-range GET, answered with 206 and a
// Content-Range that must name exactly the range asked for and the same total length, and a
// body of exactly that many bytes (a longer body is cut off and refused). The server's bytes
// are outside input: nothing is allocated from what it claims beyond the range we asked for.
//
// Reads go through a read-ahead cache: a read fetches the whole aligned unit (the cache unit,
// normally the restore's buffer size) that holds each byte it needs, so that the many small
// reads of the image's headers, tables and compressed chunks become few requests. The cache
// keeps two units for each of `cache_depth` readers (a read may cross a unit's end), least
// recently used out first, within kMaxCacheDepth units; two threads that need the same
// unit wait for one fetch. With `read_ahead`, a read also queues the `cache_depth` units
// after its own (as far as the cache has room) for up to kReadAheadThreads threads of the
// store, so that a reader going through the file finds its next units fetched. Read is
// thread-safe; each fetch runs on its own connection from a pool, so fetches run in
// parallel. A read-ahead that fails is dropped: the reader that needs that unit asks again.
//
// TLS: the peer's certificate and host name are verified by default against the system's
// trust store, or against the file named by the environment variable SSL_CERT_FILE (a host
// path, as every OpenSSL program reads it) when that is set. `verify_peer` false turns both
// checks off. Only the http and https schemes are spoken, and redirects are not followed.
//
// Bounds: a connection must be made within kConnectSeconds, and a transfer that moves less
// than one byte for kStallSeconds is abandoned; the cache holds at most kMaxCacheBytes.
//
// Errors (ORV_E* codes; `error` receives a sentence naming the URL and what the server did):
// ORV_ENOENT for 404 or 410, ORV_EACCES for 401 or 403, ORV_EIO for any other refusal or a
// malformed answer (no length, a range other than the one asked for, a short body),
// ORV_ECONNREFUSED, ORV_EHOSTUNREACH, ORV_ETIMEDOUT, ORV_ECONNRESET for a connection that
// closed in the middle of an answer, ORV_EAUTH for a certificate that does not verify,
// ORV_ENOTSUP for a URL of another scheme.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace orv::diskimage {

constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 60;
constexpr uint64_t kMinCacheUnit = 64 << 10;
constexpr uint64_t kMaxCacheUnit = 16 << 20;
constexpr uint32_t kMaxCacheDepth = 64;
constexpr uint64_t kMaxCacheBytes = 256ull << 20;
constexpr uint32_t kReadAheadThreads = 4;

struct WebOptions {
  bool verify_peer = true;
  uint32_t cache_depth = 8;  // readers at once (at least 1)
  bool read_ahead = true;
  uint64_t cache_unit = 1 << 20;  // bytes, rounded to 4 KiB inside [kMinCacheUnit, kMaxCacheUnit]
};

// True for a text that begins "http://" or "https://".
bool IsWebURL(const std::string& text);

// The URL as messages show it: a password in it is replaced by "***" ("user:***@host");
// anything that is not a URL with a password comes back as it is.
std::string UrlForMessages(const std::string& url);

class WebBackingStore {
 public:
  static int Open(const std::string& url, const WebOptions& options,
                  std::unique_ptr<WebBackingStore>* out, std::string* error);
  ~WebBackingStore();

  uint64_t length() const;
  // Reads [off, off + len): ORV_OK with every byte, or an error (then `error` of the store
  // holds the first failure's sentence). A range past the end is ORV_EIO.
  int Read(void* buf, size_t len, uint64_t off);
  // The sentence of the first failed read ("" when none failed).
  std::string first_error() const;
  // Requests sent so far (HEAD included), for tests of the cache.
  uint64_t requests() const;

  struct State;

 private:
  explicit WebBackingStore(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace orv::diskimage
