/*
 * Extracts from an ELF file what is needed to identify it and to name its addresses: type,
 * machine, lowest load address, build ID, crash-info section and symbols. read_file() maps the
 * file and hands the bytes to parse(), which fills an Info with copies, so the mapping can go away
 * afterwards. Input may be damaged, so tables are checked against the file size before they are
 * read, and a bad one is skipped while the rest is still reported. Info::lookup() relies on the
 * sort that parse() does last.
 */
#include "platform/exception/elf.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace orv::elf {

namespace {

constexpr uint32_t kPtLoad = 1, kPtNote = 4;
constexpr uint32_t kShtSymtab = 2, kShtNote = 7, kShtDynsym = 11;
constexpr uint32_t kNtGnuBuildId = 3;

struct Reader {
  const uint8_t* d;
  size_t n;
  bool is64;
  // Comparing len with n - off, rather than off + len with n, avoids wrap-around for huge values
  // read from the file.
  bool in(uint64_t off, uint64_t len) const { return off <= n && len <= n - off; }
  // Does no range check, so callers test with in() first. The bytes land at the start of a zeroed
  // v, which gives the right value on a little-endian host, matching the byte order parse()
  // accepts.
  uint64_t u(uint64_t off, int width) const {
    uint64_t v = 0;
    memcpy(&v, d + off, width);
    return v;
  }
  uint64_t word(uint64_t off) const { return u(off, is64 ? 8 : 4); }
};

void read_notes(const Reader& r, uint64_t off, uint64_t size, Info* out) {
  if (!r.in(off, size)) return;
  uint64_t end = off + size;
  // Each note: namesz, descsz, type, name (4-aligned), desc (4-aligned).
  for (int guard = 0; off + 12 <= end && guard < 256; ++guard) {
    uint64_t namesz = r.u(off, 4), descsz = r.u(off + 4, 4), type = r.u(off + 8, 4);
    uint64_t name_off = off + 12;
    // Sizes round up to 4: a 20-byte build ID with the name "GNU" (4 bytes with its zero) puts
    // desc at off + 16 and the next note at off + 36.
    uint64_t desc_off = name_off + ((namesz + 3) & ~3ull);
    uint64_t next = desc_off + ((descsz + 3) & ~3ull);
    if (namesz > size || descsz > size || next > end) return;
    if (type == kNtGnuBuildId && namesz == 4 && memcmp(r.d + name_off, "GNU", 4) == 0 &&
        descsz > 0 && descsz <= 64) {
      out->build_id.assign(r.d + desc_off, r.d + desc_off + descsz);
      return;
    }
    off = next;
  }
}

// Relies on the caller having checked the section header table. The first usable table of the
// wanted type is read and the search ends there.
void read_symbols(const Reader& r, uint64_t shoff, uint64_t shentsize, uint64_t shnum,
                  uint32_t want, Info* out) {
  for (uint64_t i = 0; i < shnum; ++i) {
    uint64_t sh = shoff + i * shentsize;
    uint32_t type = static_cast<uint32_t>(r.u(sh + 4, 4));
    if (type != want) continue;
    uint64_t off = r.is64 ? r.u(sh + 24, 8) : r.u(sh + 16, 4);
    uint64_t size = r.is64 ? r.u(sh + 32, 8) : r.u(sh + 20, 4);
    uint64_t link = r.is64 ? r.u(sh + 40, 4) : r.u(sh + 24, 4);
    uint64_t entsize = r.is64 ? r.u(sh + 56, 8) : r.u(sh + 36, 4);
    uint64_t need = r.is64 ? 24 : 16;
    if (entsize < need || !r.in(off, size) || link >= shnum) continue;
    uint64_t lsh = shoff + link * shentsize;
    uint64_t stroff = r.is64 ? r.u(lsh + 24, 8) : r.u(lsh + 16, 4);
    uint64_t strsize = r.is64 ? r.u(lsh + 32, 8) : r.u(lsh + 20, 4);
    if (!r.in(stroff, strsize)) continue;
    uint64_t count = size / entsize;
    for (uint64_t k = 0; k < count && out->symbols.size() < kMaxSymbols; ++k) {
      uint64_t e = off + k * entsize;
      uint64_t name = r.u(e, 4);
      uint64_t value, ssize;
      uint8_t info;
      uint16_t shndx;
      if (r.is64) {
        info = r.d[e + 4];
        shndx = static_cast<uint16_t>(r.u(e + 6, 2));
        value = r.u(e + 8, 8);
        ssize = r.u(e + 16, 8);
      } else {
        value = r.u(e + 4, 4);
        ssize = r.u(e + 8, 4);
        info = r.d[e + 12];
        shndx = static_cast<uint16_t>(r.u(e + 14, 2));
      }
      uint8_t stype = info & 0xF;
      // Type 0 is untyped; section and file entries have other types and fall out here. Section
      // index 0 marks a symbol defined elsewhere.
      if ((stype != 2 /*FUNC*/ && stype != 1 /*OBJECT*/ && stype != 0) || shndx == 0 || value == 0)
        continue;
      if (name >= strsize) continue;
      const char* s = reinterpret_cast<const char*>(r.d + stroff + name);
      size_t len = strnlen(s, strsize - name);
      // A length reaching the end of the table means no terminating zero was found.
      if (len == 0 || len == strsize - name) continue;
      if (stype == 0 && ssize == 0) continue;  // section and file markers
      out->symbols.push_back({value, ssize, std::string(s, len)});
    }
    return;
  }
}

}  // namespace

const Symbol* Info::lookup(uint64_t vaddr) const {
  auto it = std::upper_bound(symbols.begin(), symbols.end(), vaddr,
                             [](uint64_t a, const Symbol& s) { return a < s.value; });
  if (it == symbols.begin()) return nullptr;
  // Among symbols at or below the address, prefer the nearest one that covers it.
  const Symbol* best = nullptr;
  // Symbols can nest, so the nearest may not cover the address. With A at 0x1000 size 0x100 and B
  // at 0x1040 size 0x10, 0x1080 lies past B, and the next step down finds A. The walk gives up
  // after nine symbols.
  for (auto p = it; p != symbols.begin();) {
    --p;
    if (vaddr - p->value < std::max<uint64_t>(p->size, 1)) return &*p;
    if (!best) best = &*p;
    if (it - p > 8) break;
  }
  // Nothing covers the address: the nearest symbol is used only if it records no size, as a sized
  // one is known to end before it.
  if (best && best->size == 0 && vaddr - best->value < kNearLimit) return best;
  return nullptr;
}

// The false returns come before any field is filled, leaving out blank. True means the header was
// usable, not that the tables were.
bool parse(const uint8_t* data, size_t size, Info* out, bool want_symbols) {
  *out = Info();
  if (!data || size < 52 ||
      memcmp(data,
             "\x7f"
             "ELF",
             4) != 0 ||
      data[5] != 1)
    return false;
  Reader r{data, size, data[4] == 2};
  if (data[4] != 1 && data[4] != 2) return false;
  if (r.is64 && size < 64) return false;
  out->is64 = r.is64;
  out->type = static_cast<uint16_t>(r.u(16, 2));
  out->machine = static_cast<uint16_t>(r.u(18, 2));
  uint64_t phoff = r.is64 ? r.u(32, 8) : r.u(28, 4);
  uint64_t shoff = r.is64 ? r.u(40, 8) : r.u(32, 4);
  uint64_t phentsize = r.u(r.is64 ? 54 : 42, 2), phnum = r.u(r.is64 ? 56 : 44, 2);
  uint64_t shentsize = r.u(r.is64 ? 58 : 46, 2), shnum = r.u(r.is64 ? 60 : 48, 2);
  bool have_load = false;
  // Both factors are 16-bit values, so the product cannot overflow.
  if (phnum && phentsize >= (r.is64 ? 56u : 32u) && r.in(phoff, phentsize * phnum)) {
    for (uint64_t i = 0; i < phnum; ++i) {
      uint64_t ph = phoff + i * phentsize;
      uint32_t type = static_cast<uint32_t>(r.u(ph, 4));
      uint64_t off = r.is64 ? r.u(ph + 8, 8) : r.u(ph + 4, 4);
      uint64_t vaddr = r.is64 ? r.u(ph + 16, 8) : r.u(ph + 8, 4);
      uint64_t filesz = r.is64 ? r.u(ph + 32, 8) : r.u(ph + 16, 4);
      // The result is rounded down to a 4096-byte page: 0x401234 gives 0x401000. have_load lets
      // the first segment in, when there is no earlier minimum to compare with.
      if (type == kPtLoad && (!have_load || vaddr < out->min_vaddr)) {
        out->min_vaddr = vaddr & ~0xFFFull;
        have_load = true;
      }
      if (type == kPtNote && out->build_id.empty()) read_notes(r, off, filesz, out);
    }
  }
  bool sections_ok = shnum && shentsize >= (r.is64 ? 64u : 40u) && r.in(shoff, shentsize * shnum);
  if (sections_ok && out->build_id.empty()) {
    for (uint64_t i = 0; i < shnum; ++i) {
      uint64_t sh = shoff + i * shentsize;
      if (r.u(sh + 4, 4) != kShtNote) continue;
      uint64_t off = r.is64 ? r.u(sh + 24, 8) : r.u(sh + 16, 4);
      uint64_t sz = r.is64 ? r.u(sh + 32, 8) : r.u(sh + 20, 4);
      read_notes(r, off, sz, out);
      if (!out->build_id.empty()) break;
    }
  }
  if (sections_ok) {
    uint64_t shstrndx = r.u(r.is64 ? 62 : 50, 2);
    if (shstrndx < shnum) {
      uint64_t ssh = shoff + shstrndx * shentsize;
      uint64_t stroff = r.is64 ? r.u(ssh + 24, 8) : r.u(ssh + 16, 4);
      uint64_t strsize = r.is64 ? r.u(ssh + 32, 8) : r.u(ssh + 20, 4);
      static const char kName[] = "__crash_info";
      for (uint64_t i = 0; r.in(stroff, strsize) && i < shnum; ++i) {
        uint64_t sh = shoff + i * shentsize;
        uint64_t name = r.u(sh, 4);
        // The 13 bytes compared include the closing zero, so a longer name with this prefix does
        // not match.
        if (name >= strsize || strsize - name < sizeof kName) continue;
        if (memcmp(r.d + stroff + name, kName, sizeof kName) != 0) continue;
        out->has_crash_info = true;
        out->crash_info_addr = r.is64 ? r.u(sh + 16, 8) : r.u(sh + 12, 4);
        out->crash_info_size = r.is64 ? r.u(sh + 32, 8) : r.u(sh + 20, 4);
        break;
      }
    }
  }
  if (want_symbols && sections_ok) {
    read_symbols(r, shoff, shentsize, shnum, kShtSymtab, out);
    // A stripped file has no full symbol table but may still have the dynamic one.
    if (out->symbols.empty()) read_symbols(r, shoff, shentsize, shnum, kShtDynsym, out);
    std::sort(out->symbols.begin(), out->symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
  }
  return true;
}

bool read_file(const std::string& path, Info* out, bool want_symbols) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then rejects.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 52 ||
      static_cast<uint64_t>(st.st_size) > kMaxElfBytes) {
    close(fd);
    return false;
  }
  void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return false;
  bool ok =
      parse(static_cast<const uint8_t*>(m), static_cast<size_t>(st.st_size), out, want_symbols);
  munmap(m, static_cast<size_t>(st.st_size));
  return ok;
}

// Returns string literals, so the caller frees nothing and gets no null.
const char* machine_name(uint16_t machine) {
  switch (machine) {
    case 62:
      return "x86_64";
    case 183:
      return "arm64";
    case 40:
      return "armv7k";
    case 3:
      return "i386";
    default:
      return "unknown-arch";
  }
}

}  // namespace orv::elf
