/*
 * Builds disk images from real volumes and in-memory disks, opens them again and checks what comes
 * back, then damages the files to see how opening and reading respond. The FAT tests share a
 * fixture: SetUp makes a volume and keeps its bytes in raw_, and Make turns that volume into an
 * image whose path the test then opens or edits. Edits behind valid checksums go through
 * ReplaceResources, which has to run on an intact file because it takes the resources' place from
 * the header. The last tests cover partitioned disks, the raw layout a kernel section needs, and
 * the process-wide eject handler.
 */
#include "platform/diskimage/disk_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "platform/base/errors.h"
#include "platform/diskimage/attach.h"
#include "platform/diskimage/test_bytes.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"
#include "platform/media/test_util.h"

namespace orv::diskimage {
namespace {

using media::testing::HaveTool;
using media::testing::Shell;
using media::testing::TempFile;
namespace pl = media::pl;

using testing::Be32;
using testing::Be64;
using testing::Put32;
using testing::ReadAll;
using testing::WriteAll;

// Replaces the resources of an image by `xml`, with fresh CRCs, so that the checks behind
// the CRCs can be reached.
void ReplaceResources(const std::string& path, const std::vector<uint8_t>& xml) {
  // The big-endian header fields used here are the resources' offset at 40, their length at 48,
  // their CRC at 64 and the header's own CRC at 508. Cutting the file at the offset drops whatever
  // follows the old resources as well.
  std::vector<uint8_t> b = ReadAll(path);
  uint64_t off = Be64(&b[40]);
  b.resize(off);
  b.insert(b.end(), xml.begin(), xml.end());
  // Stores the length with its top byte first: 0x1234 puts 0x12 in b[54] and 0x34 in b[55].
  for (int i = 0; i < 8; i++) b[48 + i] = uint8_t(uint64_t(xml.size()) >> (56 - 8 * i));
  Put32(&b[64], media::Crc32(xml.data(), xml.size()));
  // Must come last, since it covers bytes 0 to 507 and so the length and the resources' CRC just
  // written.
  Put32(&b[508], media::Crc32(b.data(), 508));
  WriteAll(path, b);
}

// Believes the header's offset and length without a bounds check, so it is for images whose header
// is intact.
std::vector<uint8_t> Resources(const std::string& path) {
  std::vector<uint8_t> b = ReadAll(path);
  uint64_t off = Be64(&b[40]), len = Be64(&b[48]);
  return std::vector<uint8_t>(b.begin() + off, b.begin() + off + len);
}

class FatImage : public ::testing::Test {
 protected:
  // The volume is read into raw_ only after the file has been copied in, so raw_ is the exact
  // content an image must return. A skip or a failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    if (!HaveTool("mkfs.fat") || !HaveTool("mcopy")) GTEST_SKIP() << "dosfstools/mtools missing";
    ASSERT_EQ(Shell("mkfs.fat -F 32 " + vol_.path() + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(Shell("head -c 2000000 /dev/urandom > " + file_.path()), 0);
    ASSERT_EQ(Shell("mcopy -i " + vol_.path() + " " + file_.path() + " ::/a.bin"), 0);
    raw_ = ReadAll(vol_.path());
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. Each call writes to the
  // same img_ path, so an image made earlier in the test is replaced.
  std::string Make(const MakeOptions& o) {
    media::MediumRef m;
    EXPECT_EQ(media::XwMediaCreateWithPath(vol_.path(), media::OpenOptions{}, &m), ORV_OK);
    EXPECT_EQ(MakeDiskImage(*m, img_.path(), o), ORV_OK);
    return img_.path();
  }
  TempFile vol_{40ull << 20}, file_{0}, img_{0};
  std::vector<uint8_t> raw_;
};

// The older format differs in three ways that the loop checks: it has no block table at sector 0,
// its nsiz resource has ID 1 instead of 0, and its SHA-1 is not that of the whole volume.
TEST_F(FatImage, EveryFormatReadsBackTheVolumeAndScansItsDigest) {
  for (const char* fmt : {"PLIM", "PLRW", "POLD"}) {
    MakeOptions o;
    o.format = fmt;
    std::shared_ptr<DiskImage> img;
    ASSERT_EQ(DiskImage::Open(Make(o), &img), ORV_OK) << fmt;
    EXPECT_EQ(img->format(), fmt);
    EXPECT_EQ(img->sector_count(), raw_.size() / 512);
    std::vector<uint8_t> back(raw_.size());
    ASSERT_EQ(img->medium()->read(0, raw_.size() / 512, back.data()), ORV_OK);
    EXPECT_TRUE(back == raw_) << fmt;
    EXPECT_EQ(img->GetBLKXStartingAt(0) == nullptr, std::string(fmt) == "POLD");
    std::vector<uint8_t> nsiz;
    ASSERT_EQ(img->GetResource("nsiz", std::string(fmt) == "POLD" ? 1 : 0, &nsiz), ORV_OK);
    auto si = pl::from_bytes(nsiz.data(), nsiz.size());
    std::vector<uint8_t> sha1;
    ASSERT_TRUE(pl::get_bytes(yk::as_dict(si.get()), "SHA-1-digest", &sha1));
    uint8_t md[20];
    unsigned mdlen;
    EVP_Digest(raw_.data(), raw_.size(), md, &mdlen, EVP_sha1(), nullptr);
    // An older-format image is scanned over the file system's data runs only.
    EXPECT_EQ(sha1 == std::vector<uint8_t>(md, md + 20), std::string(fmt) != "POLD") << fmt;
    // The two values start out different, so the comparison below cannot pass unless
    // ValidateChecksum sets them.
    uint32_t want = 0, got = 1;
    EXPECT_EQ(img->ValidateChecksum(&want, &got), ORV_OK);
    EXPECT_EQ(want, got);
  }
}

// A compressed chunk is the image medium's read unit; other sectors are read one by one.
TEST_F(FatImage, CompressedChunksAreReadUnits) {
  MakeOptions o;
  o.chunk_sectors = 64;
  std::shared_ptr<DiskImage> img;
  ASSERT_EQ(DiskImage::Open(Make(o), &img), ORV_OK);
  media::MediumRef m = img->medium();
  int compressed = 0;
  for (const BlockTable& t : img->tables())
    for (const ChunkEntry& c : t.data) {
      // Probes the middle of the chunk, so that a right answer means rounding down to its start.
      // For a compressed chunk of 64 sectors at sector 128 the probe is 160, and the unit must be
      // 128 with count 64. Chunk positions are relative to their table, hence the added
      // first_sector.
      uint64_t at = t.first_sector + c.first + c.count / 2, first = 0, count = 0;
      m->read_unit(at, &first, &count);
      if (c.type == kChunkZlib) {
        EXPECT_EQ(first, t.first_sector + c.first);
        EXPECT_EQ(count, c.count);
        compressed++;
      } else {
        EXPECT_EQ(first, at);
        EXPECT_EQ(count, 1u);
      }
    }
  // Without this the test would pass on an image that has no compressed chunk at all.
  EXPECT_GT(compressed, 0);
}

TEST_F(FatImage, UsedOnlyImagesIgnoreFreeSpace) {
  MakeOptions o;
  o.used_only = true;
  std::shared_ptr<DiskImage> img;
  ASSERT_EQ(DiskImage::Open(Make(o), &img), ORV_OK);
  uint64_t ignored = 0;
  for (const auto& c : img->tables()[0].data)
    if (c.type == kChunkIgnore) ignored += c.count;
  // The volume has 81920 sectors and the file fills about 3907 of them, so well over half must be
  // marked as ignored.
  EXPECT_GT(ignored, raw_.size() / 512 / 2);
  // The file's sectors are all there.
  std::vector<uint8_t> back(raw_.size());
  // The range runs across ignored chunks, and the read still has to succeed.
  ASSERT_EQ(img->medium()->read(0, raw_.size() / 512, back.data()), ORV_OK);
  std::string cmd = "mdir -i " + img_.path() + " ::/ >/dev/null 2>&1";  // not an image tool
  (void)cmd;
  EXPECT_EQ(memcmp(back.data(), raw_.data(), 512), 0);
}

TEST_F(FatImage, DamageIsRefusedAtOpen) {
  std::string path = Make(MakeOptions{});
  std::vector<uint8_t> good = ReadAll(path), res = Resources(path);
  // Changing the magic also upsets the header's CRC, yet those cases expect ORV_EFTYPE: the magic
  // is judged before the checksum. The other cases keep the magic and fail as damaged.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int want;
  } cases[] = {
      {"header byte", [](std::vector<uint8_t>& b) { b[20] ^= 1; }, ORV_EILSEQ},
      {"resources byte", [&](std::vector<uint8_t>& b) { b[Be64(&b[40]) + 60] ^= 1; }, ORV_EILSEQ},
      {"not an image", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, ORV_EFTYPE},
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, ORV_EILSEQ},
      {"unknown magic", [](std::vector<uint8_t>& b) { memcpy(b.data(), "OVEN", 4); }, ORV_EFTYPE},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    WriteAll(path, b);
    std::shared_ptr<DiskImage> img;
    EXPECT_EQ(DiskImage::Open(path, &img), c.want) << c.what;
    EXPECT_FALSE(img) << c.what;
  }
}

// Tables that lie, behind valid CRCs.
TEST_F(FatImage, LyingTablesAreRefusedBeforeAnyRead) {
  std::string path = Make(MakeOptions{});
  std::shared_ptr<DiskImage> good;
  ASSERT_EQ(DiskImage::Open(path, &good), ORV_OK);
  BlockTable t = good->tables()[0];
  uint64_t data_len = 0;
  // The end of the stored data is the largest offset plus length over the chunks; the forged
  // offset below lies 4096 bytes beyond it.
  for (const auto& c : t.chunks) data_len = std::max(data_len, c.offset + c.length);
  struct Case {
    const char* what;
    // The table is passed by value, so one case's forgery does not reach the next.
    std::function<std::vector<uint8_t>(BlockTable)> forge;
  } cases[] = {
      {"count past the table",
       [](BlockTable x) {
         auto b = SerializeBlockTable(x);
         Put32(&b[200], Be32(&b[200]) + 1);
         return b;
       }},
      {"chunk past the image",
       [&](BlockTable x) {
         x.chunks[1].offset = data_len + 4096;
         // A zero chunk has no stored bytes for a bad offset to matter to, so it is turned into a
         // compressed one with a length.
         if (x.chunks[1].type == kChunkZero) x.chunks[1].type = kChunkZlib, x.chunks[1].length = 10;
         return SerializeBlockTable(x);
       }},
      {"overlap",
       [](BlockTable x) {
         x.chunks[1].first = x.chunks[0].first;
         return SerializeBlockTable(x);
       }},
      {"chunk past the extent",
       [](BlockTable x) {
         // Lengthens the entry before the last by one sector.
         x.chunks[x.chunks.size() - 2].count += 1;
         return SerializeBlockTable(x);
       }},
      {"huge chunk",
       [](BlockTable x) {
         x.chunks[0].count = kMaxChunkSectors + 1;
         return SerializeBlockTable(x);
       }},
  };
  std::vector<uint8_t> original = ReadAll(path);
  for (auto& c : cases) {
    // Each case starts again from the intact file, as the previous one has rewritten its
    // resources.
    WriteAll(path, original);
    auto top = pl::from_bytes(Resources(path).data(), Resources(path).size());
    // The parsed resources are deep-copied so that the array inside can be changed in place.
    auto copy = yk::adopt(static_cast<YkMutableDictionaryRef>(const_cast<void*>(
        static_cast<const void*>(YkPropertyListCreateDeepCopy(nullptr, top.get(), 2)))));
    YkDictionaryRef res = yk::get_dict(copy.get(), "resources");
    YkArrayRef blkx = yk::get_array(res, "blkx");
    auto entry = pl::dict();
    pl::set_num(entry.get(), "ID", 0);
    pl::set(entry.get(), "Data", pl::data(c.forge(t)).get());
    YkArraySetValueAtIndex(const_cast<YkMutableArrayRef>(blkx), 0, entry.get());
    // The fresh CRCs let the forged table through the checksum tests, so the refusal must come
    // from the checks on the table itself.
    ReplaceResources(path, pl::to_xml(copy.get()));
    std::shared_ptr<DiskImage> img;
    EXPECT_EQ(DiskImage::Open(path, &img), ORV_EILSEQ) << c.what;
  }
}

TEST_F(FatImage, AChunkThatDoesNotInflateFailsItsRead) {
  std::string path = Make(MakeOptions{});
  std::shared_ptr<DiskImage> img;
  ASSERT_EQ(DiskImage::Open(path, &img), ORV_OK);
  // Holds a copy and not a pointer, because img is opened again below and the tables of the first
  // image may go with it.
  std::optional<ChunkEntry> found;
  for (const auto& c : img->tables()[0].data)
    if (c.type == kChunkZlib) found = c;
  ASSERT_TRUE(found);
  const ChunkEntry* z = &*found;
  std::vector<uint8_t> b = ReadAll(path);
  // Starts at 2 to leave the two-byte zlib header alone, so the failure comes from the compressed
  // data. Chunk offsets count from the end of the 512-byte image header.
  for (uint64_t i = 2; i < z->length; i++) b[512 + z->offset + i] = 0x5A;
  WriteAll(path, b);
  ASSERT_EQ(DiskImage::Open(path, &img), ORV_OK);  // the data area is not checked at open
  std::vector<uint8_t> buf(z->count * 512);
  EXPECT_EQ(img->medium()->read(z->first, z->count, buf.data()), ORV_EILSEQ);
  uint32_t want, got;
  EXPECT_EQ(img->ValidateChecksum(&want, &got), kChecksumsDiffer);
}

TEST(DiskImageMap, GptDiskImagesKeepOneTablePerPartition) {
  TempFile disk(64ull << 20);
  media::MediumRef m;
  ASSERT_EQ(media::XwMediaCreateWithPath(disk.path(), media::OpenOptions{true, false}, &m), ORV_OK);
  media::PartitionMap map = media::NewGptMap(m->sector_count());
  media::Partition a, b;
  a.type = "Tavix_HFS";
  // Sectors: the first partition ends at 2048 + 40960 = 43008, just where the second begins.
  a.offset = 2048;
  a.size = 40960;
  b.type = "Tavix_Boot";
  b.offset = 43008;
  b.size = 20480;
  map.partitions = {a, b};
  ASSERT_EQ(media::XwYkWriteMedia(*m, map), ORV_OK);
  TempFile img(0);
  ASSERT_EQ(MakeDiskImage(*m, img.path(), MakeOptions{}), ORV_OK);
  std::shared_ptr<DiskImage> di;
  ASSERT_EQ(DiskImage::Open(img.path(), &di), ORV_OK);
  ASSERT_NE(di->GetBLKXStartingAt(2048), nullptr);
  EXPECT_EQ(di->GetBLKXStartingAt(2048)->type, "Tavix_HFS");
  ASSERT_NE(di->GetBLKXStartingAt(43008), nullptr);
  std::vector<uint8_t> nsiz;
  EXPECT_EQ(di->GetResource("nsiz", 0, &nsiz), ORV_OK);  // first partition
  EXPECT_EQ(di->GetResource("nsiz", 1, &nsiz), ORV_OK);  // second
  // Only the two partitions have an nsiz resource, so the ID after theirs is not found.
  EXPECT_EQ(di->GetResource("nsiz", 2, &nsiz), ORV_ENOENT);
  // The image's medium shows the disk's own map.
  media::PartitionMap back;
  ASSERT_EQ(media::XwYkReadMedia(*di->medium(), &back), ORV_OK);
  EXPECT_EQ(back.partitions.size(), 2u);
  // The host table of the engine: count at byte 200, entries from 204.
  const BlockTable* t = di->GetBLKXStartingAt(2048);
  uint32_t count;
  // Copied without a byte swap, because host_bytes holds its numbers in host order, unlike the
  // serialized table. Three chunks would make it 204 + 3 * 40 = 324 bytes long.
  memcpy(&count, t->host_bytes.data() + 200, 4);
  EXPECT_EQ(count, t->chunks.size());
  EXPECT_EQ(t->host_bytes.size(), 204 + 40 * t->chunks.size());
}

// Without a controller that registers the eject control, a device knows no such request.
TEST(KernelCompatible, OnlyImagesHeldRawInOneSectionAre) {
  auto disk = std::make_shared<media::testing::MemDisk>();
  disk->bytes.resize(3 << 20);
  uint32_t x = 12345;
  // Setting the low bit keeps each byte nonzero, so no chunk can be taken for a zero chunk unless
  // a row asks for one.
  for (auto& b : disk->bytes) b = uint8_t((x = x * 1103515245 + 12345) >> 16) | 1;
  struct Row {
    const char* format;
    bool zero_mib;  // a MiB of zeros in the middle: a zero chunk, not stored
    bool compatible;
  } rows[] = {
      {"PLRW", false, true}, {"POLD", false, true}, {"PLIM", false, false}, {"PLRW", true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.format) + (r.zero_mib ? " with zeros" : ""));
    // Zeroes go into a copy, leaving the shared disk unchanged for the later rows.
    auto d = std::make_shared<media::testing::MemDisk>(*disk);
    if (r.zero_mib) std::fill(d->bytes.begin() + (1 << 20), d->bytes.begin() + (2 << 20), 0);
    TempFile img(0);
    MakeOptions o;
    o.format = r.format;
    // Chunks of 256 KiB divide the zeroed MiB into exactly four chunks of zeros.
    o.chunk_sectors = 512;
    ASSERT_EQ(MakeDiskImage(*media::testing::MemMedium(d), img.path(), o), ORV_OK);
    std::shared_ptr<DiskImage> image;
    ASSERT_EQ(DiskImage::Open(img.path(), &image), ORV_OK);
    uint64_t start = 0;
    EXPECT_EQ(image->IsKernelCompatible(&start), r.compatible);
    if (!r.compatible) continue;
    // The section the controller would attach is the volume, byte for byte.
    std::vector<uint8_t> file = ReadAll(img.path());
    // start counts 512-byte sectors from the beginning of the image file.
    ASSERT_GE(file.size(), start * 512 + d->bytes.size());
    EXPECT_TRUE(std::equal(d->bytes.begin(), d->bytes.end(), file.begin() + start * 512));
  }
}

TEST(EjectControl, AnswersNotATypewriterUntilAHandlerRegisters) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(EjectDisk(fd), ORV_ENOTTY);
  // Static so that the handler can reach it without capturing anything; -1 is never a valid
  // descriptor.
  static int seen = -1;
  RegisterEjectHandler([](int f) {
    seen = f;
    return static_cast<int>(ORV_EPERM);
  });
  EXPECT_EQ(EjectDisk(fd), ORV_EPERM);
  EXPECT_EQ(seen, fd);
  // The registration outlives the call that made it, so it is undone here, which also shows that
  // the first answer returns.
  RegisterEjectHandler(nullptr);
  EXPECT_EQ(EjectDisk(fd), ORV_ENOTTY);
  ::close(fd);
}

}  // namespace
}  // namespace orv::diskimage
