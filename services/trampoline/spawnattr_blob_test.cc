/*
 * Checks the blob's bounds rules directly, then through plan_spawn, which turns a blob into a Plan
 * or a Failure. Most tests build a valid blob with BlobBuilder, change what they are about and
 * compare the resulting plan or error code. The identity test also depends on the user and group
 * database of the machine it runs on.
 */
#include "services/trampoline/spawnattr_blob.h"

#include <gtest/gtest.h>

#include "services/trampoline/blob_builder_test.h"
#include "services/trampoline/spawn_apply.h"

namespace orv::trampoline {
namespace {

using testing::BlobBuilder;

TEST(SpawnBlob, ShorterThanTheFixedPartIsRefused) {
  // One byte short of the 148 of the fixed part. The byte added below makes the blob just long
  // enough, with an empty data area in which even offset 0 is already past the end.
  std::vector<uint8_t> b(147, 0);
  SpawnBlob blob;
  EXPECT_FALSE(blob.assign(b.data(), b.size()));
  b.push_back(0);
  EXPECT_TRUE(blob.assign(b.data(), b.size()));
  EXPECT_EQ(blob.data_length(), 0u);
  EXPECT_EQ(blob.string_at(0), nullptr);
}

TEST(SpawnBlob, UnpackStringStaysInsideTheData) {
  BlobBuilder bb;
  uint32_t a = bb.str("abc");
  uint32_t b = bb.str("de");
  // Added last so that the data area ends without a NUL; a search for the terminator that ignored
  // the length would run off the buffer.
  uint32_t tail = bb.raw("xyz", 3);  // no terminator
  const void* p = bb.bytes().data();
  size_t len = bb.bytes().size() - SpawnBlob::kFixedSize;
  EXPECT_STREQ(_relq_spawnattr_unpack_string(p, len, a), "abc");
  EXPECT_EQ(_relq_spawnattr_unpack_string(p, len, tail), nullptr);
  // The first offset past the data, and then the largest possible one, which must not wrap round
  // when added to a pointer.
  EXPECT_EQ(_relq_spawnattr_unpack_string(p, len, uint32_t(len)), nullptr);
  EXPECT_EQ(_relq_spawnattr_unpack_string(p, len, 0xFFFFFFFFu), nullptr);
  // A string that fits only when the data length is believed too long is still refused.
  EXPECT_EQ(_relq_spawnattr_unpack_string(p, a + 2, a), nullptr);

  const char* out[3] = {};
  // The second string is found from the length of the first, so this also shows that the step
  // skips the terminator.
  EXPECT_STREQ(_relq_spawnattr_unpack_strings(p, len, a, out, 2), "abc");
  EXPECT_STREQ(out[1], "de");
  EXPECT_EQ(_relq_spawnattr_unpack_strings(p, len, a, out, 3), nullptr);  // runs into xyz
  // Starts at "de", which is fine by itself; the second string asked for is the unterminated one.
  EXPECT_EQ(_relq_spawnattr_unpack_strings(p, len, b, out, 2), nullptr);
  EXPECT_EQ(_relq_spawnattr_unpack_strings(p, len, uint32_t(len) + 1, out, 0), nullptr);
}

// Every malformed field is error 22 before anything is read past the data or reserved.
TEST(SpawnBlob, BadOffsetsAndCountsAreError22) {
  // Each mutation is applied to a blob that already names a program, so the error comes from the
  // field it changes. The lambdas capture nothing, which lets them convert to plain function
  // pointers.
  struct Case {
    const char* name;
    void (*mutate)(BlobBuilder&);
  };
  // The two overflow cases use counts whose byte size wraps to 4 in 32 bits: 0x40000001 * 4 and
  // 0x0CCCCCCD * 20 are both 0x100000004. A check that multiplied in 32 bits would let them
  // through.
  const Case cases[] = {
      {"program past the data", [](BlobBuilder& b) { b.u32(SpawnBlob::kPathOff, 100000); }},
      {"program offset -1", [](BlobBuilder& b) { b.u32(SpawnBlob::kPathOff, 0xFFFFFFFF); }},
      {"program unterminated",
       [](BlobBuilder& b) { b.u32(SpawnBlob::kPathOff, b.raw("/bin/true", 9)); }},
      {"argument count huge", [](BlobBuilder& b) { b.u32(SpawnBlob::kArgCount, 0xFFFFFFFF); }},
      {"arguments past the data",
       [](BlobBuilder& b) { b.u32(SpawnBlob::kArgCount, 1).u32(SpawnBlob::kArgOff, 5000); }},
      {"environment count past the strings",
       [](BlobBuilder& b) { b.env({"A=1"}).u32(SpawnBlob::kEnvCount, 40); }},
      {"cpu types count x 4 overflows",
       [](BlobBuilder& b) { b.u32(SpawnBlob::kCpuCount, 0x40000001).u32(SpawnBlob::kCpuOff, 1); }},
      {"cpu types past the data",
       [](BlobBuilder& b) { b.u32(SpawnBlob::kCpuCount, 1).u32(SpawnBlob::kCpuOff, 0xFFFFFFFE); }},
      {"rlimit count x 20 overflows",
       [](BlobBuilder& b) { b.u32(SpawnBlob::kRlimitCount, 0x0CCCCCCD); }},
      {"rlimit record cut short",
       [](BlobBuilder& b) {
         b.rlimit(8, 64, 64);
         // Leaves 19 bytes between the offset and the end of the data, one fewer than a record
         // needs.
         b.u32(SpawnBlob::kRlimitOff, uint32_t(b.bytes().size() - SpawnBlob::kFixedSize - 19));
       }},
      {"special ports past the data",
       [](BlobBuilder& b) { b.u32(SpawnBlob::kPortCount, 0x40000000); }},
      {"special port without a descriptor",
       [](BlobBuilder& b) {
         // The array holds a single word and lies inside the data, so a bounds check alone would
         // accept it.
         uint32_t n = 5;
         b.u32(SpawnBlob::kPortOff, b.raw(&n, 4)).u32(SpawnBlob::kPortCount, 1);
       }},
      {"user name past the data", [](BlobBuilder& b) { b.u32(SpawnBlob::kUserOff, 99999); }},
      {"group name past the data", [](BlobBuilder& b) { b.u32(SpawnBlob::kGroupOff, 99999); }},
      {"directory past the data", [](BlobBuilder& b) { b.u32(SpawnBlob::kCwdOff, 99999); }},
      {"stdout past the data", [](BlobBuilder& b) { b.u32(SpawnBlob::kStdoutOff, 99999); }},
      {"sandbox profile past the data",
       [](BlobBuilder& b) { b.u32(SpawnBlob::kProfileOff, 99999); }},
      {"environment entry with an empty name", [](BlobBuilder& b) { b.env({"=x"}); }},
      {"environment entry without =", [](BlobBuilder& b) { b.env({"PATH"}); }},
  };
  for (const Case& c : cases) {
    BlobBuilder bb;
    // Must come before the mutation, since some cases replace the path offset set here.
    bb.program("/bin/true");
    c.mutate(bb);
    Plan plan;
    Failure f;
    // The blob only borrows its bytes, so the builder has to stay alive until plan_spawn has
    // returned.
    SpawnBlob blob = bb.blob();
    EXPECT_FALSE(plan_spawn(blob, {}, &plan, &f)) << c.name;
    EXPECT_EQ(f.code, 22) << c.name;
  }
}

TEST(SpawnPlan, EnvironmentKeepsTheFirstOfEachName) {
  BlobBuilder bb;
  // A appears twice and the later value is dropped. "C=" has an empty value, which is kept, unlike
  // the empty name refused in the cases above.
  bb.program("/bin/true").env({"A=1", "B=2", "A=3", "C="});
  Plan plan;
  Failure f;
  ASSERT_TRUE(plan_spawn(bb.blob(), {}, &plan, &f)) << f.code;
  EXPECT_EQ(plan.env, (std::vector<std::string>{"A=1", "B=2", "C=", "RELQ_FLAGS=0x1"}));
  EXPECT_EQ(plan.args, std::vector<std::string>{"/bin/true"});  // no arguments: the path
}

// The expected numbers do not reuse the blob's bit positions. With no flags the value is 0x1;
// kFlagDirty, bit 5 of the blob, adds 0x8 to make 0x9, and kFlagDirtyDefaults adds 0x10 to make
// 0x19.
TEST(SpawnPlan, FlagsReachTheEnvironment) {
  struct Case {
    std::vector<unsigned> bits;
    const char* expect;
  };
  const Case cases[] = {
      {{}, "RELQ_FLAGS=0x1"},
      {{SpawnBlob::kFlagDirty}, "RELQ_FLAGS=0x9"},
      {{SpawnBlob::kFlagDirtyDefaults, SpawnBlob::kFlagDirty}, "RELQ_FLAGS=0x19"},
      {{SpawnBlob::kFlagReport10, SpawnBlob::kFlagReport12}, "RELQ_FLAGS=0x25"},
      {{SpawnBlob::kFlagExtension, SpawnBlob::kFlagReport6}, "RELQ_FLAGS=0x1401"}};
  for (const Case& c : cases) {
    BlobBuilder bb;
    bb.program("/bin/true");
    for (unsigned b : c.bits) bb.flag(b);
    Plan plan;
    Failure f;
    ASSERT_TRUE(plan_spawn(bb.blob(), {}, &plan, &f));
    // Relies on RELQ_FLAGS being the last entry, which holds here because these blobs name no user
    // or group; the identity test finds other variables at the end.
    EXPECT_EQ(plan.env.back(), c.expect);
  }
}

// The expected values need a system where group daemon has id 1, root's shell is /bin/bash, and
// nobody has id 65534 and the home directory /nonexistent.
TEST(SpawnPlan, IdentityFromTheBlob) {
  {  // a group alone: the job runs as root with that group
    BlobBuilder bb;
    bb.program("/bin/true").field_str(SpawnBlob::kGroupOff, "daemon");
    Plan plan;
    Failure f;
    ASSERT_TRUE(plan_spawn(bb.blob(), {}, &plan, &f)) << f.code;
    EXPECT_EQ(plan.user, "root");
    EXPECT_EQ(plan.uid, 0u);
    // The plan holds the group as its number in text form, although the blob gave a name.
    EXPECT_EQ(plan.group, "1");
    EXPECT_EQ(plan.env.back(), "SHELL=/bin/bash");
  }
  {  // an unknown user: 114 with the names
    BlobBuilder bb;
    bb.program("/bin/true").field_str(SpawnBlob::kUserOff, "no-such-user-here");
    Plan plan;
    Failure f;
    EXPECT_FALSE(plan_spawn(bb.blob(), {}, &plan, &f));
    EXPECT_EQ(f.code, 114);
    EXPECT_EQ(f.detail.size(), 2u);
  }
  {  // the same with details suppressed
    BlobBuilder bb;
    // Uses an unknown group where the block above has an unknown user: the code is 114 for both,
    // and the flag empties the detail list without changing the code.
    bb.program("/bin/true").field_str(SpawnBlob::kGroupOff, "no-such-group-here");
    bb.flag(SpawnBlob::kFlagSuppressDetails);
    Plan plan;
    Failure f;
    EXPECT_FALSE(plan_spawn(bb.blob(), {}, &plan, &f));
    EXPECT_EQ(f.code, 114);
    EXPECT_TRUE(f.detail.empty());
  }
  {  // by id: nobody (65534) is above 501 and gets TMPDIR
    BlobBuilder bb;
    // Only a number is given, so the name expected below has to come from a lookup by id.
    bb.program("/bin/true").u32(SpawnBlob::kUid, 65534);
    Plan plan;
    Failure f;
    ASSERT_TRUE(plan_spawn(bb.blob(), {}, &plan, &f)) << f.code;
    EXPECT_EQ(plan.user, "nobody");
    EXPECT_EQ(plan.env.back(), "TMPDIR=/nonexistent/tmp");
  }
}

}  // namespace
}  // namespace orv::trampoline
