// Crypto callbacks for tests and tools, on libcrypto: SHA-384 digests, X.509 chain
// verification against one trusted root (the chain is a SEQUENCE of DER certificates,
// leaf first), the leaf's certificate properties taken from the extension
// kVessaCertPropertiesOid, and RSA PKCS#1 v1.5 signatures over a SHA-384 digest.
//
// The context is a VessaTestCrypto (one per evaluation; not thread-safe). It owns the
// parsed leaf, so the certificate-properties pointer it hands out stays valid while the
// context lives, and counts the calls of slots 2 to 4.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vessa/vessa.h"

namespace vessa_testing {

extern const char kVessaCertPropertiesOid[];

struct VessaTestCrypto {
  explicit VessaTestCrypto(std::vector<uint8_t> root_der);
  ~VessaTestCrypto();
  VessaTestCrypto(const VessaTestCrypto&) = delete;
  VessaTestCrypto& operator=(const VessaTestCrypto&) = delete;

  std::vector<uint8_t> root;
  std::vector<uint8_t> leaf_key;  // SubjectPublicKeyInfo DER of the verified leaf
  void* leaf = nullptr;           // X509* kept for the certificate-properties bytes
  int chain_calls = 0;
  int signature_calls = 0;
  int cert_property_calls = 0;
};

// The callback table (SHA-384, 48 bytes); slot 4 runs VessaDecodeEvaluateCertificateProperties.
const VessaDecodeCryptoCallbacks* Sha384Callbacks();

// SHA-1 in the older callback form.
int Sha1Digest(const void* data, size_t length, void* digest);

}  // namespace vessa_testing
