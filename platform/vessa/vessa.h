// Signed-image decoder: the container "VSSA", its payload "VSXP", its manifest "VSXM"
// (also the form of the boot ticket) and its restore info "VSXR".
//
// Decoding fills a VessaImage whose DERItems point into the caller's buffer (which must
// outlive the record); nothing is allocated, copied or logged, and no cryptography is
// done here: the trust evaluation calls the digest, chain, signature and certificate
// property callbacks the caller supplies. Results are DERResult codes (der.h), plus -1
// and -2 where a function says so; callers treat any non-zero code as failure. A failed
// decode leaves the record partly filled. One record is used by one thread at a time.
//
// Codes are four ASCII characters read as a big-endian 32-bit number. A property is an
// element with the private constructed tag whose number is its code, holding
// SEQUENCE { IA5String code; value }. The daemon exports every function and table here.
#pragma once

#include "platform/der/der.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VESSA_CODE(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

// Longest digest a record holds.
#define VESSA_MAX_DIGEST_LENGTH 48
// Digest length of the older SHA-1 forms.
#define VESSA_SHA1_DIGEST_LENGTH 20

typedef struct {
  DERItem typeString;
  DERItem payloadType;
  DERItem version;
  DERItem data;
  DERItem keybag;
  DERItem compression;
} VessaPayload;

typedef struct {
  DERItem typeString;
  DERItem version;
  DERItem body;  // whole encoding of the body SET
  DERItem signature;
  DERItem certificateChain;
} VessaManifest;

typedef struct {
  DERItem typeString;
  DERItem properties;
} VessaRestoreInfo;

typedef struct {
  bool payloadDigestValid;
  bool manifestDigestValid;
  DERItem payloadEncoding;
  DERItem manifestEncoding;
  DERItem manifestObjects;     // the SET inside "MANB"
  DERItem manifestProperties;  // the SET inside "MANP"
  DERItem objectProperties;    // the SET of the object chosen at trust evaluation
  VessaPayload payload;
  uint8_t payloadDigest[VESSA_MAX_DIGEST_LENGTH];
  VessaManifest manifest;
  DERItem certificateProperties;
  uint8_t manifestDigest[VESSA_MAX_DIGEST_LENGTH];
  uint8_t bodyDigest[VESSA_MAX_DIGEST_LENGTH];
  VessaRestoreInfo restoreInfo;
} VessaImage;

typedef struct {
  DERItem name;
  DERTag tag;
  DERItem value;
  DERTag valueTag;
} VessaProperty;

// What a property callback receives: the property's SEQUENCE encoding and its value tag.
typedef struct {
  DERItem item;
  DERTag valueTag;
} VessaPropertyRef;

typedef struct VessaDecodeCryptoCallbacks VessaDecodeCryptoCallbacks;

typedef int (*VessaDigestCallback)(const void* data, size_t length, void* digest,
                                   size_t digest_length, const VessaDecodeCryptoCallbacks* self);
typedef int (*VessaVerifyChainCallback)(const void* chain, size_t chain_length, void** public_key,
                                        size_t* public_key_length, void** certificate_properties,
                                        size_t* certificate_properties_length,
                                        const VessaDecodeCryptoCallbacks* self, void* context);
typedef int (*VessaVerifySignatureCallback)(const void* public_key, size_t public_key_length,
                                            const void* signature, size_t signature_length,
                                            const void* digest, size_t digest_length,
                                            const VessaDecodeCryptoCallbacks* self, void* context);
typedef int (*VessaEvaluateCertificatePropertiesCallback)(VessaImage* image, void* context);

// The digest description: its first word is the digest length in bytes (at most 48).
typedef struct {
  uint32_t digestLength;
} VessaDigestInfo;

struct VessaDecodeCryptoCallbacks {
  VessaDigestCallback computeDigest;
  VessaVerifyChainCallback verifyChain;
  VessaVerifySignatureCallback verifySignature;
  VessaEvaluateCertificatePropertiesCallback evaluateCertificateProperties;
  const VessaDigestInfo* digestInfo;
};

// Property callback: code, property, section (0 manifest properties, 1 object
// properties), context; 0 goes on.
typedef int (*VessaPropertyCallback)(uint32_t code, VessaPropertyRef* property, uint32_t section,
                                     void* context);
// Stored-digest callback: a trusted manifest digest, or null.
typedef const uint8_t* (*VessaStoredDigestCallback)(VessaImage* image, void* context);

typedef struct {
  VessaPropertyCallback propertyCallback;
  VessaStoredDigestCallback storedDigestCallback;
} VessaDecodeTrustCallbacks;

// The older, SHA-1 forms.
typedef int (*VessaSimpleDigestCallback)(const void* data, size_t length, void* digest);
typedef int (*VessaVerifyCallback)(const void* chain, size_t chain_length, const void* signature,
                                   size_t signature_length, const void* digest,
                                   size_t digest_length, void** certificate_properties,
                                   size_t* certificate_properties_length, void* context);

extern const DERItemSpec DERVessaItemSpecs[];
extern const DERShort DERNumVessaItemSpecs;
extern const DERItemSpec DERVessaPayloadItemSpecs[];
extern const DERShort DERNumVessaPayloadItemSpecs;
extern const DERItemSpec DERVessaManifestItemSpecs[];
extern const DERShort DERNumVessaManifestItemSpecs;
extern const DERItemSpec DERVessaRestoreInfoItemSpecs[];
extern const DERShort DERNumVessaRestoreInfoItemSpecs;
extern const DERItemSpec DERVessaCompressionItemSpecs[];
extern const DERShort DERNumVessaCompressionItemSpecs;

// Decoding.
int VessaDecodeInit(const uint8_t* buffer, size_t length, VessaImage* image);
int VessaDecodeInitPayload(const uint8_t* buffer, size_t length, VessaImage* image);
int VessaDecodeInitManifest(const uint8_t* buffer, size_t length, VessaImage* image);
int VessaDecodeParseLengthFromBufferWithTag(const uint8_t* buffer, size_t length, uint32_t code,
                                            size_t* total_length);
int VessaDecodeParseLengthFromBuffer(const uint8_t* buffer, size_t length, size_t* total_length);
// out: type string, payload encoding, manifest, restore info.
int DERVessaDecode(const DERItem* container, DERItem* out);
int DERVessaDecodePayload(const DERItem* item, VessaPayload* payload);
int DERVessaDecodeManifest(const DERItem* item, VessaManifest* manifest);
int DERVessaDecodeRestoreInfo(const DERItem* item, VessaRestoreInfo* restore_info);
int DERVessaDecodeTagCompare(const DERItem* item, uint32_t code);
int DERVessaDecodeFindInSequence(uint8_t* next, uint8_t* end, DERTag tag, DERItem* content);
int DERVessaDecodeContentFindItemWithTag(const DERItem* content, DERTag tag, DERItem* out);
int DERVessaDecodeProperty(const DERItem* item, DERTag tag, VessaProperty* property);
int DERVessaDecodeFindProperty(const DERItem* set_content, DERTag tag, DERTag value_tag,
                               VessaProperty* property);
int DERVessaDecodeParseManifestProperties(VessaImage* image, DERItem* manifest_objects,
                                          DERItem* manifest_properties);

// Accessors.
int VessaDecodePayloadExists(const VessaImage* image, bool* exists);
int VessaDecodeGetPayload(const VessaImage* image, DERItem* payload);
int VessaDecodeGetPayloadType(const VessaImage* image, uint32_t* type);
int VessaDecodeGetPayloadVersion(const VessaImage* image, DERItem* version);
int VessaDecodePayloadKeybagExists(const VessaImage* image, bool* exists);
int VessaDecodeGetPayloadKeybag(const VessaImage* image, DERItem* keybag);
int VessaDecodePayloadCompressionInfoExists(const VessaImage* image, bool* exists);
int VessaDecodeGetPayloadCompressionInfo(const VessaImage* image, uint32_t* algorithm,
                                         uint32_t* uncompressed_size);
int VessaDecodeManifestExists(const VessaImage* image, bool* exists);
int VessaDecodeGetManifest(const VessaImage* image, const uint8_t** manifest, size_t* length);
int VessaDecodeSectionExists(const VessaImage* image, uint32_t section, bool* exists);
int VessaDecodeRestoreInfoExists(const VessaImage* image, bool* exists);

// Digests. The ...HashWithCallback forms copy 20 bytes; the digest function's failure is
// returned (as 3) instead of using an unfilled digest.
int VessaDecodeCopyPayloadHashWithCallback(VessaImage* image, VessaSimpleDigestCallback digest,
                                           void* out, size_t out_length);
int VessaDecodeCopyPayloadDigest(VessaImage* image, void* out, size_t out_length,
                                 const VessaDecodeCryptoCallbacks* callbacks);
int VessaDecodeCopyManifestHashWithCallback(VessaImage* image, VessaSimpleDigestCallback digest,
                                            void* out, size_t out_length);
int VessaDecodeCopyManifestDigest(VessaImage* image, void* out, size_t out_length,
                                  const VessaDecodeCryptoCallbacks* callbacks);

// Property look-ups; the tags carry a code in their low 32 bits.
int VessaDecodeGetPropertyFromSection(VessaImage* image, uint32_t section, DERTag tag,
                                      DERTag value_tag, VessaProperty* property);
int VessaDecodeGetBooleanFromSection(VessaImage* image, uint32_t section, DERTag tag, bool* out);
int VessaDecodeGetIntegerFromSection(VessaImage* image, uint32_t section, DERTag tag,
                                     uint32_t* out);
int VessaDecodeGetInteger64FromSection(VessaImage* image, uint32_t section, DERTag tag,
                                       uint64_t* out);
int VessaDecodeGetDataFromSection(VessaImage* image, uint32_t section, DERTag tag,
                                  const uint8_t** data, size_t* length);
int VessaDecodeGetRestoreInfoBoolean(VessaImage* image, DERTag tag, bool* out);
int VessaDecodeGetRestoreInfoInteger(VessaImage* image, DERTag tag, uint32_t* out);
int VessaDecodeGetRestoreInfoInteger64(VessaImage* image, DERTag tag, uint64_t* out);
int VessaDecodeGetRestoreInfoData(VessaImage* image, DERTag tag, const uint8_t** data,
                                  size_t* length);
int VessaDecodeGetObjectProperty(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                 DERTag value_tag, VessaProperty* property);
int VessaDecodeGetObjectPropertyBoolean(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                        bool* out);
int VessaDecodeGetObjectPropertyInteger(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                        uint32_t* out);
int VessaDecodeGetObjectPropertyInteger64(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                          uint64_t* out);
int VessaDecodeGetObjectPropertyData(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                     const uint8_t** data, size_t* length);
int VessaDecodeGetObjectPropertyString(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                       const uint8_t** data, size_t* length);
int VessaDecodeGetPropertyBoolean(const VessaPropertyRef* property, DERTag tag, bool* out);
int VessaDecodeGetPropertyInteger(const VessaPropertyRef* property, DERTag tag, uint32_t* out);
int VessaDecodeGetPropertyInteger64(const VessaPropertyRef* property, DERTag tag, uint64_t* out);
int VessaDecodeGetPropertyData(const VessaPropertyRef* property, DERTag tag, const uint8_t** data,
                               size_t* length);

// Trust evaluation.
int VessaDecodePerformTrustEvaluatationWithCallbacks(uint32_t object_code, VessaImage* image,
                                                     const VessaDecodeTrustCallbacks* trust,
                                                     const VessaDecodeCryptoCallbacks* crypto,
                                                     void* context);
int VessaDecodePerformTrustEvaluatation(uint32_t object_code, VessaImage* image,
                                        VessaPropertyCallback property_callback,
                                        const VessaDecodeCryptoCallbacks* crypto, void* context);
int VessaDecodeEvaluateTrustWithCallbacks(uint32_t object_code, VessaImage* image,
                                          VessaPropertyCallback property_callback,
                                          VessaVerifyCallback verify,
                                          VessaEvaluateCertificatePropertiesCallback cert_props,
                                          VessaSimpleDigestCallback digest, void* context);
int VessaDecodeEvaluateDictionaryProperties(const DERItem* set_content, uint32_t section,
                                            VessaPropertyCallback callback, void* context);
int VessaDecodeEvaluateManifestProperties(VessaImage* image, VessaPropertyCallback callback,
                                          void* context);
int VessaDecodeEvaluateObjectProperties(VessaImage* image, VessaPropertyCallback callback,
                                        void* context);
int VessaDecodeEvaluateCertificateProperties(VessaImage* image, void* context);

#ifdef __cplusplus
}
#endif
