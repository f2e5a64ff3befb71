#include "platform/diskimage/web_store.h"

#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/errors.h"

namespace orv::diskimage {
namespace {

std::once_flag g_curl_once;

void InitCurl() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one answer brought: its status, its Content-Range and its body.
struct Answer {
  long status = 0;
  bool has_range = false;
  std::string range;  // the Content-Range value, trimmed
  uint8_t* body = nullptr;
  size_t want = 0;  // the body may hold at most this many bytes
  size_t got = 0;
  bool overflow = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  Answer* a = static_cast<Answer*>(arg);
  const size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new answer (after an interim one): what the earlier one said does not count.
    a->has_range = false;
    a->range.clear();
    size_t sp = line.find(' ');
    a->status = sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
  } else if (line.size() > 14 && strncasecmp(line.c_str(), "Content-Range:", 14) == 0) {
    size_t b = 14;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) b++;
    a->has_range = true;
    a->range = line.substr(b);
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  Answer* a = static_cast<Answer*>(arg);
  const size_t len = size * n;
  // Only a range answer's body is kept; an error page is read and dropped.
  if (a->status != 206 && a->status != 200) return len;
  if (len > a->want - a->got) {
    a->overflow = true;
    return 0;  // more than was asked for: the transfer stops here
  }
  memcpy(a->body + a->got, data, len);
  a->got += len;
  return len;
}

int CodeOfStatus(long status) {
  if (status == 404 || status == 410) return ORV_ENOENT;
  if (status == 401 || status == 403) return ORV_EACCES;
  return ORV_EIO;
}

int CodeOfCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return ORV_ECONNREFUSED;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ORV_EHOSTUNREACH;
    case CURLE_OPERATION_TIMEDOUT:
      return ORV_ETIMEDOUT;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return ORV_ECONNRESET;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return ORV_EAUTH;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ORV_ENOTSUP;
    default:
      return ORV_EIO;
  }
}

// "bytes A-B/T" exactly, with decimal numbers.
bool ParseContentRange(const std::string& v, uint64_t* a, uint64_t* b, uint64_t* t) {
  if (v.compare(0, 6, "bytes ") != 0) return false;
  const char* p = v.c_str() + 6;
  auto num = [&p](uint64_t* out) {
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(p, &end, 10);
    if (errno != 0) return false;
    *out = x;
    p = end;
    return true;
  };
  if (!num(a) || *p++ != '-' || !num(b) || *p++ != '/' || !num(t)) return false;
  while (*p == ' ' || *p == '\t') p++;
  return *p == 0 && *a <= *b && *b < *t;
}

}  // namespace

std::string UrlForMessages(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t host = scheme + 3;
  const size_t end = std::min(url.find('/', host), url.size());
  const size_t at = url.rfind('@', end == url.size() ? std::string::npos : end);
  if (at == std::string::npos || at < host) return url;
  const size_t colon = url.find(':', host);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

struct WebBackingStore::State {
  std::string url;
  std::string shown;  // the URL for messages
  WebOptions opt;
  uint64_t length = 0;
  uint64_t unit = 0;
  uint32_t depth = 0;

  uint32_t ahead = 0;          // units read ahead of the one a reader asked for
  uint32_t ahead_threads = 0;  // threads that fetch them

  struct Unit {
    uint64_t index = 0;
    std::vector<uint8_t> bytes;
    bool ready = false;
    bool ahead = false;  // fetched by a read-ahead thread
    int rc = ORV_OK;
    uint64_t last_use = 0;
  };
  std::mutex mu;
  std::condition_variable cv;   // a unit became ready
  std::condition_variable qcv;  // read-ahead queued, or the store closes
  std::list<std::shared_ptr<Unit>> units;
  std::deque<std::shared_ptr<Unit>> queue;
  std::vector<std::thread> workers;
  bool stopping = false;
  uint64_t clock = 0;
  std::vector<CURL*> idle;  // connections kept for the next request
  std::string first_error;
  std::atomic<uint64_t> requests{0};

  ~State() {
    {
      std::lock_guard<std::mutex> l(mu);
      stopping = true;
    }
    qcv.notify_all();
    for (auto& w : workers) w.join();
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* Take() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    std::lock_guard<std::mutex> l(mu);
    idle.push_back(h);
  }

  void Common(CURL* h, char* errbuf, Answer* a) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opt.verify_peer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opt.verify_peer ? 2L : 0L);
    if (const char* ca = getenv("SSL_CERT_FILE"); ca && *ca)
      curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, a);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, a);
  }

  // A transfer that did not end in an answer: curl's own words for it.
  std::string Failed(const char* what, CURLcode rc, const char* errbuf) const {
    return std::string(what) + " \"" + shown +
           "\" failed: " + (*errbuf ? errbuf : curl_easy_strerror(rc));
  }

  int Head(std::string* error) {
    CURL* h = Take();
    if (!h) return ORV_ENOMEM;
    char errbuf[CURL_ERROR_SIZE] = {};
    Answer a;
    Common(h, errbuf, &a);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    requests++;
    CURLcode rc = curl_easy_perform(h);
    curl_off_t len = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    Give(h);
    if (rc != CURLE_OK) {
      *error = Failed("Asking for the length of", rc, errbuf);
      return CodeOfCurl(rc);
    }
    if (a.status != 200) {
      *error = "The web server answered " + std::to_string(a.status) + " for \"" + shown + "\"";
      return CodeOfStatus(a.status);
    }
    if (len < 0) {
      *error = "The web server gave no length for \"" + shown + "\"";
      return ORV_EIO;
    }
    length = uint64_t(len);
    return ORV_OK;
  }

  // Bytes [start, start + n) into `dst` (n bytes long).
  int Fetch(uint64_t start, size_t n, uint8_t* dst, std::string* error) {
    CURL* h = Take();
    if (!h) return ORV_ENOMEM;
    char errbuf[CURL_ERROR_SIZE] = {};
    Answer a;
    a.body = dst;
    a.want = n;
    Common(h, errbuf, &a);
    char range[64];
    snprintf(range, sizeof range, "%llu-%llu", (unsigned long long)start,
             (unsigned long long)(start + n - 1));
    curl_easy_setopt(h, CURLOPT_RANGE, range);
    requests++;
    CURLcode rc = curl_easy_perform(h);
    Give(h);
    const std::string which = std::string("Reading bytes ") + range + " of";
    if (a.status != 0 && a.status != 206 && a.status != 200) {
      *error = "The web server answered " + std::to_string(a.status) +
               " to the request for bytes " + range + " of \"" + shown + "\"";
      return CodeOfStatus(a.status);
    }
    if (a.overflow) {
      *error = which + " \"" + shown + "\" failed: the server sent more than the " +
               std::to_string(n) + " bytes asked for" +
               (a.status == 200 ? " (it does not serve byte ranges)" : "");
      return ORV_EIO;
    }
    if (rc != CURLE_OK) {
      std::string text = Failed(which.c_str(), rc, errbuf);
      if (CodeOfCurl(rc) == ORV_ECONNRESET)
        text += " (the connection closed after " + std::to_string(a.got) + " of " +
                std::to_string(n) + " bytes)";
      *error = text;
      return CodeOfCurl(rc);
    }
    if (a.status == 206) {
      uint64_t ra = 0, rb = 0, rt = 0;
      if (!a.has_range || !ParseContentRange(a.range, &ra, &rb, &rt)) {
        *error = which + " \"" + shown + "\" failed: the answer's Content-Range \"" + a.range +
                 "\" is not a byte range";
        return ORV_EIO;
      }
      if (rt != length) {
        *error = which + " \"" + shown + "\" failed: the file is now " + std::to_string(rt) +
                 " bytes long, not " + std::to_string(length);
        return ORV_EIO;
      }
      if (ra != start || rb != start + n - 1) {
        *error = which + " \"" + shown + "\" failed: the server answered with bytes " +
                 std::to_string(ra) + "-" + std::to_string(rb);
        return ORV_EIO;
      }
    } else if (!(start == 0 && n == length)) {
      *error = which + " \"" + shown + "\" failed: the server does not serve byte ranges";
      return ORV_EIO;
    }
    if (a.got != n) {
      *error = which + " \"" + shown + "\" failed: the server sent " + std::to_string(a.got) +
               " of " + std::to_string(n) + " bytes";
      return ORV_EIO;
    }
    return ORV_OK;
  }

  // Evicts least recently used finished units while there are more than `depth` (a
  // reader still copying from one keeps it alive through its own reference). Under mu.
  void Evict() {
    while (units.size() > depth) {
      auto lru = units.end();
      for (auto it = units.begin(); it != units.end(); ++it)
        if ((*it)->ready && (lru == units.end() || (*it)->last_use < (*lru)->last_use)) lru = it;
      if (lru == units.end()) break;
      units.erase(lru);
    }
  }

  std::shared_ptr<Unit> Find(uint64_t index) {
    for (const auto& u : units)
      if (u->index == index) return u;
    return nullptr;
  }

  // Fetches unit u (placed in `units`, not ready). A read-ahead's failure is not kept as
  // the store's error: the reader that needs the unit asks again and meets it itself.
  void Load(const std::shared_ptr<Unit>& u) {
    const uint64_t start = u->index * unit;
    const size_t n = size_t(std::min<uint64_t>(unit, length - start));
    std::string error;
    int frc = ORV_ENOMEM;
    try {
      u->bytes.resize(n);
      frc = Fetch(start, n, u->bytes.data(), &error);
    } catch (const std::bad_alloc&) {
      error = "No memory for the cache of \"" + shown + "\"";
    }
    std::lock_guard<std::mutex> l(mu);
    u->ready = true;
    u->rc = frc;
    if (frc != ORV_OK) {
      // A failed unit is not kept: a later read asks again.
      units.remove(u);
      if (!u->ahead && first_error.empty()) first_error = error;
    }
    Evict();
    cv.notify_all();
  }

  // Read-ahead: the `ahead` units after `index` that are neither kept nor coming are queued
  // for the read-ahead threads, as long as the cache has room for them. Under mu.
  void ReadAhead(uint64_t index) {
    if (ahead == 0) return;
    for (uint64_t j = index + 1; j <= index + ahead && j * unit < length; j++) {
      if (units.size() >= depth) break;
      if (Find(j)) continue;
      auto u = std::make_shared<Unit>();
      u->index = j;
      u->ahead = true;
      u->last_use = ++clock;
      units.push_back(u);
      queue.push_back(u);
    }
    if (queue.empty()) return;
    while (workers.size() < ahead_threads)
      workers.emplace_back([this] {
        for (;;) {
          std::shared_ptr<Unit> u;
          {
            std::unique_lock<std::mutex> l(mu);
            qcv.wait(l, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            u = queue.front();
            queue.pop_front();
          }
          Load(u);
        }
      });
    qcv.notify_all();
  }

  // The unit `index`, fetched or waited for; none on failure.
  std::shared_ptr<Unit> Get(uint64_t index, int* rc) {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      std::shared_ptr<Unit> u = Find(index);
      if (!u) break;
      ReadAhead(index);
      cv.wait(l, [&] { return u->ready; });
      if (u->rc == ORV_OK) {
        u->last_use = ++clock;
        return u;
      }
      if (!u->ahead) {
        *rc = u->rc;
        return nullptr;
      }
      // A read-ahead that failed: asked again below, by this reader.
      if (Find(index) == u) units.remove(u);
    }
    auto u = std::make_shared<Unit>();
    u->index = index;
    u->last_use = ++clock;
    units.push_back(u);
    Evict();
    ReadAhead(index);
    l.unlock();
    Load(u);
    l.lock();
    if (u->rc != ORV_OK) {
      *rc = u->rc;
      return nullptr;
    }
    return u;
  }
};

bool IsWebURL(const std::string& text) {
  return text.compare(0, 7, "http://") == 0 || text.compare(0, 8, "https://") == 0;
}

WebBackingStore::WebBackingStore(std::unique_ptr<State> s) : s_(std::move(s)) {}
WebBackingStore::~WebBackingStore() = default;

int WebBackingStore::Open(const std::string& url, const WebOptions& options,
                          std::unique_ptr<WebBackingStore>* out, std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  error->clear();
  if (!out) return ORV_EINVAL;
  out->reset();
  if (!IsWebURL(url)) {
    *error = "\"" + UrlForMessages(url) + "\" is not an http or https URL";
    return ORV_ENOTSUP;
  }
  InitCurl();
  auto s = std::make_unique<State>();
  s->url = url;
  s->shown = UrlForMessages(url);
  s->opt = options;
  uint64_t unit = std::clamp<uint64_t>(options.cache_unit, kMinCacheUnit, kMaxCacheUnit);
  s->unit = (unit + 4095) / 4096 * 4096;
  // Each of `cache_depth` readers may read across a unit's end: two units each are kept;
  // the read-ahead fetches the next `cache_depth` units (at most half the cache) on up to
  // kReadAheadThreads threads.
  const uint32_t readers = std::clamp<uint32_t>(options.cache_depth, 1, kMaxCacheDepth / 2);
  s->depth = readers * 2;
  s->depth =
      uint32_t(std::min<uint64_t>(s->depth, std::max<uint64_t>(1, kMaxCacheBytes / s->unit)));
  s->ahead = options.read_ahead ? std::min(readers, s->depth / 2) : 0;
  s->ahead_threads = std::min(s->ahead, kReadAheadThreads);
  int rc = s->Head(error);
  if (rc != ORV_OK) return rc;
  out->reset(new WebBackingStore(std::move(s)));
  return ORV_OK;
}

uint64_t WebBackingStore::length() const { return s_->length; }

int WebBackingStore::Read(void* buf, size_t len, uint64_t off) {
  if (off > s_->length || len > s_->length - off) {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->first_error.empty())
      s_->first_error =
          "A read past the end of \"" + s_->shown + "\" (" + std::to_string(s_->length) + " bytes)";
    return ORV_EIO;
  }
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    const uint64_t index = off / s_->unit;
    int rc = ORV_OK;
    std::shared_ptr<State::Unit> u = s_->Get(index, &rc);
    if (!u) return rc;
    const uint64_t in = off - index * s_->unit;
    const size_t n = size_t(std::min<uint64_t>(len, u->bytes.size() - in));
    memcpy(p, u->bytes.data() + in, n);
    p += n;
    off += n;
    len -= n;
  }
  return ORV_OK;
}

std::string WebBackingStore::first_error() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->first_error;
}

uint64_t WebBackingStore::requests() const { return s_->requests.load(); }

}  // namespace orv::diskimage
