// Fuzz target: ART decoding, the X.509 tables and the chain check on arbitrary bytes (the
// first half is taken as the root, the rest as the chain).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hardware/coprocessor/ossel_art.h"
#include "hardware/coprocessor/ossel_x509.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OsselArtFields f = {};
  const uint8_t *ps = nullptr, *pe = nullptr;
  if (OSSELARTExtract(data, data + size, &ps, &pe)) {
    if (OSSELARTPayloadDecode(&f.counter, &f.manifestHashLength, &f.manifestHash,
                              &f.sleepHashLength, &f.sleepHash, &f.restoreNonceLength,
                              &f.restoreNonce, &f.subcountersStart, &f.subcountersEnd, ps, pe)) {
      uint64_t v;
      for (uint32_t i = 0; i < 4; ++i)
        OSSELARTCounterFind(i, &v, f.subcountersStart, f.subcountersEnd);
    }
  }
  size_t half = size / 2;
  if (half > ROOT_CA_CERTIFICATE_CAPACITY) half = ROOT_CA_CERTIFICATE_CAPACITY;
  if (half) std::memcpy(ROOT_CA_CERTIFICATE, data, half);
  ROOT_CA_CERTIFICATE_SIZE = half;
  void* key = nullptr;
  size_t key_len = 0;
  void* cons = nullptr;
  size_t cons_len = 0;
  verify_chain_vessa_v1(data + half, size - half, &key, &key_len, &cons, &cons_len,
                        &kVessaDecodeSecureBootRsa1kSha1.base, nullptr);
  DERItem item = {const_cast<uint8_t*>(data), static_cast<DERSize>(size)};
  DERSignedCertCrl cert;
  DERParseSequence(&item, DERNumSignedCertCrlItemSpecs, DERSignedCertCrlItemSpecs, &cert,
                   sizeof cert);
  DERRSAPubKeyPKCS1 rsa;
  DERParseSequence(&item, DERNumRSAPubKeyPKCS1ItemSpecs, DERRSAPubKeyPKCS1ItemSpecs, &rsa,
                   sizeof rsa);
  // The signed-image path: decode, manifest hash and trust evaluation of both objects (the
  // property callback here only records, never ends the process).
  VessaImage image;
  if (VessaDecodeInit(data, size, &image) == 0) {
    uint8_t hash[20];
    VessaDecodeCopyManifestHash(&image, hash, sizeof hash);
    int seen = 0;
    auto record = [](uint32_t, VessaPropertyRef*, uint32_t, void* ctx) {
      ++*static_cast<int*>(ctx);
      return 0;
    };
    VessaDecodeEvaluateTrust(VESSA_CODE('o', 's', 'l', 'i'), &image, record, &seen);
  }
  return 0;
}
