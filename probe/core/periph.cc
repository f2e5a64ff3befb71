// Meta targets, the library's version texts, connection variables, the probe's I2C master,
// EEPROM environments on it, and IEEE 1500 memory blocks (no SoC supports them here).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "probe/core/chain.h"
#include "probe/core/conn.h"
#include "probe/core/wire.h"

// The name pointer is stored as passed to zandor_create_meta, not copied, so the text must outlive
// the target. The width stays -1 until meta_width has read it from the chip.
struct ZDmeta_s {
  const char* name;
  ZDchip_t* chip;
  uint16_t index;
  int width;  // -1 unknown
};

// A node of the circular list, owning its allocated name and value. The value is null when the
// stored record had no '=', which is different from an empty value.
struct zandor_env_entry {
  zandor_env_entry* prev;
  zandor_env_entry* next;
  char* name;
  char* value;
};

struct zandor_envhead_s {
  // Null when the environment is empty; otherwise the entry in front of it is the last one.
  zandor_env_entry* first;  // circular list
  unsigned address;
  // Counts edits since the last load or save. ZDeeprom_saveenv writes nothing while it is 0.
  int changes;
};

extern "C" const char libZandorVersion[] = "Orvane-2.6.5~1 (probe)";

namespace {

// Indexed by slot: slot 0 is at 0x57 and slot 3 at 0x54.
constexpr unsigned kSlotAddr[4] = {0x57, 0x56, 0x55, 0x54};
constexpr int kEepromMax = 16383;
constexpr int kMetaWidthAddr = 0x4800000;

// Converts the payload limit from bytes to words: 1024 bytes allow 256 words. The result is at
// least 1, because with 0 the block loops would never advance.
uint32_t max_block(ZDmeta_t* m) {
  uint32_t w = m->chip->conn->version.max_payload / 4;
  return w == 0 ? 1 : w;
}

// Transfers one block that must fit the payload limit. The request holds the address at byte 0,
// the word count at 4, the index at 8 and, for a write, the data from 12 on. Read data also starts
// at byte 12 of the reply.
int meta_block(ZDmeta_t* m, bool write, uint32_t addr, uint32_t count, uint32_t* words) {
  ZDconn_t* c = m->chip->conn;
  std::vector<uint8_t> req(12 + (write ? 4 * count : 0)), rsp(20 + (write ? 0 : 4 * count));
  memcpy(&req[0], &addr, 4);
  memcpy(&req[4], &count, 4);
  memcpy(&req[8], &m->index, 2);
  if (write) memcpy(&req[12], words, 4 * count);
  uint32_t got = 0;
  int rc = zandor_simple(c, zdwire::kMetaBlk, m->chip->rec.handle, write ? 1 : 0, req.data(),
                         static_cast<uint32_t>(req.size()), rsp.data(),
                         static_cast<uint32_t>(rsp.size()), &got);
  if (rc != 0) return rc;
  // A short reply still succeeds, and the missing words are set to zero. With count 4 and 20 bytes
  // received, have is 2 and the last two words become 0. Fewer than 12 bytes is an error.
  if (!write) {
    if (got < 12) return ZANDOR_ERR_NODATA;
    uint32_t have = (got - 12) / 4;
    if (have > count) have = count;
    memcpy(words, &rsp[12], 4 * have);
    if (have < count) memset(words + have, 0, 4 * (count - have));
  }
  return 0;
}

// Reads the width bit once and keeps it. Bit 11 decides, so 0x800 gives 1. A failed read leaves
// -1, and the next register access tries again.
int meta_width(ZDmeta_t* m) {
  if (m->width >= 0) return 0;
  uint32_t w = 0;
  int rc = meta_block(m, false, kMetaWidthAddr, 1, &w);
  if (rc != 0) return rc;
  m->width = (w >> 11) & 1;
  return 0;
}

// The getters return pointers into these strings, so a name obtained earlier is no longer valid
// after ZDversion_name_set.
std::string g_version_name;
std::string g_version_min;
std::mutex g_version_mu;

// Generic I2C.
#pragma pack(push, 1)
struct I2c {
  // 0 sets the speed, 1 and 4 send, 2 receives and 3 polls.
  uint8_t op;
  // In a reply this is the result that i2c_status decodes. In a receive request it carries the
  // high bits of the length.
  uint8_t status;
  uint8_t addr;
  uint8_t len;
  uint8_t data[512];
};
#pragma pack(pop)

// Translates the status byte of a reply. Only 252 to 255 are errors; any other value counts as
// success.
int i2c_status(uint8_t s) {
  switch (s) {
    case 252:
      return ZANDOR_ERR_TIMEOUT;
    case 253:
      return ZANDOR_ERR_INVAL;
    case 254:
      return ZANDOR_ERR_TIMEOUT;
    case 255:
      return ZANDOR_ERR_EENOTFOUND;
    default:
      return 0;
  }
}

// Gives null for a null connection, a slot outside 0 to 3 and a slot that was not loaded, so
// callers answer all three with the same error.
zandor_envhead_t* head(ZDconn_t* c, int slot) {
  if (c == nullptr || slot < 0 || slot > 3) return nullptr;
  return c->env[slot];
}

// Frees the entries but keeps the head and its change count.
void env_clear(zandor_envhead_t* h) {
  zandor_env_entry* e = h->first;
  if (e != nullptr) {
    // Cuts the ring behind the last entry, so that the loop below ends at null and doesn't come
    // round to freed memory.
    e->prev->next = nullptr;
    while (e != nullptr) {
      zandor_env_entry* n = e->next;
      free(e->name);
      free(e->value);
      free(e);
      e = n;
    }
  }
  h->first = nullptr;
}

// Takes one entry out of the ring and frees it with its texts; pointers to them that were handed
// out earlier die here. An entry that is its own neighbour was the only one, so the list becomes
// empty.
void env_unlink(zandor_envhead_t* h, zandor_env_entry* e) {
  if (e->next == e) {
    h->first = nullptr;
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    if (h->first == e) h->first = e->next;
  }
  free(e->name);
  free(e->value);
  free(e);
}

// Adds an entry at the end, which keeps the order of the stored records. The lengths are passed
// separately because the texts may lie inside a raw record without a terminating zero.
bool env_append(zandor_envhead_t* h, const char* name, size_t nlen, const char* value, size_t vlen,
                bool has_value) {
  auto* e = static_cast<zandor_env_entry*>(calloc(1, sizeof(zandor_env_entry)));
  if (e == nullptr) return false;
  e->name = strndup(name, nlen);
  e->value = has_value ? strndup(value, vlen) : nullptr;
  // The entry was zeroed when allocated and free accepts null, so one path cleans up whichever
  // copy failed.
  if (e->name == nullptr || (has_value && e->value == nullptr)) {
    free(e->name);
    free(e->value);
    free(e);
    return false;
  }
  if (h->first == nullptr) {
    e->prev = e->next = e;
    h->first = e;
  } else {
    // The entry before the first one is the last, so no walk is needed to find the end.
    zandor_env_entry* last = h->first->prev;
    e->prev = last;
    e->next = h->first;
    last->next = e;
    h->first->prev = e;
  }
  return true;
}

zandor_env_entry* env_find(zandor_envhead_t* h, const char* name) {
  zandor_env_entry* e = h->first;
  if (e == nullptr) return nullptr;
  // The test comes after the step, because a ring starts and ends at the same entry.
  do {
    if (strcmp(e->name, name) == 0) return e;
    e = e->next;
  } while (e != h->first);
  return nullptr;
}

// Makes the connection lock re-entrant for the 1500 calls. The recursion count holds the extra
// levels beyond the first lock, so 0 while held means that the next unlock releases it.
struct Ctl1500 {
  std::mutex mu;
  pthread_t holder{};
  bool held = false;
  int recursion = 0;
  bool initialized = false;
};
Ctl1500 g_1500;

// If one thread locks twice, recursion becomes 1. The first unlock1500 brings it back to 0, and
// the second releases the connection.
void lock1500(ZDconn_t* c) {
  if (g_1500.held && pthread_equal(g_1500.holder, pthread_self())) {
    g_1500.recursion++;
    return;
  }
  zandor_lock(c);
  g_1500.holder = pthread_self();
  g_1500.held = true;
  g_1500.recursion = 0;
}

void unlock1500(ZDconn_t* c) {
  // An unlock by a thread that isn't the holder does nothing.
  if (!g_1500.held || !pthread_equal(g_1500.holder, pthread_self())) return;
  if (g_1500.recursion == 0) {
    // The flag is cleared while the connection is still locked; clearing it afterwards could erase
    // the mark of the next holder.
    g_1500.held = false;
    zandor_unlock(c);
  } else {
    g_1500.recursion--;
  }
}

}  // namespace

extern "C" {

// Allocates the meta data and its target entry together and registers them with kind 1, which is
// how the lookups below recognise them. The index is cut to 16 bits, its size in the requests.
int zandor_create_meta(ZDconn_t* c, ZDchip_t* chip, const char* name, int index) {
  if (c == nullptr || chip == nullptr) return ZANDOR_ERR_INVAL;
  auto* m = static_cast<ZDmeta_t*>(calloc(1, sizeof(ZDmeta_t)));
  auto* t = static_cast<ZDtgt_t*>(calloc(1, sizeof(ZDtgt_t)));
  if (m == nullptr || t == nullptr) {
    free(m);
    free(t);
    return ZANDOR_ERR_OUTOFMEMORY;
  }
  m->name = name;
  m->chip = chip;
  m->index = static_cast<uint16_t>(index);
  m->width = -1;
  t->chip = chip;
  t->kind = 1;
  t->meta = m;
  t->name = name;
  if (zandor_addtarget(c, t) != 0) {
    // A full table leaves the meta target unlisted (and unreachable): freed here.
    free(m);
    free(t);
  }
  return 0;
}

ZDmeta_t* ZDmeta_enum(ZDconn_t* c, int i) {
  if (c == nullptr || i < 0) return nullptr;
  // The counter goes down only at meta targets, because && skips the second test for the others.
  // With the kinds 0, 1, 0, 1 and i = 1, the fourth target is returned.
  for (int k = 0; k < c->ntgts; k++)
    if (c->tgts[k]->kind == 1 && i-- == 0) return static_cast<ZDmeta_t*>(c->tgts[k]->meta);
  return nullptr;
}

ZDmeta_t* ZDmeta_by_name(ZDconn_t* c, const char* name) {
  if (c == nullptr || name == nullptr) return nullptr;
  for (int k = 0; k < c->ntgts; k++) {
    auto* m = static_cast<ZDmeta_t*>(c->tgts[k]->meta);
    if (c->tgts[k]->kind == 1 && m != nullptr && m->name != nullptr && strcmp(m->name, name) == 0)
      return m;
  }
  return nullptr;
}

const char* ZDmeta_name(ZDmeta_t* m) { return m != nullptr ? m->name : nullptr; }

int ZDmeta_readreg(ZDmeta_t* m, uint32_t reg, uint32_t* value) {
  if (m == nullptr || value == nullptr) return ZANDOR_ERR_INVAL;
  // The width must be known first, because it selects bit 1 of the request flags.
  int rc = meta_width(m);
  if (rc != 0) return rc;
  uint8_t req[12] = {0}, rsp[24] = {0};
  memcpy(req, &reg, 4);
  memcpy(req + 8, &m->index, 2);
  uint32_t got = 0;
  rc = zandor_simple(m->chip->conn, zdwire::kMetaReg, m->chip->rec.handle,
                     static_cast<uint8_t>(m->width ? 2 : 0), req, 12, rsp, 24, &got);
  if (rc != 0) return rc;
  // The value occupies bytes 12 to 15 of the reply, so fewer than 16 bytes can't contain it.
  if (got < 16) return ZANDOR_ERR_NODATA;
  memcpy(value, rsp + 12, 4);
  return 0;
}

int ZDmeta_writereg(ZDmeta_t* m, uint32_t reg, uint32_t value) {
  if (m == nullptr) return ZANDOR_ERR_INVAL;
  int rc = meta_width(m);
  if (rc != 0) return rc;
  uint8_t req[16] = {0}, rsp[20] = {0};
  memcpy(req, &reg, 4);
  memcpy(req + 8, &m->index, 2);
  memcpy(req + 12, &value, 4);
  // Bit 0 marks a write and bit 1 the width, so the flags are 1 or 3 here and 0 or 2 in
  // ZDmeta_readreg.
  return zandor_simple(m->chip->conn, zdwire::kMetaReg, m->chip->rec.handle,
                       static_cast<uint8_t>(1 | (m->width ? 2 : 0)), req, 16, rsp, 20, nullptr);
}

// Splits the transfer at the payload limit. With 1024 bytes allowed, 600 words go as 256, 256 and
// 88, and the address moves on by 1024 bytes after each full block. A count of 0 succeeds without
// a request. After an error the blocks already read stay in the buffer.
int ZDmeta_readblock(ZDmeta_t* m, uint32_t addr, uint32_t count, uint32_t* words) {
  if (m == nullptr || (count > 0 && words == nullptr)) return ZANDOR_ERR_INVAL;
  while (count > 0) {
    uint32_t n = count < max_block(m) ? count : max_block(m);
    int rc = meta_block(m, false, addr, n, words);
    if (rc != 0) return rc;
    words += n;
    addr += 4 * n;
    count -= n;
  }
  return 0;
}

int ZDmeta_writeblock(ZDmeta_t* m, uint32_t addr, uint32_t count, const uint32_t* words) {
  if (m == nullptr || (count > 0 && words == nullptr)) return ZANDOR_ERR_INVAL;
  while (count > 0) {
    uint32_t n = count < max_block(m) ? count : max_block(m);
    // The cast is harmless because meta_block only reads from the buffer when it writes to the
    // target.
    int rc = meta_block(m, true, addr, n, const_cast<uint32_t*>(words));
    if (rc != 0) return rc;
    words += n;
    addr += 4 * n;
    count -= n;
  }
  return 0;
}

int ZDmeta_set_thread(ZDmeta_t* m, uint32_t thread) {
  if (m == nullptr) return ZANDOR_ERR_INVAL;
  uint8_t req[12] = {0}, rsp[20];
  memcpy(req, &thread, 4);
  memcpy(req + 8, &m->index, 2);
  return zandor_simple(m->chip->conn, zdwire::kMetaSetThread, m->chip->rec.handle, 0, req, 12, rsp,
                       20, nullptr);
}

int ZDversion_name_set(const char* program) {
  std::lock_guard<std::mutex> g(g_version_mu);
  char buf[512];
  if (program != nullptr) {
    // Keeps only the last part of a path: "/usr/bin/probe" gives "probe v2.6.5-Lite
    // [Orvane-2.6.5~1 (probe)]".
    const char* s = strrchr(program, '/');
    snprintf(buf, sizeof buf, "%s v%s%s [%s]", s != nullptr ? s + 1 : program, "2.6.5", "-Lite",
             libZandorVersion);
  } else {
    snprintf(buf, sizeof buf, "ZANDOR v%s%s [%s]", "2.6.5", "-Lite", libZandorVersion);
  }
  g_version_name = buf;
  return 0;
}

const char* ZDversion_name_get(void) {
  if (g_version_name.empty()) ZDversion_name_set(nullptr);
  return g_version_name.c_str();
}

const char* ZDversion_min_get(void) {
  std::lock_guard<std::mutex> g(g_version_mu);
  if (!g_version_min.empty()) return g_version_min.c_str();
  std::string s = std::string("v") + "2.6.5" + "." + libZandorVersion;
  std::string out;
  int depth = 0;
  for (char ch : s) {
    if (ch == '(') {
      depth++;
      continue;
    }
    if (ch == ')') {
      // A closing parenthesis without an opening one is dropped and can't push the depth below
      // zero, which would upset the counting of later ones.
      if (depth > 0) depth--;
      continue;
    }
    if (depth > 0) continue;
    if (ch == ' ' || ch == '~') ch = '.';
    if (ch == '[' || ch == ']' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) continue;
    out += ch;
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  g_version_min = out.empty() ? "2.6.5" : out;
  return g_version_min.c_str();
}

// There is a single variable, with index 0. Other names, and null, give -1, which the functions
// below treat as unknown.
int ZDvar_find(const char* name) {
  return name != nullptr && strcmp(name, "ignore_dapcmd_error") == 0 ? 0 : -1;
}
const char* ZDvar_name(int i) { return i == 0 ? "ignore_dapcmd_error" : nullptr; }
int ZDvar_type(int i) { return i == 0 ? 0 : -1; }
const char* ZDvar_type_string(int i) { return i == 0 ? "bool" : "UNDEFINED"; }

int ZDvar_get_bool(ZDconn_t* c, int i, bool* value) {
  if (c == nullptr || value == nullptr || i != 0) return ZANDOR_ERR_INVAL;
  *value = c->ignore_dapcmd_error != 0;
  return 0;
}

int ZDvar_set_bool(ZDconn_t* c, int i, bool value) {
  if (c == nullptr || i != 0) return ZANDOR_ERR_INVAL;
  c->ignore_dapcmd_error = value ? 1 : 0;
  return 0;
}

// Generic I2C.

int ZDgeni2c_speed(ZDconn_t* c, unsigned khz) {
  I2c r{};
  r.op = 0;
  // 400 selects code 4; every other speed falls back to code 1.
  r.addr = khz == 400 ? 4 : 1;
  I2c o{};
  return zandor_simple(c, zdwire::kFpI2c, 0, 0, &r, 4, &o, 4, nullptr);
}

// Sends only the four header bytes. A transport error is returned before the status is looked at,
// because the reply means nothing then.
int ZDgeni2c_poll(ZDconn_t* c, unsigned address) {
  I2c r{}, o{};
  r.op = 3;
  r.addr = static_cast<uint8_t>(address & 0x7f);
  int rc = zandor_simple(c, zdwire::kFpI2c, 0, 0, &r, 4, &o, 4, nullptr);
  if (rc != 0) return rc;
  return i2c_status(o.status);
}

int ZDgeni2c_send(ZDconn_t* c, unsigned address, const void* data, unsigned length,
                  unsigned flags) {
  if (length > 512) return ZANDOR_ERR_INVAL;
  if (length > 0 && data == nullptr) return ZANDOR_ERR_INVAL;
  I2c r{}, o{};
  // Bit 0 of the flags selects operation 4 in place of the normal send; the other flag bits are
  // ignored.
  r.op = (flags & 1) ? 4 : 1;
  r.addr = static_cast<uint8_t>(address & 0x7f);
  r.len = static_cast<uint8_t>(length);
  if (length > 0) memcpy(r.data, data, length);
  int rc = zandor_simple(c, zdwire::kFpI2c, 0, 0, &r, 4 + length, &o, 4, nullptr);
  if (rc != 0) return rc;
  rc = i2c_status(o.status);
  // Success returns the number of bytes sent, so callers compare the result with the length they
  // asked for.
  return rc != 0 ? rc : static_cast<int>(length);
}

// Returns the number of bytes received, which may be less than requested. The length is split over
// two header bytes: 300 is sent as 44 in len and 1 in status.
int ZDgeni2c_recv(ZDconn_t* c, unsigned address, void* buffer, unsigned length) {
  if (length > 512) return ZANDOR_ERR_INVAL;
  if (length > 0 && buffer == nullptr) return ZANDOR_ERR_INVAL;
  I2c r{}, o{};
  r.op = 2;
  r.addr = static_cast<uint8_t>(address & 0x7f);
  r.len = static_cast<uint8_t>(length);
  r.status = static_cast<uint8_t>(length >> 8);  // the bits of the length above byte 3's
  uint32_t got = 0;
  int rc = zandor_simple(c, zdwire::kFpI2c, 0, 0, &r, 4, &o, 4 + length, &got);
  if (rc != 0) return rc;
  rc = i2c_status(o.status);
  if (rc != 0) return rc;
  // The first four bytes of the reply are the header. The count is also limited to the caller's
  // length, so the copy can't overrun the buffer.
  uint32_t n = got > 4 ? got - 4 : 0;
  if (n > length) n = length;
  if (n > 0) memcpy(buffer, o.data, n);
  return static_cast<int>(n);
}

int ZDgeni2c_eeread(ZDconn_t* c, unsigned address, unsigned offset, void* buffer, int length) {
  if (length <= 0) return 0;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  int done = 0;
  while (done < length) {
    // The offset goes out high byte first and is sent again before each piece, so every receive
    // starts at a known place. A read of 700 bytes takes pieces of 512 and 188.
    uint8_t off[2] = {static_cast<uint8_t>((offset >> 8) & 0xff),
                      static_cast<uint8_t>(offset & 0xff)};
    if (ZDgeni2c_send(c, address, off, 2, 0) != 2) return ZANDOR_ERR_EENOTFOUND;
    unsigned want =
        static_cast<unsigned>(length - done) < 512 ? static_cast<unsigned>(length - done) : 512;
    int n = ZDgeni2c_recv(c, address, p + done, want);
    if (n < 0) return n;
    done += n;
    offset += static_cast<unsigned>(n);
    // A short piece ends the read without an error, so callers must compare the returned count
    // with the length they wanted.
    if (static_cast<unsigned>(n) < want) break;
  }
  return done;
}

int ZDgeni2c_eewrite(ZDconn_t* c, unsigned address, unsigned offset, const void* data, int length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int sent = 0;
  while (length > 0) {
    // Keeps each write inside one 32-byte page, since an EEPROM typically wraps round within its
    // page. From offset 20, 50 bytes go out as 12, 32 and 6.
    unsigned chunk = 32 - (offset % 32);
    if (chunk > static_cast<unsigned>(length)) chunk = static_cast<unsigned>(length);
    uint8_t buf[34];
    buf[0] = static_cast<uint8_t>((offset >> 8) & 0xff);
    buf[1] = static_cast<uint8_t>(offset & 0xff);
    memcpy(buf + 2, p, chunk);
    int n = ZDgeni2c_send(c, address, buf, chunk + 2, 0);
    if (n != static_cast<int>(chunk + 2)) break;
    sent += n;
    // Waits for the device after each page, before the next one is sent. Only a timeout ends the
    // write here; other poll results are ignored.
    if (ZDgeni2c_poll(c, address) == ZANDOR_ERR_TIMEOUT) return ZANDOR_ERR_TIMEOUT;
    offset += chunk;
    p += chunk;
    length -= static_cast<int>(chunk);
  }
  return sent;
}

// EEPROM environment.

int zandor_eeprom_parse(const uint8_t* img, size_t size,
                        int (*cb)(void*, const char*, size_t, const char*, size_t, bool),
                        void* ctx) {
  // Walks records of a type byte, a length byte and that many payload bytes. Type 0 ends the walk,
  // type 1 is a variable, and other types are skipped by their length. The bytes 1, 4, 0, 'a',
  // '=', 'b' report name "a" with value "b", and the next record starts at 6. A nonzero result
  // from the callback stops the walk and is returned.
  size_t off = 0;
  while (off < static_cast<size_t>(kEepromMax)) {
    if (off + 2 > size) return ZANDOR_ERR_EENOTFOUND;
    uint8_t type = img[off], len = img[off + 1];
    if (type == 0) return 0;
    if (type == 1) {
      // The payload is checked against the image size before it is read, so a length that points
      // past the end is an error.
      if (off + 2 + len > size) return ZANDOR_ERR_EENOTFOUND;
      const char* text = reinterpret_cast<const char*>(img + off + 2);
      size_t tlen = len;
      // The first payload byte isn't part of the text; ZDeeprom_saveenv writes a 0 there.
      if (tlen > 0) {
        text++;
        tlen--;
      }
      const char* eq = static_cast<const char*>(memchr(text, '=', tlen));
      int rc = eq != nullptr ? cb(ctx, text, static_cast<size_t>(eq - text), eq + 1,
                                  tlen - static_cast<size_t>(eq - text) - 1, true)
                             : cb(ctx, text, tlen, nullptr, 0, false);
      if (rc != 0) return rc;
    }
    off += 2 + len;
  }
  return 0;
}

int ZDeeprom_load(ZDconn_t* c, int slot) {
  if (c == nullptr || slot < 0 || slot > 3) return ZANDOR_ERR_INVAL;
  unsigned addr = kSlotAddr[slot];
  uint8_t b;
  // One byte is read as a probe before anything is changed, so a device that doesn't answer leaves
  // an environment loaded earlier as it was.
  if (ZDgeni2c_eeread(c, addr, 0, &b, 1) != 1) return ZANDOR_ERR_EENOTFOUND;
  zandor_envhead_t* h = c->env[slot];
  if (h == nullptr) {
    h = static_cast<zandor_envhead_t*>(calloc(1, sizeof(zandor_envhead_t)));
    if (h == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
    c->env[slot] = h;
  } else {
    // Loading again discards unsaved edits and frees the texts that ZDeeprom_getenv handed out.
    env_clear(h);
  }
  h->address = addr;
  unsigned off = 0;
  // Follows the same record layout as zandor_eeprom_parse, but fetches each header and payload
  // from the device as it goes.
  while (off < static_cast<unsigned>(kEepromMax)) {
    uint8_t hdr[2];
    if (ZDgeni2c_eeread(c, addr, off, hdr, 2) != 2) return ZANDOR_ERR_EENOTFOUND;
    if (hdr[0] == 0) break;
    if (hdr[0] == 1) {
      // The length is a single byte, at most 255, so any payload fits.
      uint8_t text[256];
      if (hdr[1] > 0 && ZDgeni2c_eeread(c, addr, off + 2, text, hdr[1]) != hdr[1])
        return ZANDOR_ERR_EENOTFOUND;
      const char* t = reinterpret_cast<const char*>(text);
      size_t tlen = hdr[1];
      if (tlen > 0) {
        t++;
        tlen--;
      }
      const char* eq = static_cast<const char*>(memchr(t, '=', tlen));
      // Without '=' the whole text is the name, ending at its first zero byte if there is one, and
      // the value stays null.
      bool ok = eq != nullptr ? env_append(h, t, static_cast<size_t>(eq - t), eq + 1,
                                           tlen - static_cast<size_t>(eq - t) - 1, true)
                              : env_append(h, t, strnlen(t, tlen), nullptr, 0, false);
      if (!ok) return ZANDOR_ERR_EENOTFOUND;
    }
    off += 2u + hdr[1];
  }
  // What was just read equals the stored content, so there is nothing to save yet.
  h->changes = 0;
  return 0;
}

// Tells whether the slot has an environment in memory; the device isn't asked.
bool ZDeeprom_ispresent(ZDconn_t* c, int slot) { return head(c, slot) != nullptr; }

int ZDeeprom_getenv(ZDconn_t* c, int slot, const char* name, const char** value) {
  zandor_envhead_t* h = head(c, slot);
  if (h == nullptr) return ZANDOR_ERR_EENOTFOUND;
  // With no place for a value, the call only checks that the slot is loaded, and the name isn't
  // looked up.
  if (value == nullptr) return 0;
  zandor_env_entry* e = name != nullptr ? env_find(h, name) : nullptr;
  if (e == nullptr) {
    *value = nullptr;
    return ZANDOR_ERR_VARNOTFOUND;
  }
  *value = e->value;
  return 0;
}

int ZDeeprom_setenv(ZDconn_t* c, int slot, const char* name, const char* value) {
  zandor_envhead_t* h = head(c, slot);
  if (h == nullptr) return ZANDOR_ERR_EENOTFOUND;
  if (name == nullptr) return ZANDOR_ERR_INVAL;
  if (value == nullptr) value = "";
  size_t nl = strlen(name), vl = strlen(value);
  // The record length is one byte and also covers the leading byte and the '='. A name of 3 with a
  // value of 250 gives exactly 255 and fits; one character more is refused before the old entry is
  // touched.
  if (nl + vl + 2 > 255) return ZANDOR_ERR_BADENV;
  zandor_env_entry* old = env_find(h, name);
  std::string keep = name;  // name may point into the entry being replaced
  // A replaced variable moves to the end of the list, so its index in ZDeeprom_enumenv changes.
  if (old != nullptr) env_unlink(h, old);
  if (!env_append(h, keep.c_str(), keep.size(), value, vl, true)) return ZANDOR_ERR_OUTOFMEMORY;
  h->changes++;
  return 0;
}

int ZDeeprom_delenv(ZDconn_t* c, int slot, const char* name) {
  zandor_envhead_t* h = head(c, slot);
  if (h == nullptr) return ZANDOR_ERR_EENOTFOUND;
  zandor_env_entry* e = name != nullptr ? env_find(h, name) : nullptr;
  if (e == nullptr) return ZANDOR_ERR_VARNOTFOUND;
  env_unlink(h, e);
  h->changes++;
  return 0;
}

int ZDeeprom_enumenv(ZDconn_t* c, int slot, int i, const char** name, const char** value) {
  zandor_envhead_t* h = head(c, slot);
  if (h == nullptr) return ZANDOR_ERR_EENOTFOUND;
  zandor_env_entry* e = h->first;
  if (e == nullptr || i < 0) return ZANDOR_ERR_VARNOTFOUND;
  for (int k = 0; k < i; k++) {
    e = e->next;
    // Coming back to the first entry means that the index is too large: with three entries, i = 3
    // gets there on the third step.
    if (e == h->first) return ZANDOR_ERR_VARNOTFOUND;
  }
  if (name != nullptr) *name = e->name;
  if (value != nullptr) *value = e->value;
  return 0;
}

// Gives the entry at the cursor and returns the cursor for the next call; null starts at the first
// entry. With two entries, the second call returns the head as the end marker, and the third sets
// name and value to null. A caller must not remove the entry that its cursor points to.
void* ZDeeprom_iterator(ZDconn_t* c, int slot, void* cursor, const char** name,
                        const char** value) {
  zandor_envhead_t* h = head(c, slot);
  if (h == nullptr) return nullptr;
  auto* e = cursor == nullptr ? h->first : static_cast<zandor_env_entry*>(cursor);
  // The end marker is the head itself.
  if (e == nullptr || cursor == static_cast<void*>(h)) {
    if (name != nullptr) *name = nullptr;
    if (value != nullptr) *value = nullptr;
    return nullptr;
  }
  if (name != nullptr) *name = e->name;
  if (value != nullptr) *value = e->value;
  return e->next == h->first ? static_cast<void*>(h) : static_cast<void*>(e->next);
}

int ZDeeprom_saveenv(ZDconn_t* c, int slot) {
  zandor_envhead_t* h = head(c, slot);
  if (h == nullptr) return ZANDOR_ERR_EENOTFOUND;
  // Without edits the device isn't written at all.
  if (h->changes == 0) return 0;
  std::vector<uint8_t> img;
  zandor_env_entry* e = h->first;
  if (e != nullptr) do {
      size_t nl = strlen(e->name), vl = e->value != nullptr ? strlen(e->value) : 0;
      size_t rec = 2 + 1 + nl + (e->value != nullptr ? 1 + vl : 0);
      // Stops while there is still room for the two closing zeros below the limit of 16383.
      if (img.size() + rec >= 16381) break;
      img.push_back(1);
      // The stored length leaves out the type and length bytes. For "ab=c" rec is 7 and the length
      // is 5: the leading zero and four characters.
      img.push_back(static_cast<uint8_t>(rec - 2));
      img.push_back(0);
      img.insert(img.end(), e->name, e->name + nl);
      if (e->value != nullptr) {
        img.push_back('=');
        img.insert(img.end(), e->value, e->value + vl);
      }
      e = e->next;
    } while (e != h->first);
  // A record of type 0 ends the list when it is loaded, and hides older records further on in the
  // device.
  img.push_back(0);
  img.push_back(0);
  ZDgeni2c_eewrite(c, h->address, 0, img.data(), static_cast<int>(img.size()));
  h->changes = 0;
  return 0;
}

// Overwrites the first 16 bytes of the device with 0xff. The slot must be loaded, because its
// address comes from the head; the variables in memory and the change count stay as they are.
int ZDeeprom_init(ZDconn_t* c, int slot) {
  zandor_envhead_t* h = head(c, slot);
  if (h == nullptr) return ZANDOR_ERR_EENOTFOUND;
  uint8_t ff[16];
  memset(ff, 0xff, sizeof ff);
  int rc = ZDgeni2c_eewrite(c, h->address, 0, ff, 16);
  return rc < 0 ? rc : 0;
}

int ZDeeprom_free_env(ZDconn_t* c, int slot) {
  zandor_envhead_t* h = head(c, slot);
  if (h == nullptr) return ZANDOR_ERR_EENOTFOUND;
  env_clear(h);
  // The head stays, so the slot still counts as loaded, and the raised count makes the next save
  // write an empty environment.
  h->changes++;
  return 0;
}

// Frees the heads as well, so every slot needs a new ZDeeprom_load afterwards. Unsaved edits are
// dropped.
int ZDeeprom_free_all(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  for (int s = 0; s < 4; s++) {
    if (c->env[s] == nullptr) continue;
    env_clear(c->env[s]);
    free(c->env[s]);
    c->env[s] = nullptr;
  }
  return 0;
}

// IEEE 1500: no SoC of this library supports it.

int ZD1500_init(ZDconn_t* c, const ZD1500_params_t* p) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  lock1500(c);
  ZD1500_cleanup(c);
  // Both branches keep this value, so the call fails for any parameters, and only the logged
  // reason differs. The name of the SoC is printed only where it was found not to be null.
  int rc = ZANDOR_ERR_INVAL;
  if (p == nullptr || p->size != 16 || p->soc_name == nullptr || p->p1 == nullptr ||
      p->p2 == nullptr) {
    ZDlog("MEM1500", ZDLOG_ERROR, "{%s} Invalid parameters passed!", __func__);
  } else {
    ZDlog("MEM1500", ZDLOG_ERROR, "{%s} Couldn't determin TAP IDCODE for SoC: %s", __func__,
          p->soc_name);
  }
  ZDlog("MEM1500", ZDLOG_ERROR, "{%s} Failed: %s. No mem1500 support.", __func__, ZDstrerror(rc));
  unlock1500(c);
  return rc;
}

// Only resets the flag, and nothing here sets it to true, so ZD1500_initialized reports false.
int ZD1500_cleanup(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  g_1500.initialized = false;
  return 0;
}

bool ZD1500_initialized(ZDconn_t*) { return g_1500.initialized; }

int ZD1500_readvals(ZDconn_t* c, uint64_t, uint32_t*, uint32_t*) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  // Waits until no other thread holds the connection, then reports the error without touching the
  // output arguments.
  lock1500(c);
  unlock1500(c);
  return ZANDOR_ERR_NOMEM;
}

int ZD1500_writevals(ZDconn_t* c, uint64_t, uint32_t*, uint32_t*) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  // Takes the same path as ZD1500_readvals: it locks, unlocks and fails, and no value is written.
  lock1500(c);
  unlock1500(c);
  return ZANDOR_ERR_NOMEM;
}

}  // extern "C"
