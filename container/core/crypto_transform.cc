// The crypto transform: AES-256-XTS per data unit through libcrypto. See crypto_transform.h.
#include "container/core/crypto_transform.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/errors.h"

struct crypto_xts_key {
  uint8_t bytes[CRYPTO_XTS_KEY_LEN];
};

namespace {

std::atomic<crypto_key_of_fn> g_key_of{nullptr};

size_t page_size() {
  const long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096u;
}

// A key object in pages of its own: left out of core dumps, and locked in memory where the
// process may lock (a refusal is no error: the key then may be swapped, never dumped).
crypto_xts_key* key_pages_alloc() {
  const size_t n = page_size();
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (madvise(p, n, MADV_DONTDUMP) != 0) {
    munmap(p, n);
    return nullptr;
  }
  (void)mlock(p, n);
  return static_cast<crypto_xts_key*>(p);
}

void key_pages_free(crypto_xts_key* k) {
  const size_t n = page_size();
  OPENSSL_cleanse(k, n);
  (void)munlock(k, n);
  munmap(k, n);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const crypto_xts_key* key_of(const crypto_hash_entry* e) {
  crypto_key_of_fn fn = g_key_of.load(std::memory_order_acquire);
  return e && fn ? fn(e) : nullptr;
}

int transform(crypto_hash_entry* e, int enc, uint64_t position, uint32_t unit, const void* src,
              uint64_t len, void* dst) {
  const crypto_xts_key* k = key_of(e);
  if (!k) {
    if (len) memcpy(dst, src, (size_t)len);
    return ORV_OK;
  }
  return crypto_xts_transform(k, enc, unit, position, src, len, dst);
}

}  // namespace

extern "C" void crypto_transform_register_key_of(crypto_key_of_fn fn) {
  g_key_of.store(fn, std::memory_order_release);
}

extern "C" int crypto_encrypt_data(struct crypto_hash_entry* e, uint32_t, uint64_t position,
                                   uint32_t unit, const void* src, uint64_t len, void* dst) {
  return transform(e, 1, position, unit, src, len, dst);
}

extern "C" int crypto_decrypt_data(struct crypto_hash_entry* e, uint32_t, uint64_t position,
                                   uint32_t unit, const void* src, uint64_t len, void* dst) {
  return transform(e, 0, position, unit, src, len, dst);
}

extern "C" int crypto_xts_key_create(const uint8_t* key, size_t len, crypto_xts_key** out) {
  *out = nullptr;
  if (!key || len != CRYPTO_XTS_KEY_LEN) return ORV_EINVAL;
  if (CRYPTO_memcmp(key, key + CRYPTO_XTS_KEY_LEN / 2, CRYPTO_XTS_KEY_LEN / 2) == 0)
    return ORV_EINVAL;
  crypto_xts_key* k = key_pages_alloc();
  if (!k) return ORV_ENOMEM;
  memcpy(k->bytes, key, CRYPTO_XTS_KEY_LEN);
  *out = k;
  return ORV_OK;
}

extern "C" void crypto_xts_key_destroy(crypto_xts_key* k) {
  if (!k) return;
  key_pages_free(k);
}

namespace {

// Units [from, to) of a transfer whose first unit has the number `first`, with a context of
// its own: 0 or 5.
int run_units(const crypto_xts_key* k, int enc, uint32_t unit, uint64_t first, const uint8_t* in,
              uint8_t* out, uint64_t from, uint64_t to) {
  CipherCtx c;
  if (!c.ctx || EVP_CipherInit_ex(c.ctx, EVP_aes_256_xts(), nullptr, k->bytes, nullptr, enc) != 1)
    return ORV_EIO;
  for (uint64_t i = from; i < to; i++) {
    uint8_t tweak[16] = {};
    const uint64_t n = first + i;
    for (int b = 0; b < 8; b++) tweak[b] = static_cast<uint8_t>(n >> (8 * b));
    int outl = 0;
    if (EVP_CipherInit_ex(c.ctx, nullptr, nullptr, nullptr, tweak, enc) != 1 ||
        EVP_CipherUpdate(c.ctx, out + i * unit, &outl, in + i * unit, static_cast<int>(unit)) !=
            1 ||
        outl != static_cast<int>(unit))
      return ORV_EIO;
  }
  return ORV_OK;
}

// Large transfers are shared with a few helper threads (units are independent of each other):
// a transfer of at least kShareBytes is cut into pieces of whole units, taken by the caller
// and the helpers in turn. One transfer uses the helpers at a time; another one meanwhile runs
// on its caller's thread alone. The helpers belong to the process that made them (a forked
// child makes its own) and live as long as it.
constexpr uint64_t kShareBytes = 64u << 10;
constexpr unsigned kMaxHelpers = 3;

class Helpers {
 public:
  static Helpers* get() {
    static std::mutex made_lock;
    static Helpers* h = nullptr;
    std::lock_guard<std::mutex> g(made_lock);
    if (!h || h->pid_ != getpid()) h = new Helpers();  // a forked child's helpers are gone
    return h->threads_ ? h : nullptr;
  }

  // Runs the transfer's units across the caller and the helpers; false when the helpers are
  // busy with another transfer (the caller then runs it alone). The caller waits only for
  // pieces that were taken: a helper that wakes late finds nothing left to do.
  bool run(const crypto_xts_key* k, int enc, uint32_t unit, uint64_t first, const uint8_t* in,
           uint8_t* out, uint64_t units, int* result) {
    std::unique_lock<std::mutex> busy(submit_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      const uint64_t pieces = std::min<uint64_t>(units, threads_ + 1);
      job_ = Job{k, enc, unit, first, in, out, units, (units + pieces - 1) / pieces};
      pieces_ = (units + job_.per - 1) / job_.per;
      next_ = done_pieces_ = 0;
      err_ = ORV_OK;
      gen = ++gen_;
    }
    wake_.notify_all();
    work(job_, gen);
    std::unique_lock<std::mutex> g(m_);
    done_.wait(g, [this] { return done_pieces_ == pieces_; });
    *result = err_;
    return true;
  }

 private:
  struct Job {
    const crypto_xts_key* k = nullptr;
    int enc = 0;
    uint32_t unit = 0;
    uint64_t first = 0;
    const uint8_t* in = nullptr;
    uint8_t* out = nullptr;
    uint64_t units = 0, per = 1;
  };

  Helpers() : pid_(getpid()) {
    const unsigned hc = std::thread::hardware_concurrency();
    const unsigned n = hc > 1 ? std::min(kMaxHelpers, hc - 1) : 0;
    for (unsigned i = 0; i < n; i++) {
      try {
        std::thread([this] { loop(); }).detach();
        threads_++;
      } catch (...) {
        break;
      }
    }
  }

  // Takes and runs pieces of the job of generation gen (j is its copy) until none is left.
  void work(const Job j, uint64_t gen) {
    for (;;) {
      uint64_t piece = 0;
      {
        std::lock_guard<std::mutex> g(m_);
        if (gen_ != gen || next_ >= pieces_) return;
        piece = next_++;
      }
      const uint64_t from = piece * j.per, to = std::min(j.units, from + j.per);
      const int err = run_units(j.k, j.enc, j.unit, j.first, j.in, j.out, from, to);
      std::lock_guard<std::mutex> g(m_);
      if (err && !err_) err_ = err;
      if (++done_pieces_ == pieces_) done_.notify_one();
    }
  }

  void loop() {
    uint64_t seen = 0;
    for (;;) {
      Job j;
      {
        std::unique_lock<std::mutex> g(m_);
        wake_.wait(g, [&] { return gen_ != seen; });
        seen = gen_;
        j = job_;
      }
      work(j, seen);
    }
  }

  const pid_t pid_;
  unsigned threads_ = 0;
  std::mutex submit_, m_;
  std::condition_variable wake_, done_;
  uint64_t gen_ = 0;  // the generation of job_; the fields below belong to it (under m_)
  Job job_;
  uint64_t pieces_ = 0, next_ = 0, done_pieces_ = 0;
  int err_ = ORV_OK;
};

}  // namespace

extern "C" int crypto_xts_transform(const crypto_xts_key* k, int enc, uint32_t unit,
                                    uint64_t position, const void* src, uint64_t len, void* dst) {
  if (!k || unit < 16 || len % unit != 0 || position % unit != 0) return ORV_EINVAL;
  if (len == 0) return ORV_OK;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  const uint64_t first = position / unit, units = len / unit;
  if (len >= kShareBytes && units >= 2) {
    int result = ORV_OK;
    Helpers* h = Helpers::get();
    if (h && h->run(k, enc, unit, first, in, out, units, &result)) return result;
  }
  return run_units(k, enc, unit, first, in, out, 0, units);
}

extern "C" int crypto_random_bytes(uint8_t* out, size_t len) {
  return RAND_bytes(out, static_cast<int>(len)) == 1 ? ORV_OK : ORV_EIO;
}

namespace {

int wrap_op(int enc, const uint8_t* kek, const uint8_t* in, size_t in_len, uint8_t* out,
            size_t out_len) {
  CipherCtx c;
  if (!c.ctx) return ORV_EIO;
  EVP_CIPHER_CTX_set_flags(c.ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, m = 0;
  if (EVP_CipherInit_ex(c.ctx, EVP_aes_256_wrap(), nullptr, kek, nullptr, enc) != 1) return ORV_EIO;
  if (EVP_CipherUpdate(c.ctx, out, &n, in, static_cast<int>(in_len)) != 1 ||
      EVP_CipherFinal_ex(c.ctx, out + n, &m) != 1 || static_cast<size_t>(n + m) != out_len) {
    OPENSSL_cleanse(out, out_len);
    return enc ? ORV_EIO : ORV_EAUTH;
  }
  return ORV_OK;
}

}  // namespace

extern "C" int crypto_key_wrap(const uint8_t* kek, const uint8_t* key, size_t len, uint8_t* out) {
  if (!kek || !key || !out || len < 16 || len % 8 != 0 || len > 4096) return ORV_EINVAL;
  return wrap_op(1, kek, key, len, out, len + CRYPTO_WRAP_OVERHEAD);
}

extern "C" int crypto_key_unwrap(const uint8_t* kek, const uint8_t* wrapped, size_t wrapped_len,
                                 uint8_t* out) {
  if (!kek || !wrapped || !out || wrapped_len < 24 || wrapped_len % 8 != 0 ||
      wrapped_len > 4096 + CRYPTO_WRAP_OVERHEAD)
    return ORV_EINVAL;
  return wrap_op(0, kek, wrapped, wrapped_len, out, wrapped_len - CRYPTO_WRAP_OVERHEAD);
}
