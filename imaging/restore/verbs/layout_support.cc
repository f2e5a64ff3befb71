// The layout verbs' own utilities: the logical-volume layer's answer, the attach result's
// device entry and the HFS Plus header edits. The device, volume and program utilities they
// share with the restore are the restore's (imaging/restore/device_tools.h).
#include <string.h>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/verbs/layout.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/media/hfsplus_layout.h"
#include "platform/plist/yk_ref.h"

namespace hfl = orv::media::hfsplus_layout;

namespace orv::blockcast {

int LanvexQuery(const char*) { return ORV_ENOTSUP; }

int CopyAttachedDeviceEntry(YkDictionaryRef result, std::string* name) {
  YkArrayRef ents = result ? yk::get_array(result, "system-entities") : nullptr;
  if (!ents || YkArrayGetCount(ents) != 1) return ORV_EINVAL;
  YkDictionaryRef e = yk::as_dict(YkTypeRef(YkArrayGetValueAtIndex(ents, 0)));
  YkStringRef s = e ? yk::get_string(e, "dev-entry") : nullptr;
  if (!s) return ORV_EINVAL;
  *name = yk::utf8(s).substr(0, 63);
  return 0;
}

// Header edits. A wrapped volume is not hidden or revealed.

int ReadVolumeHeaderAllowHidden(media::Medium& m, uint8_t* header, bool* hidden) {
  *hidden = false;
  uint8_t s[512];
  int rc = m.read(2, 1, s);
  if (rc != ORV_OK) return rc;
  uint16_t sig = be16(s);
  if (hfl::is_hidden(sig)) *hidden = true;
  if (!hfl::is_plus_or_x(sig) && !*hidden) return kErrNoHFSPlus;
  if (header) memcpy(header, s, 512);
  return 0;
}

int HideVolume(media::Medium& m) {
  uint8_t h[512];
  bool hidden = false;
  int rc = ReadVolumeHeaderAllowHidden(m, h, &hidden);
  if (rc != 0 || hidden) return rc;
  h[0] = uint8_t(~h[0]);
  h[1] = uint8_t(~h[1]);
  return m.write(2, 1, h);
}

int RevealAndGrowVolume(media::Medium& m, const uint8_t* identifier) {
  uint8_t h[512];
  bool hidden = false;
  int rc = ReadVolumeHeaderAllowHidden(m, h, &hidden);
  if (rc != 0) return rc;
  if (hidden) {
    h[0] = uint8_t(~h[0]);
    h[1] = uint8_t(~h[1]);
    if ((rc = m.write(2, 1, h)) != ORV_OK) return rc;
  }
  if ((rc = XwHFSResizeVolume(m, m.sector_count())) != 0) return rc;
  if ((rc = SetVolumeIdentifier(m, identifier)) != 0) return rc;
  return SyncAlternateVolumeHeaders(m);
}

int GetVolumeTidemark(media::Medium& m, uint64_t* tidemark) {
  uint8_t h[512];
  bool hidden = false;
  int rc = ReadVolumeHeaderAllowHidden(m, h, &hidden);
  if (rc != 0) return rc;
  // Read through the bitmap, which also accepts the inverted signature, so the volume is
  // never revealed on the disk; the volume may claim more blocks than the range holds
  // (a frozen customer volume keeps its old size).
  rc = hfsplus::VolumeTidemark(m, tidemark);
  return rc == ORV_EFTYPE ? kErrNoHFSPlus : rc;
}

int HideVolumeRange(const media::MediumRef& media, uint64_t offset, uint64_t count,
                    uint64_t* tidemark) {
  media::MediumRef range;
  int rc = media::XwMediaCreateWithSubRange(media, offset, count, &range);
  if (rc != ORV_OK) return rc;
  if ((rc = GetVolumeTidemark(*range, tidemark)) != 0) return rc;
  return HideVolume(*range);
}

}  // namespace orv::blockcast
