// The STM32 flash controller model of the simulated chip (see probesim.h).
#include <string.h>

#include "devices/probesim/core_util.h"
#include "devices/probesim/probesim.h"

namespace probesim {

namespace {

// Models several flash controller families on the memory of a simulated chip. stmflash_read and
// stmflash_write are the entry points: they pick the family's handler and return false for
// addresses the model does not claim. On most families key writes unlock the controller, a control
// register write arms programming or starts an erase, and writes into flash then go to the
// family's program function, with refusals recorded as status bits. Status reads count the busy
// time down, so polling is what lets an operation finish. The LPC family instead runs boot ROM
// commands through lpc_iap_trap. stm32_chip sets up the state in c.flash that all of this shares.
constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;

// F2/F4/F7 bits.
constexpr uint32_t kF2Bsy = 1u << 16, kF2Wrperr = 0x10, kF2Pgperr = 0x40, kF2Pgserr = 0x80;
constexpr uint32_t kF2Pg = 1, kF2Ser = 2, kF2Mer = 4, kF2Strt = 1u << 16, kF2Lock = 1u << 31;
// F0/F1 bits.
constexpr uint32_t kF0Bsy = 1, kF0Pgerr = 4, kF0Wrprterr = 0x10, kF0Eop = 0x20;
constexpr uint32_t kF0Pg = 1, kF0Per = 2, kF0Mer = 4, kF0Strt = 0x40, kF0Lock = 0x80;

void fill(ChipModel& c, uint64_t from, uint64_t n, uint8_t v) {
  for (uint64_t i = 0; i < n; i++) *core::byte_slot(c, from + i) = v;
}

bool in_flash(const StmFlash& f, uint64_t a) { return a >= f.start && a < f.start + f.size; }

// Sector of an F2/F4/F7 address (16 KiB x4, 64 KiB, then 128 KiB sectors); its extent.
unsigned f2_sector(uint64_t off, uint64_t* first, uint64_t* len) {
  // Offset 0x9000 lies in sector 2, which starts at 0x8000.
  if (off < 0x10000) {
    *first = off & ~0x3FFFULL;
    *len = 0x4000;
    return static_cast<unsigned>(off / 0x4000);
  }
  if (off < 0x20000) {
    *first = 0x10000;
    *len = 0x10000;
    return 4;
  }
  *first = off & ~0x1FFFFULL;
  *len = 0x20000;
  // Offset 0x50000 gives 5 + 0x30000 / 0x20000 = 6, in the sector that starts at 0x40000.
  return static_cast<unsigned>(5 + (off - 0x20000) / 0x20000);
}

// A set bit n in wrp protects sector n. The test against 32 keeps the shift in range, and higher
// sectors count as unprotected.
bool f2_protected(const StmFlash& f, uint64_t addr) {
  uint64_t first, len;
  unsigned s = f2_sector(addr - f.start, &first, &len);
  return s < 32 && (f.wrp >> s & 1);
}

// One wrp bit covers four pages. With 1 KiB pages, offset 0x5400 is page 21 and falls under bit 5.
bool f0_protected(const StmFlash& f, uint64_t addr) {
  uint64_t page = (addr - f.start) / f.page_size;
  return page / 4 < 32 && (f.wrp >> (page / 4) & 1);
}

// starts counts operations for the stuck_after test in busy(), and busy_left is the number of
// status reads that will still show the controller busy.
void start_busy(StmFlash& f) {
  f.starts++;
  f.busy_left = f.busy_reads;
}

// A programmed word (half word on F0/F1, double word on L4) takes tens of microseconds, far
// less than a probe round trip, and a write that reaches the controller while it is still
// programming is held on the bus until it is done: the next poll finds it idle unless the
// chip is set to show it busy longer. Erases, and the L0/L1 half page, take milliseconds.
void start_program_busy(StmFlash& f) {
  f.starts++;
  f.busy_left = f.program_busy_reads;
}

// With stuck_after at 2 the first two operations finish normally, and from the third on the
// controller stays busy however often it is polled. A negative value turns this off.
bool busy(const StmFlash& f) {
  return f.busy_left > 0 || (f.stuck_after >= 0 && f.starts > f.stuck_after);
}

// The controller opens after kKey1 and then kKey2. Any other value, or kKey1 twice in a row, sets
// key_lockout, after which even the right keys are ignored.
void key_write(StmFlash& f, uint32_t v, uint32_t lock_bit) {
  if (f.key_lockout) return;
  if (f.key_step == 0 && v == kKey1) {
    f.key_step = 1;
  } else if (f.key_step == 1 && v == kKey2) {
    f.key_step = 0;
    f.locked = false;
    f.cr &= ~lock_bit;
  } else {
    // A key out of order locks the controller until reset.
    f.key_lockout = true;
    f.locked = true;
    f.cr |= lock_bit;
  }
}

// Counts the byte lanes a write touches: a mask of 0xffff0000 gives 2.
unsigned lane_bytes(uint32_t mask) {
  unsigned n = 0;
  for (uint32_t m = mask; m != 0; m >>= 8) n += (m & 0xff) != 0;
  return n;
}

// A write is dropped while the controller is locked. The start bit is acted on but not stored, so
// it reads back as clear. Mass erase wins if both erase bits are set.
void f2_cr_write(ChipModel& c, StmFlash& f, uint32_t v) {
  if (f.locked) return;
  if (v & kF2Lock) {
    // Setting the lock bit discards the rest of the value and keeps the earlier settings.
    f.locked = true;
    f.cr = kF2Lock | (f.cr & ~kF2Strt);
    return;
  }
  f.cr = v & ~kF2Strt;
  if (!(v & kF2Strt)) return;
  // Busy begins before the protection checks, so a refused erase also polls as busy, with its
  // error bit already set.
  start_busy(f);
  if (v & kF2Mer) {
    // A single protected sector is enough to refuse the whole mass erase.
    if (f.wrp != 0) {
      f.sr |= kF2Wrperr;
      return;
    }
    fill(c, f.start, f.size, 0xFF);
    f.erases++;
  } else if (v & kF2Ser) {
    // The sector number sits in bits 3 to 6: 0x1001A starts an erase of sector 3.
    unsigned snb = (v >> 3) & 0xF;
    uint64_t first = 0, len = 0;
    uint64_t off = 0;
    // Find the sector's extent by walking the map from the start.
    while (off < f.size) {
      unsigned s = f2_sector(off, &first, &len);
      if (s == snb) break;
      off = first + len;
    }
    // A sector number past the end of flash erases nothing and sets no error bit.
    if (off >= f.size) return;
    if (f.wrp >> snb & 1) {
      f.sr |= kF2Wrperr;
      return;
    }
    fill(c, f.start + first, len, 0xFF);
    f.erases++;
  }
}

// The checks run in a fixed order, and the first failure sets its own bit and leaves memory alone:
// lock and PG, then access width, then protection. addr is the address of byte lane 0, and mask
// tells which lanes carry data.
void f2_program(ChipModel& c, StmFlash& f, uint64_t addr, uint32_t v, uint32_t mask) {
  if (f.locked || !(f.cr & kF2Pg)) {
    f.sr |= kF2Pgserr;
    return;
  }
  // Bits 8 and 9 of cr hold the width as a power of two: cr 0x201 gives 1 << 2, so four bytes are
  // expected per write.
  unsigned want = 1u << ((f.cr >> 8) & 3);
  if (want == 8) want = 4;  // a double word arrives as two words
  if (lane_bytes(mask) != want) {
    f.sr |= kF2Pgperr;
    return;
  }
  if (f2_protected(f, addr)) {
    f.sr |= kF2Wrperr;
    return;
  }
  // Programming can only clear bits, hence the AND: 0xF0 written over 0x3C leaves 0x30.
  for (unsigned i = 0; i < 4; i++) {
    if (!((mask >> (8 * i)) & 0xff)) continue;
    *core::byte_slot(c, addr + i) &= static_cast<uint8_t>(v >> (8 * i));
  }
  f.programmed++;
  start_program_busy(f);
}

// Unlike on F2, locking forgets the other control bits, and a completed erase sets the
// end-of-operation bit. The page to erase comes from f.ar, so the address register has to be
// written before the start bit.
void f0_cr_write(ChipModel& c, StmFlash& f, uint32_t v) {
  if (f.locked) return;
  if (v & kF0Lock) {
    f.locked = true;
    f.cr = kF0Lock;
    return;
  }
  f.cr = v & ~kF0Strt;
  if (!(v & kF0Strt)) return;
  start_busy(f);
  if (v & kF0Mer) {
    if (f.wrp != 0) {
      f.sr |= kF0Wrprterr;
      return;
    }
    fill(c, f.start, f.size, 0xFF);
    f.erases++;
    f.sr |= kF0Eop;
  } else if (v & kF0Per) {
    if (!in_flash(f, f.ar)) return;
    if (f0_protected(f, f.ar)) {
      f.sr |= kF0Wrprterr;
      return;
    }
    // Dividing and multiplying rounds down to the page start: offset 0x1234 with 1 KiB pages
    // becomes 0x1000.
    uint64_t first = f.start + (f.ar - f.start) / f.page_size * f.page_size;
    fill(c, first, f.page_size, 0xFF);
    f.erases++;
    f.sr |= kF0Eop;
  }
}

void f0_program(ChipModel& c, StmFlash& f, uint64_t addr, uint32_t v, uint32_t mask) {
  // This controller takes half words only, so the mask must cover exactly the lower or the upper
  // half of the word.
  if (f.locked || !(f.cr & kF0Pg) || (mask != 0xffff && mask != 0xffff0000)) {
    f.sr |= kF0Pgerr;
    return;
  }
  if (f0_protected(f, addr)) {
    f.sr |= kF0Wrprterr;
    return;
  }
  // For the upper half the shift is 16, so the data comes from the top of v and goes to addr + 2.
  unsigned shift = mask == 0xffff ? 0 : 16;
  uint64_t a = addr + shift / 8;
  uint8_t* p = core::byte_slot(c, a);
  uint16_t old = static_cast<uint16_t>(p[0] | p[1] << 8);
  uint16_t val = static_cast<uint16_t>(v >> shift);
  // A half word must be erased before it is programmed (zero may always be written).
  if (old != 0xFFFF && val != 0) {
    f.sr |= kF0Pgerr;
    return;
  }
  p[0] = static_cast<uint8_t>(val);
  p[1] = static_cast<uint8_t>(val >> 8);
  f.programmed++;
  f.sr |= kF0Eop;
  start_program_busy(f);
}

// L4 bits.
constexpr uint32_t kL4Bsy = 1u << 16, kL4Progerr = 0x8, kL4Wrperr = 0x10, kL4Pgaerr = 0x20,
                   kL4Sizerr = 0x40, kL4Pgserr = 0x80;
constexpr uint32_t kL4Pg = 1, kL4Per = 2, kL4Mer1 = 4, kL4Bker = 1u << 11, kL4Mer2 = 1u << 15,
                   kL4Strt = 1u << 16, kL4Lock = 1u << 31;
constexpr uint32_t kL4Page = 2048;
// L0/L1 bits.
constexpr uint32_t kL0Bsy = 1, kL0Wrperr = 0x100, kL0Pgaerr = 0x200, kL0Sizerr = 0x400;
constexpr uint32_t kL0Pelock = 1, kL0Prglock = 2, kL0Prog = 8, kL0Erase = 0x200, kL0Fprg = 0x400;
constexpr uint32_t kPeKey1 = 0x89ABCDEF, kPeKey2 = 0x02030405, kPrgKey1 = 0x8C9DAEBF,
                   kPrgKey2 = 0x13141516;

// One bit covers eight 2 KiB pages, so offset 0x9000 is page 18 under bit 2. The lookup covers the
// first half of the flash; the second half counts as unprotected.
bool l4_protected(const StmFlash& f, uint64_t addr) {
  uint64_t off = addr - f.start;
  if (off >= f.size / 2) return false;
  uint64_t page = off / kL4Page;
  return page / 8 < 32 && (f.wrp >> (page / 8) & 1);
}

// The flash is treated as two equal banks. Each mass erase bit clears one of them, and both bits
// in one write count as a single erase.
void l4_cr_write(ChipModel& c, StmFlash& f, uint32_t v) {
  if (f.locked) return;
  if (v & kL4Lock) {
    f.locked = true;
    f.cr = kL4Lock | (f.cr & ~kL4Strt);
    return;
  }
  f.cr = v & ~kL4Strt;
  if (!(v & kL4Strt)) return;
  start_busy(f);
  uint32_t half = f.size / 2;
  if (v & (kL4Mer1 | kL4Mer2)) {
    // Protection bits apply to the first bank only, so a mass erase of the second bank alone goes
    // ahead even when wrp is set.
    if ((v & kL4Mer1) && f.wrp != 0) {
      f.sr |= kL4Wrperr;
      return;
    }
    if (v & kL4Mer1) fill(c, f.start, half, 0xFF);
    if (v & kL4Mer2) fill(c, f.start + half, half, 0xFF);
    f.erases++;
  } else if (v & kL4Per) {
    uint32_t pnb = (v >> 3) & 0xFF;
    // Page numbers count within a bank. With 512 KiB of flash, page 3 of the second bank is at
    // offset 0x40000 + 0x1800 = 0x41800.
    uint64_t a = f.start + ((v & kL4Bker) ? half : 0) + static_cast<uint64_t>(pnb) * kL4Page;
    if (!in_flash(f, a)) return;
    if (l4_protected(f, a)) {
      f.sr |= kL4Wrperr;
      return;
    }
    fill(c, a, kL4Page, 0xFF);
    f.erases++;
  }
}

// A double word arrives as two writes. The first must be 8-byte aligned and is only held in
// dw_first; memory changes when the second arrives at the following word.
void l4_program(ChipModel& c, StmFlash& f, uint64_t addr, uint32_t v, uint32_t mask) {
  if (f.locked || !(f.cr & kL4Pg)) {
    f.sr |= kL4Pgserr;
    return;
  }
  if (mask != 0xffffffff) {
    f.sr |= kL4Sizerr;
    // A write narrower than a word also drops a first half that is being held.
    f.dw_pending = false;
    return;
  }
  if (!f.dw_pending) {
    if (addr % 8 != 0) {
      f.sr |= kL4Pgaerr;
      return;
    }
    f.dw_pending = true;
    f.dw_addr = addr;
    f.dw_first = v;
    return;
  }
  // Cleared before the address check, so a second word at the wrong place discards the pair and
  // the next write must begin a new one.
  f.dw_pending = false;
  if (addr != f.dw_addr + 4) {
    f.sr |= kL4Pgaerr;
    return;
  }
  if (l4_protected(f, f.dw_addr)) {
    f.sr |= kL4Wrperr;
    return;
  }
  uint32_t w[2] = {f.dw_first, v};
  uint8_t* p0 = core::byte_slot(c, f.dw_addr);
  uint8_t* p1 = core::byte_slot(c, f.dw_addr + 4);
  uint32_t o0, o1;
  memcpy(&o0, p0, 4);
  memcpy(&o1, p1, 4);
  // A double word must be erased before it is programmed (all zeros may always be written).
  if ((o0 != 0xFFFFFFFF || o1 != 0xFFFFFFFF) && (w[0] != 0 || w[1] != 0)) {
    f.sr |= kL4Progerr;
    return;
  }
  memcpy(p0, &w[0], 4);
  memcpy(p1, &w[1], 4);
  f.programmed++;
  start_program_busy(f);
}

void l0_pecr_write(ChipModel& c, StmFlash& f, uint32_t v) {
  (void)c;
  if (f.pecr & kL0Pelock) return;
  // Lock bits can only be set by writing; the keys clear them.
  uint32_t locks = (f.pecr | v) & 7;
  f.pecr = (v & ~7u) | locks;
  // Locking this register locks program memory as well, so both key sequences are needed again.
  if (f.pecr & kL0Pelock) f.pecr |= kL0Prglock;
  f.locked = (f.pecr & 3) != 0;
}

// There are two key sequences, each with its own step: one opens the control register, the other
// program memory. The program keys count only once the register is open. Sent too early, or with a
// wrong value, they cause a lockout that sets the three lock bits.
void l0_key(StmFlash& f, bool program_key, uint32_t v) {
  if (f.key_lockout) return;
  int& step = program_key ? f.prg_step : f.key_step;
  uint32_t k1 = program_key ? kPrgKey1 : kPeKey1, k2 = program_key ? kPrgKey2 : kPeKey2;
  bool ok = program_key ? !(f.pecr & kL0Pelock) : true;
  if (ok && step == 0 && v == k1) {
    step = 1;
  } else if (ok && step == 1 && v == k2) {
    step = 0;
    f.pecr &= program_key ? ~kL0Prglock : ~kL0Pelock;
  } else {
    f.key_lockout = true;
    f.pecr |= 7;
  }
  f.locked = (f.pecr & 3) != 0;
}

// One bit covers one page: with 128-byte pages, offset 0x190 is page 3. Pages from 32 up count as
// unprotected.
bool l0_protected(const StmFlash& f, uint64_t addr) {
  uint64_t page = (addr - f.start) / f.page_size;
  return page < 32 && (f.wrp >> page & 1);
}

void l0_program(ChipModel& c, StmFlash& f, uint64_t addr, uint32_t v, uint32_t mask) {
  uint32_t half = f.page_size / 2;
  // Programming needs the register unlocked and PROG set; the erase and half-page modes also need
  // program memory unlocked.
  if ((f.pecr & kL0Pelock) || !(f.pecr & kL0Prog) ||
      ((f.pecr & (kL0Fprg | kL0Erase)) && (f.pecr & kL0Prglock))) {
    f.sr |= kL0Pgaerr;
    return;
  }
  if (mask != 0xffffffff) {
    f.sr |= kL0Sizerr;
    return;
  }
  if (l0_protected(f, addr)) {
    f.sr |= kL0Wrperr;
    f.hp_left = 0;
    return;
  }
  if (f.pecr & kL0Erase) {
    // A word written with ERASE and PROG erases its page.
    uint64_t first = f.start + (addr - f.start) / f.page_size * f.page_size;
    // Erased flash reads as zero on this family, so the page is filled with 0 and not 0xFF.
    fill(c, first, f.page_size, 0);
    f.erases++;
    start_busy(f);
    return;
  }
  if (f.pecr & kL0Fprg) {
    // hp_left at 0 means that no half page is open, and the first word has to lie on a half-page
    // boundary. With 128-byte pages, a half page is 64 bytes, or 16 words.
    if (f.hp_left == 0) {
      if ((addr - f.start) % half != 0) {
        f.sr |= kL0Pgaerr;
        return;
      }
      f.hp_next = addr;
      f.hp_left = static_cast<int>(half / 4);
    }
    // The words must follow one another without gaps. A stray address abandons the half page, but
    // words already stored stay in memory.
    if (addr != f.hp_next) {
      f.sr |= kL0Pgaerr;
      f.hp_left = 0;
      return;
    }
    f.hp_next += 4;
    // The words of a half page form one operation, so busy starts with the last of them.
    if (--f.hp_left == 0) start_busy(f);
  } else {
    start_busy(f);
  }
  uint8_t* p = core::byte_slot(c, addr);
  uint32_t old;
  memcpy(&old, p, 4);
  // Programming sets bits here, since the erased state is zero: 0x0F written over 0x30 gives 0x3F.
  old |= v;
  memcpy(p, &old, 4);
  f.programmed++;
}

// ADI FEE controller.
constexpr uint64_t kFeeBase = 0x40002800;
constexpr uint32_t kFeePage = 512;

// A 2 KiB group is writable when its fee_prol bit is set and its wrp bit is clear. Register writes
// can lift the first kind of protection but not the second. The 32 groups span 64 KiB, and
// addresses beyond count as unprotected.
bool adi_protected(const StmFlash& f, uint64_t addr) {
  uint64_t group = (addr - f.start) / 2048;
  if (group >= 32) return false;
  return !(f.fee_prol >> group & 1) || (f.wrp >> group & 1);
}

uint64_t adi_addr(const StmFlash& f, uint32_t lo, uint32_t hi) {
  // Parts with this identification pass the address in two halves: hi 0x1 and lo 0x2345 mean
  // 0x12345. On others the low register holds the whole address.
  if ((f.idcode & 0xFFF) == 0x800) return (static_cast<uint64_t>(hi) << 16) | (lo & 0xFFFF);
  return lo;
}

void adi_command(ChipModel& c, StmFlash& f, uint32_t cmd) {
  bool keyed = f.fee_key == 2;
  // The key is used up by any command, including one that fails, so the two key values must be
  // written again before each command.
  f.fee_key = 0;
  f.fee_done = false;
  f.fee_fail = 0;
  start_busy(f);
  if (!keyed) {
    f.fee_fail = 1;
    f.fee_done = true;
    return;
  }
  switch (cmd & 15) {
    case 1: {
      uint64_t a = adi_addr(f, f.fee_adr0, f.fee_adr0h);
      if (!in_flash(f, a) || !(f.fee_con & 4) || adi_protected(f, a)) {
        f.fee_fail = 1;
        break;
      }
      fill(c, f.start + (a - f.start) / kFeePage * kFeePage, kFeePage, 0xFF);
      f.erases++;
      break;
    }
    case 3:
      // Mass erase needs every fee_prol bit set and no wrp bit at all.
      if (!(f.fee_con & 4) || f.wrp != 0 || f.fee_prol != 0xFFFFFFFF) {
        f.fee_fail = 1;
        break;
      }
      fill(c, f.start, f.size, 0xFF);
      f.erases++;
      break;
    case 4:
      f.fee_fail = 3;
      break;
    default:
      break;
  }
  f.fee_done = true;
}

// Writing data needs bit 2 of fee_con but no key. A refused write sets fee_fail and does not start
// a busy period.
void adi_program(ChipModel& c, StmFlash& f, uint64_t addr, uint32_t v, uint32_t mask) {
  if (!(f.fee_con & 4) || mask != 0xffffffff || adi_protected(f, addr)) {
    f.fee_fail = 1;
    return;
  }
  for (unsigned i = 0; i < 4; i++)
    *core::byte_slot(c, addr + i) &= static_cast<uint8_t>(v >> (8 * i));
  f.programmed++;
  start_program_busy(f);
}

bool adi_read(StmFlash& f, uint64_t addr, uint32_t* v) {
  switch (addr - kFeeBase) {
    // Bits 0 and 1 show busy, bit 2 shows done and the failure code starts at bit 4. Done is held
    // back until busy ends: with busy_left at 2, two reads show busy and the third shows done.
    case 0x00:
      *v = (busy(f) ? 3u : 0u) | (f.fee_done && !busy(f) ? 4u : 0u) | (f.fee_fail << 4);
      if (f.busy_left > 0) f.busy_left--;
      return true;
    case 0x04:
      *v = f.fee_con;
      return true;
    case 0x10:
      *v = f.fee_adr0;
      return true;
    case 0x14:
      *v = f.fee_adr0h;
      return true;
    case 0x18:
      *v = f.fee_adr1;
      return true;
    case 0x1C:
      *v = f.fee_adr1h;
      return true;
    case 0x28:
      *v = f.fee_prol;
      return true;
    case 0x2C:
      *v = f.fee_proh;
      return true;
    default:
      *v = 0;
      return true;
  }
}

void adi_write(ChipModel& c, StmFlash& f, uint64_t addr, uint32_t v) {
  switch (addr - kFeeBase) {
    case 0x04:
      f.fee_con = v & 0x7;
      break;
    case 0x08:
      adi_command(c, f, v);
      break;
    case 0x10:
      f.fee_adr0 = v;
      break;
    case 0x14:
      f.fee_adr0h = v;
      break;
    case 0x18:
      f.fee_adr1 = v;
      break;
    case 0x1C:
      f.fee_adr1h = v;
      break;
    case 0x20:
      // A wrong value only restarts the sequence; there is no lockout as in key_write.
      if (v == 0xF456)
        f.fee_key = 1;
      else if (v == 0xF123 && f.fee_key == 1)
        f.fee_key = 2;
      else
        f.fee_key = 0;
      break;
    case 0x28:
      f.fee_prol = v;
      break;
    case 0x2C:
      f.fee_proh = v;
      break;
    default:
      break;
  }
}

// LPC boot ROM.
unsigned lpc_sector(const StmFlash& f, uint64_t a) {
  // With 32 KiB sectors from 0x10000, address 0x1A000 gives 0xA000 / 32768 + 16 = sector 17. A
  // zero sect32k_start means 4 KiB sectors throughout.
  if (f.sect32k_start != 0 && a >= f.sect32k_start)
    return static_cast<unsigned>((a - f.sect32k_start) / 32768 + f.sect32k_start / 4096);
  return static_cast<unsigned>(a / 4096);
}

// The inverse of lpc_sector: sector 17 in that layout starts at 0x10000 + 0x8000 = 0x18000.
uint64_t lpc_sector_start(const StmFlash& f, unsigned s) {
  if (f.sect32k_start != 0 && s >= f.sect32k_start / 4096)
    return f.sect32k_start + static_cast<uint64_t>(s - f.sect32k_start / 4096) * 32768;
  return static_cast<uint64_t>(s) * 4096;
}

// Assembles the word in little-endian order from single bytes, so the address need not be aligned.
uint32_t rd32(ChipModel& c, uint64_t a) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; i++)
    v |= static_cast<uint32_t>(*core::byte_slot(c, a + i)) << (8 * i);
  return v;
}

void wr32(ChipModel& c, uint64_t a, uint32_t v) {
  for (unsigned i = 0; i < 4; i++) *core::byte_slot(c, a + i) = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Acts as the boot ROM routine when pc reaches its entry point, with the Thumb bit ignored.
// Register 0 points to a block of five command words and register 1 to the result block. True
// means the call was carried out, including when it stored an error status. Sectors must be
// prepared with command 50 before 52 erases them or 51 copies into flash.
bool lpc_iap_trap(ChipModel& c, uint32_t pc) {
  StmFlash& f = c.flash;
  if (f.family != StmFlash::kLpc || (pc & ~1u) != 0x1FFF1FF0) return false;
  f.iap_calls++;
  uint32_t cmd = c.core.regs[0], res = c.core.regs[1];
  uint32_t w[5];
  for (unsigned i = 0; i < 5; i++) w[i] = rd32(c, cmd + 4 * i);
  uint32_t status = 0;
  unsigned count = static_cast<unsigned>(f.size / 4096);
  auto sector_ok = [&](uint32_t first, uint32_t last) {
    // The bound of 64 keeps the shifts on the prepared mask within 64 bits.
    return first <= last && last < 64 && lpc_sector_start(f, last) < f.start + f.size;
  };
  (void)count;
  switch (w[0]) {
    case 50:
      if (!sector_ok(w[1], w[2])) {
        status = 7;  // invalid sector
        break;
      }
      for (uint32_t s = w[1]; s <= w[2]; s++) f.prepared |= 1ULL << s;
      break;
    case 52:
      if (!sector_ok(w[1], w[2])) {
        status = 7;
        break;
      }
      // The whole range is checked before the first erase, so one unprepared sector leaves all of
      // them untouched.
      for (uint32_t s = w[1]; s <= w[2]; s++)
        if (!(f.prepared >> s & 1)) status = 9;
      if (status != 0) break;
      for (uint32_t s = w[1]; s <= w[2]; s++) {
        uint64_t a = lpc_sector_start(f, s);
        // Taking the start of the next sector as the end also works where the size changes: sector
        // 15 ends at 0x10000, where the first 32 KiB sector begins.
        uint64_t end = lpc_sector_start(f, s + 1);
        fill(c, a, end - a, 0xFF);
        f.erases++;
      }
      // Preparation lasts for one operation, and the next erase or copy needs command 50 again.
      f.prepared = 0;
      break;
    case 51: {
      uint32_t dst = w[1], src = w[2], n = w[3];
      // A nonzero force_status makes a copy fail with that status, ahead of the other checks and
      // without touching memory.
      if (f.force_status != 0) {
        status = f.force_status;
        break;
      }
      // The sum is widened to 64 bits so that a large dst plus n cannot wrap around and pass the
      // test.
      if (dst % 256 != 0 || n % 256 != 0 || dst + static_cast<uint64_t>(n) > f.start + f.size) {
        status = 2;
        break;
      }
      unsigned s = lpc_sector(f, dst);
      if (!(f.prepared >> s & 1)) {
        status = 9;  // sector not prepared
        break;
      }
      for (uint32_t i = 0; i < n; i++) *core::byte_slot(c, dst + i) &= *core::byte_slot(c, src + i);
      f.programmed++;
      f.prepared = 0;
      break;
    }
    case 54:
      // The identification goes into the second result word, because the first receives the status
      // below.
      wr32(c, res + 4, f.idcode);
      break;
    default:
      status = 1;
      break;
  }
  wr32(c, res, status);
  return true;
}

namespace {}  // namespace

// True means that the model supplied the value. Registers it does not track read as zero within
// the 0x400-byte window.
bool stmflash_read(ChipModel& c, uint64_t addr, uint32_t* v) {
  StmFlash& f = c.flash;
  if (f.family == StmFlash::kNone || f.family == StmFlash::kLpc) return false;
  // Tested before the window, because the identification word can lie outside it.
  if (addr == f.idcode_addr) {
    *v = f.idcode;
    return true;
  }
  if (addr < f.base || addr >= f.base + 0x400) return false;
  if (f.family == StmFlash::kAdi) return adi_read(f, addr, v);
  if (f.family == StmFlash::kL4) {
    switch (addr - f.base) {
      case 0x10:
        *v = f.sr | (busy(f) ? kL4Bsy : 0);
        if (f.busy_left > 0) f.busy_left--;
        return true;
      case 0x14:
        *v = f.cr | (f.locked ? kL4Lock : 0);
        return true;
      default:
        *v = 0;
        return true;
    }
  }
  if (f.family == StmFlash::kL0) {
    switch (addr - f.base) {
      case 0x04:
        *v = f.pecr;
        return true;
      case 0x18:
        *v = f.sr | (busy(f) ? kL0Bsy : 0);
        if (f.busy_left > 0) f.busy_left--;
        return true;
      case 0x20:
        *v = f.wrp;
        return true;
      default:
        *v = 0;
        return true;
    }
  }
  // F2 and F0 share register offsets but not bit positions.
  uint32_t bsy = f.family == StmFlash::kF2 ? kF2Bsy : kF0Bsy;
  uint32_t lock = f.family == StmFlash::kF2 ? kF2Lock : kF0Lock;
  switch (addr - f.base) {
    case 0x0C:
      *v = f.sr | (busy(f) ? bsy : 0);
      // Counted down after the value is formed, so the read that uses up the last count still
      // reports busy.
      if (f.busy_left > 0) f.busy_left--;
      return true;
    case 0x10:
      *v = f.cr | (f.locked ? lock : 0);
      return true;
    case 0x14:
      *v = f.family == StmFlash::kF0 ? f.ar : 0;
      return true;
    case 0x20:
      *v = f.family == StmFlash::kF0 ? ~f.wrp : 0;
      return true;
    default:
      *v = 0;
      return true;
  }
}

// True means that the address belongs to the model, not that the write took effect. A refused
// flash write also returns true and shows up in the status register.
bool stmflash_write(ChipModel& c, uint64_t addr, uint32_t v, uint32_t mask) {
  StmFlash& f = c.flash;
  if (f.family == StmFlash::kNone) return false;
  if (f.family == StmFlash::kLpc) {
    if (addr == 0x400FC040 || addr == 0x40048000) {
      f.remap = v;
      return true;
    }
    // Returning true for a flash address reports the write as taken, while memory keeps its
    // contents.
    return in_flash(f, addr);  // flash changes only through the boot ROM
  }
  if (addr == f.idcode_addr) return true;
  if (in_flash(f, addr)) {
    switch (f.family) {
      case StmFlash::kF2:
        f2_program(c, f, addr, v, mask);
        break;
      case StmFlash::kF0:
        f0_program(c, f, addr, v, mask);
        break;
      case StmFlash::kL4:
        l4_program(c, f, addr, v, mask);
        break;
      case StmFlash::kAdi:
        adi_program(c, f, addr, v, mask);
        break;
      default:
        l0_program(c, f, addr, v, mask);
        break;
    }
    return true;
  }
  if (addr < f.base || addr >= f.base + 0x400) return false;
  if (f.family == StmFlash::kAdi) {
    adi_write(c, f, addr, v);
    return true;
  }
  if (f.family == StmFlash::kL4) {
    switch (addr - f.base) {
      case 0x08:
        key_write(f, v, kL4Lock);
        return true;
      case 0x10:
        // Status bits are cleared by writing ones: writing 0x10 clears bit 4 and leaves the others
        // set.
        f.sr &= ~(v & 0x203FBu);
        return true;
      case 0x14:
        l4_cr_write(c, f, v);
        return true;
      default:
        return true;  // option registers are loaded from the option bytes
    }
  }
  if (f.family == StmFlash::kL0) {
    switch (addr - f.base) {
      case 0x04:
        l0_pecr_write(c, f, v);
        return true;
      case 0x0C:
        l0_key(f, false, v);
        return true;
      case 0x10:
        l0_key(f, true, v);
        return true;
      case 0x18:
        f.sr &= ~(v & 0x702u);
        return true;
      default:
        return true;
    }
  }
  bool f2 = f.family == StmFlash::kF2;
  switch (addr - f.base) {
    case 0x04:
      key_write(f, v, f2 ? kF2Lock : kF0Lock);
      return true;
    case 0x0C:
      f.sr &= ~(v & (f2 ? 0x1F3u : 0x35u));
      return true;
    case 0x10:
      if (f2)
        f2_cr_write(c, f, v);
      else
        f0_cr_write(c, f, v);
      return true;
    case 0x14:
      // The address register exists on F0 only and is ignored while the controller is locked.
      if (!f2 && !f.locked) f.ar = v;
      return true;
    default:
      return true;
  }
}

// Starts from a plain Cortex-M chip and changes the flash fields in which a family differs from
// the defaults of StmFlash.
ChipModel stm32_chip(uint32_t cpuid, StmFlash::Family family, uint32_t dev_id, uint32_t size) {
  ChipModel c = cortex_m_chip(cpuid, false);
  StmFlash& f = c.flash;
  f.family = family;
  f.size = size;
  f.idcode = 0x10000000 | dev_id;
  if (family == StmFlash::kF0) {
    f.base = 0x40022000;
    // Exactly 128 KiB still gets 1 KiB pages; anything larger gets 2 KiB.
    f.page_size = size > 0x20000 ? 2048 : 1024;
  } else if (family == StmFlash::kLpc) {
    f.base = 0x1FFF0000;  // no registers: the boot ROM
    f.start = 0;
    f.idcode = dev_id;
    f.idcode_addr = 0xFFFFFFF0;
    // LPC17 parts: 4 KiB sectors up to 0x10000, 32 KiB above.
    if (size > 0x20000) f.sect32k_start = 0x10000;
  } else if (family == StmFlash::kAdi) {
    f.base = kFeeBase;
    f.start = 0;
    f.page_size = kFeePage;
    f.idcode = dev_id;
    f.idcode_addr = 0x40002024;
    f.fee_prol = f.fee_proh = 0;  // protected until the debugger lifts it
  } else if (family == StmFlash::kL4) {
    f.base = 0x40022000;
  } else if (family == StmFlash::kL0) {
    // L0 parts (Cortex-M0+) have 128-byte pages behind 0x40022000; L1 parts 256-byte pages.
    bool l0 = ((cpuid >> 4) & 0xFFF) == 0xC60;
    f.base = l0 ? 0x40022000 : 0x40023C00;
    f.page_size = l0 ? 128 : 256;
  }
  // Cortex-M0 parts carry the identification on the peripheral bus.
  if (family != StmFlash::kAdi && family != StmFlash::kLpc &&
      (((cpuid >> 4) & 0xFFF) == 0xC20 || ((cpuid >> 4) & 0xFFF) == 0xC60))
    f.idcode_addr = 0x40015800;
  // The controller starts out locked, as after a reset. L0 keeps its lock bits in pecr, so cr is
  // zeroed for it.
  f.cr = family == StmFlash::kF2 ? kF2Lock : family == StmFlash::kL4 ? kL4Lock : kF0Lock;
  if (family == StmFlash::kL0) f.cr = 0;
  // Puts the flash into the erased state of its family. It has to follow the branches above, since
  // some of them move f.start.
  fill(c, f.start, f.size, family == StmFlash::kL0 ? 0 : 0xFF);
  return c;
}

}  // namespace probesim
