// The STM32 flash controller model of the simulated chip (see probesim.h).
#include <string.h>

#include "devices/probesim/probesim.h"

namespace probesim {

namespace {

constexpr size_t kPage = 4096;
constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;

// F2/F4/F7 bits.
constexpr uint32_t kF2Bsy = 1u << 16, kF2Wrperr = 0x10, kF2Pgperr = 0x40, kF2Pgserr = 0x80;
constexpr uint32_t kF2Pg = 1, kF2Ser = 2, kF2Mer = 4, kF2Strt = 1u << 16, kF2Lock = 1u << 31;
// F0/F1 bits.
constexpr uint32_t kF0Bsy = 1, kF0Pgerr = 4, kF0Wrprterr = 0x10, kF0Eop = 0x20;
constexpr uint32_t kF0Pg = 1, kF0Per = 2, kF0Mer = 4, kF0Strt = 0x40, kF0Lock = 0x80;

uint8_t* byte_at(ChipModel& c, uint64_t a) {
  auto& pg = c.pages[a / kPage];
  if (pg.empty()) pg.assign(kPage, 0);
  return pg.data() + a % kPage;
}

void fill(ChipModel& c, uint64_t from, uint64_t n, uint8_t v) {
  for (uint64_t i = 0; i < n; i++) *byte_at(c, from + i) = v;
}

bool in_flash(const StmFlash& f, uint64_t a) { return a >= f.start && a < f.start + f.size; }

// Sector of an F2/F4/F7 address (16 KiB x4, 64 KiB, then 128 KiB sectors); its extent.
unsigned f2_sector(uint64_t off, uint64_t* first, uint64_t* len) {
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
  return static_cast<unsigned>(5 + (off - 0x20000) / 0x20000);
}

bool f2_protected(const StmFlash& f, uint64_t addr) {
  uint64_t first, len;
  unsigned s = f2_sector(addr - f.start, &first, &len);
  return s < 32 && (f.wrp >> s & 1);
}

bool f0_protected(const StmFlash& f, uint64_t addr) {
  uint64_t page = (addr - f.start) / f.page_size;
  return page / 4 < 32 && (f.wrp >> (page / 4) & 1);
}

void start_busy(StmFlash& f) {
  f.starts++;
  f.busy_left = f.busy_reads;
}

bool busy(const StmFlash& f) {
  return f.busy_left > 0 || (f.stuck_after >= 0 && f.starts > f.stuck_after);
}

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

unsigned lane_bytes(uint32_t mask) {
  unsigned n = 0;
  for (uint32_t m = mask; m != 0; m >>= 8) n += (m & 0xff) != 0;
  return n;
}

void f2_cr_write(ChipModel& c, StmFlash& f, uint32_t v) {
  if (f.locked) return;
  if (v & kF2Lock) {
    f.locked = true;
    f.cr = kF2Lock | (f.cr & ~kF2Strt);
    return;
  }
  f.cr = v & ~kF2Strt;
  if (!(v & kF2Strt)) return;
  start_busy(f);
  if (v & kF2Mer) {
    if (f.wrp != 0) {
      f.sr |= kF2Wrperr;
      return;
    }
    fill(c, f.start, f.size, 0xFF);
    f.erases++;
  } else if (v & kF2Ser) {
    unsigned snb = (v >> 3) & 0xF;
    uint64_t first = 0, len = 0;
    uint64_t off = 0;
    // Find the sector's extent by walking the map from the start.
    while (off < f.size) {
      unsigned s = f2_sector(off, &first, &len);
      if (s == snb) break;
      off = first + len;
    }
    if (off >= f.size) return;
    if (f.wrp >> snb & 1) {
      f.sr |= kF2Wrperr;
      return;
    }
    fill(c, f.start + first, len, 0xFF);
    f.erases++;
  }
}

void f2_program(ChipModel& c, StmFlash& f, uint64_t addr, uint32_t v, uint32_t mask) {
  if (f.locked || !(f.cr & kF2Pg)) {
    f.sr |= kF2Pgserr;
    return;
  }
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
  for (unsigned i = 0; i < 4; i++) {
    if (!((mask >> (8 * i)) & 0xff)) continue;
    *byte_at(c, addr + i) &= static_cast<uint8_t>(v >> (8 * i));
  }
  f.programmed++;
  start_busy(f);
}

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
    uint64_t first = f.start + (f.ar - f.start) / f.page_size * f.page_size;
    fill(c, first, f.page_size, 0xFF);
    f.erases++;
    f.sr |= kF0Eop;
  }
}

void f0_program(ChipModel& c, StmFlash& f, uint64_t addr, uint32_t v, uint32_t mask) {
  if (f.locked || !(f.cr & kF0Pg) || (mask != 0xffff && mask != 0xffff0000)) {
    f.sr |= kF0Pgerr;
    return;
  }
  if (f0_protected(f, addr)) {
    f.sr |= kF0Wrprterr;
    return;
  }
  unsigned shift = mask == 0xffff ? 0 : 16;
  uint64_t a = addr + shift / 8;
  uint8_t* p = byte_at(c, a);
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
  start_busy(f);
}

}  // namespace

bool stmflash_read(ChipModel& c, uint64_t addr, uint32_t* v) {
  StmFlash& f = c.flash;
  if (f.family == StmFlash::kNone) return false;
  if (addr == f.idcode_addr) {
    *v = f.idcode;
    return true;
  }
  if (addr < f.base || addr >= f.base + 0x400) return false;
  uint32_t bsy = f.family == StmFlash::kF2 ? kF2Bsy : kF0Bsy;
  uint32_t lock = f.family == StmFlash::kF2 ? kF2Lock : kF0Lock;
  switch (addr - f.base) {
    case 0x0C:
      *v = f.sr | (busy(f) ? bsy : 0);
      if (f.busy_left > 0) f.busy_left--;
      return true;
    case 0x10: *v = f.cr | (f.locked ? lock : 0); return true;
    case 0x14: *v = f.family == StmFlash::kF0 ? f.ar : 0; return true;
    case 0x20: *v = f.family == StmFlash::kF0 ? ~f.wrp : 0; return true;
    default: *v = 0; return true;
  }
}

bool stmflash_write(ChipModel& c, uint64_t addr, uint32_t v, uint32_t mask) {
  StmFlash& f = c.flash;
  if (f.family == StmFlash::kNone) return false;
  if (addr == f.idcode_addr) return true;
  if (in_flash(f, addr)) {
    if (f.family == StmFlash::kF2)
      f2_program(c, f, addr, v, mask);
    else
      f0_program(c, f, addr, v, mask);
    return true;
  }
  if (addr < f.base || addr >= f.base + 0x400) return false;
  bool f2 = f.family == StmFlash::kF2;
  switch (addr - f.base) {
    case 0x04: key_write(f, v, f2 ? kF2Lock : kF0Lock); return true;
    case 0x0C: f.sr &= ~(v & (f2 ? 0x1F3u : 0x35u)); return true;
    case 0x10:
      if (f2)
        f2_cr_write(c, f, v);
      else
        f0_cr_write(c, f, v);
      return true;
    case 0x14:
      if (!f2 && !f.locked) f.ar = v;
      return true;
    default: return true;
  }
}

ChipModel stm32_chip(uint32_t cpuid, StmFlash::Family family, uint32_t dev_id, uint32_t size) {
  ChipModel c = cortex_m_chip(cpuid, false);
  StmFlash& f = c.flash;
  f.family = family;
  f.size = size;
  f.idcode = 0x10000000 | dev_id;
  if (family == StmFlash::kF0) {
    f.base = 0x40022000;
    f.page_size = size > 0x20000 ? 2048 : 1024;
  }
  // Cortex-M0 parts carry the identification on the peripheral bus.
  if (((cpuid >> 4) & 0xFFF) == 0xC20 || ((cpuid >> 4) & 0xFFF) == 0xC60) f.idcode_addr = 0x40015800;
  f.cr = family == StmFlash::kF2 ? kF2Lock : kF0Lock;
  fill(c, f.start, f.size, 0xFF);
  return c;
}

}  // namespace probesim
