/*
 * Builds a volume, images it, enciphers the image and checks that the right passphrase or data
 * keys open it, that wrong ones and damaged files get the expected error, and that reads and
 * writes reach the right bytes. The fixture moves data through three temporary files: raw_ feeds
 * MakeImage, which fills plain_, and Encrypt turns its input into enc_. Tests of the inner image
 * go through DiskImage, while tests of byte ranges encipher raw_ directly and drive EncryptedLayer
 * over a copy in memory. Damage is made by patching fields at fixed byte offsets, so those offsets
 * must follow the format.
 */
#include "platform/diskimage/encrypted.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>

#include "platform/base/errors.h"
#include "platform/diskimage/disk_image.h"
#include "platform/diskimage/test_bytes.h"
#include "platform/media/test_util.h"

namespace orv::diskimage {
namespace {

using media::testing::HaveTool;
using media::testing::Shell;
using media::testing::TempFile;

constexpr char kPass[] = "correct horse battery";

using testing::Be32;
using testing::Be64;
using testing::Put32;
using testing::ReadAll;
using testing::WriteAll;

// The high word goes first, so that Be64 reads the same value back.
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v >> 32));
  Put32(p + 4, uint32_t(v));
}
// Fresh CRCs of the header and of the key area, so that the checks behind them are reached.
void FixHeaderCrc(std::vector<uint8_t>* b) {
  // The count is capped at 16 because one damage row claims 17 entries. The checksummed range then
  // ends at 76 + 20 * 16 = 396 at the latest, whatever the field says.
  uint32_t n = std::min<uint32_t>(Be32(&(*b)[72]), 16);
  // The CRC is taken in two pieces that skip bytes 68 to 71, where it is stored itself. With one
  // entry the second piece is 24 bytes, from 72 up to 96.
  uLong c = crc32(0L, b->data(), 68);
  c = crc32(c, b->data() + 72, uInt(4 + 20 * n));
  Put32(&(*b)[68], uint32_t(c));
}
// The entry table starts at 76 and an entry opens with a four-byte type, so the first entry's
// offset field is at 80. This counts on the first entry being the key area.
size_t AreaOffset(const std::vector<uint8_t>& b) { return size_t(Be64(&b[80])); }
void FixAreaCrc(std::vector<uint8_t>* b) {
  size_t a = AreaOffset(*b);
  // The last four bytes of the 128-byte area hold the CRC of the 124 before them. The area's
  // offset comes from the table, so the table must still be valid here.
  Put32(&(*b)[a + 124], uint32_t(crc32(0L, b->data() + a, 124)));
}

// Known keys let a test unlock without a passphrase and compute IVs by itself. The bytes run from
// 0x10 to 0x1F and from 0xA0 to 0xB3, so no two are equal and a swapped or shifted key shows.
ImageKeys FixedKeys() {
  ImageKeys k;
  for (int i = 0; i < 16; i++) k.cipher_key[i] = uint8_t(0x10 + i);
  for (int i = 0; i < 20; i++) k.hmac_key[i] = uint8_t(0xA0 + i);
  return k;
}

class EncryptedImage : public ::testing::Test {
 protected:
  // conv=notrunc overwrites only the front of the file and leaves its length alone, so the part
  // behind the 1,500,000 random bytes stays as it was. raw_bytes_ is read afterwards and serves as
  // the expected content in the tests.
  void SetUp() override {
    // A volume of random and zero runs, imaged as compressed and raw chunks.
    ASSERT_EQ(
        Shell("head -c 1500000 /dev/urandom | dd of=" + raw_.path() + " conv=notrunc status=none"),
        0);
    raw_bytes_ = ReadAll(raw_.path());
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns a string. A failure here is reported, and the test then goes on with whatever
  // plain_ holds.
  std::string MakeImage(const char* format) {
    media::MediumRef m;
    EXPECT_EQ(media::XwMediaCreateWithPath(raw_.path(), media::OpenOptions{}, &m), ORV_OK);
    MakeOptions o;
    o.format = format;
    EXPECT_EQ(MakeDiskImage(*m, plain_.path(), o), ORV_OK);
    return plain_.path();
  }
  // Takes the lowest accepted iteration count to keep key derivation quick. The output is always
  // enc_, so a second call in one test replaces the first result; with keys left null the data
  // keys are random.
  std::string Encrypt(const std::string& in, uint32_t block_size = 4096,
                      const ImageKeys* keys = nullptr) {
    EncryptOptions o;
    o.passphrase = kPass;
    o.iterations = kMinKdfIterations;
    o.block_size = block_size;
    o.keys = keys;
    EXPECT_EQ(EncryptImageFile(in, enc_.path(), o), ORV_OK);
    return enc_.path();
  }
  // Compares the size first, since the buffer is sized from raw_bytes_ and the read is sized from
  // the image. An ASSERT that fails here leaves only this helper, and the calling test goes on.
  void ExpectVolume(DiskImage& img) {
    ASSERT_EQ(img.sector_count(), raw_bytes_.size() / 512);
    std::vector<uint8_t> got(raw_bytes_.size());
    ASSERT_EQ(img.ReadSectors(0, img.sector_count(), got.data()), ORV_OK);
    EXPECT_TRUE(got == raw_bytes_);
  }
  TempFile raw_{4ull << 20}, plain_{0}, enc_{0};
  std::vector<uint8_t> raw_bytes_;
};

TEST_F(EncryptedImage, OpensWithItsPassphraseAndReadsBackTheVolume) {
  for (const char* fmt : {"PLIM", "PLRW"}) {
    for (uint32_t bs : {512u, 4096u}) {
      SCOPED_TRACE(std::string(fmt) + " " + std::to_string(bs));
      std::string path = Encrypt(MakeImage(fmt), bs);
      std::shared_ptr<DiskImage> img;
      ASSERT_EQ(DiskImage::Open(path, &img, kPass), ORV_OK);
      EXPECT_TRUE(img->encrypted());
      EXPECT_EQ(img->format(), fmt);
      // The size reported is that of the inner image, not of the longer enciphered file around it.
      EXPECT_EQ(img->file_size(), ReadAll(plain_.path()).size());
      ExpectVolume(*img);
      uint32_t want = 0, got = 1;
      EXPECT_EQ(img->ValidateChecksum(&want, &got), ORV_OK);
      // Nothing of the plain image shows in the enciphered file.
      std::vector<uint8_t> enc = ReadAll(path);
      std::vector<uint8_t> plain = ReadAll(plain_.path());
      // Looks for 64 bytes of the inner image, and below for 64 bytes of the volume. The volume's
      // window at 9000 lies within the random part, so a chance match is out of the question; a
      // zero run would prove nothing.
      EXPECT_EQ(std::search(enc.begin(), enc.end(), plain.begin() + 4096, plain.begin() + 4160),
                enc.end());
      EXPECT_EQ(
          std::search(enc.begin(), enc.end(), raw_bytes_.begin() + 9000, raw_bytes_.begin() + 9064),
          enc.end());
    }
  }
}

TEST_F(EncryptedImage, OpensFromAVectoredStoreInMemoryWithThePassphraseOption) {
  std::vector<uint8_t> bytes = ReadAll(Encrypt(MakeImage("PLIM")));
  VectoredBackingStoreCallbacks cb;
  // The callbacks get the vector through this pointer, so it has to outlive the image. It does,
  // being declared before img.
  cb.refcon = &bytes;
  cb.read = [](void* r, uint64_t off, size_t len, size_t* count, void* buf) {
    auto* b = static_cast<std::vector<uint8_t>*>(r);
    // An offset equal to the size is no error: it gives a count of 0. A request that runs past the
    // end is cut to what is there, and the count reports it.
    if (off > b->size()) return int(ORV_EIO);
    *count = std::min<size_t>(len, b->size() - size_t(off));
    memcpy(buf, b->data() + off, *count);
    return 0;
  };
  cb.length = [](void* r, const char*, uint64_t* out) {
    *out = static_cast<std::vector<uint8_t>*>(r)->size();
    return 0;
  };
  // Three cases: the right passphrase, a wrong one, and null, which leaves the option out of the
  // dictionary.
  for (const char* pass : {kPass, "not it", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(pass ? pass : "(none)");
    auto opts = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                    &kYkTypeDictionaryValueCallBacks));
    YkDictionarySetValue(opts.get(), yk::str("VectoredBackingStoreCallbackData").get(),
                         VectoredCallbackData(&cb).get());
    if (pass) YkDictionarySetValue(opts.get(), yk::str("passphrase").get(), yk::str(pass).get());
    std::shared_ptr<DiskImage> img;
    int rc = DiskImage::OpenURL("vectored://foo/bar.kipa", opts.get(), &img);
    // Compares addresses, not text. That works because the first case is the kPass array itself,
    // and it needs no special handling of null.
    if (pass == kPass) {
      ASSERT_EQ(rc, ORV_OK);
      ExpectVolume(*img);
    } else {
      // A passphrase that fails and one that was not given have different codes, so a caller can
      // tell when to ask for one.
      EXPECT_EQ(rc, pass ? ORV_EAUTH : ORV_ENEEDAUTH);
      EXPECT_FALSE(img);
    }
  }
}

TEST_F(EncryptedImage, AMissingOrWrongPassphraseIsRefused) {
  std::string path = Encrypt(MakeImage("PLIM"));
  std::shared_ptr<DiskImage> img;
  EXPECT_EQ(DiskImage::Open(path, &img), ORV_ENEEDAUTH);
  // An empty passphrase counts as given and wrong, unlike the call above that passes none.
  EXPECT_EQ(DiskImage::Open(path, &img, ""), ORV_EAUTH);
  EXPECT_EQ(DiskImage::Open(path, &img, "correct horse batterY"), ORV_EAUTH);
  EXPECT_FALSE(img);
  // Recognising the file as a disk image needs no passphrase.
  EXPECT_TRUE(ProbeDiskImage(path));
}

// The layer over a file, for the tests that unlock with the data keys.
int OpenLayer(const std::string& path, std::unique_ptr<EncryptedLayer>* out) {
  // The lambda holds a share of the bytes, so they live as long as the layer keeps its read
  // function, well past the return of this helper.
  auto bytes = std::make_shared<std::vector<uint8_t>>(ReadAll(path));
  auto read = [bytes](void* buf, size_t len, uint64_t off) {
    // Testing off first keeps the subtraction from wrapping, and comparing len with the remainder
    // avoids off + len, which could overflow.
    if (off > bytes->size() || len > bytes->size() - off) return int(ORV_EILSEQ);
    memcpy(buf, bytes->data() + off, len);
    return int(ORV_OK);
  };
  return EncryptedLayer::Open(read, bytes->size(), out);
}

TEST_F(EncryptedImage, TheDataKeysUnlockAndWrongKeysAreRefused) {
  ImageKeys keys = FixedKeys();
  // The raw volume is enciphered without an image around it, so offsets in the layer are offsets
  // in raw_bytes_.
  std::string path = Encrypt(raw_.path(), 4096, &keys);
  std::unique_ptr<EncryptedLayer> l;
  ASSERT_EQ(OpenLayer(path, &l), ORV_OK);
  EXPECT_EQ(l->plain_length(), raw_bytes_.size());
  std::vector<uint8_t> got(1000);
  EXPECT_EQ(l->Read(got.data(), got.size(), 0), ORV_EILSEQ);  // still locked
  ImageKeys wrong = keys;
  // One flipped bit in the last byte of the HMAC key, then one in the first byte of the cipher
  // key: the check value must depend on both keys.
  wrong.hmac_key[19] ^= 1;
  EXPECT_EQ(l->UnlockWithKeys(wrong), ORV_EAUTH);
  wrong = keys;
  wrong.cipher_key[0] ^= 1;
  EXPECT_EQ(l->UnlockWithKeys(wrong), ORV_EAUTH);
  ASSERT_EQ(l->UnlockWithKeys(keys), ORV_OK);
  // Ranges across block edges and the file's end.
  for (uint64_t off : {uint64_t(0), uint64_t(4095), uint64_t(12345), raw_bytes_.size() - 1000}) {
    ASSERT_EQ(l->Read(got.data(), got.size(), off), ORV_OK) << off;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), raw_bytes_.begin() + long(off))) << off;
  }
  // This range is one byte too long. It is refused as a whole rather than shortened.
  EXPECT_EQ(l->Read(got.data(), got.size(), raw_bytes_.size() - 999), ORV_EILSEQ);
  // The passphrase opens the same keys.
  std::unique_ptr<EncryptedLayer> p;
  ASSERT_EQ(OpenLayer(path, &p), ORV_OK);
  EXPECT_EQ(p->UnlockWithPassphrase("wrong"), ORV_EAUTH);
  ASSERT_EQ(p->UnlockWithPassphrase(kPass), ORV_OK);
  ASSERT_EQ(p->Read(got.data(), got.size(), 4000), ORV_OK);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), raw_bytes_.begin() + 4000));
}

// Writes through the layer land in the file's blocks: a fresh layer over the written bytes
// reads the changed ranges (across block edges, partial blocks, the last partial block) and
// everything else as it was; the file keeps its length and header.
TEST_F(EncryptedImage, WritesEncipherIntoTheBlocksAndReadBack) {
  for (uint32_t bs : {512u, 4096u}) {
    SCOPED_TRACE(bs);
    ImageKeys keys = FixedKeys();
    std::string path = Encrypt(raw_.path(), bs, &keys);
    // The read and write callbacks share this buffer, so a partly covered block is read from the
    // same bytes that earlier writes changed.
    auto bytes = std::make_shared<std::vector<uint8_t>>(ReadAll(path));
    const std::vector<uint8_t> before = *bytes;
    auto read = [bytes](void* buf, size_t len, uint64_t off) {
      if (off > bytes->size() || len > bytes->size() - off) return int(ORV_EILSEQ);
      memcpy(buf, bytes->data() + off, len);
      return int(ORV_OK);
    };
    auto write = [bytes](const void* buf, size_t len, uint64_t off) {
      if (off > bytes->size() || len > bytes->size() - off) return int(ORV_EILSEQ);
      memcpy(bytes->data() + off, buf, len);
      return int(ORV_OK);
    };
    std::unique_ptr<EncryptedLayer> l;
    ASSERT_EQ(EncryptedLayer::Open(read, bytes->size(), &l), ORV_OK);
    std::vector<uint8_t> x(5000, 0x5A);
    EXPECT_EQ(l->Write(x.data(), 10, 0, write), ORV_EILSEQ);  // locked
    ASSERT_EQ(l->UnlockWithKeys(keys), ORV_OK);
    // The model receives each write in plain form and is what the whole inner file must equal at
    // the end.
    std::vector<uint8_t> model = raw_bytes_;
    const uint64_t end = model.size();
    struct Case {
      uint64_t off;
      size_t len;
    };
    // Case{bs - 3, 7} puts three bytes in block 0 and four in block 1. Case{2 * bs, bs} covers one
    // block exactly. Case{12345, 5000} ends at 17345, so with 4096-byte blocks it covers parts of
    // blocks 3 and 4, while with 512-byte blocks it has whole blocks in between. The last case
    // overwrites bytes written earlier.
    for (const Case& c : {Case{0, 1}, Case{bs - 3, 7}, Case{12345, 5000}, Case{2 * bs, bs},
                          Case{end - 100, 100}, Case{end - 1, 1}, Case{0, 5000}}) {
      // The pattern depends on the offset, so data that lands in the wrong place does not match
      // the model: offset 0 starts with 0, offset 12345 with 143.
      for (size_t i = 0; i < c.len; i++) x[i] = uint8_t(c.off * 7 + i);
      ASSERT_EQ(l->Write(x.data(), c.len, c.off, write), ORV_OK) << c.off;
      std::copy(x.begin(), x.begin() + long(c.len), model.begin() + long(c.off));
    }
    // Two bytes from the last one would lengthen the inner file, so the write is refused and the
    // model stays unchanged.
    EXPECT_EQ(l->Write(x.data(), 2, end - 1, write), ORV_EILSEQ);
    ASSERT_EQ(bytes->size(), before.size());
    // Data block 0 has been rewritten by now, so this holds only while the data starts at byte
    // 4096 or later.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4096, bytes->begin()));
    // A second layer has nothing but the stored bytes to go by, so state kept in the first one
    // cannot hide a bad write.
    std::unique_ptr<EncryptedLayer> again;
    ASSERT_EQ(EncryptedLayer::Open(read, bytes->size(), &again), ORV_OK);
    ASSERT_EQ(again->UnlockWithKeys(keys), ORV_OK);
    std::vector<uint8_t> got(model.size());
    ASSERT_EQ(again->Read(got.data(), got.size(), 0), ORV_OK);
    EXPECT_TRUE(got == model);
  }
}

// The cipher checked against an independent implementation: openssl enc deciphers a block
// with the IV taken from the HMAC-SHA1 of its number.
TEST_F(EncryptedImage, BlocksDecipherWithTheStandardTool) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl missing";
  ImageKeys keys = FixedKeys();
  std::vector<uint8_t> enc = ReadAll(Encrypt(raw_.path(), 4096, &keys));
  uint64_t data_off = Be64(&enc[32]);
  auto hex = [](const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", p[i]);
      s += b;
    }
    return s;
  };
  for (uint64_t block : {uint64_t(0), uint64_t(7)}) {
    // The number is hashed as eight bytes, most significant first. Only the last byte is filled
    // in, which is enough for blocks below 256.
    uint8_t num[8] = {0, 0, 0, 0, 0, 0, 0, uint8_t(block)}, mac[20];
    unsigned len = 20;
    HMAC(EVP_sha1(), keys.hmac_key, 20, num, 8, mac, &len);
    TempFile in{0}, out{0};
    WriteAll(in.path(), std::vector<uint8_t>(enc.begin() + long(data_off + block * 4096),
                                             enc.begin() + long(data_off + (block + 1) * 4096)));
    // The IV is the first 16 of the 20 HMAC bytes. The tool needs -nopad because a block is
    // full-length ciphertext without padding, and it would otherwise reject or strip the final
    // bytes.
    ASSERT_EQ(Shell("openssl enc -d -aes-128-cbc -nopad -K " + hex(keys.cipher_key, 16) + " -iv " +
                    hex(mac, 16) + " -in " + in.path() + " -out " + out.path()),
              0);
    std::vector<uint8_t> got = ReadAll(out.path());
    ASSERT_EQ(got.size(), 4096u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), raw_bytes_.begin() + long(block * 4096)));
  }
}

// One way to spoil a good file: apply edits a copy in place and may also change its length.
struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>*)> apply;
  int open_rc;  // of DiskImage::Open with the right passphrase
};

TEST_F(EncryptedImage, DamagedHeadersKeyAreasAndTruncationAreRefused) {
  std::string path = Encrypt(MakeImage("PLIM"));
  const std::vector<uint8_t> good = ReadAll(path);
  const uint64_t data_off = Be64(&good[32]);
  // Most rows spoil one property and then refresh the CRC over it, so that the refusal comes from
  // the check of that property and not from the checksum. The rows named after a CRC leave it
  // stale on purpose.
  const Damage rows[] = {
      {"header byte without a fresh crc", [](auto* b) { (*b)[30] ^= 1; }, ORV_EILSEQ},
      {"header crc", [](auto* b) { (*b)[68] ^= 1; }, ORV_EILSEQ},
      {"no entries",
       [](auto* b) {
         Put32(&(*b)[72], 0);
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      {"too many entries",
       [](auto* b) {
         Put32(&(*b)[72], 17);
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      {"unknown cipher",
       [](auto* b) {
         Put32(&(*b)[12], 2);
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      {"block size 1024",
       [](auto* b) {
         Put32(&(*b)[16], 1024);
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      {"huge plain length",
       [](auto* b) {
         // Both lengths get the same value, a multiple of the block size, so they agree with each
         // other and only a comparison with the real file size can refuse them.
         Put64(&(*b)[24], 1ull << 62);
         Put64(&(*b)[40], 1ull << 62);
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      {"data length not the plain length's blocks",
       [](auto* b) {
         // One extra block in the data length alone, with the plain length kept.
         Put64(&(*b)[40], Be64(&(*b)[40]) + 4096);
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      {"data offset past the file",
       [](auto* b) {
         Put64(&(*b)[32], 1ull << 40);
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      {"key area outside the header",
       [data_off](auto* b) {
         Put64(&(*b)[80], data_off);
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      {"key area crc", [](auto* b) { (*b)[AreaOffset(*b) + 20] ^= 1; }, ORV_EILSEQ},
      {"iterations too few",
       [](auto* b) {
         Put32(&(*b)[AreaOffset(*b) + 4], 10);
         FixAreaCrc(b);
       },
       ORV_EILSEQ},
      {"iterations too many",
       [](auto* b) {
         Put32(&(*b)[AreaOffset(*b) + 4], 0xFFFFFFFF);
         FixAreaCrc(b);
       },
       ORV_EILSEQ},
      // A second area: together their rounds pass the bound.
      {"iterations summed over the areas",
       [](auto* b) {
         size_t a = AreaOffset(*b);
         // Each area asks for 1,000,001 rounds, which is allowed by itself; the two together ask
         // for 2,000,002, above the limit of 2,000,000.
         Put32(&(*b)[a + 4], kMaxKdfIterations / 2 + 1);
         FixAreaCrc(b);
         // Two copies of the area behind a table of two entries.
         std::vector<uint8_t> area(b->begin() + long(a), b->begin() + long(a + kKeyAreaBytes));
         Put32(&(*b)[72], 2);
         for (size_t i = 0; i < 2; i++) {
           // An entry is a type at 0, an offset at 4 and a length at 12. The areas go to 256 and
           // 512, so they do not overlap, and each copy already carries a valid CRC.
           uint8_t* e = &(*b)[76 + 20 * i];
           Put32(e, kEntryKeyArea);
           Put64(e + 4, 256 + 256 * i);
           Put64(e + 12, kKeyAreaBytes);
           std::copy(area.begin(), area.end(), b->begin() + long(256 + 256 * i));
         }
         // Has to come after the count and both entries are written, since the checksummed range
         // grows with the count.
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      // A passphrase check that no passphrase meets reads as a wrong passphrase.
      {"passphrase check",
       [](auto* b) {
         (*b)[AreaOffset(*b) + 40] ^= 1;
         // With the CRC made good again, the file counts as intact and the failure is put down to
         // the passphrase.
         FixAreaCrc(b);
       },
       ORV_EAUTH},
      {"wrapped keys",
       [](auto* b) {
         (*b)[AreaOffset(*b) + 70] ^= 1;
         // Here the passphrase is still accepted, so the keys that come out wrong are reported as
         // damage and not as a refused passphrase.
         FixAreaCrc(b);
       },
       ORV_EILSEQ},
      // The passphrase unwraps keys that the image's key check does not know.
      {"key check",
       [](auto* b) {
         (*b)[50] ^= 1;
         FixHeaderCrc(b);
       },
       ORV_EILSEQ},
      // A flipped bit in the enciphered resources: the inner image's own check sees it.
      {"enciphered data", [data_off](auto* b) { (*b)[data_off + Be64(&(*b)[24]) - 50] ^= 1; },
       ORV_EILSEQ},
      {"last byte cut", [](auto* b) { b->pop_back(); }, ORV_EILSEQ},
      {"cut at the data", [data_off](auto* b) { b->resize(data_off); }, ORV_EILSEQ},
      {"cut in the entries", [](auto* b) { b->resize(90); }, ORV_EILSEQ},
      {"cut in the header", [](auto* b) { b->resize(40); }, ORV_EILSEQ},
  };
  for (const Damage& d : rows) {
    SCOPED_TRACE(d.name);
    // Each row starts from the intact bytes, so damage does not add up from row to row.
    std::vector<uint8_t> b = good;
    d.apply(&b);
    TempFile bad{0};
    WriteAll(bad.path(), b);
    std::shared_ptr<DiskImage> img;
    EXPECT_EQ(DiskImage::Open(bad.path(), &img, kPass), d.open_rc);
    EXPECT_FALSE(img);
  }
}

TEST_F(EncryptedImage, TheWriterRefusesBadOptionsAndLeavesNothing) {
  TempFile dir_probe{0};
  // A name next to a temporary file that nothing has created yet, so the stat below can tell
  // whether a refused call left a file.
  std::string out = dir_probe.path() + ".enc";
  EncryptOptions o;
  o.iterations = kMinKdfIterations;
  EXPECT_EQ(EncryptImageFile(raw_.path(), out, o), ORV_EINVAL);  // no passphrase
  // The options are made good one at a time, so each call fails for a single reason.
  o.passphrase = kPass;
  o.block_size = 1024;
  EXPECT_EQ(EncryptImageFile(raw_.path(), out, o), ORV_EINVAL);
  o.block_size = 512;
  EXPECT_NE(EncryptImageFile("/nonexistent/in", out, o), ORV_OK);
  EXPECT_NE(EncryptImageFile(raw_.path(), "/nonexistent/dir/out", o), ORV_OK);
  struct stat st;
  EXPECT_NE(stat(out.c_str(), &st), 0);
  // A signature area is kept where the header's table says.
  o.signature = std::vector<uint8_t>(256, 0x5A);
  ASSERT_EQ(EncryptImageFile(raw_.path(), out, o), ORV_OK);
  std::vector<uint8_t> b = ReadAll(out);
  // Removed as soon as its bytes are in memory, so that a failing ASSERT below does not leave it
  // behind.
  unlink(out.c_str());
  // The second entry starts at 76 + 20 = 96, which puts its offset at 100 and its length at 108.
  // The first and last bytes are then checked at that offset.
  ASSERT_EQ(Be32(&b[72]), 2u);
  ASSERT_EQ(Be32(&b[96]), kEntrySignature);
  uint64_t sig = Be64(&b[100]);
  EXPECT_EQ(Be64(&b[108]), 256u);
  EXPECT_EQ(b[sig], 0x5A);
  EXPECT_EQ(b[sig + 255], 0x5A);
}

}  // namespace
}  // namespace orv::diskimage
