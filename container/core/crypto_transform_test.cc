// The crypto transform: AES-XTS per unit with the unit number as tweak, checked against XTS
// built here from libcrypto's AES block cipher; copies without a key; key wrap round trip.
#include "container/core/crypto_transform.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"

namespace {

// A stand-in crypto state: the look-up below answers the key it points at.
struct fake_entry {
  const crypto_xts_key* key;
};
const crypto_xts_key* fake_key_of(const crypto_hash_entry* e) {
  return reinterpret_cast<const fake_entry*>(e)->key;
}
crypto_hash_entry* as_entry(fake_entry* f) { return reinterpret_cast<crypto_hash_entry*>(f); }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

std::vector<uint8_t> test_key() {
  std::vector<uint8_t> k(CRYPTO_XTS_KEY_LEN);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 13 + 1);
  return k;
}

// XTS of one unit from its definition (IEEE 1619): T = E_K2(tweak); each 16-byte block is
// E_K1(P xor T) xor T, T multiplied by x in GF(2^128) between blocks.
std::vector<uint8_t> reference_xts_unit(const std::vector<uint8_t>& key, uint64_t unit_no,
                                        const uint8_t* p, size_t len) {
  auto ecb = [](const uint8_t* k, const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, k, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out, &n, in, 16);
    EVP_CIPHER_CTX_free(c);
  };
  uint8_t t[16] = {}, tw[16] = {};
  for (int b = 0; b < 8; b++) tw[b] = static_cast<uint8_t>(unit_no >> (8 * b));
  ecb(key.data() + 32, tw, t);
  std::vector<uint8_t> out(len);
  for (size_t off = 0; off < len; off += 16) {
    uint8_t x[16], y[16];
    for (int i = 0; i < 16; i++) x[i] = p[off + i] ^ t[i];
    ecb(key.data(), x, y);
    for (int i = 0; i < 16; i++) out[off + i] = y[i] ^ t[i];
    int carry = 0;
    for (int i = 0; i < 16; i++) {
      const int next = t[i] >> 7;
      t[i] = static_cast<uint8_t>((t[i] << 1) | carry);
      carry = next;
    }
    if (carry) t[0] ^= 0x87;
  }
  return out;
}

class CryptoTransform : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto_transform_register_key_of(fake_key_of);
    ASSERT_EQ(crypto_xts_key_create(key_.data(), key_.size(), &k_), ORV_OK);
  }
  void TearDown() override {
    crypto_xts_key_destroy(k_);
    crypto_transform_register_key_of(nullptr);
  }
  std::vector<uint8_t> key_ = test_key();
  crypto_xts_key* k_ = nullptr;
};

TEST_F(CryptoTransform, EnciphersAsXtsWithTheUnitNumberAsTweakAndRoundTrips) {
  const uint32_t unit = 4096;
  const uint64_t block = 12345;
  const auto plain = pattern(3 * unit, 3);
  fake_entry e{k_};
  std::vector<uint8_t> enc(plain.size()), dec(plain.size());
  ASSERT_EQ(crypto_encrypt_data(as_entry(&e), unit, unit * block, unit, plain.data(), plain.size(),
                                enc.data()),
            ORV_OK);
  for (uint64_t i = 0; i < 3; i++) {
    const auto want = reference_xts_unit(key_, block + i, plain.data() + i * unit, unit);
    EXPECT_EQ(0, memcmp(want.data(), enc.data() + i * unit, unit)) << "unit " << i;
  }
  ASSERT_EQ(crypto_decrypt_data(as_entry(&e), unit, unit * block, unit, enc.data(), enc.size(),
                                dec.data()),
            ORV_OK);
  EXPECT_EQ(dec, plain);
}

// Large transfers are shared among helper threads: from several threads at once, each
// transfer's units come out as the same units enciphered one at a time, and decipher back.
TEST_F(CryptoTransform, LargeTransfersFromManyThreadsEqualUnitByUnitOnes) {
  const uint32_t unit = 4096;
  const size_t len = (1u << 20) + 3 * unit;  // not a multiple of the pieces
  std::vector<std::vector<uint8_t>> plain, enc(6);
  for (int t = 0; t < 6; t++) plain.push_back(pattern(len, static_cast<uint8_t>(t * 31)));
  std::vector<std::thread> threads;
  std::vector<int> results(6, -1);
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      enc[t].resize(len);
      int r = 0;
      for (int round = 0; round < 5 && !r; round++)
        r = crypto_xts_transform(k_, 1, unit, (uint64_t)t * len, plain[t].data(), len,
                                 enc[t].data());
      results[t] = r;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; t++) {
    ASSERT_EQ(results[t], ORV_OK);
    std::vector<uint8_t> one(unit);
    for (size_t u = 0; u < len / unit; u++) {
      ASSERT_EQ(crypto_xts_transform(k_, 1, unit, (uint64_t)t * len + u * unit,
                                     plain[t].data() + u * unit, unit, one.data()),
                ORV_OK);
      ASSERT_EQ(0, memcmp(one.data(), enc[t].data() + u * unit, unit)) << t << " " << u;
    }
    std::vector<uint8_t> back(len);
    ASSERT_EQ(crypto_xts_transform(k_, 0, unit, (uint64_t)t * len, enc[t].data(), len, back.data()),
              ORV_OK);
    EXPECT_EQ(back, plain[t]);
  }
  // The first unit also matches the definition.
  const auto want = reference_xts_unit(key_, 0, plain[0].data(), unit);
  EXPECT_EQ(0, memcmp(want.data(), enc[0].data(), unit));
}

TEST_F(CryptoTransform, TheSameDataAtAnotherPositionGivesOtherBytes) {
  const uint32_t unit = 512;
  const auto plain = pattern(unit, 9);
  fake_entry e{k_};
  std::vector<uint8_t> a(unit), b(unit), wrong(unit);
  ASSERT_EQ(crypto_encrypt_data(as_entry(&e), unit, 0, unit, plain.data(), unit, a.data()), 0);
  ASSERT_EQ(crypto_encrypt_data(as_entry(&e), unit, unit, unit, plain.data(), unit, b.data()), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, plain);
  // Read back at the wrong position it does not decipher.
  ASSERT_EQ(crypto_decrypt_data(as_entry(&e), unit, unit, unit, a.data(), unit, wrong.data()), 0);
  EXPECT_NE(wrong, plain);
}

TEST_F(CryptoTransform, WithoutAKeyTheTransferIsCopied) {
  const auto plain = pattern(8192, 1);
  fake_entry none{nullptr};
  std::vector<uint8_t> out(plain.size());
  for (crypto_hash_entry* e : {as_entry(&none), static_cast<crypto_hash_entry*>(nullptr)}) {
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(crypto_encrypt_data(e, 4096, 4096, 4096, plain.data(), plain.size(), out.data()), 0);
    EXPECT_EQ(out, plain);
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(crypto_decrypt_data(e, 4096, 4096, 4096, plain.data(), plain.size(), out.data()), 0);
    EXPECT_EQ(out, plain);
  }
  // No look-up registered: a keyed state copies too.
  crypto_transform_register_key_of(nullptr);
  fake_entry e{k_};
  ASSERT_EQ(crypto_encrypt_data(as_entry(&e), 4096, 0, 4096, plain.data(), 4096, out.data()), 0);
  EXPECT_EQ(0, memcmp(out.data(), plain.data(), 4096));
}

TEST_F(CryptoTransform, RefusesPartialUnitsAndBadKeys) {
  fake_entry e{k_};
  std::vector<uint8_t> buf(4096), out(4096);
  EXPECT_EQ(crypto_encrypt_data(as_entry(&e), 4096, 0, 4096, buf.data(), 100, out.data()),
            ORV_EINVAL);
  EXPECT_EQ(crypto_encrypt_data(as_entry(&e), 4096, 10, 4096, buf.data(), 4096, out.data()),
            ORV_EINVAL);
  crypto_xts_key* k = nullptr;
  std::vector<uint8_t> same(CRYPTO_XTS_KEY_LEN, 0x5a);
  EXPECT_EQ(crypto_xts_key_create(same.data(), same.size(), &k), ORV_EINVAL);
  EXPECT_EQ(crypto_xts_key_create(key_.data(), 32, &k), ORV_EINVAL);
  EXPECT_EQ(k, nullptr);
}

TEST(CryptoKeyWrap, RoundTripsAndRefusesAWrongKekOrDamagedBytes) {
  uint8_t kek[CRYPTO_KEK_LEN], other[CRYPTO_KEK_LEN];
  ASSERT_EQ(crypto_random_bytes(kek, sizeof kek), 0);
  ASSERT_EQ(crypto_random_bytes(other, sizeof other), 0);
  const auto key = test_key();
  std::vector<uint8_t> wrapped(key.size() + CRYPTO_WRAP_OVERHEAD), back(key.size());
  ASSERT_EQ(crypto_key_wrap(kek, key.data(), key.size(), wrapped.data()), 0);
  EXPECT_EQ(std::search(wrapped.begin(), wrapped.end(), key.begin(), key.begin() + 16),
            wrapped.end());
  ASSERT_EQ(crypto_key_unwrap(kek, wrapped.data(), wrapped.size(), back.data()), 0);
  EXPECT_EQ(back, key);
  EXPECT_EQ(crypto_key_unwrap(other, wrapped.data(), wrapped.size(), back.data()), ORV_EAUTH);
  EXPECT_EQ(back, std::vector<uint8_t>(key.size(), 0));
  wrapped[20] ^= 1;
  EXPECT_EQ(crypto_key_unwrap(kek, wrapped.data(), wrapped.size(), back.data()), ORV_EAUTH);
  EXPECT_EQ(crypto_key_unwrap(kek, wrapped.data(), 13, back.data()), ORV_EINVAL);
}

}  // namespace

namespace {

// The VmFlags line of the mapping of /proc/self/smaps that holds addr ("" when none does).
std::string vm_flags_of(const void* addr) {
  FILE* f = fopen("/proc/self/smaps", "r");
  if (!f) return "";
  const auto a = reinterpret_cast<uintptr_t>(addr);
  char line[512];
  bool inside = false;
  std::string flags;
  while (fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      inside = a >= lo && a < hi;
      continue;
    }
    if (inside && strncmp(line, "VmFlags:", 8) == 0) {
      flags = line + 8;
      break;
    }
  }
  fclose(f);
  return flags;
}

bool has_flag(const std::string& flags, const char* two) {
  for (size_t i = 0; i + 2 <= flags.size(); i++)
    if (flags.compare(i, 2, two) == 0 && (i == 0 || flags[i - 1] == ' ') &&
        (i + 2 == flags.size() || flags[i + 2] == ' ' || flags[i + 2] == '\n'))
      return true;
  return false;
}

}  // namespace

// A process holding a key: the key's mapping carries the "dd" flag (left out of a core dump)
// while the key lives, and is gone once it is destroyed. Checked in a child process, as a
// program holding a key would be.
TEST(CryptoKeyMemory, KeysLiveInPagesLeftOutOfCoreDumps) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::vector<uint8_t> bytes = test_key();
    crypto_xts_key* k = nullptr;
    if (crypto_xts_key_create(bytes.data(), bytes.size(), &k) != ORV_OK) _exit(10);
    const std::string flags = vm_flags_of(k);
    if (flags.empty()) _exit(11);
    if (!has_flag(flags, "dd")) _exit(12);
    // The key's bytes are there (the object is the key, not a pointer to it elsewhere).
    if (memcmp(k, bytes.data(), bytes.size()) != 0) _exit(13);
    // A heap block beside it is dumped as usual: the flag is the key's own.
    std::vector<uint8_t> heap(64);
    if (has_flag(vm_flags_of(heap.data()), "dd")) _exit(14);
    const void* where = k;
    crypto_xts_key_destroy(k);
    if (!vm_flags_of(where).empty()) _exit(15);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "10 create, 11 no mapping, 12 no dd flag, 13 bytes, "
                                   "14 heap flagged, 15 mapping kept after destroy";
}
