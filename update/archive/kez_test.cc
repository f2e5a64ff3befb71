// KEZ codec: encodings of single fields and headers, decoding faults and limits.
#include "update/archive/kez.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Starting from zeros leaves sizes, digests and paths empty, so a test sets just the presence bits
// and members it needs.
KEZHeader typOnly(char t) {
  KEZHeader h;
  memset(&h, 0, sizeof h);
  h.fields = KEZ_FIELD_TYP;
  h.type = static_cast<uint32_t>(t);
  return h;
}

TEST(Kez, TypOnlyHeaderIsElevenBytes) {
  KEZHeader h = typOnly('F');
  uint8_t out[64];
  ASSERT_EQ(kez_encodeHeader(out, sizeof out, &h, nullptr, 0), 11);
  // Six bytes of magic and size come first, then TYP with three key letters, storage '1' and one
  // value byte: 6 + 5 = 11, which the size bytes 11, 0 repeat.
  const uint8_t want[] = {'K', 'E', 'Z', '1', 11, 0, 'T', 'Y', 'P', '1', 'F'};
  EXPECT_EQ(0, memcmp(out, want, 11));
}

// The values sit on both sides of each point where the encoder must pick wider storage. A length
// is 4 bytes of key and storage plus the width, so 65536 gives 4 + 4 = 8. Blob sizes start at two
// bytes, which is why 255 takes 6 bytes as a blob but 5 as an integer.
TEST(Kez, IntegerAndBlobWidths) {
  struct Case {
    uint64_t v;
    int uintLen, blobLen;
    char us, bs;
  } cases[] = {{0, 5, 6, '1', 'A'},           {255, 5, 6, '1', 'A'},
               {256, 6, 6, '2', 'A'},         {65535, 6, 6, '2', 'A'},
               {65536, 8, 8, '4', 'B'},       {0xFFFFFFFFull, 8, 8, '4', 'B'},
               {1ull << 32, 12, 12, '8', 'C'}};
  for (const Case& c : cases) {
    uint8_t out[16];
    EXPECT_EQ(kez_encodeKeyValue_uint(out, sizeof out, "abc", c.v), c.uintLen) << c.v;
    EXPECT_EQ(out[3], c.us);
    // The key goes in as "abc", so this also pins the folding to upper case.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
    EXPECT_EQ(kez_encodeKeyValue_blob(out, sizeof out, "DAT", c.v), c.blobLen) << c.v;
    EXPECT_EQ(out[3], c.bs);
    KEZHeaderField f;
    ASSERT_EQ(kez_decodeHeaderField(&f, out, static_cast<size_t>(c.blobLen)), c.blobLen);
    EXPECT_EQ(f.type, KEZ_VALUE_BLOB);
    EXPECT_EQ(f.value.u, c.v);
    // One byte short fails and writes nothing.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(kez_encodeKeyValue_uint(out, static_cast<size_t>(c.uintLen - 1), "abc", c.v), -1);
    EXPECT_EQ(out[0], 0xEE);
  }
}

TEST(Kez, Times) {
  uint8_t out[32];
  // Zero nanoseconds select the short form, 4 + 8 = 12 bytes; a single nanosecond selects the long
  // one, 4 + 8 + 4 = 16.
  EXPECT_EQ(kez_encodeKeyValue_timespec(out, sizeof out, "MTM", {5, 0}), 12);
  EXPECT_EQ(out[3], 'S');
  EXPECT_EQ(kez_encodeKeyValue_timespec(out, sizeof out, "MTM", {5, 1}), 16);
  EXPECT_EQ(out[3], 'T');
  KEZHeaderField f;
  ASSERT_EQ(kez_decodeHeaderField(&f, out, 16), 16);
  EXPECT_EQ(f.value.ts.tv_sec, 5u);
  EXPECT_EQ(f.value.ts.tv_nsec, 1u);
  // A full second of nanoseconds is refused, not carried into tv_sec.
  EXPECT_EQ(kez_encodeKeyValue_timespec(out, sizeof out, "MTM", {5, 1000000000}), -1);
}

TEST(Kez, FullHeaderRoundTripWithExtras) {
  KEZHeader h = typOnly('F');
  h.fields |= KEZ_FIELD_UID | KEZ_FIELD_GID | KEZ_FIELD_MOD | KEZ_FIELD_MTM | KEZ_FIELD_DAT |
              KEZ_FIELD_XAT | KEZ_FIELD_PAT | KEZ_FIELD_CKS | KEZ_FIELD_SH2 | KEZ_FIELD_INO;
  // The numbers need different widths: 70000 is past 16 bits and takes four bytes, gid 3 takes
  // one, and the inode 1 << 40 takes eight.
  h.uid = 70000;
  h.gid = 3;
  h.mode = 04755;
  h.mtime = {1700000000, 123456789};
  h.dat_size = 100;
  h.xat_size = 20;
  h.ino = 1ull << 40;
  h.cksum = 0xDEADBEEF;
  for (int i = 0; i < 32; ++i) h.sha256[i] = static_cast<uint8_t>(i);
  strcpy(h.path, "a/b/c");
  KEZHeaderField ex[2];
  memset(ex, 0, sizeof ex);
  memcpy(ex[0].key, "YOP", 4);
  ex[0].type = KEZ_VALUE_BLOB;
  ex[0].value.u = 7;
  memcpy(ex[1].key, "ZZZ", 4);
  ex[1].type = KEZ_VALUE_MARKER;
  uint8_t out[1024];
  const int n = kez_encodeHeader(out, sizeof out, &h, ex, 2);
  ASSERT_GT(n, 0);
  uint32_t count = 0;
  uint64_t payload = 0;
  EXPECT_EQ(kez_decodeHeaderInfo(out, static_cast<size_t>(n), &count, &payload), n);
  EXPECT_EQ(count, 2u);
  // The two standard blobs and the YOP extra add up, 100 + 20 + 7 = 127; the ZZZ marker has no
  // payload.
  EXPECT_EQ(payload, 127u);
  KEZHeader d;
  // One slot for two extras: the decoder must store the first, drop the second and still return
  // success.
  KEZHeaderField got[1];
  uint32_t gc = 0;
  ASSERT_EQ(kez_decodeHeader(&d, out, static_cast<size_t>(n), got, 1, &gc), n);
  EXPECT_EQ(gc, 2u);  // counted beyond the capacity
  EXPECT_STREQ(got[0].key, "YOP");
  // Extra fields leave no trace in the presence bits, so the masks match exactly.
  EXPECT_EQ(d.fields, h.fields);
  EXPECT_EQ(d.uid, 70000u);
  EXPECT_EQ(d.mode, 04755u);
  EXPECT_EQ(d.mtime.tv_nsec, 123456789u);
  EXPECT_EQ(d.ino, 1ull << 40);
  EXPECT_EQ(d.cksum, 0xDEADBEEFu);
  EXPECT_EQ(0, memcmp(d.sha256, h.sha256, 32));
  EXPECT_STREQ(d.path, "a/b/c");
}

TEST(Kez, DecodeFaults) {
  KEZHeader d;
  // Size 6: a valid empty header.
  const uint8_t empty[] = {'K', 'E', 'Z', '1', 6, 0};
  // The extras array and the count pointer may both be null when the caller wants neither.
  EXPECT_EQ(kez_decodeHeader(&d, empty, 6, nullptr, 0, nullptr), 6);
  EXPECT_EQ(d.fields, 0u);
  // Apart from the first two cases, the declared size equals the number of bytes given, so the
  // failure comes from the named fault and not from a length mismatch.
  struct Case {
    std::vector<uint8_t> bytes;
  } bad[] = {
      {{'K', 'E', 'Z', '1', 5, 0}},                             // size below 6
      {{'K', 'E', 'Z', '1', 20, 0, 'T', 'Y', 'P', '1', 'F'}},   // size above available
      {{'K', 'E', 'Z', '1', 11, 0, 'T', 'Y', 'P', '1', 'Q'}},   // bad entry type
      {{'K', 'E', 'Z', '1', 11, 0, 'T', 'Y', 'P', 'Z', 'F'}},   // bad storage
      {{'K', 'E', 'Z', '1', 10, 0, 'T', 'Y', 'P', '2'}},        // field past the end
      {{'K', 'E', 'Z', '1', 12, 0, 'P', 'A', 'T', 'A', 1, 0}},  // wrong type for PAT
      {{'K', 'E', 'Z', '2', 6, 0}},                             // magic
      {{'K', 'E', 'Z', '1', 9, 0, 'P', 'A', 'T'}},              // short field
  };
  for (const Case& c : bad)
    EXPECT_EQ(kez_decodeHeader(&d, c.bytes.data(), c.bytes.size(), nullptr, 0, nullptr), -1);
}

TEST(Kez, PathLimits) {
  std::vector<uint8_t> buf(2000);
  // The field takes 4 + 2 + len bytes. Both lengths encode, but the decoder accepts at most 1022
  // characters, so 1023 comes back as -1.
  for (size_t len : {size_t{1022}, size_t{1023}}) {
    std::string p(len, 'x');
    const int n = kez_encodeKeyValue_path(buf.data(), buf.size(), "PAT", p.c_str());
    ASSERT_EQ(n, static_cast<int>(6 + len));
    KEZHeaderField f;
    EXPECT_EQ(kez_decodeHeaderField(&f, buf.data(), static_cast<size_t>(n)), len == 1022 ? n : -1);
  }
  uint8_t small[8];
  // An empty path yields 0, meaning no field was written; callers must not take it for the -1 of a
  // failure.
  EXPECT_EQ(kez_encodeKeyValue_path(small, sizeof small, "PAT", ""), 0);
}

TEST(Kez, HeaderAbove65535Fails) {
  KEZHeader h = typOnly('F');
  KEZHeaderField ex[70];
  memset(ex, 0, sizeof ex);
  for (auto& e : ex) {
    memcpy(e.key, "XPA", 4);
    e.type = KEZ_VALUE_PATH;
    // The earlier memset supplies the terminating NUL after the 1000 characters.
    memset(e.value.path, 'p', 1000);
  }
  std::vector<uint8_t> out(200000);
  // Each extra takes 6 + 1000 bytes, so 70 of them need 70420 and pass the 65535 limit, while 60
  // need 60360 and fit. The buffer is far larger than either, so capacity is not what fails. The
  // repeated key is accepted.
  EXPECT_EQ(kez_encodeHeader(out.data(), out.size(), &h, ex, 70), -1);
  EXPECT_GT(kez_encodeHeader(out.data(), out.size(), &h, ex, 60), 0);
}

}  // namespace
