/*
 * Pins the layout code to exact numbers: array offsets, entry counts and error codes. The tests
 * start from a valid object built by the fixture, change a few fields and look at the returned
 * code, so a failure points at the field that was touched. The pool list tests call alloc and free
 * in sequence, and each result depends on the head and tail left by the call before. The last two
 * tests go through the object-type hooks, which take a parameter pointer in place of the plain
 * arguments.
 */
#include "container/space/manager/spaceman_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "container/space/manager/testing/sm_phys_image.h"
#include "platform/base/errors.h"

namespace {

// A space manager for a 2^20-block container with its pools placed after checkpoint areas.
struct Fixture : smtest::sm_phys_image {
  // ASSERT_EQ returns from the function it is in and cannot be used in a constructor, so a failed
  // make is only recorded and the test body still runs.
  explicit Fixture(uint64_t blocks = 1ull << 20) { EXPECT_EQ(0, make(blocks, 5)); }
};

// The offsets add up from 336: one 8-byte xid ends at 344, one 2-byte index is padded to 352, 16
// next entries of 2 bytes end at 384, and the single 8-byte main address ends at 392, where the
// fast array starts.
TEST(SpacemanLayout, InitProducesObjectThatPassesCheck) {
  Fixture f;
  spaceman_phys* sm = f.sm();
  EXPECT_EQ(0, spaceman_phys_check(sm, f.size(), &f.nx, false));
  EXPECT_EQ(336u, sm->sm_ip_bm_xid_offset);
  EXPECT_EQ(344u, sm->sm_ip_bm_index_offset);
  EXPECT_EQ(352u, sm->sm_ip_bm_free_next_offset);
  EXPECT_EQ(384u, sm->sm_dev[SD_MAIN].sm_addr_offset);
  EXPECT_EQ(392u, sm->sm_dev[SD_FAST].sm_addr_offset);
  EXPECT_EQ(1ull << 20, sm->sm_dev[SD_MAIN].sm_free_count);
  // The 16 pool blocks are chained in order, so the list runs from index 0 to index 15.
  EXPECT_EQ(0, sm->sm_ip_bm_free_head);
  EXPECT_EQ(15, sm->sm_ip_bm_free_tail);
  EXPECT_EQ(512, sm->sm_fq[SFQ_MAIN].sfq_tree_node_limit);
}

// Moves the array offsets from the `first` one on (xid, index, free-next, main, fast) by `by`.
void shift_arrays(Fixture& f, int first, uint32_t by) {
  spaceman_phys* sm = f.sm();
  uint32_t* offs[] = {&sm->sm_ip_bm_xid_offset, &sm->sm_ip_bm_index_offset,
                      &sm->sm_ip_bm_free_next_offset, &sm->sm_dev[SD_MAIN].sm_addr_offset,
                      &sm->sm_dev[SD_FAST].sm_addr_offset};
  // Moving the later arrays along keeps the distances, so no array runs into the next. With first
  // 3 and by 4, main goes from 384 to 388 and fast from 392 to 396, multiples of 4 but not of 8.
  for (int i = first; i < 5; i++) *offs[i] += by;
}

// The check does not insist on the offsets that init picks: arrays at 344, 352, 360, 392 and 400
// keep their order, spacing and alignment and are accepted.
TEST(SpacemanLayout, ShiftedButAlignedArraysPass) {
  Fixture f;
  shift_arrays(f, 0, 8);
  EXPECT_EQ(0, spaceman_phys_check(f.sm(), f.size(), &f.nx, false));
}

TEST(SpacemanLayout, EveryMismatchIsCorruption) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> damage;
    bool formatting;
  };
  // Values sit just past a limit where they can: head 16 is the first index outside a 16-block
  // pool, and xid offset 328 is 8-aligned but lies before 336. The block size case passes
  // formatting as true because that comparison runs even then.
  const Case cases[] = {
      {"block count", [](Fixture& f) { f.nx.nx_block_count++; }, false},
      {"block size", [](Fixture& f) { f.nx.nx_block_size = 8192; }, true},
      {"chunks per cib", [](Fixture& f) { f.sm()->sm_chunks_per_cib++; }, false},
      {"chunk count", [](Fixture& f) { f.sm()->sm_dev[0].sm_chunk_count++; }, false},
      {"cab count 2", [](Fixture& f) { f.sm()->sm_dev[0].sm_cab_count = 2; }, false},
      {"ip blocks", [](Fixture& f) { f.sm()->sm_ip_block_count--; }, false},
      {"pool count", [](Fixture& f) { f.sm()->sm_ip_bm_block_count = 17; }, false},
      {"main limit", [](Fixture& f) { f.sm()->sm_fq[SFQ_MAIN].sfq_tree_node_limit = 7; }, false},
      {"ip limit", [](Fixture& f) { f.sm()->sm_fq[SFQ_IP].sfq_tree_node_limit = 7; }, false},
      {"xid offset", [](Fixture& f) { f.sm()->sm_ip_bm_xid_offset = 328; }, false},
      {"fast offset", [](Fixture& f) { f.sm()->sm_dev[1].sm_addr_offset = 4097; }, false},
      // Arrays off their entry width's boundary (later arrays moved along, so that only the
      // alignment is wrong).
      {"xid offset odd", [](Fixture& f) { shift_arrays(f, 0, 1); }, false},
      {"xid offset by 4", [](Fixture& f) { shift_arrays(f, 0, 4); }, false},
      {"index offset odd", [](Fixture& f) { shift_arrays(f, 1, 1); }, false},
      {"free-next offset odd", [](Fixture& f) { shift_arrays(f, 2, 1); }, false},
      {"main offset odd", [](Fixture& f) { shift_arrays(f, 3, 1); }, false},
      {"main offset by 4", [](Fixture& f) { shift_arrays(f, 3, 4); }, false},
      {"fast offset odd", [](Fixture& f) { shift_arrays(f, 4, 1); }, false},
      {"fast offset by 2", [](Fixture& f) { shift_arrays(f, 4, 2); }, false},
      {"free count", [](Fixture& f) { f.sm()->sm_dev[0].sm_free_count = (1ull << 20) + 1; }, false},
      {"queue count", [](Fixture& f) { f.sm()->sm_fq[SFQ_MAIN].sfq_count = 1ull << 20; }, false},
      {"queue no tree", [](Fixture& f) { f.sm()->sm_fq[SFQ_MAIN].sfq_count = 3; }, false},
      {"queue xid", [](Fixture& f) { f.sm()->sm_fq[SFQ_MAIN].sfq_oldest_xid = 6; }, false},
      {"fast queue", [](Fixture& f) { f.sm()->sm_fq[SFQ_FAST].sfq_count = 1; }, false},
      {"head", [](Fixture& f) { f.sm()->sm_ip_bm_free_head = 16; }, false},
      {"pool base 0", [](Fixture& f) { f.sm()->sm_ip_bm_base = 0; }, false},
      {"pool in data area", [](Fixture& f) { f.sm()->sm_ip_bm_base = f.nx.nx_xp_data_base; },
       false},
      {"ip past end", [](Fixture& f) { f.sm()->sm_ip_base = (1ull << 20) - 98; }, false},
      {"ip over pool", [](Fixture& f) { f.sm()->sm_ip_base = f.sm()->sm_ip_bm_base + 3; }, false},
      {"reserves", [](Fixture& f) { f.sm()->sm_fs_reserve_alloc_count = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case keeps one damage from hiding or causing the result of the next.
    Fixture f;
    c.damage(f);
    EXPECT_EQ(ORV_EILSEQ, spaceman_phys_check(f.sm(), f.size(), &f.nx, c.formatting));
  }
}

// A zero pool base is corruption in the table above, yet it passes here because only the flag
// differs.
TEST(SpacemanLayout, FormattingSkipsCountAndPlacement) {
  Fixture f;
  f.nx.nx_block_count = 0;
  f.sm()->sm_ip_bm_base = 0;
  f.sm()->sm_ip_base = 0;
  EXPECT_EQ(0, spaceman_phys_check(f.sm(), f.size(), &f.nx, true));
}

// With a single CIB the geometry needs no CAB and computes 0. A stored 1 is tolerated, while the
// stored 2 in the table above is not.
TEST(SpacemanLayout, OneCabStoredAsOneIsAccepted) {
  Fixture f;
  f.sm()->sm_dev[SD_MAIN].sm_cab_count = 1;  // computed: 0
  EXPECT_EQ(0, spaceman_phys_check(f.sm(), f.size(), &f.nx, false));
}

// Both sizes change together so that they still agree. The error then comes from the geometry
// calculation, 22, and not from a mismatch, 92.
TEST(SpacemanLayout, BadBlockSizeInObjectIsReturnedAsIs) {
  Fixture f;
  f.sm()->sm_block_size = 1024;
  f.nx.nx_block_size = 1024;
  EXPECT_EQ(ORV_EINVAL, spaceman_phys_check(f.sm(), f.size(), &f.nx, false));
}

// 2^38 blocks in chunks of 32768 make 8388608 chunks. At 126 per CIB the last CIB, 66576, holds
// the remaining 32; at 507 CIBs per CAB the last CAB, 131, holds 66577 - 66417 = 160.
TEST(SpacemanLayout, CabAndCibCounts) {
  Fixture f(1ull << 38);  // 1 PiB: 66577 CIBs in 132 CABs
  spaceman_phys* sm = f.sm();
  EXPECT_EQ(507u, spaceman_cab_expected_count(sm, SD_MAIN, 0));
  EXPECT_EQ(66577u - 131 * 507, spaceman_cab_expected_count(sm, SD_MAIN, 131));
  EXPECT_EQ(126u, spaceman_cib_expected_count(sm, SD_MAIN, 0));
  EXPECT_EQ(8388608u - 66576ull * 126, spaceman_cib_expected_count(sm, SD_MAIN, 66576));
  std::vector<uint8_t> blk(4096, 0);
  auto* cib = reinterpret_cast<chunk_info_block*>(blk.data());
  cib->cib_index = 66576;
  cib->cib_chunk_info_count = 32;
  EXPECT_EQ(0, spaceman_cib_check(sm, SD_MAIN, 66576, blk.data(), 4096));
  // The block says it is number 66576, so reading it as 66575 must fail; that CIB would also have
  // to hold 126 chunks.
  EXPECT_EQ(ORV_EILSEQ, spaceman_cib_check(sm, SD_MAIN, 66575, blk.data(), 4096));
  EXPECT_EQ(ORV_EILSEQ, spaceman_cib_check(sm, SD_MAIN, 66576, blk.data(), 8192));
  auto* cab = reinterpret_cast<cib_addr_block*>(blk.data());
  cab->cab_index = 3;
  cab->cab_cib_count = 507;
  EXPECT_EQ(0, spaceman_cab_check(sm, SD_MAIN, 3, blk.data(), 4096));
  // CAB 3 is not the last one, so it has to be full; one entry fewer than 507 is a mismatch.
  cab->cab_cib_count = 506;
  EXPECT_EQ(ORV_EILSEQ, spaceman_cab_check(sm, SD_MAIN, 3, blk.data(), 4096));
}

TEST(SpacemanLayout, PoolListTakeAllFreeOneTakeAgain) {
  Fixture f;
  spaceman_phys* sm = f.sm();
  const uint64_t base = sm->sm_ip_bm_base;
  uint64_t b;
  for (uint64_t i = 0; i < 16; i++) {
    ASSERT_EQ(0, spaceman_ip_bm_block_alloc(sm, &b));
    EXPECT_EQ(base + i, b);
  }
  EXPECT_EQ(ORV_ENOSPC, spaceman_ip_bm_block_alloc(sm, &b));
  // Freeing into an empty list has no old tail to link from, so the block becomes both head and
  // tail.
  ASSERT_EQ(0, spaceman_ip_bm_block_free(sm, base + 7));
  EXPECT_EQ(7, sm->sm_ip_bm_free_head);
  EXPECT_EQ(7, sm->sm_ip_bm_free_tail);
  ASSERT_EQ(0, spaceman_ip_bm_block_alloc(sm, &b));
  EXPECT_EQ(base + 7, b);
  // Taking the only entry must reset the tail too, or the next free would link behind a block that
  // is in use.
  EXPECT_EQ(SPACEMAN_IP_BM_INDEX_INVALID, sm->sm_ip_bm_free_head);
  EXPECT_EQ(SPACEMAN_IP_BM_INDEX_INVALID, sm->sm_ip_bm_free_tail);
  // The pool covers base to base + 15, so these two are the nearest blocks outside it.
  EXPECT_EQ(ORV_EINVAL, spaceman_ip_bm_block_free(sm, base + 16));
  EXPECT_EQ(ORV_EINVAL, spaceman_ip_bm_block_free(sm, base - 1));
}

// Free appends at the tail and alloc takes from the head, so the other 15 blocks are handed out
// before the freed one returns.
TEST(SpacemanLayout, FreedPoolBlockIsTakenLast) {
  Fixture f;
  spaceman_phys* sm = f.sm();
  uint64_t first, b;
  ASSERT_EQ(0, spaceman_ip_bm_block_alloc(sm, &first));
  ASSERT_EQ(0, spaceman_ip_bm_block_free(sm, first));
  for (int i = 1; i < 16; i++) {
    ASSERT_EQ(0, spaceman_ip_bm_block_alloc(sm, &b));
    EXPECT_NE(first, b);
  }
  ASSERT_EQ(0, spaceman_ip_bm_block_alloc(sm, &b));
  EXPECT_EQ(first, b);
}

TEST(SpacemanLayout, CorruptHeadIsCorruption) {
  Fixture f;
  // Index 40 is beyond the 16 pool blocks, and alloc has to refuse it before using it to read the
  // next array.
  f.sm()->sm_ip_bm_free_head = 40;
  uint64_t b;
  EXPECT_EQ(ORV_EILSEQ, spaceman_ip_bm_block_alloc(f.sm(), &b));
}

}  // namespace

#include "container/core/obj_cache.h"
#include "container/space/manager/spaceman_types.h"

namespace {

TEST(SpacemanTypes, CabAndCibOpenChecks) {
  Fixture f;
  obj_cache_t oc;
  oc.oc_block_size = 4096;
  std::vector<uint8_t> blk(4096, 0);
  auto* cib = reinterpret_cast<chunk_info_block*>(blk.data());
  cib->cib_index = 0;
  // A 2^20-block container has 1048576 / 32768 = 32 chunks, which fit in CIB 0.
  cib->cib_chunk_info_count = 32;
  obj_t o{};
  o.o_cache = &oc;
  o.o_buf = blk.data();
  o.o_size = 4096;
  spaceman_obj_open_param p{f.sm(), SD_MAIN, 0};
  EXPECT_EQ(0, spaceman_cib_obj_open(&o, &p));
  // Without a parameter there is no device or index to compare with, but the size test further
  // down shows that the object size is still checked.
  EXPECT_EQ(0, spaceman_cib_obj_open(&o, nullptr));
  p.index = 1;
  EXPECT_EQ(ORV_EILSEQ, spaceman_cib_obj_open(&o, &p));
  EXPECT_EQ(ORV_EILSEQ, spaceman_cab_obj_open(&o, &p));
  o.o_size = 8192;
  EXPECT_EQ(ORV_EILSEQ, spaceman_cib_obj_open(&o, nullptr));
  ASSERT_EQ(0, spaceman_register_types());
  obj_type_desc row;
  ASSERT_EQ(0, obj_type_desc_get_row(OBJ_TYPE_SPACEMAN_CIB, &row));
  EXPECT_EQ(&spaceman_cib_obj_open, row.otd_open);
}

TEST(SpacemanTypes, InitFromGeometry) {
  spaceman_geometry g;
  ASSERT_EQ(0, spaceman_calc_geometry(4096, 1ull << 20, 0, &g));
  // 64-bit words give the buffer the alignment the object needs, and the zero fill meets the
  // precondition of init.
  std::vector<uint64_t> words(g.sm_size / 8, 0);
  ASSERT_EQ(0, spaceman_obj_init(words.data(), (uint32_t)g.sm_size, &g));
  EXPECT_EQ(32u, reinterpret_cast<spaceman_phys*>(words.data())->sm_dev[0].sm_chunk_count);
  EXPECT_EQ(ORV_EINVAL, spaceman_obj_init(words.data(), (uint32_t)g.sm_size, nullptr));
}

}  // namespace
