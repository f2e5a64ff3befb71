// The arithmetic of the test layout: effective sizes, the shrunk customer size N, the
// remainder r, the minimums.
#include "imaging/restore/verbs/layout.h"

#include <gtest/gtest.h>

#include "platform/plist/yk_ref.h"

namespace orv::blockcast {
namespace {

// Feeds a table of partition sizes through EffectiveTestSizes and then ComputeTestLayout, so the
// raised sizes of the first become the input of the second, and checks that the parts add up to
// the whole. Rows with a zero recovery have it cleared between the two calls. The second test
// builds attach results as in-memory property lists and hands them to CopyAttachedDeviceEntry. No
// disk is touched.
TEST(TestLayout, EffectiveSizesAndShrunkCustomer) {
  const uint64_t G = 2097152;  // 1 GiB in sectors
  struct Row {
    const char* what;
    uint64_t size, test, retest, recovery;
    int result;
    uint64_t n, eff_test, eff_retest, eff_recovery;
  } rows[] = {
      {"defaults, aligned", 8 * G, kNotGiven, kNotGiven, kNotGiven, 0, 5 * G, G, G, G},
      {"defaults, remainder to recovery", 8 * G + 5, kNotGiven, kNotGiven, kNotGiven, 0, 5 * G, G,
       G, G + 5},
      {"no recovery: remainder to retest", 8 * G + 3, kNotGiven, kNotGiven, 0, 0, 0, 0, 0, 0},
      {"small test raised to 1 GiB", 8 * G, 4096, kNotGiven, kNotGiven, 0, 5 * G, G, G, G},
      {"tiny retest raised to 8 sectors", 8 * G, kNotGiven, 4, kNotGiven, 0, 6 * G - 8, G, 8, G},
      {"small recovery raised to 1 GiB", 8 * G, kNotGiven, kNotGiven, 100, 0, 5 * G, G, G, G},
      {"customer one sector under 5 GiB", 0xA00000 - 1, kNotGiven, kNotGiven, kNotGiven, -5344, 0,
       0, 0, 0},
      {"N under 3 GiB", 0xA00000, kNotGiven, kNotGiven, kNotGiven, -5344, 0, 0, 0, 0},
      {"N exactly 3 GiB", 6 * G, kNotGiven, kNotGiven, kNotGiven, 0, 3 * G, G, G, G},
      {"sizes beyond the partition", 6 * G, 8 * G, kNotGiven, kNotGiven, -5344, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TestPartitionLayout l = EffectiveTestSizes(r.test, r.retest, r.recovery);
    if (r.recovery == 0) {
      // Recovery 0 stays 0 only when the caller asks for none after the effective sizes.
      l.recovery = 0;
    }
    uint64_t n = 0;
    int rc = ComputeTestLayout(r.size, &l, &n);
    EXPECT_EQ(rc, r.result);
    // ComputeTestLayout fills n only on success, so the zeros in the last columns of a failing row
    // are never compared.
    if (rc != 0) continue;
    EXPECT_EQ(n % 8, 0u);
    // The four parts tile the partition without a gap: for 8 * G + 5 they are 5 * G, G, G and G +
    // 5.
    EXPECT_EQ(n + l.test + l.retest + l.recovery, r.size);
    // The row without a recovery keeps zeros in its expected columns, so its sizes are derived
    // here: 8 * G + 3 less two partitions of G leaves 6 * G + 3, n becomes 6 * G and the 3 odd
    // sectors go to the retest.
    if (r.recovery == 0) {
      EXPECT_EQ(l.retest, G + r.size % 8);
      continue;
    }
    EXPECT_EQ(n, r.n);
    EXPECT_EQ(l.test, r.eff_test);
    EXPECT_EQ(l.retest, r.eff_retest);
    EXPECT_EQ(l.recovery, r.eff_recovery);
  }
}

// The attach result names exactly one device entry, or it is refused.
TEST(AttachResult, OneDeviceEntryOrRefused) {
  auto dict = [] {
    return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  };
  auto entity = [&](const char* dev) {
    auto e = dict();
    if (dev) YkDictionarySetValue(e.get(), yk::str("dev-entry").get(), yk::str(dev).get());
    return e;
  };
  auto result = [&](std::vector<yk::Ref<YkMutableDictionaryRef>> ents) {
    auto arr = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    for (auto& e : ents) YkArrayAppendValue(arr.get(), e.get());
    auto d = dict();
    YkDictionarySetValue(d.get(), yk::str("system-entities").get(), arr.get());
    return d;
  };
  std::string name;
  EXPECT_EQ(CopyAttachedDeviceEntry(result({entity("/dev/disk7")}).get(), &name), 0);
  EXPECT_EQ(name, "/dev/disk7");
  // A name of 100 characters is accepted but cut to 63, which leaves room for the terminator in a
  // 64-byte buffer.
  std::string long_name(100, 'x');
  EXPECT_EQ(CopyAttachedDeviceEntry(result({entity(long_name.c_str())}).get(), &name), 0);
  EXPECT_EQ(name.size(), 63u);
  EXPECT_EQ(CopyAttachedDeviceEntry(result({}).get(), &name), 22);
  EXPECT_EQ(CopyAttachedDeviceEntry(result({entity("a"), entity("b")}).get(), &name), 22);
  // An entity without a "dev-entry" key is refused even though the array has the right length.
  EXPECT_EQ(CopyAttachedDeviceEntry(result({entity(nullptr)}).get(), &name), 22);
  EXPECT_EQ(CopyAttachedDeviceEntry(dict().get(), &name), 22);
  EXPECT_EQ(CopyAttachedDeviceEntry(nullptr, &name), 22);
}

}  // namespace
}  // namespace orv::blockcast
