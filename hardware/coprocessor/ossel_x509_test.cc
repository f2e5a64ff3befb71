// Signature primitives and refusals of the chain check that need no certificates.
#include "hardware/coprocessor/ossel_x509.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

namespace {

TEST(OsselX509, OidsAndNameHaveTheirFixedForms) {
  EXPECT_EQ(oidRsa.length, 9u);
  EXPECT_EQ(oidSha1Rsa.length, 9u);
  EXPECT_EQ(oidEcPubKey.length, 7u);
  EXPECT_EQ(oidSha1.length, 5u);
  EXPECT_EQ(oidCommonName.length, 3u);
  EXPECT_EQ(oidTavixVessaManifestCertSpec.length, 10u);
  ASSERT_EQ(kOsselIntermediateName.length, 43u);
  EXPECT_EQ(kOsselIntermediateName.data[0], 0x13);
  EXPECT_EQ(kOsselIntermediateName.data[1], 41);
  EXPECT_EQ(DEROidCompare(&oidRsa, &oidRsa), 1);
  EXPECT_EQ(DEROidCompare(&oidRsa, &oidSha1Rsa), 0);
  EXPECT_EQ(DEROidCompare(&oidRsa, nullptr), 0);
  EXPECT_EQ(DERNumTBSCertItemSpecs, 10);
  EXPECT_EQ(DERNumSignedCertCrlItemSpecs, 3);
}

TEST(OsselX509, Sha1MatchesTheStandardVector) {
  uint8_t out[20];
  ASSERT_EQ(sha1_digest("abc", 3, out), 0);
  const uint8_t want[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                            0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(std::memcmp(out, want, 20), 0);
  uint8_t out2[20];
  const VessaDecodeCryptoCallbacks* cb = &kVessaDecodeSecureBootRsa1kSha1.base;
  EXPECT_EQ(VessaDecodeComputeDigest("abc", 3, out2, 20, cb), 0);
  EXPECT_EQ(std::memcmp(out2, want, 20), 0);
  EXPECT_EQ(VessaDecodeComputeDigest("abc", 3, out2, 19, cb), -1);
  EXPECT_EQ(VessaDecodeComputeDigest("abc", 3, out2, 20, nullptr), -1);
}

std::vector<uint8_t> rsa_key(size_t modulus_bytes, uint8_t first) {
  // SEQUENCE { INTEGER modulus, INTEGER 65537 }
  std::vector<uint8_t> mod(modulus_bytes, 0xFF);
  mod[0] = first;
  std::vector<uint8_t> ints = {0x02, 0x82, static_cast<uint8_t>(mod.size() >> 8),
                               static_cast<uint8_t>(mod.size())};
  ints.insert(ints.end(), mod.begin(), mod.end());
  ints.insert(ints.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
  std::vector<uint8_t> key = {0x30, 0x82, static_cast<uint8_t>(ints.size() >> 8),
                              static_cast<uint8_t>(ints.size())};
  key.insert(key.end(), ints.begin(), ints.end());
  return key;
}

TEST(OsselX509, RsaModulusAbove4096BitsIsRefused) {
  const VessaDecodeCryptoCallbacks* cb = &kVessaDecodeSecureBootRsa1kSha1.base;
  uint8_t digest[20] = {};
  std::vector<uint8_t> sig(513, 0x01);
  // 4,097 bits: 513 significant bytes.
  auto big = rsa_key(513, 0x01);
  EXPECT_EQ(
      verify_signature_rsa(big.data(), big.size(), sig.data(), sig.size(), digest, 20, cb, nullptr),
      -1);
  // Wrong digest length for the descriptor.
  auto ok = rsa_key(256, 0xC0);
  EXPECT_EQ(verify_signature_rsa(ok.data(), ok.size(), sig.data(), 256, digest, 19, cb, nullptr),
            -1);
  // A well-formed key with a signature that is not one.
  EXPECT_EQ(verify_signature_rsa(ok.data(), ok.size(), sig.data(), 256, digest, 20, cb, nullptr),
            -1);
}

TEST(OsselX509, A4096BitKeyVerifiesAndAChangedDigestDoesNot) {
  EVP_PKEY* pkey = EVP_RSA_gen(4096);
  ASSERT_NE(pkey, nullptr);
  uint8_t digest[20];
  ASSERT_EQ(sha1_digest("firmware", 8, digest), 0);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  std::vector<uint8_t> sig(512);
  size_t sig_len = sig.size();
  ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sig_len, digest, sizeof digest), 1);
  EVP_PKEY_CTX_free(ctx);
  unsigned char* der = nullptr;
  int der_len = i2d_PublicKey(pkey, &der);
  ASSERT_GT(der_len, 0);
  const VessaDecodeCryptoCallbacks* cb = &kVessaDecodeSecureBootRsa1kSha1.base;
  EXPECT_EQ(verify_signature_rsa(der, static_cast<size_t>(der_len), sig.data(), sig_len, digest, 20,
                                 cb, nullptr),
            0);
  digest[0] ^= 1;
  EXPECT_EQ(verify_signature_rsa(der, static_cast<size_t>(der_len), sig.data(), sig_len, digest, 20,
                                 cb, nullptr),
            -1);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
}

TEST(OsselX509, ChainFailsWithoutARoot) {
  ROOT_CA_CERTIFICATE_SIZE = 0;
  uint8_t chain[4] = {0x30, 0x00, 0x30, 0x00};
  void* key = nullptr;
  size_t key_len = 0;
  EXPECT_EQ(verify_chain_vessa_v1(chain, sizeof chain, &key, &key_len, nullptr, nullptr,
                                  &kVessaDecodeSecureBootRsa1kSha1.base, nullptr),
            -1);
  EXPECT_EQ(vessa_verify_signature_with_chain(chain, sizeof chain, chain, 1, chain, 20, nullptr,
                                              nullptr, nullptr),
            -1);
}

}  // namespace
