/*
 * Checks the peer tables and checkpoint rows from both sides: what they answer unregistered, and
 * that a registered function is really reached. The fakes record their calls and the owner they
 * were given in g_calls, and return values that the defaults never give. Tables and rows are
 * process-wide, so each test that registers something puts null back before it ends, and the other
 * tests can rely on the unregistered answers.
 */
#include "container/core/peer_ops.h"

#include <gtest/gtest.h>

#include "container/core/nx.h"
#include "container/core/obj_cache.h"
#include "container/core/obj_write.h"

// The tables of the object store's peers as this module alone sees them: nothing above it is
// linked into this test, so every table starts unregistered.
namespace {

// Shared by all tests and never reset. Exact totals still hold because each counter is raised by
// one test alone.
struct calls {
  int allocs = 0, traverses = 0, fixups = 0;
  obj_t* owner = nullptr;
} g_calls;

int fake_alloc(obj_t*, uint32_t, uint64_t count, uint64_t, uint64_t* start, uint64_t* got) {
  g_calls.allocs++;
  *start = 100;
  // The caller may pass null for the count it got, as the first test does with the default table.
  if (got) *got = count;
  return 0;
}
int fake_traverse(nx_t*, obj_t* owner, tx_record_t*, obj_t*, int) {
  g_calls.traverses++;
  g_calls.owner = owner;
  // 7 here and 8 in fake_fixup differ from 0, 22 and 45, so a result shows which function
  // answered.
  return 7;
}
int fake_fixup(nx_t*, obj_t* owner, obj_t*) {
  g_calls.fixups++;
  g_calls.owner = owner;
  return 8;
}

TEST(PeerOps, UnregisteredTablesAnswerAsWithoutTheirOwner) {
  uint64_t start = 0;
  EXPECT_EQ(nx_space().alloc(nullptr, 0, 1, 1, &start, nullptr), 45);
  EXPECT_EQ(nx_space().free(nullptr, 1, 1, 1), 45);
  EXPECT_FALSE(nx_space().needs_flush(nullptr));
  EXPECT_EQ(nx_omap().lookup(nullptr, 1, 1, nullptr, nullptr, nullptr), 45);
  EXPECT_EQ(nx_omap().del(nullptr, 1, 1, 1, 4096, 0, 1), 45);
  EXPECT_EQ(nx_reaper().get(nullptr, nullptr), 45);
  // No volume layer: a container with no mounted volume.
  EXPECT_EQ(nx_volume().fs_flags(nullptr), 1u);
  EXPECT_FALSE(nx_volume().is_unmounting(nullptr));
  EXPECT_EQ(nx_volume().omap_slot(nullptr, nullptr, nullptr), 45);
  EXPECT_EQ(nx_volume().space_fs(nullptr), nullptr);
  EXPECT_EQ(nx_volume().blockout_evict(nullptr, 1026), 45);
}

TEST(PeerOps, RegisteredTableIsCalledAndNullPutsTheAnswersBack) {
  // Starts from a copy of the default table, so the operations that are not replaced keep
  // answering 45.
  nx_space_ops ops = nx_space();
  ops.alloc = fake_alloc;
  // Static because the registration keeps the pointer and does not copy the table.
  static nx_space_ops registered;
  registered = ops;
  nx_space_ops_register(&registered);
  uint64_t start = 0, got = 0;
  EXPECT_EQ(nx_space().alloc(nullptr, 0, 3, 1, &start, &got), 0);
  EXPECT_EQ(start, 100u);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(g_calls.allocs, 1);
  nx_space_ops_register(nullptr);
  EXPECT_EQ(nx_space().alloc(nullptr, 0, 3, 1, &start, &got), 45);
  // The count staying at 1 shows that the fake was not reached again.
  EXPECT_EQ(g_calls.allocs, 1);
}

TEST(PeerOps, CheckpointRowsDispatchByTypeWithTheDefaultOwner) {
  nx_t nx{};
  obj_t o{};
  // Kinds without a row answer 22; a volume without the volume layer answers 0.
  const struct {
    uint32_t type;
    int want;
  } unregistered[] = {{OBJ_TYPE_SPACEMAN, 22}, {OBJ_TYPE_NX_REAPER, 22}, {OBJ_TYPE_OMAP, 22},
                      {OBJ_TYPE_BTREE, 22},    {OBJ_TYPE_MTREE, 22},     {OBJ_TYPE_FS, 0}};
  for (const auto& c : unregistered) {
    // The storage flag is mixed in so that the row look-up has to strip it from the type word.
    o.o_type = c.type | OBJ_PHYSICAL;
    EXPECT_EQ(obj_checkpoint_traverse(&nx, nullptr, &o, 0), c.want) << c.type;
    EXPECT_EQ(obj_checkpoint_fixup(&nx, &o), c.want) << c.type;
  }
  EXPECT_EQ(obj_checkpoint_register(OBJ_TYPE_SPACEMAN, fake_traverse, fake_fixup), 22);

  // Type 2 (a tree root) answers with the row of type 3; the owner defaults to the container.
  ASSERT_EQ(obj_checkpoint_register(OBJ_TYPE_BTREE_NODE, fake_traverse, fake_fixup), 0);
  o.o_type = OBJ_TYPE_BTREE | OBJ_PHYSICAL;
  o.o_owner = nullptr;
  EXPECT_EQ(obj_checkpoint_traverse(&nx, nullptr, &o, 0), 7);
  EXPECT_EQ(g_calls.owner, &nx.nx_obj);
  obj_t volume{};
  o.o_owner = &volume;
  EXPECT_EQ(obj_checkpoint_fixup(&nx, &o), 8);
  EXPECT_EQ(g_calls.owner, &volume);
  EXPECT_EQ(obj_checkpoint_traverse_as(&nx, &volume, nullptr, &o, 0), 7);
  // One call through the default owner and one with an explicit owner; the calls in the loop above
  // came before the registration and reached no fake.
  EXPECT_EQ(g_calls.traverses, 2);
  EXPECT_EQ(g_calls.fixups, 1);
  ASSERT_EQ(obj_checkpoint_register(OBJ_TYPE_BTREE_NODE, nullptr, nullptr), 0);
  EXPECT_EQ(obj_checkpoint_traverse(&nx, nullptr, &o, 0), 22);
}

}  // namespace
