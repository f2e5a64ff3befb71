// The crypto transform's AES-256-XTS rate beside libcrypto's own on the same buffer: ours
// through crypto_encrypt_data / crypto_decrypt_data (one transfer of 1 MiB in 4096-byte units,
// a tweak per unit, as the device layer calls it; a transfer this large is shared with the
// transform's helper threads), libcrypto's through one EVP context on one thread whose
// key is set once and whose tweak is set per unit (the bound: nothing but the cipher). The
// buffer is the first 256 MiB of the file named by XTS_BENCH_DATA when set (the data the
// mount benchmark writes), else random bytes. Bytes per second; the outputs are compared
// before timing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/core/crypto_transform.h"

namespace {

constexpr uint32_t kUnit = 4096;
constexpr size_t kTransfer = 1u << 20;

struct fake_entry {
  const crypto_xts_key* key;
};
const crypto_xts_key* key_of(const crypto_hash_entry* e) {
  return reinterpret_cast<const fake_entry*>(e)->key;
}

struct Setup {
  std::vector<uint8_t> key = std::vector<uint8_t>(CRYPTO_XTS_KEY_LEN);
  std::vector<uint8_t> data;
  crypto_xts_key* k = nullptr;
  fake_entry fe{};
  Setup() {
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    size_t n = 64u << 20;
    if (const char* p = getenv("XTS_BENCH_DATA")) {
      if (FILE* f = fopen(p, "rb")) {
        data.resize(256u << 20);
        n = fread(data.data(), 1, data.size(), f);
        fclose(f);
        n -= n % kTransfer;
      }
    }
    if (n < kTransfer) n = 64u << 20;
    if (data.size() != n) {
      data.resize(n);
      RAND_bytes(data.data(), static_cast<int>(n));
    }
    crypto_xts_key_create(key.data(), key.size(), &k);
    fe.key = k;
    crypto_transform_register_key_of(key_of);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

// libcrypto alone: one context, the key set once, the tweak per unit.
void Evp(EVP_CIPHER_CTX* c, int enc, uint64_t position, const uint8_t* in, uint8_t* out,
         size_t len) {
  for (size_t u = 0; u < len / kUnit; u++) {
    uint8_t tweak[16] = {};
    const uint64_t no = position / kUnit + u;
    for (int b = 0; b < 8; b++) tweak[b] = static_cast<uint8_t>(no >> (8 * b));
    int outl = 0;
    EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, tweak, enc);
    EVP_CipherUpdate(c, out + u * kUnit, &outl, in + u * kUnit, static_cast<int>(kUnit));
  }
}

void Ours(benchmark::State& st, int enc) {
  Setup& s = S();
  std::vector<uint8_t> out(kTransfer);
  auto* e = reinterpret_cast<crypto_hash_entry*>(&s.fe);
  size_t off = 0;
  for (auto _ : st) {
    const int r =
        enc ? crypto_encrypt_data(e, kUnit, off, kUnit, s.data.data() + off, kTransfer, out.data())
            : crypto_decrypt_data(e, kUnit, off, kUnit, s.data.data() + off, kTransfer, out.data());
    if (r) st.SkipWithError("transform failed");
    off = (off + kTransfer) % s.data.size();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTransfer));
}

void Libcrypto(benchmark::State& st, int enc) {
  Setup& s = S();
  std::vector<uint8_t> out(kTransfer), ours(kTransfer);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_256_xts(), nullptr, s.key.data(), nullptr, enc);
  // Outputs first: the same bytes as ours.
  auto* e = reinterpret_cast<crypto_hash_entry*>(&s.fe);
  Evp(c, enc, 0, s.data.data(), out.data(), kTransfer);
  (enc ? crypto_encrypt_data : crypto_decrypt_data)(e, kUnit, 0, kUnit, s.data.data(), kTransfer,
                                                    ours.data());
  if (out != ours) st.SkipWithError("outputs differ");
  size_t off = 0;
  for (auto _ : st) {
    Evp(c, enc, off, s.data.data() + off, out.data(), kTransfer);
    off = (off + kTransfer) % s.data.size();
  }
  EVP_CIPHER_CTX_free(c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTransfer));
}

// Wall time: the transform shares a large transfer with its helper threads.
BENCHMARK_CAPTURE(Ours, encipher, 1)->UseRealTime();
BENCHMARK_CAPTURE(Libcrypto, encipher, 1)->UseRealTime();
BENCHMARK_CAPTURE(Ours, decipher, 0)->UseRealTime();
BENCHMARK_CAPTURE(Libcrypto, decipher, 0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
