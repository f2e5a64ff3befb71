// Firmware signature checks of the co-processor utility: OIDs, X.509 item-spec tables,
// the libcrypto callbacks (SHA-1, RSA PKCS#1 v1.5) and the certificate-chain procedure of
// the platform's signing format, on top of the DER and signed-image decoders of
// restore/support/.
//
// The chain check mirrors the platform's format and nothing more: exactly an intermediate
// and a leaf below the configured root, issuer/subject names byte for byte, RSA keys of at
// most 4,096 bits, SHA-1 signatures, the intermediate's common name as one fixed
// PrintableString. It checks no validity dates or key usages: it is not general X.509
// validation and must not be reused as such.
//
// The root certificate is configuration, never compiled in: ossel_load_root() reads the DER
// certificate at kOsselRootCertificatePath of the device directory (at most
// ROOT_CA_CERTIFICATE_CAPACITY bytes) into ROOT_CA_CERTIFICATE / ROOT_CA_CERTIFICATE_SIZE.
// Without it (missing, unreadable, empty or too large) the size stays 0 and every chain
// check fails. The manifest-constraints extension is identified by the 10-byte OID
// oidTavixVessaManifestCertSpec.
//
// Every verification function returns 0 for success and -1 for any failure. The tables and
// functions are exported with C linkage under these names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/der/der.h"
#include "platform/vessa/vessa.h"

#define kOsselRootCertificatePath "/usr/share/ossel/root-ca.der"
#define ROOT_CA_CERTIFICATE_CAPACITY 65536
// Largest certificate of a chain (whole encoding), exclusive.
#define OSSEL_MAX_CERTIFICATE_SIZE 131072
// Largest RSA modulus, in 32-bit words.
#define OSSEL_MAX_RSA_WORDS 128
#define DER_SPEC_UNUSED_IN_DECODING 0x100

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  DERItem tbs;
  DERItem sigAlg;
  DERItem sig;
} DERSignedCertCrl;

typedef struct {
  DERItem version;
  DERItem serialNum;
  DERItem tbsSigAlg;
  DERItem issuer;
  DERItem validity;
  DERItem subject;
  DERItem subjectPubKey;
  DERItem issuerID;
  DERItem subjectID;
  DERItem extensions;
} DERTBSCert;

typedef struct {
  DERItem type;
  DERItem value;
} DERAttributeTypeAndValue;

typedef struct {
  DERItem extnID;
  DERItem critical;
  DERItem extnValue;
} DERExtension;

typedef struct {
  DERItem oid;
  DERItem params;
} DERAlgorithmId;

typedef struct {
  DERItem algId;
  DERItem pubKey;
} DERSubjPubKeyInfo;

typedef struct {
  DERItem modulus;
  DERItem pubExponent;
} DERRSAPubKeyPKCS1;

extern const DERItemSpec DERSignedCertCrlItemSpecs[];
extern const DERShort DERNumSignedCertCrlItemSpecs;
extern const DERItemSpec DERTBSCertItemSpecs[];
extern const DERShort DERNumTBSCertItemSpecs;
extern const DERItemSpec DERAttributeTypeAndValueItemSpecs[];
extern const DERShort DERNumAttributeTypeAndValueItemSpecs;
extern const DERItemSpec DERExtensionItemSpecs[];
extern const DERShort DERNumExtensionItemSpecs;
extern const DERItemSpec DERAlgorithmIdItemSpecs[];
extern const DERShort DERNumAlgorithmIdItemSpecs;
extern const DERItemSpec DERSubjPubKeyInfoItemSpecs[];
extern const DERShort DERNumSubjPubKeyInfoItemSpecs;
extern const DERItemSpec DERRSAPubKeyPKCS1ItemSpecs[];
extern const DERShort DERNumRSAPubKeyPKCS1ItemSpecs;

extern const DERItem oidRsa;
extern const DERItem oidSha1Rsa;
extern const DERItem oidEcPubKey;
extern const DERItem oidSha1;
extern const DERItem oidCommonName;
extern const DERItem oidTavixVessaManifestCertSpec;
// The DER PrintableString the intermediate's common name must be (43 bytes).
extern const DERItem kOsselIntermediateName;

// The digest descriptor: its first word is a VessaDigestInfo.
typedef struct {
  uint32_t digestLength;
  const DERItem* digestOid;
  const void* platformDigest;  // EVP_MD*, set at first use
} KxSupportDigestInfo;
extern KxSupportDigestInfo kKxSupportDigestInfoSha1;

// The seven-entry callback table: the decoder's five entries, then the algorithms. The
// callbacks receive a pointer to `base` and reach the rest through it.
typedef struct {
  VessaDecodeCryptoCallbacks base;
  const DERItem* signatureAlgorithm;
  const DERItem* publicKeyAlgorithm;
} OsselCryptoCallbacks;
extern const OsselCryptoCallbacks kVessaDecodeSecureBootRsa1kSha1;

extern uint8_t ROOT_CA_CERTIFICATE[ROOT_CA_CERTIFICATE_CAPACITY];
extern size_t ROOT_CA_CERTIFICATE_SIZE;
// Reads the root (see above); 0 when one was read, -1 otherwise (the size is then 0).
int ossel_load_root(void);

int DEROidCompare(const DERItem* a, const DERItem* b);
int sha1_digest(const void* data, size_t length, void* out);
int VessaDecodeComputeDigest(const void* data, size_t length, void* out, size_t out_length,
                             const VessaDecodeCryptoCallbacks* callbacks);
int verify_signature_rsa(const void* key, size_t key_length, const void* signature,
                         size_t signature_length, const void* digest, size_t digest_length,
                         const VessaDecodeCryptoCallbacks* callbacks, void* context);
int verify_certificate_link(const DERSignedCertCrl* certificate, const DERItem* issuer_key,
                            const VessaDecodeCryptoCallbacks* callbacks);
int verify_chain_vessa_v1(const void* chain, size_t chain_length, void** leaf_key,
                          size_t* leaf_key_length, void** constraints, size_t* constraints_length,
                          const VessaDecodeCryptoCallbacks* callbacks, void* context);
int vessa_verify_signature_with_chain(const void* chain, size_t chain_length, const void* signature,
                                      size_t signature_length, const void* digest,
                                      size_t digest_length, void** constraints,
                                      size_t* constraints_length, void* context);
int VessaDecodeEvaluateTrust(uint32_t object_tag, VessaImage* image,
                             VessaPropertyCallback property_callback, void* context);
int VessaDecodeCopyManifestHash(VessaImage* image, void* out, size_t length);

#ifdef __cplusplus
}
#endif
