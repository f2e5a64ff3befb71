/*
 * Runs the decoder over DER files that a Python script builds once for the suite, and checks
 * result codes, look-ups, digests and trust decisions. A fixture test reads a file into a vector
 * and decodes it into a VessaImage, so the vector must stay alive and unmoved while the record is
 * read. Trust tests pass a VessaTestCrypto as context, and its call counters show which steps ran.
 * A property walk needs the property sets located first, by DERVessaDecodeParseManifestProperties
 * or by a trust evaluation. The last test needs no fixtures.
 */
#include "platform/vessa/vessa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/vessa/testing/vessa_crypto.h"

namespace {

using vessa_testing::Sha384Callbacks;
using vessa_testing::VessaTestCrypto;

// The array type takes four characters and the terminating NUL, so a literal of another length
// does not compile. C("SYSB") gives 0x53595342, the first character in the highest byte.
constexpr uint32_t C(const char (&s)[5]) { return VESSA_CODE(s[0], s[1], s[2], s[3]); }

// Fixtures come from the Python builder (hand-built DER, openssl certificates and
// signatures), written once per test program into a temporary directory.
class VessaFixtures : public ::testing::Test {
 public:
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vessa-fixtures-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string cmd = std::string("/usr/bin/python3 " ORVANE_SOURCE_DIR_PATH
                                  "/tests/support/vessa/vessa_builder.py ") +
                      dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf " + dir_;
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // A file that cannot be opened gives an empty vector and no error. The decode table therefore
  // asserts that the bytes are not empty, or a missing fixture could pass for a damaged one.
  static std::vector<uint8_t> Read(const std::string& name) {
    std::ifstream f(Path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  // Computes the expected digest directly with OpenSSL, apart from the callbacks handed to the
  // decoder, so that the two results can be compared.
  static std::vector<uint8_t> Sha384(const uint8_t* p, size_t n) {
    std::vector<uint8_t> d(48);
    unsigned int len = 0;
    EVP_Digest(p, n, d.data(), &len, EVP_sha384(), nullptr);
    return d;
  }

 protected:
  // Static because GoogleTest builds a new fixture object for each test, while the directory is
  // made once for the suite.
  static std::string dir_;
};
std::string VessaFixtures::dir_;

TEST_F(VessaFixtures, DecodeTableOfValidAndDamagedFiles) {
  struct Case {
    // Picks the decoder: true for VessaDecodeInitManifest, false for VessaDecodeInit. That is why
    // image.der is listed twice, with 0 from the container decoder and kDERUnexpectedTag from the
    // manifest decoder.
    const char* file;
    bool manifest_only;
    int want;
  };
  const Case cases[] = {
      {"image.der", false, 0},
      {"image-payload-only.der", false, 0},
      {"manifest.der", true, 0},
      {"bad-short-length.der", false, kDEROverflow},
      {"bad-manifest-version.der", false, kDERUnexpectedTag},
      {"bad-compression.der", false, kDERParameterError},
      {"bad-payload-type.der", false, kDERUnexpectedTag},
      {"bad-container-type.der", false, kDERUnexpectedTag},
      {"bad-manifest-trailing.der", true, kDEROverflow},
      {"image.der", true, kDERUnexpectedTag},  // a container is not a manifest
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = Read(c.file);
    ASSERT_FALSE(b.empty()) << c.file;
    VessaImage img{};
    int r = c.manifest_only ? VessaDecodeInitManifest(b.data(), b.size(), &img)
                            : VessaDecodeInit(b.data(), b.size(), &img);
    EXPECT_EQ(r, c.want) << c.file;
  }
}

// A second parser checks the builder's hand-made DER, so that a mistake there is not taken for
// decoder behaviour. bad-property-code.der belongs in the list because a code string that
// disagrees with its tag is still well-formed DER.
TEST_F(VessaFixtures, OpensslReadsEveryValidFixture) {
  for (const char* f : {"image.der", "image-payload-only.der", "manifest.der", "root.der",
                        "body-changed.der", "wrong-leaf.der", "certprop-differs.der",
                        "certprop-missing.der", "bad-property-code.der"}) {
    std::string cmd = "openssl asn1parse -inform DER -in " + Path(f) + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << f;
  }
}

TEST_F(VessaFixtures, ContainerAccessorsAnswerFromTheRecord) {
  std::vector<uint8_t> b = Read("image.der");
  VessaImage img{};
  ASSERT_EQ(VessaDecodeInit(b.data(), b.size(), &img), 0);
  bool yes = false;
  EXPECT_EQ(VessaDecodePayloadExists(&img, &yes), 0);
  EXPECT_TRUE(yes);
  uint32_t type = 0;
  EXPECT_EQ(VessaDecodeGetPayloadType(&img, &type), 0);
  EXPECT_EQ(type, C("SYSB"));
  DERItem item{};
  EXPECT_EQ(VessaDecodeGetPayload(&img, &item), 0);
  EXPECT_EQ(item.length, 1024u);
  EXPECT_EQ(item.data[255], 255);
  EXPECT_EQ(VessaDecodeGetPayloadVersion(&img, &item), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(item.data), item.length), "1.0");
  EXPECT_EQ(VessaDecodeGetPayloadKeybag(&img, &item), 0);
  EXPECT_EQ(item.length, 2u);
  uint32_t alg = 0, size = 0;
  EXPECT_EQ(VessaDecodeGetPayloadCompressionInfo(&img, &alg, &size), 0);
  EXPECT_EQ(alg, 1u);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(VessaDecodeManifestExists(&img, &yes), 0);
  EXPECT_TRUE(yes);
  EXPECT_EQ(VessaDecodeRestoreInfoExists(&img, &yes), 0);
  EXPECT_TRUE(yes);
  // Sections are numbered 0 and 1, so 2 is the first number out of range. It is reported as a
  // parameter error, not as a section that does not exist.
  EXPECT_EQ(VessaDecodeSectionExists(&img, 2, &yes), kDERParameterError);
  uint32_t rnum = 0;
  EXPECT_EQ(VessaDecodeGetRestoreInfoInteger(&img, C("RNUM"), &rnum), 0);
  EXPECT_EQ(rnum, 7u);
  const uint8_t* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(VessaDecodeGetRestoreInfoData(&img, C("RNON"), &data, &len), 0);
  EXPECT_EQ(len, 8u);
  // RNUM was just read as the integer 7, so this failure means that the property was found with
  // another value type. A missing property would give kDEREndOfSequence.
  EXPECT_EQ(VessaDecodeGetRestoreInfoBoolean(&img, C("RNUM"), &yes), kDERUnexpectedTag);

  // The total length comes from the first bytes alone.
  size_t total = 0;
  // The payload data alone is 1024 bytes, so 16 bytes cannot hold the container. The length
  // argument limits what may be read, and the total is worked out from the encoded header, so a
  // caller can learn how much to load.
  EXPECT_EQ(VessaDecodeParseLengthFromBuffer(b.data(), 16, &total), 0);
  EXPECT_EQ(total, b.size());
  // The same 16 bytes also reach the type string, which is VSSA here and so does not match the
  // code asked for.
  EXPECT_EQ(VessaDecodeParseLengthFromBufferWithTag(b.data(), 16, C("VSXM"), &total),
            kDERUnexpectedTag);
  EXPECT_EQ(VessaDecodeParseLengthFromBuffer(nullptr, 16, &total), -1);

  std::vector<uint8_t> p = Read("image-payload-only.der");
  // The record still holds the manifest and restore info of image.der. The two answers of false
  // below are right only if decoding clears what an earlier decode left.
  ASSERT_EQ(VessaDecodeInit(p.data(), p.size(), &img), 0);
  EXPECT_EQ(VessaDecodeManifestExists(&img, &yes), 0);
  EXPECT_FALSE(yes);
  EXPECT_EQ(VessaDecodeRestoreInfoExists(&img, &yes), 0);
  EXPECT_FALSE(yes);
  // Without compression info the algorithm is still written, as 0xFFFFFFFF, so the 1 read from
  // image.der does not survive in the caller's variable.
  EXPECT_EQ(VessaDecodeGetPayloadCompressionInfo(&img, &alg, &size), kDEREndOfSequence);
  EXPECT_EQ(alg, 0xFFFFFFFFu);
  const uint8_t* m = nullptr;
  // A missing manifest is answered with -1, while the missing compression info and restore info
  // give kDEREndOfSequence.
  EXPECT_EQ(VessaDecodeGetManifest(&img, &m, &len), -1);
  EXPECT_EQ(VessaDecodeGetRestoreInfoInteger(&img, C("RNUM"), &rnum), kDEREndOfSequence);
}

TEST_F(VessaFixtures, ManifestAndObjectPropertyLookups) {
  std::vector<uint8_t> b = Read("manifest.der");
  VessaImage img{};
  ASSERT_EQ(VessaDecodeInitManifest(b.data(), b.size(), &img), 0);
  uint32_t chip = 0;
  EXPECT_EQ(VessaDecodeGetIntegerFromSection(&img, 0, C("CHIP"), &chip), 0);
  // DER integers are signed, so 0x8010, whose top bit is set, is stored as the three bytes 00 80
  // 10. The reader has to accept the leading zero and still return a 32-bit value.
  EXPECT_EQ(chip, 0x8010u);
  uint64_t ecid = 0;
  EXPECT_EQ(VessaDecodeGetInteger64FromSection(&img, 0, C("ECID"), &ecid), 0);
  EXPECT_EQ(ecid, 0x1122334455ULL);
  // The value 0x1122334455 takes 37 bits. The 64-bit read above returns it whole, and the 32-bit
  // read must report overflow instead of cutting it to 0x22334455.
  EXPECT_EQ(VessaDecodeGetIntegerFromSection(&img, 0, C("ECID"), &chip), kDEROverflow);
  bool prod = false;
  EXPECT_EQ(VessaDecodeGetBooleanFromSection(&img, 0, C("PROD"), &prod), 0);
  EXPECT_TRUE(prod);
  const uint8_t* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(VessaDecodeGetDataFromSection(&img, 0, C("BMHS"), &data, &len), 0);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(data[47], 47);
  // SRVN is present but does not hold data, so its type is refused. NONE on the next line matches
  // no property, and the search runs to the end of the set.
  EXPECT_EQ(VessaDecodeGetDataFromSection(&img, 0, C("SRVN"), &data, &len), kDERUnexpectedTag);
  EXPECT_EQ(VessaDecodeGetDataFromSection(&img, 0, C("NONE"), &data, &len), kDEREndOfSequence);
  // Both objects carry a DGST property. The first bytes, 0x11 for SYSB and 0x22 for OTHR, show
  // that the look-up stays inside the object it was asked for.
  EXPECT_EQ(VessaDecodeGetObjectPropertyData(&img, C("SYSB"), C("DGST"), &data, &len), 0);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(data[0], 0x11);
  EXPECT_EQ(VessaDecodeGetObjectPropertyData(&img, C("OTHR"), C("DGST"), &data, &len), 0);
  EXPECT_EQ(data[0], 0x22);
  EXPECT_EQ(VessaDecodeGetObjectPropertyBoolean(&img, C("SYSB"), C("EPRO"), &prod), 0);
  // An unknown object gives the same code as an unknown property, so a caller cannot tell the two
  // apart by the result.
  EXPECT_EQ(VessaDecodeGetObjectPropertyData(&img, C("NONE"), C("DGST"), &data, &len),
            kDEREndOfSequence);
  // DGST was read as data above, and the string look-up does not accept that value type in place
  // of a string.
  EXPECT_EQ(VessaDecodeGetObjectPropertyString(&img, C("SYSB"), C("DGST"), &data, &len),
            kDERUnexpectedTag);

  // A property whose code string differs from its tag, and a property SEQUENCE with a
  // third element, are refused by the property walk; the look-up by the tag refuses the
  // first as well.
  for (const char* f : {"bad-property-code.der", "bad-property-third.der"}) {
    std::vector<uint8_t> bad = Read(f);
    VessaImage bi{};
    ASSERT_EQ(VessaDecodeInitManifest(bad.data(), bad.size(), &bi), 0) << f;
    // The damage lies inside a single property, so decoding the manifest and locating its sets
    // both succeed. It comes to light when the walk opens that property.
    ASSERT_EQ(
        DERVessaDecodeParseManifestProperties(&bi, &bi.manifestObjects, &bi.manifestProperties), 0)
        << f;
    auto accept = [](uint32_t, VessaPropertyRef*, uint32_t, void*) { return 0; };
    EXPECT_EQ(VessaDecodeEvaluateManifestProperties(&bi, accept, nullptr), kDERUnexpectedTag) << f;
  }
  std::vector<uint8_t> bad = Read("bad-property-code.der");
  VessaImage bi{};
  ASSERT_EQ(VessaDecodeInitManifest(bad.data(), bad.size(), &bi), 0);
  // The search goes by the element's tag. CHIQ finds the element and then fails on its code
  // string, while CHIP matches no tag and reaches the end of the set.
  EXPECT_EQ(VessaDecodeGetIntegerFromSection(&bi, 0, C("CHIQ"), &chip), kDERUnexpectedTag);
  EXPECT_EQ(VessaDecodeGetIntegerFromSection(&bi, 0, C("CHIP"), &chip), kDEREndOfSequence);
}

// The non-zero results tell the failures apart: 3 for the signature, -1 for a certificate property
// with another value and 1 for one that the manifest lacks. Each would be a failure to a caller,
// but a change that mixes them up fails here.
TEST_F(VessaFixtures, TrustEvaluationTable) {
  struct Case {
    const char* file;
    int want;
  };
  const Case cases[] = {
      {"manifest.der", 0},
      {"body-changed.der", 3},       // the signature no longer matches the body
      {"wrong-leaf.der", 3},         // the leaf's key did not make the signature
      {"certprop-differs.der", -1},  // certificate demands another CHIP value
      {"certprop-missing.der", 1},   // certificate demands a property the manifest lacks
  };
  std::vector<uint8_t> root = Read("root.der");
  auto accept = [](uint32_t, VessaPropertyRef*, uint32_t, void*) { return 0; };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = Read(c.file);
    VessaImage img{};
    ASSERT_EQ(VessaDecodeInitManifest(b.data(), b.size(), &img), 0) << c.file;
    // A new context for each file starts the call counters at zero, which the check for exactly
    // one certificate property call relies on.
    VessaTestCrypto ctx(root);
    EXPECT_EQ(VessaDecodePerformTrustEvaluatation(C("SYSB"), &img, accept, Sha384Callbacks(), &ctx),
              c.want)
        << c.file;
    if (c.want == 0) {
      EXPECT_TRUE(img.manifestDigestValid);
      // For a manifest decoded on its own the digest covers the whole file, from the outer tag to
      // the last byte of the certificate chain.
      EXPECT_EQ(std::vector<uint8_t>(img.manifestDigest, img.manifestDigest + 48),
                Sha384(b.data(), b.size()));
      EXPECT_EQ(ctx.cert_property_calls, 1);
    }
  }
}

// Uses the manifest that the table above accepts and changes just the root, so the refusal comes
// from the root. The exact code is left open, because callers treat any non-zero result as
// failure.
TEST_F(VessaFixtures, AnotherRootIsNotTrusted) {
  std::vector<uint8_t> b = Read("manifest.der");
  std::vector<uint8_t> leaf_as_root = Read("other-root.der");
  VessaImage img{};
  ASSERT_EQ(VessaDecodeInitManifest(b.data(), b.size(), &img), 0);
  VessaTestCrypto ctx(leaf_as_root);
  auto accept = [](uint32_t, VessaPropertyRef*, uint32_t, void*) { return 0; };
  EXPECT_NE(VessaDecodePerformTrustEvaluatation(C("SYSB"), &img, accept, Sha384Callbacks(), &ctx),
            0);
}

// Notes each visited property in the order of the walk. A stop_at of 0 equals none of the codes in
// the fixtures, so by default the walk runs to its end.
struct Seen {
  std::vector<std::pair<uint32_t, uint32_t>> codes;  // code, section
  uint32_t stop_at = 0;
};

// The code is noted before the answer is chosen, so the property that stops the walk is counted
// too. The answers 42 and 99 are picked to differ from 0 and from each other, which lets a test
// see whether the walk stopped on request or on a wrong CHIP value.
int Record(uint32_t code, VessaPropertyRef* ref, uint32_t section, void* context) {
  auto* s = static_cast<Seen*>(context);
  s->codes.emplace_back(code, section);
  if (code == C("CHIP")) {
    uint32_t v = 0;
    if (VessaDecodeGetPropertyInteger(ref, code, &v) != 0 || v != 0x8010) return 99;
  }
  return code == s->stop_at ? 42 : 0;
}

// The stored-digest callback receives the Seen context too; it answers from a global.
std::vector<uint8_t> g_stored;
// An empty vector stands for having no stored digest and is answered with null. The pointer is
// good until g_stored is changed, so a test sets it before the evaluation and leaves it alone
// during the call.
const uint8_t* Stored(VessaImage*, void*) { return g_stored.empty() ? nullptr : g_stored.data(); }

TEST_F(VessaFixtures, StoredDigestSkipsChainSignatureAndCertificateChecks) {
  // The wrong-leaf manifest fails its signature, yet a stored digest equal to its manifest
  // digest makes it trusted without calling slots 2 to 4.
  std::vector<uint8_t> b = Read("wrong-leaf.der");
  VessaImage img{};
  ASSERT_EQ(VessaDecodeInitManifest(b.data(), b.size(), &img), 0);
  g_stored = Sha384(b.data(), b.size());
  VessaTestCrypto ctx(Read("root.der"));
  auto accept = [](uint32_t, VessaPropertyRef*, uint32_t, void*) { return 0; };
  const VessaDecodeTrustCallbacks trust = {accept, Stored};
  EXPECT_EQ(VessaDecodePerformTrustEvaluatationWithCallbacks(C("SYSB"), &img, &trust,
                                                             Sha384Callbacks(), &ctx),
            0);
  // The three counters must still be zero here, because the same context serves the second
  // evaluation. Its chain count of 1 below then belongs to that run alone.
  EXPECT_EQ(ctx.chain_calls, 0);
  EXPECT_EQ(ctx.signature_calls, 0);
  EXPECT_EQ(ctx.cert_property_calls, 0);

  g_stored[0] ^= 1;  // a different stored digest: the full evaluation runs and fails
  // The second run uses a newly decoded record, so nothing the first, successful run left in img
  // can affect the outcome.
  VessaImage img2{};
  ASSERT_EQ(VessaDecodeInitManifest(b.data(), b.size(), &img2), 0);
  EXPECT_EQ(VessaDecodePerformTrustEvaluatationWithCallbacks(C("SYSB"), &img2, &trust,
                                                             Sha384Callbacks(), &ctx),
            3);
  EXPECT_EQ(ctx.chain_calls, 1);
  // The vector is global and outlives this test, so it is emptied to keep the digest from reaching
  // a later one.
  g_stored.clear();
}

TEST_F(VessaFixtures, PropertyWalkSeesManifestThenObjectAndStopsOnAnswer) {
  std::vector<uint8_t> b = Read("image.der");
  VessaImage img{};
  ASSERT_EQ(VessaDecodeInit(b.data(), b.size(), &img), 0);
  VessaTestCrypto ctx(Read("root.der"));
  // The property walk gets the Seen record through the same context slot as the crypto
  // callbacks, so it runs separately after a successful evaluation.
  auto accept = [](uint32_t, VessaPropertyRef*, uint32_t, void*) { return 0; };
  // Besides giving a verdict, the evaluation locates the manifest properties and chooses the SYSB
  // object. The two walks below depend on both.
  ASSERT_EQ(VessaDecodePerformTrustEvaluatation(C("SYSB"), &img, accept, Sha384Callbacks(), &ctx),
            0);
  EXPECT_TRUE(img.payloadDigestValid);
  // The payload digest covers the whole encoding of the payload, with its type, version and other
  // fields, and not just the 1024 data bytes.
  EXPECT_EQ(std::vector<uint8_t>(img.payloadDigest, img.payloadDigest + 48),
            Sha384(img.payloadEncoding.data, img.payloadEncoding.length));
  Seen seen;
  ASSERT_EQ(VessaDecodeEvaluateManifestProperties(&img, Record, &seen), 0);
  ASSERT_EQ(VessaDecodeEvaluateObjectProperties(&img, Record, &seen), 0);
  // Properties come in the order they have in the file, not sorted by code. The second number is
  // the section, 0 for the manifest and 1 for the object.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {C("CHIP"), 0}, {C("ECID"), 0}, {C("PROD"), 0}, {C("BMHS"), 0},
      {C("SRVN"), 0}, {C("DGST"), 1}, {C("EPRO"), 1}};
  EXPECT_EQ(seen.codes, want);
  Seen stop;
  stop.stop_at = C("PROD");
  EXPECT_EQ(VessaDecodeEvaluateManifestProperties(&img, Record, &stop), 42);
  // The walk visits CHIP, ECID and PROD, then returns the callback's 42 unchanged, so BMHS and
  // SRVN are not seen.
  EXPECT_EQ(stop.codes.size(), 3u);
}

TEST_F(VessaFixtures, DigestCopiesCheckLengthsAndTheDigestFunction) {
  std::vector<uint8_t> b = Read("image.der");
  VessaImage img{};
  ASSERT_EQ(VessaDecodeInit(b.data(), b.size(), &img), 0);
  uint8_t out[64];
  // One byte more than the 48-byte digest is refused. The local buffer has 64 bytes, so the limit
  // comes from the digest and not from the space behind out.
  EXPECT_EQ(VessaDecodeCopyPayloadDigest(&img, out, 49, Sha384Callbacks()), kDEROverflow);
  ASSERT_EQ(VessaDecodeCopyPayloadDigest(&img, out, 48, Sha384Callbacks()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 48),
            Sha384(img.payloadEncoding.data, img.payloadEncoding.length));
  ASSERT_EQ(VessaDecodeCopyManifestDigest(&img, out, 48, Sha384Callbacks()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 48),
            Sha384(img.manifestEncoding.data, img.manifestEncoding.length));

  // The SHA-1 form refuses a length of 48 although the buffer has room for it, and accepts 20, the
  // length of its digest.
  EXPECT_EQ(VessaDecodeCopyPayloadHashWithCallback(&img, vessa_testing::Sha1Digest, out, 48),
            kDERParameterError);
  EXPECT_EQ(VessaDecodeCopyPayloadHashWithCallback(&img, vessa_testing::Sha1Digest, out, 20), 0);
  uint8_t sha1[20];
  vessa_testing::Sha1Digest(img.payloadEncoding.data, img.payloadEncoding.length, sha1);
  EXPECT_EQ(memcmp(out, sha1, 20), 0);
  // A failing digest function is reported, not replaced by an unfilled digest.
  auto failing = [](const void*, size_t, void*) { return 1; };
  EXPECT_NE(VessaDecodeCopyPayloadHashWithCallback(&img, failing, out, 20), 0);
  EXPECT_NE(VessaDecodeCopyManifestHashWithCallback(&img, failing, out, 20), 0);

  // A zeroed record has neither payload nor manifest. Both copies must report that, not return the
  // digest of zero bytes, which would look like a real result.
  VessaImage empty{};
  EXPECT_EQ(VessaDecodeCopyPayloadDigest(&empty, out, 48, Sha384Callbacks()), kDEREndOfSequence);
  EXPECT_EQ(VessaDecodeCopyManifestHashWithCallback(&empty, vessa_testing::Sha1Digest, out, 20),
            kDEREndOfSequence);
}

TEST_F(VessaFixtures, OlderEvaluationChecksItsDigestFunction) {
  std::vector<uint8_t> b = Read("manifest.der");
  VessaImage img{};
  ASSERT_EQ(VessaDecodeInitManifest(b.data(), b.size(), &img), 0);
  auto accept = [](uint32_t, VessaPropertyRef*, uint32_t, void*) { return 0; };
  // Accepts whatever it is given and hands back no certificate properties, and the certificate
  // check below accepts as well. That leaves the digest function as the one thing that differs
  // between the two evaluations.
  auto verify = [](const void*, size_t, const void*, size_t, const void*, size_t, void** props,
                   size_t* len, void*) {
    *props = nullptr;
    *len = 0;
    return 0;
  };
  auto no_cert_check = [](VessaImage*, void*) { return 0; };
  auto failing = [](const void*, size_t, void*) { return 1; };
  EXPECT_NE(VessaDecodeEvaluateTrustWithCallbacks(C("SYSB"), &img, accept, verify, no_cert_check,
                                                  failing, nullptr),
            0);
  // Runs on the record that the failed evaluation used, so a failure must not leave behind a state
  // that spoils the next attempt.
  EXPECT_EQ(VessaDecodeEvaluateTrustWithCallbacks(C("SYSB"), &img, accept, verify, no_cert_check,
                                                  vessa_testing::Sha1Digest, nullptr),
            0);
  uint8_t sha1[20];
  vessa_testing::Sha1Digest(b.data(), b.size(), sha1);
  EXPECT_TRUE(img.manifestDigestValid);
  // The digest field has room for 48 bytes, of which a SHA-1 evaluation fills the first 20, so
  // just those are compared.
  EXPECT_EQ(memcmp(img.manifestDigest, sha1, 20), 0);
}

TEST_F(VessaFixtures, PayloadAloneDecodesWithoutItsEncoding) {
  std::vector<uint8_t> b = Read("image.der");
  VessaImage img{};
  ASSERT_EQ(VessaDecodeInit(b.data(), b.size(), &img), 0);
  // Copying the payload into a vector of its own shows that it decodes without the container
  // around it.
  std::vector<uint8_t> payload(img.payloadEncoding.data,
                               img.payloadEncoding.data + img.payloadEncoding.length);
  VessaImage p{};
  memset(&p, 0x5A, sizeof p);  // the record is cleared first
  ASSERT_EQ(VessaDecodeInitPayload(payload.data(), payload.size(), &p), 0);
  EXPECT_EQ(p.payloadEncoding.data, nullptr);
  EXPECT_FALSE(p.payloadDigestValid);
  uint32_t type = 0;
  EXPECT_EQ(VessaDecodeGetPayloadType(&p, &type), 0);
  EXPECT_EQ(type, C("SYSB"));
  bool yes = true;
  EXPECT_EQ(VessaDecodeManifestExists(&p, &yes), 0);
  EXPECT_FALSE(yes);
  // Growing the vector may move its storage, which would leave the pointers in p dangling. The
  // record is decoded again before it is read.
  payload.push_back(0);  // a trailing byte after the payload SEQUENCE
  EXPECT_EQ(VessaDecodeInitPayload(payload.data(), payload.size(), &p), 0)
      << "the payload alone is read by its own length";
}

TEST(VessaTagCompare, TableOfCodeStrings) {
  struct Case {
    std::vector<uint8_t> bytes;
    int want;
  };
  // Equal lengths compare by bytes: B is above A and gives 1, while @ (0x40) is just below A
  // (0x41) and gives -1. A shorter string ranks lower and a longer one higher, even when the
  // shared bytes agree. The last two rows give -2: as DER integers, a first byte of 0x80 would be
  // negative, and 00 before 0x10 would be needless padding.
  const Case cases[] = {
      {{'V', 'S', 'S', 'A'}, 0},    {{'V', 'S', 'S', 'B'}, 1},      {{'V', 'S', 'S', '@'}, -1},
      {{'V', 'S', 'S'}, -1},        {{'V', 'S', 'S', 'A', 'X'}, 1}, {{0x80, 'S', 'S', 'A'}, -2},
      {{0x00, 0x10, 'S', 'A'}, -2},
  };
  for (const auto& c : cases) {
    // A DERItem holds a non-const pointer and the table is const, so the bytes are copied first.
    std::vector<uint8_t> b = c.bytes;
    DERItem i = {b.data(), static_cast<DERSize>(b.size())};
    EXPECT_EQ(DERVessaDecodeTagCompare(&i, C("VSSA")), c.want);
  }
}

}  // namespace
