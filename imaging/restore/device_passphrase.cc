// The device image passphrase (see device_passphrase.h).
#include "imaging/restore/device_passphrase.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "imaging/restore/device_tools.h"
#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/media/device_node.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"

namespace orv::blockcast {
namespace {

// The default built-in material of the 32-byte block.
constexpr uint8_t kDefaultMaterial[32] = {
    0x6f, 0x72, 0x76, 0x2d, 0x64, 0x69, 0x6d, 0x67, 0x2d, 0x70, 0x61, 0x73, 0x73, 0x2d, 0x31, 0x00,
    0x9c, 0x3e, 0x51, 0x27, 0xd4, 0x88, 0x0b, 0xa6, 0x3f, 0x71, 0xe2, 0x15, 0x5d, 0xc0, 0x94, 0x2b};
constexpr const char kSettingsFile[] = "/preferences.plist";
constexpr const char kSettingsDomain[] = "com.tavix.blockcast";
constexpr const char kMaterialKey[] = "DeviceImagePassphraseMaterial";

std::vector<uint8_t> Material() {
  std::vector<uint8_t> m(kDefaultMaterial, kDefaultMaterial + sizeof kDefaultMaterial);
  yk::Ref<YkDictionaryRef> prefs;
  if (devfile::load(kSettingsFile, &prefs) != ORV_OK || !prefs) return m;
  YkDictionaryRef domain = yk::get_dict(prefs.get(), kSettingsDomain);
  YkDataRef d = domain ? yk::get_data(domain, kMaterialKey) : nullptr;
  if (d && YkDataGetLength(d) == YkIndex(sizeof kDefaultMaterial))
    m.assign(YkDataGetBytePtr(d), YkDataGetBytePtr(d) + YkDataGetLength(d));
  return m;
}

void PutBE64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out->push_back(uint8_t(v >> (8 * i)));
}

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

std::string HexText(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02X", d[i]);
    s += b;
  }
  return s;
}

}  // namespace

int CompareSampleOffsets(const SampleRange& a, const SampleRange& b) {
  return a.offset < b.offset ? -1 : a.offset > b.offset ? 1 : 0;
}

std::optional<std::string> DeriveDeviceImagePassphrase(const std::string& node,
                                                       const std::string& platform_name) {
  media::MediumRef m;
  int rc = media::OpenDeviceNode(node, media::OpenOptions{}, &m);
  // A disk of the simulated device may have its block node only.
  if (rc == ORV_ENOENT && node.compare(0, 6, "/dev/r") == 0)
    rc = media::OpenDeviceNode("/dev/" + node.substr(6), media::OpenOptions{}, &m);
  if (rc != ORV_OK) {
    fprintf(stderr, "Couldn't open device %s: %s\n", node.c_str(), orv_strerror(rc));
    return std::nullopt;
  }
  const uint64_t block = media::kSectorSize;
  const uint64_t blocks = m->sector_count();
  if (blocks == 0) {
    fprintf(stderr, "Couldn't get block count\n");
    return std::nullopt;
  }
  if (blocks > kMaxPassphraseDevice / block) {
    fprintf(stderr, "Device %s is larger than 4 GB\n", node.c_str());
    return std::nullopt;
  }
  const uint64_t size = blocks * block;
  // The sample ranges, placed by the platform name.
  uint8_t name_digest[SHA_DIGEST_LENGTH];
  const std::string name = platform_name.substr(0, platform_name.find('\0'));
  SHA1(reinterpret_cast<const uint8_t*>(name.data()), name.size(), name_digest);
  static_assert(kSampleRanges * 4 <= SHA_DIGEST_LENGTH, "one digest word per range");
  std::vector<SampleRange> ranges(kSampleRanges);
  for (int i = 0; i < kSampleRanges; i++) {
    const uint8_t* w = name_digest + 4 * i;
    const uint64_t word = uint64_t(w[0]) << 24 | uint64_t(w[1]) << 16 | uint64_t(w[2]) << 8 | w[3];
    ranges[i].offset = word % size;
    ranges[i].length = std::min(kSampleBytes, size - ranges[i].offset);
  }
  std::sort(ranges.begin(), ranges.end(), [](const SampleRange& a, const SampleRange& b) {
    return CompareSampleOffsets(a, b) < 0;
  });
  std::vector<uint8_t> seed = Material();
  for (const auto& r : ranges) {
    PutBE64(&seed, r.offset);
    PutBE64(&seed, r.length);
  }
  uint8_t block32[SHA256_DIGEST_LENGTH];
  SHA256(seed.data(), seed.size(), block32);
  DigestCtx d;
  if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr) != 1) return std::nullopt;
  EVP_DigestUpdate(d.ctx, block32, sizeof block32);
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(kChunkBytes);
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "Couldn't read device: %s\n", orv_strerror(ORV_ENOMEM));
    return std::nullopt;
  }
  for (uint64_t off = 0; off < size; off += kChunkBytes) {
    const uint64_t n = std::min(kChunkBytes, size - off);
    if (m->read(off / block, n / block, chunk.data()) != ORV_OK) {
      fprintf(stderr, "Error reading from device %s at offset %llX\n", node.c_str(),
              static_cast<unsigned long long>(off));
      break;
    }
    EVP_DigestUpdate(d.ctx, chunk.data(), n);
    for (const auto& r : ranges) {
      const uint64_t a = std::max(r.offset, off), b = std::min(r.offset + r.length, off + n);
      if (a < b) EVP_DigestUpdate(d.ctx, chunk.data() + (a - off), b - a);
    }
  }
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(d.ctx, out, &len) != 1 || len != SHA256_DIGEST_LENGTH) return std::nullopt;
  return HexText(out, len);
}

yk::Ref<YkTypeRef> CopyDeviceTreeRootProperty(const char* key) {
  rg_registry_entry_t root = RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/");
  if (!root) return nullptr;
  auto value = yk::adopt(RgRegistryEntryCreateYkProperty(root, yk::str(key).get(), nullptr, 0));
  RgObjectRelease(root);
  return value;
}

std::optional<std::string> CopyDeviceImagePassphrase() {
  static std::mutex mu;
  static std::optional<std::string> cached;
  std::lock_guard<std::mutex> lock(mu);
  if (cached) return cached;
  std::string device;
  if (GetDeviceOfPath("/", &device) != 0) return std::nullopt;
  if (device.compare(0, 5, "/dev/") == 0 && device.size() <= 254)
    device = "/dev/r" + device.substr(5);
  auto value = CopyDeviceTreeRootProperty("platform-name");
  YkDataRef data = yk::as_data(value.get());
  if (!data) return std::nullopt;
  const std::string name(reinterpret_cast<const char*>(YkDataGetBytePtr(data)),
                         size_t(YkDataGetLength(data)));
  cached = DeriveDeviceImagePassphrase(device, name);
  return cached;
}

}  // namespace orv::blockcast
