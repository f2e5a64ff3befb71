// Pieces the simulated cores share: little-endian access to the chip's sparse memory, and the
// banked core registers and PSR moves of the 32-bit ARM cores (the ARM7 and the ARMv7-A/R
// models keep their registers in the same fields).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "devices/probesim/probesim.h"

namespace probesim::core {

constexpr size_t kPage = 4096;
// Byte addresses of a 32-bit bus wrap at 4 GiB.
constexpr uint64_t kBus32 = 0xFFFFFFFFULL;

// The byte at a, its page made (all zero) if nothing was written there yet.
inline uint8_t* byte_slot(ChipModel& c, uint64_t a) {
  auto& pg = c.pages[a / kPage];
  if (pg.empty()) pg.assign(kPage, 0);
  return pg.data() + a % kPage;
}

// The byte at a: 0 where nothing was written.
inline uint8_t byte_at(ChipModel& c, uint64_t a) {
  auto it = c.pages.find(a / kPage);
  return it == c.pages.end() ? 0 : it->second[a % kPage];
}

inline void set_byte(ChipModel& c, uint64_t a, uint8_t b) { *byte_slot(c, a) = b; }

// The 32-bit word at a, which is aligned to 4: 0 where nothing was written.
inline uint32_t word_at(ChipModel& c, uint64_t a) {
  uint32_t v = 0;
  auto it = c.pages.find(a / kPage);
  if (it != c.pages.end()) memcpy(&v, it->second.data() + a % kPage, 4);
  return v;
}

inline void set_word(ChipModel& c, uint64_t a, uint32_t v) { memcpy(byte_slot(c, a), &v, 4); }

// The n bytes (at most 8) at a, least significant first; bus masks each byte address.
inline uint64_t load(ChipModel& c, uint64_t a, unsigned n, uint64_t bus = ~0ULL) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; i++) v |= static_cast<uint64_t>(byte_at(c, (a + i) & bus)) << (8 * i);
  return v;
}

inline void store(ChipModel& c, uint64_t a, uint64_t v, unsigned n, uint64_t bus = ~0ULL) {
  for (unsigned i = 0; i < n; i++) set_byte(c, (a + i) & bus, static_cast<uint8_t>(v >> (8 * i)));
}

// The register bank of a CPSR mode: 5 FIQ, 4 IRQ, 1 SVC, 2 ABT, 3 UND, 0 USR/SYS and others;
// it also indexes spsr[].
inline int regset(uint32_t cpsr) {
  switch (cpsr & 0x1f) {
    case 0x11:
      return 5;
    case 0x12:
      return 4;
    case 0x13:
      return 1;
    case 0x17:
      return 2;
    case 0x1B:
      return 3;
    default:
      return 0;
  }
}

// Register n as the current mode sees it.
template <class Core>
uint32_t& banked_reg(Core& m, unsigned n) {
  int s = regset(m.cpsr);
  if (s == 5 && n >= 8 && n <= 14) return m.fiq[n - 8];
  if (s >= 1 && s <= 4 && (n == 13 || n == 14)) return m.bank[s - 1][n - 13];
  return m.usr[n & 15];
}

// Executes insn if it is MRS or MSR (register form) and says whether it was.
template <class Core>
bool psr_move(Core& m, uint32_t insn) {
  if ((insn & 0x0FBF0FFF) == 0x010F0000) {  // MRS
    int s = regset(m.cpsr);
    banked_reg(m, (insn >> 12) & 15) = (insn & (1u << 22)) ? m.spsr[s] : m.cpsr;
    return true;
  }
  if ((insn & 0x0FB0FFF0) == 0x0120F000) {  // MSR, register
    uint32_t mask = 0;
    for (int i = 0; i < 4; i++)
      if (insn & (1u << (16 + i))) mask |= 0xffu << (8 * i);
    uint32_t v = banked_reg(m, insn & 15);
    if (insn & (1u << 22)) {
      uint32_t& sp = m.spsr[regset(m.cpsr)];
      sp = (sp & ~mask) | (v & mask);
    } else {
      m.cpsr = (m.cpsr & ~mask) | (v & mask);
    }
    return true;
  }
  return false;
}

// The chip of an A-profile core: default_chip with its AHB-AP moved from select 1 to select 2
// and no ROM table behind it, a ROM table at 0x80000000 listing one debug component at 0x80010000
// (class 9, device type 0x15, peripheral id pid); the caller adds the core's own ids.
inline ChipModel debug_chip(uint32_t pid) {
  ChipModel c = default_chip(false);
  for (ApModel& a : c.aps) {
    if (a.select == 1) {
      a.select = 2;
      a.base = 0xffffffff;  // no ROM table behind the system bus port
    }
  }
  Component rom;
  rom.base = 0x80000000;
  rom.cidr1_class = 1;
  rom.entries = {0x00010003};
  Component dbg;
  dbg.base = 0x80010000;
  dbg.cidr1_class = 9;
  dbg.pid = pid;
  dbg.devtype = 0x15;
  c.components = {rom, dbg};
  return c;
}

}  // namespace probesim::core
