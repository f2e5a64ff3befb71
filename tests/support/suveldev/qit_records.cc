/*
 * Edits a Qit file through two views of it: a byte vector that takes the changes, and a library
 * handle that only turns object paths into block numbers. The block table is held decoded between
 * them, so an edit reads its record through the table, appends the new one and repoints the entry.
 * Nothing reaches the disk until the whole edit list has succeeded; a failing edit leaves the file
 * as it was.
 */
#include "tests/support/suveldev/qit_records.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "update/plugin/platform/qit.h"

namespace {

// Big-endian read with no bounds check; callers check the size first.
uint32_t Get32(const std::vector<uint8_t>& f, size_t at) {
  return (uint32_t{f[at]} << 24) | (uint32_t{f[at + 1]} << 16) | (uint32_t{f[at + 2]} << 8) |
         f[at + 3];
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v >> 24);
  f[at + 1] = static_cast<uint8_t>(v >> 16);
  f[at + 2] = static_cast<uint8_t>(v >> 8);
  f[at + 3] = static_cast<uint8_t>(v);
}
void Append32(std::vector<uint8_t>& f, uint32_t v) {
  f.resize(f.size() + 4);
  Put32(f, f.size() - 4, v);
}

int Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "qit records: %s: %s\n", what, detail.c_str());
  return 1;
}

bool Hex(const std::string& text, std::vector<uint8_t>* out) {
  // "-" leaves the output empty, so the opaque data becomes just a zero length word.
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v;
    if (sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

int qit_rewrite_records(const char* path, const char* edits) {
  std::vector<uint8_t> f;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("cannot read", path);
    f.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (f.size() < 512 || memcmp(f.data(), "QITStore", 8) != 0) return Fail("not a Qit file", path);
  const uint32_t nb = Get32(f, 12), toff = Get32(f, 16);
  // Summed in 64 bits: with nb = 0x20000000, 8 * nb is 2^32, which would wrap to 0 in 32 bits and
  // pass.
  if (uint64_t{toff} + 4 + 8ull * nb > f.size()) return Fail("bad block table", path);
  std::vector<std::pair<uint32_t, uint32_t>> table(nb);
  for (uint32_t i = 0; i < nb; ++i)
    table[i] = {Get32(f, toff + 4 + 8 * i), Get32(f, toff + 8 + 8 * i)};
  QITQitRef q = QITQitOpen(path, 0);
  if (q == nullptr) return Fail("cannot open", path);
  std::ifstream list(edits);
  if (!list) {
    QITQitFree(q);
    return Fail("cannot read", edits);
  }
  std::string line;
  int rc = 0;
  while (rc == 0 && std::getline(list, line)) {
    std::istringstream ls(line);
    std::string verb, obj, arg;
    if (!(ls >> verb)) continue;
    if (!(ls >> obj >> arg)) {
      rc = Fail("bad edit", line);
      break;
    }
    // The handle still sees the file on disk, so an edit after a rename must use the object's old
    // path.
    QITFSObjectRef o = QITQitGetFSObjectAtPath(q, obj.c_str());
    if (o == nullptr) {
      rc = Fail("no such object", obj);
      break;
    }
    uint32_t attr = 0, key = 0;
    QITFSObjectRecordBlocks(o, &attr, &key);
    QITFSObjectFree(o);
    const uint32_t b = verb == "opaque" ? attr : key;
    // f grows with each edit, so a block appended by an earlier edit passes here and edits to one
    // object accumulate.
    if (b >= nb || uint64_t{table[b].first} + table[b].second > f.size()) {
      rc = Fail("bad block", obj);
      break;
    }
    std::vector<uint8_t> rec(f.begin() + table[b].first,
                             f.begin() + table[b].first + table[b].second);
    if (verb == "opaque") {
      std::vector<uint8_t> bytes;
      if (rec.size() < 4 || (rec[3] & 0x10) != 0 || !Hex(arg, &bytes)) {
        rc = Fail("cannot add opaque data", obj);
        break;
      }
      // The flag bit announces the trailing data: HEX 0aff appends 00 00 00 02 0a ff.
      rec[3] |= 0x10;
      Append32(rec, static_cast<uint32_t>(bytes.size()));
      rec.insert(rec.end(), bytes.begin(), bytes.end());
    } else if (verb == "rename" && arg.find('/') == std::string::npos && rec.size() >= 5) {
      // The first four bytes stay; only the NUL-terminated name after them is replaced.
      rec.resize(4);
      rec.insert(rec.end(), arg.begin(), arg.end());
      rec.push_back(0);
    } else {
      rc = Fail("bad edit", line);
      break;
    }
    // The offset must be taken before the insert, while f.size() is still where the record will
    // start.
    table[b] = {static_cast<uint32_t>(f.size()), static_cast<uint32_t>(rec.size())};
    f.insert(f.end(), rec.begin(), rec.end());
  }
  QITQitFree(q);
  if (rc != 0) return rc;
  const uint32_t newToff = static_cast<uint32_t>(f.size());
  Append32(f, nb);
  for (const auto& [off, len] : table) {
    Append32(f, off);
    Append32(f, len);
  }
  Append32(f, 0);  // the table's closing word, as the writer leaves it (tlen = 8 * nb + 8)
  Put32(f, 16, newToff);
  const std::string tmp = std::string(path) + ".tmp";
  {
    // The enclosing scope closes the stream, flushing it before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    if (!out) return Fail("cannot write", tmp);
  }
  if (rename(tmp.c_str(), path) != 0) return Fail("cannot rename", tmp);
  return 0;
}
