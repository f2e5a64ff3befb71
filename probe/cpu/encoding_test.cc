// The instruction words the debug classes hand to their cores, checked against independent
// assemblers and disassemblers: for a table of operands each encoder's word must equal
// llvm-mc-14's encoding of the same A64, T32 or A32 instruction, the binutils disassembler
// of the architecture must read it back as that instruction, and the simulated ARMv8 core
// must execute every A64 word without an exception. Rows are skipped when a tool is absent.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "probe/core/testing_probe.h"
#include "probe/cpu/armv7.h"
#include "probe/cpu/armv8.h"
#include "probe/cpu/cpu_iface.h"

namespace {

enum class Isa { kA64, kT32, kA32 };

struct Row {
  Isa isa;
  uint32_t word;
  unsigned bytes;          // 4, or 2 for a 16-bit T32 instruction
  const char* assembly;    // what llvm-mc assembles
  const char* disassembly;  // what objdump must print (a substring, lower case)
};

uint32_t tbl(unsigned index, unsigned min_el = 0) { return 0x80000000u | (min_el << 28) | index; }

std::vector<Row> Rows() {
  using C = ARM64cpu_t;
  std::vector<Row> r = {
      {Isa::kA64, C::_a64cpu_encode_mrs(0, tbl(2), true), 4, "mrs x0, dbgdtr_el0", "mrs\tx0, dbgdtr_el0"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(2), 1, true), 4, "msr dbgdtr_el0, x1", "msr\tdbgdtr_el0, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(0), true), 4, "mrs x1, dbgdtrrx_el0", "mrs\tx1, dbgdtrrx_el0"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(1), 1, true), 4, "msr dbgdtrtx_el0, x1", "msr\tdbgdtrtx_el0, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(3), true), 4, "mrs x1, dlr_el0", "mrs\tx1, dlr_el0"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(4), 1, true), 4, "msr dspsr_el0, x1", "msr\tdspsr_el0, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(5, 1), true), 4, "mrs x1, sp_el0", "mrs\tx1, sp_el0"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(6, 1), true), 4, "mrs x1, esr_el1", "mrs\tx1, esr_el1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(7, 1), 1, true), 4, "msr far_el1, x1", "msr\tfar_el1, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(8, 1), 1, true), 4, "msr elr_el1, x1", "msr\telr_el1, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(9, 1), true), 4, "mrs x1, spsr_el1", "mrs\tx1, spsr_el1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(11, 3), true), 4, "mrs x1, esr_el3", "mrs\tx1, esr_el3"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(14, 3), 1, true), 4, "msr spsr_el3, x1", "msr\tspsr_el3, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(16, 1), true), 4, "mrs x1, clidr_el1", "mrs\tx1, clidr_el1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(17, 1), 1, true), 4, "msr csselr_el1, x1", "msr\tcsselr_el1, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(18, 1), true), 4, "mrs x1, ccsidr_el1", "mrs\tx1, ccsidr_el1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(19, 1), true), 4, "mrs x1, par_el1", "mrs\tx1, par_el1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(20, 1), 1, true), 4, "msr sctlr_el1, x1", "msr\tsctlr_el1, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, tbl(22, 3), true), 4, "mrs x1, sctlr_el3", "mrs\tx1, sctlr_el3"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(23, 1), 1, true), 4, "at s1e1r, x1", "at\ts1e1r, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(26, 1), 1, true), 4, "at s1e1w, x1", "at\ts1e1w, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(25, 3), 1, true), 4, "at s1e3r, x1", "at\ts1e3r, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(28, 3), 1, true), 4, "at s1e3w, x1", "at\ts1e3w, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(29, 1), 1, true), 4, "at s1e0r, x1", "at\ts1e0r, x1"},
      {Isa::kA64, C::_a64cpu_encode_msr(tbl(30, 1), 1, true), 4, "at s1e0w, x1", "at\ts1e0w, x1"},
      {Isa::kA64, C::_a64cpu_encode_mrs(1, 0x5018D080, true), 4, "mrs x1, tpidr_el1", "mrs\tx1, tpidr_el1"},
      {Isa::kA64, C::_a64cpu_encode_mov_vfp_to_gpr(1, 3, false, true), 4, "fmov x1, d3", "fmov\tx1, d3"},
      {Isa::kA64, C::_a64cpu_encode_mov_vfp_to_gpr(1, 31, true, true), 4, "fmov x1, v31.d[1]", "fmov\tx1, v31.d[1]"},
      {Isa::kA64, C::_a64cpu_encode_mov_gpr_to_vfp(3, 1, false, true), 4, "fmov d3, x1", "fmov\td3, x1"},
      {Isa::kA64, C::_a64cpu_encode_mov_gpr_to_vfp(7, 1, true, true), 4, "fmov v7.d[1], x1", "fmov\tv7.d[1], x1"},
      {Isa::kA64, C::_a64cpu_encode_aarch64_add_imm(1, 31), 4, "add x1, sp, #0", "mov\tx1, sp"},
      {Isa::kA64, C::_a64cpu_encode_aarch64_add_imm(31, 1), 4, "add sp, x1, #0", "mov\tsp, x1"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 8, 8, false, true), 4, "ldr x1, [x0], #8", "ldr\tx1, [x0], #8"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 4, 4, false, true), 4, "ldr w1, [x0], #4", "ldr\tw1, [x0], #4"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 2, 2, false, true), 4, "ldrh w1, [x0], #2", "ldrh\tw1, [x0], #2"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 1, 1, false, true), 4, "ldrb w1, [x0], #1", "ldrb\tw1, [x0], #1"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 8, 8, true, true), 4, "str x1, [x0], #8", "str\tx1, [x0], #8"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 4, 4, true, true), 4, "str w1, [x0], #4", "str\tw1, [x0], #4"},
      {Isa::kA64, C::_a64cpu_encode_ldrstr_postinc(1, 0, 1, 1, true, true), 4, "strb w1, [x0], #1", "strb\tw1, [x0], #1"},
      {Isa::kA64, C::_a64cpu_encode_hint(0, 0), 4, "nop", "nop"},
      {Isa::kT32, C::_a64cpu_encode_msr(tbl(1), 1, false), 4, "mcr p14, #0, r1, c0, c5, #0", "mcr\t14, 0, r1, cr0, cr5, {0}"},
      {Isa::kT32, C::_a64cpu_encode_mrs(1, tbl(0), false), 4, "mrc p14, #0, r1, c0, c5, #0", "mrc\t14, 0, r1, cr0, cr5, {0}"},
      {Isa::kT32, C::_a64cpu_encode_mrs(0, tbl(0), false), 4, "mrc p14, #0, r0, c0, c5, #0", "mrc\t14, 0, r0, cr0, cr5, {0}"},
      {Isa::kT32, C::_a64cpu_encode_mrs(1, tbl(3), false), 4, "mrc p15, #3, r1, c4, c5, #1", "mrc\t15, 3, r1, cr4, cr5, {1}"},
      {Isa::kT32, C::_a64cpu_encode_msr(tbl(4), 1, false), 4, "mcr p15, #3, r1, c4, c5, #0", "mcr\t15, 3, r1, cr4, cr5, {0}"},
      {Isa::kT32, C::_a64cpu_encode_ldrstr_postinc(1, 0, 4, 4, false, false), 4, "ldr r1, [r0], #4", "ldr.w\tr1, [r0], #4"},
      {Isa::kT32, C::_a64cpu_encode_ldrstr_postinc(1, 0, 2, 2, true, false), 4, "strh r1, [r0], #2", "strh.w\tr1, [r0], #2"},
      {Isa::kT32, C::_a64cpu_encode_ldrstr_postinc(1, 0, 1, 1, false, false), 4, "ldrb r1, [r0], #1", "ldrb.w\tr1, [r0], #1"},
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
  std::string cmd = row.isa == Isa::kA64
                        ? "aarch64-linux-gnu-objdump -D -b binary -m aarch64 " + bin
                        : row.isa == Isa::kT32
                              ? "arm-none-eabi-objdump -D -b binary -m arm -M force-thumb " + bin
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
class EncodingOnCoreTest : public probetest::ProbeTest {};

TEST_F(EncodingOnCoreTest, TheSimulatedCoreExecutesEveryA64Word) {
  probesim::Config c;
  c.chips.push_back(probesim::armv8_chip(0x410FD034));
  Start(std::move(c));
  ConnectAndExplore();
  ZDcpu_t* cpu = ZDconn_enumcpu(conn_, 0);
  ASSERT_NE(cpu, nullptr);
  auto* core = dynamic_cast<ARM64cpu_t*>(cpu->state);
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(ZDcpu_halt(cpu), 0);
  // At EL3 every register of the table is reachable.
  ASSERT_EQ(core->_a64cpu_raise_el_hw("test", 3), 0);
  for (const Row& row : Rows()) {
    if (row.isa != Isa::kA64 || row.word == 0xD4400000u) continue;  // HLT stops a running core
    SCOPED_TRACE(row.assembly);
    ASSERT_EQ(core->_memory_set_base(0x40000), 0);
    ASSERT_EQ(core->_a64cpu_write_gpr_hw(1, 0x30C50838, true, "test"), 0);
    ASSERT_EQ(core->_exec(row.word), 0);
    EXPECT_EQ(core->_check_exception("test", false), 0);
    EXPECT_FALSE(probe_->a64(0).err);
    // Drain a word the instruction may have left for the host.
    probesim::ArmV8 m = probe_->a64(0);
    m.txfull = false;
    probe_->set_a64(0, m);
  }
}

}  // namespace
