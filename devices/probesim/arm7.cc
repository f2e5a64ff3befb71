// The ARM7 EmbeddedICE model of the simulated chip: debug scans through a pipeline of
// fetch, execute and data cycles, and the EmbeddedICE registers (see probesim.h).
#include <string.h>

#include "devices/probesim/core_util.h"
#include "devices/probesim/probesim.h"
#include "probe/core/wire.h"

namespace probesim {

namespace {

constexpr size_t kPipeMax = 64;

uint32_t load32(ChipModel& c, uint32_t a) {
  return static_cast<uint32_t>(core::load(c, a, 4, core::kBus32));
}

uint32_t& reg(Arm7& m, unsigned n) { return core::banked_reg(m, n); }

void enter_debug(Arm7& m) {
  m.halted = true;
  m.pipe.clear();
  m.phase = 0;
  m.xfer.clear();
  // Fetches in debug state continue 8 bytes past the stop address (with the collection's
  // first scan, a store-multiple of r15 reads 0x1C past it).
  m.fetch_pc = m.stop_pc + 8;
  m.usr[15] = m.stop_pc;
}

// One instruction in the execute stage, at address pc. Multiple transfers start their data
// cycles; a load-multiple into r15 moves the fetch address.
void execute(ChipModel& c, uint32_t insn, uint32_t pc, bool system_speed) {
  Arm7& m = c.arm7;
  if ((insn & 0x0E000000) == 0x08000000) {  // LDM/STM
    bool l = (insn & (1u << 20)) != 0;
    m.xfer.clear();
    for (int r = 0; r < 16; r++)
      if (insn & (1u << r)) m.xfer.push_back(r);
    if (m.xfer.empty()) return;
    if (system_speed) {
      // At system speed the transfer goes to memory; the model does not need it.
      m.xfer.clear();
      return;
    }
    m.phase = l ? 2 : 1;
    // A stored PC reads 12 bytes past the store instruction.
    if (!l) m.usr[15] = pc + 12;
    return;
  }
  if (core::psr_move(m, insn)) return;
  if ((insn & 0x0F700000) == 0x04100000) {  // LDR, immediate, post-indexed
    unsigned rn = (insn >> 16) & 15, rt = (insn >> 12) & 15;
    reg(m, rt) = load32(c, reg(m, rn) & ~3u);
    return;
  }
  if ((insn & 0x0F000000) == 0x0A000000) {  // B
    uint32_t off = (insn & 0xffffff) << 2;
    if (off & 0x02000000) off |= 0xFC000000;
    m.fetch_pc = pc + 8 + off;
    return;
  }
}

// A scan without the breakpoint byte: one pipeline cycle. Returns the word shifted out.
uint32_t cycle(ChipModel& c, uint32_t in) {
  Arm7& m = c.arm7;
  if (m.phase == 1 || m.phase == 2) {
    int r = m.xfer.front();
    m.xfer.erase(m.xfer.begin());
    uint32_t out = 0;
    if (m.phase == 1) {
      out = reg(m, static_cast<unsigned>(r));
    } else if (r == 15) {
      m.usr[15] = in;
      m.fetch_pc = in;
    } else {
      reg(m, static_cast<unsigned>(r)) = in;
    }
    if (m.xfer.empty()) m.phase = m.phase == 2 ? 3 : 0;
    return out;
  }
  if (m.phase == 3) {  // the load-multiple's internal cycle
    m.phase = 0;
    return 0;
  }
  if (m.pipe.size() >= kPipeMax) m.pipe.clear();
  m.pipe.push_back({in, m.fetch_pc});
  m.fetch_pc += 4;
  if (m.pipe.size() >= 3) {
    auto e = m.pipe.front();
    m.pipe.erase(m.pipe.begin());
    execute(c, e.first, e.second, false);
  }
  return 0;
}

// A scan with the breakpoint byte: the instruction and those before it run at system speed.
void system_speed(ChipModel& c, uint32_t in) {
  Arm7& m = c.arm7;
  m.system_speed++;
  m.pipe.push_back({in, m.fetch_pc});
  bool branched = false, hang = false;
  for (auto& e : m.pipe) {
    uint32_t insn = e.first;
    if ((insn & 0x0F700000) == 0x04100000) {
      uint32_t a = reg(m, (insn >> 16) & 15);
      if (a >= m.hang_lo && a <= m.hang_hi) hang = true;
    }
    if ((insn & 0x0F000000) == 0x0A000000) branched = true;
    execute(c, insn, e.second, true);
  }
  m.pipe.clear();
  m.phase = 0;
  if (hang) {
    m.halted = false;  // the access never completes
    return;
  }
  if (branched && m.dbgctrl == 0) {
    m.halted = false;
    m.stop_pc = m.fetch_pc;
    m.usr[15] = m.fetch_pc;
    return;
  }
  uint32_t keep = m.fetch_pc;
  enter_debug(m);
  m.fetch_pc = keep;
}

}  // namespace

std::vector<uint8_t> arm7_command(ChipModel& c, uint16_t code, const uint8_t* p, size_t) {
  Arm7& m = c.arm7;
  std::vector<uint8_t> out(p, p + 8);
  uint32_t word = 0;
  memcpy(&word, p, 4);
  if (code == zdwire::kScanDebug) {
    m.scans++;
    uint32_t shifted = 0;
    uint8_t bkpt = p[5];
    if (!m.halted) {
      shifted = 0;
    } else if (bkpt) {
      system_speed(c, word);
    } else {
      shifted = cycle(c, word);
    }
    memcpy(out.data(), &shifted, 4);
    out[4] = bkpt;
    return out;
  }
  uint8_t r = p[4];
  bool write = (p[5] & 0x80) != 0;
  uint32_t v = 0;
  switch (r) {
    case 0:
      if (write) {
        m.dbgctrl = word & 7;
        if ((word & 2) && !m.halted) enter_debug(m);
      }
      v = m.dbgctrl;
      break;
    case 1:
      v = (m.halted ? 1u : 0) | (m.halted ? 8u : 0);
      break;
    case 4:
      v = m.dcc_ctrl;
      break;
    default:
      break;
  }
  if (!write) memcpy(out.data(), &v, 4);
  return out;
}

ChipModel arm7_chip() {
  ChipModel c;
  c.idcode = 0x3F1F0F0F;
  c.handle = 1;
  c.has_dp = false;
  c.arm7.present = true;
  return c;
}

}  // namespace probesim
