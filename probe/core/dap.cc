// The DAP command payload, DP and AP register access and MEM-AP memory transfers.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "platform/clock/clock.h"
#include "probe/core/chain.h"
#include "probe/core/cpu_layer.h"
#include "probe/core/wire.h"

namespace {

constexpr const char* kDp = "DP";
// Request and reply both start with a header of this many bytes, and the data words follow it.
constexpr size_t kDapHeader = 20;

const char* dapstat_name(uint8_t s) {
  switch (s) {
    case 0:
      return "OK";
    case 0xff:
      return "TIMEOUT";
    case 0xfe:
      return "HWERR";
    case 0xfd:
      return "WRBUF";
    default:
      return "UNKNOWN_DAPSTAT";
  }
}

// Gives null both for a null access port and for one without a debug port, so callers can test the
// connection alone.
ZDconn_t* conn_of(ZDap_t* ap) {
  return ap != nullptr && ap->dp != nullptr ? ap->dp->chip->conn : nullptr;
}

// Gives the base-2 logarithm of the width: 1, 2, 4 and 8 become 0, 1, 2 and 3. Any other width
// would also give 3, so memap_transfer checks the width first.
uint32_t csw_size(int width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

}  // namespace

extern "C" {

// The payload limit in bytes is rounded down to whole words. It is 0 if the version record gives
// fewer than 4 bytes, a case that bus_transfer rejects before its loop.
uint32_t zandor_max_words(ZDconn_t* c) { return c->version.max_payload / 4; }

// Bit 0x10000 separates memory access ports from the rest, and the low four bits then give the bus
// type. For example 0x24770011 has the bit set and type 1, which gives 0x40000002. An unknown type
// gives 0, which has no kind bits at all.
uint32_t zandor_ap_kind(uint32_t idr) {
  if (!(idr & 0x10000)) return ZANDOR_AP_JTAG;
  switch (idr & 0xf) {
    case 1:
      return 0x40000002;
    case 2:
      return 0x40000001;
    case 4:
      return 0x40000004;
    default:
      return 0;
  }
}

// Every register and memory access in this part of the library is packed here into a request and
// unpacked from its reply. The transport result, the probe's status byte and the count of words
// done are three separate answers. With trim a request that is too long is shortened and done
// tells how far it got; without trim it is refused.
int zandor_dap_command(ZDconn_t* c, ZDchip_t* chip, uint16_t code, uint16_t op, uint32_t apsel,
                       uint64_t addr, uint32_t* words, int nwords, bool is_write, bool trim,
                       bool sticky, int* done, uint8_t* status, uint32_t* cmdstat,
                       const char* caller) {
  // The outputs are cleared before any check, so a caller may read them after an early return. The
  // value behind cmdstat is not cleared, so the caller has to initialise it.
  if (done != nullptr) *done = 0;
  if (status != nullptr) *status = 0;
  uint32_t maxw = zandor_max_words(c);
  if (nwords < 0) {
    ZDlog(kDp, ZDLOG_ERROR, "{%s} DAP command requesting negative nwords=%d", caller, nwords);
    return ZANDOR_ERR_BADPARAM;
  }
  if (static_cast<uint32_t>(nwords) > maxw) {
    if (trim) {
      ZDlog(kDp, ZDLOG_DOM_DP, "{%s} DAP command nwords=%d trimmed to %lu\n", caller, nwords,
            static_cast<unsigned long>(maxw));
      nwords = static_cast<int>(maxw);
    } else {
      ZDlog(kDp, ZDLOG_ERROR,
            "{%s} DAP command requesting nwords=%d not allowed [must reduce to %lu]", caller,
            nwords, static_cast<unsigned long>(maxw));
      return ZANDOR_ERR_BADPARAM;
    }
  }
  size_t n = static_cast<size_t>(nwords);
  // Transfers of up to four words, which include the single register accesses, fit on the stack
  // and avoid an allocation. A read of 5 words uses the vectors: 20 bytes out and 20 + 20 = 40
  // bytes back.
  uint8_t small_req[kDapHeader + 16], small_rsp[kDapHeader + 16];
  std::vector<uint8_t> big_req, big_rsp;
  uint8_t* req = small_req;
  uint8_t* rsp = small_rsp;
  if (n > 4) {
    big_req.resize(kDapHeader + (is_write ? 4 * n : 0));
    big_rsp.resize(kDapHeader + 4 * n);
    req = big_req.data();
    rsp = big_rsp.data();
  }
  // Bytes of the header that are not set below must go out as 0, and the stack buffer starts with
  // undefined contents.
  memset(req, 0, kDapHeader);
  // The operation is at offset 0, the access port number at 3, the address at 8 and 12 as two
  // halves, the word count at 16 and the data at 20. The fields are copied with memcpy because the
  // byte buffer promises no alignment.
  memcpy(req + 0, &op, 2);
  req[3] = static_cast<uint8_t>(apsel);
  uint32_t lo = static_cast<uint32_t>(addr), hi = static_cast<uint32_t>(addr >> 32);
  memcpy(req + 8, &lo, 4);
  memcpy(req + 12, &hi, 4);
  uint32_t nw = static_cast<uint32_t>(n);
  memcpy(req + 16, &nw, 4);
  if (is_write && n > 0) memcpy(req + kDapHeader, words, 4 * n);
  uint32_t got = 0;
  uint32_t reqlen = static_cast<uint32_t>(kDapHeader + (is_write ? 4 * n : 0));
  uint32_t rsplen = static_cast<uint32_t>(kDapHeader + 4 * n);
  int rc = zandor_simple(c, code, chip != nullptr ? chip->rec.handle : 0, 0, req, reqlen, rsp,
                         rsplen, &got);
  if (rc != 0) return rc;
  // Without a full header the status and count below would be read from bytes that never arrived.
  if (got < kDapHeader) return ZANDOR_ERR_NODATA;
  uint8_t st = rsp[2];
  uint32_t cs = 0, rdone = 0;
  memcpy(&cs, rsp + 4, 4);
  memcpy(&rdone, rsp + 16, 4);
  if (status != nullptr) *status = st;
  if (cmdstat != nullptr) *cmdstat = cs;
  // The number of whole words that really arrived limits both the copy and the count. If 30 bytes
  // come back, 10 follow the header, so 2 words are available.
  uint32_t avail = (got - kDapHeader) / 4;
  if (!is_write && n > 0) {
    uint32_t copy = avail < n ? avail : static_cast<uint32_t>(n);
    // The words are stored before the status is looked at, so the output may hold data even when
    // the call reports an error. Words that did not arrive are left untouched, which is why
    // callers clear theirs beforehand.
    memcpy(words, rsp + kDapHeader, 4 * copy);
  }
  // A read never claims more words than arrived. A write has no data in its reply to compare with,
  // so its count is passed on as the probe sent it and bus_transfer checks it.
  if (!is_write && rdone > avail) rdone = avail;
  if (done != nullptr) *done = static_cast<int>(rdone);
  if (st == 0) {
    // The probe may report success while bit 0x20 of the command status is set. Callers that ask
    // for the sticky check get this as a memory error.
    if (sticky && (cs & 0x20)) return ZANDOR_ERR_NOMEM;
    return 0;
  }
  // With this setting a bad probe status becomes success. It is still handed out through status,
  // which is how bus_transfer notices it on a read.
  if (c->ignore_dapcmd_error) {
    ZDlog(kDp, ZDLOG_DOM_DP, "   {%s} (DP,%04X): status=0x%X(%s) - ignored\n", caller,
          static_cast<unsigned>(lo), st, dapstat_name(st));
    return 0;
  }
  int e = st == 0xff   ? ZANDOR_ERR_PROBETIMEOUT
          : st == 0xfe ? ZANDOR_ERR_PROBEHWERR
                       : ZANDOR_ERR_PROBEERROR;
  return e;
}

// Chips without kind bits 1 or 2 have no debug port. The result is owned by the chip.
ZDdp_t* ZDdp_fromchip(ZDchip_t* chip) {
  if (chip == nullptr || !(chip->kind & 3)) return nullptr;
  return chip->dp;
}

// The index counts chips, not debug ports. A null in the middle may only mean that this chip has
// none, so loop up to nchips and do not stop at the first null.
ZDdp_t* ZDdp_enum(ZDconn_t* c, int index) {
  if (c == nullptr || index < 0 || index >= c->nchips) return nullptr;
  return ZDdp_fromchip(c->chips[index]);
}

int ZDdp_read(ZDdp_t* dp, int reg, uint32_t* value) {
  if (dp == nullptr || value == nullptr) return ZANDOR_ERR_INVAL;
  ZDconn_t* c = dp->chip->conn;
  // Reading into a local word keeps the caller's value unchanged when the read fails, unlike
  // ZDdp_readap, which clears it first.
  uint32_t w = 0;
  int rc = zandor_dap_command(c, dp->chip, zdwire::kDpAp, 1, 0, static_cast<uint32_t>(reg), &w, 1,
                              false, false, false, nullptr, nullptr, nullptr, __func__);
  if (rc == 0) {
    *value = w;
    ZDlog(kDp, ZDLOG_DOM_DP, "## dpr 0x%02X -> 0x%08X\n", reg, w);
  } else {
    ZDlog(kDp, ZDLOG_DOM_DP, "## dpr 0x%02X failed (%s)\n", reg, ZDstrerror(rc));
  }
  return rc;
}

int ZDdp_write(ZDdp_t* dp, int reg, uint32_t value) {
  if (dp == nullptr) return ZANDOR_ERR_INVAL;
  ZDconn_t* c = dp->chip->conn;
  // Writes use the operation number of the matching read with 0x8000 added: 1 and 0x8001 here,
  // 0x18 and 0x8018 for access ports.
  int rc = zandor_dap_command(c, dp->chip, zdwire::kDpAp, 0x8001, 0, static_cast<uint32_t>(reg),
                              &value, 1, true, false, false, nullptr, nullptr, nullptr, __func__);
  if (rc == 0)
    ZDlog(kDp, ZDLOG_DOM_DP, "## dpw 0x%02X 0x%08X\n", reg, value);
  else
    ZDlog(kDp, ZDLOG_DOM_DP, "## dpw 0x%02X failed (%s)\n", reg, ZDstrerror(rc));
  return rc;
}

int ZDdp_read_with_recovery(ZDdp_t* dp, int reg, uint32_t* value) {
  int rc = ZDdp_read(dp, reg, value);
  if (rc == 0 || dp == nullptr) return rc;
  ZDlog(kDp, ZDLOG_ERROR, "{%s@%d} DP write FAILURE (%s) - performing DP ABORT and retrying",
        __func__, __LINE__, ZDstrerror(rc));
  // Writing 1 to register 0 requests the abort. Its result is ignored, because the repeated access
  // shows whether the port works again, and there is just one repeat.
  ZDdp_write(dp, 0, 1);
  return ZDdp_read(dp, reg, value);
}

int ZDdp_write_with_recovery(ZDdp_t* dp, int reg, uint32_t value) {
  int rc = ZDdp_write(dp, reg, value);
  if (rc == 0 || dp == nullptr) return rc;
  ZDlog(kDp, ZDLOG_ERROR, "{%s@%d} DP write FAILURE (%s) - performing DP ABORT and retrying",
        __func__, __LINE__, ZDstrerror(rc));
  // The write is sent a second time after the abort, so use this only for registers where writing
  // the same value twice does no harm.
  ZDdp_write(dp, 0, 1);
  return ZDdp_write(dp, reg, value);
}

// Unlike the recovery helpers, which write register 0, this sends an abort operation of its own
// (0x8004) to the probe.
int ZDdp_abort(ZDdp_t* dp) {
  if (dp == nullptr) return ZANDOR_ERR_INVAL;
  uint32_t one = 1;
  int rc = zandor_dap_command(dp->chip->conn, dp->chip, zdwire::kDpAp, 0x8004, 0, 0, &one, 1, true,
                              false, false, nullptr, nullptr, nullptr, __func__);
  if (rc != 0) ZDlog(kDp, ZDLOG_UOE, "{%s} DP abort failed (%s)", __func__, ZDstrerror(rc));
  return rc;
}

int ZDdp_readap(ZDdp_t* dp, uint32_t apsel, uint32_t reg, uint32_t* value) {
  if (dp == nullptr || value == nullptr) return ZANDOR_ERR_INVAL;
  *value = 0;
  // The value was set to 0 above, so a reply without data yields 0 and not leftover memory. The
  // sticky check is on, so a latched error turns the read into a failure.
  int rc = zandor_dap_command(dp->chip->conn, dp->chip, zdwire::kMemAp, 0x18, apsel, reg, value, 1,
                              false, false, true, nullptr, nullptr, nullptr, __func__);
  if (rc == 0) ZDlog("AP", ZDLOG_DOM_AP, "## apr %u 0x%08X -> 0x%08X\n", apsel, reg, *value);
  return rc;
}

int ZDdp_writeap(ZDdp_t* dp, uint32_t apsel, uint32_t reg, uint32_t value) {
  if (dp == nullptr) return ZANDOR_ERR_INVAL;
  ZDlog("AP", ZDLOG_DOM_AP, "## apw %u 0x%08X 0x%08X\n", apsel, reg, value);
  // The address of the by-value parameter can be passed on, because the word is copied into the
  // request before the call returns.
  return zandor_dap_command(dp->chip->conn, dp->chip, zdwire::kMemAp, 0x8018, apsel, reg, &value, 1,
                            true, false, true, nullptr, nullptr, nullptr, __func__);
}

// The result points into the debug port's own array and must not be freed or kept longer than the
// port.
ZDap_t* ZDap_by_select(ZDdp_t* dp, uint32_t select) {
  if (dp == nullptr) return nullptr;
  for (int i = 0; i < dp->nap; i++)
    if (dp->aps[i].select == select) return &dp->aps[i];
  return nullptr;
}

ZDap_t* ZDap_by_type(ZDdp_t* dp, uint32_t type) {
  if (dp == nullptr) return nullptr;
  for (int i = 0; i < dp->nap; i++)
    if ((dp->aps[i].idr & 0xf) == type) return &dp->aps[i];
  return nullptr;
}

// The SoC layer is asked first, as it may know the right port for an identified chip. If it has no
// answer, the first port of type 4 is preferred over the first of type 1, and null means that
// neither exists.
ZDap_t* ZDap_system_bus(ZDdp_t* dp) {
  if (dp == nullptr) return nullptr;
  if (dp->chip->soc != nullptr) {
    ZDap_t* s = zandor_layer_soc_system_bus(dp->chip);
    if (s != nullptr) return s;
  }
  ZDap_t* ap = ZDap_by_type(dp, 4);
  return ap != nullptr ? ap : ZDap_by_type(dp, 1);
}

uint32_t ZDap_select(ZDap_t* ap) { return ap != nullptr ? ap->select : 0; }

int ZDap_read(ZDap_t* ap, uint32_t reg, uint32_t* value) {
  if (ap == nullptr) return ZANDOR_ERR_INVAL;
  return ZDdp_readap(ap->dp, ap->select, reg, value);
}

int ZDap_write(ZDap_t* ap, uint32_t reg, uint32_t value) {
  if (ap == nullptr) return ZANDOR_ERR_INVAL;
  return ZDdp_writeap(ap->dp, ap->select, reg, value);
}

int ZDap_readbuf(ZDap_t* ap, uint32_t reg, uint32_t* values, int count) {
  if (ap == nullptr || values == nullptr || count <= 0) return ZANDOR_ERR_INVAL;
  // The first word is cleared because the log line below prints it even if the reply carried no
  // data.
  values[0] = 0;
  int rc =
      zandor_dap_command(conn_of(ap), ap->dp->chip, zdwire::kMemAp, 0x18, ap->select, reg, values,
                         count, false, false, true, nullptr, nullptr, nullptr, __func__);
  if (rc == 0)
    ZDlog("AP", ZDLOG_DOM_AP, "## apr %u 0x%08X %d -> 0x%08X ...\n", ap->select, reg, count,
          values[0]);
  return rc;
}

int ZDap_writebuf(ZDap_t* ap, uint32_t reg, const uint32_t* values, int count) {
  if (ap == nullptr || values == nullptr || count <= 0) return ZANDOR_ERR_INVAL;
  ZDlog("AP", ZDLOG_DOM_AP, "## apw %u 0x%08X 0x%08X ...(%d)\n", ap->select, reg, values[0], count);
  // The cast only fits the shared signature: zandor_dap_command reads the words of a write and
  // never stores to them.
  return zandor_dap_command(conn_of(ap), ap->dp->chip, zdwire::kMemAp, 0x8018, ap->select, reg,
                            const_cast<uint32_t*>(values), count, true, false, true, nullptr,
                            nullptr, nullptr, __func__);
}

// Reads register 4 until the masked bits equal the expected ones. Bits in expected that lie
// outside the mask can never match, so mask 0x20 with expected 0x21 would run the full three
// seconds.
int zandor_poll_cmdstat(ZDdp_t* dp, uint32_t mask, uint32_t expected, uint32_t* value) {
  orv::clk::Deadline dl = orv::clk::Deadline::after(std::chrono::seconds(3));
  uint32_t v = 0;
  for (;;) {
    int rc = ZDdp_read(dp, 4, &v);
    if (rc != 0) {
      ZDlog(kDp, ZDLOG_ERROR, "{%s:%s@%d} [%s] failed to read CMD/STAT\n", ZD_FILE, __func__,
            __LINE__, ZDstrerror(rc));
      // A failed read ends the wait at once; only a value that does not match is tried again.
      return rc;
    }
    // The last value read is handed out even on a time-out, so the caller can see which bits were
    // missing.
    if (value != nullptr) *value = v;
    if ((v & mask) == expected) return 0;
    // The deadline is tested after the comparison, so the register is read at least once and a
    // match on the last read still counts.
    if (dl.expired()) {
      ZDlog(kDp, ZDLOG_ERROR,
            "{%s:%s@%d} [%s] timed out waiting for: ((0x%08X & 0x%08X) == 0x%08X)\n", ZD_FILE,
            __func__, __LINE__, ZDstrerror(-12), v, mask, expected);
      return ZANDOR_ERR_TIMEOUT;
    }
    orv_sleep_ms(1);
  }
}

void zandor_memap_recovery(ZDconn_t*, ZDchip_t*, uint32_t) {}

// MEM-AP memory.

static int bus_transfer(ZDconn_t* c, ZDchip_t* chip, uint32_t apsel, uint64_t addr, void* buf,
                        int width, uint32_t* count, uint32_t flags, bool write) {
  const char* me = write ? "zandor_memap_bus_write" : "zandor_memap_bus_read";
  uint32_t asked = *count;
  *count = 0;
  // The probe works in 32-bit words, so an 8-byte element counts as two. The 64-bit type keeps the
  // doubling from overflowing: 0x80000000 elements are 0x100000000 words.
  int64_t words = width == 8 ? 2 * static_cast<int64_t>(asked) : static_cast<int64_t>(asked);
  // The size of one unit on the wire: 4 bytes for widths 4 and 8, otherwise the width itself. A
  // byte or halfword element takes a whole word in the request.
  int esize = width == 8 ? 4 : width;
  if (!write && words <= 0) {
    ZDlog("MEMAP", ZDLOG_ERROR, "{%s} 0 words requested for read at address 0x%016llX", me,
          static_cast<unsigned long long>(addr));
    return ZANDOR_ERR_BADPARAM;
  }
  // Both conditions are needed: 0x201 blocks the access, while 0x200 or 0x19 alone lets it
  // through.
  if ((c->exploreflags & 0x200) && (c->exploreflags & 0x19)) {
    ZDlog("MEMAP", ZDLOG_ERROR, "{%s} MEMAP accesses inhibited during explore (exploreflags=0x%X)",
          me, c->exploreflags);
    return ZANDOR_ERR_NOMEM;
  }
  uint32_t maxw = zandor_max_words(c);
  if (maxw == 0) return ZANDOR_ERR_BADPARAM;
  // The lock is held across all pieces of the transfer. It is released below only if taking it
  // returned 0.
  int locked = zandor_lock(c);
  uint8_t* p = static_cast<uint8_t*>(buf);
  int64_t remaining = words, done_words = 0;
  int rc = 0;
  uint8_t st = 0;
  uint32_t cs = 0;
  std::vector<uint32_t> data;
  uint64_t first_addr = addr;
  uint32_t first = 0;
  // Elements narrower than a word sit in the byte lane given by their address. At 0x1001 a byte
  // goes to bits 8 to 15, and the following ones to bits 16, 24 and then 0 of their own words.
  unsigned lane = static_cast<unsigned>(addr % 4) * 8;
  while (remaining > 0) {
    uint32_t piece =
        remaining < static_cast<int64_t>(maxw) ? static_cast<uint32_t>(remaining) : maxw;
    // With flag 2 a piece must not run past a 1024-byte boundary. At address 0x3F8 with four words
    // the end is 0x408, so the piece is cut to (1024 - 1016) / 4 = 2 words and the rest goes in
    // the next round.
    if ((flags & 2) && ((addr ^ (addr + static_cast<uint64_t>(piece) * esize)) >> 10) != 0) {
      uint32_t cut = static_cast<uint32_t>((1024 - (addr % 1024)) / static_cast<uint64_t>(esize));
      // An unaligned address can leave less than one element before the boundary, such as a
      // halfword at 0x3FF. At least one element is still sent, or the loop would never advance.
      if (cut == 0) cut = 1;
      if (cut < piece) piece = cut;
    }
    data.assign(piece, 0);
    // Packing a write moves the lane through the whole piece. If the probe takes fewer elements,
    // the position has to be worked out again from this start.
    unsigned save_lane = lane;
    if (write) {
      for (uint32_t i = 0; i < piece; i++) {
        if (width == 4 || width == 8) {
          memcpy(&data[i], p + 4 * i, 4);
        } else {
          uint32_t v = width == 1 ? p[i] : static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8));
          data[i] = v << lane;
          lane = (lane + 8 * static_cast<unsigned>(width)) % 32;
        }
      }
    }
    int done = 0;
    rc = zandor_dap_command(c, chip, zdwire::kMemApApb, write ? 0x8018 : 0x18, apsel, addr,
                            data.data(), static_cast<int>(piece), write, true, true, &done, &st,
                            &cs, me);
    if (rc != 0) {
      if (!write && done > 0 && st != 0) done_words += done;
      break;
    }
    if (static_cast<uint32_t>(done) > piece) {
      if (write)
        ZDlog("MEMAP", ZDLOG_ERROR,
              "{%s} wrote %d words to probe when %d words provided in request", me, done,
              static_cast<int>(piece));
      else
        ZDlog("MEMAP", ZDLOG_ERROR, "{%s} read %d words from probe when %d words requested", me,
              done, static_cast<int>(piece));
      // A count above the piece would move the buffer pointer and the remaining count too far, so
      // it is limited before either is used.
      done = static_cast<int>(piece);
    }
    if (!write) {
      lane = save_lane;
      for (int i = 0; i < done; i++) {
        if (width == 4 || width == 8) {
          memcpy(p + 4 * i, &data[static_cast<size_t>(i)], 4);
        } else {
          uint32_t v = data[static_cast<size_t>(i)] >> lane;
          if (width == 1)
            p[i] = static_cast<uint8_t>(v);
          else {
            p[2 * i] = static_cast<uint8_t>(v);
            p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
          }
          lane = (lane + 8 * static_cast<unsigned>(width)) % 32;
        }
      }
    } else if (width != 4 && width != 8) {
      // Lanes of elements not taken advance only by what was done.
      lane = (save_lane + 8 * static_cast<unsigned>(width) * static_cast<unsigned>(done)) % 32;
    }
    // The first word is kept for the closing log line only, since the vector is refilled for each
    // piece.
    if (done_words == 0 && done > 0) first = data[0];
    done_words += done;
    // This is reached when probe errors are set to be ignored on the connection. For a read the
    // words that came back have been stored and counted, but the transfer still ends here with an
    // error.
    if (!write && st != 0) {
      rc = ZANDOR_ERR_NOMEM;
      break;
    }
    // Repeating a request that made no progress could go on forever. A read ends with
    // ZANDOR_ERR_NODATA, while a write ends with result 0 and a short count, so callers have to
    // compare the count.
    if (done == 0) {
      if (!write) {
        ZDlog("MEMAP", ZDLOG_ERROR,
              "{%s} 0 words from probe when %d words left to read for address 0x%016llX", me,
              static_cast<int>(remaining), static_cast<unsigned long long>(addr));
        rc = ZANDOR_ERR_NODATA;
      }
      break;
    }
    p += static_cast<size_t>(done) * static_cast<size_t>(esize);
    // Flag 1 keeps the address fixed, so every piece goes to the same place while the buffer
    // pointer still moves on.
    if (!(flags & 1)) addr += static_cast<uint64_t>(done) * static_cast<uint64_t>(esize);
    remaining -= done;
  }
  // The count goes back in elements. For width 8 an odd word is dropped: 3 words done count as 1
  // element.
  if (locked == 0) zandor_unlock(c);
  *count = static_cast<uint32_t>(width == 8 ? done_words / 2 : done_words);
  if (rc != 0) {
    // A hardware error with bit 0x20 set in the command status is reported as a failed memory
    // access rather than as a fault of the probe.
    if (st == 0xfe && (cs & 0x20)) rc = ZANDOR_ERR_NOMEM;
    ZDlog("MEMAP", ZDLOG_DOM_MEMAP,
          write ? "## memapw %u 0x%016llX (%d) failed: err=%s, count=%d, status=%s, cmdstat=%x\n"
                : "## memapr %u 0x%016llX (%d) failed: err=%s, count=%d, status=%s, cmdstat=%x\n",
          apsel, static_cast<unsigned long long>(first_addr), static_cast<int>(words),
          ZDstrerror_text(rc), static_cast<int>(done_words), dapstat_name(st), cs);
    if (st == 0xff) zandor_memap_recovery(c, chip, apsel);
  } else if (words == 1) {
    ZDlog("MEMAP", ZDLOG_DOM_MEMAP,
          write ? "## memapw %u 0x%016llX 0x%08X\n" : "## memapr %u 0x%016llX -> 0x%08X\n", apsel,
          static_cast<unsigned long long>(first_addr), first);
  } else {
    ZDlog("MEMAP", ZDLOG_DOM_MEMAP,
          write ? "## memapw %u 0x%016llX 0x%08X ...(%d)\n"
                : "## memapr %u 0x%016llX %d -> 0x%08X ...\n",
          apsel, static_cast<unsigned long long>(first_addr), static_cast<int>(words), first);
  }
  return rc;
}

int zandor_memap_bus_read(ZDconn_t* c, ZDchip_t* chip, uint32_t apsel, uint64_t addr, void* buf,
                          int width, uint32_t* count, uint32_t flags) {
  return bus_transfer(c, chip, apsel, addr, buf, width, count, flags, false);
}

int zandor_memap_bus_write(ZDconn_t* c, ZDchip_t* chip, uint32_t apsel, uint64_t addr,
                           const void* buf, int width, uint32_t* count, uint32_t flags) {
  return bus_transfer(c, chip, apsel, addr, const_cast<void*>(buf), width, count, flags, true);
}

// Checks the request, prepares the control register of the access port, runs the transfer through
// the SoC layer or directly, and then puts the register back. The count is zeroed first, so a
// rejected call reports nothing done.
static int memap_transfer(ZDap_t* ap, uint64_t addr, void* buf, int width, uint32_t* count,
                          uint32_t flags, bool write) {
  if (count == nullptr) return ZANDOR_ERR_INVAL;
  uint32_t asked = *count;
  *count = 0;
  if (ap == nullptr || !(ap->kind & ZANDOR_AP_MEM) || ap->dp == nullptr) return ZANDOR_ERR_INVAL;
  if (width != 1 && width != 2 && width != 4 && width != 8) return ZANDOR_ERR_NOTSUPPORTED;
  // Port 1 takes only 4-byte accesses and 8-byte accesses work only on port 4. These are rules
  // about the port number, not about its type.
  if (width != 4 && ap->select == 1) return ZANDOR_ERR_INVAL;
  if (width == 8 && ap->select != 4) return ZANDOR_ERR_INVAL;
  if (buf == nullptr && asked > 0) return ZANDOR_ERR_INVAL;
  ZDchip_t* chip = ap->dp->chip;
  ZDconn_t* c = chip->conn;
  bool csw_changed = false;
  uint32_t old_csw = 0;
  // A single word access, or a word access with caller flags, leaves the control register alone
  // and saves the extra read and write.
  if (width != 4 || (asked >= 2 && flags == 0)) {
    uint32_t csw = 0;
    int rc = ZDap_read(ap, 0, &csw);
    if (rc != 0) return rc;
    old_csw = csw;
    uint32_t v;
    if (asked >= 2 && flags == 0) {
      // Two or more elements without caller flags use the incrementing mode. Flag 2 goes with it,
      // so that bus_transfer splits the pieces at 1024-byte boundaries.
      flags |= 2;
      v = (csw & ~0x30u) | 0x10u;
    } else {
      v = csw & ~0x37u;
    }
    v = (v & ~0x27u) | csw_size(width);
    // The register is written only if its value changes. A low byte of 0x52 with width 4 first
    // becomes 0x42 | 0x10 = 0x52, then 0x50 | 2 = 0x52 again, so nothing is sent and nothing has
    // to be restored.
    if (v != csw) {
      rc = ZDap_write(ap, 0, v);
      if (rc != 0) return rc;
      csw_changed = true;
    }
  }
  uint32_t n = asked;
  int rc;
  // An identified chip with a SoC object goes through the CPU layer's calls, and any other goes
  // straight to the probe. In both cases n comes back as the number of elements done.
  if (chip->soc != nullptr)
    rc = write ? zandor_layer_soc_memap_write(chip, ap->select, addr, buf, width, &n, flags)
               : zandor_layer_soc_memap_read(chip, ap->select, addr, buf, width, &n, flags);
  else
    rc = write ? zandor_memap_bus_write(c, chip, ap->select, addr, buf, width, &n, flags)
               : zandor_memap_bus_read(c, chip, ap->select, addr, buf, width, &n, flags);
  *count = n;
  // The old value is put back even after a failed transfer. The result of this write is ignored,
  // so it cannot hide the transfer's own error.
  if (csw_changed) ZDap_write(ap, 0, old_csw);
  return rc;
}

int ZDmemap_readvals(ZDap_t* ap, uint64_t addr, void* buf, int width, uint32_t* count,
                     uint32_t flags) {
  return memap_transfer(ap, addr, buf, width, count, flags, false);
}

int ZDmemap_writevals(ZDap_t* ap, uint64_t addr, const void* buf, int width, uint32_t* count,
                      uint32_t flags) {
  return memap_transfer(ap, addr, const_cast<void*>(buf), width, count, flags, true);
}

// The length is in bytes and is rounded down to whole words: 10 asks for 2 words and comes back as
// 8. It is updated on failure too, so it tells how much was done.
int ZDmemap_readmemblock(ZDap_t* ap, uint64_t addr, uint32_t* len, void* buf) {
  if (len == nullptr) return ZANDOR_ERR_INVAL;
  uint32_t n = *len / 4;
  int rc = ZDmemap_readvals(ap, addr, buf, 4, &n, 0);
  *len = 4 * n;
  return rc;
}

int ZDmemap_writememblock(ZDap_t* ap, uint64_t addr, uint32_t* len, const void* buf) {
  if (len == nullptr) return ZANDOR_ERR_INVAL;
  uint32_t n = *len / 4;
  int rc = ZDmemap_writevals(ap, addr, buf, 4, &n, 0);
  *len = 4 * n;
  return rc;
}

int ZDmemap_read(ZDap_t* ap, uint64_t addr, uint32_t* value) {
  // The count is not handed back, so callers have only the result code to go by. One word with
  // flags 0 also skips the control register step.
  uint32_t n = 1;
  return ZDmemap_readvals(ap, addr, value, 4, &n, 0);
}

int ZDmemap_write(ZDap_t* ap, uint64_t addr, uint32_t value) {
  uint32_t n = 1;
  return ZDmemap_writevals(ap, addr, &value, 4, &n, 0);
}

int ZDmemap_read64(ZDap_t* ap, uint64_t addr, uint64_t* value) {
  // Width 8 makes the transfer set up the control register even for one element, and it is
  // accepted only on port 4.
  uint32_t n = 1;
  return ZDmemap_readvals(ap, addr, value, 8, &n, 0);
}

int ZDmemap_write64(ZDap_t* ap, uint64_t addr, uint64_t value) {
  uint32_t n = 1;
  return ZDmemap_writevals(ap, addr, &value, 8, &n, 0);
}

int ZDmemap_lmflash(ZDap_t* ap, uint32_t first, uint16_t second, uint32_t third,
                    const uint32_t* words, uint32_t nwords) {
  // This covers a null access port and a missing debug port in one test, before either is used
  // below.
  ZDconn_t* c = conn_of(ap);
  if (c == nullptr || (nwords > 0 && words == nullptr)) return ZANDOR_ERR_INVAL;
  // The limit counts data words only; the 16 header bytes come on top.
  if (nwords > zandor_max_words(c)) return ZANDOR_ERR_INVAL;
  // The vector starts zeroed, so byte 5, which is not set below, goes out as 0. Three words make a
  // request of 16 + 12 = 28 bytes.
  std::vector<uint8_t> req(16 + 4 * static_cast<size_t>(nwords), 0);
  memcpy(&req[0], &first, 4);
  req[4] = static_cast<uint8_t>(ap->select);
  memcpy(&req[6], &second, 2);
  memcpy(&req[8], &third, 4);
  memcpy(&req[12], &nwords, 4);
  if (nwords > 0) memcpy(&req[16], words, 4 * nwords);
  // The reply is received but not looked at, so only the transport's result reaches the caller.
  uint8_t rsp[32];
  return zandor_simple(c, zdwire::kLmFlash, ap->dp->chip->rec.handle, 0, req.data(),
                       static_cast<uint32_t>(req.size()), rsp, sizeof rsp, nullptr);
}

}  // extern "C"
