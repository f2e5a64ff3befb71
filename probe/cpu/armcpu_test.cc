// ARMcpu_t's shared logic on a recording core with no hardware behind it: how memory
// transfers are split into slow and fast pieces, single-bit debug register updates, and the
// comparator values of the ARM debug format.
#include "probe/cpu/armcpu.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"

namespace {

// One memory hook call as the base class issued it. width stays 0 except for slow writes, because
// the other three hooks are given no width.
struct Piece {
  char kind;  // 's' slow, 'f' fast
  uint64_t addr;
  unsigned len;
  int width;
  bool operator==(const Piece& o) const {
    return kind == o.kind && addr == o.addr && len == o.len && width == o.width;
  }
};

// Plays the part of a core subclass: the memory hooks log their arguments, and the register hooks
// work on maps where an entry not yet written reads as 0. Hooks that are not overridden keep the
// base behaviour, and some checks rely on that.
class RecordingCpu : public ARMcpu_t {
 public:
  RecordingCpu() : ARMcpu_t(nullptr, "rec", 0) {}
  int fastmode = 1;
  std::vector<Piece> pieces;
  std::map<uint64_t, unsigned> regs;
  int reg_writes = 0;
  unsigned stuck_mask = 0;  // bits that never change
  std::map<unsigned, unsigned> bpcr, wpcr;
  std::map<unsigned, uint64_t> bpaddr, wpaddr;

  int _memory_fastmode(uint64_t, unsigned) override { return fastmode; }
  int _memory_set_base(uint64_t) override { return 0; }
  // All four memory hooks leave *len as it came in and return 0, so a piece counts as fully moved.
  // The test's final length check depends on this.
  int _read_memory_slow(uint64_t a, unsigned* len, uint8_t*) override {
    pieces.push_back({'s', a, *len, 0});
    return 0;
  }
  int _read_memory_fast(uint64_t a, unsigned* len, uint8_t*) override {
    pieces.push_back({'f', a, *len, 0});
    return 0;
  }
  int _write_memory_slow(uint64_t a, unsigned* len, uint8_t*, int width) override {
    pieces.push_back({'s', a, *len, width});
    return 0;
  }
  int _write_memory_fast(uint64_t a, unsigned* len, uint8_t*) override {
    pieces.push_back({'f', a, *len, 0});
    return 0;
  }
  int _read_dap(uint64_t off, unsigned* buf, int) override {
    *buf = regs[off];
    return 0;
  }
  int _write_dap(uint64_t off, unsigned* buf, int) override {
    // Counts write attempts, including those that leave the register unchanged.
    reg_writes++;
    // Bits in stuck_mask keep their old value and the rest come from *buf. With the register at
    // 0x4 and a mask of 0x8, writing 0xC leaves 0x4.
    regs[off] = (regs[off] & stuck_mask) | (*buf & ~stuck_mask);
    return 0;
  }
  int _get_bpcr_hw(unsigned i, unsigned* c) override {
    *c = bpcr[i];
    return 0;
  }
  int _set_bpcr_hw(unsigned i, unsigned c) override {
    bpcr[i] = c;
    return 0;
  }
  int _get_bpaddr_hw(unsigned i, uint64_t* a) override {
    *a = bpaddr[i];
    return 0;
  }
  int _set_bpaddr_hw(unsigned i, uint64_t a) override {
    bpaddr[i] = a;
    return 0;
  }
  // Watchpoint control has a setter here but no getter, so whatever must read it first fails with
  // the base class's -22.
  int _set_wpcr_hw(unsigned i, unsigned c) override {
    wpcr[i] = c;
    return 0;
  }
  int _set_wpaddr_hw(unsigned i, uint64_t a) override {
    wpaddr[i] = a;
    return 0;
  }
};

class ArmCpuTest : public orv::testing::TempRootTest {};

// The expected pieces follow from alignment and limits. Eight bytes at 0x1002 need 2 slow bytes to
// reach the word at 0x1004, one fast word, then 2 slow bytes. 64 bytes at 0x1ff0 are cut after 16,
// at 0x2000. At 0xfffffffc only 4 bytes remain below 4 GiB.
TEST_F(ArmCpuTest, TransfersSplitIntoHeadFastChunksAndTail) {
  struct Case {
    const char* what;
    bool write;
    int width, fastmode;
    uint64_t addr;
    unsigned len;
    std::vector<Piece> want;
  } cases[] = {
      {"unaligned head and tail",
       false,
       0,
       1,
       0x1002,
       8,
       {{'s', 0x1002, 2, 0}, {'f', 0x1004, 4, 0}, {'s', 0x1008, 2, 0}}},
      {"page boundary", false, 0, 1, 0x1ff0, 64, {{'f', 0x1ff0, 16, 0}, {'f', 0x2000, 48, 0}}},
      {"slow mode", false, 0, 0, 0x1000, 64, {{'s', 0x1000, 64, 0}}},
      {"width 2 never takes the block path", true, 2, 1, 0x1000, 16, {{'s', 0x1000, 16, 2}}},
      {"width 4 does", true, 4, 1, 0x1000, 16, {{'f', 0x1000, 16, 0}}},
      {"clamped at 4 GiB", false, 0, 1, 0xfffffffc, 16, {{'f', 0xfffffffc, 4, 0}}},
      {"above 4 GiB nothing", false, 0, 1, 0x100000000ULL, 16, {}},
  };
  for (const Case& k : cases) {
    // A new core for each case, so pieces starts empty.
    RecordingCpu cpu;
    cpu.fastmode = k.fastmode;
    std::vector<uint8_t> buf(k.len);
    unsigned len = k.len;
    int rc = k.write ? cpu.memory_write(k.addr, &len, buf.data(), 0, k.width)
                     : cpu.memory_read(k.addr, &len, buf.data());
    EXPECT_EQ(rc, 0) << k.what;
    EXPECT_EQ(cpu.pieces, k.want) << k.what;
    // len must come back as the sum of the pieces: 4 in the clamped case, and 0 with a return of 0
    // when the start is already above the limit.
    unsigned moved = 0;
    for (const Piece& p : k.want) moved += p.len;
    EXPECT_EQ(len, moved) << k.what;
  }
}

TEST_F(ArmCpuTest, SingleBitUpdates) {
  RecordingCpu cpu;
  // 0x5 has bits 0 and 2 set, so asking for bit 2 changes nothing and clearing bit 0 leaves 0x4.
  cpu.regs[0x10] = 0x5;
  EXPECT_EQ(cpu._set_mmreg_bit(0x10, 2, true, false, true), 0);
  EXPECT_EQ(cpu.reg_writes, 0);  // already set: nothing written
  EXPECT_EQ(cpu._set_mmreg_bit(0x10, 2, true, true, false), 0);
  EXPECT_EQ(cpu.reg_writes, 1);  // forced
  EXPECT_EQ(cpu._set_mmreg_bit(0x10, 0, false, false, true), 0);
  EXPECT_EQ(cpu.regs[0x10], 0x4u);
  // Bit 3 now stays 0 whatever is written. Only the read-back asked for by verify notices, giving
  // -21; without verify the same update returns 0.
  cpu.stuck_mask = 1u << 3;
  EXPECT_EQ(cpu._set_mmreg_bit(0x10, 3, true, false, true), -21);
  EXPECT_EQ(cpu._set_mmreg_bit(0x10, 3, true, false, false), 0);
}

// Bits 5 to 8 of the control value select bytes within the word-aligned address: 0x2067 takes the
// lower halfword, 0x2187 the upper one and 0x21E7 all four bytes. The address register therefore
// holds 0x1000 in all three cases.
TEST_F(ArmCpuTest, ComparatorValuesOfTheArmDebugFormat) {
  RecordingCpu cpu;
  struct {
    uint64_t addr;
    unsigned ctrl, size;
  } bps[] = {{0x1001, 0x2067, 2}, {0x1002, 0x2187, 2}, {0x1000, 0x21E7, 4}};
  for (auto& b : bps) {
    bpwp_info_t rec{};
    rec.index = 1;
    EXPECT_EQ(cpu._insert_breakpoint(&rec, b.addr), 0);
    EXPECT_EQ(cpu.bpaddr[1], 0x1000u);
    EXPECT_EQ(cpu.bpcr[1], b.ctrl);
    EXPECT_EQ(rec.word1, b.size);
  }
  // An empty record, so the size and address checked below can only come from the comparator
  // registers.
  bpwp_info_t rec{};
  rec.index = 1;
  int kind = -1;
  EXPECT_EQ(cpu._setup_bp(&rec, &kind), 0);  // 0x21E7 from the last insert
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(rec.word1, 4u);
  // With the upper halfword selected, the address is rebuilt as 0x1000 plus 2.
  cpu.bpcr[1] = 0x2187;
  EXPECT_EQ(cpu._setup_bp(&rec, &kind), 0);
  EXPECT_EQ(rec.word1, 2u);
  EXPECT_EQ(rec.address, 0x1002u);
  bpwp_info_t wp{};
  wp.index = 0;
  // A one-byte watch at 0x2003 is widened to its whole word, so the record comes back with address
  // 0x2000 and size 4. Four bytes from 0x2002 would run past 0x2004 and are refused.
  EXPECT_EQ(cpu._insert_watchpoint(&wp, 0x2003, 1, 1), 0);
  EXPECT_EQ(wp.address, 0x2000u);
  EXPECT_EQ(wp.word1, 4u);
  EXPECT_EQ(cpu.wpcr[0], 0x21F7u);
  // A range beyond the watched word cannot be honoured.
  EXPECT_EQ(cpu._insert_watchpoint(&wp, 0x2002, 4, 1), -6);
  EXPECT_EQ(cpu.cache_op(static_cast<cpu_cacheop_t>(5), 0, 0), -22);
  // Hook failures are reported: this core has no watchpoint control read.
  EXPECT_EQ(cpu._setup_wp(&wp, &kind), -22);
  EXPECT_EQ(cpu._set_bpwp(ZANDOR_BPWP_WP_DISABLE, &wp), -22);
  EXPECT_EQ(cpu._set_bpwp(ZANDOR_BPWP_BP_DISABLE, &rec), 0);
  // Disabling reads the control value and clears bit 0 alone, so 0x2187 becomes 0x2186 and the
  // byte selection survives.
  EXPECT_EQ(cpu.bpcr[1], 0x2186u);
  EXPECT_EQ(cpu._set_bpwp(9, &rec), -1);
}

}  // namespace
