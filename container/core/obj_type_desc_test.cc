/*
 * Exercises lookup, direct row access and registration against the process-wide descriptor table.
 * Registration changes that table and nothing restores it, so the mtree row keeps its size of 200
 * and its fake functions for later tests in the same process. The other tests check neither
 * in-memory sizes nor functions, so they do not depend on the order.
 */
#include "container/core/obj_type_desc.h"

#include <gtest/gtest.h>

namespace {

TEST(ObjTypeDesc, RowsAndRejectedCodes) {
  const uint32_t with_rows[] = {1, 3, 4, 5, 11, 13, 17, 18};
  for (uint32_t t : with_rows) {
    obj_type_desc d{};
    uint32_t flags = 0;
    ASSERT_EQ(obj_type_desc_lookup(t, &flags, &d), 0) << t;
    EXPECT_EQ(d.otd_type, t);
    EXPECT_EQ(d.otd_subtype, 0u);
    EXPECT_EQ(d.otd_default_size, 4096u);
    EXPECT_EQ(flags, 0u);
  }
  const uint32_t without[] = {0, 6, 7, 8, 9, 10, 12, 14, 15, 16, 19, 20, 0xffff};
  for (uint32_t t : without) {
    obj_type_desc d{};
    // A sentinel that a failed lookup must leave in place, which shows that nothing is written on
    // error.
    d.otd_type = 0xdead;
    uint32_t flags = 0;
    EXPECT_EQ(obj_type_desc_lookup(t, &flags, &d), 22) << t;
    EXPECT_EQ(d.otd_type, 0xdeadu);
    EXPECT_EQ(flags, 0u);
  }
}

TEST(ObjTypeDesc, BtreeRootSharesNodeRowWithType2) {
  obj_type_desc d{};
  // Bit 0 is set beforehand to show that the lookup adds to flags and keeps what was there.
  uint32_t flags = 0x1;
  ASSERT_EQ(obj_type_desc_lookup(OBJ_PHYSICAL | OBJ_TYPE_BTREE, &flags, &d), 0);
  EXPECT_EQ(d.otd_type, 2u);
  EXPECT_EQ(flags, OBJ_PHYSICAL | 0x1u);
}

TEST(ObjTypeDesc, SpacemanChunkRowsOnlyThroughDirectAccess) {
  obj_type_desc d{};
  EXPECT_EQ(obj_type_desc_get_row(OBJ_TYPE_SPACEMAN_CAB, &d), 0);
  EXPECT_EQ(d.otd_type, 6u);
  EXPECT_EQ(obj_type_desc_get_row(OBJ_TYPE_SPACEMAN_CIB, &d), 0);
  EXPECT_EQ(d.otd_type, 7u);
  EXPECT_EQ(obj_type_desc_get_row(OBJ_TYPE_BTREE, &d), 22);
}

int fake_open(obj_t*, void*) { return 0; }
int fake_reap(obj_t*, uint32_t, void*, uint32_t, xid_t) { return 36; }

TEST(ObjTypeDesc, RegistrationFillsOperationsOnly) {
  obj_type_desc row{};
  row.otd_type = OBJ_TYPE_MTREE;
  row.otd_subtype = 99;        // ignored
  row.otd_default_size = 512;  // ignored
  row.otd_mem_size = 200;
  row.otd_open = fake_open;
  row.otd_reap = fake_reap;
  ASSERT_EQ(obj_type_desc_register(&row), 0);
  obj_type_desc d{};
  ASSERT_EQ(obj_type_desc_lookup(OBJ_TYPE_MTREE, nullptr, &d), 0);
  EXPECT_EQ(d.otd_mem_size, 200u);
  EXPECT_EQ(d.otd_open, fake_open);
  EXPECT_EQ(d.otd_reap, fake_reap);
  EXPECT_EQ(d.otd_init, nullptr);
  EXPECT_EQ(d.otd_subtype, 0u);
  EXPECT_EQ(d.otd_default_size, 4096u);

  row.otd_type = 12;
  EXPECT_EQ(obj_type_desc_register(&row), 22);
  // The object map row exists, so the size of 0 alone causes this refusal.
  row.otd_type = OBJ_TYPE_OMAP;
  row.otd_mem_size = 0;
  EXPECT_EQ(obj_type_desc_register(&row), 22);
}

}  // namespace
