// A test plug-in that drives the daemon's storage services from a host session:
//   "StorageProbe"        probes the media and replies the device-node table and flags
//   "StorageMakeRamdisk"  creates the read-write RAM disk at /mnt5 and replies {"Result": n}
//   "StorageUnmountAll"   unmounts the internal storage's file systems, {"Result": n}
//   "StorageMount"        {"Device", "MountPoint", "ReadOnly"}: checks and mounts, {"Result": n}
//   "StorageConvert"      {"Device", "Slice", "MountDirectory"?, "Convert", "Statistics"}: runs
//                         the conversion, then copies its statistics into NVRAM; replies
//                         {"Result": n, "MetricsSynced": bool}
//   "StorageDeleteSnapshots" {"Path"}: deletes every snapshot of the volume mounted there,
//                         {"Result": n}
//   "StorageRollKeys"     probes the media and rolls the data partition's media key,
//                         {"Result": n}
// It links nothing: every function it calls is bound from tolvar.
#include <stddef.h>

#include <string>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/conversion_metrics.h"
#include "restore/daemon/host/plugin.h"
#include "restore/daemon/host/protocol.h"
#include "restore/daemon/ramdisk.h"
#include "restore/daemon/storage/device_services.h"
#include "restore/daemon/storage/storage.h"
#include "tests/support/pluginfixture/plugin_info.h"

namespace {

void Put(YkMutableDictionaryRef d, const char* key, const char* value) {
  auto v =
      orv::yk::adopt(YkStringCreateWithCString(kYkAllocatorDefault, value, kYkStringEncodingUTF8));
  YkDictionarySetValue(d, YkStringMakeConstant(key), v);
}

orv::yk::Ref<YkMutableDictionaryRef> NewReply() {
  return orv::yk::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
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

std::string Text(YkDictionaryRef m, const char* key) {
  YkStringRef s = orv::yk::get_string(m, key);
  return s ? orv::yk::utf8(s) : std::string();
}

int32_t Int(YkDictionaryRef m, const char* key) {
  int32_t v = 0;
  if (YkNumberRef n = orv::yk::get_number(m, key)) YkNumberGetValue(n, kYkNumberSInt32Type, &v);
  return v;
}

int32_t Mount(int socket, YkDictionaryRef m) {
  YkBooleanRef ro = orv::yk::get_bool(m, "ReadOnly");
  return ReplyResult(socket, tolvar_mount_filesystem_opt_err(Text(m, "Device").c_str(),
                                                             Text(m, "MountPoint").c_str(),
                                                             ro && YkBooleanGetValue(ro), nullptr));
}

int32_t Convert(int socket, YkDictionaryRef m) {
  tolvar_probe_media(nullptr);
  std::string dir = Text(m, "MountDirectory");
  int result = tolvar_convert_hfs_to_velk(Text(m, "Device").c_str(), Int(m, "Slice"),
                                          dir.empty() ? nullptr : dir.c_str(), Int(m, "Convert"),
                                          Int(m, "Statistics"));
  bool synced = result == 0 && tolvar_sync_conversion_metrics_nvram();
  auto reply = NewReply();
  int32_t r = result;
  auto n = orv::yk::adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &r));
  YkDictionarySetValue(reply, YKSTR("Result"), n);
  YkDictionarySetValue(reply, YKSTR("MetricsSynced"), synced ? kYkBooleanTrue : kYkBooleanFalse);
  tolvar_send_message(socket, reply);
  return 0;
}

int32_t DeleteSnapshots(int socket, YkDictionaryRef m) {
  return ReplyResult(socket, tolvar_delete_all_vaultra_snapshots(Text(m, "Path").c_str()));
}

int32_t RollKeys(int socket, YkDictionaryRef) {
  tolvar_probe_media(nullptr);
  return ReplyResult(socket, tolvar_roll_media_keys());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tolvar_register_plugin(
    tolvar_plugin_info_t** info) {
  const tolvar_plugin_handler_t handlers[] = {
      {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageProbe"), reinterpret_cast<const void*>(&Probe)},
      {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageMakeRamdisk"),
       reinterpret_cast<const void*>(&MakeRamdisk)},
      {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageUnmountAll"),
       reinterpret_cast<const void*>(&UnmountAll)},
      {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageMount"), reinterpret_cast<const void*>(&Mount)},
      {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageConvert"), reinterpret_cast<const void*>(&Convert)},
      {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageDeleteSnapshots"),
       reinterpret_cast<const void*>(&DeleteSnapshots)},
      {TOLVAR_MESSAGE_HANDLER, YKSTR("StorageRollKeys"), reinterpret_cast<const void*>(&RollKeys)},
  };
  *info = plugin_fixture::describe("storage-test", 0, handlers);
  return 1;
}
