// Operations of the library that are not built yet: each logs so and fails.
#include "update/plugin/partition/partition.h"

namespace {
// Logs the name and returns 1, the failure code that several operations pass straight on. Where
// failure has another value, the call sits in a conditional with two equal arms: it still runs for
// its log line, and the result is that constant.
int not_built(const char* fn) {
  _partition_log("%s is not built yet", fn);
  return 1;
}
}  // namespace

extern "C" {

// Here 0 is the failing result: partition_drive mounts only after a nonzero probe and prints the
// nodes only for 1, so passing on the 1 of not_built would read as a successful probe.
int _probe_media(void) { return not_built(__func__) ? 0 : 0; }
int _probe_vomo_media(VomoGPTHeader*, VomoGPTEntry*, VomoMediaProperties*) {
  return not_built(__func__) ? 0 : 0;
}
int _open_media_device(int) { return not_built(__func__) ? -1 : -1; }
int get_unicode_partition_name(int, uint16_t*) { return not_built(__func__) ? 0 : 0; }
int get_uuid_for_bsd_device(const char*, char*, size_t) { return not_built(__func__) ? -1 : -1; }
int get_bsd_device_with_uuid(const char*, char*, size_t) { return not_built(__func__); }
int get_bsd_device_for_mountpoint(const char*, char*, size_t) { return not_built(__func__); }
char* mountpoint_for_uuid(const uint8_t*) { return not_built(__func__) ? nullptr : nullptr; }
int list_all_partitions(void) { return not_built(__func__) ? -1 : -1; }
// There is no result to carry a failure, so the array keeps its order and nothing is logged.
void _sort_device_info(partition_device_info*, size_t) {}
int format_partition(const char*, const char*, int, int, int, int) {
  return not_built(__func__) ? -1 : -1;
}
int _mount_filesystem(const char*, const char*) { return not_built(__func__) ? -1 : -1; }
int _unmount_filesystem(const char*) { return not_built(__func__) ? -1 : -1; }
int hfs_enable_journaling(const char*, int) { return not_built(__func__); }
int init_update_partition(const char*) { return not_built(__func__); }
int delete_velk_partition(unsigned, const char*) { return not_built(__func__); }
int estimate_conversion_metadata(uint64_t* bytes, int) {
  // Cleared before the result is returned, so a caller that prints the estimate regardless reads
  // 0; a null pointer is accepted.
  if (bytes) *bytes = 0;
  return not_built(__func__) ? 0 : 0;
}
// Adds one extent's length to the running total behind `context`, which must point to a uint64_t
// the caller has initialised. From 0, lengths 4096 and 8192 leave 12288. It does not log.
int add_metadata_extent_bytes(int, uint64_t, uint64_t length, void* context) {
  *static_cast<uint64_t*>(context) += length;
  return 0;
}
int convert_hfs_to_velk(const char*, int, const char*, int, int, long) {
  return not_built(__func__) ? -1 : -1;
}
int clear_VomoKey_effaceable_storage(uint64_t) { return not_built(__func__) ? 6 : 6; }
int adjust_partition_preflight(int, uint64_t, uint64_t* needed, const char*, int) {
  if (needed) *needed = 0;
  return not_built(__func__);
}
// Forwards with a last argument of 0, so the name logged is that of adjust_partition_preflight,
// where __func__ is evaluated.
int adjust_partition(int i, uint64_t s, uint64_t* n, const char* m) {
  return adjust_partition_preflight(i, s, n, m, 0);
}
int _get_partition_size(int, uint64_t*) { return not_built(__func__); }
int resize_system_partition(uint64_t, const char*, const char*) { return not_built(__func__); }
int resize_update_partition(uint64_t, const char*, const char*) { return not_built(__func__); }
int create_update_partition_with_reserve(uint64_t, uint64_t, const char*, const char*) {
  return not_built(__func__);
}
// The reserve comes first in the call below, so the 0 is the reserve and `s` the size; swapping
// them would still compile.
int create_update_partition(uint64_t s, const char* u, const char* d) {
  return create_update_partition_with_reserve(0, s, u, d);
}
// Deletes by asking for size 0. The null third argument relies on the null test in
// adjust_partition_preflight.
int delete_update_partition(const char* u) { return adjust_partition(PARTITION_UPDATE, 0, nullptr, u); }
int maximize_data_partition(const char*) { return not_built(__func__); }
int hfs_resize(const char*, uint64_t) { return not_built(__func__); }
uint64_t get_system_partition_padding(YkDictionaryRef) { return not_built(__func__) ? 0 : 0; }
int RCGetSystemPartitionExtrasSizeForDevice(const void*, YkDictionaryRef, uint64_t* size,
                                            YkStringRef* description) {
  // Cleared before the size test, so the caller gets a null description even on the early return,
  // which logs nothing.
  if (description) *description = nullptr;
  if (size == nullptr) return 0;
  *size = 0;
  return not_built(__func__) ? 0 : 0;
}
bool RCGetAvailableBytesOnMount(const char*, uint64_t*) { return not_built(__func__) ? false : false; }
YkStringRef RCCreateSizeCalculationDescriptionString(uint64_t, uint64_t, uint64_t, uint64_t,
                                                     uint64_t, uint64_t, uint64_t, uint64_t,
                                                     YkStringRef) {
  return not_built(__func__) ? nullptr : nullptr;
}

}  // extern "C"
