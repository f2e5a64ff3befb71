// Firmware measurement and preflight (see ossel_preflight.h).
#include "hardware/coprocessor/ossel_preflight.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hardware/coprocessor/ossel_art.h"
#include "hardware/coprocessor/ossel_x509.h"

namespace {

constexpr uint32_t kOsli = VESSA_CODE('o', 's', 'l', 'i');
constexpr uint32_t kRosl = VESSA_CODE('r', 'o', 's', 'l');
constexpr uint32_t kAmnm = VESSA_CODE('A', 'M', 'N', 'M');
constexpr uint32_t kSnon = VESSA_CODE('s', 'n', 'o', 'n');
constexpr uint32_t kDgst = VESSA_CODE('D', 'G', 'S', 'T');

DERTag private_tag(uint32_t code) { return DER_TAG_PRIVATE_CONSTRUCTED(code); }

}  // namespace

extern "C" {

int collect_object_property(uint32_t tag, VessaPropertyRef* property, uint32_t, void* measurement) {
  auto* m = static_cast<OsselObjectMeasurement*>(measurement);
  if (tag == kAmnm) {
    bool v = false;
    if (VessaDecodeGetPropertyBoolean(property, private_tag(tag), &v) != 0) {
      std::printf("vessa: couldn't get bool property - fatal\n");
      std::fflush(stdout);
      std::exit(1);
    }
    if (v) m->mixAndMatch = true;
    return 0;
  }
  if (tag == kSnon || tag == kDgst) {
    const uint8_t* data = nullptr;
    size_t length = 0;
    int r = VessaDecodeGetPropertyData(property, private_tag(tag), &data, &length);
    if (r != 0) {
      m->decodeError = true;
      return r;
    }
    if (tag == kSnon) {
      m->nonce = data;
      m->nonceLength = length;
    } else {
      m->digest = data;
      m->digestLength = length;
    }
  }
  return 0;
}

int decode_firmware_manifest(VessaImage* image, const uint8_t* firmware, size_t length,
                             OsselObjectMeasurement* osli, OsselObjectMeasurement* rosl,
                             uint8_t manifest_hash[20]) {
  if (!kKxSupportDigestInfoSha1.platformDigest) {
    uint8_t scratch[20];
    VessaDecodeComputeDigest("", 0, scratch, sizeof scratch, &kVessaDecodeSecureBootRsa1kSha1.base);
  }
  std::memset(osli, 0, sizeof *osli);
  std::memset(rosl, 0, sizeof *rosl);
  int r = VessaDecodeInit(firmware, length, image);
  if (r != 0) {
    std::printf("vessa: VessaDecodeInit failed: %d\n", r);
    return 1;
  }
  if (VessaDecodeCopyManifestHash(image, manifest_hash, 20) != 0) {
    std::printf("vessa: couldn't get manifest hash\n");
    return 1;
  }
  if (VessaDecodeEvaluateTrust(kOsli, image, collect_object_property, osli) == 0)
    osli->trusted = true;
  if (VessaDecodeEvaluateTrust(kRosl, image, collect_object_property, rosl) == 0)
    rosl->trusted = true;
  if (osli->decodeError || rosl->decodeError) {
    std::printf("vessa: decode error\n");
    return 1;
  }
  return 0;
}

bool preflight_check(const uint8_t* firmware, size_t length, const uint8_t* art_start,
                     const uint8_t* art_end, int flags) {
  VessaImage image;
  OsselObjectMeasurement osli, rosl;
  uint8_t hash[20];
  if (decode_firmware_manifest(&image, firmware, length, &osli, &rosl, hash) != 0) {
    std::printf("preflight: FAIL: could not parse vessa\n");
    return false;
  }
  OsselArtFields art = {};
  if (parse_art(&art, art_start, art_end) != 0) {
    std::printf("preflight: FAIL: could not parse ART\n");
    return false;
  }
  bool result = false;
  if (osli.mixAndMatch || rosl.mixAndMatch) {
    std::printf("preflight: mix 'n match specified\n");
    result = true;
  }
  if (art.restoreNonceLength != 0 && art.restoreNonceLength == rosl.nonceLength && rosl.nonce &&
      std::memcmp(art.restoreNonce, rosl.nonce, art.restoreNonceLength) == 0) {
    if (flags & OSSEL_PREFLIGHT_RESTORE) {
      std::printf("preflight: restore nonce matches\n");
      result = true;
    } else {
      std::printf("preflight: nonce matches, but not checking restore\n");
    }
  }
  if (art.manifestHashLength == 20 && std::memcmp(art.manifestHash, hash, 20) == 0) {
    if (flags & OSSEL_PREFLIGHT_LOAD) {
      std::printf("preflight: manifest hash matches osli\n");
      result = true;
    } else {
      std::printf("preflight: manifest hash matches, but not checking load\n");
    }
  }
  return result;
}

int dump_firmware_measurements(const uint8_t* firmware, size_t length) {
  VessaImage image;
  OsselObjectMeasurement m[2];
  uint8_t hash[20];
  if (decode_firmware_manifest(&image, firmware, length, &m[0], &m[1], hash) != 0) {
    std::printf("vessa: vessa parse failed\n");
    return 1;
  }
  print_hash_field("manifest digest", hash, 20);
  const char* names[2] = {"osli", "rosl"};
  for (int i = 0; i < 2; ++i) {
    if (!m[i].trusted) continue;
    char field[32];
    std::snprintf(field, sizeof field, "%s digest", names[i]);
    print_hash_field(field, m[i].digest, m[i].digestLength);
    std::snprintf(field, sizeof field, "%s nonce", names[i]);
    print_hash_field(field, m[i].nonce, m[i].nonceLength);
    if (m[i].mixAndMatch) std::printf("%s allows mix 'n match\n", names[i]);
  }
  return 0;
}

}  // extern "C"
