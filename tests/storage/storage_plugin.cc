// A test plug-in that drives the daemon's storage services from a host session:
//   "StorageProbe"        probes the media and replies the device-node table and flags
//   "StorageMakeRamdisk"  creates the read-write RAM disk at /mnt5 and replies {"Result": n}
//   "StorageUnmountAll"   unmounts the internal storage's file systems, {"Result": n}
// It links nothing: every function it calls is bound from tolvar.
#include <stddef.h>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/plugin.h"
#include "restore/daemon/protocol.h"
#include "restore/daemon/ramdisk.h"
#include "restore/daemon/storage.h"

namespace {

void Put(YkMutableDictionaryRef d, const char* key, const char* value) {
  auto v = orv::yk::adopt(YkStringCreateWithCString(kYkAllocatorDefault, value, kYkStringEncodingUTF8));
  YkDictionarySetValue(d, YkStringMakeConstant(key), v);
}

orv::yk::Ref<YkMutableDictionaryRef> NewReply() {
  return orv::yk::adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0,
                                                  &kYkTypeDictionaryKeyCallBacks,
                                                  &kYkTypeDictionaryValueCallBacks));
}

int32_t ReplyResult(int socket, int result) {
  auto reply = NewReply();
  int32_t r = result;
  auto n = orv::yk::adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &r));
  YkDictionarySetValue(reply, YKSTR("Result"), n);
  tolvar_send_message(socket, reply);
  return 0;
}

int32_t Probe(int socket, YkDictionaryRef) {
  auto reply = NewReply();
  YkDictionarySetValue(reply, YKSTR("Probed"),
                       tolvar_probe_media(nullptr) ? kYkBooleanTrue : kYkBooleanFalse);
  struct {
    const char* key;
    bool (*get)(char*, size_t);
  } nodes[] = {{"StorageMedia", tolvar_get_storage_media_device_node},
               {"Container", tolvar_get_velk_container_device_node},
               {"System", tolvar_get_system_partition_device_node},
               {"Data", tolvar_get_data_partition_device_node},
               {"Update", tolvar_get_update_partition_device_node},
               {"BasebandData", tolvar_get_baseband_data_partition_device_node},
               {"Logs", tolvar_get_log_partition_device_node}};
  for (const auto& n : nodes) {
    char b[64];
    if (n.get(b, sizeof b)) Put(reply, n.key, b);
  }
  YkDictionarySetValue(reply, YKSTR("Velk"),
                       tolvar_device_is_formatted_for_velk() ? kYkBooleanTrue : kYkBooleanFalse);
  tolvar_send_message(socket, reply);
  return 0;
}

int32_t MakeRamdisk(int socket, YkDictionaryRef) {
  return ReplyResult(socket, tolvar_create_readwrite_ramdisk());
}

int32_t UnmountAll(int socket, YkDictionaryRef) {
  return ReplyResult(socket, tolvar_unmount_all_filesystems());
}

alignas(tolvar_plugin_info_t) unsigned char g_storage[sizeof(tolvar_plugin_info_t) +
                                                      3 * sizeof(tolvar_plugin_handler_t)];

}  // namespace

extern "C" __attribute__((visibility("default"))) int tolvar_register_plugin(
    tolvar_plugin_info_t** info) {
  auto* d = reinterpret_cast<tolvar_plugin_info_t*>(g_storage);
  d->version = 0;
  d->name = "storage-test";
  d->handler_count = 3;
  d->handlers[0] = {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageProbe"), reinterpret_cast<const void*>(&Probe)};
  d->handlers[1] = {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageMakeRamdisk"),
                    reinterpret_cast<const void*>(&MakeRamdisk)};
  d->handlers[2] = {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageUnmountAll"),
                    reinterpret_cast<const void*>(&UnmountAll)};
  *info = d;
  return 1;
}
