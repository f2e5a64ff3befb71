// The stream buffer, the streamed image media and missing-data recovery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "imaging/restore/multicast/metadata.h"
#include "imaging/restore/multicast/missing.h"
#include "imaging/restore/multicast/packets.h"
#include "imaging/restore/multicast/stream_buffer.h"
#include "imaging/restore/multicast/stream_media.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"
#include "platform/media/test_util.h"

namespace orv::blockcast::mcast {
namespace {

namespace pl = media::pl;
using media::testing::TempFile;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

// Packet k of a stream of packet-sized payloads (byte i of packet k is a function of both).
std::vector<uint8_t> Packet(uint64_t k, uint32_t ps = kPayloadSize) {
  std::vector<uint8_t> p(ps);
  for (uint32_t i = 0; i < ps; ++i) p[i] = uint8_t(k * 31 + i * 7 + 1);
  return p;
}

TEST(StreamBuffer, CapacityFollowsTheBufferSizeOrTheDefault) {
  struct Case {
    uint64_t image, bytes, want;
  } cases[] = {
      {100 << 20, 2900, 2900},                       // two packets
      {100 << 20, 0, 5500ull * kPayloadSize},        // 7,975,000 bytes
      {1 << 20, 0, (1 << 20) / 1450 * 1450 + 1450},  // the whole (rounded) image
      {100 << 20, 1000, 1450},                       // never less than one packet
  };
  for (const auto& c : cases) {
    StreamBuffer b;
    ASSERT_EQ(b.Setup(c.image, kPayloadSize, c.bytes), 0);
    EXPECT_EQ(b.capacity(), c.want) << c.image << " " << c.bytes;
    EXPECT_EQ(b.stream_length() % kPayloadSize, 0u);
  }
  StreamBuffer b;
  EXPECT_EQ(b.Setup(1000, 0, 0), 22);
}

TEST(StreamBuffer, WindowMovesAndForgetsWhatFallsOut) {
  StreamBuffer b;
  const uint32_t ps = kPayloadSize;
  ASSERT_EQ(b.Setup(100ull * ps, ps, 4 * ps), 0);  // ring of 4 packets
  for (uint64_t k = 0; k < 6; ++k) {
    auto p = Packet(k);
    ASSERT_EQ(b.Store(k * ps, p.data(), ps), 0);
  }
  EXPECT_EQ(b.Head(), 6ull * ps);
  EXPECT_FALSE(b.Has(0, ps));
  EXPECT_FALSE(b.Has(ps, ps));
  for (uint64_t k = 2; k < 6; ++k) {
    ASSERT_TRUE(b.Has(k * ps, ps)) << k;
    std::vector<uint8_t> got(ps);
    ASSERT_EQ(b.Read(got.data(), k * ps, ps), 0);
    EXPECT_EQ(got, Packet(k)) << k;
  }
  // A range across two packets comes out in one read.
  std::vector<uint8_t> two(2 * ps);
  ASSERT_EQ(b.Read(two.data(), 3 * ps + 100, ps), 0);
  auto p3 = Packet(3), p4 = Packet(4);
  EXPECT_EQ(0, memcmp(two.data(), p3.data() + 100, ps - 100));
  EXPECT_EQ(0, memcmp(two.data() + ps - 100, p4.data(), 100));
  // A late packet inside the window is stored in place; a far one starts afresh.
  StreamBuffer c;
  ASSERT_EQ(c.Setup(100ull * ps, ps, 4 * ps), 0);
  for (uint64_t k : {0, 2, 3, 1}) {
    auto p = Packet(k);
    ASSERT_EQ(c.Store(k * ps, p.data(), ps), 0);
  }
  for (uint64_t k = 0; k < 4; ++k) {
    std::vector<uint8_t> got(ps);
    ASSERT_EQ(c.Read(got.data(), k * ps, ps), 0);
    EXPECT_EQ(got, Packet(k));
  }
  auto far = Packet(50);
  ASSERT_EQ(c.Store(50 * ps, far.data(), ps), 0);
  EXPECT_FALSE(c.Has(3 * ps, ps));
  EXPECT_EQ(c.Head(), 51ull * ps);
  std::vector<uint8_t> big(5 * ps);
  EXPECT_EQ(c.Store(60 * ps, big.data(), big.size()), 12);
}

TEST(StreamBuffer, NextPassCountsAsJustAheadOfTheEnd) {
  StreamBuffer b;
  const uint32_t ps = kPayloadSize;
  ASSERT_EQ(b.Setup(10ull * ps, ps, 3 * ps), 0);
  for (uint64_t k = 7; k < 10; ++k) {
    auto p = Packet(k);
    ASSERT_EQ(b.Store(k * ps, p.data(), ps), 0);
  }
  auto p0 = Packet(0);
  ASSERT_EQ(b.Store(0, p0.data(), ps), 0);
  EXPECT_FALSE(b.Has(7 * ps, ps));
  EXPECT_TRUE(b.Has(8 * ps, 2 * ps));
  std::vector<uint8_t> got(ps);
  ASSERT_EQ(b.Read(got.data(), 9 * ps, ps), 0);
  EXPECT_EQ(got, Packet(9));
  ASSERT_EQ(b.Read(got.data(), 0, ps), 0);
  EXPECT_EQ(got, p0);
  // The whole stream in the ring: the window wraps onto itself.
  StreamBuffer w;
  ASSERT_EQ(w.Setup(4ull * ps, ps, 0), 0);
  ASSERT_EQ(w.capacity(), 4ull * ps);
  for (uint64_t k = 0; k < 6; ++k) {
    auto p = Packet(k % 4 + (k >= 4 ? 100 : 0));
    ASSERT_EQ(w.Store((k % 4) * ps, p.data(), ps), 0);
  }
  for (uint64_t k = 0; k < 4; ++k) {
    ASSERT_EQ(w.Read(got.data(), k * ps, ps), 0);
    EXPECT_EQ(got, Packet(k + (k < 2 ? 100 : 0))) << k;
  }
}

TEST(StreamBuffer, StaleDataIsRefusedOnlyWithTheCheckOn) {
  const uint32_t ps = kPayloadSize;
  StreamBuffer b;
  uint64_t image = 200ull << 20;
  ASSERT_EQ(b.Setup(image, ps, 0), 0);
  uint64_t at = (120ull << 20) / ps * ps;
  auto p = Packet(1);
  ASSERT_EQ(b.Store(at, p.data(), ps), 0);
  std::vector<uint8_t> got(512);
  b.SetStaleCheck(true);
  // Offset 0 lies more than 64 MiB ahead of the buffered data (counting round the stream).
  EXPECT_EQ(b.Read(got.data(), 0, 512), 35);
  b.SetStaleCheck(false);
  std::atomic<int> rc{-1};
  std::thread reader([&] { rc = b.Read(got.data(), 0, 512); });
  usleep(100000);
  EXPECT_EQ(rc.load(), -1);  // waiting for the next pass
  auto p0 = Packet(0);
  ASSERT_EQ(b.Store(0, p0.data(), ps), 0);
  b.Wake();
  reader.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(0, memcmp(got.data(), p0.data(), 512));
  // A recorded error ends waiting readers with it.
  std::thread late([&] { rc = b.Read(got.data(), 50ull << 20, 512); });
  usleep(50000);
  b.SetError(32);
  late.join();
  EXPECT_EQ(rc.load(), 32);
  EXPECT_EQ(b.Head(), 0u);
  EXPECT_EQ(b.high_water(), 0u);
}

// A skipping read copies around holes the head has passed by the repair reach, waits for
// those still within it, and lists what the stale check refuses instead of failing.
TEST(StreamBuffer, SkippingReadsGiveUpOnlyOnHolesParityCanNoLongerFill) {
  const uint32_t ps = kPayloadSize;
  StreamBuffer b;
  ASSERT_EQ(b.Setup(200ull * ps, ps, 0), 0);
  b.SetRepairReach(10ull * ps);
  for (uint64_t k = 0; k < 100; ++k) {
    if (k == 20 || k == 21 || k == 95) continue;
    auto p = Packet(k);
    ASSERT_EQ(b.Store(k * ps, p.data(), ps), 0);
  }
  b.SetStaleCheck(true);
  std::vector<uint8_t> got(90ull * ps, 0xAA);
  StreamBuffer::Holes holes;
  ASSERT_EQ(b.Read(got.data(), 0, 90ull * ps, &holes), 0);
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0], StreamBuffer::Holes::value_type(20ull * ps, 22ull * ps));
  for (uint64_t k = 0; k < 90; ++k) {
    if (k == 20 || k == 21) {
      EXPECT_EQ(got[k * ps], 0xAA) << k;
      continue;
    }
    EXPECT_EQ(0, memcmp(got.data() + k * ps, Packet(k).data(), ps)) << k;
  }
  // Packet 95 is 5 packets behind the head: parity may still bring it, so the read waits
  // until the head is 10 packets past.
  std::atomic<int> rc{-1};
  StreamBuffer::Holes late;
  std::thread reader([&] { rc = b.Read(got.data(), 90ull * ps, 10ull * ps, &late); });
  usleep(100000);
  EXPECT_EQ(rc.load(), -1);
  for (uint64_t k = 100; k < 106; ++k) {
    auto p = Packet(k);
    ASSERT_EQ(b.Store(k * ps, p.data(), ps), 0);
  }
  b.Wake();
  reader.join();
  EXPECT_EQ(rc.load(), 0);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0], StreamBuffer::Holes::value_type(95ull * ps, 96ull * ps));
  // With the stale check off (a later pass) a skipping read waits for the hole.
  b.SetStaleCheck(false);
  StreamBuffer::Holes none;
  rc = -1;
  std::thread waiter([&] { rc = b.Read(got.data(), 20ull * ps, ps, &none); });
  usleep(100000);
  EXPECT_EQ(rc.load(), -1);
  auto p20 = Packet(20);
  ASSERT_EQ(b.Store(20ull * ps, p20.data(), ps), 0);
  b.Wake();
  waiter.join();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(0, memcmp(got.data(), p20.data(), ps));

  // Data the stale check refuses is listed, not answered with 35.
  StreamBuffer big;
  ASSERT_EQ(big.Setup(200ull << 20, ps, 0), 0);
  uint64_t at = (120ull << 20) / ps * ps;
  auto p = Packet(1);
  ASSERT_EQ(big.Store(at, p.data(), ps), 0);
  big.SetStaleCheck(true);
  StreamBuffer::Holes stale;
  ASSERT_EQ(big.Read(got.data(), 0, 4096, &stale), 0);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0], StreamBuffer::Holes::value_type(0, 4096));
}

// A plain read of a whole unit (a compressed chunk) is refused for its first passed hole;
// the refused bytes count only the holes below the head, each once, however often the
// same range is asked for again.
TEST(StreamBuffer, RefusedReadsCountTheLostBytesOnce) {
  const uint32_t ps = kPayloadSize;
  StreamBuffer b;
  ASSERT_EQ(b.Setup(200ull * ps, ps, 0), 0);
  b.SetRepairReach(10ull * ps);
  for (uint64_t k = 0; k < 100; ++k) {
    if (k == 20 || k == 30 || k == 31 || k == 95) continue;
    auto p = Packet(k);
    ASSERT_EQ(b.Store(k * ps, p.data(), ps), 0);
  }
  b.SetStaleCheck(true);
  EXPECT_EQ(b.RefusedBytes(), 0u);
  std::vector<uint8_t> got(120ull * ps);
  // Packets 0-59 hold two passed holes (20 and 30-31): three packets lost.
  EXPECT_EQ(b.Read(got.data(), 0, 60ull * ps), 35);
  EXPECT_EQ(b.RefusedBytes(), 3ull * ps);
  EXPECT_EQ(b.Read(got.data(), 10ull * ps, 40ull * ps), 35);
  EXPECT_EQ(b.Read(got.data(), 0, 60ull * ps), 35);
  EXPECT_EQ(b.RefusedBytes(), 3ull * ps);
  // A range reaching past the head: what has not come yet is not lost. Packet 95 is within
  // the repair reach, so this read would wait; 20 is refused first and counts once.
  EXPECT_EQ(b.Read(got.data(), 15ull * ps, 105ull * ps), 35);
  EXPECT_EQ(b.RefusedBytes(), 3ull * ps + ps);  // packet 95 up to the head, nothing beyond
  b.ResetRefused();
  EXPECT_EQ(b.RefusedBytes(), 0u);
  // A fresh set-up starts from nothing too.
  EXPECT_EQ(b.Read(got.data(), 0, 25ull * ps), 35);
  EXPECT_EQ(b.RefusedBytes(), ps);
  ASSERT_EQ(b.Setup(200ull * ps, ps, 0), 0);
  EXPECT_EQ(b.RefusedBytes(), 0u);
}

TEST(StreamBuffer, ParityRebuildsOneLostMemberButNotTwo) {
  const uint32_t ps = kPayloadSize;
  for (int lost : {1, 2}) {
    StreamBuffer b;
    ASSERT_EQ(b.Setup(kStripeBytes, ps, 0), 0);
    // Group 0 of a stripe: members 0, 40, 80, ... (25 of them).
    std::vector<uint8_t> parity(ps, 0);
    std::vector<std::vector<uint8_t>> keep;
    std::vector<StreamEntry> entries;
    for (uint32_t k = 0; k < kPacketsPerFec; ++k) {
      uint64_t pk = uint64_t(k) * kSliceStride;
      keep.push_back(Packet(pk));
      ComputeParity(parity.data(), keep.back().data(), ps);
    }
    for (uint32_t k = 0; k < kPacketsPerFec; ++k) {
      if (k == 3 || (lost == 2 && k == 7)) continue;
      entries.push_back({keep[k].data(), ps, uint64_t(k) * kSliceStride * ps, false, 0, 0});
    }
    entries.push_back({parity.data(), ps, 0, true, kPacketsPerFec, kSliceStride});
    uint64_t rebuilt = 0;
    ASSERT_EQ(b.ApplyParityRepair(entries.data(), entries.size(), true, true, &rebuilt), 0);
    uint64_t m3 = 3ull * kSliceStride * ps;
    if (lost == 1) {
      EXPECT_EQ(rebuilt, 1u);
      std::vector<uint8_t> got(ps);
      ASSERT_EQ(b.Read(got.data(), m3, ps), 0);
      EXPECT_EQ(got, keep[3]);
    } else {
      EXPECT_EQ(rebuilt, 0u);
      EXPECT_FALSE(b.Has(m3, ps));
    }
  }
}

// Stream reader and media ------------------------------------------------------------------

struct ReaderFixture {
  StreamClient client;
  ReaderFixture() {
    client.payload.size = 1000000;
    AddMetadataChunk(&client.stream_metadata, 0, Pattern(512, 1).data(), 512);
    AddMetadataChunk(&client.stream_metadata, 512, Pattern(512, 2).data(), 512);
    AddMetadataChunk(&client.stream_metadata, 8192, Pattern(100, 3).data(), 100);
  }
};

TEST(StreamReader, HeaderChunksServeWhatTheyCoverAndNothingElse) {
  ReaderFixture f;
  StreamReader r("vectored://h/Default.kipa", &f.client);
  ASSERT_EQ(f.client.stream_metadata.chunks.size(), 2u);  // the first two touch: merged
  std::vector<uint8_t> got(600);
  size_t n = 0;
  ASSERT_EQ(r.Read(200, 600, &n, got.data()), 0);
  EXPECT_EQ(n, 600u);
  EXPECT_EQ(0, memcmp(got.data(), f.client.stream_metadata.chunks[0].bytes.data() + 200, 600));
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.Read(8150, 100, &n, got.data()), 5);
  EXPECT_EQ(r.Read(8192 + 50, 100, &n, got.data()), 5);  // runs past the last chunk
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("********* Unsupported offset 8242, length 100\n"), std::string::npos) << out;
  EXPECT_EQ(n, 0u);
}

TEST(StreamReader, ModesAndMarks) {
  ReaderFixture f;
  StreamReader r("vectored://h/Default.kipa", &f.client);
  std::vector<uint8_t> buf(4096);
  size_t n = 0;
  r.SetMode(kModeTrace);
  EXPECT_EQ(r.Read(4096, 4096, &n, buf.data()), 35);
  EXPECT_EQ(r.Read(0, 512, &n, buf.data()), 35);
  EXPECT_EQ(r.TakeLowMark(), 0u);
  EXPECT_EQ(r.TakeHighMark(), 8192u);
  EXPECT_EQ(r.TakeLowMark(), kUnsetMark);
  EXPECT_EQ(r.TakeHighMark(), kUnsetMark);
  r.SetMode(kModeFetch);
  EXPECT_EQ(r.Read(0, 512, &n, buf.data()), 22);
  r.SetMode(7);
  EXPECT_EQ(r.Read(0, 512, &n, buf.data()), 45);
  // The callback block: read-only opens only, the reader's URL only, no writes.
  const auto* cb = r.callbacks();
  EXPECT_EQ(cb->open_check(cb->refcon, 0), 0);
  EXPECT_EQ(cb->open_check(cb->refcon, 1), 0);
  EXPECT_EQ(cb->open_check(cb->refcon, 2), 78);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cb->open(cb->refcon, "vectored://other/x.kipa"), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ignoring bad URL\n");
  EXPECT_EQ(cb->open(cb->refcon, "vectored://h/Default.kipa"), 0);
  EXPECT_EQ(cb->write(cb->refcon, 0, 1, &n, buf.data()), 45);
  uint64_t len = 0;
  EXPECT_EQ(cb->length(cb->refcon, "x", &len), 0);
  EXPECT_EQ(len, 1000000u);
  // A writable open of a disk image on the reader is refused by its open check.
  auto opts = pl::dict();
  pl::set(opts.get(), "VectoredBackingStoreCallbackData",
          diskimage::VectoredCallbackData(cb).get());
  pl::set(opts.get(), "writeable", kYkBooleanTrue);
  std::shared_ptr<diskimage::DiskImage> img;
  EXPECT_EQ(diskimage::DiskImage::OpenURL("vectored://h/Default.kipa", opts.get(), &img), 78);
}

struct HookBytes {
  std::vector<uint8_t> bytes;
};
int ServeBytes(void* arg, uint64_t off, size_t len, void* buf) {
  auto* h = static_cast<HookBytes*>(arg);
  if (off + len > h->bytes.size()) return 5;
  memcpy(buf, h->bytes.data() + off, len);
  return 0;
}

TEST(StreamMedium, PartialLastSectorCopiesOnlyWhatExists) {
  HookBytes h{Pattern(1000001, 9)};
  auto m = CreateStreamMedium(1000001);
  EXPECT_EQ(m->sector_count(), 1954u);
  EXPECT_FALSE(m->writable());
  auto g = StreamMediumGeometry(1000001);
  int64_t v = 0;
  ASSERT_TRUE(pl::get_i64(g.get(), "Sector Count", &v));
  EXPECT_EQ(v, 1954);
  SetStreamReadHook(ServeBytes, &h);
  std::vector<uint8_t> buf(512, 0xEE);
  EXPECT_EQ(m->read(1953, 1, buf.data()), 0);
  EXPECT_EQ(0, memcmp(buf.data(), h.bytes.data() + 1953 * 512, 65));
  EXPECT_EQ(buf[65], 0xEE);
  EXPECT_EQ(buf[511], 0xEE);
  EXPECT_NE(m->read(1954, 1, buf.data()), 0);
  SetStreamReadHook(nullptr, nullptr);
}

// A skipping read of the stream medium lists the sectors touched by a lost packet; with the
// read hook set (a retry pass) it reads the fetched data.
TEST(StreamMedium, AvailableReadsListMissingSectorsOrReadTheHook) {
  const uint32_t ps = kPayloadSize;
  const uint64_t size = 20ull * ps;
  StreamBuffer& b = TheStreamBuffer();
  ASSERT_EQ(b.Setup(size, ps, 0), 0);
  b.SetRepairReach(2ull * ps);
  for (uint64_t k = 0; k < 20; ++k) {
    if (k == 5) continue;
    auto p = Packet(k);
    ASSERT_EQ(b.Store(k * ps, p.data(), ps), 0);
  }
  b.SetStaleCheck(true);
  auto m = CreateStreamMedium(size);
  std::vector<uint8_t> buf(m->sector_count() * 512, 0xEE);
  std::vector<media::SectorRun> missing;
  ASSERT_EQ(m->read_available(0, m->sector_count(), buf.data(), &missing), 0);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].first, 5ull * ps / 512);                            // 14
  EXPECT_EQ(missing[0].count, (6ull * ps + 511) / 512 - 5ull * ps / 512);  // up to 17
  EXPECT_EQ(0, memcmp(buf.data() + 6 * ps, Packet(6).data(), ps));
  HookBytes h{Pattern(size, 3)};
  SetStreamReadHook(ServeBytes, &h);
  missing.clear();
  ASSERT_EQ(m->read_available(0, m->sector_count(), buf.data(), &missing), 0);
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(0, memcmp(buf.data(), h.bytes.data(), size));
  SetStreamReadHook(nullptr, nullptr);
  b.SetStaleCheck(false);
}

// Disk images on a vectored backing store ----------------------------------------------------

class StreamImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4 MiB: 1 MiB of a compressible pattern, 1 MiB zeros, 2 MiB of noise.
    auto d = std::make_shared<media::testing::MemDisk>();
    d->bytes.assign(4u << 20, 0);
    for (size_t i = 0; i < (1u << 20); ++i) d->bytes[i] = uint8_t(i / 4096);
    auto noise = Pattern(2u << 20, 5);
    std::copy(noise.begin(), noise.end(), d->bytes.begin() + (2u << 20));
    raw_ = d;
    diskimage::MakeOptions o;
    o.format = "PLIM";
    o.scan = false;
    ASSERT_EQ(diskimage::MakeDiskImage(*media::testing::MemMedium(d), file_.path(), o), 0);
    ASSERT_EQ(diskimage::DiskImage::Open(file_.path(), &plain_), 0);
  }
  std::shared_ptr<media::testing::MemDisk> raw_;
  TempFile file_{0};
  std::shared_ptr<diskimage::DiskImage> plain_;
};

TEST_F(StreamImage, RecorderRecordsWhatOpeningReadsAndServesTheSameSectors) {
  StreamMetadata m;
  ImageRecorder rec("vectored://foo/bar.kipa", file_.path(), &m);
  rec.SetMode(kRecorderRecord);
  auto opts = pl::dict();
  pl::set(opts.get(), "VectoredBackingStoreCallbackData",
          diskimage::VectoredCallbackData(rec.callbacks()).get());
  std::shared_ptr<diskimage::DiskImage> img;
  ASSERT_EQ(diskimage::DiskImage::OpenURL("vectored://foo/bar.kipa", opts.get(), &img), 0);
  // The header and the resources; nothing of the data area.
  ASSERT_EQ(m.chunks.size(), 2u);
  EXPECT_EQ(m.chunks[0].offset, 0u);
  EXPECT_EQ(m.chunks[0].bytes.size(), 512u);
  rec.SetMode(kRecorderPlain);
  std::vector<uint8_t> a(4u << 20), b(4u << 20);
  ASSERT_EQ(img->medium()->read(0, 8192, a.data()), 0);
  EXPECT_EQ(a, raw_->bytes);
  EXPECT_EQ(m.chunks.size(), 2u);  // plain reads record nothing
  // The other URL is not opened; a missing block is refused.
  EXPECT_EQ(diskimage::DiskImage::OpenURL("vectored://foo/other.kipa", opts.get(), &img), 2);
  EXPECT_EQ(diskimage::DiskImage::OpenURL("vectored://foo/bar.kipa", pl::dict().get(), &img),
            ORV_EINVAL);
  (void)b;
}

TEST_F(StreamImage, DataRunsListStoredAndEmptyRuns) {
  auto runs = plain_->DataRuns();
  ASSERT_EQ(runs.size(), 4u);  // 1 MiB chunks
  EXPECT_TRUE(runs[0].data && runs[0].compressed);
  EXPECT_FALSE(runs[1].data);
  EXPECT_TRUE(runs[2].data);
  EXPECT_EQ(runs[3].sector_start, 6144u);
  auto info = plain_->DataRunInfoGlobal();
  YkArrayRef arr = yk::get_array(info.get(), "runs");
  ASSERT_TRUE(arr);
  EXPECT_EQ(YkArrayGetCount(arr), 4);
}

// The client side: the image opened on a stream reader, its header chunks from metadata.
struct StreamSide {
  StreamClient client;
  std::unique_ptr<StreamReader> reader;
  std::shared_ptr<diskimage::DiskImage> img;
  std::vector<uint8_t> file;
};

int ServeFile(void* arg, uint64_t off, size_t len, void* buf) {
  auto* f = static_cast<std::vector<uint8_t>*>(arg);
  if (off + len > f->size()) return 5;
  memcpy(buf, f->data() + off, len);
  return 0;
}

void OpenOnStream(const std::string& path, StreamSide* s) {
  StreamMetadata m;
  {
    ImageRecorder rec("vectored://foo/bar.kipa", path, &m);
    rec.SetMode(kRecorderRecord);
    auto opts = pl::dict();
    pl::set(opts.get(), "VectoredBackingStoreCallbackData",
            diskimage::VectoredCallbackData(rec.callbacks()).get());
    std::shared_ptr<diskimage::DiskImage> img;
    ASSERT_EQ(diskimage::DiskImage::OpenURL("vectored://foo/bar.kipa", opts.get(), &img), 0);
  }
  s->client.stream_metadata = std::move(m);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  fseek(f, 0, SEEK_END);
  s->file.resize(size_t(ftell(f)));
  fseek(f, 0, SEEK_SET);
  ASSERT_EQ(fread(s->file.data(), 1, s->file.size(), f), s->file.size());
  fclose(f);
  s->client.payload.size = s->file.size();
  s->client.max_retry = 1 << 20;
  s->reader = std::make_unique<StreamReader>("vectored://127.0.0.1/Default.kipa", &s->client);
  auto opts = pl::dict();
  pl::set(opts.get(), "VectoredBackingStoreCallbackData",
          diskimage::VectoredCallbackData(s->reader->callbacks()).get());
  // Opening reads only what the header chunks hold (mode 0).
  ASSERT_EQ(diskimage::DiskImage::OpenURL("vectored://127.0.0.1/Default.kipa", opts.get(), &s->img),
            0);
}

TEST_F(StreamImage, TracingFindsTheImageFileBytesBehindSkippedSectors) {
  StreamSide s;
  OpenOnStream(file_.path(), &s);
  ASSERT_TRUE(s.img);
  media::MediumRef m = s.img->medium();
  const auto& chunks = plain_->tables()[0].data;
  ASSERT_EQ(chunks.size(), 4u);
  // Every data chunk of this format is compressed: a skipped range gives the whole chunk
  // behind it, and the zero chunk gives nothing.
  std::vector<SkippedRange> skipped = {{100, 8}, {2048 + 10, 4}, {4100, 1000}};
  MissingRangeList list;
  int rc = CollectMissingRanges(s.client, false, s.reader.get(), skipped, *m, 0, &list, false);
  ASSERT_EQ(rc, 0);
  // The zero chunk has no bytes behind it; the first and the third chunk do, and they lie
  // next to each other in the file, so they join.
  ASSERT_EQ(list.entries.size(), 1u);
  std::vector<uint8_t> h(s.file.begin(), s.file.begin() + 512);
  uint64_t data_off = 0;
  for (int i = 0; i < 8; ++i) data_off = data_off << 8 | h[24 + i];
  ASSERT_EQ(chunks[2].offset, chunks[0].offset + chunks[0].length);
  EXPECT_EQ(list.entries[0].offset, data_off + chunks[0].offset);
  EXPECT_EQ(list.entries[0].length, chunks[0].length + chunks[2].length);
  // Only the chunk behind the range: the third alone.
  ASSERT_EQ(CollectMissingRanges(s.client, false, s.reader.get(), {{5000, 3}}, *m, 0, &list, false),
            0);
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].offset, data_off + chunks[2].offset);
  EXPECT_EQ(list.entries[0].length, chunks[2].length);
  ASSERT_EQ(CollectMissingRanges(s.client, false, s.reader.get(), skipped, *m, 0, &list, false), 0);
  EXPECT_EQ(s.reader->mode(), kModeHeaderChunks);  // the mode is put back
  // Fetched, the bytes answer the skipped sectors through the reader's fetch mode.
  ASSERT_EQ(RetrieveMissingRanges(
                s.client.max_retry,
                [](void* a, uint64_t o, uint64_t l, uint8_t* out) {
                  return ServeFile(a, o, size_t(l), out);
                },
                &s.file, &list),
            0);
  s.reader->SetFetchFunction(ReadRetryDataHook, &list);
  s.reader->SetMode(kModeFetch);
  std::vector<uint8_t> got(8 * 512);
  ASSERT_EQ(m->read(100, 8, got.data()), 0);
  EXPECT_EQ(0, memcmp(got.data(), raw_->bytes.data() + 100 * 512, got.size()));
  // Sectors of the fourth chunk were not fetched: the read is refused, not invented.
  EXPECT_EQ(m->read(7000, 1, got.data()), 35);
}

TEST_F(StreamImage, HighVirtualTideMapsThePhysicalTideIntoTheImage) {
  StreamSide s;
  OpenOnStream(file_.path(), &s);
  const auto& chunks = plain_->tables()[0].data;
  std::vector<uint8_t> h(s.file.begin(), s.file.begin() + 512);
  uint64_t data_off = 0;
  for (int i = 0; i < 8; ++i) data_off = data_off << 8 | h[24 + i];
  EXPECT_EQ(ComputeHighVirtualTide(s.client, false, s.reader.get(), s.img.get(), 0, false), 0u);
  EXPECT_EQ(ComputeHighVirtualTide(s.client, true, s.reader.get(), s.img.get(), 4096, false), 0u);
  EXPECT_EQ(ComputeHighVirtualTide(s.client, false, s.reader.get(), s.img.get(), 4096, true), 0u);
  // The target (head + 20 MiB, taken round this small image) inside a compressed run
  // gives the next run's start.
  uint64_t size = s.client.payload.size;
  uint64_t target = data_off + chunks[0].offset + 10;
  uint64_t head = (target + size - (kTideLead % size)) % size;
  int mode = s.reader->mode();
  EXPECT_EQ(ComputeHighVirtualTide(s.client, false, s.reader.get(), s.img.get(), head, false),
            2048ull * 512 * 2);  // the next data run starts at sector 4096
  EXPECT_EQ(s.reader->mode(), mode);
  target = data_off + chunks[3].offset + 5;
  head = (target + size - (kTideLead % size)) % size;
  EXPECT_EQ(ComputeHighVirtualTide(s.client, false, s.reader.get(), s.img.get(), head, false), 0u);
}

// Missing ranges -----------------------------------------------------------------------------

TEST(MissingRanges, FileTargetMapsSectorsToBytesCutAtTheImageSize) {
  StreamClient c;
  c.payload.size = 60000;
  auto m = CreateStreamMedium(c.payload.size);
  MissingRangeList list;
  ASSERT_EQ(CollectMissingRanges(c, true, nullptr, {{100, 8}}, *m, 0, &list, false), 0);
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].offset, 51200u);
  EXPECT_EQ(list.entries[0].length, 4096u);
  ASSERT_EQ(
      CollectMissingRanges(c, true, nullptr, {{116, 8}, {200, 1}, {108, 8}}, *m, 0, &list, false),
      0);
  ASSERT_EQ(list.entries.size(), 1u);  // touching ranges joined, past the end dropped
  EXPECT_EQ(list.entries[0].offset, 108u * 512);
  EXPECT_EQ(list.entries[0].length, 60000u - 108 * 512);
}

TEST(MissingRanges, WaitOrFetchDecision) {
  struct Case {
    uint64_t image, missing_at, missing_sectors, head;
    bool first;
    int want;
  } cases[] = {
      {1ull << 30, 0, (70ull << 20) / 512, 0, false, -1},  // too much: wait
      {100ull << 20, 0, 2048, 0, true, -1},                // small image, first attempt
      {100ull << 20, 0, 2048, 0, false, 0},                // later attempt
      {1ull << 30, 600ull << 20 >> 9, 2048, 0, true, 0},   // far ahead of the stream
      {1ull << 30, 100ull << 20 >> 9, 2048, 0, true, -1},  // near: it comes by soon
      {1ull << 30, 0, 2048, 800ull << 20, true, 0},        // 224 MiB round from the head
      {1ull << 30, 0, 2048, 900ull << 20, true, -1},       // 124 MiB round: near
  };
  for (const auto& t : cases) {
    StreamClient c;
    c.payload.size = t.image;
    auto m = CreateStreamMedium(t.image);
    MissingRangeList list;
    int rc = CollectMissingRanges(c, true, nullptr, {{t.missing_at, t.missing_sectors}}, *m, t.head,
                                  &list, t.first);
    EXPECT_EQ(rc, t.want) << t.image << " " << t.missing_at << " " << t.first;
    if (rc != 0) {
      EXPECT_TRUE(list.entries.empty());
    }
  }
}

TEST(MissingRanges, BatchesOfMaxRetry) {
  MissingRangeList list;
  AddMissingRange(&list, 0, 2u << 20);
  AddMissingRange(&list, 10u << 20, 512u << 10);
  ASSERT_EQ(MissingRangesTotal(list), (5u << 20) / 2);
  auto b = PlanRetryBatches(list, 1 << 20);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].size(), 1u);
  EXPECT_EQ(b[0][0].length, 1u << 20);
  EXPECT_EQ(b[1][0].offset, 1u << 20);
  EXPECT_EQ(b[2][0].offset, 10u << 20);
  EXPECT_EQ(b[2][0].length, 512u << 10);
  // A batch may hold pieces of two entries.
  MissingRangeList two;
  AddMissingRange(&two, 0, 700000);
  AddMissingRange(&two, 5000000, 700000);
  b = PlanRetryBatches(two, 1 << 20);
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(b[0].size(), 2u);
  EXPECT_EQ(b[0][1].length, (1u << 20) - 700000);
}

int FailAfterOne(void* arg, uint64_t, uint64_t len, uint8_t* out) {
  int* calls = static_cast<int*>(arg);
  if ((*calls)++ > 0) return 5;
  memset(out, 0xAB, len);
  return 0;
}

TEST(MissingRanges, FailedRetrievalServesNothingAndStraddlingReadsWait) {
  MissingRangeList list;
  AddMissingRange(&list, 0, 1000);
  AddMissingRange(&list, 2000, 1000);
  int calls = 0;
  EXPECT_EQ(RetrieveMissingRanges(1 << 20, FailAfterOne, &calls, &list), 5);
  uint8_t buf[100];
  EXPECT_EQ(ReadRetryData(list, 0, 100, buf), 35);  // nothing from unfilled buffers
  calls = -100;
  ASSERT_EQ(RetrieveMissingRanges(1 << 20, FailAfterOne, &calls, &list), 0);
  EXPECT_EQ(ReadRetryData(list, 2100, 100, buf), 0);
  EXPECT_EQ(buf[99], 0xAB);
  MissingRangeList one;
  AddMissingRange(&one, 0, 1000);
  AddMissingRange(&one, 1000 + 1, 10);
  ASSERT_EQ(one.entries.size(), 2u);
  int ok = 0;
  ASSERT_EQ(RetrieveMissingRanges(
                4000,
                [](void* a, uint64_t, uint64_t l, uint8_t* o) {
                  ++*static_cast<int*>(a);
                  memset(o, 0xAB, l);
                  return 0;
                },
                &ok, &one),
            0);
  EXPECT_EQ(ReadRetryData(one, 10, 100, buf), 0);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(ReadRetryData(one, 990, 20, buf), 35);  // straddles two entries
  FreeMissingRanges(&one);
  EXPECT_EQ(ReadRetryData(one, 10, 100, buf), 35);
}

}  // namespace
}  // namespace orv::blockcast::mcast

namespace orv::blockcast::mcast {
namespace {

// A GPT disk with one FAT partition, as an image file.
class PartitionedFatImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!media::testing::HaveTool("mkfs.fat")) GTEST_SKIP() << "dosfstools missing";
    const uint64_t sectors = 24 * 2048, part_off = 2048, part_len = 20 * 2048;
    auto d = std::make_shared<media::testing::MemDisk>();
    d->bytes.assign(sectors * 512, 0);
    media::MediumRef m = media::testing::MemMedium(d);
    media::PartitionMap map;
    map.scheme = "GPT";
    media::Partition p;
    p.type = "Microsoft Basic Data";
    p.type_code = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    p.name = "DATA";
    p.offset = part_off;
    p.size = part_len;
    map.partitions.push_back(p);
    ASSERT_EQ(media::XwYkWriteMedia(*m, map), 0);
    TempFile vol(part_len * 512);
    ASSERT_EQ(media::testing::Shell("mkfs.fat -F 16 " + vol.path() + " >/dev/null 2>&1"), 0);
    FILE* f = fopen(vol.path().c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fread(d->bytes.data() + part_off * 512, 1, part_len * 512, f), part_len * 512);
    fclose(f);
    diskimage::MakeOptions o;
    o.format = "PLIM";
    o.scan = false;
    ASSERT_EQ(diskimage::MakeDiskImage(*m, file_.path(), o), 0);
  }
  TempFile file_{0};
};

TEST_F(PartitionedFatImage, MetadataCarriesTheMapAndTracedThrottleRanges) {
  StreamMetadata m;
  ASSERT_EQ(BuildStreamMetadata(file_.path(), &m, true, 1.1), 0);
  ASSERT_TRUE(m.partitions);
  YkArrayRef schemes = yk::get_array(m.partitions.get(), "Schemes");
  ASSERT_TRUE(schemes);
  EXPECT_GE(YkArrayGetCount(schemes), 1);
  ASSERT_TRUE(m.filesystems);
  EXPECT_TRUE(yk::get_dict(m.filesystems.get(), "0"));
  // The map survives serialisation.
  auto bytes = SerializeStreamMetadata(m);
  StreamMetadata back;
  ASSERT_EQ(DeserializeStreamMetadata(bytes.data(), bytes.size(), &back), 0);
  ASSERT_TRUE(back.partitions);
  EXPECT_TRUE(yk::get_array(back.partitions.get(), "Schemes"));
  // Every compressed chunk that shrinks by more than the ratio is a throttle range, found by
  // tracing: its bytes in the file, in order, with factor = ratio given / its own ratio.
  std::shared_ptr<diskimage::DiskImage> img;
  ASSERT_EQ(diskimage::DiskImage::Open(file_.path(), &img), 0);
  std::vector<uint8_t> h(512);
  FILE* f = fopen(file_.path().c_str(), "rb");
  ASSERT_TRUE(f);
  ASSERT_EQ(fread(h.data(), 1, 512, f), 512u);
  fclose(f);
  uint64_t data_off = 0;
  for (int i = 0; i < 8; ++i) data_off = data_off << 8 | h[24 + i];
  std::vector<ThrottleRange> want;
  for (const auto& t : img->tables())
    for (const auto& c : t.data) {
      if (c.type != diskimage::kChunkZlib) continue;
      double ratio = double(c.count * 512) / double(c.length);
      if (ratio > 1.1)
        want.push_back({data_off + c.offset, data_off + c.offset + c.length, ratio, 1.1 / ratio});
    }
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(m.throttle.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.throttle[i].start, want[i].start) << i;
    EXPECT_EQ(m.throttle[i].end, want[i].end) << i;
    EXPECT_DOUBLE_EQ(m.throttle[i].factor, want[i].factor) << i;
  }
  // A ratio no chunk reaches gives none; without the flag there are none either.
  StreamMetadata high, off;
  ASSERT_EQ(BuildStreamMetadata(file_.path(), &high, true, 1e9), 0);
  EXPECT_TRUE(high.throttle.empty());
  ASSERT_EQ(BuildStreamMetadata(file_.path(), &off, false, 1.1), 0);
  EXPECT_TRUE(off.throttle.empty());
  // Building twice gives the same bytes.
  EXPECT_EQ(SerializeStreamMetadata(off), SerializeStreamMetadata(high));
}

}  // namespace
}  // namespace orv::blockcast::mcast
