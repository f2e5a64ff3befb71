// The caller's side of the disk-image controller (see controller_client.h).
#include "imaging/attach/controller_client.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/media/device_node.h"
#include "platform/registry/user_client.h"

namespace orv::imgattach {

namespace {
constexpr uint32_t kAttachMagic = 0xBEEFFEEDu;
constexpr uint32_t kAttachVersion = 1;
constexpr int kMaxSlices = 256;
}  // namespace

bool LoadController(const char* prog) {
  rg_service_t s =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgKadixController"));
  if (s) {
    RgObjectRelease(s);
    return true;
  }
  rg_service_t res =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgResources"));
  if (!res) return false;
  rg_return_t r = RgRegistryEntrySetYkProperty(
      res, YKSTR("com.tavix.TavixDiskImageController.load"), kYkBooleanTrue);
  if (r == kRgReturnSuccess) {
    struct timespec wait = {5, 0};
    r = RgServiceWaitQuiet(res, &wait);
    if (r != kRgReturnSuccess)
      std::fprintf(stderr, "%s: Drevan timed out waiting for driver to load: error %08x.\n", prog,
                   static_cast<unsigned>(r));
    r = kRgReturnSuccess;
  }
  RgObjectRelease(res);
  return r == kRgReturnSuccess;
}

int SendAttachRequest(YkDictionaryRef request) {
  rg_service_t ctl =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgKadixController"));
  if (!ctl) return kRgReturnNoDevice;
  rg_connect_t conn = nullptr;
  rg_return_t r = RgServiceOpen(ctl, RgTaskSelf(), 0, &conn);
  RgObjectRelease(ctl);
  if (r != kRgReturnSuccess) return r;
  auto xml = yk::adopt(YkPropertyListCreateXMLData(nullptr, request));
  if (!xml) {
    r = 4;
  } else {
    uint8_t in[256] = {};
    uint64_t address = reinterpret_cast<uintptr_t>(YkDataGetBytePtr(xml.get()));
    uint64_t length = static_cast<uint64_t>(YkDataGetLength(xml.get()));
    std::memcpy(in, &kAttachMagic, 4);
    std::memcpy(in + 4, &kAttachVersion, 4);
    std::memcpy(in + 8, &address, 8);
    std::memcpy(in + 16, &length, 8);
    uint8_t out[4];
    size_t out_size = sizeof out;
    r = RgConnectCallStructMethod(conn, 0, in, sizeof in, out, &out_size);
  }
  RgServiceClose(conn);
  return r;
}

int CollectAttachedMedia(const std::string& uid, std::vector<AttachedMedia>* out) {
  out->clear();
  RgNotificationPortRef port = RgNotificationPortCreate(kRgMasterPortDefault);
  rg_iterator_t it = Rg_OBJECT_NULL;
  if (!port ||
      RgServiceAddMatchingNotification(port, kRgMatchedNotification, RgServiceMatching("RgMedia"),
                                       nullptr, nullptr, &it) != kRgReturnSuccess) {
    if (port) RgNotificationPortDestroy(port);
    return 2;
  }
  std::vector<std::string> disks;
  while (rg_object_t media = RgIteratorNext(it)) {
    YkTypeRef id = RgRegistryEntrySearchYkProperty(media, kRgServicePlane,
                                                   YKSTR("imgattach-unique-identifier"), nullptr,
                                                   kRgRegistryIterateParents);
    if (yk::as_string(id) && yk::utf8(id) == uid) {
      YkTypeRef bsd = RgRegistryEntryCreateYkProperty(media, YKSTR("BSD Name"), nullptr, 0);
      if (yk::as_string(bsd)) {
        std::string name = yk::utf8(bsd);
        if (std::find(disks.begin(), disks.end(), name) == disks.end()) disks.push_back(name);
      }
      YkRelease(bsd);
    }
    YkRelease(id);
    RgObjectRelease(media);
  }
  RgObjectRelease(it);
  RgNotificationPortDestroy(port);
  std::sort(disks.begin(), disks.end());
  // The disk's content and its partitions come from its map, as for any disk of the device.
  auto hint_of = [](const std::string& bsd, bool* found) {
    yk::Ref<YkDictionaryRef> props;
    *found = media::CopyMediaProperties(bsd, &props) == 0;
    return *found ? yk::utf8(yk::get_string(props.get(), "Content")) : std::string();
  };
  for (const std::string& disk : disks) {
    bool found = false;
    out->push_back({"/dev/" + disk, hint_of(disk, &found)});
    for (int slice = 1; found && slice <= kMaxSlices; slice++) {
      std::string part = disk + "s" + std::to_string(slice);
      std::string hint = hint_of(part, &found);
      if (found) out->push_back({"/dev/" + part, hint});
    }
  }
  return 0;
}

}  // namespace orv::imgattach
