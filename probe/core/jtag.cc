// JTAG chain operations, chain exploration, chip recognition and identification.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "platform/clock/clock.h"
#include "probe/core/booster.h"
#include "probe/core/chain.h"
#include "probe/core/concurrency.h"
#include "probe/core/cpu_layer.h"
#include "probe/core/wire.h"

namespace {

constexpr const char* kJtag = "JTAG";
constexpr int kMaxChunk = 512;

uint16_t handle(ZDchip_t* chip) { return chip != nullptr ? chip->rec.handle : 0xffff; }

int limit(ZDconn_t* c) {
  int l = c->maxscan == 0 ? kMaxChunk : c->maxscan;
  return l < kMaxChunk ? l : kMaxChunk;
}

int check_bits(ZDconn_t* c, int nbits) {
  if (nbits < 0) return ZANDOR_ERR_INVAL;
  if (nbits > limit(c)) {
    ZDlog(kJtag, ZDLOG_ERROR, "{%s} requested bit count(%d) > limit(%d) [probe csv_maxscan(%d)]",
          __func__, nbits, limit(c), static_cast<int>(c->maxscan));
    return ZANDOR_ERR_TOOMANY;
  }
  return 0;
}

int chunked(ZDconn_t* c, uint16_t code, uint16_t chip, int nbits, const void* in, void* out,
            unsigned extra_flags, bool with_data) {
  if (c == nullptr || nbits < 0) return ZANDOR_ERR_INVAL;
  if (nbits == 0) return 0;
  int lim = limit(c);
  const uint8_t* ip = static_cast<const uint8_t*>(in);
  uint8_t* op = static_cast<uint8_t*>(out);
  int left = nbits;
  bool first = true;
  while (left > 0) {
    int n = left < lim ? left : lim;
    size_t bytes = static_cast<size_t>((n + 7) / 8);
    uint8_t req[2 + kMaxChunk / 8] = {0};
    req[0] = static_cast<uint8_t>(n & 0xff);
    req[1] = static_cast<uint8_t>(n >> 8);
    if (with_data && ip != nullptr) memcpy(req + 2, ip, bytes);
    uint8_t fl = static_cast<uint8_t>((first ? 1 : 0) | (left == n ? 2 : 0) | (extra_flags & 0xc));
    uint8_t rsp[kMaxChunk / 8] = {0};
    uint32_t got = 0;
    int rc =
        zandor_simple(c, code, chip, fl, req, static_cast<uint32_t>(2 + (with_data ? bytes : 0)),
                      rsp, static_cast<uint32_t>(bytes), &got);
    if (rc != 0) {
      ZDlog(kJtag, ZDLOG_ERROR, "{%s} error: %s", __func__, ZDstrerror(rc));
      return rc;
    }
    if (op != nullptr) {
      memcpy(op, rsp, got < bytes ? got : bytes);
      op += bytes;
    }
    if (ip != nullptr) ip += bytes;
    left -= n;
    first = false;
  }
  return 0;
}

struct IdRow {
  uint32_t designer, part, kind;
  const char* dname;
  const char* pname;
};
const IdRow kIds[] = {
    {0x787, 0xF1F0, 4, "DESIGNER_ARM", "PARTNO_ARM7TDMI"},
    {0x787, 0xF0F0, 4, "DESIGNER_ARM", "PARTNO_ARM7TDMI2"},
    {0x787, 0x7B76, 8, "DESIGNER_ARM", "PARTNO_1176JZFS"},
    {0x23B, 0xBA10, 1, "DESIGNER_ARMDAP", "PARTNO_SWDP"},
    {0x23B, 0xBA02, 1, "DESIGNER_ARMDAP", "PARTNO_TROV"},
    {0x23B, 0xBA01, 1, "DESIGNER_ARMDAP", "PARTNO_DAPLITE"},
    {0x23B, 0xBA00, 2, "DESIGNER_ARMDAP", "PARTNO_JTAGDP"},
    {0x23B, 0xBB11, 1, "DESIGNER_ARMDAP", "PARTNO_SWDP_M0"},
    {0x23B, 0xBC11, 1, "DESIGNER_ARMDAP", "PARTNO_SWDP_M0P1"},
    {0x23B, 0xBC12, 1, "DESIGNER_ARMDAP", "PARTNO_SWDP_M0P2"},
    {0x23B, 0xBD11, 1, "DESIGNER_ARMDAP", "PARTNO_SWDP_M7"},
};

const char* kFlagNames[] = {"EXPLORE_JTAGONLY", "EXPLORE_GENTLY",  "EXPLORE_JTAGAP",
                            "EXPLORE_DAPONLY",  "EXPLORE_APONLY",  "EXPLORE_SET_MODE",
                            "EXPLORE_FULL",     "EXPLORE_NOCLEAN", "EXPLORE_WITH_KOVO",
                            "EXPLORE_IN_PROG",  "EXPLORE_LOST"};

// One chip identity row of criteria.
struct Criterion {
  uint32_t type, ap, reg, mask, value;
};
struct Identity {
  const char* name;
  Criterion c[8];
};
const Identity kIdentities[] = {
    {"Misc_CortexM",
     {{1, 0, 0, 0x0F8EEFFF, 0x0B800477}, {2, 0, 0xFC, 0x0FFFFF0F, 0x04770001}, {0, 0, 0, 0, 0}}},
};

ZDtgt_t* new_tap_target(ZDchip_t* chip) {
  auto* t = static_cast<ZDtgt_t*>(calloc(1, sizeof(ZDtgt_t)));
  if (t != nullptr) t->chip = chip;
  return t;
}

// A criterion on a register read through an access port (ap null: none was found): the read
// (`read`, named `call` in the log), then the masked compare; `tag` names the criterion.
template <class Read>
bool match_ap_register(const char* k, const char* tag, const char* call, ZDap_t* ap,
                       const Criterion& cr, Read read) {
  if (ap == nullptr) {
    ZDlog(k, ZDLOG_LVL_STANDARD, "\t[%s] FAIL <= unable to select AP by type: 0x%X", tag, cr.ap);
    return false;
  }
  uint32_t v = 0;
  int rc = read(ap, cr.reg, &v);
  if (rc != 0) {
    ZDlog(k, ZDLOG_LVL_STANDARD, "\t[%s] %s <= %s(ap, 0x%08X, &value)", tag, ZDstrerror_text(rc),
          call, cr.reg);
    return false;
  }
  const bool ok = (v & cr.mask) == cr.value;
  ZDlog(k, ZDLOG_LVL_STANDARD, "\t[%s] %s <= ((0x%08X & 0x%X) == 0x%08X)", tag,
        ok ? "true" : "false", v, cr.mask, cr.value);
  return ok;
}

}  // namespace

extern "C" {

ZDchip_t* ZDchip_enum(ZDconn_t* c, int index) {
  if (c == nullptr || index < 0) return nullptr;
  if (index < c->nchips) return c->chips[index];
  int k = index - c->nchips;
  for (int i = 0; i < c->nchips; i++) {
    ZDdp_t* dp = c->chips[i]->dp;
    if (dp == nullptr) continue;
    for (int a = 0; a < dp->nap; a++)
      for (int p = 0; p < 8; p++) {
        zandor_jtagap_port_t* port = dp->aps[a].ports[p];
        if (port == nullptr) continue;
        if (k < port->nchips) return port->chips[k];
        k -= port->nchips;
      }
  }
  return nullptr;
}

ZDchip_t* ZDchip_findidcode(ZDconn_t* c, uint32_t idcode, int n) {
  for (int i = 0;; i++) {
    ZDchip_t* chip = ZDchip_enum(c, i);
    if (chip == nullptr) return nullptr;
    if (chip->rec.idcode == idcode && n-- == 0) return chip;
  }
}

uint32_t ZDchip_getinfo(ZDchip_t* chip, int item) {
  if (chip == nullptr) return 0;
  switch (item) {
    case 0:
      return chip->rec.idcode;
    case 1:
      return chip->rec.handle;
    case 2:
      return chip->rec.word2;
    case 3:
      return chip->rec.ir1;
    case 4:
      return chip->rec.ir2;
    case 5:
      return chip->rec.dr1;
    case 6:
      return chip->rec.dr2;
    case 7:
      return chip->kind;
    default:
      return 0;
  }
}

int ZDjtag_irscan(ZDconn_t* c, ZDchip_t* chip, int nbits, const void* data) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  int rc = check_bits(c, nbits);
  if (rc != 0) return rc;
  uint8_t req[2 + kMaxChunk / 8] = {0};
  size_t bytes = static_cast<size_t>((nbits + 7) / 8);
  req[0] = static_cast<uint8_t>(nbits & 0xff);
  req[1] = static_cast<uint8_t>(nbits >> 8);
  if (data != nullptr) memcpy(req + 2, data, bytes);
  rc = zandor_simple(c, zdwire::kIrScan, handle(chip), 0, req, static_cast<uint32_t>(2 + bytes),
                     nullptr, 0, nullptr);
  if (rc != 0) ZDlog("SWD", ZDLOG_ERROR, "{%s} error: %s", __func__, ZDstrerror(rc));
  return rc;
}

int ZDjtag_setclr(ZDconn_t* c, ZDchip_t* chip, int nbits, void* capture, const void* set,
                  const void* clr) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  int rc = check_bits(c, nbits);
  if (rc != 0) return rc;
  size_t bytes = static_cast<size_t>((nbits + 7) / 8);
  uint8_t req[2 + 2 * (kMaxChunk / 8)] = {0};
  req[0] = static_cast<uint8_t>(nbits & 0xff);
  req[1] = static_cast<uint8_t>(nbits >> 8);
  if (set != nullptr) memcpy(req + 2, set, bytes);
  if (clr != nullptr) memcpy(req + 2 + bytes, clr, bytes);
  uint8_t rsp[kMaxChunk / 8] = {0};
  uint32_t got = 0;
  rc = zandor_simple(c, zdwire::kSetClr, handle(chip), 0, req, static_cast<uint32_t>(2 + 2 * bytes),
                     rsp, static_cast<uint32_t>(bytes), &got);
  if (rc != 0) {
    ZDlog("SWD", ZDLOG_ERROR, "{%s} error: %s", __func__, ZDstrerror(rc));
    return rc;
  }
  if (capture != nullptr) memcpy(capture, rsp, got < bytes ? got : bytes);
  return 0;
}

int ZDjtag_scan(ZDconn_t* c, ZDchip_t* chip, int nbits, const void* in, void* out) {
  return chunked(c, zdwire::kScan, handle(chip), nbits, in, out, 0, true);
}

int ZDjtag_scanout(ZDconn_t* c, ZDchip_t* chip, int nbits, void* out, unsigned flags) {
  return chunked(c, zdwire::kScan, handle(chip), nbits, nullptr, out, flags, false);
}

int ZDjtag_spixact(ZDconn_t* c, int nbits, void* out, const void* in) {
  return chunked(c, zdwire::kSpiXact, 0xffff, nbits, in, out, 0, true);
}

int ZDjtag_gototlr(ZDconn_t* c, ZDchip_t* chip) {
  return zandor_simple(c, zdwire::kTlr, handle(chip), 0, nullptr, 0, nullptr, 0, nullptr);
}
int ZDjtag_gotorti(ZDconn_t* c, ZDchip_t* chip) {
  return zandor_simple(c, zdwire::kRti, handle(chip), 0, nullptr, 0, nullptr, 0, nullptr);
}
int ZDjtag_idle(ZDconn_t* c, ZDchip_t* chip, uint32_t n) {
  return zandor_simple(c, zdwire::kIdle, handle(chip), 0, &n, 4, nullptr, 0, nullptr);
}
int ZDjtag_pzdr(ZDconn_t* c, ZDchip_t* chip, uint32_t n) {
  return zandor_simple(c, zdwire::kPzdr, handle(chip), 0, &n, 4, nullptr, 0, nullptr);
}

int ZDjtag_sdscycle(ZDconn_t* c, ZDchip_t* chip, uint32_t n) {
  while (n > 0) {
    uint32_t k = n < 100 ? n : 100;
    int rc = zandor_simple(c, zdwire::kSdsCycle, handle(chip), 0, &k, 4, nullptr, 0, nullptr);
    if (rc != 0) return rc;
    n -= k;
  }
  return 0;
}

int ZDjtag_chipcnt(ZDconn_t* c, uint32_t* count) {
  uint16_t v = 0;
  int rc = zandor_simple(c, zdwire::kChipCnt, 0xffff, 0, nullptr, 0, &v, 2, nullptr);
  if (rc == 0 && count != nullptr) *count = v;
  return rc;
}

int ZDjtag_settck(ZDconn_t* c, uint32_t hz, uint32_t* actual) {
  const char* fn = __func__;
  if (c == nullptr) {
    ZDlog(kJtag, ZDLOG_ERROR, "{%s=>%s} null reference to ZDconn_t record, `conn`", fn, "settck");
    return ZANDOR_ERR_INVAL;
  }
  if (c->nchips == 0)
    ZDlog(kJtag, ZDLOG_STD, "{%s=>%s} ZDconn_t has no chips", fn, "tckrate_check");
  else if (c->nchips > 1)
    ZDlog(kJtag, ZDLOG_STD, "{%s=>%s} ZDconn_t has more than one chip", fn, "tckrate_check");
  else if (c->chips[0] == nullptr)
    ZDlog(kJtag, ZDLOG_STD, "{%s=>%s} null reference to ZDchip_t[0]", fn, "tckrate_check");
  else if (c->chips[0]->soc == nullptr)
    ZDlog(kJtag, ZDLOG_STD, "{%s=>%s} ZDconn_t has no SoC object", fn, "tckrate_check");
  else {
    uint32_t adj = zandor_layer_soc_tckrate_check(c->chips[0], hz);
    if (adj != hz) {
      ZDlog(kJtag, ZDLOG_LVL_WARNING, "{%s} requested TCKRATE (%u Hz) SoC-adjusted to %u Hz", fn,
            hz, adj);
      hz = adj;
    }
  }
  uint32_t r = 0;
  int rc = zandor_simple(c, zdwire::kGetSetTck, 0, hz == 0 ? 1 : 0, &hz, 4, &r, 4, nullptr);
  if (rc == 0 && actual != nullptr) *actual = r;
  return rc;
}

int ZDjtag_transmitraw(ZDconn_t* c, const uint32_t* data, uint32_t len) {
  if (c == nullptr || data == nullptr) {
    ZDlog(kJtag, ZDLOG_ERROR, "{%s} FAILURE - NULL parameter", __func__);
    return ZANDOR_ERR_INVAL;
  }
  if (len > 32) {
    ZDlog(kJtag, ZDLOG_ERROR, "{%s} FAILURE - max length exceeded", __func__);
    return ZANDOR_ERR_INVAL;
  }
  size_t size = (4 + len + 3) & ~3u;
  std::vector<uint8_t> p(size < 8 ? 8 : size, 0);
  memcpy(&p[0], &len, 4);
  memcpy(&p[4], data, 4);
  return zandor_simple(c, zdwire::kSetDataWord, 0xffff, 0, p.data(), static_cast<uint32_t>(size),
                       nullptr, 0, nullptr);
}

int ZDjtag_avoid(ZDconn_t* c, int kind, uint32_t value) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  if (kind == 0) {
    c->navoid = 0;
    return 0;
  }
  if (ZDjtag_shouldavoid(c, kind, value)) return 0;
  if (c->navoid >= ZANDOR_MAX_AVOID) return ZANDOR_ERR_OUTOFMEMORY;
  c->avoid[c->navoid].kind = kind;
  c->avoid[c->navoid].value = value;
  c->navoid++;
  return 0;
}

int ZDjtag_shouldavoid(ZDconn_t* c, int kind, uint32_t value) {
  if (c == nullptr) return 0;
  for (int i = 0; i < c->navoid; i++)
    if (c->avoid[i].kind == kind && c->avoid[i].value == value) return 1;
  return 0;
}

int zandor_should_avoid(ZDconn_t* c, int kind, uint32_t value) {
  return ZDjtag_shouldavoid(c, kind, value);
}

int ZDjtag_release(ZDconn_t* c, bool keep_power) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  // CPU operations still queued on the connection run before their records go away.
  zandor_concurrency_drain(c->concurrency);
  for (int i = 0; i < c->ncpus; i++) zandor_layer_cpu_release(c->cpus[i], false);
  c->ncpus = 0;
  for (int i = 0; i < c->ntgts; i++) {
    if (c->tgts[i]->kind == 1) free(c->tgts[i]->meta);
    free(c->tgts[i]);
  }
  c->ntgts = 0;
  for (int i = 0; i < c->nchips; i++) {
    ZDchip_t* chip = c->chips[i];
    if (chip->soc != nullptr) zandor_layer_soc_release(chip);
    if (chip->dp != nullptr) ZDdp_release(chip->dp, keep_power);
    free(chip);
  }
  ZD1500_cleanup(c);
  zandor_remove_loaded_cpu_boosters();
  c->nchips = 0;
  return 0;
}

int ZDjtag_explore(ZDconn_t* c, uint32_t flags) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  if (c->nchips > 0 || c->ntgts > 0) ZDjtag_release(c, flags & 0x80);
  if (flags & 0x400) flags = (c->exploreflags & ~0x10200u) | (flags & ~0x400u);
  for (int b = 0; b < 11; b++)
    if (flags & (1u << b))
      ZDlog(kJtag, ZDLOG_STD, "{%s} Exploring with option: %s\n", __func__, kFlagNames[b]);
  if (flags & 0x2000)
    ZDlog(kJtag, ZDLOG_STD, "{%s} Exploring with option: %s\n", __func__, "EXPLORE_WITH_DISPLAY");
  c->exploreflags = flags | 0x200;
  uint8_t rf = static_cast<uint8_t>(((flags & 2) ? 1 : 0) | ((flags & 0x20) ? 2 : 0));
  uint8_t rsp[256] = {0};
  uint32_t got = 0;
  int rc = 0, tries = 0;
  for (tries = 1; tries <= ZANDOR_EXPLORE_TRIES; tries++) {
    rc = zandor_simple(c, zdwire::kExplore, 0xffff, rf, nullptr, 0, rsp, sizeof rsp, &got);
    if (rc == 0) break;
    if (tries == 1)
      ZDlog(kJtag, ZDLOG_ERROR, "{%s} error %s from zandor_command(JTAG,EXPLORE) - retrying",
            __func__, ZDstrerror(rc));
    if (tries < ZANDOR_EXPLORE_TRIES) orv_sleep_s(1);
  }
  if (rc != 0) {
    ZDlog(kJtag, ZDLOG_ERROR,
          "{%s} retries of zandor_command(JTAG,EXPLORE) unsuccessful (last error=%s)", __func__,
          ZDstrerror(rc));
  } else {
    if (tries > 1)
      ZDlog(kJtag, ZDLOG_STD, "{%s} zandor_command(JTAG,EXPLORE) successful after %d tries",
            __func__, tries);
    unsigned n = got / 16;
    if (n > ZANDOR_MAX_CHIPS) n = ZANDOR_MAX_CHIPS;
    ZDlog(kJtag, ZDLOG_DOM_JTAG, "Explore: %u chip%s\n", n, n == 1 ? "" : "s");
    for (unsigned i = 0; i < n; i++) {
      auto* chip = static_cast<ZDchip_t*>(calloc(1, sizeof(ZDchip_t)));
      if (chip == nullptr) {
        rc = ZANDOR_ERR_OUTOFMEMORY;
        break;
      }
      chip->identity = -1;
      chip->conn = c;
      memcpy(&chip->rec, rsp + 16 * i, 16);
      c->chips[c->nchips++] = chip;
      if (chip->rec.idcode == 0xffffffffu) {
        rc = ZANDOR_ERR_JTAGERROR;
        break;
      }
      zandor_findidcode(chip, flags);
    }
  }
  c->exploreflags &= ~0x200u;
  if (rc == 0)
    ZDlog(kJtag, ZDLOG_STD, "{%s} explore with exploreflags 0x%X complete [%d chip%s]", __func__,
          flags, c->nchips, c->nchips == 1 ? "" : "s");
  else
    ZDlog(kJtag, ZDLOG_STD, "{%s} explore with exploreflags 0x%X complete [%s]", __func__, flags,
          ZDstrerror_text(rc));
  return rc;
}

int zandor_findidcode(ZDchip_t* chip, uint32_t flags) {
  if (chip == nullptr) return ZANDOR_ERR_INVAL;
  ZDconn_t* c = chip->conn;
  uint32_t id = chip->rec.idcode;
  uint32_t designer = (id >> 1) & 0x7ff, part = (id >> 12) & 0xffff;
  const IdRow* hit = nullptr;
  for (const IdRow& r : kIds)
    if (r.designer == designer && r.part == part) hit = &r;
  if (hit != nullptr) {
    ZDlog(kJtag, ZDLOG_STD, "{%s} IDCODE %08X found; designer=%s, partno=%s, flags=%08x\n",
          __func__, id, hit->dname, hit->pname, hit->kind);
    chip->kind |= hit->kind;
  } else {
    ZDlog(kJtag, ZDLOG_STD,
          "{%s} IDCODE %08X (designer=%04X, partno=%04x) not recognized as an ARM TAP/DAP\n",
          __func__, id, designer, part);
  }
  if (flags & 1) return 0;
  if (chip->kind & 0xc) {
    ZDtgt_t* t = new_tap_target(chip);
    if (t == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
    if (zandor_addtarget(c, t) != 0) {
      free(t);
      return ZANDOR_ERR_TOOMANY;
    }
    if (!(c->exploreflags & 0x19))
      zandor_layer_setup_cpu(c, t, (chip->kind & 4) ? 1 : 2, id, 0, 0, nullptr);
    return 0;
  }
  if (chip->kind & 3) {
    int rc = ZDdp_scan(chip, flags);
    if (rc != 0)
      ZDlog(kJtag, ZDLOG_UOS, "Warning: chip exploration did not complete successfully (%s)\n",
            ZDstrerror_text(rc));
    return rc;
  }
  if (!(c->exploreflags & 0x19) && zandor_chip_identify(chip) == 1) {
    int rc = zandor_layer_soc_init(chip);
    if (rc == 0) rc = zandor_layer_soc_setup(chip);
    return rc < 0 ? rc : 0;
  }
  return 0;
}

int ZDjtagap_explore(ZDap_t* ap, int only) {
  if (ap == nullptr || ap->dp == nullptr) return ZANDOR_ERR_INVAL;
  ZDconn_t* c = ap->dp->chip->conn;
  for (int port = 0; port < 8; port++) {
    if (only >= 0 && port != only) continue;
    if (zandor_should_avoid(c, 3, static_cast<uint32_t>(port))) {
      ZDlog(kJtag, ZDLOG_STD, "      Select port %u: AVOIDED\n", static_cast<unsigned>(port));
      continue;
    }
    if (ap->ports[port] != nullptr && !(c->exploreflags & 0x10000)) {
      ZDlog(kJtag, ZDLOG_STD, "      Select port %u: already explored\n",
            static_cast<unsigned>(port));
      continue;
    }
    int rc = ZDap_write(ap, 4, 1u << port);
    if (rc != 0) {
      ZDlog(kJtag, ZDLOG_STD, "      Select of JTAG-AP port %u failed with %s\n",
            static_cast<unsigned>(port), ZDstrerror(rc));
      continue;
    }
    uint32_t psta = 0, csw = 0;
    if ((rc = ZDap_read(ap, 8, &psta)) != 0) {
      ZDlog(kJtag, ZDLOG_STD, "      Read of JTAG-AP port %u PSTA failed with %s\n",
            static_cast<unsigned>(port), ZDstrerror(rc));
      continue;
    }
    if ((rc = ZDap_read(ap, 0, &csw)) != 0) {
      ZDlog(kJtag, ZDLOG_STD, "      Read of JTAG-AP port %u CSW failed with %s\n",
            static_cast<unsigned>(port), ZDstrerror(rc));
      continue;
    }
    bool conn = csw & 8;
    ZDlog(kJtag, ZDLOG_STD, "      Select port %u: PSTA=%08X CSW=%08X [%s]\n",
          static_cast<unsigned>(port), psta, csw, conn ? "Connected" : "NC");
    if (!conn) continue;
    if (ap->ports[port] != nullptr) {
      for (int k = 0; k < ap->ports[port]->nchips; k++) free(ap->ports[port]->chips[k]);
      free(ap->ports[port]);
      ap->ports[port] = nullptr;
    }
    auto* rec = static_cast<zandor_jtagap_port_t*>(calloc(1, sizeof(zandor_jtagap_port_t)));
    if (rec == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
    rec->port = port;
    rc = zandor_jtagap_explore_port(ap, rec, port);
    if (rc != 0) {
      ZDlog(kJtag, ZDLOG_STD, "      Explore of JTAG-AP port %u failed with %s\n",
            static_cast<unsigned>(port), ZDstrerror(rc));
      for (int k = 0; k < rec->nchips; k++) free(rec->chips[k]);
      free(rec);
      continue;
    }
    ap->ports[port] = rec;
    for (int k = 0; k < rec->nchips; k++) {
      ZDchip_t* ch = rec->chips[k];
      ZDlog(kJtag, ZDLOG_STD,
            "        JTAG-AP, port %u: Found %08X Chiphandle %04X, IR:%d/%d, DR %d/%d\n",
            static_cast<unsigned>(port), ch->rec.idcode, ch->rec.handle, ch->rec.ir1, ch->rec.ir2,
            ch->rec.dr1, ch->rec.dr2);
      uint32_t keep = c->exploreflags;
      c->exploreflags |= 0x1;  // chips behind a JTAG-AP are only recognised here
      zandor_findidcode(ch, 1);
      c->exploreflags = keep;
    }
  }
  return 0;
}

int zandor_chip_identify(ZDchip_t* chip) {
  if (chip == nullptr) return 0;
  const char* k = "Explore";
  for (size_t idx = 0; idx < sizeof kIdentities / sizeof kIdentities[0]; idx++) {
    const Identity& id = kIdentities[idx];
    ZDlog(k, ZDLOG_LVL_STANDARD, "comparing against match entry %d: %s", static_cast<int>(idx),
          id.name);
    bool ok = true;
    for (int i = 0; i < 8 && ok; i++) {
      const Criterion& cr = id.c[i];
      uint32_t v = 0;
      switch (cr.type) {
        case 0:
          chip->identity = static_cast<int>(idx);
          ZDlog(k, ZDLOG_LVL_STANDARD, "\t[MATCH_FOUND] identified chip: %s", id.name);
          return 1;
        case 1:
          v = chip->rec.idcode;
          ok = (v & cr.mask) == cr.value;
          ZDlog(k, ZDLOG_LVL_STANDARD, "\t[MATCH_IDCODE] %s <= ((0x%08X & 0x%X) == 0x%08X)",
                ok ? "true" : "false", v, cr.mask, cr.value);
          break;
        case 2:
          ok = match_ap_register(k, "MATCH_APR", "ZDap_read", ZDap_by_select(chip->dp, cr.ap), cr,
                                 ZDap_read);
          break;
        case 3:
          ok = match_ap_register(k, "MATCH_MEMAP", "ZDmemap_read", ZDap_by_type(chip->dp, cr.ap),
                                 cr, [](ZDap_t* ap, uint32_t reg, uint32_t* value) {
                                   return ZDmemap_read(ap, reg, value);
                                 });
          break;
        case 4:
          ZDlog(k, ZDLOG_LVL_STANDARD, "\t[MATCH_SKIP] skipping entry");
          break;
        default:
          ZDlog(k, ZDLOG_LVL_ERROR, "unknown match criteria type: %d", static_cast<int>(cr.type));
          ok = false;
          break;
      }
    }
  }
  ZDlog(k, ZDLOG_LVL_STANDARD, "unable to identify chip");
  return 0;
}

// The CPU layer's tables (probe/core/cpu_layer.h); nullptr until the layer registers them.
namespace {
std::atomic<const zandor_cpu_calls*> g_cpu_calls{nullptr};
std::atomic<const zandor_soc_calls*> g_soc_calls{nullptr};
const zandor_cpu_calls* cpu_calls() { return g_cpu_calls.load(std::memory_order_acquire); }
const zandor_soc_calls* soc_calls() { return g_soc_calls.load(std::memory_order_acquire); }
}  // namespace

void zandor_register_cpu_calls(const zandor_cpu_calls* calls) {
  g_cpu_calls.store(calls, std::memory_order_release);
}
void zandor_register_soc_calls(const zandor_soc_calls* calls) {
  g_soc_calls.store(calls, std::memory_order_release);
}

int zandor_layer_setup_cpu(ZDconn_t* conn, ZDtgt_t* tgt, int arch, uint32_t id,
                           uint32_t implementer, uint32_t part, const char* name) {
  const zandor_cpu_calls* t = cpu_calls();
  if (t == nullptr) return ZANDOR_ERR_NOTSUPPORTED;
  return t->setup_cpu(conn, tgt, arch, id, implementer, part, name);
}
int zandor_layer_cpu_release(ZDcpu_t* cpu, bool skip_cleanup) {
  const zandor_cpu_calls* t = cpu_calls();
  return t == nullptr ? ZANDOR_ERR_NOTSUPPORTED : t->cpu_release(cpu, skip_cleanup);
}
int zandor_layer_soc_init(ZDchip_t* chip) {
  const zandor_soc_calls* t = soc_calls();
  return t == nullptr ? ZANDOR_ERR_NOTSUPPORTED : t->soc_init(chip);
}
int zandor_layer_soc_setup(ZDchip_t* chip) {
  const zandor_soc_calls* t = soc_calls();
  return t == nullptr ? ZANDOR_ERR_NOTSUPPORTED : t->soc_setup(chip);
}
int zandor_layer_soc_release(ZDchip_t* chip) {
  const zandor_soc_calls* t = soc_calls();
  return t == nullptr ? ZANDOR_ERR_NOTSUPPORTED : t->soc_release(chip);
}
ZDap_t* zandor_layer_soc_system_bus(ZDchip_t* chip) {
  const zandor_soc_calls* t = soc_calls();
  return t == nullptr ? nullptr : t->soc_system_bus(chip);
}
int zandor_layer_soc_memap_read(ZDchip_t* chip, uint32_t apsel, uint64_t addr, void* buf, int width,
                                uint32_t* count, uint32_t flags) {
  const zandor_soc_calls* t = soc_calls();
  if (t == nullptr) return ZANDOR_ERR_NOTSUPPORTED;
  return t->soc_memap_read(chip, apsel, addr, buf, width, count, flags);
}
int zandor_layer_soc_memap_write(ZDchip_t* chip, uint32_t apsel, uint64_t addr, const void* buf,
                                 int width, uint32_t* count, uint32_t flags) {
  const zandor_soc_calls* t = soc_calls();
  if (t == nullptr) return ZANDOR_ERR_NOTSUPPORTED;
  return t->soc_memap_write(chip, apsel, addr, buf, width, count, flags);
}
uint32_t zandor_layer_soc_tckrate_check(ZDchip_t* chip, uint32_t hz) {
  const zandor_soc_calls* t = soc_calls();
  return t == nullptr ? hz : t->soc_tckrate_check(chip, hz);
}

}  // extern "C"
