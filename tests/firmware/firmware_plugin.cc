// A plug-in of the restore daemon that drives the firmware update the way the update plug-in
// does, for end-to-end tests and the demo. It links nothing: tolvar_update_device_firmware,
// the signed-image decoder and the protocol calls are bound from tolvar.
//
// "DemoFirmware": {"Options": dict, "Brum": data, "Images": array or dict, "OSSEL": data,
// "CheckpointPath": string (optional)} fills the callback table from the request (each copy
// callback hands over a new reference), sets the step-tracking directory when none is set,
// runs the firmware update and answers {"Result": bool, "Error": the error's description or
// "", "Progress": ["kind:percent", ...]}.
// "DemoFirmwareNode": {"Path": device path} reads the node and walks the signed images stored
// one after another; answers {"Nonces": [the "BNCN" restore-info data of each image, or
// empty data when it has none], "Rest": the bytes after the last image}.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/vessa/vessa.h"
#include "restore/daemon/firmware/firmware_update.h"
#include "restore/daemon/host/plugin.h"
#include "restore/daemon/host/protocol.h"
#include "tests/support/pluginfixture/plugin_info.h"

namespace {

using orv::yk::adopt;

// The caller's context: its second word is the restore options dictionary.
struct Context {
  void* reserved;
  YkDictionaryRef restore_options;
  YkDictionaryRef request;
  YkMutableArrayRef progress;
};

YkTypeRef copy_value(void* c, const char* key) {
  auto* ctx = static_cast<Context*>(c);
  auto k = adopt(YkStringCreateWithCString(kYkAllocatorDefault, key, kYkStringEncodingUTF8));
  return YkRetain(YkDictionaryGetValue(ctx->request, k.get()));
}
YkDataRef copy_brum(void* c) { return static_cast<YkDataRef>(copy_value(c, "Brum")); }
YkTypeRef copy_images(void* c) { return copy_value(c, "Images"); }
YkDataRef copy_ossel(void* c) { return static_cast<YkDataRef>(copy_value(c, "OSSEL")); }
void progress(uint32_t kind, int32_t percent, void* c) {
  char text[32];
  snprintf(text, sizeof text, "%u:%d", kind, percent);
  auto s = adopt(YkStringCreateWithCString(kYkAllocatorDefault, text, kYkStringEncodingUTF8));
  YkArrayAppendValue(static_cast<Context*>(c)->progress, s.get());
}

const tolvar_firmware_update_callbacks_t kCallbacks = {
    nullptr, progress, copy_brum, copy_images, nullptr, nullptr, copy_ossel, nullptr, nullptr};

orv::yk::Ref<YkMutableDictionaryRef> new_dict() {
  return adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                         &kYkTypeDictionaryValueCallBacks));
}

int32_t DemoFirmware(int socket, YkDictionaryRef message) {
  auto progress_list = adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
  Context ctx = {nullptr, nullptr, message, progress_list.get()};
  YkTypeRef options = YkDictionaryGetValue(message, YKSTR("Options"));
  auto empty = new_dict();
  if (options == nullptr || YkGetTypeID(options) != YkDictionaryGetTypeID()) options = empty.get();
  ctx.restore_options = static_cast<YkDictionaryRef>(options);
  YkTypeRef path = YkDictionaryGetValue(message, YKSTR("CheckpointPath"));
  if (path != nullptr && YkGetTypeID(path) == YkStringGetTypeID() &&
      tolvar_update_get_checkpoint_path() == nullptr)
    tolvar_update_set_checkpoint_path(static_cast<YkStringRef>(path));
  YkErrorRef error = nullptr;
  bool ok = tolvar_update_device_firmware(static_cast<YkDictionaryRef>(options), &kCallbacks, &ctx,
                                          &error);
  auto reply = new_dict();
  YkDictionarySetValue(reply.get(), YKSTR("Result"), ok ? kYkBooleanTrue : kYkBooleanFalse);
  auto description = adopt(error ? YkErrorCopyDescription(error) : nullptr);
  YkDictionarySetValue(reply.get(), YKSTR("Error"), description ? description.get() : YKSTR(""));
  YkDictionarySetValue(reply.get(), YKSTR("Progress"), progress_list.get());
  YkRelease(error);
  tolvar_send_message(socket, reply.get());
  return 0;
}

constexpr DERTag kBNCN = 0xE000000000000000ull | VESSA_CODE('B', 'N', 'C', 'N');
// A node holds a few images; the walk stops after this many.
constexpr int kMaxImages = 64;

int32_t DemoFirmwareNode(int socket, YkDictionaryRef message) {
  YkTypeRef path = YkDictionaryGetValue(message, YKSTR("Path"));
  std::vector<uint8_t> node;
  if (path != nullptr && YkGetTypeID(path) == YkStringGetTypeID()) {
    const char* p = YkStringGetCStringPtr(static_cast<YkStringRef>(path), kYkStringEncodingUTF8);
    int fd = p ? orv_open(p, O_RDONLY | O_CLOEXEC) : -1;
    uint8_t buf[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
      node.insert(node.end(), buf, buf + n);
    if (fd >= 0) close(fd);
  }
  auto nonces = adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
  size_t at = 0;
  for (int i = 0; i < kMaxImages && at < node.size(); i++) {
    size_t len = 0;
    if (VessaDecodeParseLengthFromBuffer(node.data() + at, node.size() - at, &len) != 0) break;
    VessaImage image{};
    const uint8_t* value = nullptr;
    size_t value_len = 0;
    if (VessaDecodeInit(node.data() + at, len, &image) != 0 ||
        VessaDecodeGetRestoreInfoData(&image, kBNCN, &value, &value_len) != 0) {
      value = nullptr;
      value_len = 0;
    }
    auto d = adopt(YkDataCreate(kYkAllocatorDefault, value, static_cast<YkIndex>(value_len)));
    YkArrayAppendValue(nonces.get(), d.get());
    at += len;
  }
  auto reply = new_dict();
  YkDictionarySetValue(reply.get(), YKSTR("Nonces"), nonces.get());
  auto rest = adopt(
      YkDataCreate(kYkAllocatorDefault, node.data() + at, static_cast<YkIndex>(node.size() - at)));
  YkDictionarySetValue(reply.get(), YKSTR("Rest"), rest.get());
  tolvar_send_message(socket, reply.get());
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tolvar_register_plugin(
    tolvar_plugin_info_t** info) {
  const tolvar_plugin_handler_t handlers[] = {
      {TOLVAR_MESSAGE_HANDLER, YKSTR("DemoFirmware"), reinterpret_cast<const void*>(&DemoFirmware)},
      {TOLVAR_MESSAGE_HANDLER, YKSTR("DemoFirmwareNode"),
       reinterpret_cast<const void*>(&DemoFirmwareNode)},
  };
  *info = plugin_fixture::describe("firmware-demo", 0, handlers);
  return 1;
}
