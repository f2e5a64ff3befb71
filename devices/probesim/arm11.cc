// The ARM11 debug TAP of the simulated chip (see probesim.h): the instruction register, the
// scan chain select register and chains 0, 1, 4 and 5, in front of the ARMv7-A/R model's
// core state and instruction execution. Bits travel most significant first in each byte of
// a request, so bit i of a chain is bit 7 - i % 8 of byte i / 8.
#include <string.h>

#include "devices/probesim/core_util.h"
#include "devices/probesim/probesim.h"
#include "probe/core/wire.h"

namespace probesim {

namespace {

constexpr unsigned kExtest = 0x00, kScanN = 0x02, kRestart = 0x04, kHalt = 0x08, kIntest = 0x0C,
                   kItrsel = 0x1D, kIdcode = 0x1E;
// DSCR bits the debugger may write through chain 1: user DCC access, ITRen, halting and
// monitor debug enable.
constexpr uint32_t kDscrWritable = 0xFu << 12;

bool bit_at(const uint8_t* p, size_t n, unsigned i) {
  return i / 8 < n && (p[i / 8] & (0x80u >> (i % 8))) != 0;
}

uint64_t bits_in(const uint8_t* p, size_t n, unsigned from, unsigned count) {
  uint64_t v = 0;
  for (unsigned i = 0; i < count && i < 64; i++)
    if (bit_at(p, n, from + i)) v |= 1ULL << i;
  return v;
}

void put_bits(std::vector<uint8_t>& out, uint64_t v, unsigned count) {
  for (unsigned i = 0; i < count && i / 8 < out.size(); i++)
    if (v & (1ULL << i)) out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
}

uint32_t dscr(const ChipModel& c) {
  const ArmV7AR& m = c.a32;
  uint32_t v = m.dscr_ctrl & kDscrWritable;
  if (m.halted) v |= 1;
  if (c.tap.restarted) v |= 2;
  v |= (m.moe & 15) << 2;
  if (m.sdabort) v |= 1u << 6;
  if (m.adabort) v |= 1u << 7;
  if (!c.tap.itr_pending) v |= 1u << 24;
  if (m.txfull) v |= 1u << 29;
  if (m.rxfull) v |= 1u << 30;
  return v;
}

unsigned dr_length(const Arm11Tap& t) {
  switch (t.ir) {
    case kScanN:
      return 5;
    case kItrsel:
      return 33;
    case kIdcode:
      return 32;
    case kExtest:
    case kIntest:
      switch (t.chain) {
        case 0:
          return 40;
        case 1:
          return 32;
        case 4:
          return 33;
        case 5:
          return 34;
        default:
          return 1;
      }
    default:
      return 1;
  }
}

// One data-register scan: what Capture-DR loads, then (with data) what Update-DR does.
std::vector<uint8_t> dr_scan(ChipModel& c, unsigned nbits, const uint8_t* in, size_t n,
                             bool update) {
  Arm11Tap& t = c.tap;
  ArmV7AR& m = c.a32;
  std::vector<uint8_t> out((nbits + 7) / 8, 0);
  unsigned len = dr_length(t);
  uint64_t cap = 0, shifted = bits_in(in, n, 0, len < nbits ? len : nbits);
  bool itr_chain = t.ir == kItrsel || ((t.ir == kExtest || t.ir == kIntest) && t.chain == 4);
  bool capture_ok = true;
  if (t.ir == kScanN) {
    cap = t.chain;
  } else if (t.ir == kIdcode) {
    cap = c.idcode;
  } else if (itr_chain) {
    cap = t.itr | (static_cast<uint64_t>(t.itr_pending ? 0 : 1) << 32);
  } else if (t.ir == kExtest || t.ir == kIntest) {
    switch (t.chain) {
      case 0:
        cap = m.didr | static_cast<uint64_t>(t.implementor) << 32;
        break;
      case 1:
        cap = dscr(c);
        if (t.ir == kIntest) m.sdabort = m.adabort = false;
        break;
      case 5: {
        t.dtr_scans++;
        bool stall = t.dtr_stalls > 0;
        if (stall) t.dtr_stalls--;
        bool ready = t.ir == kIntest ? m.txfull : !m.rxfull;
        capture_ok = ready && !stall;
        cap = (t.ir == kIntest ? m.dtrtx : 0) | static_cast<uint64_t>(capture_ok ? 1 : 0) << 32 |
              1ULL << 33;  // nRetry: nothing to retry
        break;
      }
      default:
        break;
    }
  }
  put_bits(out, cap, len < nbits ? len : nbits);
  if (!update) return out;
  if (t.ir == kScanN) {
    t.chain = static_cast<unsigned>(shifted & 31);
  } else if (itr_chain && t.ir != kIntest) {
    t.itr = static_cast<uint32_t>(shifted);
    t.itr_pending = true;
  } else if (t.ir == kExtest && t.chain == 1) {
    m.dscr_ctrl = (m.dscr_ctrl & ~kDscrWritable) | (static_cast<uint32_t>(shifted) & kDscrWritable);
  } else if (t.chain == 5 && capture_ok) {
    if (t.ir == kIntest) {
      m.txfull = false;
    } else if (t.ir == kExtest) {
      m.dtrrx = static_cast<uint32_t>(shifted);
      m.rxfull = true;
    }
  }
  return out;
}

// The TAP passes through Run-Test/Idle: HALT and RESTART act, a waiting ITR instruction runs.
void run_test_idle(ChipModel& c) {
  Arm11Tap& t = c.tap;
  ArmV7AR& m = c.a32;
  t.rti++;
  if (t.ir == kHalt) {
    if (!m.halted) {
      m.halted = true;
      m.spinning = false;
      m.moe = 0;
    }
  } else if (t.ir == kRestart) {
    if (m.halted) {
      // Restarted clears with the request and sets once the core has left debug state;
      // a breakpoint that stops it again at once leaves it set.
      t.restarted = false;
      armv7ar_restart(c);
      t.restarted = true;
    }
  } else if (t.itr_pending && (t.ir == kItrsel || (t.ir == kExtest && t.chain == 4))) {
    // The instruction completes (or is dropped) at once: a halted core with ITRen and no
    // sticky abort executes it.
    if (m.halted && (m.dscr_ctrl & (1u << 13)) && !m.sdabort && !m.adabort) armv7ar_exec(c, t.itr);
    t.itr_pending = false;
  }
}

}  // namespace

std::vector<uint8_t> arm11_command(ChipModel& c, uint16_t code, const uint8_t* p, size_t n) {
  Arm11Tap& t = c.tap;
  switch (code) {
    case zdwire::kTlr:
      t.ir = kIdcode;
      return {};
    case zdwire::kRti:
      run_test_idle(c);
      return {};
    case zdwire::kIrScan: {
      unsigned bits = n >= 2 ? (p[0] | p[1] << 8) : 0;
      if (bits >= c.ir_len) t.ir = static_cast<unsigned>(bits_in(p + 2, n - 2, 0, c.ir_len));
      t.ir_scans++;
      return {};
    }
    default: {  // 0x9008
      unsigned bits = n >= 2 ? (p[0] | p[1] << 8) : 0;
      bool update = n > 2;
      return dr_scan(c, bits, p + 2, n >= 2 ? n - 2 : 0, update);
    }
  }
}

ChipModel arm11_chip(uint32_t didr) {
  ChipModel c;
  c.idcode = 0x07B76F0F;
  c.handle = 1;
  c.has_dp = false;
  c.ir_len = 5;
  c.tap.present = true;
  c.a32.didr = didr;
  c.a32.usr[15] = 0x8000;
  c.a32.cp15[0x100] = 0x00050078;                       // SCTLR, MMU off
  core::store(c, 0x8000, 0xEAFFFFFE, 4, core::kBus32);  // B to itself
  return c;
}

}  // namespace probesim
