/*
 * Checks the one-shot digest calls and the incremental context against known answers, against each
 * other and on an unknown kind. The incremental test follows the context through init, many
 * updates and final, then expects a further update to fail.
 */
#include "platform/digest/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const uint8_t* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  // The high four bits come first, so byte 0xa9 gives "a9".
  for (size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

// Known answers of FIPS 180-4 (the "abc" and empty-message examples).
TEST(Digest, KnownAnswers) {
  uint8_t d[32];
  ASSERT_EQ(orv_sha1("abc", 3, d), 0);
  EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(orv_sha1(nullptr, 0, d), 0);
  EXPECT_EQ(hex(d, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  ASSERT_EQ(orv_sha256("abc", 3, d), 0);
  EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, IncrementalEqualsOneShot) {
  std::string msg(100000, 'x');
  // The shifted term changes every 512 bytes, so the message does not simply repeat with a period
  // of 256.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7 + (i >> 9));
  for (orv_digest_kind kind : {ORV_DIGEST_SHA1, ORV_DIGEST_SHA256}) {
    uint8_t a[32], b[32];
    orv_digest_ctx c;
    ASSERT_EQ(orv_digest_init(&c, kind), 0);
    // 777 is not a multiple of the 64-byte hash block, so pieces straddle blocks; the last piece
    // has 100000 - 128 * 777 = 544 bytes.
    for (size_t off = 0; off < msg.size(); off += 777)
      ASSERT_EQ(orv_digest_update(&c, msg.data() + off, std::min<size_t>(777, msg.size() - off)),
                0);
    ASSERT_EQ(orv_digest_update(&c, nullptr, 0), 0);
    ASSERT_EQ(orv_digest_final(&c, a), 0);
    if (kind == ORV_DIGEST_SHA1)
      orv_sha1(msg.data(), msg.size(), b);
    else
      orv_sha256(msg.data(), msg.size(), b);
    EXPECT_EQ(hex(a, orv_digest_length(kind)), hex(b, orv_digest_length(kind)));
    // Used up: the context needs a new init.
    EXPECT_EQ(orv_digest_update(&c, "a", 1), -1);
  }
}

TEST(Digest, UnknownKindFails) {
  orv_digest_ctx c;
  EXPECT_EQ(orv_digest_init(&c, static_cast<orv_digest_kind>(9)), -1);
  orv_digest_free(&c);
  EXPECT_EQ(orv_digest_length(static_cast<orv_digest_kind>(9)), 0u);
}

}  // namespace
