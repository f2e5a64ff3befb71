// Signature chain and RSA checks of firmware images (see ossel_x509.h).
#include "hardware/coprocessor/ossel_x509.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/base/sysroot.h"

namespace {

uint8_t kOidRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
uint8_t kOidSha1Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
uint8_t kOidEcPubKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
uint8_t kOidSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};
// 2.999.1.2.3.4.5.6.7.8: an arc of our own configuration.
uint8_t kOidManifestSpec[] = {0x88, 0x37, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
uint8_t kIntermediateName[] = "\x13\x29Tavix Secure Boot Certification Authority";
const uint8_t kNullParams[] = {0x05, 0x00};

// Certificates of a chain below the root.
constexpr int kChainCertificates = 2;

struct ParsedCert {
  DERSignedCertCrl signed_cert;
  DERTBSCert tbs;
  DERItem key;          // RSAPublicKey bytes
  DERItem constraints;  // whole SET encoding, or absent
};

bool present(const DERItem& i) { return i.data != nullptr && i.length != 0; }

bool null_params_or_absent(const DERItem& params) {
  return !present(params) || (params.length == 2 && std::memcmp(params.data, kNullParams, 2) == 0);
}

int parse_extensions(const DERItem& ext_field, ParsedCert* pc) {
  // [3] { SEQUENCE OF Extension }
  DERTag tag;
  DERSequence outer;
  if (DERDecodeSeqInit(&ext_field, &tag, &outer) != kDERSuccess || tag != DER_TAG_CONSTR_SEQUENCE)
    return -1;
  DERDecodedItem item;
  DERResult r;
  while ((r = DERDecodeSeqNext(&outer, &item)) == kDERSuccess) {
    if (item.tag != DER_TAG_CONSTR_SEQUENCE) return -1;
    DERExtension ext;
    if (DERParseSequenceContent(&item.content, DERNumExtensionItemSpecs, DERExtensionItemSpecs,
                                &ext, sizeof ext) != kDERSuccess)
      return -1;
    if (DEROidCompare(&ext.extnID, &oidTavixVessaManifestCertSpec)) {
      DERDecodedItem set;
      if (DERDecodeItem(&ext.extnValue, &set) != kDERSuccess || set.tag != DER_TAG_CONSTR_SET)
        return -1;
      // The SET must fill the OCTET STRING exactly.
      size_t whole =
          static_cast<size_t>(set.content.data - ext.extnValue.data) + set.content.length;
      if (whole != ext.extnValue.length) return -1;
      pc->constraints = ext.extnValue;
    }
  }
  return r == kDEREndOfSequence ? 0 : -1;
}

int parse_certificate(const DERItem& der, ParsedCert* pc) {
  std::memset(pc, 0, sizeof *pc);
  if (DERParseSequence(&der, DERNumSignedCertCrlItemSpecs, DERSignedCertCrlItemSpecs,
                       &pc->signed_cert, sizeof pc->signed_cert) != kDERSuccess)
    return -1;
  if (DERParseSequence(&pc->signed_cert.tbs, DERNumTBSCertItemSpecs, DERTBSCertItemSpecs, &pc->tbs,
                       sizeof pc->tbs) != kDERSuccess)
    return -1;
  DERSubjPubKeyInfo spki;
  if (DERParseSequenceContent(&pc->tbs.subjectPubKey, DERNumSubjPubKeyInfoItemSpecs,
                              DERSubjPubKeyInfoItemSpecs, &spki, sizeof spki) != kDERSuccess)
    return -1;
  DERAlgorithmId alg;
  if (DERParseSequenceContent(&spki.algId, DERNumAlgorithmIdItemSpecs, DERAlgorithmIdItemSpecs,
                              &alg, sizeof alg) != kDERSuccess)
    return -1;
  if (!DEROidCompare(&alg.oid, &oidRsa) || !null_params_or_absent(alg.params)) return -1;
  uint8_t unused = 0;
  if (DERParseBitString(&spki.pubKey, &pc->key, &unused) != kDERSuccess || unused != 0) return -1;
  if (present(pc->tbs.extensions) && parse_extensions(pc->tbs.extensions, pc) != 0) return -1;
  return 0;
}

bool same(const DERItem& a, const DERItem& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// The first common-name value of a Name (SEQUENCE of SETs of AttributeTypeAndValue).
int common_name_matches(const DERItem& subject_content) {
  DERSequence rdns;
  DERDecodeSeqContentInit(&subject_content, &rdns);
  DERDecodedItem rdn;
  DERResult r;
  while ((r = DERDecodeSeqNext(&rdns, &rdn)) == kDERSuccess) {
    if (rdn.tag != DER_TAG_CONSTR_SET) return -1;
    DERSequence atvs;
    DERDecodeSeqContentInit(&rdn.content, &atvs);
    DERDecodedItem atv;
    DERResult r2;
    while ((r2 = DERDecodeSeqNext(&atvs, &atv)) == kDERSuccess) {
      if (atv.tag != DER_TAG_CONSTR_SEQUENCE) return -1;
      DERAttributeTypeAndValue tv;
      if (DERParseSequenceContent(&atv.content, DERNumAttributeTypeAndValueItemSpecs,
                                  DERAttributeTypeAndValueItemSpecs, &tv, sizeof tv) != kDERSuccess)
        return -1;
      if (DEROidCompare(&tv.type, &oidCommonName))
        return same(tv.value, kOsselIntermediateName) ? 0 : -1;
    }
    if (r2 != kDEREndOfSequence) return -1;
  }
  return -1;
}

const OsselCryptoCallbacks* full(const VessaDecodeCryptoCallbacks* c) {
  return reinterpret_cast<const OsselCryptoCallbacks*>(c);
}

const EVP_MD* platform_md(const KxSupportDigestInfo* info) {
  if (info->platformDigest) return static_cast<const EVP_MD*>(info->platformDigest);
  if (!DEROidCompare(info->digestOid, &oidSha1)) return nullptr;
  if (info == &kKxSupportDigestInfoSha1) kKxSupportDigestInfoSha1.platformDigest = EVP_sha1();
  return EVP_sha1();
}

}  // namespace

extern "C" {

const DERItem oidRsa = {kOidRsa, sizeof kOidRsa};
const DERItem oidSha1Rsa = {kOidSha1Rsa, sizeof kOidSha1Rsa};
const DERItem oidEcPubKey = {kOidEcPubKey, sizeof kOidEcPubKey};
const DERItem oidSha1 = {kOidSha1, sizeof kOidSha1};
const DERItem oidCommonName = {kOidCommonName, sizeof kOidCommonName};
const DERItem oidTavixVessaManifestCertSpec = {kOidManifestSpec, sizeof kOidManifestSpec};
const DERItem kOsselIntermediateName = {kIntermediateName, sizeof kIntermediateName - 1};

const DERItemSpec DERSignedCertCrlItemSpecs[] = {
    {offsetof(DERSignedCertCrl, tbs), DER_TAG_CONSTR_SEQUENCE, DER_SPEC_KEEP_ENCODING},
    {offsetof(DERSignedCertCrl, sigAlg), DER_TAG_CONSTR_SEQUENCE, 0},
    {offsetof(DERSignedCertCrl, sig), DER_TAG_BIT_STRING, 0},
};
const DERShort DERNumSignedCertCrlItemSpecs = 3;

const DERItemSpec DERTBSCertItemSpecs[] = {
    {offsetof(DERTBSCert, version), DER_TAG_CONTEXT_CONSTRUCTED(0), DER_SPEC_OPTIONAL},
    {offsetof(DERTBSCert, serialNum), DER_TAG_INTEGER, 0},
    {offsetof(DERTBSCert, tbsSigAlg), DER_TAG_CONSTR_SEQUENCE, 0},
    {offsetof(DERTBSCert, issuer), DER_TAG_CONSTR_SEQUENCE, 0},
    {offsetof(DERTBSCert, validity), DER_TAG_CONSTR_SEQUENCE, 0},
    {offsetof(DERTBSCert, subject), DER_TAG_CONSTR_SEQUENCE, 0},
    {offsetof(DERTBSCert, subjectPubKey), DER_TAG_CONSTR_SEQUENCE, 0},
    {offsetof(DERTBSCert, issuerID), DER_TAG_CONTEXT_SPECIFIC | 1, DER_SPEC_OPTIONAL},
    {offsetof(DERTBSCert, subjectID), DER_TAG_CONTEXT_SPECIFIC | 2, DER_SPEC_OPTIONAL},
    {offsetof(DERTBSCert, extensions), DER_TAG_CONTEXT_CONSTRUCTED(3), DER_SPEC_OPTIONAL},
};
const DERShort DERNumTBSCertItemSpecs = 10;

const DERItemSpec DERAttributeTypeAndValueItemSpecs[] = {
    {offsetof(DERAttributeTypeAndValue, type), DER_TAG_OBJECT_ID, 0},
    {offsetof(DERAttributeTypeAndValue, value), 0, DER_SPEC_ANY_TAG | DER_SPEC_KEEP_ENCODING},
};
const DERShort DERNumAttributeTypeAndValueItemSpecs = 2;

const DERItemSpec DERExtensionItemSpecs[] = {
    {offsetof(DERExtension, extnID), DER_TAG_OBJECT_ID, 0},
    {offsetof(DERExtension, critical), DER_TAG_BOOLEAN, DER_SPEC_OPTIONAL},
    {offsetof(DERExtension, extnValue), DER_TAG_OCTET_STRING, 0},
};
const DERShort DERNumExtensionItemSpecs = 3;

const DERItemSpec DERAlgorithmIdItemSpecs[] = {
    {offsetof(DERAlgorithmId, oid), DER_TAG_OBJECT_ID, 0},
    {offsetof(DERAlgorithmId, params), 0,
     DER_SPEC_OPTIONAL | DER_SPEC_ANY_TAG | DER_SPEC_KEEP_ENCODING},
};
const DERShort DERNumAlgorithmIdItemSpecs = 2;

const DERItemSpec DERSubjPubKeyInfoItemSpecs[] = {
    {offsetof(DERSubjPubKeyInfo, algId), DER_TAG_CONSTR_SEQUENCE, 0},
    {offsetof(DERSubjPubKeyInfo, pubKey), DER_TAG_BIT_STRING, 0},
};
const DERShort DERNumSubjPubKeyInfoItemSpecs = 2;

const DERItemSpec DERRSAPubKeyPKCS1ItemSpecs[] = {
    {offsetof(DERRSAPubKeyPKCS1, modulus), DER_TAG_INTEGER, 0},
    {offsetof(DERRSAPubKeyPKCS1, pubExponent), DER_TAG_INTEGER, DER_SPEC_UNUSED_IN_DECODING},
};
const DERShort DERNumRSAPubKeyPKCS1ItemSpecs = 2;

KxSupportDigestInfo kKxSupportDigestInfoSha1 = {20, &oidSha1, nullptr};

const OsselCryptoCallbacks kVessaDecodeSecureBootRsa1kSha1 = {
    {VessaDecodeComputeDigest, verify_chain_vessa_v1, verify_signature_rsa,
     VessaDecodeEvaluateCertificateProperties,
     reinterpret_cast<const VessaDigestInfo*>(&kKxSupportDigestInfoSha1)},
    &oidSha1Rsa,
    &oidRsa,
};

uint8_t ROOT_CA_CERTIFICATE[ROOT_CA_CERTIFICATE_CAPACITY];
size_t ROOT_CA_CERTIFICATE_SIZE = 0;

int ossel_load_root(void) {
  ROOT_CA_CERTIFICATE_SIZE = 0;
  int fd = orv_open(kOsselRootCertificatePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int rc = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      st.st_size <= ROOT_CA_CERTIFICATE_CAPACITY) {
    size_t want = static_cast<size_t>(st.st_size), got = 0;
    while (got < want) {
      ssize_t n = read(fd, ROOT_CA_CERTIFICATE + got, want - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == want) {
      ROOT_CA_CERTIFICATE_SIZE = want;
      rc = 0;
    }
  }
  close(fd);
  return rc;
}

int DEROidCompare(const DERItem* a, const DERItem* b) {
  if (!a || !b || !a->data || !b->data) return 0;
  return a->length == b->length && std::memcmp(a->data, b->data, a->length) == 0;
}

int sha1_digest(const void* data, size_t length, void* out) {
  if ((!data && length) || !out) return -1;
  unsigned int n = 0;
  return EVP_Digest(data, length, static_cast<unsigned char*>(out), &n, EVP_sha1(), nullptr) == 1 &&
                 n == 20
             ? 0
             : -1;
}

int VessaDecodeComputeDigest(const void* data, size_t length, void* out, size_t out_length,
                             const VessaDecodeCryptoCallbacks* callbacks) {
  if (!data || !out || !callbacks || !callbacks->digestInfo) return -1;
  auto* info = reinterpret_cast<const KxSupportDigestInfo*>(callbacks->digestInfo);
  const EVP_MD* md = platform_md(info);
  if (!md || out_length != info->digestLength ||
      out_length != static_cast<size_t>(EVP_MD_get_size(md)))
    return -1;
  unsigned int n = 0;
  return EVP_Digest(data, length, static_cast<unsigned char*>(out), &n, md, nullptr) == 1 ? 0 : -1;
}

int verify_signature_rsa(const void* key, size_t key_length, const void* signature,
                         size_t signature_length, const void* digest, size_t digest_length,
                         const VessaDecodeCryptoCallbacks* callbacks, void*) {
  if (!key || !signature || !digest || !callbacks || !callbacks->digestInfo) return -1;
  auto* info = reinterpret_cast<const KxSupportDigestInfo*>(callbacks->digestInfo);
  if (info->digestLength != digest_length || key_length > UINT32_MAX ||
      signature_length > INT32_MAX)
    return -1;
  const EVP_MD* md = platform_md(info);
  if (!md) return -1;
  DERItem key_item = {static_cast<uint8_t*>(const_cast<void*>(key)),
                      static_cast<DERSize>(key_length)};
  DERRSAPubKeyPKCS1 rsa;
  if (DERParseSequence(&key_item, DERNumRSAPubKeyPKCS1ItemSpecs, DERRSAPubKeyPKCS1ItemSpecs, &rsa,
                       sizeof rsa) != kDERSuccess)
    return -1;
  const uint8_t* mod = rsa.modulus.data;
  size_t mod_len = rsa.modulus.length;
  while (mod_len > 0 && *mod == 0) ++mod, --mod_len;
  const uint8_t* exp = rsa.pubExponent.data;
  size_t exp_len = rsa.pubExponent.length;
  while (exp_len > 0 && *exp == 0) ++exp, --exp_len;
  if (mod_len == 0 || exp_len == 0 || mod_len > OSSEL_MAX_RSA_WORDS * 4 ||
      exp_len > OSSEL_MAX_RSA_WORDS * 4)
    return -1;
  int ok = -1;
  // The checked PKCS#1 encoding goes to libcrypto as it stands.
  const unsigned char* p = static_cast<const unsigned char*>(key);
  EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key_length));
  if (!pkey) return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx && EVP_PKEY_verify_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
      EVP_PKEY_verify(ctx, static_cast<const unsigned char*>(signature), signature_length,
                      static_cast<const unsigned char*>(digest), digest_length) == 1)
    ok = 0;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

int verify_certificate_link(const DERSignedCertCrl* certificate, const DERItem* issuer_key,
                            const VessaDecodeCryptoCallbacks* callbacks) {
  if (!certificate || !issuer_key || !callbacks || !callbacks->digestInfo ||
      !callbacks->computeDigest || !callbacks->verifySignature)
    return -1;
  const OsselCryptoCallbacks* cb = full(callbacks);
  uint32_t dlen = callbacks->digestInfo->digestLength;
  if (dlen > 48 || !cb->signatureAlgorithm) return -1;
  DERAlgorithmId alg;
  if (DERParseSequenceContent(&certificate->sigAlg, DERNumAlgorithmIdItemSpecs,
                              DERAlgorithmIdItemSpecs, &alg, sizeof alg) != kDERSuccess)
    return -1;
  if (present(alg.params) && !DEROidCompare(&alg.oid, &oidEcPubKey) &&
      !null_params_or_absent(alg.params))
    return -1;
  if (!DEROidCompare(&alg.oid, cb->signatureAlgorithm)) return -1;
  uint8_t digest[48];
  if (callbacks->computeDigest(certificate->tbs.data, certificate->tbs.length, digest, dlen,
                               callbacks) != 0)
    return -1;
  DERItem sig;
  uint8_t unused = 0;
  if (DERParseBitString(&certificate->sig, &sig, &unused) != kDERSuccess || unused != 0) return -1;
  return callbacks->verifySignature(issuer_key->data, issuer_key->length, sig.data, sig.length,
                                    digest, dlen, callbacks, nullptr) == 0
             ? 0
             : -1;
}

int verify_chain_vessa_v1(const void* chain, size_t chain_length, void** leaf_key,
                          size_t* leaf_key_length, void** constraints, size_t* constraints_length,
                          const VessaDecodeCryptoCallbacks* callbacks, void*) {
  if (!chain || !leaf_key || !leaf_key_length || !callbacks) return -1;
  if (ROOT_CA_CERTIFICATE_SIZE == 0 || chain_length > UINT32_MAX) return -1;
  DERItem items[kChainCertificates];
  int count = 0;
  const uint8_t* p = static_cast<const uint8_t*>(chain);
  size_t left = chain_length;
  while (left > 0) {
    if (count == kChainCertificates) return -1;
    DERItem rest = {const_cast<uint8_t*>(p), static_cast<DERSize>(left)};
    DERDecodedItem d;
    if (DERDecodeItemPartialBuffer(&rest, &d, false) != kDERSuccess) return -1;
    size_t whole = static_cast<size_t>(d.content.data - p) + d.content.length;
    if (whole >= OSSEL_MAX_CERTIFICATE_SIZE || whole > left) return -1;
    items[count++] = {const_cast<uint8_t*>(p), static_cast<DERSize>(whole)};
    p += whole;
    left -= whole;
  }
  if (count != kChainCertificates) return -1;
  ParsedCert certs[3];
  DERItem root = {ROOT_CA_CERTIFICATE, static_cast<DERSize>(ROOT_CA_CERTIFICATE_SIZE)};
  if (parse_certificate(root, &certs[0]) != 0) return -1;
  for (int i = 0; i < kChainCertificates; ++i)
    if (parse_certificate(items[i], &certs[i + 1]) != 0) return -1;
  for (int i = 1; i < 3; ++i) {
    if (!same(certs[i].tbs.issuer, certs[i - 1].tbs.subject)) return -1;
    if (verify_certificate_link(&certs[i].signed_cert, &certs[i - 1].key, callbacks) != 0)
      return -1;
  }
  if (common_name_matches(certs[1].tbs.subject) != 0) return -1;
  *leaf_key = certs[2].key.data;
  *leaf_key_length = certs[2].key.length;
  if (constraints && constraints_length && present(certs[2].constraints)) {
    *constraints = certs[2].constraints.data;
    *constraints_length = certs[2].constraints.length;
  }
  return 0;
}

int vessa_verify_signature_with_chain(const void* chain, size_t chain_length, const void* signature,
                                      size_t signature_length, const void* digest,
                                      size_t digest_length, void** constraints,
                                      size_t* constraints_length, void* context) {
  const VessaDecodeCryptoCallbacks* cb = &kVessaDecodeSecureBootRsa1kSha1.base;
  void* key = nullptr;
  size_t key_length = 0;
  if (verify_chain_vessa_v1(chain, chain_length, &key, &key_length, constraints, constraints_length,
                            cb, context) != 0)
    return -1;
  return verify_signature_rsa(key, key_length, signature, signature_length, digest, digest_length,
                              cb, context);
}

int VessaDecodeEvaluateTrust(uint32_t object_tag, VessaImage* image,
                             VessaPropertyCallback property_callback, void* context) {
  return VessaDecodeEvaluateTrustWithCallbacks(
      object_tag, image, property_callback, vessa_verify_signature_with_chain,
      VessaDecodeEvaluateCertificateProperties, sha1_digest, context);
}

int VessaDecodeCopyManifestHash(VessaImage* image, void* out, size_t length) {
  return VessaDecodeCopyManifestHashWithCallback(image, sha1_digest, out, length);
}

}  // extern "C"
