#include "imaging/restore/multicast/client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "imaging/prettyprint/prettyprint.h"
#include "imaging/restore/cmdline.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast/control.h"
#include "imaging/restore/multicast/missing.h"
#include "imaging/restore/multicast/sockets.h"
#include "imaging/restore/multicast/stream_buffer.h"
#include "imaging/restore/multicast/stream_media.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast::mcast {
namespace {

namespace pl = media::pl;

bool Num(YkDictionaryRef d, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  int64_t v = 0;
  if (!pl::get_i64(d, key, &v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

int PwriteAll(int fd, const uint8_t* p, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? orv_errno() : ORV_EIO;
    p += n;
    len -= size_t(n);
    off += uint64_t(n);
  }
  return 0;
}

int PreadAll(int fd, uint8_t* p, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = pread(fd, p, len, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? orv_errno() : ORV_EIO;
    p += n;
    len -= size_t(n);
    off += uint64_t(n);
  }
  return 0;
}

// A copy of a message for --debug echoes: every "Passphrase", also in the endpoint
// dictionaries, is masked.
yk::Ref<YkMutableDictionaryRef> Masked(YkDictionaryRef d) {
  auto shown = pl::dict();
  yk::set_all(shown.get(), d);
  if (pl::get(shown.get(), "Passphrase")) pl::set_str(shown.get(), "Passphrase", "********");
  for (const char* k : {"Payload", "Metadata"})
    if (YkDictionaryRef inner = yk::get_dict(d, k)) pl::set(shown.get(), k, Masked(inner).get());
  return shown;
}

// Sends one request and reads its XML reply (or nothing when reply is null).
int SendRequest(int sock, YkDictionaryRef request) {
  auto bytes = MessageBytes(request);
  if (g_debug) QMBYkPrettyPrint(Masked(request).get());
  int rc = WriteAll(sock, bytes.data(), bytes.size());
  if (rc != 0) PostError("Error communicating with server");
  return rc;
}

yk::Ref<YkMutableDictionaryRef> Command(const char* name) {
  auto d = pl::dict();
  pl::set_str(d.get(), "Command", name);
  return d;
}

// Where an image received over the control connection goes: a file, or the stream buffer
// that a restore reads while the image arrives.
struct PayloadSink {
  virtual ~PayloadSink() = default;
  // Waits until the image is wanted; false when the receive was stopped first.
  virtual bool Wanted() { return true; }
  virtual int Put(uint64_t offset, const std::vector<uint8_t>& bytes) = 0;
};

struct FileSink : PayloadSink {
  int fd = -1;
  int Put(uint64_t offset, const std::vector<uint8_t>& bytes) override {
    return PwriteAll(fd, bytes.data(), bytes.size(), offset);
  }
};

// Receives the image over the control connection into the sink, checking its digest or
// signature. *encrypted: the image is an encrypted one.
int ReceivePayload(StreamClient& c, BlockcastContext* ctx, int control, bool fetch_metadata,
                   PayloadSink* sink, bool* encrypted);

// Asks for the stream metadata (this also releases the server's passes) and checks it
// against the size and SHA-1 the Initiate reply announced.
int FetchMetadata(StreamClient& c, int control) {
  int rc = SendRequest(control, Command("Metadata").get());
  if (rc != 0) return rc;
  // Read as it arrives: the announced size is only a bound.
  std::vector<uint8_t> meta;
  uint8_t buf[1024];
  while (meta.size() < c.metadata.size) {
    size_t want =
        c.metadata.size - meta.size() < sizeof buf ? c.metadata.size - meta.size() : sizeof buf;
    if ((rc = ReadExact(control, buf, want)) != 0) {
      PostError("Metadata has incorrect size");
      return ORV_EINVAL;
    }
    meta.insert(meta.end(), buf, buf + want);
  }
  uint8_t sha[20];
  SHA1(meta.data(), meta.size(), sha);
  if (memcmp(sha, c.metadata.checksum, 20) != 0) {
    PostError("Metadata checksum failed");
    return ORV_EINVAL;
  }
  return DeserializeStreamMetadata(meta.data(), meta.size(), &c.stream_metadata);
}

// Opens the datagram socket of the payload's group, joins the group and then fetches the
// metadata; a positive timeout (seconds) bounds each receive.
int JoinStream(StreamClient& c, int control, int64_t timeout, int* out) {
  const StreamEndpoint& e = c.payload;
  int sock = socket(e.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return orv_errno();
  int on = 1, rc = 0;
  MaximizeSocketBuffer(sock, false);
  if (timeout > 0) {
    int ms = orv_host_timeout_ms(timeout * 1000);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&e.addr), e.addr_len) != 0 ||
      JoinMulticastGroup(sock, reinterpret_cast<const sockaddr*>(&e.addr), e.addr_len, 0) != 0) {
    rc = orv_errno();
    PostError("Failed to read the stream: %s", orv_strerror(rc));
    close(sock);
    return rc;
  }
  // The group is joined before the request that releases the first pass.
  if ((rc = FetchMetadata(c, control)) != 0) {
    close(sock);
    return rc;
  }
  *out = sock;
  return 0;
}

// The streamed copy: a receiver thread fills the stream buffer from the group while the
// copy engine reads the stream medium in passes.
constexpr int kReceiveBuffers = 400;
constexpr int kWakeEvery = 64;
constexpr int kPollMs = 250;
// How far the image over the control connection runs ahead of the farthest read.
constexpr uint64_t kPayloadLead = 3ull << 20;

// With a reader and its image the stream is read as a disk image (a restore onto a device);
// without, as the raw image file (a --file copy). Without a group socket the image comes
// once over the control connection (payload mode) into the same stream buffer.
class StreamFileSource : public StreamCopySource {
 public:
  StreamFileSource(StreamClient& c, BlockcastContext* ctx, int sock, int control,
                   StreamReader* reader = nullptr, diskimage::DiskImage* image = nullptr)
      : c_(c), ctx_(ctx), sock_(sock), control_(control), reader_(reader), image_(image) {
    medium_ = CreateStreamMedium(c.payload.size);
  }
  ~StreamFileSource() override {
    StopReceiver();
    FreeMissing();
  }
  const media::MediumRef& medium() const { return medium_; }

  int StartReceiver() override {
    StreamBuffer& b = TheStreamBuffer();
    int rc = b.Setup(c_.payload.size, c_.packet_payload_size, ctx_->client.stream_buffer_size);
    if (rc != 0) return rc;
    // A lost packet can be rebuilt until the parity of its stripe has come: the stripe's
    // rows, its parity slots and a hand-over's worth of datagrams behind it. The image
    // over the control connection has no holes to repair: what the head has passed is gone.
    if (payload())
      b.SetRepairReach(1);
    else
      b.SetRepairReach((uint64_t(c_.packets_per_fec) * c_.fec_slice_stride + c_.fec_slice_stride +
                        kReceiveBuffers) *
                       c_.packet_payload_size);
    b.SetStaleCheck(true);
    b.ResetRefused();
    if (reader_) reader_->SetMode(kModeStream);
    stop_ = false;
    payload_error_ = 0;
    thread_ = std::thread([this] {
      if (payload())
        ReceiveOverControl();
      else
        Receive();
    });
    return 0;
  }
  int PauseReceiver() override {
    TheStreamBuffer().SetStaleCheck(false);
    if (reader_) reader_->SetMode(kModeStream);
    return 0;
  }
  // The image over the control connection is received to its end (its digest covers all of
  // it, and the connection is then free for retries); its error is the result.
  int StopReceiver() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return payload_error_;
  }
  uint64_t HighVirtualTide() override {
    // A raw image file is not decoded: the copy starts at its beginning.
    return ComputeHighVirtualTide(c_, !reader_, reader_, image_, TheStreamBuffer().Head(), false);
  }
  int CollectMissing(const std::vector<media::CopyInstruction>& skipped, bool first,
                     uint64_t* total) override {
    std::vector<SkippedRange> ranges;
    for (const auto& in : skipped) ranges.push_back({in.source_offset, in.block_count});
    // The image's sectors are traced through the instructions' own source medium.
    media::Medium& source =
        reader_ && !skipped.empty() && skipped[0].source ? *skipped[0].source : *medium_;
    // The image over the control connection does not come again: it is always fetched.
    // Nor does waiting for the stream help a disk image whose stream is longer than the
    // buffer: a compressed chunk needs all its packets at once, and the packets that one
    // pass brought are gone when the next pass brings what it lost (at a few percent of
    // loss hardly a chunk comes whole in any pass), so what it skipped is fetched too.
    StreamBuffer& b = TheStreamBuffer();
    const bool wait_for_stream =
        first && !payload() && (!reader_ || b.capacity() >= b.stream_length());
    int rc = CollectMissingRanges(c_, !reader_, reader_, ranges, source, b.Head(), &list_,
                                  wait_for_stream);
    *total = MissingRangesTotal(list_);
    return rc;
  }
  int RetrieveMissing() override {
    Unroute();
    int rc = RetrieveMissingRanges(c_.max_retry, FetchOOB, this, &list_);
    if (rc != 0) return rc;
    if (reader_) {
      reader_->SetFetchFunction(ReadRetryDataHook, &list_);
      reader_->SetMode(kModeFetch);
    } else {
      SetStreamReadHook(ReadRetryDataHook, &list_);
    }
    return 0;
  }
  void FreeMissing() override {
    Unroute();
    FreeMissingRanges(&list_);
  }
  bool may_retry() const override { return c_.max_retry != 0; }
  bool repeats() const override { return !payload(); }
  // A disk image read from the stream gives a whole compressed chunk up for one lost
  // packet: the pass is judged by the stream bytes its refused reads lacked, which is what
  // a copy of the raw image file skips.
  uint64_t JudgedSkipSectors(uint64_t engine_skipped) override {
    if (!reader_ || reader_->mode() != kModeStream) return engine_skipped;
    return std::min(engine_skipped, (TheStreamBuffer().RefusedBytes() + 511) / 512);
  }

 private:
  bool payload() const { return sock_ < 0; }

  // The payload receiver: after the first read asks for data, the image is requested and
  // handed to the stream buffer chunk by chunk, at most kPayloadLead bytes ahead of the
  // farthest read (stopping lifts that bound: the rest is received and checked).
  void ReceiveOverControl() {
    struct Sink : PayloadSink {
      StreamFileSource* self = nullptr;
      bool Wanted() override {
        StreamBuffer& b = TheStreamBuffer();
        while (b.high_water() == 0 && b.error() == 0) {
          if (self->stop_) return false;
          orv_sleep_ms(10);
        }
        return true;
      }
      int Put(uint64_t offset, const std::vector<uint8_t>& bytes) override {
        StreamBuffer& b = TheStreamBuffer();
        while (!self->stop_ && b.error() == 0 && b.Head() >= b.high_water() + kPayloadLead) {
          b.Wake();
          orv_sleep_ms(10);
        }
        const uint64_t room = b.capacity();
        for (uint64_t done = 0; done < bytes.size();) {
          uint64_t n = std::min<uint64_t>(room, bytes.size() - done);
          int rc = b.Store(offset + done, bytes.data() + done, n);
          if (rc != 0) return rc;
          done += n;
          b.Wake();
        }
        return 0;
      }
    } sink;
    sink.self = this;
    if (ctx_->timeout > 0) {
      int ms = orv_host_timeout_ms(int64_t(ctx_->timeout) * 1000);
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool encrypted = false;
    int rc = ReceivePayload(c_, ctx_, control_, false, &sink, &encrypted);
    // A stream restore reads through the metadata's header chunks, which a server records
    // by opening the image without a passphrase: an encrypted image has none to read by.
    if (rc == 0 && encrypted) {
      PostError("Encrypted images are not supported");
      rc = ORV_ENOTSUP;
    }
    // A read that timed out is a stream time-out for the readers (35 would mean "not in
    // the buffer yet").
    if (rc == ORV_EAGAIN) rc = 32;
    if (rc != 0) {
      payload_error_ = rc;
      TheStreamBuffer().SetError(rc);
    }
  }

  // Reads no longer go to fetched data.
  void Unroute() {
    if (reader_) {
      if (reader_->mode() == kModeFetch) reader_->SetMode(kModeStream);
      reader_->SetFetchFunction(nullptr, nullptr);
    } else {
      SetStreamReadHook(nullptr, nullptr);
    }
  }

  // One single-range request on the control connection, at most "Max Retry" bytes.
  static int FetchOOB(void* arg, uint64_t off, uint64_t len, uint8_t* out) {
    auto* self = static_cast<StreamFileSource*>(arg);
    if (len > self->c_.max_retry) return ORV_EINVAL;
    auto req = Command("OOBData");
    pl::set_num(req.get(), "OOB Offset", int64_t(off));
    pl::set_num(req.get(), "OOB Length", int64_t(len));
    int rc = SendRequest(self->control_, req.get());
    if (rc != 0) {
      PostError("Error communicating with server");
      return rc;
    }
    if ((rc = ReadExact(self->control_, out, len)) != 0) {
      PostError("Reading retry data from server failed");
      return rc;
    }
    return 0;
  }

  void Receive() {
    StreamBuffer& b = TheStreamBuffer();
    const uint32_t ps = c_.packet_payload_size;
    std::vector<std::vector<uint8_t>> bufs(kReceiveBuffers, std::vector<uint8_t>(c_.packet_size));
    std::vector<StreamEntry> pending;
    pending.reserve(kReceiveBuffers);
    timeval tv{0, kPollMs * 1000};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sched_param rt{};
    rt.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &rt) != 0)
      Warn("Could not give the stream receiver real-time priority; continuing");
    int64_t timeout_ms = ctx_->timeout > 0 ? orv_host_timeout_ms(int64_t(ctx_->timeout) * 1000) : 0;
    int64_t idle_ms = 0;
    uint64_t expected = 0, accepted = 0, arrivals = 0, last_offset = 0;
    bool first_data = true, wake = false, pass_closed = false;
    const uint64_t packets = (c_.payload.size + ps - 1) / ps;
    int rc = 0;
    // A pass that brings (or lets parity rebuild) less than this share of the image's
    // packets is packet loss.
    auto hand_over_and_judge = [&]() -> int {
      uint64_t rebuilt = 0;
      int r = b.ApplyParityRepair(pending.data(), pending.size(), true, true, &rebuilt);
      pending.clear();
      wake = false;
      if (r != 0) return r;
      arrivals += rebuilt;
      bool lossy = double(arrivals) < kMinPassShare * double(packets);
      arrivals = 0;
      return lossy ? ORV_ENOMEM : 0;
    };
    while (!stop_) {
      uint8_t* d = bufs[pending.size()].data();
      ssize_t n = recv(sock_, d, c_.packet_size, MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          idle_ms += kPollMs;
          uint64_t rebuilt = 0;
          if (!pending.empty() &&
              b.ApplyParityRepair(pending.data(), pending.size(), true, true, &rebuilt) == 0) {
            pending.clear();
            arrivals += rebuilt;
          }
          if (timeout_ms > 0 && idle_ms >= timeout_ms) {
            Warn("The stream timed out; no packets for %d seconds", ctx_->timeout);
            rc = 32;
            break;
          }
          continue;
        }
        rc = orv_errno();
        Warn("Failed to read the stream: %s", orv_strerror(rc));
        break;
      }
      StreamPacketHeader h;
      uint32_t len = 0;
      bool truncated = size_t(n) > c_.packet_size;
      int kind =
          ClassifyDatagram(c_, d, truncated ? c_.packet_size : size_t(n), truncated, &h, &len);
      if (kind == kIgnore) continue;
      if (kind == kMalformed) {
        rc = ORV_EIO;
        Warn("Failed to read the stream: %s", orv_strerror(rc));
        break;
      }
      idle_ms = 0;
      StreamEntry e;
      e.payload = d + kHeaderSize;
      e.length = ps;
      e.offset = h.offset;
      if (kind == kData) {
        if (len < ps) memset(d + kHeaderSize + len, 0, ps - len);
        if (g_debug && !first_data && h.offset > expected) {
          long missed = long((h.offset - expected) / ps);
          if (g_puppet_strings)
            PrintStatusLine("XVDG\tmissed stream data %ld packets at position %lld", missed,
                            (long long)expected);
          else
            printf("\nMissing data: expected %lld, got %lld (%ld packets)\n", (long long)expected,
                   (long long)h.offset, missed);
        }
        if (!first_data && h.offset < last_offset && !pass_closed) {
          // The stream wrapped into the next pass without its final parity.
          if ((rc = hand_over_and_judge()) != 0) break;
        }
        pass_closed = false;
        first_data = false;
        last_offset = h.offset;
        expected = h.offset + len;
        ++arrivals;
      } else {
        e.parity = true;
        e.members = ClientGroupMembers(c_, h.offset);
        e.stride = c_.fec_slice_stride;
      }
      pending.push_back(e);
      if (e.parity && h.kind == kKindFinalParity && !pass_closed) {
        pass_closed = true;
        if ((rc = hand_over_and_judge()) != 0) break;
        continue;
      }
      if (++accepted % kWakeEvery == 0) wake = true;
      uint64_t rebuilt = 0;
      int r = b.ApplyParityRepair(pending.data(), pending.size(), wake, false, &rebuilt);
      if (r == 16 && pending.size() == size_t(kReceiveBuffers)) {
        if (g_debug) {
          if (g_puppet_strings)
            PrintStatusLine("XVDG\tstreambuffer blocked");
          else
            printf("Out of read buffers.  Blocking for the stream buffer lock\n");
        }
        r = b.ApplyParityRepair(pending.data(), pending.size(), wake, true, &rebuilt);
      }
      arrivals += rebuilt;
      if (r == 16) continue;
      if (r != 0) {
        rc = r;
        break;
      }
      pending.clear();
      wake = false;
    }
    if (!stop_ && rc != 0) {
      if (rc == 12) PostError("Too much of the stream was lost in one pass");
      b.SetError(rc);
    }
  }

  StreamClient& c_;
  BlockcastContext* ctx_;
  int sock_, control_;
  media::MediumRef medium_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  StreamReader* reader_;
  diskimage::DiskImage* image_;
  MissingRangeList list_;
  int payload_error_ = 0;
};

// Receives the group's stream straight into the --file target through the copy engine.
int StreamToFile(StreamClient& c, BlockcastContext* ctx, int control, int out_fd) {
  const StreamEndpoint& e = c.payload;
  int sock = -1;
  int rc = JoinStream(c, control, 0, &sock);
  if (rc != 0) return rc;
  uint64_t sectors = (e.size + 511) / 512;
  if (sectors == 0) {
    close(sock);
    return 0;
  }
  // The file grows as the copy writes it; its last sector is cut to the image size after.
  media::MediumOps ops;
  ops.sector_count = sectors;
  ops.read = [out_fd](uint64_t at, uint64_t n, void* buf) {
    return PreadAll(out_fd, static_cast<uint8_t*>(buf), n * 512, at * 512);
  };
  ops.write = [out_fd](uint64_t at, uint64_t n, const void* buf) {
    return PwriteAll(out_fd, static_cast<const uint8_t*>(buf), n * 512, at * 512);
  };
  media::MediumRef target;
  if ((rc = media::XwMediaCreate(std::move(ops), &target)) != 0) {
    close(sock);
    return rc;
  }
  {
    StreamFileSource src(c, ctx, sock, control);
    std::vector<media::CopyInstruction> instrs = {
        {media::kInstrCopy, 0, src.medium(), 0, target, sectors, 0}};
    // 4 buffers of 256 KiB unless --buffers or --buffersize say otherwise.
    uint32_t buffers = ctx->buffers ? std::min<uint32_t>(ctx->buffers, media::kMaxBuffers) : 4;
    uint64_t buffer_size = ctx->buffer_size ? ctx->buffer_size : 256u << 10;
    rc = RunStreamCopyPasses(std::move(instrs), &src, target, uint16_t(buffers), buffer_size, ctx);
  }
  LeaveMulticastGroup(sock, reinterpret_cast<const sockaddr*>(&e.addr), e.addr_len);
  close(sock);
  return rc;
}

// The certificate files of the payload signature check, tried in this order.
std::vector<std::string> CertificatePaths() {
  const char* dev = getenv("ORVANE_BLOCKCAST_DEV_CERTIFICATE");
  return {"/System/Library/Tethra/SBOOT_R9M4400.pem",
          dev && dev[0] ? dev : "/System/Library/Tethra/SBOOT_R9M4400_DEV.pem"};
}

// A certificate installed at a system path is the anchor of its own trust: it must be
// well-formed, self-signed and within its validity period.
bool VerifyWithCertificate(const std::string& path, const uint8_t sha1[20],
                           const std::vector<uint8_t>& sig) {
  std::string host = orv::path(path);
  FILE* f = fopen(host.c_str(), "rb");
  if (!f) return false;
  std::vector<char> pem(16 * 1024);
  size_t n = fread(pem.data(), 1, pem.size(), f);
  fclose(f);
  BIO* bio = BIO_new_mem_buf(pem.data(), int(n));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return false;
  bool ok = false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  if (store && vctx && X509_STORE_add_cert(store, cert) == 1 &&
      X509_STORE_CTX_init(vctx, store, cert, nullptr) == 1) {
    X509_STORE_CTX_set_flags(vctx, X509_V_FLAG_CHECK_SS_SIGNATURE);
    if (X509_verify_cert(vctx) == 1) {
      EVP_PKEY* key = X509_get0_pubkey(cert);
      EVP_PKEY_CTX* pctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
      if (pctx && EVP_PKEY_verify_init(pctx) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
          EVP_PKEY_CTX_set_signature_md(pctx, EVP_sha1()) == 1)
        ok = EVP_PKEY_verify(pctx, sig.data(), sig.size(), sha1, 20) == 1;
      EVP_PKEY_CTX_free(pctx);
    }
  }
  X509_STORE_CTX_free(vctx);
  X509_STORE_free(store);
  X509_free(cert);
  return ok;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// Finds the signature of an encrypted image's header in the first chunk, copies it out
// and zeroes it in the chunk.
bool ExtractSignature(std::vector<uint8_t>& chunk, std::vector<uint8_t>* sig) {
  if (chunk.size() < 76 || memcmp(chunk.data(), "encrcdsa", 8) != 0 || Be32(&chunk[8]) != 2)
    return false;
  uint64_t count = Be32(&chunk[72]);
  if (76 + count * 20 > chunk.size()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = &chunk[76 + i * 20];
    uint64_t off = Be64(e + 4), size = Be64(e + 12);
    if (Be32(e) != 3 || off > chunk.size() || size > chunk.size() - off) continue;
    sig->assign(chunk.begin() + long(off), chunk.begin() + long(off + size));
    memset(chunk.data() + off, 0, size);
    return true;
  }
  return false;
}

int ReceivePayload(StreamClient& c, BlockcastContext* ctx, int control, bool fetch_metadata,
                   PayloadSink* sink, bool* encrypted) {
  int rc = 0;
  *encrypted = false;
  if (fetch_metadata && c.metadata.size != 0 && (rc = FetchMetadata(c, control)) != 0) return rc;
  if (!sink->Wanted()) return 0;
  rc = SendRequest(control, Command("Payload").get());
  if (rc != 0) return ORV_EIO;
  bool sums = c.checksum_chunk_size != 0;
  uint64_t chunk = sums ? c.checksum_chunk_size : (1u << 20);
  bool sha384 = ctx->expected_hash_length == 48;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md || EVP_DigestInit_ex(md, sha384 ? EVP_sha384() : EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return ORV_ENOMEM;
  }
  std::vector<uint8_t> buf, sig;
  bool headers_match = true;
  const uint64_t size = c.payload.size;
  for (uint64_t off = 0; off < size && rc == 0; off += chunk) {
    uint64_t len = size - off < chunk ? size - off : chunk;
    buf.resize(len + (sums ? 20 : 0));
    if ((rc = ReadExact(control, buf.data(), buf.size())) != 0) {
      if (rc == ORV_EIO)
        Warn("\nSocket unexpectedly closed while trying to read() offset 0x%llX",
             (unsigned long long)off);
      else
        Warn("\nAttempt to read() offset 0x%llX from socket failed with errno of %d",
             (unsigned long long)off, rc);
      break;
    }
    if (sums) {
      uint8_t got[20];
      SHA1(buf.data(), len, got);
      if (memcmp(got, buf.data() + len, 20) != 0)
        Warn("Checksum failed: expected %s for [%llu,%ld], got %s",
             Hex(buf.data() + len, 20).c_str(), (unsigned long long)off, long(len),
             Hex(got, 20).c_str());
      buf.resize(len);
    }
    for (const auto& h : c.stream_metadata.chunks) {
      uint64_t a = h.offset > off ? h.offset : off;
      uint64_t b = h.offset + h.bytes.size() < off + len ? h.offset + h.bytes.size() : off + len;
      if (a < b && memcmp(buf.data() + (a - off), h.bytes.data() + (a - h.offset), b - a) != 0)
        headers_match = false;
    }
    // The image's own bytes go on; the digest covers them with the signature zeroed.
    if ((rc = sink->Put(off, buf)) != 0) break;
    if (off == 0) {
      *encrypted = len >= 8 && memcmp(buf.data(), "encrcdsa", 8) == 0;
      ExtractSignature(buf, &sig);
    }
    EVP_DigestUpdate(md, buf.data(), buf.size());
  }
  uint8_t digest[48];
  unsigned dlen = 0;
  EVP_DigestFinal_ex(md, digest, &dlen);
  EVP_MD_CTX_free(md);
  if (rc == 0 && sig.empty() && ctx->expected_hash_length == 0) {
    Warn(
        "No image hash to compare.  Either the image must be encrypted or blockcast must be "
        "passed an expected hash.");
    rc = 80;
  }
  if (rc == 0) {
    if (g_verbose)
      printf("Got %s digest of disk image file of: %s\n", sha384 ? "SHA-384" : "SHA-1",
             Hex(digest, dlen).c_str());
    bool ok = false;
    if (ctx->expected_hash_length != 0) {
      ok = unsigned(ctx->expected_hash_length) == dlen &&
           memcmp(digest, ctx->expected_hash, dlen) == 0;
    } else if (headers_match && dlen == 20) {
      for (const auto& p : CertificatePaths())
        if ((ok = VerifyWithCertificate(p, digest, sig))) break;
    }
    if (ok) {
      if (g_verbose) printf("Image passed signature verification\n");
    } else {
      Warn("Image failed signature verification");
      rc = 80;
    }
  }
  if (rc != 0) Warn("\nFailed to read the stream: %s", orv_strerror(rc));
  return rc;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void ParseStreamEndpoint(YkDictionaryRef d, StreamEndpoint* e) {
  if (!d) return;
  int64_t v = 0;
  int family = Num(d, "Family", 0, 255, &v) ? int(v) : 0;
  e->port = Num(d, "Port", 0, 65535, &v) ? uint16_t(v) : 0;
  e->size = Num(d, "Size", 0, INT64_MAX, &v) ? uint64_t(v) : 0;
  std::vector<uint8_t> sum;
  e->has_checksum = pl::get_bytes(d, "Checksum", &sum);
  memset(e->checksum, 0, 20);
  if (e->has_checksum) memcpy(e->checksum, sum.data(), sum.size() < 20 ? sum.size() : 20);
  YkStringRef pass = yk::get_string(d, "Passphrase");
  e->has_passphrase = pass != nullptr;
  e->passphrase = yk::utf8(pass).substr(0, 1023);
  std::string addr = yk::utf8(yk::get_string(d, "Address"));
  if (family == 30) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e->addr);
    *a = sockaddr_in6{};
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e->port);
    if (!addr.empty()) inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    e->addr_len = sizeof *a;
  } else if (family == 2) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e->addr);
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(e->port);
    if (!addr.empty()) inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    e->addr_len = sizeof *a;
  } else if (family != 0) {
    Warn("unsupported family");
  }
}

int ParseInitiateReply(YkDictionaryRef reply, bool chunk_checksum, StreamClient* c) {
  int64_t v = 0;
  if (!pl::get_i64(reply, "Version", &v) || v >= 2) {
    PostError("This server is too new for this version of blockcast");
    return 1;
  }
  ParseStreamEndpoint(yk::get_dict(reply, "Metadata"), &c->metadata);
  ParseStreamEndpoint(yk::get_dict(reply, "Payload"), &c->payload);
  int rc = 0;
  c->stream_id = Num(reply, "Stream ID", 0, 65535, &v) ? uint16_t(v) : 0;
  if (!Num(reply, "Packet Payload Size", 1, kMaxPacketPayload, &v)) {
    PostError("Server didn't send packet size");
    rc = 22;
  } else {
    c->packet_payload_size = uint32_t(v);
    c->packet_size = c->packet_payload_size + kHeaderSize;
  }
  if (!Num(reply, "Packets Per FEC", 1, kMaxPacketsPerFec, &v)) {
    PostError("Server didn't send packets per FEC");
    rc = 22;
  } else {
    c->packets_per_fec = uint32_t(v);
  }
  if (!Num(reply, "FEC Slice Stride", 1, kMaxSliceStride, &v)) {
    PostError("Server didn't send FEC stride");
    rc = 22;
  } else {
    c->fec_slice_stride = uint32_t(v);
  }
  YkBooleanRef b = yk::get_bool(reply, "DNS Service Discovery Status");
  c->dns_sd_status = b && YkBooleanGetValue(b);
  c->max_retry = Num(reply, "Max Retry", 0, kMaxRetry, &v) ? uint32_t(v) : 0;
  c->checksum_chunk_size = 0;
  if (chunk_checksum && Num(reply, "Checksum Chunk Size", 1, kMaxChecksumChunk, &v))
    c->checksum_chunk_size = uint32_t(v);
  c->image_name = yk::utf8(yk::get_string(reply, "Image Name"));
  return rc;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() < 256;
}

uint32_t ClientGroupMembers(const StreamClient& c, uint64_t offset) {
  uint64_t size = c.payload.size;
  if (offset >= size || c.packet_payload_size == 0 || c.fec_slice_stride == 0) return 0;
  uint64_t packets = (size - offset + c.packet_payload_size - 1) / c.packet_payload_size;
  uint64_t members = (packets + c.fec_slice_stride - 1) / c.fec_slice_stride;
  return members < c.packets_per_fec ? uint32_t(members) : c.packets_per_fec;
}

int ClassifyDatagram(const StreamClient& c, const uint8_t* d, size_t n, bool truncated,
                     StreamPacketHeader* h, uint32_t* payload_len) {
  if (n < kHeaderSize || truncated) return kIgnore;
  *h = DecodeHeader(d);
  if (h->stream_id != c.stream_id) return kIgnore;
  const uint32_t ps = c.packet_payload_size;
  const uint64_t size = c.payload.size;
  size_t body = n - kHeaderSize;
  if (ps == 0 || body > ps || h->offset % ps != 0) return kIgnore;
  if (h->kind & 2) {
    if (body != ps) return kMalformed;
    if (h->offset >= size) return size == 0 && h->offset == 0 ? kParity : kIgnore;
    *payload_len = ps;
    return kParity;
  }
  if (h->kind != kKindData || h->offset >= size) return kIgnore;
  uint32_t want = uint32_t(size - h->offset < ps ? size - h->offset : ps);
  if (body < want) return kMalformed;  // a short datagram that is not the image's end
  *payload_len = want;
  return kData;
}

}  // namespace orv::blockcast::mcast

namespace orv::blockcast {
namespace {

namespace pl = media::pl;
using mcast::StreamClient;

// A restore onto a device reads the stream while it copies: the control connection, the
// joined group and the reader behind the opened image live from the hand-shake until the
// pass ends.
struct StreamSession {
  StreamClient sc;
  int control = -1, sock = -1;
  std::string host;
  std::unique_ptr<mcast::StreamReader> reader;
  std::unique_ptr<mcast::StreamFileSource> source;
  ~StreamSession() {
    source.reset();
    if (sock >= 0) {
      mcast::LeaveMulticastGroup(sock, reinterpret_cast<const sockaddr*>(&sc.payload.addr),
                                 sc.payload.addr_len);
      close(sock);
    }
    if (control >= 0) close(control);
  }
};
StreamSession* g_session = nullptr;

// The map section's partitions of the metadata's description (the scheme chosen as GPT,
// then TXM, then MBR); none when absent.
YkArrayRef StreamPartitionList() {
  if (!g_session || !g_session->sc.stream_metadata.partitions) return nullptr;
  YkArrayRef schemes = yk::get_array(g_session->sc.stream_metadata.partitions.get(), "Schemes");
  if (!schemes) return nullptr;
  YkDictionaryRef chosen = nullptr;
  for (const char* id : {"GPT", "TXM", "MBR"}) {
    for (YkIndex i = 0; !chosen && i < YkArrayGetCount(schemes); ++i) {
      YkDictionaryRef d = yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(schemes, i)));
      if (d && yk::utf8(yk::get_string(d, "ID")) == id) chosen = d;
    }
  }
  YkArrayRef sections = chosen ? yk::get_array(chosen, "Sections") : nullptr;
  if (!sections) return nullptr;
  for (YkIndex i = 0; i < YkArrayGetCount(sections); ++i) {
    YkDictionaryRef d = yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(sections, i)));
    if (d && yk::utf8(yk::get_string(d, "ID")) == "MAP") return yk::get_array(d, "Partitions");
  }
  return nullptr;
}

}  // namespace

YkDictionaryRef StreamFilesystems() {
  return g_session ? g_session->sc.stream_metadata.filesystems.get() : nullptr;
}

int StreamPartitionExtent(uint32_t partition_id, uint64_t* offset, uint64_t* size) {
  YkArrayRef parts = StreamPartitionList();
  if (!parts) return ORV_ENOENT;
  for (YkIndex i = 0; i < YkArrayGetCount(parts); ++i) {
    YkDictionaryRef d = yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(parts, i)));
    int64_t id = 0, off = 0, n = 0;
    if (!d || !pl::get_i64(d, "Partition ID", &id) || id != int64_t(partition_id)) continue;
    if (!pl::get_i64(d, "Offset", &off) || !pl::get_i64(d, "Size", &n) || off < 0 || n < 0)
      return ORV_EINVAL;
    *offset = uint64_t(off);
    *size = uint64_t(n);
    return 0;
  }
  return kParamErr;
}

int OpenStreamedImage(BlockcastContext* c) {
  if (c->source_image) return 0;
  if (!g_session) return ORV_EINVAL;
  StreamSession& s = *g_session;
  std::string url = "vectored://" + s.host + "/Default.kipa";
  // The reader starts on the metadata's header chunks: opening reads only those.
  s.reader = std::make_unique<mcast::StreamReader>(url, &s.sc);
  auto opts = pl::dict();
  pl::set(opts.get(), "VectoredBackingStoreCallbackData",
          diskimage::VectoredCallbackData(s.reader->callbacks()).get());
  pl::set(opts.get(), "writeable", kYkBooleanFalse);
  const char* sent = s.sc.payload.has_passphrase ? s.sc.payload.passphrase.c_str() : nullptr;
  int rc = OpenImageWithPassphrase(
      c, url.c_str(),
      [&](const char* pass) {
        if (pass) pl::set_str(opts.get(), "passphrase", pass);
        return diskimage::DiskImage::OpenURL(url, opts.get(), &c->source_image);
      },
      sent);
  if (rc != 0) {
    PostError("Could not open the streamed image: %s", orv_strerror(rc));
    c->source_image.reset();
    s.reader.reset();
    return ORV_EINVAL;
  }
  s.source = std::make_unique<mcast::StreamFileSource>(s.sc, c, s.sock, s.control, s.reader.get(),
                                                       c->source_image.get());
  return 0;
}

int CloseStreamedImage(BlockcastContext* c) {
  if (!g_session) {
    // An image file or a web source: the image goes, and with it the web store's
    // connections and read-ahead threads.
    if (c) c->source_image.reset();
    return 0;
  }
  // The image goes before the reader its backing store calls.
  c->pass_source_media.reset();
  c->source_image.reset();
  delete g_session;
  g_session = nullptr;
  return 0;
}

StreamCopySource* ActiveStreamCopySource() { return g_session ? g_session->source.get() : nullptr; }

int ReportImageChecksumProgress(int message, const void*, const float* percent, int32_t* shown) {
  if (message != kChecksumProgressMessage || !percent || !shown) return 0;
  const float p = *percent;
  if (!(p >= 0)) return 0;  // not a number
  const int32_t top = p >= 100 ? 100 : int32_t(p);
  for (int32_t step = *shown + 2; step <= top; step += 2) {
    if (g_puppet_strings)
      PrintStatusLine("PINF\t%d\t100\tverify", step);
    else if (step % 10 == 0)
      printf("%d", step);
    else
      printf(".");
    *shown = step;
  }
  fflush(stdout);
  return 0;
}

int ReceiveMulticastImage(BlockcastContext* c, bool* done) {
  using namespace mcast;
  *done = false;
  // blockcast://host[:port][/path]
  std::string url = c->source_path;
  std::string rest = url.substr(strlen("blockcast://"));
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash),
              path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  std::string host = hostport;
  uint16_t port = LookUpStreamPort();
  size_t colon = hostport.rfind(':');
  if (colon != std::string::npos && hostport.find(']') == std::string::npos) {
    host = hostport.substr(0, colon);
    char* end = nullptr;
    unsigned long p = strtoul(hostport.c_str() + colon + 1, &end, 10);
    if (*end || p == 0 || p > 65535) {
      PostError("Could not access multicast stream information");
      return ORV_EINVAL;
    }
    port = uint16_t(p);
  }
  if (host.empty() || host.size() > 1023) {
    PostError("Could not access multicast stream information");
    return ORV_EINVAL;
  }
  const char* listen_on = getenv("ORVANE_BLOCKCAST_LISTEN_ADDRESS");
  int err = 0;
  Fd control;
  control.fd = AcceptStreamServer(listen_on && listen_on[0] ? listen_on : "127.0.0.1", port, &err);
  if (control.fd < 0) {
    PostError("Could not access multicast stream information");
    return err;
  }
  auto req = Command("Initiate");
  if (c->chunk_checksum) pl::set(req.get(), "Checksum Chunks", kYkBooleanTrue);
  if (!path.empty()) pl::set_str(req.get(), "Image Name", path);
  if (SendRequest(control.fd, req.get()) != 0) {
    PostError("Could not access multicast stream information");
    return 1;
  }
  std::vector<uint8_t> raw;
  yk::Ref<YkTypeRef> reply;
  int rc = ReadMessage(control.fd, &raw, &reply);
  if (rc != 0 || !yk::as_dict(reply.get())) {
    PostError("Could not access multicast stream information");
    return rc ? rc : ORV_EINVAL;
  }
  if (g_debug) {
    printf("Server responded with:\n");
    QMBYkPrettyPrint(Masked(yk::as_dict(reply.get())).get());
  }
  StreamClient sc;
  if (ParseInitiateReply(yk::as_dict(reply.get()), c->chunk_checksum, &sc) != 0) {
    PostError("Could not understand multicast server response");
    return ORV_EINVAL;
  }
  bool multicast = sc.payload.addr_len != 0;
  if ((multicast && sc.metadata.size == 0) || sc.metadata.size > kMaxMetadataBytes ||
      (sc.metadata.size != 0 && !sc.metadata.has_checksum)) {
    PostError("Metadata has incorrect size");
    return ORV_EINVAL;
  }
  if (!c->file_target) {
    // A restore onto a device: the group is joined (without one the image comes over the
    // control connection) and the metadata fetched now; the image is opened on the stream
    // and read while the copy runs.
    int sock = -1;
    if (multicast) {
      if ((rc = JoinStream(sc, control.fd, 0, &sock)) != 0) return rc;
    } else if (sc.metadata.size == 0) {
      PostError("The server sends no stream metadata, which a restore onto a device needs");
      return ORV_EINVAL;
    } else if ((rc = FetchMetadata(sc, control.fd)) != 0) {
      return rc;
    }
    delete g_session;
    g_session = new StreamSession;
    g_session->sc = std::move(sc);
    g_session->control = control.fd;
    g_session->sock = sock;
    g_session->host = host;
    control.fd = -1;
    return 0;
  }
  // Where the image goes.
  std::string out_path;
  {
    std::string t = c->target_path;
    struct stat st;
    std::string th = orv::path(t);
    bool dir =
        (!t.empty() && t.back() == '/') || (stat(th.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (dir) {
      if (!IsPlainFileName(sc.image_name)) {
        PostError("The server's image name \"%s\" is not a plain file name", sc.image_name.c_str());
        return ORV_EINVAL;
      }
      out_path = t + (t.back() == '/' ? "" : "/") + sc.image_name;
    } else {
      out_path = t;
    }
  }
  Fd out;
  out.fd =
      open(orv::path(out_path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    rc = orv_errno();
    PostError("Could not create %s: %s", out_path.c_str(), orv_strerror(rc));
    return rc;
  }
  SetPartialFilePath(orv::path(out_path).c_str());
  PrintStatusLine("XSTA\trestore");
  bool encrypted = false;
  if (multicast) {
    rc = StreamToFile(sc, c, control.fd, out.fd);
  } else {
    FileSink sink;
    sink.fd = out.fd;
    rc = ReceivePayload(sc, c, control.fd, true, &sink, &encrypted);
  }
  if (rc == 0 && ftruncate(out.fd, off_t(sc.payload.size)) != 0) {
    rc = orv_errno();
    PostError("Could not set the size for %s", out_path.c_str());
  }
  close(control.fd);
  control.fd = -1;
  if (rc != 0) {
    unlink(orv::path(out_path).c_str());
    SetPartialFilePath(nullptr);
    // A streamed copy ends with 12 for packet loss, not for memory.
    PostError("Multicast file copy failed - %s",
              multicast && rc == 12 ? "packet loss" : orv_strerror(rc));
    return rc;
  }
  *done = true;
  if (!c->no_verify) {
    PrintStatusLine("XSTA\tverify");
    ReportClientStatus(&c->client, "verify");
    std::shared_ptr<diskimage::DiskImage> img;
    // An encrypted image (its signature checked on the way) is saved as it came; its
    // checksum is the image's inside, read with the restore's passphrase.
    rc = OpenImageWithPassphrase(
        c, out_path.c_str(),
        [&](const char* pass) { return diskimage::DiskImage::Open(out_path, &img, pass); },
        sc.payload.has_passphrase ? sc.payload.passphrase.c_str() : nullptr);
    if (rc != 0) {
      PostError("Could not open disk image %s for verification", out_path.c_str());
    } else if (!img->has_checksum()) {
      PostError("The image %s has no checksum to verify", out_path.c_str());
    } else {
      if (g_puppet_strings)
        PrintStatusLine("PSTT\t0\t100\tstart verify");
      else
        PostMessage(kMsgFormat, kFlagNoNewline, "\tVerifying  ");
      int32_t shown = 0;
      uint32_t want = 0, got = 0;
      rc = img->ValidateChecksum(&want, &got, [&shown](float percent) {
        ReportImageChecksumProgress(kChecksumProgressMessage, nullptr, &percent, &shown);
      });
      if (rc == 0) {
        float all = 100;
        ReportImageChecksumProgress(kChecksumProgressMessage, nullptr, &all, &shown);
        if (g_puppet_strings)
          PrintStatusLine("PSTP\t100\t100\tstop verify");
        else
          PostMessage(kMsgText, 0, "\n");
      } else if (rc == diskimage::kChecksumsDiffer) {
        PostMessage(kMsgText, 0, "");  // ends the open progress line
        PostError("%s", diskimage::ChecksumReportString(want, got).c_str());
      } else {
        PostError("Checksum calculation failed for image %s", out_path.c_str());
      }
    }
    if (rc != 0) {
      unlink(orv::path(out_path).c_str());
      SetPartialFilePath(nullptr);
      PostError("Multicast file copy failed - %s", orv_strerror(rc));
      return rc;
    }
  }
  SetPartialFilePath(nullptr);
  ReportClientStatus(&c->client, "finish");
  PostPlain("Successfully copied file \"%s\"", out_path.c_str());
  return 0;
}

}  // namespace orv::blockcast
