// The instruction words the debug classes hand to their cores, checked against independent
// assemblers and disassemblers: for a table of operands each encoder's word must equal
// llvm-mc-14's encoding of the same A64, T32 or A32 instruction, the binutils disassembler
// of the architecture must read it back as that instruction, and the simulated ARMv8 core
// must execute every A64 word without an exception. The A32 words the ARMv7-A/R and ARMv6
// classes hand to their cores are caught where the simulated cores execute them: every word
// sent must be one of an independent list of instructions assembled by llvm-mc-14, none may
// be undefined, and every listed instruction must have run. The 32-bit T32 words of the
// ARMv8 class's AArch32 paths run on the ARMv8 model in AArch32 state, the 16-bit T32 BKPT
// of the ARMv7 class stops the ARMv7 model's runner in Thumb state. Rows are skipped when a
// tool is absent.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "probe/core/testing_probe.h"
#include "probe/cpu/armv6.h"
#include "probe/cpu/armv7.h"
#include "probe/cpu/armv8.h"
#include "probe/cpu/cpu_iface.h"

namespace {

enum class Isa { kA64, kT32, kA32 };

struct Row {
  Isa isa;
  uint32_t word;
  unsigned bytes;           // 4, or 2 for a 16-bit T32 instruction
  const char* assembly;     // what llvm-mc assembles
  const char* disassembly;  // what objdump must print (a substring, lower case)
};

uint32_t tbl(unsigned index, unsigned min_el = 0) { return 0x80000000u | (min_el << 28) | index; }

std::vector<Row> Rows() {
  using C = ARM64cpu_t;
  std::vector<Row> r = {
      {Isa::kA64, C::_a64cpu_encode_mrs(0, tbl(2), true), 4, "mrs x0, dbgdtr_el0",
       "mrs\tx0, dbgdtr_el0"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(2), 1, true), 4, "msr dbgdtr_el0, x1",
       "msr\tdbgdtr_el0, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(0), true), 4, "mrs x1, dbgdtrrx_el0",
       "mrs\tx1, dbgdtrrx_el0"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(1), 1, true), 4, "msr dbgdtrtx_el0, x1",
       "msr\tdbgdtrtx_el0, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(3), true), 4, "mrs x1, dlr_el0", "mrs\tx1, dlr_el0"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(4), 1, true), 4, "msr dspsr_el0, x1",
       "msr\tdspsr_el0, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(5, 1), true), 4, "mrs x1, sp_el0",
       "mrs\tx1, sp_el0"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(6, 1), true), 4, "mrs x1, esr_el1",
       "mrs\tx1, esr_el1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(7, 1), 1, true), 4, "msr far_el1, x1",
       "msr\tfar_el1, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(8, 1), 1, true), 4, "msr elr_el1, x1",
       "msr\telr_el1, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(9, 1), true), 4, "mrs x1, spsr_el1",
       "mrs\tx1, spsr_el1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(11, 3), true), 4, "mrs x1, esr_el3",
       "mrs\tx1, esr_el3"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(14, 3), 1, true), 4, "msr spsr_el3, x1",
       "msr\tspsr_el3, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(16, 1), true), 4, "mrs x1, clidr_el1",
       "mrs\tx1, clidr_el1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(17, 1), 1, true), 4, "msr csselr_el1, x1",
       "msr\tcsselr_el1, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(18, 1), true), 4, "mrs x1, ccsidr_el1",
       "mrs\tx1, ccsidr_el1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(19, 1), true), 4, "mrs x1, par_el1",
       "mrs\tx1, par_el1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(20, 1), 1, true), 4, "msr sctlr_el1, x1",
       "msr\tsctlr_el1, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(22, 3), true), 4, "mrs x1, sctlr_el3",
       "mrs\tx1, sctlr_el3"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(23, 1), 1, true), 4, "at s1e1r, x1", "at\ts1e1r, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(26, 1), 1, true), 4, "at s1e1w, x1", "at\ts1e1w, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(25, 3), 1, true), 4, "at s1e3r, x1", "at\ts1e3r, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(28, 3), 1, true), 4, "at s1e3w, x1", "at\ts1e3w, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(29, 1), 1, true), 4, "at s1e0r, x1", "at\ts1e0r, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(30, 1), 1, true), 4, "at s1e0w, x1", "at\ts1e0w, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, 0x5018D080, true), 4, "mrs x1, tpidr_el1",
       "mrs\tx1, tpidr_el1"},
      {Isa::kA64, C::_a64cpu_encode_mov_vfp_to_gpr(1, 3, false, true), 4, "fmov x1, d3",
       "fmov\tx1, d3"},
      {Isa::kA64, C::_a64cpu_encode_mov_vfp_to_gpr(1, 31, true, true), 4, "fmov x1, v31.d[1]",
       "fmov\tx1, v31.d[1]"},
      {Isa::kA64, C::_a64cpu_encode_mov_gpr_to_vfp(3, 1, false, true), 4, "fmov d3, x1",
       "fmov\td3, x1"},
      {Isa::kA64, C::_a64cpu_encode_mov_gpr_to_vfp(7, 1, true, true), 4, "fmov v7.d[1], x1",
       "fmov\tv7.d[1], x1"},
      {Isa::kA64, C::_a64cpu_encode_aarch64_add_imm(1, 31), 4, "add x1, sp, #0", "mov\tx1, sp"},
      {Isa::kA64, C::_a64cpu_encode_aarch64_add_imm(31, 1), 4, "add sp, x1, #0", "mov\tsp, x1"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 8, 8, false, true), 4, "ldr x1, [x0], #8",
       "ldr\tx1, [x0], #8"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 4, 4, false, true), 4, "ldr w1, [x0], #4",
       "ldr\tw1, [x0], #4"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 2, 2, false, true), 4, "ldrh w1, [x0], #2",
       "ldrh\tw1, [x0], #2"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 1, 1, false, true), 4, "ldrb w1, [x0], #1",
       "ldrb\tw1, [x0], #1"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 8, 8, true, true), 4, "str x1, [x0], #8",
       "str\tx1, [x0], #8"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 4, 4, true, true), 4, "str w1, [x0], #4",
       "str\tw1, [x0], #4"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 1, 1, true, true), 4, "strb w1, [x0], #1",
       "strb\tw1, [x0], #1"},
      {Isa::kA64, C::_a64cpu_encode_hint(0, 0), 4, "nop", "nop"},
      {Isa::kT32, C::_a64cpu_encode_msr(tbl(1), 1, false), 4, "mcr p14, #0, r1, c0, c5, #0",
       "mcr\t14, 0, r1, cr0, cr5, {0}"},
      {Isa::kT32, C::_a64cpu_encode_mrs(1, tbl(0), false), 4, "mrc p14, #0, r1, c0, c5, #0",
       "mrc\t14, 0, r1, cr0, cr5, {0}"},
      {Isa::kT32, C::_a64cpu_encode_mrs(0, tbl(0), false), 4, "mrc p14, #0, r0, c0, c5, #0",
       "mrc\t14, 0, r0, cr0, cr5, {0}"},
      {Isa::kT32, C::_a64cpu_encode_mrs(1, tbl(3), false), 4, "mrc p15, #3, r1, c4, c5, #1",
       "mrc\t15, 3, r1, cr4, cr5, {1}"},
      {Isa::kT32, C::_a64cpu_encode_msr(tbl(4), 1, false), 4, "mcr p15, #3, r1, c4, c5, #0",
       "mcr\t15, 3, r1, cr4, cr5, {0}"},
      {Isa::kT32, C::_a64cpu_encode_ldrstr_postinc(1, 0, 4, 4, false, false), 4, "ldr r1, [r0], #4",
       "ldr.w\tr1, [r0], #4"},
      {Isa::kT32, C::_a64cpu_encode_ldrstr_postinc(1, 0, 2, 2, true, false), 4, "strh r1, [r0], #2",
       "strh.w\tr1, [r0], #2"},
      {Isa::kT32, C::_a64cpu_encode_ldrstr_postinc(1, 0, 1, 1, false, false), 4,
       "ldrb r1, [r0], #1", "ldrb.w\tr1, [r0], #1"},
  };
  ARM64cpu_t a64(nullptr, "a", 0, 0);
  unsigned size = 4, insn = 0;
  a64._software_breakpoint(&size, &insn);
  r.push_back({Isa::kA64, insn, 4, "hlt #0", "hlt\t#0x0"});
  ARMv7cpu_t a32(nullptr, "b", 0x4BBC09);
  size = 4;
  a32._software_breakpoint(&size, &insn);
  r.push_back({Isa::kA32, insn, 4, "bkpt #0", "bkpt\t0x0000"});
  size = 2;
  a32._software_breakpoint(&size, &insn);
  r.push_back({Isa::kT32, insn, 2, "bkpt #0", "bkpt\t0x0000"});
  return r;
}

bool Have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  pclose(f);
  return out;
}

const char* Triple(Isa isa) {
  return isa == Isa::kA64 ? "aarch64" : isa == Isa::kT32 ? "thumbv7a" : "armv7a";
}

// The bytes llvm-mc gives for one instruction, as the little-endian word the encoders use.
bool Assemble(const Row& row, const std::string& dir, uint32_t* word) {
  std::string src = dir + "/in.s";
  FILE* f = fopen(src.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "%s\n", row.assembly);
  fclose(f);
  std::string out = Shell(std::string("llvm-mc-14 -triple=") + Triple(row.isa) +
                          " -show-encoding " + src + " 2>&1");
  size_t at = out.find("encoding: [");
  if (at == std::string::npos) return false;
  std::string list = out.substr(at + 11, out.find(']', at) - at - 11);
  uint32_t w = 0;
  unsigned k = 0;
  for (size_t p = 0; p < list.size() && k < 4;) {
    size_t x = list.find("0x", p);
    if (x == std::string::npos) break;
    w |= static_cast<uint32_t>(strtoul(list.substr(x + 2, 2).c_str(), nullptr, 16)) << (8 * k++);
    p = x + 4;
  }
  if (k != row.bytes) return false;
  *word = w;
  return true;
}

std::string Disassemble(const Row& row, const std::string& dir) {
  std::string bin = dir + "/in.bin";
  FILE* f = fopen(bin.c_str(), "wb");
  if (f == nullptr) return "";
  fwrite(&row.word, 1, row.bytes, f);
  fclose(f);
  std::string cmd =
      row.isa == Isa::kA64   ? "aarch64-linux-gnu-objdump -D -b binary -m aarch64 " + bin
      : row.isa == Isa::kT32 ? "arm-none-eabi-objdump -D -b binary -m arm -M force-thumb " + bin
                             : "arm-none-eabi-objdump -D -b binary -m arm " + bin;
  std::string out = Shell(cmd + " 2>&1");
  for (auto& ch : out) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return out;
}

class EncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-enc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(EncodingTest, EveryEncoderWordMatchesTheAssembler) {
  if (!Have("llvm-mc-14")) GTEST_SKIP() << "llvm-mc-14 is not installed";
  for (const Row& row : Rows()) {
    uint32_t want = 0;
    ASSERT_TRUE(Assemble(row, dir_, &want)) << row.assembly;
    EXPECT_EQ(row.word, want) << std::hex << row.assembly << ": ours 0x" << row.word
                              << ", assembler 0x" << want;
  }
}

TEST_F(EncodingTest, EveryEncoderWordDisassemblesAsItsInstruction) {
  if (!Have("aarch64-linux-gnu-objdump") || !Have("arm-none-eabi-objdump"))
    GTEST_SKIP() << "the binutils disassemblers are not installed";
  for (const Row& row : Rows()) {
    std::string out = Disassemble(row, dir_);
    EXPECT_NE(out.find(row.disassembly), std::string::npos) << row.assembly << "\n" << out;
  }
}

// The simulated ARMv8 core executes every A64 word of the table in debug state.
class EncodingOnCoreTest : public probetest::CoreTest<ARM64cpu_t> {
 protected:
  // Starts the simulated ARMv8 core and halts it.
  void StartHaltedArmv8() {
    probesim::Config c;
    c.chips.push_back(probesim::armv8_chip(0x410FD034));
    ASSERT_NO_FATAL_FAILURE(StartAndExplore(std::move(c)));
    ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  }
};

TEST_F(EncodingOnCoreTest, TheSimulatedCoreExecutesEveryA64Word) {
  ASSERT_NO_FATAL_FAILURE(StartHaltedArmv8());
  // At EL3 every register of the table is reachable.
  ASSERT_EQ(core_->_a64cpu_raise_el_hw("test", 3), 0);
  for (const Row& row : Rows()) {
    if (row.isa != Isa::kA64 || row.word == 0xD4400000u) continue;  // HLT stops a running core
    SCOPED_TRACE(row.assembly);
    ASSERT_EQ(core_->_memory_set_base(0x40000), 0);
    ASSERT_EQ(core_->_a64cpu_write_gpr_hw(1, 0x30C50838, true, "test"), 0);
    ASSERT_EQ(core_->_exec(row.word), 0);
    EXPECT_EQ(core_->_check_exception("test", false), 0);
    EXPECT_FALSE(probe_->a64(0).err);
    // Drain a word the instruction may have left for the host.
    probesim::ArmV8 m = probe_->a64(0);
    m.txfull = false;
    probe_->set_a64(0, m);
  }
}

}  // namespace

namespace {

// What the 32-bit ARM classes may send through ITR, written from the instruction set: the
// coprocessor table's moves through r0, the debug transfer register moves of r0-r14, PSR
// and PC moves, the post-indexed loads and stores of the memory paths, the DTR loads and
// stores, the 64-bit and VFP moves, and one raw MRC/MCR number (TPIDRURO).
struct Cop {
  int cp, crn, crm, opc1, opc2;
};

std::vector<Cop> CopTable() {
  std::vector<Cop> t = {{14, 0, 5, 0, 0},  {14, 0, 1, 0, 0},  {15, 5, 0, 0, 0},  {15, 5, 1, 0, 0},
                        {15, 3, 0, 0, 0},  {15, 6, 0, 0, 0},  {15, 0, 0, 2, 0},  {15, 0, 0, 1, 0},
                        {15, 7, 5, 0, 0},  {15, 7, 5, 0, 1},  {15, 7, 10, 0, 1}, {15, 7, 10, 0, 2},
                        {15, 7, 11, 0, 1}, {15, 7, 14, 0, 1}, {15, 7, 14, 0, 2}, {15, 7, 10, 0, 4},
                        {15, 1, 0, 0, 0},  {15, 1, 0, 0, 1},  {15, 2, 0, 0, 0},  {15, 2, 0, 0, 1},
                        {15, 2, 0, 0, 2}};
  const int impl[41][3] = {{2, 0, 6}, {2, 0, 7}, {2, 0, 5}, {0, 0, 6}, {0, 0, 7}, {0, 0, 0},
                           {0, 0, 1}, {3, 0, 6}, {3, 0, 7}, {3, 0, 5}, {1, 0, 6}, {1, 0, 7},
                           {1, 0, 0}, {1, 0, 1}, {2, 0, 2}, {2, 0, 3}, {2, 0, 4}, {3, 0, 2},
                           {3, 0, 3}, {3, 0, 4}, {8, 0, 0}, {8, 0, 1}, {8, 0, 5}, {8, 0, 2},
                           {8, 0, 3}, {8, 0, 4}, {9, 0, 2}, {9, 0, 3}, {9, 0, 4}, {0, 1, 0},
                           {0, 3, 2}, {0, 4, 4}, {0, 4, 5}, {0, 4, 6}, {0, 2, 5}, {0, 2, 6},
                           {0, 2, 3}, {0, 2, 4}, {2, 1, 5}, {2, 1, 6}, {2, 1, 7}};
  for (const auto& e : impl) t.push_back({15, 15, e[0], e[1], e[2]});
  t.push_back({15, 7, 4, 0, 0});  // 62 PAR
  t.push_back({0, 0, 0, 0, 0});   // 63: the 64-bit PAR, not a 32-bit move
  for (int k = 0; k < 8; k++) t.push_back({15, 7, 8, 0, k});  // the translation operations
  return t;
}

// Coprocessor entries the scenario reads (MRC) and writes (MCR): registers that can be read,
// and everything but the read-only DSCRint and CCSIDR and the 64-bit PAR written.
bool CopRead(int k) { return k != 63 && !(k >= 8 && k <= 15) && k < 64; }
bool CopWrite(int k) { return k != 1 && k != 7 && k != 63; }

std::vector<std::string> A32Assembly() {
  std::vector<std::string> r;
  char b[96];
  std::vector<Cop> t = CopTable();
  for (int k = 0; k < static_cast<int>(t.size()); k++) {
    const Cop& e = t[k];
    for (int w = 0; w < 2; w++) {
      if (!(w ? CopWrite(k) : CopRead(k))) continue;
      snprintf(b, sizeof b, "%s p%d, #%d, r0, c%d, c%d, #%d", w ? "mcr" : "mrc", e.cp, e.opc1,
               e.crn, e.crm, e.opc2);
      if (e.cp == 14 && e.crm == 5) continue;  // the DTR moves follow for every register
      r.push_back(b);
    }
  }
  for (int rt = 0; rt <= 14; rt++) {
    snprintf(b, sizeof b, "mrc p14, #0, r%d, c0, c5, #0", rt);
    r.push_back(b);
    snprintf(b, sizeof b, "mcr p14, #0, r%d, c0, c5, #0", rt);
    r.push_back(b);
  }
  const char* fixed[] = {"mrs r0, apsr",
                         "msr cpsr_fsxc, r0",
                         "mrs r0, spsr",
                         "msr spsr_fsxc, r0",
                         "mov r0, pc",
                         "mov pc, r0",
                         "ldr r1, [r0], #4",
                         "ldrb r1, [r0], #1",
                         "str r1, [r0], #4",
                         "strh r1, [r0], #2",
                         "strb r1, [r0], #1",
                         "ldc p14, c5, [r0], #4",
                         "stc p14, c5, [r0], #4",
                         "mrrc p15, #0, r0, r1, c7",
                         "mcrr p15, #0, r0, r1, c7",
                         "vmov r0, r1, d3",
                         "vmov d3, r0, r1",
                         "vmov r0, r1, d17",
                         "vmov d17, r0, r1",
                         "mrc p15, #0, r0, c13, c0, #3",
                         "mcr p15, #0, r0, c13, c0, #3"};
  for (const char* f : fixed) r.push_back(f);
  return r;
}

// The words llvm-mc gives for a list of A32 instructions, in order (empty on failure).
std::vector<uint32_t> AssembleA32(const std::vector<std::string>& lines, const std::string& dir) {
  std::string src = dir + "/a32.s";
  FILE* f = fopen(src.c_str(), "w");
  if (f == nullptr) return {};
  for (const std::string& l : lines) fprintf(f, "%s\n", l.c_str());
  fclose(f);
  std::string out = Shell("llvm-mc-14 -triple=armv7a -mattr=+neon -show-encoding " + src + " 2>&1");
  std::vector<uint32_t> words;
  for (size_t at = out.find("encoding: ["); at != std::string::npos;
       at = out.find("encoding: [", at + 1)) {
    uint32_t w = 0;
    for (unsigned k = 0; k < 4; k++) {
      size_t x = at + 11 + 5 * k;
      if (x + 4 > out.size() || out.compare(x, 2, "0x") != 0) return {};
      w |= static_cast<uint32_t>(strtoul(out.substr(x + 2, 2).c_str(), nullptr, 16)) << (8 * k);
    }
    words.push_back(w);
  }
  if (words.size() != lines.size()) return {};
  return words;
}

// Drives every path of a halted ARM32 core that sends instructions; v7 adds the fast memory
// paths and translation.
void DriveA32(ZDcpu_t* cpu, bool v7) {
  ASSERT_EQ(ZDcpu_halt(cpu), 0);
  uint64_t v = 0;
  for (int r = 0; r <= 15; r++) ASSERT_EQ(ZDcpu_readreg(cpu, r, &v), 0) << r;
  for (int r = 2; r <= 14; r++) ASSERT_EQ(ZDcpu_writereg(cpu, r, 0x100u + r), 0) << r;
  ASSERT_EQ(ZDcpu_readreg(cpu, 0x0D00000D, &v), 0);  // FIQ r13: switches mode
  ASSERT_EQ(ZDcpu_writereg(cpu, 0x0D00000E, 0xF10E), 0);
  ASSERT_EQ(ZDcpu_readreg(cpu, 107, &v), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu, 107, v), 0);
  ASSERT_EQ(ZDcpu_readreg(cpu, 25, &v), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu, 25, v), 0);
  for (int k = 0; k < 72; k++) {
    uint64_t cv = 0;
    if (CopRead(k)) {
      EXPECT_EQ(ZDcpu_readreg(cpu, static_cast<int>(0x80000000u + k), &cv), 0) << k;
    }
    if (k >= 64) cv = 0x9000;  // an address to translate
    if (CopWrite(k)) {
      EXPECT_EQ(ZDcpu_writereg(cpu, static_cast<int>(0x80000000u + k), cv), 0) << k;
    }
  }
  ASSERT_EQ(ZDcpu_readreg(cpu, 0x400D0F60, &v), 0);  // TPIDRURO by its MRC fields
  ASSERT_EQ(ZDcpu_writereg(cpu, 0x400D0F60, 0x7E57), 0);
  ASSERT_EQ(ZDcpu_readreg(cpu, 0x60000F07, &v), 0);  // PAR, 64 bits
  ASSERT_EQ(ZDcpu_writereg(cpu, 0x60000F07, v), 0);
  for (int d : {3, 17}) {
    ASSERT_EQ(ZDcpu_writereg(cpu, 0x10000000 + d, 0x1122334455667788ULL + d), 0);
    ASSERT_EQ(ZDcpu_readreg(cpu, 0x10000000 + d, &v), 0);
    EXPECT_EQ(v, 0x1122334455667788ULL + d);
  }
  uint8_t buf[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned n = 7;
  ASSERT_EQ(ZDcpu_readmem(cpu, 0x20001, &n, buf), 0);  // bytes, then a word
  n = 6;
  ASSERT_EQ(ZDcpu_writemem(cpu, 0x20002, &n, buf, 0), 0);  // a half-word, then a word
  n = 1;
  ASSERT_EQ(ZDcpu_writemem(cpu, 0x20001, &n, buf, 0), 0);
  if (v7) {
    n = 16;
    ASSERT_EQ(ZDcpu_readmem(cpu, 0x20000, &n, buf), 0);
    n = 16;
    ASSERT_EQ(ZDcpu_writemem(cpu, 0x20010, &n, buf, 0), 0);
    uint64_t pa = 0;
    int fault = 0;
    ASSERT_EQ(ZDcpu_translate(cpu, 0x9000, &pa, false, &fault), 0);
  }
  ASSERT_EQ(ZDcpu_writereg(cpu, 15, 0x9000), 0);
  ASSERT_EQ(ZDcpu_resume(cpu), 0);  // writes everything back
}

class A32OnCoreTest : public probetest::ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    char tmpl[] = "/tmp/orv-a32-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ProbeTest::TearDown();
  }
  std::string dir_;
};

// One chain with both cores: an ARMv7-A/R core behind its debug port and an ARM11 behind its
// TAP. Every word either class sends is listed and defined; every listed word is sent by one
// of them (the ARMv7 class moves whole words through the DTR paths, the ARMv6 class with
// LDR and STR).
TEST_F(A32OnCoreTest, EveryA32WordTheClassesSendIsAListedInstructionThatRuns) {
  if (!Have("llvm-mc-14")) GTEST_SKIP() << "llvm-mc-14 is not installed";
  std::vector<std::string> lines = A32Assembly();
  std::vector<uint32_t> words = AssembleA32(lines, dir_);
  ASSERT_EQ(words.size(), lines.size());
  std::map<uint32_t, std::string> listed;
  for (size_t i = 0; i < words.size(); i++) listed[words[i]] = lines[i];
  probesim::Config c;
  c.mode = 1;
  c.chips.push_back(probesim::armv7ar_chip(0x4BBC09, 0x15141000));
  c.chips.push_back(probesim::arm11_chip(0x15121003));
  c.chips[1].handle = 2;
  Start(std::move(c));
  const uint32_t spin = 0xEAFFFFFE;
  probe_->poke(0, 0x9000, &spin, 4);
  probe_->poke(1, 0x9000, &spin, 4);
  ConnectAndExplore();
  ZDcpu_t* v7 = nullptr;
  ZDcpu_t* v6 = nullptr;
  for (int i = 0; ZDconn_enumcpu(conn_, i) != nullptr; i++) {
    ZDcpu_t* cpu = ZDconn_enumcpu(conn_, i);
    if (dynamic_cast<ARMv6cpu_t*>(cpu->state) != nullptr)
      v6 = cpu;
    else if (dynamic_cast<ARMv7cpu_t*>(cpu->state) != nullptr)
      v7 = cpu;
  }
  ASSERT_NE(v7, nullptr);
  ASSERT_NE(v6, nullptr);
  DriveA32(v7, true);
  DriveA32(v6, false);
  std::set<uint32_t> sent;
  for (int chip = 0; chip < 2; chip++) {
    probesim::ArmV7AR m = probe_->a32(chip);
    EXPECT_FALSE(m.itr_words.empty()) << chip;
    for (const auto& [word, counts] : m.itr_words) {
      sent.insert(word);
      auto it = listed.find(word);
      EXPECT_NE(it, listed.end()) << std::hex << "0x" << word << " (chip " << chip
                                  << ") is not a listed instruction";
      if (it != listed.end()) {
        EXPECT_EQ(counts.second, 0u) << it->second << " was undefined";
      }
    }
  }
  for (size_t i = 0; i < words.size(); i++)
    EXPECT_NE(sent.count(words[i]), 0u) << lines[i] << " was never sent";
  // The listed words read back as defined instructions in the second disassembler.
  if (!Have("arm-none-eabi-objdump")) return;
  std::string bin = dir_ + "/a32.bin";
  FILE* f = fopen(bin.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(words.data(), 4, words.size(), f);
  fclose(f);
  std::string out = Shell("arm-none-eabi-objdump -D -b binary -m arm " + bin + " 2>&1");
  for (auto& ch : out) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(out.find("undefined"), std::string::npos) << out;
  EXPECT_EQ(out.find(".word"), std::string::npos) << out;
}

// The simulated ARMv8 core in AArch32 state executes every 32-bit T32 word of the table (the
// AArch32 forms of the ARMv8 class's encoders).
TEST_F(EncodingOnCoreTest, TheSimulatedArmv8CoreExecutesEveryT32WordInAArch32State) {
  ASSERT_NO_FATAL_FAILURE(StartHaltedArmv8());
  int ran = 0;
  for (const Row& row : Rows()) {
    if (row.isa != Isa::kT32 || row.bytes != 4) continue;
    SCOPED_TRACE(row.assembly);
    probesim::ArmV8 m = probe_->a64(0);
    m.aarch32 = true;
    m.el = 1;
    m.x[0] = 0x40000;
    m.x[1] = 0x30C50838;
    m.txfull = false;
    probe_->set_a64(0, m);
    uint64_t before = probe_->a64(0).executed;
    ASSERT_EQ(core_->_exec(row.word), 0);
    EXPECT_EQ(core_->_check_exception("test", false), 0);
    m = probe_->a64(0);
    EXPECT_FALSE(m.err);
    EXPECT_EQ(m.executed, before + 1);
    std::string a = row.assembly;
    if (a.rfind("mcr p14", 0) == 0) {
      EXPECT_TRUE(m.txfull);
      EXPECT_EQ(m.dtrtx, 0x30C50838u);
    }
    if (a.find("[r0], #") != std::string::npos) {
      EXPECT_EQ(m.x[0], 0x40000u + static_cast<unsigned>(a.back() - '0'));  // post-indexed
    }
    ran++;
  }
  EXPECT_EQ(ran, 8);
}

// The two BKPT words of the ARM32 classes stop the simulated core's runner in ARM and in
// Thumb state.
TEST_F(EncodingOnCoreTest, TheSimulatedArmv7CoreStopsAtBothBkptWords) {
  probesim::Config c;
  c.chips.push_back(probesim::armv7ar_chip(0x4BBC09, 0x15141000));
  Start(std::move(c));
  ConnectAndExplore();
  ZDcpu_t* cpu = ZDconn_enumcpu(conn_, 0);
  ASSERT_NE(cpu, nullptr);
  ASSERT_EQ(ZDcpu_halt(cpu), 0);
  for (int size : {4, 2}) {
    SCOPED_TRACE(size);
    uint64_t cpsr = 0;
    ASSERT_EQ(ZDcpu_readreg(cpu, 25, &cpsr), 0);
    cpsr = size == 2 ? (cpsr | 0x20) : (cpsr & ~0x20ULL);
    ASSERT_EQ(ZDcpu_writereg(cpu, 25, cpsr), 0);
    uint32_t at = size == 2 ? 0x9100 : 0x9000;
    ASSERT_EQ(ZDcpu_writereg(cpu, 15, at), 0);
    int sw = ZDcpu_swbp_insert(cpu, at, size);
    ASSERT_GE(sw, 0);
    ASSERT_EQ(ZDcpu_resume(cpu), 0);
    EXPECT_EQ(ZDcpu_status(cpu), ZDCPU_SOFTWARE_BREAK);
    uint64_t pc = 0;
    ASSERT_EQ(ZDcpu_readreg(cpu, 15, &pc), 0);
    EXPECT_EQ(pc, at);
    ASSERT_EQ(ZDcpu_swbp_remove(cpu, sw), 0);
  }
}

}  // namespace
