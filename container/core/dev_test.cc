// The dispatchers call the slot of the handle's own table with the same arguments; dev_init
// opens through the registered device opener.
#include "container/core/dev.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/base/errors.h"

namespace {

// A fake device that remembers its last call. The head must stay the first member, because rec()
// casts the handle pointer back to the whole object.
struct Recorder {
  dev_handle_t head;
  std::string last;
  uint64_t a = 0;
  uint32_t n = 0;
  const void* buf = nullptr;
  crypto_hash_entry* crypto = nullptr;
};

Recorder* rec(dev_handle_t* d) { return reinterpret_cast<Recorder*>(d); }

// The entries are positional and must follow the slot order of dev_ops, including the NULL in slot
// 7. Differing names and results show which slot a dispatcher reached.
const dev_ops kOps = {
    [](dev_handle_t* d) -> uint32_t {
      rec(d)->last = "block_size";
      return 512;
    },
    [](dev_handle_t* d) -> uint64_t {
      rec(d)->last = "block_count";
      // Too large for 32 bits, so a dispatcher that narrowed the count would be caught.
      return 1ull << 40;
    },
    [](dev_handle_t* d, uint32_t* f, uint32_t* w, uint32_t* e) {
      rec(d)->last = "get_features";
      if (f) *f = 0x12;
      if (w) *w = 1;
      if (e) *e = 0;
      return 0;
    },
    [](dev_handle_t* d, uint64_t a, uint32_t n, void* b, crypto_hash_entry* c) {
      *rec(d) = {rec(d)->head, "read", a, n, b, c};
      return 5;
    },
    [](dev_handle_t* d, uint64_t a, uint32_t n, const void* b, crypto_hash_entry* c) {
      *rec(d) = {rec(d)->head, "write", a, n, b, c};
      return 6;
    },
    [](dev_handle_t* d, uint32_t full) {
      rec(d)->last = "barrier";
      rec(d)->n = full;
      return 0;
    },
    [](dev_handle_t* d, uint64_t a, uint64_t len) {
      rec(d)->last = "trim";
      // One field records both arguments as a sum: 10 and 5 are checked as 15.
      rec(d)->a = a + len;
      return 0;
    },
    nullptr,
    [](dev_handle_t* d) {
      rec(d)->last = "trim_flush";
      return 0;
    },
    [](dev_handle_t* d) {
      rec(d)->last = "close";
      return 9;
    },
    [](dev_handle_t* d) -> uint32_t {
      rec(d)->last = "phys";
      return 4096;
    },
    [](dev_handle_t* d, uint32_t s) {
      rec(d)->last = "set";
      rec(d)->n = s;
      return 0;
    },
    [](dev_handle_t* d) -> uint32_t {
      rec(d)->last = "writable";
      return 1;
    },
    [](dev_handle_t* d) -> uint32_t {
      rec(d)->last = "external";
      return 1;
    },
    [](dev_handle_t* d) -> uint32_t {
      rec(d)->last = "reserved";
      return 0;
    },
};

TEST(DevDispatch, EverySlotReachedWithItsArguments) {
  Recorder r;
  r.head = {-1, -1, nullptr, &kOps};
  dev_handle_t* d = &r.head;
  char buf[8];
  // A made-up address that is only compared, never dereferenced.
  auto* ctx = reinterpret_cast<crypto_hash_entry*>(0x1234);
  EXPECT_EQ(dev_block_size(d), 512u);
  EXPECT_EQ(dev_block_count(d), 1ull << 40);
  uint32_t f = 0;
  EXPECT_EQ(dev_get_features(d, &f, nullptr, nullptr), 0);
  EXPECT_EQ(f, 0x12u);
  EXPECT_EQ(dev_read(d, 77, 3, buf, ctx), 5);
  EXPECT_EQ(r.last, "read");
  EXPECT_EQ(r.a, 77u);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.buf, buf);
  EXPECT_EQ(r.crypto, ctx);
  // The result 5 comes from the read slot, which shows that dev_read_data has no slot of its own.
  EXPECT_EQ(dev_read_data(d, 78, 4, buf, nullptr), 5);
  EXPECT_EQ(r.a, 78u);
  EXPECT_EQ(dev_write(d, 79, 5, buf, nullptr), 6);
  EXPECT_EQ(r.last, "write");
  EXPECT_EQ(dev_write_data(d, 80, 6, buf, ctx), 6);
  EXPECT_EQ(r.a, 80u);
  EXPECT_EQ(r.crypto, ctx);
  EXPECT_EQ(dev_barrier(d, 1), 0);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(dev_trim(d, 10, 5), 0);
  EXPECT_EQ(r.a, 15u);
  EXPECT_EQ(dev_trim_flush(d), 0);
  EXPECT_EQ(r.last, "trim_flush");
  EXPECT_EQ(dev_phys_block_size(d), 4096u);
  EXPECT_EQ(dev_set_block_size(d, 4096), 0);
  EXPECT_EQ(r.n, 4096u);
  EXPECT_EQ(dev_is_writable(d), 1u);
  EXPECT_EQ(dev_is_external(d), 1u);
  EXPECT_EQ(dev_reserved_op(d), 0u);
  EXPECT_EQ(r.last, "reserved");
  // This close only records the call and frees nothing, so r can still be inspected afterwards.
  EXPECT_EQ(dev_close(d), 9);
  EXPECT_EQ(r.last, "close");
}

TEST(DevDispatch, ReservedOpOfNullHandleIsZero) { EXPECT_EQ(dev_reserved_op(nullptr), 0u); }

// The check subtracts instead of adding: once addr < block_count holds, block_count - addr cannot
// underflow.
TEST(DevDispatch, RangeCheckNeverWraps) {
  EXPECT_TRUE(dev_range_ok(100, 99, 1));
  EXPECT_TRUE(dev_range_ok(100, 99, 0));
  EXPECT_FALSE(dev_range_ok(100, 99, 2));
  // An address equal to the block count is refused even for zero blocks, whereas address 99 with
  // zero blocks passes.
  EXPECT_FALSE(dev_range_ok(100, 100, 0));
  // As a 64-bit sum, UINT64_MAX + 2 would wrap to 1 and look as if it lay inside 100 blocks.
  EXPECT_FALSE(dev_range_ok(100, UINT64_MAX, 2));
  // Here the address itself is valid, but only UINT64_MAX - (UINT64_MAX - 1) = 1 block remains for
  // the 2 asked.
  EXPECT_FALSE(dev_range_ok(UINT64_MAX, UINT64_MAX - 1, 2));
}

// Two openers that record what they were asked and answer with their own handle; a name
// starting with "missing" fails as an opener does.
struct OpenerRecord {
  dev_handle_t handle{-1, -1, nullptr, &kOps};
  std::string name;
  // -1 means the opener was not called; 0 would not do, because O_RDONLY is 0 on Linux.
  int oflags = -1;
};
// Globals, because the openers below are lambdas turned into plain function pointers and so cannot
// capture a record.
OpenerRecord g_first, g_second;

// Records the request before deciding the outcome, and on failure leaves *out untouched, so the
// tests can see what dev_init itself put there.
int open_with(OpenerRecord& r, const char* name, int oflags, dev_handle_t** out) {
  r.name = name;
  r.oflags = oflags;
  if (r.name.rfind("missing", 0) == 0) return ORV_ENOENT;
  *out = &r.handle;
  return 0;
}
const dev_opener kFirst = {
    [](const char* n, int f, dev_handle_t** o) { return open_with(g_first, n, f, o); }};
const dev_opener kSecond = {
    [](const char* n, int f, dev_handle_t** o) { return open_with(g_second, n, f, o); }};

// The steps build on each other through the one registered opener. The test needs none registered
// at entry and ends by registering NULL, so it can be repeated in the same process.
TEST(DevOpener, UnregisteredAnswersNoDeviceAndRegisteringSwitchesOpeners) {
  // A non-NULL dummy, so that the NULL expected afterwards can only come from dev_init clearing
  // it.
  dev_handle_t* d = reinterpret_cast<dev_handle_t*>(1);
  // Nothing registered at start: no device, and the handle is cleared.
  EXPECT_EQ(dev_init("/dev/disk0", O_RDONLY, &d), ORV_ENODEV);
  EXPECT_EQ(d, nullptr);

  dev_opener_register(&kFirst);
  ASSERT_EQ(dev_init("/dev/disk0", O_RDWR, &d), 0);
  EXPECT_EQ(d, &g_first.handle);
  EXPECT_EQ(g_first.name, "/dev/disk0");
  EXPECT_EQ(g_first.oflags, O_RDWR);
  // The opener's error passes through, with no handle.
  d = reinterpret_cast<dev_handle_t*>(1);
  EXPECT_EQ(dev_init("missing-disk", O_RDONLY, &d), ORV_ENOENT);
  // open_with did not write *out on this path; the NULL is the one dev_init stored before calling
  // it.
  EXPECT_EQ(d, nullptr);

  // Registering again replaces the opener.
  dev_opener_register(&kSecond);
  // Wiping the first record makes the empty name checked below proof that the replaced opener was
  // not called again.
  g_first = {};
  ASSERT_EQ(dev_init("/dev/disk1", O_RDONLY, &d), 0);
  EXPECT_EQ(d, &g_second.handle);
  EXPECT_EQ(g_second.name, "/dev/disk1");
  EXPECT_EQ(g_second.oflags, O_RDONLY);
  EXPECT_EQ(g_first.name, "");

  // Bad arguments never reach the opener.
  g_second = {};
  EXPECT_EQ(dev_init(nullptr, O_RDONLY, &d), ORV_EINVAL);
  // d still held the second opener's handle from the successful open, so this shows that *out is
  // cleared before the name is refused.
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(dev_init("/dev/disk1", O_RDONLY, nullptr), ORV_EINVAL);
  EXPECT_EQ(g_second.oflags, -1);

  // Null puts the unregistered answer back.
  dev_opener_register(nullptr);
  d = reinterpret_cast<dev_handle_t*>(1);
  EXPECT_EQ(dev_init("/dev/disk1", O_RDONLY, &d), ORV_ENODEV);
  EXPECT_EQ(d, nullptr);
  // The record was wiped before the bad-argument calls, so an empty name means the second opener
  // was not reached after it was unregistered.
  EXPECT_EQ(g_second.name, "");
}

}  // namespace
