// Extended fields, names, record encoding and key order, crypto cache and the packing of the
// system build number: tables of cases against the rules of each module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/volume/crypto.h"
#include "container/volume/fs_records.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/xfields.h"
#include "platform/base/errors.h"

namespace {

// A volume object good enough for the comparator and the codec (no container behind it).
struct FakeVolume {
  velk_sb sb{};
  velk_t v{};
  explicit FakeVolume(bool hashed) {
    v.velk_obj.o_type = OBJ_TYPE_FS;
    // v.sb points into this same object, so a FakeVolume must stay where it was built: a copy
    // would still point at the first one's sb.
    v.sb = &sb;
    if (hashed) sb.velk_incompatible_features = VELK_INCOMPAT_CASE_INSENSITIVE;
    sb.velk_fs_flags = VELK_FS_UNENCRYPTED;
  }
};

// Encodes into a buffer of the largest key size and cuts it to the length reported, so size() of
// the result is the true key length.
std::vector<uint8_t> key_of(velk_t* v, const jobj* j) {
  std::vector<uint8_t> k(J_KEY_BUF);
  uint32_t len = 0;
  EXPECT_EQ(jobj_to_key(v, j, k.data(), &len), 0);
  k.resize(len);
  return k;
}

// Builds a record that carries a name; any type other than J_XATTR is treated as a directory
// record. The length includes the terminating NUL, so "a" counts as 2. The caller frees the
// result.
jobj* named(uint8_t type, uint64_t id, const char* name) {
  const uint32_t n = static_cast<uint32_t>(strlen(name) + 1);
  jobj* j = jobj_alloc(type, JK_NEW, id, n);
  char* dst =
      type == J_XATTR ? static_cast<jobj_xattr*>(j)->name : static_cast<jobj_drec*>(j)->name;
  memcpy(dst, name, n);
  return j;
}

// ---- extended fields ----------------------------------------------------------------------

TEST(XfieldsTest, EmptyBlobAndPadding) {
  xfields s;
  // The blob header alone is 4 bytes: a 16-bit field count and a 16-bit total of value bytes, both
  // 0 here.
  const uint8_t empty[4] = {0, 0, 0, 0};
  ASSERT_EQ(xf_init_from_blob(&s, empty, 4), 0);
  EXPECT_EQ(xf_blob_size(&s), 4u);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(xf_set(&s, 4, 2, five, 5), 0);
  // Values take up multiples of 8 bytes, so 5 bytes count as 8.
  EXPECT_EQ(s.used, 8);
  std::vector<uint8_t> blob(xf_blob_size(&s));
  ASSERT_EQ(xf_to_blob(&s, blob.data(), static_cast<uint32_t>(blob.size())), 0);
  // 4 bytes of blob header, 4 of field header and 8 of padded value make 16, which is why the
  // value starts at byte 8.
  EXPECT_EQ(blob.size(), 16u);
  EXPECT_EQ(0, memcmp(blob.data() + 8, five, 5));
  EXPECT_EQ(blob[13] | blob[14] | blob[15], 0);  // padding zero on disk
  EXPECT_EQ(xf_to_blob(&s, blob.data(), 15), ORV_ENOSPC);
  uint8_t buf[16];
  // The 0xff fill makes the later check meaningful: reading an 8-byte field into a 16-byte buffer
  // must zero the other 8 bytes, not leave them as they were.
  memset(buf, 0xff, sizeof buf);
  uint64_t eight = 0x1122334455667788ull;
  ASSERT_EQ(xf_set(&s, 1, 2, &eight, 8), 0);
  ASSERT_EQ(xf_get(&s, 1, nullptr, buf, 16), 0);
  EXPECT_EQ(0, memcmp(buf, &eight, 8));
  for (int i = 8; i < 16; i++) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(xf_get(&s, 9, nullptr, buf, 8), ORV_ENOENT);
  xf_release(&s);
}

TEST(XfieldsTest, ShrinkingAMiddleFieldMovesTheNextDown) {
  xfields s;
  xf_init(&s, 0);
  // The 40-byte middle value is replaced by 12 bytes, which pad to 16, so the third value must
  // move down by 40 - 16 = 24 bytes. The subtraction of the two pointers also relies on the shrink
  // staying within the same buffer.
  std::vector<uint8_t> a(8, 0xa), b(40, 0xb), c(16, 0xc), b2(12, 0xd);
  ASSERT_EQ(xf_set(&s, 1, 0, a.data(), 8), 0);
  ASSERT_EQ(xf_set(&s, 2, 0, b.data(), 40), 0);
  ASSERT_EQ(xf_set(&s, 3, 0, c.data(), 16), 0);
  void* before = nullptr;
  ASSERT_EQ(xf_get_ptr(&s, 3, nullptr, &before), 0);
  ASSERT_EQ(xf_set(&s, 2, 0, b2.data(), 12), 0);
  void* after = nullptr;
  ASSERT_EQ(xf_get_ptr(&s, 3, nullptr, &after), 0);
  EXPECT_EQ(static_cast<uint8_t*>(before) - static_cast<uint8_t*>(after), 24);
  EXPECT_EQ(s.hdrs[0].type, 1);
  EXPECT_EQ(s.hdrs[1].type, 2);
  EXPECT_EQ(s.hdrs[2].type, 3);
  EXPECT_EQ(0, memcmp(after, c.data(), 16));
  // Removing the first field closes the gap in the header array, so type 2 moves to index 0.
  ASSERT_EQ(xf_remove(&s, 1), 0);
  EXPECT_EQ(s.hdrs[0].type, 2);
  EXPECT_EQ(xf_remove(&s, 1), ORV_ENOENT);
  xf_release(&s);
}

TEST(XfieldsTest, DamagedBlobsAreRefusedAndLeaveTheSetEmpty) {
  // Each blob breaks one rule. Three headers need 4 + 3 * 4 = 16 bytes where the blob has 8. A
  // value of 9 bytes pads to 16 where the used total says 8. Two values of 8 and 1 bytes pad to
  // 16, again over a total of 8.
  struct Row {
    const char* what;
    std::vector<uint8_t> blob;
    int want;
  } rows[] = {
      {"shorter than 4", {1, 0, 8}, ORV_ENOSPC},
      {"count beyond length", {3, 0, 8, 0, 1, 0, 8, 0}, ORV_EINVAL},
      {"sizes beyond used", {1, 0, 8, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ORV_EINVAL},
      {"two headers, used for one",
       {2, 0, 8, 0, 1, 0, 8, 0, 2, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       ORV_EINVAL},
  };
  for (const Row& r : rows) {
    xfields s;
    EXPECT_EQ(xf_init_from_blob(&s, r.blob.data(), static_cast<uint32_t>(r.blob.size())), r.want)
        << r.what;
    // A refused blob must leave no count and no header array behind, which is also why the loop
    // has no xf_release.
    EXPECT_EQ(s.count, 0) << r.what;
    EXPECT_EQ(s.hdrs, nullptr) << r.what;
  }
}

// ---- names ---------------------------------------------------------------------------------

uint32_t hash_of(const std::string& s, int* err = nullptr) {
  uint32_t h = 0;
  int e =
      name_hash(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), &h);
  if (err) *err = e;
  return e ? 0xffffffffu : h;
}

// Expects the comparison itself to succeed, so a name that is refused fails the test instead of
// passing as merely different.
bool same(const std::string& a, const std::string& b) {
  bool eq = false;
  EXPECT_EQ(normalizeCaseFoldAndCompare(
                reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size()),
                reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()), &eq),
            0);
  return eq;
}

TEST(NamesTest, FoldingAndNormalisationMakeNamesAlike) {
  struct Row {
    std::string a, b;
  } rows[] = {
      {"Readme", "README"},
      {"caf\xc3\xa9", "cafe\xcc\x81"},  // U+00E9 and e + U+0301
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},                                   // U+00DF folds to ss
      {"\xef\xac\x81le", "file"},                    // U+FB01 ligature
      {"\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1"},  // Hangul syllable and its jamo
      {"a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81"},    // combining marks in either order
  };
  // Hash and comparison are checked together because they must agree: names that compare equal but
  // hash apart would get different keys on a hashed volume.
  for (const Row& r : rows) {
    EXPECT_EQ(hash_of(r.a), hash_of(r.b)) << r.a;
    EXPECT_TRUE(same(r.a, r.b)) << r.a;
  }
  EXPECT_FALSE(same("abc", "abd"));
  // A name that is a prefix of the other is not equal to it.
  EXPECT_FALSE(same("abc", "abcd"));
  EXPECT_LE(hash_of("Readme"), VELK_NAME_HASH_MASK);
}

TEST(NamesTest, NamesThatMayNotBeStored) {
  // With the base letter, 33 marks make a run of 34 code points, which is refused; the 31 marks
  // below make 32, which is accepted. The name with 32 marks is not covered, so the table does not
  // pin the exact limit.
  std::string marks = "a";
  for (int i = 0; i < 33; i++) marks += "\xcc\x81";
  std::string marks32 = "a";
  for (int i = 0; i < 31; i++) marks32 += "\xcc\x81";
  // The first name is built with an explicit length, since a plain literal would end at its
  // embedded NUL and be tested as "a".
  struct Row {
    std::string name;
    int want;
  } rows[] = {
      {std::string("a\0b", 3), ORV_EINVAL},
      {"a/b", ORV_EINVAL},
      {"\xc0\x80", ORV_EINVAL},          // overlong NUL
      {"\xed\xa0\x80", ORV_EINVAL},      // surrogate
      {"\xcd\xb8", ORV_EINVAL},          // U+0378 unassigned
      {"\xf4\x90\x80\x80", ORV_EINVAL},  // above U+10FFFF
      {"\xe2\x82", ORV_EINVAL},          // cut off
      {"\xf3\xb0\x80\x80", 0},           // U+F0000 private use: kept
      {"\xf3\xbf\xbf\xbe", ORV_EINVAL},  // U+FFFFE noncharacter
      {marks, ORV_EINVAL},
      {marks32, 0},
  };
  for (const Row& r : rows) {
    int err = 0;
    hash_of(r.name, &err);
    EXPECT_EQ(err, r.want) << r.name.size();
  }
  uint32_t stored = 0;
  // A length argument of 0 means that the name runs to its NUL. The stored length counts that NUL,
  // so 765 bytes give 766, the largest accepted, and 766 bytes are too many.
  EXPECT_EQ(name_stored_len(std::string(765, 'x').c_str(), 0, &stored), 0);
  EXPECT_EQ(stored, 766u);
  EXPECT_EQ(name_stored_len(std::string(766, 'x').c_str(), 0, &stored), ORV_E2BIG);
  EXPECT_EQ(name_stored_len("", 0, &stored), ORV_EINVAL);
}

TEST(NamesTest, CharacterCounts) {
  int err = 0;
  std::string astral;
  // This code point lies above U+FFFF, so it takes 4 bytes in UTF-8 and two units in UTF-16. Flag
  // 1 counts the units, 128 * 2 = 256, and flag 0 counts the code points, 128.
  for (int i = 0; i < 128; i++) astral += "\xf0\x9f\x98\x80";
  EXPECT_EQ(name_char_count(astral.c_str(), 0, 1, &err), 256u);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(name_char_count(astral.c_str(), 0, 0, &err), 128u);
  // The byte 0xff cannot occur in UTF-8. The count is then 0, which an empty name could give too,
  // so callers have to look at the error.
  EXPECT_EQ(name_char_count("\xff\xfe", 2, 0, &err), 0u);
  EXPECT_EQ(err, 92);
  EXPECT_EQ(name_char_count("a\xe2\x80\x8f", 0, 2, &err), 0u);  // U+200F refused with flag 2
  EXPECT_EQ(err, 1);
}

TEST(NamesTest, Crc32cOfAKnownVector) {
  crc32c_init();
  // The Castagnoli check value of "123456789" (with the usual inversions around the raw step).
  EXPECT_EQ(~crc32c_update(0xFFFFFFFFu, "123456789", 9), 0xE3069283u);
}

// ---- records -------------------------------------------------------------------------------

TEST(RecordsTest, InodeAndDirRecordSizes) {
  FakeVolume plain(false), hashed(true);
  auto* i = static_cast<jobj_inode*>(jobj_alloc(J_INODE, JK_NEW, 20, 0));
  // Without extended fields the value is just the 92-byte fixed part, and the decoder has to
  // accept a value that ends there.
  EXPECT_EQ(jobj_val_size(i), 92u);
  uint8_t key[J_KEY_BUF], val[J_VAL_BUF];
  uint32_t klen = sizeof key, vlen = 0;
  ASSERT_EQ(jobj_to_key_val(&plain.v, i, key, &klen, val, sizeof val, &vlen), 0);
  jobj* back = key_val_to_jobj(&plain.v, key, klen, val, vlen);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(static_cast<jobj_inode*>(back)->xf.count, 0);
  jobj_free(back);
  jobj_free(i);

  jobj* d = named(J_DIR_RECORD, 2, "a");
  // A plain key is 8 bytes of header, 2 of name length and the 2 bytes of "a" with its NUL. On a
  // hashed volume the middle part grows to 4 bytes, giving 14.
  EXPECT_EQ(key_of(&plain.v, d).size(), 12u);
  EXPECT_EQ(key_of(&hashed.v, d).size(), 14u);
  EXPECT_EQ(jobj_val_size(d), 18u);
  jobj_free(d);
}

TEST(RecordsTest, KeyOrder) {
  FakeVolume vol(false);
  std::vector<jobj*> in = {jobj_alloc(J_INODE, JK_NEW, 5, 0), named(J_XATTR, 5, "b"),
                           named(J_XATTR, 5, "a"), named(J_DIR_RECORD, 5, "z"),
                           jobj_alloc(J_INODE, JK_NEW, 6, 0)};
  std::vector<std::vector<uint8_t>> k;
  for (jobj* j : in) k.push_back(key_of(&vol.v, j));
  auto cmp = [&](size_t a, size_t b) {
    int r = 0;
    EXPECT_EQ(fs_key_cmp(&vol.v, k[a].data(), static_cast<uint32_t>(k[a].size()), k[b].data(),
                         static_cast<uint32_t>(k[b].size()), &r),
              0);
    return r;
  };
  // Indexes into the list above in the expected order: inode 5, attribute "a", attribute "b",
  // directory record "z", inode 6. The object id decides first, then the record type, then the
  // name, so everything belonging to object 5 stays together. Only neighbours are compared.
  const size_t order[] = {0, 2, 1, 3, 4};
  for (size_t i = 0; i + 1 < 5; i++) EXPECT_LT(cmp(order[i], order[i + 1]), 0) << i;
  for (jobj* j : in) jobj_free(j);

  // File extents: the all-ones address sorts first.
  std::vector<std::vector<uint8_t>> fk;
  for (uint64_t off : {~0ull, 0ull, 4096ull}) {
    // The record lives on the stack, so its type and length are set by hand and there is nothing
    // to free.
    jobj_file_extent f{};
    f.type = J_FILE_EXTENT;
    f.len = sizeof f;
    f.obj_id = 9;
    f.logical_addr = off;
    fk.push_back(key_of(&vol.v, &f));
  }
  int r = 0;
  ASSERT_EQ(fs_key_cmp(&vol.v, fk[0].data(), 16, fk[1].data(), 16, &r), 0);
  EXPECT_LT(r, 0);
  ASSERT_EQ(fs_key_cmp(&vol.v, fk[1].data(), 16, fk[2].data(), 16, &r), 0);
  EXPECT_LT(r, 0);

  // Type 12 keys, short keys and names longer than the key are refused.
  uint64_t bad = jkey_hdr(5, 12), good = jkey_hdr(5, J_INODE);
  EXPECT_EQ(fs_key_cmp(&vol.v, &bad, 8, &good, 8, &r), ORV_EINVAL);
  EXPECT_EQ(fs_key_cmp(&vol.v, &good, 7, &good, 8, &r), ORV_EINVAL);
  uint8_t longname[12] = {};
  uint64_t h = jkey_hdr(5, J_XATTR);
  memcpy(longname, &h, 8);
  // The key claims a 200-byte name but has only 2 bytes after the length field; the comparator
  // must check the claim against the key length before it reads the name.
  longname[8] = 200;
  EXPECT_EQ(fs_key_cmp(&vol.v, longname, 12, &good, 8, &r), ORV_EINVAL);
}

TEST(RecordsTest, MergeHandsBackTheOldCount) {
  uint8_t stored[4] = {1, 0, 0, 0};
  jobj_dstream_id d{};
  d.type = J_DSTREAM_ID;
  d.kind = JK_REFCNT_UPD;
  d.len = sizeof d;
  d.obj_id = 7;
  // The count field is unsigned, so -1 is held as 0xffffffff, and adding it to the stored 1 wraps
  // to 0.
  d.refcnt = static_cast<uint32_t>(-1);
  uint8_t delta[4];
  // The delta is copied out because the merge overwrites d.refcnt with the count from before the
  // change, here 1.
  memcpy(delta, &d.refcnt, 4);
  uint64_t key = jkey_hdr(7, J_DSTREAM_ID);
  jobj_refcnt_merge(&d, &key, &key, 8, stored, delta, 4);
  uint32_t now;
  memcpy(&now, stored, 4);
  EXPECT_EQ(now, 0u);
  EXPECT_EQ(d.refcnt, 1u);
}

TEST(RecordsTest, BadRecordsAreRefused) {
  FakeVolume vol(false);
  jobj_file_extent f{};
  f.type = J_FILE_EXTENT;
  f.kind = JK_NEW;
  f.len = sizeof f;
  f.obj_id = 9;
  // This length needs 57 bits. Encoding must refuse it instead of storing a value with its top bit
  // cut off.
  f.length = 1ull << 56;
  uint8_t key[J_KEY_BUF], val[64];
  uint32_t klen = sizeof key, vlen = 0;
  EXPECT_EQ(jobj_to_key_val(&vol.v, &f, key, &klen, val, sizeof val, &vlen), ORV_EINVAL);

  // Damaged values of every kind decode to nothing (callers answer 92), never a crash.
  struct Row {
    uint8_t type;
    uint32_t key_len;
    uint32_t val_len;
  } rows[] = {
      {J_INODE, 8, 91},        {J_DIR_RECORD, 12, 17}, {J_XATTR, 12, 3},
      {J_SIBLING_LINK, 16, 9}, {J_DSTREAM_ID, 8, 3},   {J_CRYPTO_STATE, 8, 23},
      {J_FILE_EXTENT, 16, 23}, {J_DIR_SIZE, 8, 31},    {J_SNAP_METADATA, 8, 49},
      {J_PHYS_EXTENT, 8, 19},  {J_SNAP_NAME, 12, 7},   {13, 8, 8},
  };
  for (const Row& r : rows) {
    uint8_t k[32] = {}, v[128] = {};
    uint64_t h = jkey_hdr(9, r.type);
    memcpy(k, &h, 8);
    // For keys that carry a name this spells a valid "a" of length 2, the NUL coming from the
    // zeroed array, so it is the short value that gets the record refused.
    k[8] = 2;
    k[10] = 'a';
    EXPECT_EQ(key_val_to_jobj(&vol.v, k, r.key_len, v, r.val_len), nullptr) << int(r.type);
  }
  // An inode whose extended-field blob is damaged is still returned, without fields.
  uint8_t k[8], v[100] = {};
  uint64_t h = jkey_hdr(9, J_INODE);
  memcpy(k, &h, 8);
  // The value is 92 fixed bytes plus a blob of 8, while five headers would need 4 + 5 * 4 = 24
  // bytes.
  v[92] = 5;  // count 5 in a blob of 8 bytes
  jobj* j = key_val_to_jobj(&vol.v, k, 8, v, sizeof v);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(static_cast<jobj_inode*>(j)->xf.count, 0);
  jobj_free(j);
}

TEST(RecordsTest, PrinterForms) {
  char buf[256];
  // Three bytes cannot hold the 8-byte key header, so the printer gives a fixed marker and decodes
  // nothing.
  jobj_print(buf, sizeof buf, "abc", 3, nullptr, 0, false);
  EXPECT_STREQ(buf, "<BAD-KEY-LEN>");
  FakeVolume vol(false);
  jobj* d = named(J_DIR_RECORD, 2, "name");
  auto k = key_of(&vol.v, d);
  uint8_t v[18] = {};
  // Low byte of the little-endian file id, printed below as 16. The 5 before the name is its
  // length with the NUL.
  v[0] = 16;
  jobj_print(buf, sizeof buf, k.data(), static_cast<uint32_t>(k.size()), v, 18, true);
  EXPECT_STREQ(buf, "id:2 DirRecord New 5:name file-id: 16 date-added:0 flags:0x0");
  // With the last argument false the value is not decoded and a single dot stands in its place.
  jobj_print(buf, sizeof buf, k.data(), static_cast<uint32_t>(k.size()), v, 18, false);
  EXPECT_STREQ(buf, "id:2 DirRecord New 5:name .");
  jobj_free(d);
  uint64_t h = jkey_hdr(3, 13);
  jobj_print(buf, sizeof buf, &h, 8, v, 8, true);
  EXPECT_STREQ(buf, "id:3 type:13 New ---UNKNOWN---");
}

TEST(RecordsTest, DamagedVolumeSuperblockBytesAreCorruption) {
  struct Row {
    const char* what;
    uint32_t size;
    uint32_t magic;
  } rows[] = {{"bad magic", 4096, 0x42534b57u}, {"short object", 512, VELK_MAGIC}};
  // Each row fails for one reason only: the first has the full size with a wrong magic, the second
  // the right magic with too small an object size.
  for (const Row& r : rows) {
    std::vector<uint8_t> buf(4096);
    auto* sb = reinterpret_cast<velk_sb*>(buf.data());
    sb->velk_magic = r.magic;
    velk_t v{};
    v.velk_obj.o_type = OBJ_TYPE_FS;
    v.velk_obj.o_size = r.size;
    v.velk_obj.o_buf = buf.data();
    EXPECT_EQ(velk_obj_open(&v.velk_obj, nullptr), ORV_EILSEQ) << r.what;
    // The open must fail before it sets up any locks, so the volume object needs no teardown.
    EXPECT_FALSE(v.locks_init) << r.what;
  }
}

// ---- crypto --------------------------------------------------------------------------------

TEST(CryptoTest, OsVersionPacking) {
  // The leading number goes into the top byte, the letter's ASCII code into the next and the
  // trailing number into the low 16 bits, so "12B345" becomes 0x0C420159. A zero or missing number
  // gives 1, an empty string 0, and a letter after the number is ignored.
  EXPECT_EQ(cp_os_version_parse("12B345", false), (12u << 24) | (0x42u << 16) | 345u);
  EXPECT_EQ(cp_os_version_parse("0A1", false), 1u);
  EXPECT_EQ(cp_os_version_parse("12B", false), 1u);
  EXPECT_EQ(cp_os_version_parse("12B0", false), 1u);
  EXPECT_EQ(cp_os_version_parse("", false), 0u);
  EXPECT_EQ(cp_os_version_parse("19A583b", false), (19u << 24) | (0x41u << 16) | 583u);
}

TEST(CryptoTest, CacheEvictsTheOldestUnreferencedAndAdmitsAboveTheLimitWhenAllAreReferenced) {
  FakeVolume vol(false);
  ASSERT_EQ(crypto_hash_create(&vol.v.crypto_hash), 0);
  for (uint64_t id = 1; id <= VELK_CRYPTO_CACHE_LIMIT; id++) {
    crypto_hash_entry* e = crypto_hash_entry_alloc();
    e->crypto_id = id;
    ASSERT_EQ(crypto_hash_insert(&vol.v, e), 0);
    // An insert leaves the caller holding one reference. All are dropped except that of id 5,
    // which may therefore not be evicted.
    if (id != 5) crypto_state_release(&vol.v, e);
  }
  EXPECT_EQ(vol.v.crypto_hash->count, VELK_CRYPTO_CACHE_LIMIT);
  crypto_hash_entry* extra = crypto_hash_entry_alloc();
  extra->crypto_id = 5000;
  ASSERT_EQ(crypto_hash_insert(&vol.v, extra), 0);
  EXPECT_EQ(vol.v.crypto_hash->count, VELK_CRYPTO_CACHE_LIMIT);
  // A count of -1 means that the id is not cached, while 0 means cached but unreferenced and so
  // open to eviction.
  EXPECT_EQ(crypto_hash_refcount(&vol.v, 1), -1);  // the oldest unreferenced went
  EXPECT_EQ(crypto_hash_refcount(&vol.v, 2), 0);
  EXPECT_EQ(crypto_hash_refcount(&vol.v, 5), 1);
  crypto_hash_entry* again = crypto_hash_entry_alloc();
  again->crypto_id = 5000;
  EXPECT_EQ(crypto_hash_insert(&vol.v, again), ORV_EEXIST);
  // A refused insert does not take the entry over, so it is still the caller's to free.
  crypto_hash_entry_free(again);
  // A getter takes a reference; its release puts the entry back on the unreferenced list.
  crypto_hash_entry* g = crypto_hash_get(&vol.v, 2);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(crypto_hash_refcount(&vol.v, 2), 1);
  crypto_state_release(&vol.v, g);
  crypto_state_release(&vol.v, extra);
  // The get raises id 5 to 2 and this release brings it back to 1. The next line drops the
  // reference held since the insert, so nothing is referenced when the cache is destroyed.
  crypto_state_release(&vol.v, crypto_hash_get(&vol.v, 5));
  crypto_state_release(&vol.v, crypto_hash_lookup(vol.v.crypto_hash, 5));
  crypto_hash_destroy(vol.v.crypto_hash);
}

TEST(CryptoTest, CacheFullOfReferencedEntriesAdmitsOneAbove) {
  FakeVolume vol(false);
  ASSERT_EQ(crypto_hash_create(&vol.v.crypto_hash), 0);
  std::vector<crypto_hash_entry*> held;
  // Every entry stays referenced, so the last insert finds nothing to evict. The limit is soft:
  // the cache grows by one instead of refusing the entry.
  for (uint64_t id = 1; id <= VELK_CRYPTO_CACHE_LIMIT + 1; id++) {
    crypto_hash_entry* e = crypto_hash_entry_alloc();
    e->crypto_id = id;
    ASSERT_EQ(crypto_hash_insert(&vol.v, e), 0);
    held.push_back(e);
  }
  EXPECT_EQ(vol.v.crypto_hash->count, VELK_CRYPTO_CACHE_LIMIT + 1);
  for (crypto_hash_entry* e : held) crypto_state_release(&vol.v, e);
  crypto_hash_destroy(vol.v.crypto_hash);
}

}  // namespace
