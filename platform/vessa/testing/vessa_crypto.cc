/*
 * Implements the digest, chain, signature and certificate-property callbacks on libcrypto and
 * joins them in one constant table. The chain callback stores the verified leaf and its key in the
 * VessaTestCrypto passed as context, and the pointers it returns refer to that storage. They stay
 * valid until the next successful chain verification or the end of the context.
 */
#include "platform/vessa/testing/vessa_crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vessa_testing {

const char kVessaCertPropertiesOid[] = "2.25.205835491386716312931474826437650733061";

VessaTestCrypto::VessaTestCrypto(std::vector<uint8_t> root_der) : root(std::move(root_der)) {}

VessaTestCrypto::~VessaTestCrypto() { X509_free(static_cast<X509*>(leaf)); }

namespace {

int Digest(const void* data, size_t length, void* digest, size_t digest_length,
           const VessaDecodeCryptoCallbacks*) {
  // The digest length is fixed, so a request for any other size is refused before output is
  // written.
  if (digest_length != 48) return 6;
  unsigned int n = 0;
  return EVP_Digest(data, length, static_cast<unsigned char*>(digest), &n, EVP_sha384(), nullptr) ==
                     1 &&
                 n == 48
             ? 0
             : 3;
}

int VerifyChain(const void* chain, size_t chain_length, void** public_key,
                size_t* public_key_length, void** props, size_t* props_length,
                const VessaDecodeCryptoCallbacks*, void* context) {
  auto* c = static_cast<VessaTestCrypto*>(context);
  ++c->chain_calls;
  const unsigned char* p = static_cast<const unsigned char*>(chain);
  const unsigned char* end = p + chain_length;
  X509* leaf = nullptr;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The certificates lie one after another, and d2i_X509 moves p past the one it parsed. A parse
  // failure leaves p short of end, which the test below turns into a rejection, so trailing
  // garbage is not ignored.
  while (p < end) {
    X509* x = d2i_X509(nullptr, &p, end - p);
    if (x == nullptr) break;
    if (leaf == nullptr) {
      leaf = x;
    } else {
      sk_X509_push(untrusted, x);
    }
  }
  const unsigned char* rp = c->root.data();
  X509* root = d2i_X509(nullptr, &rp, static_cast<long>(c->root.size()));
  int result = 3;
  if (leaf != nullptr && root != nullptr && p == end) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The default checks apply: certificates outside their validity dates fail, and so does an
    // unknown extension marked critical, so the properties extension has to be non-critical.
    if (X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 && X509_verify_cert(ctx) == 1) {
      result = 0;
    }
    // The store holds its own reference to root, which is why root is still freed separately at
    // the end.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }
  if (result == 0) {
    ASN1_OBJECT* oid = OBJ_txt2obj(kVessaCertPropertiesOid, 1);
    int index = X509_get_ext_by_OBJ(leaf, oid, -1);
    ASN1_OBJECT_free(oid);
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    unsigned char* spki = nullptr;
    int spki_len = key == nullptr ? -1 : i2d_PUBKEY(key, &spki);
    if (index < 0 || spki_len <= 0) {
      result = 3;
    } else {
      ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(leaf, index));
      c->leaf_key.assign(spki, spki + spki_len);
      X509_free(static_cast<X509*>(c->leaf));
      c->leaf = leaf;
      // The context now owns the leaf. Clearing the local keeps the X509_free below from releasing
      // the certificate that props points into.
      leaf = nullptr;
      *public_key = c->leaf_key.data();
      *public_key_length = c->leaf_key.size();
      *props = const_cast<unsigned char*>(ASN1_STRING_get0_data(value));
      *props_length = static_cast<size_t>(ASN1_STRING_length(value));
    }
    OPENSSL_free(spki);
  }
  X509_free(root);
  X509_free(leaf);
  sk_X509_pop_free(untrusted, X509_free);
  return result;
}

int VerifySignature(const void* public_key, size_t public_key_length, const void* signature,
                    size_t signature_length, const void* digest, size_t digest_length,
                    const VessaDecodeCryptoCallbacks*, void* context) {
  auto* c = static_cast<VessaTestCrypto*>(context);
  ++c->signature_calls;
  const unsigned char* p = static_cast<const unsigned char*>(public_key);
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_length));
  if (key == nullptr) return 3;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Setting the digest algorithm makes an RSA check expect the SHA-384 DigestInfo around the
  // digest, rather than the bare bytes.
  int ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha384()) == 1 &&
           EVP_PKEY_verify(ctx, static_cast<const unsigned char*>(signature), signature_length,
                           static_cast<const unsigned char*>(digest), digest_length) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? 0 : 3;
}

int EvaluateCertificateProperties(VessaImage* image, void* context) {
  ++static_cast<VessaTestCrypto*>(context)->cert_property_calls;
  return VessaDecodeEvaluateCertificateProperties(image, context);
}

// This length has to agree with the one Digest accepts, because the evaluation code passes it as
// digest_length.
const VessaDigestInfo kSha384Info = {48};
const VessaDecodeCryptoCallbacks kCallbacks = {Digest, VerifyChain, VerifySignature,
                                               EvaluateCertificateProperties, &kSha384Info};

}  // namespace

const VessaDecodeCryptoCallbacks* Sha384Callbacks() { return &kCallbacks; }

int Sha1Digest(const void* data, size_t length, void* digest) {
  SHA1(static_cast<const unsigned char*>(data), length, static_cast<unsigned char*>(digest));
  return 0;
}

}  // namespace vessa_testing
