// The server verb: configuration, the control thread and the stream sender.
#include "imaging/restore/multicast/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "imaging/prettyprint/prettyprint.h"
#include "imaging/restore/cmdline.h"
#include "imaging/restore/context.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast/control.h"
#include "imaging/restore/multicast/packets.h"
#include "imaging/restore/multicast/sockets.h"
#include "imaging/restore/plist_utils.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {
namespace mcast {
namespace {

namespace pl = media::pl;

constexpr int64_t kCatchUpPackets = 64;

// Pass coordination between the control thread and the sender.
std::mutex g_pass_mutex;
// Waited on with g_pass_mutex. That mutex guards the two values below and is also a gate for
// traffic: the control thread holds it while it writes to the client, and the sender takes it once
// before each packet.
std::condition_variable g_pass_cond;
int g_pending_passes = 0;
bool g_control_ended = false;  // no pass starts after the control connection ended

// What is being served. ServeMulticast fills it before it starts the threads, and they only read
// it, so it needs no lock.
struct ServeState {
  std::string source;
  std::string interface;
  std::vector<uint8_t> metadata;
  uint8_t metadata_sha1[20] = {};
  uint64_t image_size = 0;
  std::vector<ThrottleRange> throttle;
};
ServeState g_serve;

// Leaves *out untouched when the key is absent or its number lies outside [lo, hi], both ends
// included, so a caller's earlier value survives a failure.
bool ReadNumber(YkDictionaryRef d, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  int64_t v = 0;
  if (!pl::get_i64(d, key, &v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string Now() {
  time_t t = time(nullptr);
  char buf[64];
  ctime_r(&t, buf);
  return buf;  // ends with a newline
}

// Ends the whole process and not just the sender thread. An err of 0 means there is no system
// error text to add.
[[noreturn]] void SenderFatal(const char* what, int err) {
  if (err)
    Warn("%s: %s", what, orv_strerror(err));
  else
    Warn("%s", what);
  fflush(stdout);
  exit(1);
}

// Sends the image once per pass, as long as passes are pending. Setup failures end the process.
// Within a pass, PassPlan gives the order, `block` holds the current stripe of the file, and `acc`
// gathers the parity that is sent after that stripe's data.
void StreamSenderThread() {
  ServerConfig& s = Server();
  uint64_t base_interval = PacketInterval(s.data_rate);
  int sock = socket(s.destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) SenderFatal("Could not create payload socket", orv_errno());
  int rc = MaximizeSocketBuffer(sock, true);
  if (rc != 0) SenderFatal("Could not maximize the payload socket buffer", rc);
  if ((rc = SetMulticastTTL(sock, s.ttl)) != 0)
    SenderFatal("Could not set the stream packet TTL", rc);
  if (!g_serve.interface.empty() &&
      (rc = SetMulticastInterface(sock, g_serve.interface.c_str(), 0)) != 0) {
    Warn("Could not set outgoing interface to %s", g_serve.interface.c_str());
    fflush(stdout);
    exit(1);
  }
  std::string host = orv::path(g_serve.source);
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) SenderFatal("Can't open file", orv_errno());
  const uint64_t size = g_serve.image_size;
  std::vector<uint8_t> block(kStripeBytes);
  // One parity buffer per slot, 40 * 1450 = 58,000 bytes, in static storage and so not on the
  // thread's stack. This is sound because ServeMulticast starts a single sender.
  static uint8_t acc[kSliceStride][kPayloadSize];
  uint64_t block_start = 0;
  for (int pass = 1;; ++pass) {
    {
      std::unique_lock<std::mutex> lk(g_pass_mutex);
      if (g_pending_passes == 0) {
        if (pass > 1) printf("No client requests.  Suspending stream %s", Now().c_str());
        PrintStatusLine("XSTA\twait");
        fflush(stdout);
        // The predicate is checked under the lock, so a request that arrives before the wait is
        // not missed and a spurious wake-up starts no pass.
        g_pass_cond.wait(lk, [] { return g_pending_passes != 0 || g_control_ended; });
      }
      if (g_control_ended) return;
      PrintStatusLine("XSTA\tpass %d", pass);
      // The pass is paid for when it starts. Without loop_suspend the count is never lowered, so
      // after the first metadata request the passes repeat until the control connection ends.
      if (s.loop_suspend) --g_pending_passes;
    }
    printf("Starting stream %s", Now().c_str());
    fflush(stdout);
    memset(acc, 0, sizeof acc);
    PassPlan plan(size);
    PassStep st;
    size_t throttle_at = 0;
    uint64_t failures = 0;
    bool congestion_told = false, failure_told = false;
    // The schedule starts afresh with each pass, so time spent suspended is not made up by a
    // burst.
    int64_t next_ns = orv_monotonic_ns();
    while (plan.Next(&st)) {
      { std::lock_guard<std::mutex> pause(g_pass_mutex); }  // lets a reply pause the stream
      const uint8_t* payload;
      if (!st.parity) {
        // Data offsets are multiples of 1450, so each stripe has exactly one packet at a multiple
        // of 1,450,000, and that packet loads the stripe. For a 2,000,000-byte image the second
        // load reads the remaining 550,000 bytes. A short read is fatal, since the stream would
        // otherwise carry stale bytes.
        if (st.offset % kStripeBytes == 0) {
          block_start = st.offset;
          uint64_t want = size - st.offset < kStripeBytes ? size - st.offset : kStripeBytes;
          ssize_t n = pread(fd, block.data(), want, off_t(st.offset));
          if (n < 0 || uint64_t(n) != want) SenderFatal("Couldn't read image backing store", 0);
        }
        payload = block.data() + (st.offset - block_start);
      } else {
        // Parity goes out at full payload size even if a member was shorter: bytes a short packet
        // lacks count as zero in the XOR.
        payload = acc[st.slot];
      }
      uint8_t hdr[kHeaderSize];
      StreamPacketHeader h;
      h.offset = st.offset;
      h.kind = st.kind;
      h.stream_id = s.stream_id;
      EncodeHeader(h, hdr);
      // Header and payload are gathered from two places, so image bytes are not copied again. The
      // last data packet can be shorter than kPayloadSize, and its datagram is then shorter too.
      struct iovec iov[2] = {{hdr, kHeaderSize}, {const_cast<uint8_t*>(payload), st.length}};
      struct msghdr msg {};
      msg.msg_name = &s.destination;
      msg.msg_namelen = s.destination_len;
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
      uint64_t interval = base_interval;
      if (sent < 0) {
        int e = orv_errno();
        // A packet dropped for lack of buffers is not sent again in this pass and does not count
        // towards the failure limit below. A client can ask for the range through "OOBData".
        if (e == ORV_ENOBUFS) {
          if (!congestion_told)
            printf(st.parity ? "FEC packet dropped due to congestion.  Continuing.\n"
                             : "Packet dropped due to congestion.  Continuing.\n");
          congestion_told = true;
        } else {
          // Told once a pass: a local filter can refuse many datagrams.
          if (!failure_told)
            Warn("%s: %s", st.parity ? "FEC packet dropped" : "Packet dropped", orv_strerror(e));
          failure_told = true;
          // The interval is in microseconds, so the limit is about one second's worth of packets.
          // At 1000 microseconds a packet, the 1001st failure with no successful send between ends
          // the process. The inner test avoids a division by zero when the interval is 0.
          if (++failures > 1000000 / (interval ? interval : 1))
            SenderFatal(st.parity ? "Could not write FEC data" : "Could not write data", e);
        }
      } else {
        failures = 0;
      }
      if (st.parity) {
        // The slot must be empty again before the next stripe, or its parity would mix in packets
        // of this one.
        memset(acc[st.slot], 0, kPayloadSize);
      } else {
        // The packet is added even if its send failed, so the group's parity still covers it and a
        // receiver can rebuild it from the other members.
        ComputeParity(acc[st.slot], payload, st.length);
        // Throttle ranges are walked once per pass in ascending order.
        while (throttle_at < g_serve.throttle.size() &&
               g_serve.throttle[throttle_at].end <= st.offset)
          ++throttle_at;
        // A range covers [start, end) and is judged by the packet's first byte alone. Parity
        // packets skip this step and keep the base interval.
        if (throttle_at < g_serve.throttle.size() &&
            g_serve.throttle[throttle_at].start <= st.offset)
          interval =
              PacketInterval(uint64_t(double(s.data_rate) * g_serve.throttle[throttle_at].factor));
      }
      // Pacing against a schedule: a slow read is made up over the following packets, but
      // never by a burst of more than kCatchUpPackets, which receivers' buffers absorb.
      next_ns += int64_t(interval) * 1000;
      int64_t now = orv_monotonic_ns();
      if (now < next_ns)
        orv_sleep_ns(next_ns - now);
      else if (now - next_ns > int64_t(interval) * 1000 * kCatchUpPackets)
        next_ns = now - int64_t(interval) * 1000 * kCatchUpPackets;
    }
  }
}

// Describes the stream, the metadata and the packet layout to a client. Without a multicast
// destination the payload entry carries just the port and size, with no family or address. The
// layout numbers come from the constants PassPlan uses, so the announcement matches what is sent.
yk::Ref<YkDictionaryRef> InitiateReply() {
  ServerConfig& s = Server();
  auto payload = pl::dict();
  char text[INET6_ADDRSTRLEN] = {};
  if (s.destination_len == 0) {
    pl::set_num(payload.get(), "Port", s.port);
  } else if (s.destination.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s.destination);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    // The family is a fixed number in the message, so it does not depend on the value AF_INET6 has
    // on this system.
    pl::set_num(payload.get(), "Family", 30);
    pl::set_num(payload.get(), "Port", ntohs(a->sin6_port));
    pl::set_str(payload.get(), "Address", text);
  } else if (s.destination.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s.destination);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    pl::set_num(payload.get(), "Family", 2);
    pl::set_num(payload.get(), "Port", ntohs(a->sin_port));
    pl::set_str(payload.get(), "Address", text);
  } else {
    // A local-path stream cannot be described to a network client: offered without one.
    Warn("unsupported family");
    pl::set_num(payload.get(), "Port", s.port);
  }
  pl::set_num(payload.get(), "Size", int64_t(g_serve.image_size));
  auto meta = pl::dict();
  pl::set_num(meta.get(), "Port", s.port);
  pl::set_num(meta.get(), "Size", int64_t(g_serve.metadata.size()));
  // The digest covers exactly the bytes that a "Metadata" request returns, so a client can check
  // them on arrival.
  pl::set(meta.get(), "Checksum",
          pl::data(std::vector<uint8_t>(g_serve.metadata_sha1, g_serve.metadata_sha1 + 20)).get());
  auto d = pl::dict();
  pl::set_num(d.get(), "Version", 1);
  pl::set(d.get(), "Payload", payload.get());
  pl::set(d.get(), "Metadata", meta.get());
  pl::set_num(d.get(), "Stream ID", s.stream_id);
  pl::set_num(d.get(), "Packet Payload Size", kPayloadSize);
  pl::set_num(d.get(), "Packets Per FEC", kPacketsPerFec);
  pl::set_num(d.get(), "FEC Slice Stride", kSliceStride);
  pl::set_num(d.get(), "Max Retry", kMaxRetry);
  char uuid[40];
  const uint8_t* u = s.uuid;
  snprintf(uuid, sizeof uuid,
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2],
           u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  pl::set_str(d.get(), "UUID", uuid);
  // Just the last path component is announced; a source without a slash is used whole.
  size_t slash = g_serve.source.rfind('/');
  pl::set_str(d.get(), "Image Name",
              slash == std::string::npos ? g_serve.source : g_serve.source.substr(slash + 1));
  pl::set(d.get(), "DNS Service Discovery Status", kYkBooleanFalse);
  return yk::Ref<YkDictionaryRef>::retain(d.get());
}

// Reads [offset, offset + length) of the image; false on an error or a short read.
bool ReadRange(int fd, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
  out->assign(length, 0);
  size_t done = 0;
  // pread may return less than asked, so the loop goes on from where it stopped. Zero means the
  // file ended before the range did, which counts as failure. A length of 0 succeeds without
  // reading.
  while (done < length) {
    ssize_t n = pread(fd, out->data() + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The multi-range reply: {"OOB Ranges": [{"OOB Offset", "OOB Chunk" | "OOB Error"}]},
// gzip-compressed. Ranges above "Max Retry" and elements beyond kMaxRetry bytes in total
// are left out.
std::vector<uint8_t> MultiRangeReply(int fd, YkArrayRef ranges) {
  auto out = pl::array();
  if (g_debug) {
    printf("Received OOB request:\n");
    QMBYkPrettyPrint(ranges);
  }
  uint64_t total = 0;
  for (YkIndex i = 0; i < YkArrayGetCount(ranges); ++i) {
    YkDictionaryRef e = yk::as_dict(YkArrayGetValueAtIndex(ranges, i));
    int64_t off = 0, len = 0;
    if (!e || !ReadNumber(e, "OOB Offset", 0, INT64_MAX, &off) ||
        !ReadNumber(e, "OOB Length", 0, INT32_MAX, &len))
      continue;
    // An element that does not fit is skipped, and later ones are still tried. With lengths
    // 600,000, 600,000 and 400,000 the second would bring the total to 1,200,000, above 1,048,576,
    // so the first and third are answered.
    if (uint64_t(len) > kMaxRetry || total + uint64_t(len) > kMaxRetry) continue;
    total += uint64_t(len);
    PrintStatusLine("XDBG\tOOB retransmit %lld length %ld", (long long)off, long(len));
    auto r = pl::dict();
    pl::set(r.get(), "OOB Offset", yk::get_number(e, "OOB Offset"));
    std::vector<uint8_t> bytes;
    // A failed read is reported inside its own element, so the other ranges still reach the
    // client. The single-range request has no such place for an error and closes the connection
    // instead.
    if (ReadRange(fd, uint64_t(off), uint32_t(len), &bytes))
      pl::set(r.get(), "OOB Chunk", pl::data(bytes).get());
    else
      pl::set_num(r.get(), "OOB Error", ORV_EIO);
    YkArrayAppendValue(out.get(), r.get());
  }
  auto d = pl::dict();
  pl::set(d.get(), "OOB Ranges", out.get());
  std::vector<uint8_t> xml = MessageBytes(d.get()), z;
  // If compression fails the reply goes out as the uncompressed message.
  if (!DeflateStreamMetadata(xml.data(), xml.size(), -1, true, &z)) return xml;
  return z;
}

// Writes the raw image in pieces of 1 MiB with no header or length of its own; the size was given
// in the reply to "Initiate". The caller must hold g_pass_mutex so that the stream stays quiet
// meanwhile.
void SendPayload(int sock, int fd) {
  PostMessage(kMsgText, 0, "Starting to send payload");
  const uint64_t step = 1 << 20;
  std::vector<uint8_t> buf(step);
  uint64_t length = g_serve.image_size;
  uint32_t progress = 5;
  for (uint64_t off = 0; off < length; off += step) {
    size_t want = size_t(length - off < step ? length - off : step);
    ssize_t n = pread(fd, buf.data(), want, off_t(off));
    if (n < 0 || size_t(n) != want) {
      Warn("Read failed");
      Warn("Could not send payload data");
      return;
    }
    uint32_t p = uint32_t(double(off) / double(length) * 94 + 5);
    if (p > progress) progress = p;
    int rc = WriteAll(sock, buf.data(), want);
    if (rc != 0) {
      // A write that fails later in the transfer ends it without a message.
      if (off == 0) Warn("Client aborted connection");
      return;
    }
  }
  if (g_debug) Warn("%s: %d", "Finished", 100);
}

// Connects out to a client's relay and answers its requests one at a time until the connection
// ends or a bad request breaks it off. Returning from here is what lets ServeMulticast finish, so
// each exit path, including a failed open, ends the serving.
void ServerControlThread() {
  ServerConfig& s = Server();
  std::string host = orv::path(g_serve.source);
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Warn("Can't open file");
    return;
  }
  // Both replies are built once, before connecting, since nothing in them changes while the server
  // runs.
  auto initiate = MessageBytes(InitiateReply().get());
  auto empty = MessageBytes(pl::dict().get());
  int sock;
  bool told_waiting = false;
  for (;;) {
    sock = ConnectToStreamClient("localhost", kClientRelayPort);
    if (sock >= 0) break;
    // A refused connection means no relay is listening yet, and an interrupted call says nothing
    // about the relay, so both are tried again. Other errors end the thread.
    if (errno != EINTR && errno != ECONNREFUSED) {
      Warn("Can't connect to client: %s", strerror(errno));
      close(fd);
      return;
    }
    if (!told_waiting) {
      // Said once: the server keeps trying until a client's relay answers or it is stopped.
      Warn(
          "Waiting for a client: no client relay answers on localhost port %d yet (trying "
          "again every second; stop with Ctrl-C)",
          int(kClientRelayPort));
      told_waiting = true;
    }
    orv_sleep_s(1);
  }
  printf("Connect to client\n");
  fflush(stdout);
  for (;;) {
    std::vector<uint8_t> raw;
    yk::Ref<YkTypeRef> req;
    int rc = ReadMessage(sock, &raw, &req);
    if (rc == kMessageTooLong) {
      Warn("Bad data received from client");
      break;
    }
    // Any failure other than an overlong message is taken as the client having finished.
    if (rc != 0) {
      printf("Exiting - all requests satisfied\n");
      break;
    }
    YkDictionaryRef d = yk::as_dict(req.get());
    if (!d) {
      Warn("Bad data received from client");
      break;
    }
    if (g_debug) QMBYkPrettyPrint(d);
    YkStringRef cmd = yk::get_string(d, "Command");
    if (!cmd) {
      Warn("Could not understand client request");
      break;
    }
    std::string c = yk::utf8(cmd);
    std::vector<uint8_t> reply;
    bool close_now = false;
    if (c == "Initiate") {
      reply = initiate;
    } else if (c == "Metadata") {
      reply = g_serve.metadata;
    } else if (c == "OOBData") {
      YkTypeRef ranges = pl::get(d, "OOB Ranges");
      int64_t off = 0, len = 0;
      if (ranges) {
        // A malformed range request is answered with an empty dictionary and the connection stays
        // open, unlike a message that is no dictionary or has no "Command".
        if (!yk::as_array(ranges)) {
          Warn("Invalid OOB request");
          reply = empty;
        } else {
          reply = MultiRangeReply(fd, yk::as_array(ranges));
        }
      } else if (!ReadNumber(d, "OOB Offset", 0, INT64_MAX, &off) ||
                 !ReadNumber(d, "OOB Length", 0, kMaxRetry, &len)) {
        Warn("Invalid OOB request");
        reply = empty;
      } else {
        PrintStatusLine("XDBG\tOOB retransmit %lld length %ld", (long long)off, long(len));
        // A range that cannot be read closes the connection: the client must not take an
        // empty reply for image bytes.
        if (!ReadRange(fd, uint64_t(off), uint32_t(len), &reply)) close_now = true;
      }
    } else if (c == "Payload") {
      // The lock is held for the whole transfer, so the sender stops at its next packet until the
      // image has been written. No reply message follows the payload.
      std::lock_guard<std::mutex> lk(g_pass_mutex);
      SendPayload(sock, fd);
      continue;
    } else {
      reply = empty;
    }
    if (close_now) {
      Warn("Could not read the requested range; closing the connection");
      break;
    }
    // Held while the reply is written, so stream packets do not compete with it, and then for the
    // change to the pass count.
    std::lock_guard<std::mutex> lk(g_pass_mutex);
    if (WriteAll(sock, reply.data(), reply.size()) != 0) Warn("Could not write all the data");
    if (c == "Metadata") {
      if (g_pending_passes == 0) g_pass_cond.notify_all();
      // The count is set and not added to: with a count of 3, a request made when one pass is left
      // brings it back to 3. Notifying before this line is sound because the sender cannot test
      // its predicate until the lock is released. The metadata is written first, so a suspended
      // stream resumes after it.
      g_pending_passes = s.loop_suspend_count;
    }
  }
  close(sock);
  close(fd);
}

}  // namespace

// The one configuration, shared by the functions here. ReadServerConfiguration must fill it before
// ServeMulticast starts the threads, which read it without a lock.
ServerConfig& Server() {
  static ServerConfig s;
  return s;
}

// Microseconds between packets at `rate` bytes per second, counting whole datagrams of 1466 bytes:
// 1,000,000 gives 1466. Fractions are cut off, so a rate above 1,466,000,000 gives 0, which means
// no pacing.
uint64_t PacketInterval(uint64_t rate) {
  if (rate == 0) return UINT64_MAX;
  return uint64_t(1466000000.0 / double(rate));
}

// Fills Server() from `dict` if given, otherwise from the property list at `path`. Returns 0 or 1;
// after a 1 the configuration may be partly filled and is not fit for serving.
int ReadServerConfiguration(const std::string& path, YkDictionaryRef dict) {
  ServerConfig& s = Server();
  s = ServerConfig();
  yk::Ref<YkTypeRef> cfg;
  if (dict) {
    cfg = yk::retain(static_cast<YkTypeRef>(dict));
  } else {
    Url u;
    if (!CreateURLFromCString(path.c_str(), &u)) {
      Warn("Can't interpret %s as a path", path.c_str());
      return 1;
    }
    if (ReadPropertyListFile(&u, &cfg) != 0 || !yk::as_dict(cfg.get())) {
      Warn("Can't interpret %s as a plist", path.c_str());
      return 1;
    }
  }
  YkDictionaryRef d = yk::as_dict(cfg.get());
  if (g_verbose) {
    printf("Multicast server configuration:\n");
    QMBYkPrettyPrint(d);
  }
  int64_t v = 0;
  s.port = ReadNumber(d, "Port", 0, 65535, &v) ? uint16_t(v) : LookUpStreamPort();
  // With a metadata file there is nothing to stream, so the address and rate keys are neither
  // required nor read.
  if (YkStringRef mf = yk::get_string(d, "Metadata File")) {
    std::string t = yk::utf8(mf);
    if (t.empty() || t.size() > 1023) {
      Warn("Improperly encoded Metadata Multicast Address");
      return 1;
    }
    s.metadata_file = t;
    s.metadata_file_mode = true;
    return 0;
  }
  YkStringRef ma = yk::get_string(d, "Multicast Address");
  if (!ma) {
    Warn("No Multicast Address specified");
    return 1;
  }
  s.multicast_address = yk::utf8(ma);
  if (s.multicast_address.size() > 1023) {
    Warn("Improperly encoded Multicast Address");
    return 1;
  }
  if (RAND_bytes(s.uuid, 16) != 1) return 1;
  // These two lines set the version and variant bits that mark a random (version 4) UUID.
  s.uuid[6] = uint8_t((s.uuid[6] & 0x0F) | 0x40);
  s.uuid[8] = uint8_t((s.uuid[8] & 0x3F) | 0x80);
  s.stream_id = 0;
  // Folds the UUID's eight 16-bit words into one. The result goes into each packet header and into
  // the reply to "Initiate", so a receiver can match packets to this stream.
  for (int i = 0; i < 16; i += 2) s.stream_id ^= uint16_t((s.uuid[i] << 8) | s.uuid[i + 1]);
  if (g_debug) printf("Stream ID is %#.4x\n", s.stream_id);
  s.ttl = ReadNumber(d, "Multicast TTL", INT16_MIN, INT16_MAX, &v) ? int(v) : 3;
  if (s.ttl == 0) {
    Warn("The Multicast TTL key must not be 0");
    return 1;
  }
  const std::string& a = s.multicast_address;
  s.destination = sockaddr_storage{};
  s.destination_len = 0;
  // The key must be present but may be empty. destination_len then stays 0, no sender is started,
  // and clients are served over the control connection alone.
  if (!a.empty()) {
    if (a[0] == '/') {
      if (a.size() + 1 > 104) {
        Warn("Local IPC path too long");
        return 1;
      }
      auto* un = reinterpret_cast<sockaddr_un*>(&s.destination);
      un->sun_family = AF_UNIX;
      memcpy(un->sun_path, a.data(), a.size());
      // The length counts the terminating zero, which the copy does not write; it is there because
      // the storage was cleared above.
      s.destination_len = socklen_t(offsetof(sockaddr_un, sun_path) + a.size() + 1);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.destination);
      auto* in4 = reinterpret_cast<sockaddr_in*>(&s.destination);
      if (inet_pton(AF_INET6, a.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(s.port);
        s.destination_len = sizeof(sockaddr_in6);
      } else if (inet_pton(AF_INET, a.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(s.port);
        s.destination_len = sizeof(sockaddr_in);
      } else {
        return 1;
      }
    }
  }
  // UINT64_MAX stands for a rate that is missing or negative. That is an error just when there is
  // a destination to stream to.
  s.data_rate = pl::get_i64(d, "Data Rate", &v) && v >= 0 ? uint64_t(v) : UINT64_MAX;
  if (s.destination_len != 0 && s.data_rate == UINT64_MAX) {
    Warn("No Data Rate specified");
    return 1;
  }
  if (s.data_rate == 0) {
    Warn("Data Rate of 0 is invalid");
    return 1;
  }
  s.client_data_rate = pl::get_i64(d, "Client Data Rate", &v) && v >= 0 ? uint64_t(v) : UINT64_MAX;
  if (s.client_data_rate == 0) {
    Warn("Client Data Rate of 0 is invalid");
    return 1;
  }
  // The client's rate is raised by a tenth, so 1,000,000 becomes 1,100,000. The unset marker must
  // be kept as it is, since ServeMulticast compares against it.
  if (s.client_data_rate != UINT64_MAX)
    s.client_data_rate = uint64_t(double(s.client_data_rate) * 1.1);
  // A positive count is the number of passes each metadata request allows. Otherwise the count of
  // 1 merely starts the stream, and with loop_suspend false it is not used up.
  if (ReadNumber(d, "Loop Suspend", INT32_MIN, INT32_MAX, &v) && v > 0) {
    s.loop_suspend_count = int32_t(v);
    s.loop_suspend = true;
  } else {
    s.loop_suspend_count = 1;
    s.loop_suspend = false;
  }
  return 0;
}

}  // namespace mcast

// Builds and digests the metadata, then either writes it to a file or serves it with the image.
// Returns 0 once the control connection has ended, or an error code if preparation or starting a
// thread fails. ReadServerConfiguration must have succeeded first.
int ServeMulticast(BlockcastContext* c, const char* interface) {
  using namespace mcast;
  ServerConfig& s = Server();
  if (geteuid() != 0) {
    Warn("blockcast multicast server must be run as root");
    return ORV_EACCES;
  }
  // A null interface becomes an empty name, which leaves the choice of outgoing interface to the
  // system. Longer names are cut to nine characters.
  g_serve.interface = std::string(interface ? interface : "").substr(0, 9);
  g_serve.source = c->source_path;
  // Throttling needs both rates. The ratio of client rate to stream rate is handed to
  // BuildStreamMetadata, and the ranges it returns carry the factors the sender applies.
  bool throttle = s.client_data_rate != UINT64_MAX && s.data_rate != UINT64_MAX;
  double ratio = throttle ? double(s.client_data_rate) / double(s.data_rate) : 0;
  StreamMetadata md;
  int rc = BuildStreamMetadata(c->source_path, &md, throttle, ratio);
  if (rc != 0) return rc;
  g_serve.metadata = SerializeStreamMetadata(md);
  SHA1(g_serve.metadata.data(), g_serve.metadata.size(), g_serve.metadata_sha1);
  g_serve.image_size = md.image_size;
  g_serve.throttle = md.throttle;
  if (s.metadata_file_mode) {
    Warn("Writing multicast metadata to %s", s.metadata_file.c_str());
    return WriteMetadataFile(g_serve.metadata, s.metadata_file);
  }
  try {
    if (s.destination_len != 0) std::thread(StreamSenderThread).detach();
    std::thread control(ServerControlThread);
    control.join();
    std::lock_guard<std::mutex> lk(g_pass_mutex);
    // Set under the lock so that a suspended sender cannot miss it between its test and its wait.
    // A sender in the middle of a pass sees it when it comes to start the next one, and this
    // function does not wait for that.
    g_control_ended = true;
    g_pass_cond.notify_all();
  } catch (const std::system_error& e) {
    return e.code().value() ? orv_from_errno(e.code().value()) : ORV_EAGAIN;
  }
  return 0;
}

}  // namespace orv::blockcast
