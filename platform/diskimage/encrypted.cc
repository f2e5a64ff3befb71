// Enciphered disk images (see encrypted.h and FORMAT.md).
#include "platform/diskimage/encrypted.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "platform/base/bytes.h"
#include "platform/base/errors.h"

using orv::be32;
using orv::be64;
using orv::put_be32;
using orv::put_be64;

namespace orv::diskimage {
namespace {

// The fixed header is big-endian: magic at 0, version 8, cipher 12, block size 16, a zero word 20,
// plain length 24, data offset 32, data length 40, key check 48, CRC 68, entry count 72. Entries
// follow, each with a 4-byte type, an 8-byte offset and an 8-byte size.
constexpr size_t kFixedHeaderBytes = 76;
constexpr size_t kEntryBytes = 20;
constexpr uint32_t kKdfPbkdf2Sha256 = 1;
constexpr uint32_t kWrapAes256Pad = 1;
// The padding takes 36 bytes up to 40, a multiple of 8, and the wrap adds 8 more.
constexpr size_t kWrappedBytes = 48;  // 36 key bytes wrapped with padding
constexpr size_t kSaltBytes = 32;
constexpr size_t kPassCheckBytes = 16;
// Blocks deciphered per raw read.
constexpr size_t kBlocksPerPiece = 256;
// These texts go into the check values without their terminating zero. Changing a letter would
// make existing images fail to unlock.
constexpr char kKeyCheckText[] = "key check";
constexpr char kPassCheckText[] = "passphrase check";

// Works for units that are not powers of two, too: round_up(1000, 512) is 1511 / 512 * 512 = 1024.
// The caller must keep v + unit - 1 from wrapping, which Open does by bounding the plain length
// first.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Covers the header and the entry table but steps over bytes 68 to 71, where the result itself is
// stored. table_end must be at least 72.
uint32_t header_crc(const uint8_t* h, size_t table_end) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, h, 68);
  c = crc32(c, h + 72, uInt(table_end - 72));
  return uint32_t(c);
}

// An HMAC under the second key over the first key and a fixed text, so a change in either key
// changes the value. The message holds the cipher key and is wiped.
void key_check_value(const ImageKeys& k, uint8_t out[20]) {
  uint8_t msg[16 + sizeof kKeyCheckText - 1];
  memcpy(msg, k.cipher_key, 16);
  memcpy(msg + 16, kKeyCheckText, sizeof kKeyCheckText - 1);
  unsigned len = 20;
  HMAC(EVP_sha1(), k.hmac_key, 20, msg, sizeof msg, out, &len);
  OPENSSL_cleanse(msg, sizeof msg);
}

// The key-encryption key of a passphrase and the area's check value.
bool derive_kek(const std::string& pass, const uint8_t* salt, uint32_t iterations, uint8_t kek[32],
                uint8_t check[kPassCheckBytes]) {
  // The check value is an HMAC under the derived key, cut to 16 bytes, so a wrong passphrase shows
  // up without unwrapping anything. kek may be filled even when a later step fails, so callers
  // wipe it on either result.
  if (PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), salt, int(kSaltBytes), int(iterations),
                        EVP_sha256(), 32, kek) != 1)
    return false;
  uint8_t mac[32];
  unsigned len = sizeof mac;
  if (!HMAC(EVP_sha256(), kek, 32, reinterpret_cast<const uint8_t*>(kPassCheckText),
            sizeof kPassCheckText - 1, mac, &len))
    return false;
  memcpy(check, mac, kPassCheckBytes);
  return true;
}

// AES-256 key wrap with padding; `encrypt` wraps 36 bytes into 48, else unwraps 48 into 36.
bool key_wrap(bool encrypt, const uint8_t kek[32], const uint8_t* in, size_t in_len, uint8_t* out,
              size_t out_len) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // OpenSSL refuses wrap ciphers in the EVP interface unless this flag is set before the cipher is
  // initialised.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, m = 0;
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_wrap_pad(), nullptr, kek, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, out, &n, in, int(in_len)) == 1 &&
      EVP_CipherFinal_ex(ctx, out + n, &m) == 1 && size_t(n + m) == out_len;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The IV is the first 16 of the 20 bytes of an HMAC over the big-endian block number. Each block
// can thus be deciphered alone, but only under the number it was enciphered with.
bool block_iv(const uint8_t hmac_key[20], uint64_t block, uint8_t iv[16]) {
  uint8_t num[8], mac[20];
  put_be64(num, block);
  unsigned len = sizeof mac;
  if (!HMAC(EVP_sha1(), hmac_key, 20, num, sizeof num, mac, &len)) return false;
  memcpy(iv, mac, 16);
  return true;
}

// AES-128-CBC over whole blocks, in place.
bool cipher_blocks(EVP_CIPHER_CTX* ctx, bool encrypt, const ImageKeys& k, uint64_t first_block,
                   uint8_t* data, size_t blocks, uint32_t block_size) {
  // CBC starts afresh in each block. Padding is off because it would turn a block of 512 bytes
  // into 528. On failure the blocks before the bad one have already been changed in place, so the
  // buffer is no longer usable.
  for (size_t i = 0; i < blocks; i++) {
    uint8_t iv[16];
    uint8_t* p = data + i * block_size;
    int n = 0, m = 0;
    if (!block_iv(k.hmac_key, first_block + i, iv) ||
        EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.cipher_key, iv, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, p, &n, p, int(block_size)) != 1 ||
        EVP_CipherFinal_ex(ctx, p + n, &m) != 1 || size_t(n + m) != block_size)
      return false;
  }
  return true;
}

// ctx is null when the allocation fails, so users test it first; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Goes on after short writes and interrupted calls. On an error, part of the data may already be
// in the file.
int write_all(int fd, const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return orv_errno();
    }
    p += n;
    len -= size_t(n);
  }
  return ORV_OK;
}

}  // namespace

// The length test comes first and keeps both reads within the buffer. Another version number
// counts as not being this kind of image.
bool IsEncryptedImage(const uint8_t* first, size_t n) {
  return n >= 12 && memcmp(first, kEncryptedMagic, 8) == 0 && be32(first + 8) == kEncryptedVersion;
}

// OPENSSL_cleanse is used because a plain memset of memory about to be released may be optimised
// away.
EncryptedLayer::~EncryptedLayer() { OPENSSL_cleanse(&keys_, sizeof keys_); }

// Checks the whole layout and the key areas but deciphers nothing; one of the unlock methods must
// succeed before Read or Write. A foreign magic or version gives ORV_EFTYPE, a broken layout
// ORV_EILSEQ, and *out stays empty on failure.
int EncryptedLayer::Open(RawRead read, uint64_t file_size, std::unique_ptr<EncryptedLayer>* out) {
  out->reset();
  if (file_size < kFixedHeaderBytes) return ORV_EILSEQ;
  uint8_t fixed[kFixedHeaderBytes];
  int rc = read(fixed, sizeof fixed, 0);
  if (rc != ORV_OK) return rc;
  if (!IsEncryptedImage(fixed, sizeof fixed)) return ORV_EFTYPE;
  uint32_t n = be32(fixed + 72);
  // Bounded before it sizes the buffer below. Two entries give a table end of 76 + 2 * 20 = 116.
  if (n == 0 || n > kMaxEncryptedEntries) return ORV_EILSEQ;
  const size_t table_end = kFixedHeaderBytes + kEntryBytes * n;
  if (table_end > file_size) return ORV_EILSEQ;
  std::vector<uint8_t> h(table_end);
  if ((rc = read(h.data(), h.size(), 0)) != ORV_OK) return rc;
  if (header_crc(h.data(), table_end) != be32(h.data() + 68)) return ORV_EILSEQ;
  auto layer = std::unique_ptr<EncryptedLayer>(new EncryptedLayer());
  EncryptedLayer& l = *layer;
  l.block_size_ = be32(h.data() + 16);
  l.plain_length_ = be64(h.data() + 24);
  l.data_offset_ = be64(h.data() + 32);
  l.data_length_ = be64(h.data() + 40);
  memcpy(l.key_check_, h.data() + 48, 20);
  if (be32(h.data() + 12) != kCipherAes128CbcHmacSha1Iv || be32(h.data() + 20) != 0 ||
      (l.block_size_ != 512 && l.block_size_ != 4096))
    return ORV_EILSEQ;
  // The bound on the plain length has to precede round_up, whose addition could otherwise wrap. A
  // plain length of 1000 with blocks of 512 demands a data length of exactly 1024.
  if (l.data_offset_ < table_end || l.data_offset_ % 512 != 0 ||
      l.data_offset_ > kMaxEncryptedHeaderBytes || l.plain_length_ == 0 ||
      l.plain_length_ > UINT64_MAX / 2 ||
      l.data_length_ != round_up(l.plain_length_, l.block_size_))
    return ORV_EILSEQ;
  // Truncated data is refused here, not at the first read that meets it.
  if (l.data_offset_ > file_size || l.data_length_ > file_size - l.data_offset_) return ORV_EILSEQ;
  // A passphrase may be tried against every area: their rounds together are bounded.
  uint64_t total_iterations = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* e = h.data() + kFixedHeaderBytes + kEntryBytes * i;
    uint32_t type = be32(e);
    uint64_t off = be64(e + 4), size = be64(e + 12);
    // Areas must lie between the entry table and the data. Subtracting from the larger value
    // avoids the overflow that off + size could have.
    if (off < table_end || off > l.data_offset_ || size > l.data_offset_ - off) return ORV_EILSEQ;
    if (type == kEntrySignature) {
      if (size > kMaxSignatureBytes) return ORV_EILSEQ;
      continue;
    }
    if (type != kEntryKeyArea) continue;  // areas of other kinds are not ours to read
    if (size != kKeyAreaBytes) return ORV_EILSEQ;
    std::vector<uint8_t> area(kKeyAreaBytes);
    if ((rc = read(area.data(), area.size(), off)) != ORV_OK) return rc;
    // A key area holds the derivation kind at 0, iterations 4, salt 8, check value 40, wrap kind
    // 56, wrapped length 60, the wrapped keys from 64 and a CRC of the first 124 bytes at 124.
    const uint8_t* a = area.data();
    uint32_t iterations = be32(a + 4);
    if (uint32_t(crc32(0L, a, 124)) != be32(a + 124) || be32(a) != kKdfPbkdf2Sha256 ||
        iterations < kMinKdfIterations || iterations > kMaxKdfIterations ||
        be32(a + 56) != kWrapAes256Pad || be32(a + 60) != kWrappedBytes)
      return ORV_EILSEQ;
    total_iterations += iterations;
    // The sum has the same limit as a single area, so two areas that each use more than half of it
    // are refused.
    if (total_iterations > kMaxKdfIterations) return ORV_EILSEQ;
    l.key_areas_.push_back(std::move(area));
  }
  if (l.key_areas_.empty()) return ORV_EILSEQ;
  // Moved only now, as the loop above still reads the areas through it.
  l.read_ = std::move(read);
  *out = std::move(layer);
  return ORV_OK;
}

// Tries the key areas in file order and stops at the first whose check value matches. ORV_EAUTH
// means that none matched, ORV_EILSEQ that the passphrase fitted but its area did not yield the
// image's keys.
int EncryptedLayer::UnlockWithPassphrase(const std::string& passphrase) {
  for (const auto& area : key_areas_) {
    const uint8_t* a = area.data();
    uint8_t kek[32], check[kPassCheckBytes];
    if (!derive_kek(passphrase, a + 8, be32(a + 4), kek, check)) {
      OPENSSL_cleanse(kek, sizeof kek);
      return ORV_ENOMEM;
    }
    if (CRYPTO_memcmp(check, a + 40, kPassCheckBytes) != 0) {
      OPENSSL_cleanse(kek, sizeof kek);
      continue;
    }
    // The passphrase is right: what follows can only fail on a damaged area.
    uint8_t plain[kWrappedBytes];
    bool ok = key_wrap(false, kek, a + 64, kWrappedBytes, plain, 36);
    OPENSSL_cleanse(kek, sizeof kek);
    if (!ok) {
      OPENSSL_cleanse(plain, sizeof plain);
      return ORV_EILSEQ;
    }
    ImageKeys k;
    memcpy(k.cipher_key, plain, 16);
    memcpy(k.hmac_key, plain + 16, 20);
    OPENSSL_cleanse(plain, sizeof plain);
    int rc = UnlockWithKeys(k);
    OPENSSL_cleanse(&k, sizeof k);
    // The passphrase has already matched, so keys that fail the header's check mean damage and not
    // a wrong passphrase.
    return rc == ORV_OK ? ORV_OK : ORV_EILSEQ;
  }
  return ORV_EAUTH;
}

int EncryptedLayer::UnlockWithKeys(const ImageKeys& keys) {
  uint8_t check[20];
  key_check_value(keys, check);
  if (CRYPTO_memcmp(check, key_check_, 20) != 0) return ORV_EAUTH;
  // Stored only after the check, so a failed attempt leaves a layer that was already unlocked as
  // it was.
  keys_ = keys;
  unlocked_ = true;
  return ORV_OK;
}

// Makes its own cipher context for each call and does not test unlocked_; Read and Write do that
// before they come here.
int EncryptedLayer::DecipherBlocks(uint64_t first_block, uint8_t* data, size_t blocks) const {
  CipherCtx c;
  if (!c.ctx) return ORV_ENOMEM;
  return cipher_blocks(c.ctx, false, keys_, first_block, data, blocks, block_size_) ? ORV_OK
                                                                                    : ORV_EIO;
}

int EncryptedLayer::Read(void* buf, size_t len, uint64_t off) const {
  // Limits are those of the plain length, so the filler behind the last plain byte is never
  // returned. A length of zero at the very end is allowed.
  if (!unlocked_ || off > plain_length_ || len > plain_length_ - off) return ORV_EILSEQ;
  uint8_t* out = static_cast<uint8_t*>(buf);
  std::vector<uint8_t> piece;
  // Declared after piece and so destroyed before it, which lets the deciphered bytes be wiped on
  // each way out.
  struct Wipe {
    std::vector<uint8_t>& v;
    ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
  } wipe{piece};
  while (len > 0) {
    uint64_t block = off / block_size_;
    size_t skip = size_t(off % block_size_);
    // Counts the blocks that the range touches. With blocks of 512, 100 bytes at offset 1000 give
    // block 1, skip 488 and (488 + 100 + 511) / 512 = 2 blocks. After the first piece off is on a
    // block boundary and skip is 0.
    size_t blocks = std::min<size_t>(kBlocksPerPiece, (skip + len + block_size_ - 1) / block_size_);
    piece.resize(blocks * block_size_);
    int rc = read_(piece.data(), piece.size(), data_offset_ + block * block_size_);
    if (rc != ORV_OK) return rc;
    if ((rc = DecipherBlocks(block, piece.data(), blocks)) != ORV_OK) return rc;
    size_t n = std::min(len, piece.size() - skip);
    memcpy(out, piece.data() + skip, n);
    out += n;
    off += n;
    len -= n;
  }
  return ORV_OK;
}

// Writes within the plain length only and cannot make the image longer. Pieces go out one by one,
// so after an error the earlier ones stay written.
int EncryptedLayer::Write(const void* buf, size_t len, uint64_t off, const RawWrite& write) const {
  if (!unlocked_ || off > plain_length_ || len > plain_length_ - off) return ORV_EILSEQ;
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  CipherCtx c;
  if (!c.ctx) return ORV_ENOMEM;
  std::vector<uint8_t> piece;
  struct Wipe {
    std::vector<uint8_t>& v;
    ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
  } wipe{piece};
  while (len > 0) {
    const uint64_t block = off / block_size_;
    const size_t skip = size_t(off % block_size_);
    const size_t blocks =
        std::min<size_t>(kBlocksPerPiece, (skip + len + block_size_ - 1) / block_size_);
    piece.resize(blocks * block_size_);
    const size_t n = std::min(len, piece.size() - skip);
    const uint64_t at = data_offset_ + block * block_size_;
    // Blocks are enciphered whole, so when the range does not fill the piece its old content is
    // read and deciphered first, or the neighbouring bytes would be lost. With blocks of 512, 512
    // bytes at offset 0 need no read, but 700 bytes fill only part of 1024 and do.
    if (skip != 0 || n != piece.size()) {
      int rc = read_(piece.data(), piece.size(), at);
      if (rc == ORV_OK) rc = DecipherBlocks(block, piece.data(), blocks);
      if (rc != ORV_OK) return rc;
    }
    memcpy(piece.data() + skip, in, n);
    // Enciphers in place: from here on piece holds what goes to the file and no longer the plain
    // bytes.
    if (!cipher_blocks(c.ctx, true, keys_, block, piece.data(), blocks, block_size_))
      return ORV_EIO;
    if (int rc = write(piece.data(), piece.size(), at); rc != ORV_OK) return rc;
    in += n;
    off += n;
    len -= n;
  }
  return ORV_OK;
}

// Builds the header and key area in memory, then enciphers the input piece by piece into a
// temporary file. Keys come from the options if given, otherwise they are random.
int EncryptImageFile(const std::string& in_path, const std::string& out_path,
                     const EncryptOptions& o) {
  if (o.passphrase.empty() || (o.block_size != 512 && o.block_size != 4096) ||
      o.iterations < kMinKdfIterations || o.iterations > kMaxKdfIterations ||
      o.signature.size() > kMaxSignatureBytes)
    return ORV_EINVAL;
  int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return orv_errno();
  struct stat st;
  if (fstat(in, &st) != 0 || st.st_size <= 0) {
    int rc = st.st_size <= 0 ? ORV_EINVAL : orv_errno();
    close(in);
    return rc;
  }
  const uint64_t plain = uint64_t(st.st_size);
  ImageKeys keys;
  if (o.keys)
    keys = *o.keys;
  else if (RAND_bytes(keys.cipher_key, 16) != 1 || RAND_bytes(keys.hmac_key, 20) != 1) {
    close(in);
    return ORV_EIO;
  }
  // Header, the key area, the signature area; data from the next 4 KiB.
  const uint32_t n = o.signature.empty() ? 1 : 2;
  const uint64_t table_end = kFixedHeaderBytes + kEntryBytes * n;
  const uint64_t area_off = table_end;
  const uint64_t sig_off = area_off + kKeyAreaBytes;
  // A multiple of 4096 meets Open's demand for a multiple of 512 and suits both block sizes.
  const uint64_t data_off = round_up(sig_off + o.signature.size(), 4096);
  // Starts zeroed, so fields not set below are zero, among them the word at 20 that Open requires
  // to be zero.
  std::vector<uint8_t> head(data_off, 0);
  uint8_t* h = head.data();
  memcpy(h, kEncryptedMagic, 8);
  put_be32(h + 8, kEncryptedVersion);
  put_be32(h + 12, kCipherAes128CbcHmacSha1Iv);
  put_be32(h + 16, o.block_size);
  put_be64(h + 24, plain);
  put_be64(h + 32, data_off);
  put_be64(h + 40, round_up(plain, o.block_size));
  key_check_value(keys, h + 48);
  put_be32(h + 72, n);
  put_be32(h + 76, kEntryKeyArea);
  put_be64(h + 80, area_off);
  put_be64(h + 88, kKeyAreaBytes);
  if (n == 2) {
    put_be32(h + 96, kEntrySignature);
    put_be64(h + 100, sig_off);
    put_be64(h + 108, o.signature.size());
    memcpy(h + sig_off, o.signature.data(), o.signature.size());
  }
  // Has to follow the header fields and entries it covers. The key area filled in next is outside
  // its range and has its own CRC.
  put_be32(h + 68, header_crc(h, table_end));
  uint8_t* a = h + area_off;
  put_be32(a, kKdfPbkdf2Sha256);
  put_be32(a + 4, o.iterations);
  uint8_t kek[32], plain_keys[36];
  memcpy(plain_keys, keys.cipher_key, 16);
  memcpy(plain_keys + 16, keys.hmac_key, 20);
  // The salt must exist before the derivation reads it; derive_kek then puts the check value
  // straight into the area at 40.
  bool ok = RAND_bytes(a + 8, int(kSaltBytes)) == 1 &&
            derive_kek(o.passphrase, a + 8, o.iterations, kek, a + 40);
  put_be32(a + 56, kWrapAes256Pad);
  put_be32(a + 60, kWrappedBytes);
  ok = ok && key_wrap(true, kek, plain_keys, sizeof plain_keys, a + 64, kWrappedBytes);
  OPENSSL_cleanse(kek, sizeof kek);
  OPENSSL_cleanse(plain_keys, sizeof plain_keys);
  // Last for the area, since it covers the salt, the check value and the wrapped keys.
  put_be32(a + 124, uint32_t(crc32(0L, a, 124)));
  if (!ok) {
    close(in);
    OPENSSL_cleanse(&keys, sizeof keys);
    return ORV_EIO;
  }
  // The output appears whole: a temporary name beside it, renamed on success.
  std::string dir = ".", base = out_path;
  // The temporary file goes in the output's directory so that the rename stays within one file
  // system. "a/b.img" gives "a/.b.img.XXXXXX" and "/b.img" gives "/.b.img.XXXXXX".
  if (size_t slash = out_path.rfind('/'); slash != std::string::npos) {
    dir = out_path.substr(0, slash == 0 ? 1 : slash);
    base = out_path.substr(slash + 1);
  }
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    int rc = orv_errno();
    close(in);
    OPENSSL_cleanse(&keys, sizeof keys);
    return rc;
  }
  // mkostemp creates the file readable by its owner alone, so the mode is widened here.
  int rc = fchmod(out, 0644) == 0 ? write_all(out, head.data(), head.size()) : orv_errno();
  CipherCtx c;
  std::vector<uint8_t> piece(kBlocksPerPiece * size_t(o.block_size));
  uint64_t block = 0;
  for (uint64_t done = 0; rc == ORV_OK && done < plain;) {
    size_t want = size_t(std::min<uint64_t>(piece.size(), plain - done));
    size_t got = 0;
    while (got < want) {
      ssize_t r = pread(in, piece.data() + got, want - got, off_t(done + got));
      if (r < 0 && errno == EINTR) continue;
      // A read of zero bytes is the end of the file, met before the size taken at the start was
      // reached.
      if (r <= 0) {
        rc = r < 0 ? orv_errno() : ORV_EIO;  // the input shrank while it was read
        break;
      }
      got += size_t(r);
    }
    if (rc != ORV_OK) break;
    size_t blocks = (want + o.block_size - 1) / o.block_size;
    // Fills the last block with zeros: 1000 plain bytes in blocks of 512 take 2 blocks and 24 zero
    // bytes. Earlier pieces are full, so nothing is added to them.
    memset(piece.data() + want, 0, blocks * o.block_size - want);
    if (!c.ctx || !cipher_blocks(c.ctx, true, keys, block, piece.data(), blocks, o.block_size))
      rc = ORV_EIO;
    else
      rc = write_all(out, piece.data(), blocks * o.block_size);
    // The block number runs on across pieces, because Read derives the same number from the offset
    // when it makes the IV.
    block += blocks;
    done += want;
  }
  OPENSSL_cleanse(&keys, sizeof keys);
  close(in);
  // The data is synced before the rename, so that the final name does not come to stand for
  // content not yet on disk. close runs even after an error, but its result does not replace an
  // earlier one.
  if (rc == ORV_OK && fsync(out) != 0) rc = orv_errno();
  if (close(out) != 0 && rc == ORV_OK) rc = orv_errno();
  if (rc == ORV_OK && rename(tmp.c_str(), out_path.c_str()) != 0) rc = orv_errno();
  // Any failure after the temporary file was made ends here, leaving whatever was at out_path
  // untouched.
  if (rc != ORV_OK) unlink(tmp.c_str());
  return rc;
}

}  // namespace orv::diskimage
