// The command transport: one packet out, one packet back, over TCP or the kernel client.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "platform/clock/clock.h"
#include "platform/registry/user_client.h"
#include "probe/core/conn.h"

namespace {

// The eight entries are indexed by bits 12 to 14 of a command code, so their order is fixed by the
// codes themselves. kFamilyMax and kNames use the same index, and a family added or moved in one
// has to be added or moved in the other two.
constexpr const char* kFamily[] = {"GEN",   "JTAG",  "ARMDAP", "ARM7",
                                   "RELAY", "CALDO", "META",   "PROBED"};
// Highest command number accepted per family, inclusive, so each name table needs one more entry
// than its number here: 11 for GEN goes with twelve names. command_name checks nothing else before
// indexing, so a limit raised without a longer table reads past its end.
constexpr int kFamilyMax[] = {11, 16, 4, 1, 2, 12, 2, 5};
constexpr const char* kGen[] = {"NOP",      "VERSION", "MODE",  "GETSETTCK",  "SWDRESET",  "LCDCTL",
                                "FWUPDATE", "FPI2C",   "DIAGS", "DISCONNECT", "FACTSERNO", ""};
constexpr const char* kJtag[] = {"TGTSTAT", "SRST",   "TRST", "EXPLORE", "CHIPCNT",   "TLR",
                                 "IRSCAN",  "SETCLR", "SCAN", "RTI",     "APEXPLORE", "IDLE",
                                 "SPIXACT", "SRSTM",  "",     "",        ""};
constexpr const char* kDap[] = {"DPAP", "MEMAP", "JTAGAP", "MEMAP_APB", "LMFLASH"};
constexpr const char* kArm7[] = {"SCANDEBUG", "EICE"};
constexpr const char* kRelay[] = {"GETRELAY", "SETRELAY", "ENUM"};
constexpr const char* kCaldo[] = {"XINIT",    "XPROG",         "XSTAT",          "EPIREAD",
                                  "EPIWRITE", "ACQ_STARTSTOP", "ACQ_SETUP",      "SPI",
                                  "FPGAINIT", "JTAGPORT",      "ACQ_SAMPLE_SPI", "ACQ_SAMPLE_I2C",
                                  "ONEWIRE"};
constexpr const char* kMeta[] = {"BLK", "REG", "SETTHREAD"};
constexpr const char* kProbed[] = {"KICKINFO", "", "", "", "", ""};
const char* const* const kNames[] = {kGen, kJtag, kDap, kArm7, kRelay, kCaldo, kMeta, kProbed};

std::string sfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first and allocates only when the result does not fit. A vsnprintf
// failure gives an empty string.
std::string sfmt(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // n leaves out the terminator, so 255 characters still fit in the 256-byte buffer, while 256
  // take the second pass.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string s(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf has used up the argument list, so it must be started again before the
  // second pass. The string is one byte longer than the text to hold the terminator, and the
  // resize drops that byte.
  va_start(ap, fmt);
  vsnprintf(s.data(), s.size(), fmt, ap);
  va_end(ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Splits a code into a family (bits 12 to 14) and a number (low 12 bits): 0x1003 is family 1,
// number 3, "EXPLORE". Bit 15 is ignored. A number above the family's limit is logged and gives
// "BADCODE", so the result is a valid string for any code.
const char* command_name(uint16_t code) {
  int fam = (code >> 12) & 7;
  int num = code & 0xfff;
  if (num > kFamilyMax[fam]) {
    ZDlog("XACT", ZDLOG_STD, "{%s@%d} Unknown CS code [%u]", __func__, __LINE__, code);
    return "BADCODE";
  }
  return kNames[fam][num];
}

// Seconds allowed for one phase of a command. drain, send_socket and read_response each start
// their own deadline with it, so a command that has to drain first can take up to three times this
// long.
int timeout_of(ZDconn_t* c) { return c->version.type == 3 ? 60 : 30; }

// Dumps one packet as hex, the 8-byte header and the payload in separate fields. A length of zero
// leaves the payload field out.
void log_packet(const char* fn, const char* what, const cscommand_t* h, const void* payload,
                uint32_t len) {
  // Leaves before any hex text is built, because this runs for every packet sent and received over
  // the socket.
  if (ZDlog_domain_get("CSPDATA") < 2) return;
  auto hex = [](const void* p, size_t n) {
    if (p == nullptr) return std::string("None");
    std::string s;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++) s += sfmt("%02X ", b[i]);
    // Removes the space after the last byte, so the bytes 0A and FF come out as "0A FF".
    if (!s.empty()) s.pop_back();
    return s;
  };
  if (len > 0)
    ZDlog("CSPDATA", ZDLOG_STD, "{%s} %s: |%s|-|%s|", fn, what, hex(h, 8).c_str(),
          hex(payload, len).c_str());
  else
    ZDlog("CSPDATA", ZDLOG_STD, "{%s} %s: |%s|", fn, what, hex(h, 8).c_str());
}

// Reads up to len bytes before the deadline; *got is what arrived. 0 or an error.
int read_until(int fd, void* buf, size_t len, const orv::clk::Deadline& dl, const char* key,
               size_t* got) {
  // *got is kept up to date on failure too. Callers need the partial count to know how far into a
  // packet the stream stands, and register_drain and drain resume from it. A len of 0 returns 0
  // without touching the socket.
  uint8_t* p = static_cast<uint8_t*>(buf);
  *got = 0;
  // Retry messages are logged once per call, so a run of interrupted calls does not flood the
  // history.
  bool logged_poll = false, logged_recv = false;
  while (*got < len) {
    struct pollfd pfd = {fd, POLLIN, 0};
    // The wait is recomputed from the same deadline on each pass, so data that trickles in does
    // not extend the total time.
    int r = poll(&pfd, 1, dl.host_timeout_ms());
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (!logged_poll)
          ZDlog(key, ZDLOG_STD, "{%s[select]} %d(%s) [RETRYING]", key, errno, strerror(errno));
        logged_poll = true;
        // Without this check, repeated signals could keep the loop going past the deadline, since
        // an interrupted poll does not report a timeout.
        if (dl.expired()) return ZANDOR_ERR_TIMEOUT;
        continue;
      }
      ZDlog(key, ZDLOG_ERROR,
            "{%s[select]} ret=%d(%s) waiting for data from the probe server (at select)", key, r,
            strerror(errno));
      return ZANDOR_ERR_FAILURE;
    }
    if (r == 0) {
      ZDlog(key, ZDLOG_ERROR, "{%s[select]} timeout while waiting for data from the probe server",
            key);
      return ZANDOR_ERR_TIMEOUT;
    }
    // POLLHUP and POLLERR go on to recv on purpose: it returns any bytes still queued and then
    // reports the close or the error itself.
    if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
      ZDlog(key, ZDLOG_ERROR, "{%s} select success without file descriptor set", key);
      return ZANDOR_ERR_ANOMALY;
    }
    ssize_t n = recv(fd, p + *got, len - *got, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (!logged_recv)
          ZDlog(key, ZDLOG_STD, "{%s[recv]} %d(%s) [RETRYING]", key, errno, strerror(errno));
        logged_recv = true;
        if (dl.expired()) return ZANDOR_ERR_TIMEOUT;
        continue;
      }
      ZDlog(key, ZDLOG_ERROR, "{%s} error %d(%s) reading data from the probe server (at recv)", key,
            errno, strerror(errno));
      return ZANDOR_ERR_FAILURE;
    }
    // An orderly close gets its own code, because read_response registers no drain for it: no more
    // bytes can follow.
    if (n == 0) {
      ZDlog(key, ZDLOG_ERROR,
            "{%s} probe device server closed the connection while trying to read data (at recv)",
            key);
      return ZANDOR_ERR_PROBEEOF;
    }
    *got += static_cast<size_t>(n);
  }
  return 0;
}

// Records that the rest of one response is still to come on the socket, so that drain can discard
// it before the next command. hdr_rcvd and payload_rcvd say how much has already been read.
// Nothing is read here.
int register_drain(ZDconn_t* c, const cscommand_t* hdr, int hdr_rcvd, uint32_t payload_rcvd,
                   uint32_t expect, const char* why) {
  // There is room for one outstanding packet only. Overwriting the record would lose the position
  // in the stream.
  if (c->drain_packets >= 1) {
    ZDlog(c->logkey, ZDLOG_BUG, "{%s:%s@%d} Drain is full (at %d packets) [%s].\n", ZD_FILE,
          __func__, __LINE__, c->drain_packets, why);
    return ZANDOR_ERR_TOOMANY;
  }
  if (c->drain_hdr_rcvd != 0 || c->drain_rcvd != 0) {
    ZDlog(c->logkey, ZDLOG_BUG,
          "{%s:%s@%d} Starting drain when partial (%d cmd, %d buf already) [%s].\n", ZD_FILE,
          __func__, __LINE__, c->drain_hdr_rcvd, static_cast<int>(c->drain_rcvd), why);
    return ZANDOR_ERR_ANOMALY;
  }
  if (hdr_rcvd > 8) {
    ZDlog(c->logkey, ZDLOG_BUG,
          "{%s:%s@%d} cmd_rcvd=%d is greater than sizeof(cscommand_t)=%ld [%s].\n", ZD_FILE,
          __func__, __LINE__, hdr_rcvd, static_cast<long>(sizeof(cscommand_t)), why);
    return ZANDOR_ERR_ANOMALY;
  }
  c->drain_packets = 1;
  // A partial header is saved because its remaining bytes are appended to it later. With 3 bytes
  // received, drain reads the other 5 to offset 3 and only then knows the payload length.
  if (hdr != nullptr && hdr_rcvd > 0) memcpy(&c->drain_hdr, hdr, static_cast<size_t>(hdr_rcvd));
  c->drain_hdr_rcvd = hdr_rcvd;
  c->drain_rcvd = payload_rcvd;
  // The header's length counts only once all 8 bytes are in. Until then the caller's expected size
  // is an estimate, and drain enlarges the buffer if the real length turns out greater.
  uint32_t size = hdr_rcvd == 8 ? c->drain_hdr.length : expect;
  free(c->drain_buf);
  c->drain_buf = size > 0 ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  // A failed allocation is not an error at this point. A size of 0 makes drain allocate again when
  // it needs the buffer.
  c->drain_size = c->drain_buf != nullptr ? size : 0;
  ZDlog(c->logkey, ZDLOG_STD, "{%s} drain_packets=%d, cmd_rcvd=%d, payload_rcvd=%d [%s]", __func__,
        c->drain_packets, hdr_rcvd, static_cast<int>(payload_rcvd), why);
  return 0;
}

// Forgets the pending packet and frees its buffer. The fields are reset even when no packet was
// registered, so the next register_drain starts from a clean record.
void end_drain(ZDconn_t* c, const char* why) {
  if (c->drain_packets == 0) {
    ZDlog(c->logkey, ZDLOG_BUG, "{%s@%d} Drain empty on decr [%s].", __func__, __LINE__, why);
  } else {
    c->drain_packets = 0;
    ZDlog(c->logkey, ZDLOG_STD, "{%s} drain_packets=%d [%s]", __func__, c->drain_packets, why);
  }
  c->drain_hdr_rcvd = 0;
  c->drain_rcvd = 0;
  free(c->drain_buf);
  c->drain_buf = nullptr;
  c->drain_size = 0;
}

// Bound on one drained payload: the packet's 16-bit length field.
int drain(ZDconn_t* c) {
  // Reads and discards what register_drain recorded, first the rest of the header, then the rest
  // of the payload. On a timeout or read error the progress stays in the connection, so the next
  // command carries on from the same byte. Returns 0 at once when nothing is pending.
  if (c->drain_packets == 0) return 0;
  orv::clk::Deadline dl = orv::clk::Deadline::after(std::chrono::seconds(timeout_of(c)));
  size_t got = 0;
  if (c->drain_hdr_rcvd < 8) {
    int rc = read_until(c->sock, reinterpret_cast<uint8_t*>(&c->drain_hdr) + c->drain_hdr_rcvd,
                        static_cast<size_t>(8 - c->drain_hdr_rcvd), dl, c->logkey, &got);
    // The count is added before the error check, otherwise bytes already taken from the socket
    // would be read for a second time on the next attempt.
    c->drain_hdr_rcvd += static_cast<int>(got);
    if (rc != 0) return rc;
    if (c->drain_hdr.length == 0) {
      end_drain(c, "RESPONSE_NO_PAYLOAD");
      return 0;
    }
  }
  uint32_t len = c->drain_hdr.length;
  if (c->drain_rcvd > len) {
    ZDlog(c->logkey, ZDLOG_BUG,
          "{%s@%d} Inconsistency in response payload handling (addr=%p, size=%d, cs_length=%d, "
          "rcvd=%d).",
          __func__, __LINE__, static_cast<void*>(c->drain_buf), static_cast<int>(c->drain_size),
          static_cast<int>(len), static_cast<int>(c->drain_rcvd));
    end_drain(c, "INCONSISTENT");
    return ZANDOR_ERR_ANOMALY;
  }
  // Earlier payload bytes are not copied to the new buffer, as drained data is thrown away. Only
  // drain_rcvd matters, since it sets how much is left to read.
  if (c->drain_size < len) {
    free(c->drain_buf);
    c->drain_buf = static_cast<uint8_t*>(malloc(len));
    if (c->drain_buf == nullptr) {
      ZDlog(c->logkey, ZDLOG_ERROR, "{%s@%d} Unable to allocate drain payload buffer of %d bytes.",
            __func__, __LINE__, static_cast<int>(len));
      c->drain_size = 0;
      return ZANDOR_ERR_OUTOFMEMORY;
    }
    c->drain_size = len;
  }
  int rc =
      read_until(c->sock, c->drain_buf + c->drain_rcvd, len - c->drain_rcvd, dl, c->logkey, &got);
  // As with the header, progress is saved before a failure is returned.
  c->drain_rcvd += static_cast<uint32_t>(got);
  if (rc != 0) return rc;
  end_drain(c, "RESPONSE_PAYLOAD_DONE");
  return 0;
}

// Reads one header and its payload into cmd under a single deadline. When it stops partway with
// the connection still open, it registers the remainder, which keeps the stream aligned on packet
// boundaries for the next command.
int read_response(ZDconn_t* c, zandor_request_t* cmd) {
  // zandor_command drains before it sends, so a pending packet here means the bookkeeping is out
  // of step. It is dropped and the read goes on.
  if (c->drain_packets != 0) {
    ZDlog(c->logkey, ZDLOG_BUG, "{%s@%d} Attempt to read response when rsp_drain_packets=%d.",
          __func__, __LINE__, c->drain_packets);
    end_drain(c, "ANOMALY");
  }
  orv::clk::Deadline dl = orv::clk::Deadline::after(std::chrono::seconds(timeout_of(c)));
  size_t got = 0;
  int rc = read_until(c->sock, &cmd->rsp, 8, dl, c->logkey, &got);
  if (rc != 0) {
    // The expected payload size is only a first guess for the drain buffer, because the header
    // that holds the true length is incomplete.
    if (rc != ZANDOR_ERR_PROBEEOF)
      register_drain(c, &cmd->rsp, static_cast<int>(got), 0, cmd->rsp_size, "RESPONSE_CMD");
    ZDlog(c->logkey, ZDLOG_ERROR, "{%s:%s@%d} [%s] unable to read command response\n", ZD_FILE,
          __func__, __LINE__, ZDstrerror(rc));
    return rc;
  }
  uint32_t len = cmd->rsp.length;
  if (len == 0) {
    // Bytes waiting behind a header that announced none are a fault of the peer.
    struct pollfd pfd = {c->sock, POLLIN, 0};
    // A zero timeout makes this a check of what has already arrived, not a wait. A recv result of
    // 0, meaning the peer has closed, is not treated as an error because the response itself is
    // complete.
    if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
      uint8_t junk[256];
      ssize_t n = recv(c->sock, junk, sizeof junk, MSG_DONTWAIT);
      if (n > 0) {
        ZDlog(c->logkey, ZDLOG_ERROR,
              "{%s@%d} Probe response payload read when no payload indicated.", __func__, __LINE__);
        return ZANDOR_ERR_EMPTY;
      }
    }
    log_packet(__func__, "TCP recv", &cmd->rsp, nullptr, 0);
    return 0;
  }
  // An oversized payload is left in the socket, not cut to fit. If 100 bytes are announced for a
  // 64-byte buffer, none are copied, and all 100 are discarded by drain before the next command
  // goes out.
  if (len > cmd->rsp_size || cmd->rsp_payload == nullptr) {
    ZDlog(c->logkey, ZDLOG_ERROR,
          "{%s@%d} Probe response of %d payload bytes when local payload of %d bytes.", __func__,
          __LINE__, static_cast<int>(len), static_cast<int>(cmd->rsp_size));
    int d = register_drain(c, &cmd->rsp, 8, 0, len, "PAYLOAD_OVERFLOW");
    if (d != 0)
      ZDlog(c->logkey, ZDLOG_ERROR,
            "{%s:%s@%d} [%s] Unable to increment set of packets to be drained.\n", ZD_FILE,
            __func__, __LINE__, ZDstrerror(d));
    return ZANDOR_ERR_PROBECOMMAND;
  }
  rc = read_until(c->sock, cmd->rsp_payload, len, dl, c->logkey, &got);
  if (rc != 0) {
    // The header is complete, so only the payload position is needed: with 40 of 100 bytes read,
    // drain fetches the other 60.
    if (rc != ZANDOR_ERR_PROBEEOF)
      register_drain(c, &cmd->rsp, 8, static_cast<uint32_t>(got), len, "RESPONSE_PAYLOAD");
    ZDlog(c->logkey, ZDLOG_ERROR, "{%s:%s@%d} [%s] unable to read response payload\n", ZD_FILE,
          __func__, __LINE__, ZDstrerror(rc));
    return rc;
  }
  log_packet(__func__, "TCP recv", &cmd->rsp, cmd->rsp_payload, len);
  return 0;
}

// Sends header and payload, then waits for the answer through read_response, which starts a fresh
// deadline. The payload has to stay valid until this returns.
int send_socket(ZDconn_t* c, zandor_request_t* cmd) {
  log_packet(__func__, "TCP send", &cmd->cmd, cmd->payload, cmd->length);
  orv::clk::Deadline dl = orv::clk::Deadline::after(std::chrono::seconds(timeout_of(c)));
  size_t total = 8 + cmd->length, sent = 0;
  while (sent < total) {
    struct iovec iov[2];
    int n = 0;
    // While header bytes remain, both pieces go into one sendmsg, so a small command can leave as
    // one segment even with TCP_NODELAY set. After a short write of 3 bytes the next call sends 5
    // header bytes and the payload.
    if (sent < 8) {
      iov[n].iov_base = reinterpret_cast<uint8_t*>(&cmd->cmd) + sent;
      iov[n].iov_len = 8 - sent;
      n++;
      if (cmd->length > 0) {
        iov[n].iov_base = const_cast<void*>(cmd->payload);
        iov[n].iov_len = cmd->length;
        n++;
      }
    } else {
      // Only payload is left, and the 8 header bytes are taken off the offset: with 20 bytes sent,
      // sending resumes at payload byte 12.
      iov[n].iov_base =
          const_cast<uint8_t*>(static_cast<const uint8_t*>(cmd->payload)) + (sent - 8);
      iov[n].iov_len = total - sent;
      n++;
    }
    struct msghdr mh {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(n);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the process.
    ssize_t w = sendmsg(c->sock, &mh, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (dl.expired()) {
          ZDlog(c->logkey, ZDLOG_ERROR, "{%s@%d} Timeout while sending probe command.", __func__,
                __LINE__);
          return ZANDOR_ERR_TIMEOUT;
        }
        struct pollfd pfd = {c->sock, POLLOUT, 0};
        poll(&pfd, 1, dl.host_timeout_ms());
        continue;
      }
      ZDlog(c->logkey, ZDLOG_ERROR, "{%s@%d} Failed to send probe command (error %d).", __func__,
            __LINE__, errno);
      return ZANDOR_ERR_PROBECOMMAND;
    }
    sent += static_cast<size_t>(w);
    // The deadline is also checked after progress, since a peer that accepts a few bytes at a time
    // would not reach the check above.
    if (sent < total && dl.expired()) {
      ZDlog(c->logkey, ZDLOG_ERROR, "{%s@%d} Timeout while sending probe command.", __func__,
            __LINE__);
      return ZANDOR_ERR_TIMEOUT;
    }
  }
  return read_response(c, cmd);
}

// Carries out the exchange as one call with fixed 64-byte buffers. There is no byte stream here,
// so a failure leaves nothing to drain.
int send_kernel(ZDconn_t* c, zandor_request_t* cmd) {
  if (c->user_client == 0) {
    ZDlog(c->logkey, ZDLOG_ERROR, "{%s@%d} neither socket nor kext connection available", __func__,
          __LINE__);
    return ZANDOR_ERR_ANOMALY;
  }
  size_t need = static_cast<size_t>(cmd->length) + 8;
  // Header and payload share the 64 bytes, which leaves at most 56 for the payload.
  if (need > 64) {
    ZDlog(c->logkey, ZDLOG_ERROR,
          "{%s@%d} cmd is too large to fit into max packet size (%zd > %zd)", __func__, __LINE__,
          static_cast<ssize_t>(need), static_cast<ssize_t>(64));
    return ZANDOR_ERR_PROBECOMMAND;
  }
  uint8_t in[64] = {0}, out[64] = {0};
  memcpy(in, &cmd->cmd, 8);
  if (cmd->length > 0) memcpy(in + 8, cmd->payload, cmd->length);
  size_t outlen = sizeof out;
  int kr = RgConnectCallStructMethod(c->user_client, 2, in, need, out, &outlen);
  if (kr != 0) {
    ZDlog(c->logkey, ZDLOG_ERROR, "{%s@%d} RgConnectCallStructMethod failed, err = 0x%08x",
          __func__, __LINE__, static_cast<unsigned>(kr));
    return ZANDOR_ERR_PROBECOMMAND;
  }
  cscommand_t rsp;
  if (outlen < 8) {
    ZDlog(c->logkey, ZDLOG_ERROR,
          "{%s@%d} resp is too large to fit into max packet size (%zd > %zd)", __func__, __LINE__,
          static_cast<ssize_t>(8), static_cast<ssize_t>(outlen));
    return ZANDOR_ERR_PROBECOMMAND;
  }
  memcpy(&rsp, out, 8);
  size_t rlen = static_cast<size_t>(rsp.length) + 8;
  // The announced length is checked against what the call returned and against the caller's buffer
  // before anything is copied. A length of 10 needs an outlen of at least 18 and an rsp_size of at
  // least 10.
  if (rlen > outlen || rsp.length > cmd->rsp_size) {
    ZDlog(c->logkey, ZDLOG_ERROR,
          "{%s@%d} resp is too large to fit into max packet size (%zd > %zd)", __func__, __LINE__,
          static_cast<ssize_t>(rlen), static_cast<ssize_t>(outlen));
    return ZANDOR_ERR_PROBECOMMAND;
  }
  cmd->rsp = rsp;
  if (rsp.length > 0) memcpy(cmd->rsp_payload, out + 8, rsp.length);
  cmd->rsp_size = static_cast<uint32_t>(rlen);
  return 0;
}

}  // namespace

extern "C" {

// Splits a response status into bit 15, which marks an error, and a 15-bit code. Only a status
// with that bit set gives a nonzero result; a code without it returns 0 and can be seen only
// through name and kind. Either pointer may be null.
int zandor_err_from_cs_type(ZDconn_t*, unsigned status, const char** kind, const char** name) {
  unsigned code = status & 0x7fff;
  int err = 0;
  const char* nm = "OK";
  if (code != 0) {
    bool known = false;
    err = zandor_cs_status_to_error(code, &known);
    nm = ZDstr_cs_error(code);
    if (!known) {
      ZDlog("XACT", ZDLOG_ERROR, "{%s@%d} Unknown CS command error [%d]", __func__, __LINE__,
            static_cast<int>(code));
      nm = "UNKNOWN";
      // An unlisted code still has to count as a failure when the error bit is set.
      err = ZANDOR_ERR_INVAL;
    }
  }
  bool is_err = (status & 0x8000) != 0;
  if (kind != nullptr) *kind = is_err ? "ERROR" : "STATUS";
  if (name != nullptr) *name = nm;
  return is_err ? err : 0;
}

// Describes a header for the log. The code field is read as a status in a response and as a family
// and number in a command, so the flag must match the direction. The text is allocated by strdup
// and the caller frees it.
char* zandor_cs_code_name(ZDconn_t* conn, const cscommand_t* h, bool response) {
  std::string s;
  if (response) {
    const char* kind;
    const char* name;
    zandor_err_from_cs_type(conn, h->code, &kind, &name);
    s = sfmt("%s %s:l=%u,c=0x%X,i=0x%X,f=0x%X", kind, name, h->length, h->chip, h->id, h->flags);
  } else {
    s = sfmt("%s,%s:l=%u,c=0x%X,i=0x%X,f=0x%X", kFamily[(h->code >> 12) & 7], command_name(h->code),
             h->length, h->chip, h->id, h->flags);
  }
  return strdup(s.c_str());
}

// Resets the protocol state without touching the socket or taking the command lock. Numbering
// starts again, so the next request has number 1.
void zandor_csprotocol_cleanup(ZDconn_t* c) {
  c->reqnum = 0;
  c->drain_packets = 0;
  c->drain_hdr_rcvd = 0;
  c->drain_rcvd = 0;
  free(c->drain_buf);
  c->drain_buf = nullptr;
  c->drain_size = 0;
}

// Runs one command under the lock: drain leftovers, number the request, send it, read the answer,
// then compare numbers. Returns 0, a transport error, or the error carried in the response status.
int zandor_command(ZDconn_t* c, zandor_request_t* cmd) {
  if (c == nullptr || cmd == nullptr) return ZANDOR_ERR_INVAL;
  // The return value says whether this call has to release the lock. Every path from here runs
  // down to the unlock at the end, so an early return added in between would leave it held.
  int must_unlock = zandor_command_lock(c);
  int rc = 0;
  if (c->sock >= 0) {
    // If the drain fails, the command is not sent, because the next bytes on the socket would
    // belong to the older response.
    rc = drain(c);
    if (rc != 0)
      ZDlog(c->logkey, ZDLOG_ERROR, "{%s:%s@%d} [%s] unable to drain response\n", ZD_FILE, __func__,
            __LINE__, ZDstrerror(rc));
  }
  uint8_t reqnum = 0;
  if (rc == 0) {
    cmd->cmd.length = static_cast<uint16_t>(cmd->length);
    // Numbers run from 1 to 63 and then return to 1, which fits the 6 bits available. As 0 is not
    // used, reqnum == 0 below means that no request was issued.
    c->reqnum = static_cast<uint8_t>(c->reqnum >= 63 ? 1 : c->reqnum + 1);
    reqnum = c->reqnum;
    // The top two bits belong to the caller and are kept: id 0x80 with request number 5 becomes
    // 0x85.
    cmd->cmd.id = static_cast<uint8_t>((cmd->cmd.id & 0xc0) | reqnum);
    rc = c->sock >= 0 ? send_socket(c, cmd) : send_kernel(c, cmd);
    if (rc != 0)
      ZDlog(c->logkey, ZDLOG_ERROR, "{%s:%s@%d} [%s] unable to transfer command\n", ZD_FILE,
            __func__, __LINE__, ZDstrerror(rc));
  }
  bool matched = false;
  if (rc == 0) {
    rc = zandor_err_from_cs_type(c, cmd->rsp.code, nullptr, nullptr);
    if (rc == ZANDOR_ERR_PROBEEOF)
      ZDlog(c->logkey, ZDLOG_ERROR, "{%s@%d} Probe reported connection lost [PROBEEOF].", __func__,
            __LINE__);
    if ((cmd->rsp.id & 0x3f) == (reqnum & 0x3f)) {
      matched = true;
      // The flag is acted on only while kick_requested is clear, so a server that sets it in every
      // response is logged once.
      if ((cmd->rsp.flags & 0x80) && !c->kick_requested) {
        c->kick_requested = 1;
        ZDlog(c->logkey, ZDLOG_STD, "Kick has been requested by probe server");
      }
    } else {
      ZDlog(c->logkey, ZDLOG_ERROR,
            "{%s@%d} Issued request ID #%02X, received response ID #%02X [MISMATCH].", __func__,
            __LINE__, reqnum, cmd->rsp.id & 0x3f);
      // The answer to this request may still be on its way, so one whole packet is marked for
      // discarding. If request 6 receives the answer to 5, the answer to 6 is read and dropped
      // before request 7 is sent.
      if (c->sock >= 0) register_drain(c, nullptr, 0, 0, 0, "MISMATCH");
      // Replaces any status taken from the response, which belongs to another request.
      rc = ZANDOR_ERR_MISMATCH;
    }
  }
  // Failures are logged at any level, except ZANDOR_ERR_IGNORED, while successes need XACT above
  // 1.
  if (reqnum != 0 && ((rc != 0 && rc != ZANDOR_ERR_IGNORED) || ZDlog_domain_get("XACT") > 1)) {
    char* a = zandor_cs_code_name(c, &cmd->cmd, false);
    char* b = zandor_cs_code_name(c, &cmd->rsp, true);
    if (matched)
      ZDlog("XACT", ZDLOG_STD, "{%s}#%02X %s [%s]", __func__, reqnum, a != nullptr ? a : "",
            b != nullptr ? b : "");
    else
      ZDlog("XACT", ZDLOG_STD, "{%s}#%02X cmd: %s, resp: %s", __func__, reqnum,
            a != nullptr ? a : "", b != nullptr ? b : "");
    free(a);
    free(b);
  }
  if (must_unlock) zandor_command_unlock(c);
  return rc;
}

// Builds a request on the stack for callers that need no access to the response header. The id
// starts at 0, so its top two bits go out clear. rsplen may be null and is set to 0 on failure,
// even if some payload reached rsp.
int zandor_simple(ZDconn_t* conn, uint16_t code, uint16_t chip, uint8_t flags, const void* req,
                  uint32_t reqlen, void* rsp, uint32_t rspsize, uint32_t* rsplen) {
  zandor_request_t r{};
  r.cmd.code = code;
  r.cmd.chip = chip;
  r.cmd.flags = flags;
  r.payload = req;
  r.length = reqlen;
  r.rsp_payload = rsp;
  r.rsp_size = rspsize;
  int rc = zandor_command(conn, &r);
  if (rsplen != nullptr) *rsplen = rc == 0 ? r.rsp.length : 0;
  return rc;
}

// Reads exactly length bytes or fails with -1. A short count is not returned, so after a failure
// the bytes already taken from the socket cannot be counted by the caller. err may be null and is
// left alone on success.
int zandor_server_read(int fd, bool, void* buf, int length, int timeout_s, const char* key,
                       int* err) {
  if (length < 0) {
    if (err != nullptr) *err = ZANDOR_ERR_INVAL;
    return -1;
  }
  size_t got = 0;
  int rc = read_until(fd, buf, static_cast<size_t>(length),
                      orv::clk::Deadline::after(std::chrono::seconds(timeout_s)), key, &got);
  if (rc != 0) {
    if (err != nullptr) *err = rc;
    return -1;
  }
  return static_cast<int>(got);
}

// Sends the whole buffer or returns -1, also when part of it has already gone out. A length of 0
// returns 0 without a send.
int zandor_server_send(int fd, const void* buf, int length, int timeout_s, const char* key) {
  orv::clk::Deadline dl = orv::clk::Deadline::after(std::chrono::seconds(timeout_s));
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  int sent = 0;
  bool logged = false;
  while (sent < length) {
    // MSG_DONTWAIT makes a full send buffer return EAGAIN even on a blocking socket, so the
    // waiting happens in poll, where the deadline limits it.
    ssize_t w = send(fd, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if ((errno == EINTR || errno == EAGAIN) && !dl.expired()) {
        if (!logged) ZDlog(key, ZDLOG_STD, "{%s} %d(%s) [RETRYING]", key, errno, strerror(errno));
        logged = true;
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, dl.host_timeout_ms());
        continue;
      }
      ZDlog(key, ZDLOG_ERROR, "{%s} Error %d(%s) sending message to probe server", key, errno,
            strerror(errno));
      return -1;
    }
    sent += static_cast<int>(w);
  }
  return sent;
}

// Opens an IPv4 TCP connection. On success the caller owns the descriptor in *fd_out; on failure
// the socket is closed here and *fd_out and *addr stay unchanged. A null host means localhost. The
// name lookup is not covered by the 10-second limit on connecting.
int zandor_server_connect(const char* key, const char* host, unsigned port,
                          struct sockaddr_in* addr, int* fd_out) {
  if (host == nullptr) host = "localhost";
  ZDlog(key, ZDLOG_STD, "Connecting to server, %s:%d", host, static_cast<int>(port));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZDlog(key, ZDLOG_ERROR, "{%s@%d} Unable to create socket", __func__, __LINE__);
    return ZANDOR_ERR_OUTOFMEMORY;
  }
  struct addrinfo hints {
  }, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  int gai = getaddrinfo(host, nullptr, &hints, &res);
  if (gai != 0 || res == nullptr) {
    ZDlog(key, ZDLOG_ERROR, "{%s@%d} gethostbyname failed, error=%d (%s)", __func__, __LINE__, gai,
          gai_strerror(gai));
    close(fd);
    return ZANDOR_ERR_BADHOST;
  }
  struct sockaddr_in sa;
  memcpy(&sa, res->ai_addr, sizeof sa);
  freeaddrinfo(res);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  // Commands are small and each waits for its answer, so Nagle's algorithm could hold back a short
  // packet and slow every exchange.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int fl = fcntl(fd, F_GETFL);
  // Non-blocking mode makes connect return at once, so the wait can be limited by the deadline
  // below and not by the system's own timeout.
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = 0;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      ZDlog(key, ZDLOG_ERROR, "{%s@%d} Connection to server failed, error=%d (%s)", __func__,
            __LINE__, errno, strerror(errno));
      rc = ZANDOR_ERR_NOTCONN;
    } else {
      orv::clk::Deadline dl = orv::clk::Deadline::after(std::chrono::seconds(10));
      bool logged = false;
      for (;;) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        int r = poll(&pfd, 1, dl.host_timeout_ms());
        if (r < 0 && (errno == EINTR || errno == EAGAIN) && !dl.expired()) {
          if (!logged)
            ZDlog(key, ZDLOG_STD, "{%s@%d} {%s[select]} %d(%s) [RETRYING]", __func__, __LINE__, key,
                  errno, strerror(errno));
          logged = true;
          continue;
        }
        if (r < 0) {
          ZDlog(key, ZDLOG_ERROR,
                "{%s@%d} {%s[select]} ret=%d(%s) waiting for connection to complete", __func__,
                __LINE__, key, r, strerror(errno));
          rc = ZANDOR_ERR_INVAL;
        } else if (r == 0) {
          ZDlog(key, ZDLOG_ERROR, "{%s@%d} Timeout while attempting connect to server", __func__,
                __LINE__);
          rc = ZANDOR_ERR_TIMEOUT;
        } else {
          // A writable socket only shows that the attempt has ended. SO_ERROR tells whether it
          // succeeded or was, for example, refused.
          int soerr = 0;
          socklen_t sl = sizeof soerr;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
          if (soerr == 0) {
            ZDlog(key, ZDLOG_STD, "Connection to server accepted");
          } else {
            ZDlog(key, ZDLOG_ERROR, "{%s@%d} Connection to server rejected, error=%d (%s)",
                  __func__, __LINE__, soerr, strerror(soerr));
            rc = ZANDOR_ERR_NOTCONN;
          }
        }
        break;
      }
    }
  }
  if (rc != 0) {
    ZDlog(key, ZDLOG_ERROR, "{%s@%d} Unable to connect to server, %s:%d", __func__, __LINE__, host,
          static_cast<int>(port));
    close(fd);
    return rc;
  }
  // The socket goes back to blocking mode, with sends limited to 2 seconds. A stalled sendmsg in
  // send_socket then returns EAGAIN, which gives its loop a chance to check the deadline.
  fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  orv_sleep_ms(10);
  ZDlog(key, ZDLOG_STD, "Successfully connected to server, %s:%d", host, static_cast<int>(port));
  if (addr != nullptr) *addr = sa;
  *fd_out = fd;
  return 0;
}

}  // extern "C"
