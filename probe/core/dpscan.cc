// The debug-port scan: power-up, AP scan and set-up, ROM-table walks and debug targets.
//
// Walks are bounded: ROM tables nest at most ZANDOR_ROM_MAX_LEVEL deep and one memory AP's
// walk handles at most ZANDOR_ROM_MAX_COMPONENTS components, so a table that points at
// itself or an endless chain ends.
#include <stdlib.h>
#include <string.h>

#include "probe/core/chain.h"
#include "probe/core/cpu_layer.h"
#include "probe/core/wire.h"

namespace {

constexpr const char* kScan = "DP";
constexpr const char* kExpl = "Explore";

struct Walk {
  int handled = 0;
};

int ap_setup(ZDap_t* ap, bool* disabled);
int handle_rom_entry(ZDap_t* ap, uint64_t base, const char* name, int level, const char* hint,
                     Walk* w);

int read32(ZDap_t* ap, uint64_t addr, uint32_t* v) { return ZDmemap_read(ap, addr, v); }

int memap_setup(ZDap_t* ap, bool* disabled) {
  ZDlog(kScan, ZDLOG_STD, "   {%s} Read AP's R_MEMAP_CSW\n", __func__);
  uint32_t csw = 0;
  int rc = ZDap_read(ap, 0, &csw);
  if (rc != 0) return rc;
  if (!(csw & 0x40)) {
    ZDlog(kScan, ZDLOG_STD, "   MEM-AP not enabled\n");
    *disabled = true;
    return 0;
  }
  uint32_t base = 0, cfg = 0;
  rc = ZDap_read(ap, 0xf8, &base);
  if (rc != 0) return rc;
  ap->debug_base = base & ~0xfffu;
  rc = ZDap_read(ap, 0xf4, &cfg);
  if (rc != 0) return rc;
  ap->cfg = cfg;
  ZDlog(kScan, ZDLOG_STD, "   {%s} Read/Write AP's R_MEMAP_CSW to establish 32-bit transfer size\n",
        __func__);
  rc = ZDap_read(ap, 0, &csw);
  if (rc != 0) return rc;
  uint32_t v = (csw & ~0x37u) | 2u;
  if ((ap->idr & 0xf) == 4) v |= 0x6000;
  if (v != csw) {
    rc = ZDap_write(ap, 0, v);
    if (rc != 0) return rc;
  }
  ZDlog(kScan, ZDLOG_STD, "   Mem-AP Sel %u ROM Base %08X (cfg = %08X)\n", ap->select, base, cfg);
  ap->kind |= ZANDOR_AP_SETUP;
  if (base == 0xffffffffu) {
    ap->debug_base = 0xffffffffu;
  } else {
    if (!(base & 2)) ZDlog(kScan, ZDLOG_STD, "   Debug base is in legacy format\n");
    ZDlog(kScan, ZDLOG_STD, "   Debug Base: %08X\n", ap->debug_base);
  }
  return 0;
}

int ap_setup(ZDap_t* ap, bool* disabled) {
  *disabled = false;
  ZDlog(kScan, ZDLOG_STD, "   Setting up AP IDR %08X\n", ap->idr);
  ap->kind = zandor_ap_kind(ap->idr);
  int idx = static_cast<int>(ap - ap->dp->aps);
  if (ap->kind & ZANDOR_AP_MEM) {
    ZDlog(kScan, ZDLOG_STD,
          (ap->kind & ZANDOR_AP_AHB)   ? "AP[%d]: MEM_AP_AHB\n"
          : (ap->kind & ZANDOR_AP_APB) ? "AP[%d]: MEM_AP_APB\n"
                                       : "AP[%d]: MEM_AP_AXI\n",
          idx);
    return memap_setup(ap, disabled);
  }
  if (ap->kind == ZANDOR_AP_JTAG) {
    ZDconn_t* c = ap->dp->chip->conn;
    if (c->exploreflags & 4) {
      ZDlog(kScan, ZDLOG_STD, "AP[%d]: JTAG_AP\n", idx);
      uint32_t id = 0;
      ZDap_read(ap, 0xfc, &id);
      ZDlog(kScan, ZDLOG_STD, "   JTAG-AP: Identification = %08X\n", id);
      ZDjtagap_explore(ap, -1);
    } else {
      ZDlog(kScan, ZDLOG_STD, "AP[%d]: JTAG_AP (not exploring, use --enable-jtagap to explore)\n",
            idx);
    }
    return 0;
  }
  ZDlog(kScan, ZDLOG_STD, "AP[%d]: unknown type\n", idx);
  return 0;
}

ZDtgt_t* new_target(ZDchip_t* chip, ZDap_t* ap, uint64_t base, const char* hint) {
  auto* t = static_cast<ZDtgt_t*>(calloc(1, sizeof(ZDtgt_t)));
  if (t == nullptr) return nullptr;
  t->chip = chip;
  t->ap = ap;
  t->base = base;
  t->type_hint = hint;
  return t;
}

int memap_target_setup(ZDap_t* ap, ZDtgt_t* existing, const char* name, uint64_t base,
                       const char* hint) {
  ZDlog(kScan, ZDLOG_STD, "   {%s} APB address on debug bus = 0x%llx\n", __func__,
        static_cast<unsigned long long>(base));
  uint32_t p0 = 0, p1 = 0, p2 = 0, p4 = 0;
  int rc;
  if ((rc = read32(ap, base + 0xfe0, &p0)) != 0 || (rc = read32(ap, base + 0xfe4, &p1)) != 0 ||
      (rc = read32(ap, base + 0xfe8, &p2)) != 0 || (rc = read32(ap, base + 0xfd0, &p4)) != 0)
    return rc;
  uint32_t id = (p0 & 0xff) | ((p1 & 0xff) << 8) | ((p2 & 0xf) << 16) | ((p4 & 0xf) << 20);
  ZDlog(kScan, ZDLOG_STD, "   JEDEC ID: 0x%08X\n", id);
  int arch;
  uint32_t impl = 0, part = 0;
  if (id == 0x4BB000 || id == 0x4BB008 || id == 0x4BB00C) {
    arch = 5;
  } else if (id == 0x0C83C5) {
    uint32_t cpuid = 0;
    if ((rc = read32(ap, base + 0xd00, &cpuid)) != 0) return rc;
    ZDlog(kScan, ZDLOG_STD, "   CPUID: 0x%08X\n", cpuid);
    part = (cpuid >> 4) & 0xfff;
    impl = cpuid >> 24;
    arch = 6;
  } else {
    uint32_t devtype = 0, dbgid = 0;
    if ((rc = read32(ap, base + 0xfcc, &devtype)) != 0) return rc;
    if ((rc = read32(ap, base + 0, &dbgid)) != 0) return rc;
    uint32_t v = (dbgid >> 16) & 0xf;
    if ((devtype & 0xff) != 0x15 || (v != 3 && v != 4 && v != 5)) return ZANDOR_ERR_INVAL;
    arch = 4;
  }
  // A new target needs room in the table before its CPU record links back to it.
  if (existing == nullptr && ap->dp->chip->conn->ntgts >= ZANDOR_MAX_TARGETS)
    return ZANDOR_ERR_TOOMANY;
  ZDtgt_t* t = existing != nullptr ? existing : new_target(ap->dp->chip, ap, base, hint);
  if (t == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
  t->id = id;
  t->name = name;
  ZDlog(kScan, ZDLOG_STD, "   %s target on AP %p; address = 0x%llx id = 0x%06X type = %d\n",
        existing != nullptr ? "Update" : "New", static_cast<void*>(ap),
        static_cast<unsigned long long>(base), id, arch);
  ZDlog(kScan, ZDLOG_STD,
        "{%s} creating CPU (name=%s, arch=0x%X, ID=0x%X, IMPLEMENTOR=0x%03X, PART=0x%03X)",
        __func__, name != nullptr ? name : "(null)", static_cast<unsigned>(arch), id, impl, part);
  rc = zandor_layer_setup_cpu(ap->dp->chip->conn, t, arch, id, impl, part, name);
  if (rc < 0) {
    if (existing == nullptr) free(t);
    return rc;
  }
  if (existing == nullptr && zandor_addtarget(ap->dp->chip->conn, t) != 0) {
    free(t);
    return ZANDOR_ERR_TOOMANY;
  }
  t->placeholder = 0;
  return 0;
}

int walk_rom(ZDap_t* ap, uint64_t table, int level, Walk* w) {
  ZDconn_t* c = ap->dp->chip->conn;
  ZDlog(kExpl, ZDLOG_STD, "   {%s} Explore index 0 < 0xf00 [step 4] (rombase=0x%llx)\n", __func__,
        static_cast<unsigned long long>(table));
  for (uint32_t off = 0; off < 0xf00; off += 4) {
    uint32_t index = off / 4;
    if (zandor_should_avoid(c, 2, static_cast<uint32_t>(level) * 256 + index)) {
      ZDlog(kExpl, ZDLOG_STD, "   ROM entry %d (level %u): AVOIDED\n", static_cast<int>(index),
            static_cast<unsigned>(level));
      continue;
    }
    uint32_t e = 0;
    int rc = read32(ap, table + off, &e);
    if (rc != 0) {
      ZDlog(kExpl, ZDLOG_ERROR,
            "{%s@%d} Failed to read ROM table entry @ 0x%llx => 0x%08x; this really shouldn't "
            "happen since we must have already read behind this mem-ap to get here.",
            __func__, __LINE__, static_cast<unsigned long long>(table + off), e);
      return rc;
    }
    if (e == 0) return 0;
    if (e & 1) {
      ZDlog(kExpl, ZDLOG_STD, "{%s} handle ROM entry %d (level %u): %08x", __func__,
            static_cast<int>(index), static_cast<unsigned>(level), e);
      uint64_t comp = (table + static_cast<uint32_t>(e & ~0xfffu)) & 0xffffffffULL;
      if (table > 0xffffffffULL) comp = table + static_cast<uint32_t>(e & ~0xfffu);
      handle_rom_entry(ap, comp, nullptr, level + 1, nullptr, w);
    }
  }
  return 0;
}

int handle_rom_entry(ZDap_t* ap, uint64_t base, const char* name, int level, const char* hint,
                     Walk* w) {
  if (++w->handled > ZANDOR_ROM_MAX_COMPONENTS) return ZANDOR_ERR_TOOMANY;
  ZDlog(kExpl, ZDLOG_STD, "{%s} Reading base 0x%llx entry's component ID", __func__,
        static_cast<unsigned long long>(base));
  uint32_t cid1 = 0;
  int rc = read32(ap, base + 0xff4, &cid1);
  if (rc != 0) {
    ZDlog(kExpl, ZDLOG_STD, "{%s} Component ID read fail for 0x%llx (%s)", __func__,
          static_cast<unsigned long long>(base), ZDstrerror(rc));
  } else {
    uint32_t cls = (cid1 >> 4) & 0xf;
    if (cls == 1) {
      ZDlog(kExpl, ZDLOG_STD, "{%s} ROMTABLE (nest=%d)\n", __func__, level);
      if (level >= ZANDOR_ROM_MAX_LEVEL) return ZANDOR_ERR_TOOMANY;
      return walk_rom(ap, base, level, w);
    }
    if (cls == 15) {
      ZDlog(kExpl, ZDLOG_STD, "{%s} PRIMECELL [DONE]", __func__);
      return 0;
    }
    if (cls == 9 || cls == 14) {
      ZDlog(kExpl, ZDLOG_STD,
            cls == 9 ? "{%s} DBGCOMPONENT: name=%s, base=0x%llx, type_hint=%s"
                     : "{%s} GENERICIP: name=%s, base=0x%llx, type_hint=%s",
            __func__, name != nullptr ? name : "(null)", static_cast<unsigned long long>(base),
            hint != nullptr ? hint : "(null)");
      rc = memap_target_setup(ap, nullptr, name, base, hint);
      if (rc != 0)
        ZDlog(kExpl, ZDLOG_STD, "{%s} Error setting up memap target (%s)", __func__,
              ZDstrerror(rc));
    } else {
      ZDlog(kExpl, ZDLOG_LVL_WARNING, "{%s} Unrecognized Component: %08X (class %u)", __func__,
            cid1, cls);
      return 0;
    }
  }
  if (rc == ZANDOR_ERR_NOMEM && name != nullptr) {
    if (ap->dp->chip->conn->ntgts >= ZANDOR_MAX_TARGETS) return ZANDOR_ERR_TOOMANY;
    ZDtgt_t* t = new_target(ap->dp->chip, ap, base, hint);
    if (t == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
    t->name = name;
    t->placeholder = 1;
    ZDlog(kExpl, ZDLOG_STD, "{%s} Create CPU placeholder at 0x%llx (name=%s, arch=0x%X, ID=0x%X)",
          __func__, static_cast<unsigned long long>(base), name, 0u, 0u);
    zandor_layer_setup_cpu(ap->dp->chip->conn, t, 0, 0, 0, 0, name);
    if (zandor_addtarget(ap->dp->chip->conn, t) != 0) {
      free(t);
      return ZANDOR_ERR_TOOMANY;
    }
    return 0;
  }
  return rc;
}

void explore_generic(ZDap_t* ap) {
  if (ap->debug_base == 0xffffffffu) return;
  uint32_t cid1 = 0;
  int rc = read32(ap, static_cast<uint64_t>(ap->debug_base) + 0xff4, &cid1);
  ZDlog(kExpl, ZDLOG_STD, "{%s} Read dbgbase(0x%llx) + R_CS_COMPONENT_ID1: component=0x%X",
        __func__, static_cast<unsigned long long>(ap->debug_base), cid1);
  if (rc != 0) {
    ZDlog(kExpl, ZDLOG_STD, "{%s} Component ID read fail on romtable (%s)", __func__,
          ZDstrerror(rc));
    return;
  }
  uint32_t cls = (cid1 >> 4) & 0xf;
  Walk w;
  if (cls == 1) {
    ZDlog(kExpl, ZDLOG_STD, "{%s} ROMTABLE (dbgbase=0x%llx)", __func__,
          static_cast<unsigned long long>(ap->debug_base));
    walk_rom(ap, ap->debug_base, 0, &w);
  } else if (cls == 9) {
    ZDlog(kExpl, ZDLOG_STD, "{%s} Directly-connected component (dbgbase=0x%llx)", __func__,
          static_cast<unsigned long long>(ap->debug_base));
    handle_rom_entry(ap, ap->debug_base, nullptr, 0, nullptr, &w);
  } else {
    ZDlog(kExpl, ZDLOG_STD, "{%s} Unrecognized component: %08X, class %02X\n", __func__, cid1, cls);
  }
}

void recovery_variant(ZDdp_t* dp) {
  ZDconn_t* c = dp->chip->conn;
  int old = ZDrelay_get(c, "swdackdelay");
  if (old < 0) {
    ZDlog(kScan, ZDLOG_ERROR, "SWDACKDELAY relay read failed\n");
    return;
  }
  if (ZDrelay_set(c, "swdackdelay", 10) != 0) {
    ZDlog(kScan, ZDLOG_ERROR, "SWDACKDELAY relay write failed\n");
    return;
  }
  c->exploreflags |= 0x10000;
  for (int i = 0; i < dp->nap; i++) {
    bool dis;
    if (ap_setup(&dp->aps[i], &dis) != 0)
      ZDlog(kScan, ZDLOG_STD, " MEM-AP %X is hung\n", dp->aps[i].select);
  }
  ZDlog(kScan, ZDLOG_UOS,
        "Setting swdackdelay (current value = %d) to 10\nExploring JTAG-AP \nSetting swdackdelay "
        "back to %d\nType 'jebdump' to do scan/mem dump\n",
        old, old);
  if (ZDrelay_set(c, "swdackdelay", old) != 0)
    ZDlog(kScan, ZDLOG_ERROR, "SWDACKDELAY relay write failed\n");
}

}  // namespace

extern "C" {

int ZDdp_scan(ZDchip_t* chip, uint32_t flags) {
  if (chip == nullptr) return ZANDOR_ERR_INVAL;
  ZDconn_t* c = chip->conn;
  if (chip->dp == nullptr) {
    if (!(chip->kind & 3)) {
      ZDlog(kScan, ZDLOG_STD, "   Debug Port has unknown type\n");
      return ZANDOR_ERR_INVAL;
    }
    chip->dp = static_cast<ZDdp_t*>(calloc(1, sizeof(ZDdp_t)));
    if (chip->dp == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
    chip->dp->chip = chip;
  }
  ZDdp_t* dp = chip->dp;
  int mode = ZDjtag_mode(c, -1);
  ZDlog(kScan, ZDLOG_STD, "   {%s} Enabling debug unit\n", __func__);
  uint32_t cs = 0;
  int rc = ZDdp_read_with_recovery(dp, 4, &cs);
  if (rc == 0) {
    rc = ZDdp_read(dp, 4, &cs);
    if (rc != 0)
      ZDlog(kScan, ZDLOG_ERROR, "{%s:%s@%d} [%s] second read of CMDSTAT failed\n", ZD_FILE,
            __func__, __LINE__, ZDstrerror(rc));
  }
  if (rc == 0) {
    ZDlog(kScan, ZDLOG_STD, "   {%s} Before powerup CMDSTAT=%08X\n", __func__, cs);
    uint32_t v = 0x10000000;
    if (mode == 1)
      v = 0x10000032;
    else if (ZDrelay_get(c, "swdovrrun") < 0) {
      ZDlog(kScan, ZDLOG_STD, "   {%s} Probe requires overrun detect mode.\n", __func__);
      v |= 1;
    }
    rc = ZDdp_write_with_recovery(dp, 4, v);
    if (rc != 0)
      ZDlog(kScan, ZDLOG_ERROR, "{%s:%s@%d} [%s] write to CMD/STAT failed\n", ZD_FILE, __func__,
            __LINE__, ZDstrerror(rc));
    else
      rc = zandor_poll_cmdstat(dp, 0x20000000, 0x20000000, &cs);
    ZDlog(kScan, ZDLOG_STD, "   {%s} After powerup CMDSTAT=%08X; debug domain is%s powered\n",
          __func__, cs, rc == 0 ? "" : " not");
  }
  if (rc != 0) {
    ZDlog(kScan, ZDLOG_STD, "   Debug Port not responding (%s)\n", ZDstrerror(rc));
    return rc;
  }
  dp->nap = 0;
  if (flags & 8) return 0;
  for (uint32_t sel = 0; sel < 16; sel++) {
    if (zandor_should_avoid(c, 1, sel)) {
      ZDlog(kScan, ZDLOG_STD, "   Debug Port: SELECT %u: AVOIDED\n", sel);
      continue;
    }
    if (sel == 3) {
      ZDlog(kScan, ZDLOG_STD, "   Debug Port: SELECT %u: SKIPPING (DAPBUS)\n", sel);
      continue;
    }
    ZDlog(kScan, ZDLOG_STD, "   Debug Port: Trying SELECT %u\n", sel);
    uint32_t idr = 0;
    rc = ZDdp_readap(dp, sel, 0xfc, &idr);
    if (rc != 0) {
      ZDlog(kScan, ZDLOG_STD, "   Debug Port: SELECT %u: SKIPPING (%s)\n", sel, ZDstrerror(rc));
      continue;
    }
    if (idr == 0) {
      ZDlog(kScan, ZDLOG_STD, "   Debug Port: SELECT %u: SKIPPING\n", sel);
      continue;
    }
    ZDlog(kScan, ZDLOG_STD, "   --> IDR: %08X\n", idr);
    ZDap_t* ap = &dp->aps[dp->nap++];
    memset(ap, 0, sizeof *ap);
    ap->idr = idr;
    ap->select = sel;
    ap->dp = dp;
    bool disabled = false;
    ap_setup(ap, &disabled);
    if (disabled) ZDlog(kScan, ZDLOG_STD, "   Debug Port: SELECT %u: DISABLED\n", sel);
  }
  ZDlog(kScan, ZDLOG_LVL_STANDARD, "Found %d APs", dp->nap);
  if (c->exploreflags & 0x19) return 0;
  bool identified = zandor_chip_identify(chip) == 1;
  if (identified) {
    rc = zandor_layer_soc_init(chip);
    if (rc == ZANDOR_ERR_STOPCLOCK) {
      recovery_variant(dp);
      return rc;
    }
    if (rc != 0) return rc;
  }
  if ((c->exploreflags & 0x40) || !identified) {
    if (c->exploreflags & 0x40)
      ZDlog(kScan, ZDLOG_STD, "Proceeding with full explore instead of instantiation");
    else
      ZDlog(kScan, ZDLOG_LVL_WARNING,
            "SoC not identified by IDCODE - enumerating instead of instantiating");
    for (int i = 0; i < dp->nap; i++)
      if ((dp->aps[i].kind & (ZANDOR_AP_MEM | ZANDOR_AP_SETUP)) ==
          (ZANDOR_AP_MEM | ZANDOR_AP_SETUP))
        explore_generic(&dp->aps[i]);
    return 0;
  }
  rc = zandor_layer_soc_setup(chip);
  if (rc > 0)
    ZDlog(kScan, ZDLOG_STD, "SoC has been setup using standard instantiation (setup result=%d)",
          rc);
  else
    ZDlog(kScan, ZDLOG_STD, "SoC has been setup using standard instantiation (setup result=%s)",
          ZDstrerror_text(rc));
  return rc > 0 ? 0 : rc;
}

int ZDdp_reinit(ZDdp_t* dp) {
  if (dp == nullptr) return ZANDOR_ERR_INVAL;
  for (int i = 0; i < dp->nap; i++) {
    ZDap_t* ap = &dp->aps[i];
    if (!(ap->kind & ZANDOR_AP_MEM)) continue;
    uint32_t csw = 0;
    if (ZDap_read(ap, 0, &csw) != 0) continue;
    uint32_t v = (csw & ~0x37u) | 2u;
    if ((ap->idr & 0xf) == 4) v |= 0x6000;
    if (v != csw) ZDap_write(ap, 0, v);
  }
  return 0;
}

int ZDdp_release(ZDdp_t* dp, bool keep_power) {
  if (dp == nullptr) return ZANDOR_ERR_INVAL;
  if (!keep_power && dp->chip->conn->state == 1) {
    ZDdp_write(dp, 4, 0);
    zandor_poll_cmdstat(dp, 0xa0000000u, 0, nullptr);
  }
  for (int i = 0; i < dp->nap; i++)
    for (int p = 0; p < 8; p++) {
      zandor_jtagap_port_t* port = dp->aps[i].ports[p];
      if (port == nullptr) continue;
      for (int k = 0; k < port->nchips; k++) free(port->chips[k]);
      free(port);
      dp->aps[i].ports[p] = nullptr;
    }
  if (dp->chip->dp == dp) dp->chip->dp = nullptr;
  free(dp);
  return 0;
}

int zandor_create_ap_slave(ZDap_t* ap, const char* name, uint64_t address, const char* hint) {
  if (ap == nullptr || ap->dp == nullptr) return ZANDOR_ERR_INVAL;
  ZDlog(kExpl, ZDLOG_STD, "{%s} handle ROM entry", __func__);
  Walk w;
  return handle_rom_entry(ap, address, name, 0, hint, &w);
}

int zandor_update_ap_slave(ZDtgt_t* t) {
  if (t == nullptr || t->ap == nullptr) return ZANDOR_ERR_INVAL;
  ZDlog(kExpl, ZDLOG_STD, "{%s} setting up nameless target (address=0x%llx)", __func__,
        static_cast<unsigned long long>(t->base));
  int rc = memap_target_setup(t->ap, t, t->name, t->base, t->type_hint);
  if (rc != 0) ZDlog(kExpl, ZDLOG_ERROR, "{%s} failed (%s)", __func__, ZDstrerror(rc));
  return rc;
}

int ZDdebug_readbuf(ZDtgt_t* t, uint64_t offset, uint32_t* values, int count) {
  if (t == nullptr || t->ap == nullptr || values == nullptr || count <= 0) return ZANDOR_ERR_INVAL;
  if ((t->ap->kind & (ZANDOR_AP_MEM | ZANDOR_AP_SETUP)) != (ZANDOR_AP_MEM | ZANDOR_AP_SETUP))
    return ZANDOR_ERR_INVAL;
  values[0] = 0;
  uint32_t n = static_cast<uint32_t>(count);
  ZDchip_t* chip = t->ap->dp->chip;
  if (chip->soc != nullptr)
    return zandor_layer_soc_memap_read(chip, t->ap->select, t->base + offset, values, 4, &n, 1);
  return zandor_memap_bus_read(chip->conn, chip, t->ap->select, t->base + offset, values, 4, &n, 1);
}

int ZDdebug_writebuf(ZDtgt_t* t, uint64_t offset, const uint32_t* values, int count) {
  if (t == nullptr || t->ap == nullptr || values == nullptr || count <= 0) return ZANDOR_ERR_INVAL;
  if ((t->ap->kind & (ZANDOR_AP_MEM | ZANDOR_AP_SETUP)) != (ZANDOR_AP_MEM | ZANDOR_AP_SETUP))
    return ZANDOR_ERR_INVAL;
  uint32_t n = static_cast<uint32_t>(count);
  ZDchip_t* chip = t->ap->dp->chip;
  if (chip->soc != nullptr)
    return zandor_layer_soc_memap_write(chip, t->ap->select, t->base + offset, values, 4, &n, 1);
  return zandor_memap_bus_write(chip->conn, chip, t->ap->select, t->base + offset, values, 4, &n,
                                1);
}

int ZDdebug_read(ZDtgt_t* t, uint64_t offset, uint32_t* value) {
  return ZDdebug_readbuf(t, offset, value, 1);
}
int ZDdebug_write(ZDtgt_t* t, uint64_t offset, uint32_t value) {
  return ZDdebug_writebuf(t, offset, &value, 1);
}

int zandor_jtagap_explore_port(ZDap_t* ap, zandor_jtagap_port_t* rec, int port) {
  ZDconn_t* c = ap->dp->chip->conn;
  uint8_t req[2] = {static_cast<uint8_t>(ap->select), static_cast<uint8_t>(port)};
  uint8_t rsp[256] = {0};
  uint32_t got = 0;
  int rc = zandor_simple(c, zdwire::kApExplore, ap->dp->chip->rec.handle, 0, req, 2, rsp,
                         sizeof rsp, &got);
  if (rc != 0) return rc;
  uint32_t word = 0;
  memcpy(&word, rsp, 4);
  uint32_t n = word >> 4;
  if (n > 16) n = 16;
  if (got < 4 + 16 * n) n = got >= 4 ? (got - 4) / 16 : 0;
  ZDlog(kScan, ZDLOG_STD, "   {%s} select %u port %u: %u chip%s\n", __func__, ap->select,
        static_cast<unsigned>(port), n, n == 1 ? "" : "s");
  rec->nchips = 0;
  for (uint32_t i = 0; i < n; i++) {
    auto* chip = static_cast<ZDchip_t*>(calloc(1, sizeof(ZDchip_t)));
    if (chip == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
    chip->identity = -1;
    chip->conn = c;
    memcpy(&chip->rec, rsp + 4 + 16 * i, 16);
    rec->chips[rec->nchips++] = chip;
  }
  return 0;
}

}  // extern "C"
