// Enciphered disk images (format: FORMAT.md in this folder, "Enciphered images").
//
// An enciphered image wraps the bytes of another image file (a disk image of this format, or
// plain sectors) in AES-128-CBC blocks whose IVs come from an HMAC-SHA1 of the block number.
// The two data keys are kept in the header wrapped under keys derived from passphrases
// (PBKDF2-HMAC-SHA256 with a stored salt and iteration count); a check value for each
// passphrase and one for the data keys refuse a wrong passphrase or wrong keys before any
// data is deciphered.
//
// EncryptedLayer::Open reads and checks the header and its key areas through `read` (a
// file of `file_size` bytes): anything damaged, out of bounds or truncated is ORV_EILSEQ,
// nothing is allocated from a claimed size before it is checked against the file, and the
// key areas' iteration counts together stay within kMaxKdfIterations (so that trying a
// passphrase on a hostile image is bounded work). Unlock
// takes a passphrase (ORV_EAUTH when no key area accepts it) or the data keys themselves
// (ORV_EAUTH when the check value differs). Read deciphers any byte range of the inner
// file; reads are thread-safe once unlocked. Keys are wiped when the layer goes.
//
// EncryptImageFile writes the enciphered form of a host file (the fixture builder and
// writer): through a temporary name beside the output, renamed into place on success.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv::diskimage {

constexpr char kEncryptedMagic[] = "encrcdsa";
constexpr uint32_t kEncryptedVersion = 2;
constexpr uint32_t kCipherAes128CbcHmacSha1Iv = 1;
constexpr uint32_t kEntryKeyArea = 1;
constexpr uint32_t kEntrySignature = 3;
constexpr uint32_t kMaxEncryptedEntries = 16;
constexpr uint64_t kMaxEncryptedHeaderBytes = 1u << 20;
constexpr uint64_t kMaxSignatureBytes = 4096;
constexpr size_t kKeyAreaBytes = 128;
constexpr uint32_t kMinKdfIterations = 1000;
constexpr uint32_t kMaxKdfIterations = 2000000;
constexpr uint32_t kDefaultKdfIterations = 200000;

struct ImageKeys {
  uint8_t cipher_key[16] = {};
  uint8_t hmac_key[20] = {};
};

// Whether the first bytes of a file are an enciphered image's ("encrcdsa", version 2).
bool IsEncryptedImage(const uint8_t* first, size_t n);

class EncryptedLayer {
 public:
  using RawRead = std::function<int(void* buf, size_t len, uint64_t off)>;
  static int Open(RawRead read, uint64_t file_size, std::unique_ptr<EncryptedLayer>* out);
  ~EncryptedLayer();

  int UnlockWithPassphrase(const std::string& passphrase);
  int UnlockWithKeys(const ImageKeys& keys);
  bool unlocked() const { return unlocked_; }

  uint64_t plain_length() const { return plain_length_; }
  uint32_t block_size() const { return block_size_; }
  // Deciphers [off, off + len) of the inner file: ORV_EILSEQ past its end or when the layer
  // is locked, or the read error.
  int Read(void* buf, size_t len, uint64_t off) const;
  // Enciphers [off, off + len) of the inner file into the blocks that hold it and hands them
  // to `write` (offsets in the file, like the layer's reads): a block the range covers only in
  // part is read and deciphered first, so that the rest of it keeps its bytes. ORV_EILSEQ
  // past the inner file's end or when the layer is locked, or the read or write error. The
  // inner file keeps its length.
  using RawWrite = std::function<int(const void* buf, size_t len, uint64_t off)>;
  int Write(const void* buf, size_t len, uint64_t off, const RawWrite& write) const;

 private:
  EncryptedLayer() = default;
  int DecipherBlocks(uint64_t first_block, uint8_t* data, size_t blocks) const;
  RawRead read_;
  uint32_t block_size_ = 0;
  uint64_t plain_length_ = 0, data_offset_ = 0, data_length_ = 0;
  uint8_t key_check_[20] = {};
  std::vector<std::vector<uint8_t>> key_areas_;
  ImageKeys keys_;
  bool unlocked_ = false;
};

struct EncryptOptions {
  std::string passphrase;           // the passphrase whose key area is written (not empty)
  const ImageKeys* keys = nullptr;  // the data keys; random when none
  uint32_t iterations = kDefaultKdfIterations;
  uint32_t block_size = 4096;      // 512 or 4096
  std::vector<uint8_t> signature;  // a signature area (type 3) when not empty
};

// Enciphers the host file `in_path` into `out_path`. ORV_OK, ORV_EINVAL for bad options,
// or the I/O error.
int EncryptImageFile(const std::string& in_path, const std::string& out_path,
                     const EncryptOptions& o);

}  // namespace orv::diskimage
