// Probe-level controls: health, version texts, modes, reset lines, relays, display, spew
// and the panic check.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/sysroot.h"
#include "probe/core/chain.h"
#include "probe/core/conn.h"
#include "probe/core/wire.h"

namespace {

#pragma pack(push, 1)
// This record travels in both directions: the request carries an index or a name and perhaps a
// value, and the reply has the same layout with status and value filled in. Packing keeps it at 4
// + 16 = 20 bytes, and a changed field would shift everything after it on the wire.
struct Relay {
  uint8_t index;
  uint8_t status;
  uint8_t value;
  uint8_t zero;
  char name[16];
};
// The record is 1 + 1 + 17 + 17 = 36 bytes. Each line has room for 16 characters and a terminator.
struct Display {
  uint8_t op;
  uint8_t page;
  char line1[17];
  char line2[17];
};
#pragma pack(pop)
static_assert(sizeof(Relay) == 20, "relay record");
static_assert(sizeof(Display) == 36, "display record");

// Handle 0 is sent when no chip is given, so the callers may pass a null chip.
uint16_t chip_handle(ZDchip_t* chip) { return chip != nullptr ? chip->rec.handle : 0; }

// Sends one byte and returns the byte that comes back, so a result is 0 to 255 or a negative
// error. A value of -1 sets flag 1, which turns the request into a query; the 0xff then sent as
// payload is not meant as a setting.
int one_byte(ZDconn_t* c, uint16_t code, ZDchip_t* chip, int value) {
  uint8_t in = static_cast<uint8_t>(value), out = 0;
  uint32_t got = 0;
  int rc = zandor_simple(c, code, chip_handle(chip), value == -1 ? 1 : 0, &in, 1, &out, 1, &got);
  if (rc < 0) return rc;
  return out;
}

// Sends the record and replaces it with the probe's answer. On an error the caller's record stays
// as it was, because the reply goes to a separate one first.
int relay(ZDconn_t* c, uint16_t code, Relay* r) {
  Relay out{};
  uint32_t got = 0;
  int rc = zandor_simple(c, code, 0, 0, r, sizeof *r, &out, sizeof out, &got);
  if (rc < 0) return rc;
  // The transport can succeed while the probe rejects the index or name, which it reports with
  // status 1 in the record. The test sees this as -6 for an unknown relay.
  if (out.status == 1) return ZANDOR_ERR_INVAL;
  *r = out;
  // The name may fill all 16 bytes without a terminator. Ending it here lets ZDrelay_enum hand it
  // out as a string.
  r->name[15] = '\0';
  return 0;
}

// Names are cut to 15 characters. A null name leaves the zeroed field alone and so sends an empty
// name.
void set_name(Relay* r, const char* name) {
  if (name != nullptr) snprintf(r->name, sizeof r->name, "%s", name);
}

// Settles on a chip in three ways: the one passed in, one found after a fresh explore, or one from
// the chips already listed on the connection. As no panic address is known for any chip, finding
// one ends in ZANDOR_ERR_NOTSUPPORTED, so the result tells only how far the search came.
int panic_common(ZDconn_t* c, ZDchip_t* chip, bool explore) {
  const char* k = "JTAG";
  const char* fn = "isPanic_common";
  ZDlog(k, ZDLOG_STD, "{%s} beginning check", fn);
  if (chip != nullptr) {
    ZDlog(k, ZDLOG_STD, "{%s} dapchip provided as input", fn);
  } else {
    if (explore) {
      int rc = ZDjtag_explore(c, 32);
      if (rc != 0) {
        ZDlog(k, ZDLOG_ERROR, "{%s} failed explore: %s", fn, ZDstrerror(rc));
        // The explore's own error goes to the log only; callers see a single code for a chain that
        // could not be explored.
        return ZANDOR_ERR_NOTEXPLORED;
      }
    }
    if (c->nchips == 0) {
      ZDlog(k, ZDLOG_STD, "{%s} no chip found", fn);
      return ZANDOR_ERR_NODP;
    }
    // The first chip whose info item 7 has bit 1 or 2 set is taken, so the order of the chain
    // decides between several.
    for (int i = 0; i < c->nchips; i++)
      if (ZDchip_getinfo(c->chips[i], 7) & 3) {
        chip = c->chips[i];
        ZDlog(k, ZDLOG_STD, "{%s} dapchip found", fn);
        break;
      }
    if (chip == nullptr) {
      ZDlog(k, ZDLOG_STD, "{%s} no dapchip found", fn);
      return ZANDOR_ERR_NODP;
    }
  }
  ZDlog(k, ZDLOG_STD, "{%s} unknown panic ram address [identity=0x%X]", fn,
        static_cast<unsigned>(chip->identity));
  return ZANDOR_ERR_NOTSUPPORTED;
}

// The value is shared by all connections and toggles between 1 and 2.
int g_filespew = 1;

}  // namespace

extern "C" {

// Sends a pattern that repeats 0 to 7 and expects it back unchanged. Sizes are clamped to 0 to
// 512, so 600 sends 512 bytes. The reply buffer always offers the full 512 bytes, so a reply that
// is too long for the ping but still fits is caught here as a mismatch.
int ZDconn_ping(ZDconn_t* c, int size) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  if (size < 0) size = 0;
  if (size > 512) size = 512;
  uint8_t out[512], in[512];
  for (int i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i & 7);
  uint32_t got = 0;
  int rc =
      zandor_simple(c, zdwire::kNop, 0, 0, out, static_cast<uint32_t>(size), in, sizeof in, &got);
  if (rc < 0) return rc;
  // The length is compared first, because bytes of the reply buffer beyond what arrived were never
  // set.
  if (got != static_cast<uint32_t>(size)) return ZANDOR_ERR_MISMATCH;
  for (int i = 0; i < size; i++)
    if (in[i] != out[i]) return ZANDOR_ERR_MISMATCH;
  return 0;
}

// The version request serves as a health check. Its contents are thrown away and only the result
// code counts.
int ZDconn_probe_status(ZDconn_t* c) {
  uint8_t v[24];
  return zandor_simple(c, zdwire::kVersion, 0, 1, nullptr, 0, v, sizeof v, nullptr);
}

// On entry size holds the room in the buffer and on success the number of bytes received. With a
// null buffer the room is taken as 0, and on an error size keeps its old value.
int ZDconn_kick_info(ZDconn_t* c, void* buffer, uint32_t* size) {
  if (c == nullptr || size == nullptr) return ZANDOR_ERR_INVAL;
  uint32_t got = 0;
  int rc = zandor_simple(c, zdwire::kKickInfo, 0, 0, nullptr, 0, buffer,
                         buffer != nullptr ? *size : 0, &got);
  if (rc < 0) return rc;
  *size = got;
  return rc;
}

int ZDconn_sleep_control(ZDconn_t* c, int on) {
  // Only the value 1 switches sleep on; other values, including other non-zero ones, are sent as
  // 0.
  return zandor_simple(c, zdwire::kSleepControl, 0, on == 1 ? 1 : 0, nullptr, 0, nullptr, 0,
                       nullptr);
}

int ZDjtag_mode(ZDconn_t* c, int mode) { return one_byte(c, zdwire::kMode, nullptr, mode); }

int ZDjtag_targetsel(ZDconn_t* c, uint32_t value, uint32_t* out) {
  uint32_t r = 0, got = 0;
  int rc = zandor_simple(c, zdwire::kTargetSelect, 0, 0, &value, 4, &r, 4, &got);
  // The caller's value is written only on success, so it keeps its old contents after an error.
  if (rc == 0 && out != nullptr) *out = r;
  return rc;
}

int ZDjtag_swdreset(ZDconn_t* c) {
  return zandor_simple(c, zdwire::kSwdReset, 0, 0, nullptr, 0, nullptr, 0, nullptr);
}
int ZDjtag_srst(ZDconn_t* c, ZDchip_t* chip, int state) {
  return one_byte(c, zdwire::kSrst, chip, state);
}
int ZDjtag_srst_mode(ZDconn_t* c, ZDchip_t* chip, int mode) {
  return one_byte(c, zdwire::kSrstM, chip, mode);
}
int ZDjtag_trst(ZDconn_t* c, ZDchip_t* chip, int state) {
  return one_byte(c, zdwire::kTrst, chip, state);
}

int ZDjtag_tgtstatus(ZDconn_t* c) {
  uint8_t out = 0;
  int rc = zandor_simple(c, zdwire::kTgtStat, 0, 0, nullptr, 0, &out, 1, nullptr);
  // A reply without payload counts as status 0, because the byte starts at 0.
  return rc < 0 ? rc : out;
}

// Lines longer than 16 characters are cut and a null line is shown blank. The precision also stops
// snprintf from storing more than the field holds.
int ZDconn_lcdmessage(ZDconn_t* c, const char* line1, const char* line2) {
  Display d{};
  d.op = 0;
  snprintf(d.line1, sizeof d.line1, "%.16s", line1 != nullptr ? line1 : "");
  snprintf(d.line2, sizeof d.line2, "%.16s", line2 != nullptr ? line2 : "");
  int rc = zandor_simple(c, zdwire::kLcdCtl, 0, 0, &d, sizeof d, nullptr, 0, nullptr);
  return rc < 0 ? rc : 0;
}

// Uses the same record as the text call, with op 1 in place of 0 and both lines left empty.
int ZDconn_lcdpage(ZDconn_t* c, int page) {
  Display d{};
  d.op = 1;
  d.page = static_cast<uint8_t>(page);
  int rc = zandor_simple(c, zdwire::kLcdCtl, 0, 0, &d, sizeof d, nullptr, 0, nullptr);
  return rc < 0 ? rc : 0;
}

int ZDconn_fwupdate(ZDconn_t* c) {
  return zandor_simple(c, zdwire::kFwUpdate, 0, 0, nullptr, 0, nullptr, 0, nullptr);
}

int ZDrelay_get(ZDconn_t* c, const char* name) {
  Relay r{};
  set_name(&r, name);
  int rc = relay(c, zdwire::kGetRelay, &r);
  return rc < 0 ? rc : r.value;
}

// Only the low 8 bits of the value are sent, so a relay value has to lie between 0 and 255. The
// value that the probe reports back is dropped.
int ZDrelay_set(ZDconn_t* c, const char* name, int value) {
  Relay r{};
  set_name(&r, name);
  r.value = static_cast<uint8_t>(value);
  int rc = relay(c, zdwire::kSetRelay, &r);
  return rc < 0 ? rc : 0;
}

// Walk the relays by raising the index from 0 until ZANDOR_ERR_INVAL marks the end. The name
// buffer needs 16 bytes, as that many are copied whatever the length of the name. The result is
// the relay's value, so 0 is a valid answer and only a negative result is an error.
int ZDrelay_enum(ZDconn_t* c, int index, char* name, int* value) {
  Relay r{};
  r.index = static_cast<uint8_t>(index);
  int rc = relay(c, zdwire::kRelayEnum, &r);
  if (rc < 0) return rc;
  if (name != nullptr) memcpy(name, r.name, 16);
  if (value != nullptr) *value = r.value;
  return r.value;
}

bool ZDconn_kick_requested(ZDconn_t* c) { return c != nullptr && c->kick_requested != 0; }

void ZDconn_compatvers(int* major, int* minor) {
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 0;
}

int ZDconn_version(ZDconn_t* c, ZDversion_t* out) {
  if (c == nullptr || out == nullptr) return ZANDOR_ERR_INVAL;
  *out = c->version;
  return 0;
}

// The type picks the text form, then the high bits of the version word pick the variant. A
// combination without a text leaves an empty string and returns 0. The result is the number of
// characters actually stored.
int ZDconn_fwvers(const ZDversion_t* v, char* buf, size_t size) {
  if (v == nullptr || buf == nullptr || size == 0) return 0;
  buf[0] = '\0';
  unsigned w = v->fw_version;
  unsigned b17 = v->build17, b18 = v->build18, b19 = v->build19;
  unsigned b = b17 + 256 * b18;
  unsigned cc = b + 65536 * b19;
  unsigned t = v->type;
  int n = 0;
  // These types know only two forms: with bit 0x8000 the word is major and minor, so 0xe203 gives
  // "2.3 (eng)", and without it the word is printed as a plain number, so 0x0123 gives 291.
  if (t == 5 || t == 6 || t == 8 || t == 9 || t == 10 || t == 11) {
    if (w & 0x8000)
      n = snprintf(buf, size, "%x.%x%s", (w >> 8) & 15, w & 255,
                   (w & 0xf000) == 0xe000 ? " (eng)" : "");
    else
      n = snprintf(buf, size, "%u", w);
  } else if (w & 0x8000) {
    // Bits 13 and 14 select the kind: 0x8105 gives 0 and "1.5release", and 0xa105 gives 1 and,
    // with build byte 3, "1.5rc3".
    switch ((w >> 13) & 3) {
      case 0:
        n = snprintf(buf, size, "%d.%drelease", (w >> 8) & 15, w & 255);
        break;
      case 1:
        n = snprintf(buf, size, "%d.%drc%d", (w >> 8) & 15, w & 255, cc);
        break;
      case 2:
        n = snprintf(buf, size, "%d.%dbeta%d", (w >> 8) & 15, w & 255, cc);
        break;
      default:
        n = 0;
        break;
    }
  } else {
    unsigned low = w & 0xfff;
    // The number is extended by ten build bits above its own twelve: low 5 with build byte 1 gives
    // 5 + 4096 = 4101. The build bits above those ten form the distance in the pair below, so word
    // 0x2005 with b18 = 4 prints "6:5".
    unsigned base = low + 4096 * (b & 0x3ff);
    if (w & 0x2000)
      n = snprintf(buf, size, "%d:%d%s", base + (cc >> 10), base, (w & 0x4000) ? "M" : "");
    else if (w & 0x1000) {
      // The top two bits of the last build byte tell how many parts the version has. The middle
      // part straddles two bytes: with b19 = 0xC1 and b18 = 0x82, cc >> 15 is 0x183, of which 7
      // bits leave 3. With low 7 and b17 = 9 the text is "Zandor-7.3.2~9".
      switch (b19 >> 6) {
        case 3:
          n = snprintf(buf, size, "Zandor-%d.%d.%d~%d", low, (cc >> 15) & 127, b18 & 127, b17);
          break;
        case 2:
          n = snprintf(buf, size, "Zandor-%d.%d~%d", low, (cc >> 15) & 127, b17);
          break;
        case 1:
          n = snprintf(buf, size, "Zandor-%d~%d", low, b17);
          break;
        default:
          n = 0;
          break;
      }
    } else {
      n = snprintf(buf, size, "%d%s", base, (w & 0x4000) ? "M" : "");
    }
  }
  if (n < 0) return 0;
  // snprintf returns the length the full text would have had. If it was cut, the stored length is
  // reported: "1.5release" in a 4-byte buffer returns 3.
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

uint32_t ZDconn_spew(ZDconn_t* c, uint32_t mask) {
  if (c == nullptr) return 0;
  uint64_t old = c->spew;
  // The mask is widened with its sign, so 0x80000000 becomes 0xFFFFFFFF80000000 and a mask of -1
  // turns on all 64 bits.
  uint64_t m = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(mask)));
  c->spew = m;
  ZDlog_stdout_set(m);
  // Only bits that changed get a new level, so a level set by other means survives while its bit
  // stays as it is. The loop covers the ten bits from 0x1 to 0x200.
  for (uint64_t bit = 0x1; bit <= 0x200; bit <<= 1) {
    bool was = old & bit, now = m & bit;
    if (now && !was) ZDlog_level_set(bit, 2);
    if (!now && was) ZDlog_level_set(bit, 1);
  }
  ZDlog("Connect", ZDLOG_STD, "Spew change. old=0x%016llX, new=0x%016X",
        static_cast<unsigned long long>(old), mask);
  return static_cast<uint32_t>(old);
}

int ZDconn_filespew(void) {
  int prev = g_filespew;
  // The new level applies to all ten log bits at once (0x3ff), and the caller gets the level that
  // was in force before.
  g_filespew = g_filespew == 2 ? 1 : 2;
  ZDlog_level_set(0x3ff, g_filespew);
  return prev;
}

// Returns the very pointer it was given, so nothing is allocated and the caller keeps ownership.
// The checks run on the path that orv::path makes of it, but that mapped form is not what comes
// back.
const char* ZDconn_process_output_dir_path(const char* path) {
  if (path == nullptr) return nullptr;
  std::string h = orv::path(path);
  struct stat st;
  int e = 0;
  // The tests stop at the first failure, and errno is saved at once because a later call could
  // change it. The directory must allow reading, writing and searching.
  if (stat(h.c_str(), &st) != 0)
    e = errno;
  else if (!S_ISDIR(st.st_mode))
    e = ENOTDIR;
  else if (access(h.c_str(), R_OK | W_OK | X_OK) != 0)
    e = errno;
  if (e == 0) return path;
  ZDlog("ConsistDbg", ZDLOG_UOE, "Error!! Invalid Directory path (%s): errno %d, strerror \"%s\"\n",
        path, e == ENOTDIR ? 20 : e, strerror(e));
  return nullptr;
}

int ZDjtag_isPanic(ZDconn_t* c) {
  return c == nullptr ? ZANDOR_ERR_INVAL : panic_common(c, nullptr, true);
}
int ZDjtag_isPanic_saveStackshot(ZDconn_t* c) {
  return c == nullptr ? ZANDOR_ERR_INVAL : panic_common(c, nullptr, true);
}
// Works on the chips already listed on the connection when no chip is passed, so without an
// earlier explore it answers ZANDOR_ERR_NODP.
int ZDjtag_isPanic_noExplore(ZDconn_t* c, ZDchip_t* chip) {
  return c == nullptr ? ZANDOR_ERR_INVAL : panic_common(c, chip, false);
}

}  // extern "C"
