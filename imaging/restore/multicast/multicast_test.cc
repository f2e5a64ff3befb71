/*
 * Checks the multicast sender and receiver without a network: the order of packets in a pass, the
 * packet header, the stream metadata, the server configuration, the acceptance of datagrams and
 * replies, checksum progress output and the registration with the restore. Most cases build their
 * input with small helpers or tables and compare results with literal values. The configuration
 * tests share the one object behind Server(), which each ReadServerConfiguration call changes, so
 * values needed later are copied first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "imaging/restore/multicast/client.h"
#include "imaging/restore/multicast/metadata.h"
#include "imaging/restore/multicast/packets.h"
#include "imaging/restore/multicast/register.h"
#include "imaging/restore/multicast/server.h"
#include "imaging/restore/multicast_ops.h"
#include "platform/base/errors.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast::mcast {
namespace {

namespace pl = media::pl;

// Runs a whole pass and collects its steps in sending order.
std::vector<PassStep> Plan(uint64_t size) {
  std::vector<PassStep> v;
  PassPlan p(size);
  PassStep s;
  while (p.Next(&s)) {
    v.push_back(s);
    // Stops a plan that never ends, so that it fails the size checks instead of using up memory.
    if (v.size() > 10000000) break;
  }
  return v;
}

TEST(PassPlan, OneFullStripeEndsWithItsLastSlotAsFinal) {
  auto v = Plan(kStripeBytes);
  // A full stripe is 1000 data packets, 40 slots of 25, followed by one parity packet for each
  // slot.
  ASSERT_EQ(v.size(), 1040u);
  for (size_t i = 0; i < 1000; ++i) {
    EXPECT_FALSE(v[i].parity);
    EXPECT_EQ(v[i].offset, i * kPayloadSize);
  }
  for (size_t i = 1000; i < 1040; ++i) {
    EXPECT_TRUE(v[i].parity);
    EXPECT_EQ(v[i].slot, i - 1000);
    // A parity step carries the offset of the first data packet in its group, which in the first
    // stripe is the slot number times the payload size.
    EXPECT_EQ(v[i].offset, (i - 1000) * kPayloadSize);
    // Only the last parity of the pass has the final kind; here that is slot 39, at index 1000 +
    // 39.
    EXPECT_EQ(v[i].kind, i == 1039 ? kKindFinalParity : kKindParity);
  }
}

TEST(PassPlan, ShortImageSendsOnlyParityThatProtectsSomething) {
  // One byte more than a payload: two data packets, the second of length 1, each alone in its
  // parity group.
  auto v = Plan(1451);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].length, 1450u);
  EXPECT_EQ(v[1].offset, 1450u);
  EXPECT_EQ(v[1].length, 1u);
  // Slots 2..39 are empty: nothing is sent for them; slot 0 then the final slot 1.
  EXPECT_TRUE(v[2].parity);
  EXPECT_EQ(v[2].slot, 0u);
  EXPECT_EQ(v[2].kind, kKindParity);
  // The final mark moves to the last slot that protects data, since slot 39 is not sent here.
  EXPECT_EQ(v[3].slot, 1u);
  EXPECT_EQ(v[3].offset, 1450u);
  EXPECT_EQ(v[3].kind, kKindFinalParity);
}

// A pass without data still has one step, so the final kind appears even for an empty image.
TEST(PassPlan, EmptyImageSendsOneFinalParity) {
  auto v = Plan(0);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].parity);
  EXPECT_EQ(v[0].kind, kKindFinalParity);
  EXPECT_EQ(v[0].offset, 0u);
}

TEST(PassPlan, EveryDataPacketIsCoveredByExactlyOneParityGroup) {
  // The sizes cover a single byte, 40 packets with the last one byte short (57999 = 40 * 1450 -
  // 1), a third stripe of only 46 packets where slots 0 to 5 have two members and the rest one,
  // and three stripes ending in a short packet.
  for (uint64_t size : {uint64_t(1), uint64_t(57999), uint64_t(kStripeBytes * 2 + 1450 * 45 + 3),
                        uint64_t(kStripeBytes * 3 - 7)}) {
    auto v = Plan(size);
    std::map<uint64_t, int> covered;
    uint64_t data = 0;
    int finals = 0;
    for (const auto& s : v) {
      if (!s.parity) {
        ++data;
        continue;
      }
      finals += s.kind == kKindFinalParity;
      // Rebuilds each group from its parity offset: members lie kSliceStride packets apart, which
      // is 40 * 1450 = 58000 bytes, and the map counts how often each offset is covered.
      uint32_t m = GroupMembers(size, s.offset);
      EXPECT_GT(m, 0u) << size;
      for (uint32_t k = 0; k < m; ++k)
        ++covered[s.offset + uint64_t(k) * kSliceStride * kPayloadSize];
    }
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(v.back().kind, kKindFinalParity);
    // The division rounds up, so a short last packet counts as one.
    EXPECT_EQ(data, (size + kPayloadSize - 1) / kPayloadSize);
    // As many distinct offsets as data packets, each counted once: no packet is left out and none
    // is in two groups.
    EXPECT_EQ(covered.size(), data) << size;
    for (auto& [off, n] : covered) EXPECT_EQ(n, 1) << off;
  }
}

TEST(Packets, HeaderIsBigEndianAndRoundTrips) {
  StreamPacketHeader h;
  h.offset = 0x0102030405060708ull;
  h.kind = 3;
  h.stream_id = 0xABCD;
  uint8_t b[16];
  EncodeHeader(h, b);
  // Eight bytes of offset, four of kind, two of stream id, then two zero bytes. The offset has
  // eight different bytes, so any swap in the order would show.
  const uint8_t want[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 3, 0xAB, 0xCD, 0, 0};
  EXPECT_EQ(memcmp(b, want, 16), 0);
  auto g = DecodeHeader(b);
  EXPECT_EQ(g.offset, h.offset);
  EXPECT_EQ(g.kind, 3u);
  EXPECT_EQ(g.stream_id, 0xABCD);
}

TEST(Metadata, ChunksMergeWhenTheyTouchOrOverlap) {
  std::vector<uint8_t> a(512, 1), b(768, 2), c(88, 3), d(100, 4);
  StreamMetadata m;
  AddMetadataChunk(&m, 0, a.data(), a.size());
  // [0, 512) and [256, 1024) overlap and join into 1024 bytes. The bytes already present win:
  // index 300 lies in the overlap and stays 1, while 600 comes from the new chunk.
  AddMetadataChunk(&m, 256, b.data(), b.size());
  ASSERT_EQ(m.chunks.size(), 1u);
  EXPECT_EQ(m.chunks[0].bytes.size(), 1024u);
  EXPECT_EQ(m.chunks[0].bytes[300], 1);
  EXPECT_EQ(m.chunks[0].bytes[600], 2);
  // Starts exactly where the first chunk ends, so it joins and extends that chunk to 1112.
  AddMetadataChunk(&m, 1024, c.data(), c.size());
  EXPECT_EQ(m.chunks.size(), 1u);
  // Leaves a gap after 1112 and therefore stays a chunk of its own.
  AddMetadataChunk(&m, 2000, d.data(), d.size());
  EXPECT_EQ(m.chunks.size(), 2u);
  AddMetadataChunk(&m, 10, d.data(), d.size());  // contained: dropped
  ASSERT_EQ(m.chunks.size(), 2u);
  EXPECT_EQ(m.chunks[0].bytes[50], 1);
}

TEST(Metadata, SerializationRoundTripsAndIsStable) {
  StreamMetadata m;
  m.image_size = 123456789;
  std::vector<uint8_t> a(1000);
  // A varying pattern, so that shifted or reordered bytes would not compare equal.
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
  AddMetadataChunk(&m, 4096, a.data(), a.size());
  auto fs = pl::dict();
  pl::set_str(fs.get(), "Filesystem", "FAT32");
  auto fss = pl::dict();
  pl::set(fss.get(), "0", fs.get());
  m.filesystems = yk::Ref<YkDictionaryRef>::retain(fss.get());
  // Serializing twice must give identical bytes, so nothing that changes between runs, such as a
  // time, may enter the result.
  auto one = SerializeStreamMetadata(m), two = SerializeStreamMetadata(m);
  EXPECT_EQ(one, two);
  ASSERT_GE(one.size(), 2u);
  EXPECT_EQ(one[0], 0x1f);  // gzip
  StreamMetadata back;
  ASSERT_EQ(DeserializeStreamMetadata(one.data(), one.size(), &back), 0);
  EXPECT_EQ(back.image_size, 123456789u);
  ASSERT_EQ(back.chunks.size(), 1u);
  EXPECT_EQ(back.chunks[0].offset, 4096u);
  EXPECT_EQ(back.chunks[0].bytes, a);
  // Partitions were never set, and their absence has to survive the round trip rather than come
  // back as an empty dictionary.
  EXPECT_FALSE(back.partitions);
  EXPECT_TRUE(back.filesystems);
}

TEST(Metadata, BadSerializedFormsAreRefused) {
  StreamMetadata out;
  const uint8_t junk[] = "not a property list";
  EXPECT_EQ(DeserializeStreamMetadata(junk, sizeof junk, &out), 22);
  // A chunk whose stated length disagrees with its bytes.
  std::vector<uint8_t> raw = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9, 9}, z;
  // The header states a length of 256 (bytes 0, 0, 1, 0) but only two bytes follow. The deflate
  // itself is valid, so the refusal must come from the length check.
  ASSERT_TRUE(DeflateStreamMetadata(raw.data(), raw.size(), -1, false, &z));
  auto arr = pl::array();
  YkArrayAppendValue(arr.get(), pl::data(z).get());
  auto d = pl::dict();
  pl::set(d.get(), "Chunks", arr.get());
  auto xml = pl::to_xml(d.get());
  // The XML is passed without gzip. The last case below is accepted in the same form, so it is the
  // chunk that gets this one refused.
  EXPECT_EQ(DeserializeStreamMetadata(xml.data(), xml.size(), &out), 22);
  // No "Image Size": 0.
  auto e = pl::to_xml(pl::dict().get());
  ASSERT_EQ(DeserializeStreamMetadata(e.data(), e.size(), &out), 0);
  EXPECT_EQ(out.image_size, 0u);
}

TEST(Metadata, InflationStopsAtItsCap) {
  // One MiB of zeros shrinks to less than 10000 bytes, so a small input can stand for a large
  // output.
  std::vector<uint8_t> zeros(1 << 20), z, back;
  ASSERT_TRUE(DeflateStreamMetadata(zeros.data(), zeros.size(), -1, true, &z));
  EXPECT_LT(z.size(), 10000u);
  EXPECT_FALSE(InflateStreamMetadata(z.data(), z.size(), 1000, &back));
  // Output produced before the cap was reached is not handed out.
  EXPECT_TRUE(back.empty());
  // A cap equal to the exact output size is enough; the limit is inclusive.
  EXPECT_TRUE(InflateStreamMetadata(z.data(), z.size(), zeros.size(), &back));
  EXPECT_EQ(back, zeros);
  // Truncated streams fail.
  EXPECT_FALSE(InflateStreamMetadata(z.data(), z.size() / 2, zeros.size(), &back));
}

TEST(Metadata, FileIsWrittenWithMode0644AndLinksAreNotFollowed) {
  char dir[] = "/tmp/mdfile.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string f = std::string(dir) + "/meta", link = std::string(dir) + "/link";
  // Fixes the umask so that the expected mode does not depend on the environment: 0644 with 022
  // removed is still 0644. The old value is restored before the checks.
  mode_t old = umask(022);
  ASSERT_EQ(WriteMetadataFile({1, 2, 3}, f), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 3);
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  // Beyond the error itself, the unchanged size of 3 shows that the file behind the link was
  // neither truncated nor written.
  EXPECT_NE(WriteMetadataFile({9}, link), 0);
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  unlink(link.c_str());
  unlink(f.c_str());
  rmdir(dir);
}

// Builds a configuration from number entries; a null address leaves the "Multicast Address" key
// out altogether.
yk::Ref<YkMutableDictionaryRef> Config(std::initializer_list<std::pair<const char*, int64_t>> nums,
                                       const char* address) {
  auto d = pl::dict();
  for (auto& [k, v] : nums) pl::set_num(d.get(), k, v);
  if (address) pl::set_str(d.get(), "Multicast Address", address);
  return d;
}

TEST(ServerConfiguration, TableOfCases) {
  struct Case {
    std::vector<std::pair<const char*, int64_t>> nums;
    const char* address;
    int result;
  };
  // Paths of 103 and 104 characters, counting the slash: the first is accepted and the second
  // refused. Both strings must outlive the table, which keeps only their c_str() pointers.
  std::string p103 = "/" + std::string(102, 'a'), p104 = "/" + std::string(103, 'a');
  // Result 1 is a refused configuration and 0 an accepted one. Zero is refused for both data rates
  // and for the TTL, and an address may be IPv4, IPv6 or a path.
  const Case cases[] = {
      {{{"Data Rate", 1000}}, "224.1.2.3", 0},
      {{}, "224.1.2.3", 1},  // no data rate with an address
      {{}, "", 0},           // payload only
      {{{"Data Rate", 0}}, "224.1.2.3", 1},
      {{{"Data Rate", 10}, {"Multicast TTL", 0}}, "224.1.2.3", 1},
      {{{"Data Rate", 10}, {"Client Data Rate", 0}}, "224.1.2.3", 1},
      {{{"Data Rate", 10}}, "not an address", 1},
      {{{"Data Rate", 10}}, "ff02::1", 0},
      {{{"Data Rate", 10}}, p103.c_str(), 0},
      {{{"Data Rate", 10}}, p104.c_str(), 1},
      {{{"Data Rate", 10}}, nullptr, 1},
  };
  for (const auto& c : cases) {
    auto d = pl::dict();
    for (auto& [k, v] : c.nums) pl::set_num(d.get(), k, v);
    if (c.address) pl::set_str(d.get(), "Multicast Address", c.address);
    EXPECT_EQ(ReadServerConfiguration("", d.get()), c.result) << (c.address ? c.address : "(none)");
  }
}

TEST(ServerConfiguration, ValuesAndDefaults) {
  auto d =
      Config({{"Data Rate", 1466000}, {"Client Data Rate", 1000000}, {"Port", 9000}}, "224.0.0.9");
  ASSERT_EQ(ReadServerConfiguration("", d.get()), 0);
  ServerConfig& s = Server();
  // The configured client rate is raised by a tenth: 1000000 becomes 1100000.
  EXPECT_EQ(s.client_data_rate, 1100000u);
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.ttl, 3);
  EXPECT_FALSE(s.loop_suspend);
  EXPECT_EQ(s.loop_suspend_count, 1);
  // A packet is 1466 bytes with its header, so 1466000 bytes a second means 1000 packets a second,
  // or 1000 microseconds between them.
  EXPECT_EQ(PacketInterval(s.data_rate), 1000u);
  auto* in = reinterpret_cast<sockaddr_in*>(&s.destination);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 9000);
  // Copied because s refers to the shared object, which the next configuration overwrites.
  uint16_t first_id = s.stream_id;
  uint8_t first_uuid[16];
  memcpy(first_uuid, s.uuid, 16);
  // Zero and negative counts both leave the suspension off and the count at its default of 1, so a
  // bad value does not fail the configuration.
  for (int64_t ls : {0, -3}) {
    auto e = Config({{"Data Rate", 5}, {"Loop Suspend", ls}}, "224.0.0.9");
    ASSERT_EQ(ReadServerConfiguration("", e.get()), 0);
    EXPECT_FALSE(Server().loop_suspend);
    EXPECT_EQ(Server().loop_suspend_count, 1);
  }
  auto f = Config({{"Data Rate", 5}, {"Loop Suspend", 4}}, "224.0.0.9");
  ASSERT_EQ(ReadServerConfiguration("", f.get()), 0);
  EXPECT_TRUE(Server().loop_suspend);
  EXPECT_EQ(Server().loop_suspend_count, 4);
  EXPECT_NE(memcmp(first_uuid, Server().uuid, 16), 0);  // a new UUID every run
  (void)first_id;
  // With a metadata file given, neither an address nor a data rate is needed; without one, the
  // table above refuses a missing address.
  auto m = pl::dict();
  pl::set_str(m.get(), "Metadata File", "/tmp/x.meta");
  ASSERT_EQ(ReadServerConfiguration("", m.get()), 0);
  EXPECT_TRUE(Server().metadata_file_mode);
}

// A client as it stands after a reply, with the layout the server tests use: 16 header bytes plus
// 1450 of payload, in groups of 25 with a stride of 40.
StreamClient Client(uint64_t size) {
  StreamClient c;
  c.stream_id = 0x1234;
  c.packet_payload_size = 1450;
  c.packet_size = 1466;
  c.packets_per_fec = 25;
  c.fec_slice_stride = 40;
  c.payload.size = size;
  return c;
}

TEST(Datagrams, AcceptanceTable) {
  // The image is 4450 bytes: full packets at 0, 1450 and 2900, and a last one at 4350 with 100
  // bytes.
  StreamClient c = Client(1450 * 3 + 100);
  // The last argument is the number of bytes after the 16-byte header, so a case can give a length
  // that does not fit its offset.
  auto make = [&](uint64_t off, uint32_t kind, uint16_t id, size_t body) {
    std::vector<uint8_t> d(16 + body, 0xEE);
    StreamPacketHeader h;
    h.offset = off;
    h.kind = kind;
    h.stream_id = id;
    EncodeHeader(h, d.data());
    return d;
  };
  struct Case {
    std::vector<uint8_t> d;
    bool truncated;
    int want;
  };
  // Packets that cannot belong to this stream's layout are ignored, while those with a valid place
  // but the wrong length are malformed. Data must be exactly as long as its offset implies, so 50
  // bytes at 4350 fail where 100 pass. Parity is always a full 1450 bytes.
  const Case cases[] = {
      {make(0, 0, 0x1234, 1450), false, kData},
      {make(0, 0, 0x9999, 1450), false, kIgnore},        // another stream
      {std::vector<uint8_t>(15, 0), false, kIgnore},     // under 16 bytes
      {make(0, 0, 0x1234, 1450), true, kIgnore},         // oversized
      {make(1450, 0, 0x1234, 1000), false, kMalformed},  // short, not the last
      {make(4350, 0, 0x1234, 100), false, kData},        // the last packet
      {make(4350, 0, 0x1234, 50), false, kMalformed},
      {make(5800, 0, 0x1234, 1450), false, kIgnore},  // beyond the image
      {make(7, 0, 0x1234, 1450), false, kIgnore},     // unaligned
      {make(0, 2, 0x1234, 1450), false, kParity},
      {make(0, 3, 0x1234, 1450), false, kParity},
      {make(0, 2, 0x1234, 1449), false, kMalformed},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    StreamPacketHeader h;
    uint32_t len = 0;
    EXPECT_EQ(
        ClassifyDatagram(c, cases[i].d.data(), cases[i].d.size(), cases[i].truncated, &h, &len),
        cases[i].want)
        << i;
  }
}

TEST(Client, InitiateReplyChecks) {
  // Makes a fresh, valid reply on each call, so a key changed or removed in one case does not
  // affect the next.
  auto good = [] {
    auto d = pl::dict();
    pl::set_num(d.get(), "Version", 1);
    pl::set_num(d.get(), "Packet Payload Size", 1450);
    pl::set_num(d.get(), "Packets Per FEC", 25);
    pl::set_num(d.get(), "FEC Slice Stride", 40);
    pl::set_num(d.get(), "Max Retry", 1 << 20);
    return d;
  };
  StreamClient c;
  EXPECT_EQ(ParseInitiateReply(good().get(), false, &c), 0);
  EXPECT_EQ(c.max_retry, 1u << 20);
  auto newer = good();
  pl::set_num(newer.get(), "Version", 2);
  // An unsupported version has its own result, 1, distinct from the 22 for missing or invalid
  // fields.
  EXPECT_EQ(ParseInitiateReply(newer.get(), false, &c), 1);
  // Each of these must be present and nonzero; both faults give the same error.
  for (const char* k : {"Packet Payload Size", "Packets Per FEC", "FEC Slice Stride"}) {
    auto d = good();
    YkDictionaryRemoveValue(d.get(), yk::str(k).get());
    EXPECT_EQ(ParseInitiateReply(d.get(), false, &c), 22) << k;
    auto e = good();
    pl::set_num(e.get(), k, 0);
    EXPECT_EQ(ParseInitiateReply(e.get(), false, &c), 22) << k;
  }
  auto big = good();
  // An excessive limit does not fail the reply but turns retries off, and RetrieveMissingRanges
  // refuses a limit of 0.
  pl::set_num(big.get(), "Max Retry", int64_t(1) << 40);  // above the cap: no retries
  EXPECT_EQ(ParseInitiateReply(big.get(), false, &c), 0);
  EXPECT_EQ(c.max_retry, 0u);
}

TEST(Client, ImageNamesMustBePlainFileNames) {
  for (const char* bad : {"../x", "a/b", "..", ".", "", "/etc/passwd"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  // Dots are refused only when they are the whole name; within a name or in front of it they are
  // allowed.
  for (const char* ok : {"fat.img", "x..y", ".hidden"}) EXPECT_TRUE(IsPlainFileName(ok)) << ok;
}

// The checksum progress prints every two-percent step between the last shown and the
// percent heard, as numbers at the tens and dots between, or as status lines.
TEST(ImageChecksumProgress, StepsFromTheLastShownPercent) {
  struct Case {
    bool puppet;
    std::vector<float> heard;
    std::string want;
    // First row: 3.9 prints the step 2, 10.0 prints 4 to 10, 10.5 prints nothing, and 15.99 prints
    // 12 and 14, so 14 is the last shown. Percentages below the next step, or going backwards,
    // print nothing.
    int32_t last;
  } cases[] = {
      {false, {3.9f, 10.0f, 10.5f, 15.99f}, "....10..", 14},
      {false, {100.0f}, "....10....20....30....40....50....60....70....80....90....100", 100},
      {true, {4.0f, 5.0f}, "PINF\t2\t100\tverify\nPINF\t4\t100\tverify\n", 4},
      {false, {1.9f, -1.0f, 0.0f}, "", 0},
  };
  for (const auto& c : cases) {
    g_puppet_strings = c.puppet;
    // Carries the last printed step from one call to the next; starting at 0 means that 0 itself
    // is not printed.
    int32_t shown = 0;
    ::testing::internal::CaptureStdout();
    for (float p : c.heard)
      EXPECT_EQ(ReportImageChecksumProgress(kChecksumProgressMessage, nullptr, &p, &shown), 0);
    // A message with another code must return 0 without printing, even though 50 would advance
    // most of these cases.
    float ignored = 50;
    EXPECT_EQ(ReportImageChecksumProgress(2, nullptr, &ignored, &shown), 0);  // other codes
    std::string out = ::testing::internal::GetCapturedStdout();
    // The flag is global, so it is reset before the checks and does not carry over into other
    // tests.
    g_puppet_strings = false;
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(shown, c.last);
  }
}

// The program's registration hands the restore this folder's client and server: with no
// stream received they answer as the client does, and the server configuration is read.
TEST(RegisterMulticast, TheRestoreReachesTheClientAndTheServer) {
  RegisterMulticast();
  const MulticastOps& m = Multicast();
  BlockcastContext c{};
  uint64_t offset = 0, size = 0;
  EXPECT_EQ(m.stream_filesystems(), nullptr);
  EXPECT_EQ(m.active_copy_source(), nullptr);
  EXPECT_EQ(m.stream_partition_extent(1, &offset, &size), ORV_ENOENT);
  EXPECT_EQ(m.open_streamed_image(&c), ORV_EINVAL);
  // Closing is accepted with nothing open, whereas opening without a received stream is an error.
  EXPECT_EQ(m.close_streamed_image(&c), 0);
  EXPECT_EQ(m.read_server_configuration("", Config({{"Data Rate", 0}}, "224.1.2.3").get()), 1);
  ASSERT_EQ(m.read_server_configuration(
                "", Config({{"Data Rate", 10}, {"Port", 9100}}, "224.0.0.9").get()),
            0);
  // The port read through the table shows up in Server(), so both ways reach the same
  // configuration object.
  EXPECT_EQ(Server().port, 9100);
  RegisterMulticastOps(nullptr);
}

}  // namespace
}  // namespace orv::blockcast::mcast
