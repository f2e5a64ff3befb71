/*
 * Checks the 32-byte header layout, the accepted combinations of storage flags, the two
 * checkpoint-traversable predicates and the value the corruption hook returns. No fixture or
 * shared variable links the tests.
 */
#include "container/layout/obj_phys.h"

#include <gtest/gtest.h>
#include <stddef.h>

#include "container/core/corruption.h"

namespace {

TEST(ObjPhys, HeaderLayout) {
  EXPECT_EQ(sizeof(obj_phys), 32u);
  EXPECT_EQ(offsetof(obj_phys, o_cksum), 0u);
  EXPECT_EQ(offsetof(obj_phys, o_oid), 8u);
  EXPECT_EQ(offsetof(obj_phys, o_xid), 16u);
  EXPECT_EQ(offsetof(obj_phys, o_type), 24u);
  EXPECT_EQ(offsetof(obj_phys, o_subtype), 28u);
}

TEST(ObjPhys, FlagCombinations) {
  EXPECT_TRUE(obj_type_flags_valid(OBJ_TYPE_BTREE));
  EXPECT_TRUE(obj_type_flags_valid(OBJ_PHYSICAL | OBJ_TYPE_BTREE));
  EXPECT_TRUE(obj_type_flags_valid(OBJ_EPHEMERAL | OBJ_NONPERSISTENT | OBJ_TYPE_BTREE));
  EXPECT_FALSE(obj_type_flags_valid(OBJ_EPHEMERAL | OBJ_PHYSICAL | OBJ_TYPE_BTREE));
  // OBJ_NONPERSISTENT needs OBJ_EPHEMERAL beside it: alone or with OBJ_PHYSICAL it is refused.
  EXPECT_FALSE(obj_type_flags_valid(OBJ_NONPERSISTENT | OBJ_TYPE_BTREE));
  EXPECT_FALSE(obj_type_flags_valid(OBJ_NONPERSISTENT | OBJ_PHYSICAL | OBJ_TYPE_BTREE));
}

TEST(ObjPhys, CheckpointTraversableTypes) {
  // Codes 32 to 39 would be invalid shift counts for a 32-bit mask, so they exercise the bound
  // check that comes before the shift.
  for (uint32_t t = 0; t < 40; t++) {
    bool want = t == 1 || t == 4 || t == 5 || t == 11 || t == 13;
    EXPECT_EQ(obj_type_checkpoint_traversable(t), want) << t;
    EXPECT_EQ(obj_type_checkpoint_traversable(OBJ_PHYSICAL | t), want) << t;
    EXPECT_EQ(tree_type_is_checkpoint_traversable(t), want) << t;
    EXPECT_TRUE(tree_type_is_checkpoint_traversable(OBJ_EPHEMERAL | t)) << t;
  }
  // Only the low 16 bits count: 0x10001 is type 1.
  EXPECT_TRUE(obj_type_checkpoint_traversable(0x10001));
}

TEST(ObjPhys, CorruptionHookReturns92) { EXPECT_EQ(nx_corruption_detected(), 92); }

}  // namespace
