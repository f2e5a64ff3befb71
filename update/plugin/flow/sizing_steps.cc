// Growing the system partition of a Vomo medium for the update's files: the two sizing rows
// and the extractor's space procedure, through one routine.
#include "update/plugin/flow/sizing_steps.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_stat.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/files_steps.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/support/qit_verify.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

namespace {

constexpr const char kSystemMount[] = "/mnt1";
constexpr const char kDataMount[] = "/mnt1/private/var";
// Used for the log text only; the dictionary lookup spells the key out again in YKSTR, so a change
// has to be made in both places.
constexpr const char kMinimumKey[] = "MinimumSystemPartition";
constexpr int32_t kTraceFullAssetsSized = 9;
constexpr int kAdjustFailed = 1030;

constexpr uint64_t MiB(uint64_t bytes) { return bytes >> 20; }

// Sizes from the package may be anything: sums saturate instead of wrapping.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Both values are in bytes and are a snapshot: they have to be read again after a resize.
struct Capacity {
  uint64_t size = 0;       // block size x total blocks
  uint64_t available = 0;  // block size x available blocks
};

// Leaves *out untouched on failure. The block size is widened to 64 bits before multiplying, so
// volumes above 4 GiB do not overflow.
bool Examine(const char* path, Capacity* out) {
  orv::system::FsStat st;
  if (orv::system::StatFs(path, &st) != 0) return false;
  out->size = uint64_t{st.block_size} * st.blocks;
  out->available = uint64_t{st.block_size} * st.available_blocks;
  return true;
}

// The package's minimum size of the system partition in MiB, 0 when it has none: a value
// that is no number counts as 0 (and is logged), a negative one as missing.
int32_t MinimumSystemPartition(YkDictionaryRef info) {
  if (info == nullptr) return 0;
  YkTypeRef v = static_cast<YkTypeRef>(YkDictionaryGetValue(info, YKSTR("MinimumSystemPartition")));
  if (v == nullptr) return 0;
  int32_t mib = 0;
  if (YkGetTypeID(v) != YkNumberGetTypeID() ||
      !YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt32Type, &mib)) {
    suvel_log_msg("%s(%d): %s: option '%s' has non-number value, using default\n", __func__,
                  __LINE__, "get_int_option", kMinimumKey);
    return 0;
  }
  return mib > 0 ? mib : 0;
}

// The sizing rows: the routine on a Vomo medium when the package kind matches; a failure is
// 1030 (a warning record and the engine's warning, and the row fails).
bool AdjustForAssets(RunState& rs, bool full) {
  // The context test comes first because is_replacement_package needs it. Comparing the package
  // kind with full lets at most one of the two sizing rows act on a given package; for the other
  // this returns true with nothing changed.
  const bool applies =
      rs.ctx != nullptr && !suvel_using_VELK && is_replacement_package(rs.ctx) == full;
  if (!applies) return true;
  const char* kind = full ? "full assets" : "delta assets";
  // The free space of -1 selects the package's minimum size as the target, and true asks for the
  // resize and remount even when the partition need not grow.
  if (!adjust_system_partition_size_with_free_space(rs.ctx, &rs.resize_failures, -1, true)) {
    char text[96];
    snprintf(text, sizeof text, "failed to adjust system partition size (%s)", kind);
    // WarnStep leaves the status as it is, so rv and status are set by hand to make the row fail.
    WarnStep(rs, kAdjustFailed, text);
    rs.rv = -1;
    rs.status = kAdjustFailed;
    return false;
  }
  char stage[64];
  snprintf(stage, sizeof stage, "After adjusting partition size (%s)", kind);
  logSystemPartitionFreeSpace(stage);
  // Only a successful adjustment reaches this line, so what it adds is the tolerated kind of
  // failure: a resize to the current size that did not work.
  rs.resize_failures_total += rs.resize_failures;
  return true;
}

// Sizes are rounded down to MiB one by one, and the total adds the rounded values: 1.9 and 1.9 MiB
// show as 1 + 1 = 2.
void LogVolumes(const char* when, const Capacity& sys, const Capacity& data) {
  using ull = unsigned long long;
  suvel_log_msg(
      "%s(%d): ParallelPatchExtractPayload (%s): system size=%6llu MB avail=%6llu MB, data "
      "size=%6llu MB avail=%6llu MB, total size=%6llu\n",
      "parallelArchiveResizeCallback", __LINE__, when, static_cast<ull>(MiB(sys.size)),
      static_cast<ull>(MiB(sys.available)), static_cast<ull>(MiB(data.size)),
      static_cast<ull>(MiB(data.available)), static_cast<ull>(MiB(sys.size) + MiB(data.size)));
}

}  // namespace

// Takes the volumes from a changed layout back to a mounted state, in a fixed order: unmount,
// probe, look up the nodes, mount, grow data. It stops at the first failure and rolls nothing
// back, so false can leave the volumes unmounted. The function argument puts the caller's name in
// the log lines.
bool remount_after_resize(const char* function, YkErrorRef* slot) {
  if (unmount_all_filesystems() != 0) {
    suvel_log_msg("%s(%d): Unable to unmount all filesystems\n", function, __LINE__);
    return false;
  }
  // The device nodes are looked up only after this new probe, as those found before the resize may
  // no longer be right. The lookups overwrite the plug-in-wide buffers that later steps read.
  if (!tolvar_probe_media(slot)) {
    suvel_log_msg("%s(%d): Could not re-probe media post resize. error=%@\n", function, __LINE__,
                  slot != nullptr ? *slot : nullptr);
    return false;
  }
  if (!tolvar_get_data_partition_device_node(data_device_node_path, kDeviceNodeBuffer)) {
    suvel_log_msg("%s(%d): Could not find data partition after resize\n", function, __LINE__);
    return false;
  }
  if (!tolvar_get_system_partition_device_node(system_device_node_path, kDeviceNodeBuffer)) {
    suvel_log_msg("%s(%d): Could not find system partition after resize\n", function, __LINE__);
    return false;
  }
  if (mount_all_filesystems_with_error(true, slot) != 0) {
    suvel_log_msg("%s(%d): Unable to re-mount all filesystems\n", function, __LINE__);
    return false;
  }
  // Comes last because it addresses the data volume by its mount point, which exists only once
  // everything is mounted again.
  if (maximize_data_partition(kDataMount) != 0) {
    suvel_log_msg("%s(%d): Failed to reallocate free blocks to data partition\n", function,
                  __LINE__);
    return false;
  }
  suvel_log_msg("%s(%d): Successfully resized data partition to consume free blocks\n", function,
                __LINE__);
  return true;
}

// The pause lasts for the object's scope, so each return of the enclosing function restarts the
// stream. It keeps no count and no earlier state: an inner pause that ends would restart the
// stream while the outer one is still in scope.
LiveLogPause::LiveLogPause() { suvel_log_stop_log_stream(); }
LiveLogPause::~LiveLogPause() { suvel_log_start_log_stream(); }

// Keeps copies because remount_after_resize overwrites the current node buffers; to hold the
// original nodes, this has to run before the first resize.
void step_save_device_node_paths(RunState&) {
  snprintf(original_system_device_node_path, kDeviceNodeBuffer, "%s", system_device_node_path);
  snprintf(original_data_device_node_path, kDeviceNodeBuffer, "%s", data_device_node_path);
}

void step_adjust_system_size_full_assets(RunState& rs) {
  AdjustForAssets(rs, true);
  // Tests the status rather than the result of the call, so an error already present also ends the
  // step. When the row did not apply, the elapsed time and the trace point are still recorded.
  if (rs.status != 0) return;
  suvel_log_msg("%s(%d): %ld seconds elapsed so far\n", __func__, __LINE__,
                static_cast<long>(time(nullptr)) - rs.start_time);
  StepTracePoint(rs, kTraceFullAssetsSized);
}

void step_adjust_system_size_delta_assets(RunState& rs) { AdjustForAssets(rs, false); }

// Computes a wanted size, resizes the system partition to it and remounts. True can come with
// *failures at 1: a resize that was not growing failed, but the remount worked. A growing resize
// that fails returns false.
bool adjust_system_partition_size_with_free_space(suvel_update_context* ctx, int32_t* failures,
                                                  int64_t free_space,
                                                  bool resize_when_not_growing) {
  using ull = unsigned long long;
  suvel_log_msg("%s(%d): Adjusting system partition size\n", __func__, __LINE__);
  LiveLogPause pause;
  // Moves off the volumes first, since a working directory on one of them would block its unmount.
  if (chdir(orv::path("/").c_str()) != 0) {
    suvel_log_msg("%s(%d): Failed to chdir into / to get out of the way for resize\n", __func__,
                  __LINE__);
    return false;
  }
  // The counter is reset just after this check, so callers see the failures of this call alone and
  // have to add them up themselves.
  if (failures == nullptr) {
    suvel_log_msg("%s(%d): You must pass an integer pointer to track unexpected resize failures\n",
                  __func__, __LINE__);
    return false;
  }
  *failures = 0;
  YkDictionaryRef info = ctx != nullptr ? ctx->package_info : nullptr;
  const int32_t minimum = MinimumSystemPartition(info);
  // The minimum is required even when free_space decides the target: a package without a usable
  // one ends the routine before anything is resized.
  if (minimum == 0) {
    suvel_log_msg("%s(%d): Failed to extract system partition size for resize base size\n",
                  __func__, __LINE__);
    return false;
  }
  Capacity sys;
  if (!Examine(kSystemMount, &sys)) {
    suvel_log_msg("%s(%d): Failed to statfs the system partition's file system\n", __func__,
                  __LINE__);
    return false;
  }
  const uint64_t current = sys.size;
  // Counts as used everything that is not available, including blocks that are free but not
  // available. The guard prevents a wrap below zero.
  const uint64_t used = current > sys.available ? current - sys.available : 0;
  // A free_space of 1 or more asks for that many bytes beyond the used ones; 0 or less falls back
  // to the minimum. The minimum is widened before the shift, as 2048 MiB is already 2^31 bytes and
  // would not fit an int32_t.
  const uint64_t target = free_space >= 1 ? SaturatingAdd(used, static_cast<uint64_t>(free_space))
                                          : static_cast<uint64_t>(minimum) << 20;
  const uint64_t padding = get_system_partition_padding(info);
  suvel_log_msg("%s(%d): Found SystemPartitionPadding value of %llu bytes\n", __func__, __LINE__,
                static_cast<ull>(padding));
  uint64_t extras = 0;
  YkStringRef extras_text = nullptr;
  if (!RCGetSystemPartitionExtrasSizeForDevice(nullptr, info, &extras, &extras_text)) {
    suvel_log_msg("%s(%d): Failed to get system partition extras size\n", __func__, __LINE__);
    return false;
  }
  // Kept until the end because the size description logged for a failed growing resize includes
  // it.
  auto extras_description = orv::yk::adopt(extras_text);
  suvel_log_msg("%s(%d): System firmware extras size is %llu bytes\n", __func__, __LINE__,
                static_cast<ull>(extras));
  // With 2000 MiB used, 100 MiB requested, 50 MiB padding and 10 MiB extras, the wanted size is
  // 2160 MiB; a partition of 2100 MiB then grows by 60.
  uint64_t wanted = SaturatingAdd(SaturatingAdd(padding, target), extras);
  suvel_log_msg("%s(%d): Trying to resize system partition to %llu bytes aka %llu MB\n", __func__,
                __LINE__, static_cast<ull>(wanted), static_cast<ull>(MiB(wanted)));
  bool growing = true;
  // The routine never shrinks the partition. An equal size takes the growing branch, so a failed
  // resize to exactly the current size is fatal too.
  if (wanted < current) {
    suvel_log_msg(
        "%s(%d): Resize would have been a shrinking operation on system partition. It will be "
        "a no-op.\n",
        __func__, __LINE__);
    // The extraction path passes false and leaves here with success before anything is unmounted.
    // The sizing rows go on with the current size, so that the remount sequence still runs and
    // hands free blocks to the data partition.
    if (!resize_when_not_growing) return true;
    wanted = current;
    growing = false;
  } else {
    suvel_log_msg("%s(%d): Resize will be a growing operation on system partition.\n", __func__,
                  __LINE__);
  }
  if (resize_system_partition(wanted, kSystemMount, kDataMount) != 0) {
    suvel_log_msg("%s(%d): Failed to resize Vomo volume to %llu bytes aka %llu MB\n", __func__,
                  __LINE__, static_cast<ull>(wanted), static_cast<ull>(MiB(wanted)));
    (*failures)++;
    if (growing) {
      suvel_log_msg("%s(%d): Failed to perform growing resize, this is a fatal error.\n", __func__,
                    __LINE__);
      // The difference cannot wrap: growing is true only when wanted is at least current.
      auto text = orv::yk::adopt(RCCreateSizeCalculationDescriptionString(
          MiB(wanted - current), MiB(wanted), MiB(extras), MiB(target), MiB(padding), 0, 0,
          MiB(current), extras_description.get()));
      suvel_log_msg("%s(%d): %@\n", __func__, __LINE__, text.get());
      return false;
    }
    suvel_log_msg(
        "%s(%d): Failed to perform shrinking resize, however we will continue the restore.\n",
        __func__, __LINE__);
  } else {
    suvel_log_msg("%s(%d): Successfully resized the system partition.\n", __func__, __LINE__);
  }
  // Also runs after a tolerated resize failure, so that the volumes are mounted and the device
  // nodes are current when the caller continues.
  if (!remount_after_resize(__func__, ctx != nullptr ? ctx->perrorinfo : nullptr)) return false;
  // The values in sys date from before the resize and have to be read again for the log.
  if (!Examine(kSystemMount, &sys)) {
    suvel_log_msg("%s(%d): Failed to statfs the system partition's file system\n", __func__,
                  __LINE__);
    return false;
  }
  suvel_log_msg("%s(%d): The system partition now has a total HFS+ capacity of %llu MB\n", __func__,
                __LINE__, static_cast<ull>(MiB(sys.size)));
  return true;
}

// A diagnostic for a resize that has to unmount volumes, which open files can prevent. Returns the
// number of descriptors logged, and 0 also when the listing cannot be opened.
int log_open_descriptors() {
  const int table_size = getdtablesize();
  suvel_log_msg("getdtablesize() returned %d\n", table_size);
  // The open entries of the process's descriptor table below that size, as the kernel lists
  // them (a host path, not one of the device directory), rather than a probe of every number.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    suvel_log_msg("Open descriptors cannot be listed: errno %d\n", errno);
    return 0;
  }
  // The listing itself opens a descriptor, which would otherwise show up as one of the process's
  // own.
  const int own = dirfd(dir);
  int listed = 0;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    // Drops "." and "..", where strtol reads no digits, and names with trailing characters. The
    // bound by table_size also keeps the number short enough for the link buffer below.
    if (end == e->d_name || *end != '\0' || fd < 0 || fd >= table_size || fd == own) continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0) continue;  // closed since the listing
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
    char target[PATH_MAX];
    // readlink does not terminate its result; asking for one byte less leaves room for the
    // terminator set below.
    const ssize_t n = readlink(link, target, sizeof target - 1);
    const unsigned dev = static_cast<unsigned>(st.st_dev);
    const size_t size = static_cast<size_t>(st.st_size);
    if (n >= 0) {
      target[n] = '\0';
      suvel_log_msg("File descriptor %d is open, dev=0x%08x path=%s size=%zu\n",
                    static_cast<int>(fd), dev, target, size);
    } else {
      suvel_log_msg("File descriptor %d is open, dev=0x%08x size=%zu\n", static_cast<int>(fd), dev,
                    size);
    }
    listed++;
  }
  closedir(dir);
  return listed;
}

// Returns 0 when the volumes are ready for the extraction and -1 otherwise. The -1 for a Velk
// container means that nothing was tried, not that a resize failed.
int resize_for_extraction(RunState& rs, size_t bytes) {
  suvel_log_msg("%s(%d): ParallelPatchExtractPayload requesting %zu bytes of free space\n",
                "parallelArchiveResizeCallback", __LINE__, bytes);
  if (suvel_using_VELK) {
    // The container's volumes share its space: nothing to grow, and the extractor holds
    // files open on them.
    suvel_log_msg(
        "%s(%d): Volumes are in a Velk container: no system partition to resize, nothing "
        "unmounted\n",
        "parallelArchiveResizeCallback", __LINE__);
    return -1;
  }
  log_open_descriptors();
  Capacity sys, data;
  // Both volumes have to be measurable before anything is changed; otherwise no resize is
  // attempted.
  if (!Examine(kSystemMount, &sys) || !Examine(kDataMount, &data)) return -1;
  LogVolumes("before resize", sys, data);
  int32_t failures = 0;
  // Clamped because the routine takes a signed value: a larger count would turn negative and
  // select the package minimum instead of the requested space.
  const int64_t wanted =
      bytes > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
  // The failure count stays local and is not added to the run's total. With false as the last
  // argument, a request the partition already satisfies unmounts nothing.
  const bool ok = adjust_system_partition_size_with_free_space(rs.ctx, &failures, wanted, false);
  // Measured again even when the adjustment failed, so the log shows the state it left. If either
  // volume cannot be read now, the result is -1 even after a successful resize.
  if (!Examine(kSystemMount, &sys) || !Examine(kDataMount, &data)) return -1;
  LogVolumes("after  resize", sys, data);
  return ok ? 0 : -1;
}

// The argument has to be the RunState of the run; null is ignored. The result of the resize is
// dropped, as this signature has no way to return it, so a failure shows only in the log.
void parallelArchiveResizeCallback(void* arg, const char* /*targetDir*/, size_t bytes) {
  if (arg == nullptr) return;
  resize_for_extraction(*static_cast<RunState*>(arg), bytes);
}

}  // namespace suvel
