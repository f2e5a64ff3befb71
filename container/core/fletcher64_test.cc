/*
 * Checks the Fletcher-64 code against two independent computations: a sequential C++ loop for
 * varied lengths, offsets and initial values, and a Python script run as a child process for whole
 * objects. Other tests pin down known results, detection of single flipped bits, the log text of a
 * mismatch and the tolerant mode. An object is a byte vector whose first 8 bytes take the check
 * words computed over the rest. The tolerance flag is process-wide, so a test that turns it on
 * must turn it off again.
 */
#include "container/core/fletcher64.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "container/core/fletcher64_internal.h"
#include "container/layout/obj_phys.h"

namespace {

// The defining sequential form, for comparison.
uint64_t reference_fletcher(const uint8_t* p, size_t len, uint64_t init) {
  size_t words = len / 4;
  if (!words) return init;
  uint64_t s1 = init & 0xffffffff, s2 = init >> 32;
  for (size_t i = 0; i < words;) {
    // Reducing every 1024 words keeps the sums within 64 bits: with both below 2^32 at the start,
    // s2 grows by about 2^51 at most in one block.
    size_t end = std::min(words, i + 1024);
    for (; i < end; i++) {
      uint32_t w;
      memcpy(&w, p + 4 * i, 4);
      s1 += w;
      s2 += s1;
    }
    s1 %= 0xffffffff;
    s2 %= 0xffffffff;
  }
  return (s2 << 32) | s1;
}

std::vector<uint8_t> random_object(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = (uint8_t)rng();
  return v;
}

// Independent oracle: Python computes the stored check words of each file from the formula.
const char* kPythonOracle = R"PY(
import struct, sys
M = 0xffffffff
for path in sys.argv[1:]:
    data = open(path, 'rb').read()[8:]
    n = len(data) // 4
    words = struct.unpack('<%dI' % n, data[:4 * n])
    s1 = s2 = 0
    for w in words:
        s1 += w
        s2 += s1
    s1 %= M
    s2 %= M
    c1 = M - ((s1 + s2) % M)
    c2 = M - ((s1 + c1) % M)
    print('%016x' % ((c2 << 32) | c1))
)PY";

TEST(Fletcher64, MatchesPythonOracleOnObjectSizes) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  char dir[] = "/tmp/fletcherXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const size_t sizes[] = {4096, 16384, 65536, 4096};
  std::vector<std::vector<uint8_t>> objs;
  std::string args;
  for (size_t i = 0; i < 4; i++) {
    // The last object is all zeros. In the 16384-byte one, bytes 8 to 8007 become 2000 words of
    // 0xffffffff and the rest stays random.
    objs.push_back(i == 3 ? std::vector<uint8_t>(4096, 0) : random_object(sizes[i], 11 + i));
    // Objects full of 0xff words stress the modulus (0xffffffff is congruent to 0).
    if (i == 1) memset(objs[i].data() + 8, 0xff, 8000);
    std::string path = std::string(dir) + "/o" + std::to_string(i);
    // The files are written before the check words are set. The script drops the first 8 bytes, so
    // their content does not matter.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(objs[i].data(), 1, objs[i].size(), f);
    fclose(f);
    args += " " + path;
  }
  std::string script = std::string(dir) + "/oracle.py";
  FILE* s = fopen(script.c_str(), "w");
  fputs(kPythonOracle, s);
  fclose(s);
  // The script prints one line per path in argument order, so line i belongs to object i.
  FILE* p = popen(("/usr/bin/python3 " + script + args).c_str(), "r");
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < objs.size(); i++) {
    unsigned long long want = 0;
    ASSERT_EQ(fscanf(p, "%llx", &want), 1);
    auto& o = objs[i];
    obj_checksum_set_phys(o.data(), o.data() + 8, o.size() - 8, 0);
    uint64_t got;
    memcpy(&got, o.data(), 8);
    EXPECT_EQ(got, want) << "object " << i << " of " << o.size() << " bytes";
    EXPECT_EQ(fletcher64_verify(o.data(), o.data() + 8, o.size() - 8, 0), 0u);
    EXPECT_EQ(obj_checksum_verify_phys(o.data(), (uint32_t)o.size()), 0);
  }
  EXPECT_EQ(pclose(p), 0);
  std::string cleanup = std::string("rm -rf ") + dir;
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// With M = 2^32 - 1 and both sums 0, c1 = M - 0 = M and c2 = M - (M mod M) = M. Check words lie in
// 1 to M, so a remainder of 0 is stored as all ones.
TEST(Fletcher64, AllZeroObjectGivesAllOnesCheckWords) {
  std::vector<uint8_t> o(4096, 0);
  obj_checksum_set_phys(o.data(), o.data() + 8, o.size() - 8, 0);
  uint32_t c1, c2;
  memcpy(&c1, o.data(), 4);
  memcpy(&c2, o.data() + 4, 4);
  EXPECT_EQ(c1, 0xffffffffu);
  EXPECT_EQ(c2, 0xffffffffu);
  EXPECT_EQ(obj_checksum_verify_phys(o.data(), 4096), 0);
}

TEST(Fletcher64, AgreesWithSequentialFormOnAnyLengthAndInit) {
  std::mt19937_64 rng(5);
  // Only whole words are read: length 69999 at offset 3 touches 17499 words, 69996 bytes, and so
  // ends inside the 70000-byte buffer.
  auto buf = random_object(70000, 3);
  // Lengths around the block and lane boundaries, odd trailing bytes, unaligned starts.
  const size_t lens[] = {0,    1,    3,    4,    7,    28,    32,    36,
                         4088, 4095, 4096, 4100, 8192, 65528, 65536, 69999};
  // 65536 bytes are 2048 chunks of 8 words, exactly one full run. 69999 bytes need a second run of
  // 139 chunks and then 3 single words.
  for (size_t len : lens) {
    for (size_t off : {0, 1, 3}) {
      uint64_t init = rng();
      if (len == 4) init = 0xffffffffffffffffull;  // both halves congruent to 0
      uint64_t want = reference_fletcher(buf.data() + off, len, init);
      EXPECT_EQ(fletcher64(buf.data() + off, len, init), want) << len << " at +" << off;
      EXPECT_EQ(fletcher64_portable(buf.data() + off, len, init), want) << len << " at +" << off;
    }
  }
  // With no whole word the initial value comes back unchanged.
  EXPECT_EQ(fletcher64(buf.data(), 3, 0x123456789abcdefull), 0x123456789abcdefull);
}

// A full run of 2048 chunks with the largest word value takes the lane sums to their peak, so an
// overflow before reduction would show here as a nonzero result.
TEST(Fletcher64, AllOnesWordsStayCongruent) {
  std::vector<uint8_t> ones(65536, 0xff);
  EXPECT_EQ(fletcher64(ones.data(), ones.size(), 0), reference_fletcher(ones.data(), 65536, 0));
  EXPECT_EQ(fletcher64(ones.data(), ones.size(), 0), 0u);
  EXPECT_EQ(fletcher64_portable(ones.data(), ones.size(), 0), 0u);
}

TEST(Fletcher64, EveryBitFlipIsDetected) {
  for (size_t size : {4096u, 16384u}) {
    auto o = random_object(size, 77);
    obj_checksum_set_phys(o.data(), o.data() + 8, size - 8, 0);
    ASSERT_EQ(obj_checksum_verify_phys(o.data(), (uint32_t)size), 0);
    testing::internal::CaptureStderr();
    int tried = 0, failures = 0;
    // The small object has all its 32768 bits flipped, check words included. For the large one a
    // step of 97, which shares no factor with 32, still reaches every bit position within a word.
    const size_t step = size == 4096 ? 1 : 97;
    for (size_t bit = 0; bit < size * 8; bit += step) {
      o[bit / 8] ^= (uint8_t)(1u << (bit % 8));
      tried++;
      failures += obj_checksum_verify_phys(o.data(), (uint32_t)size) == 92;
      // Flipping the same bit again restores the object, so each round tests a single error.
      o[bit / 8] ^= (uint8_t)(1u << (bit % 8));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures, tried);
  }
}

TEST(Fletcher64, MismatchLogsHeaderFields) {
  std::vector<uint8_t> o(4096, 0);
  obj_phys h{};
  h.o_cksum = 0x1122334455667788ull;
  h.o_oid = 0x404;
  h.o_type = 0x40000002;
  h.o_subtype = 0xb;
  memcpy(o.data(), &h, sizeof h);
  testing::internal::CaptureStderr();
  EXPECT_EQ(obj_checksum_verify_phys(o.data(), 4096), 92);
  std::string log = testing::internal::GetCapturedStderr();
  // The logged line starts with the function name, a colon, a number and ": ". The number is only
  // required to be positive, while the message after it must match exactly.
  const std::string prefix = "obj_checksum_verify_phys:";
  ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
  size_t colon = log.find(": ", prefix.size());
  ASSERT_NE(colon, std::string::npos);
  EXPECT_GT(atoi(log.c_str() + prefix.size()), 0);
  EXPECT_EQ(log.substr(colon + 2),
            "failed: cksum 0x1122334455667788, oid 0x404, type 0x40000002/0xb, size 4096\n");
}

// A tolerant reader still hears of a mismatch (the same log line) but gets the object;
// switching tolerance off gives 92 again.
TEST(Fletcher64, TolerantReaderLogsTheMismatchAndUsesTheObject) {
  std::vector<uint8_t> o(4096, 0);
  obj_checksum_set_phys(o.data(), o.data() + 8, o.size() - 8, 0);
  o[100] ^= 1;
  ASSERT_EQ(obj_checksum_tolerant(), 0);  // off unless a program asks for it
  // The order matters: ending with 0 leaves tolerance off for tests that expect 92.
  for (int on : {1, 0}) {
    obj_checksum_set_tolerant(on);
    testing::internal::CaptureStderr();
    EXPECT_EQ(obj_checksum_verify_phys(o.data(), 4096), on ? 0 : 92) << on;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("failed: cksum 0x"), std::string::npos) << on << log;
  }
  EXPECT_EQ(obj_checksum_tolerant(), 0);
}

}  // namespace
