// A bounded reader of ELF images: the build identifier, the machine, the lowest load
// address and the function symbols (.symtab, else .dynsym).
//
// The image is outside input: every header, table offset, entry size and count, string
// offset and note length is checked against the image before use; at most kMaxSymbols
// symbols are kept and images above kMaxElfBytes are refused. 32- and 64-bit little-endian
// images are read. A damaged or truncated image gives false (nothing partial is trusted
// except symbols already checked).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace orv::elf {

constexpr size_t kMaxSymbols = 1u << 20;
constexpr uint64_t kMaxElfBytes = 1ull << 31;

struct Symbol {
  uint64_t value;  // link-time address
  uint64_t size;
  std::string name;
};

struct Info {
  bool is64 = false;
  uint16_t machine = 0;
  uint16_t type = 0;       // ET_EXEC, ET_DYN, ET_CORE ...
  uint64_t min_vaddr = 0;  // lowest PT_LOAD address, page-aligned down
  std::vector<uint8_t> build_id;
  std::vector<Symbol> symbols;  // sorted by value; functions and objects with a name
  // The section "__crash_info" (crash annotations), when the image has one.
  bool has_crash_info = false;
  uint64_t crash_info_addr = 0, crash_info_size = 0;
  // The symbol holding the link-time address (value <= a < value + max(size, 1)), or the
  // nearest one below it when no symbol covers it within kNearLimit bytes; nullptr.
  const Symbol* lookup(uint64_t vaddr) const;
  static constexpr uint64_t kNearLimit = 0x10000;
};

// Parses an image in memory; want_symbols=false skips the symbol tables.
bool parse(const uint8_t* data, size_t size, Info* out, bool want_symbols);
// Maps the file read-only and parses it.
bool read_file(const std::string& path, Info* out, bool want_symbols);
// "x86_64", "arm64", "armv7k", "i386" or "unknown-arch".
const char* machine_name(uint16_t machine);

}  // namespace orv::elf
