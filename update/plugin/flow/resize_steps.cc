// The shrink of the system partition to its content and the check of the run's unexpected
// resize failures (the RESIZE table of "not_velk_resize").
#include "update/plugin/flow/resize_steps.h"

#include <unistd.h>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_stat.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/cleanup_steps.h"
#include "update/plugin/flow/sizing_steps.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/trace.h"

namespace suvel {

namespace {

// The data mount point lies inside the system mount, so the system volume has to be mounted before
// the data volume and unmounted after it.
constexpr const char kSystemMount[] = "/mnt1";
constexpr const char kDataMount[] = "/mnt1/private/var";
// Serves both as the threshold and as the replacement value: when reserve and padding together do
// not exceed it, it takes their place.
constexpr uint64_t kRequiredPadding = 5242880;  // 5 MiB
constexpr int32_t kTraceFitContent = 22;

// The bytes in use on the file system at path, 0 when it cannot be measured (logged).
uint64_t get_used_file_system_size(const char* path) {
  using ull = unsigned long long;
  orv::system::FsStat st;
  if (int err = orv::system::StatFs(path, &st)) {
    suvel_log_msg("%s(%d): Failed statfs %s, errno:%d\n", __func__, __LINE__, path, err);
    return 0;
  }
  if (st.block_size == 0) {
    suvel_log_msg("%s(%d): Invalid block size returned for filesystem %s\n", __func__, __LINE__,
                  path);
    return 0;
  }
  // A full file system is only logged, not refused: the used size below then equals the whole file
  // system.
  if (st.free_blocks == 0)
    suvel_log_msg("%s(%d): Invalid blocks available count retured for filesystem %s\n", __func__,
                  __LINE__, path);
  suvel_log_msg("%s(%d): totalBlocks:%llu blockSize:%u blocksAvailable:%llu\n", __func__, __LINE__,
                static_cast<ull>(st.blocks), st.block_size, static_cast<ull>(st.free_blocks));
  // The guard keeps the unsigned subtraction from wrapping when free is not below total. With 1000
  // blocks, 400 of them free, at 4096 bytes, the result is 600 x 4096 = 2457600, which the log
  // rounds down to 2 MB.
  const uint64_t used =
      st.blocks > st.free_blocks ? (st.blocks - st.free_blocks) * st.block_size : 0;
  suvel_log_msg("%s(%d): Filesystem %s is using %llu MB\n", __func__, __LINE__, path,
                static_cast<ull>(used >> 20));
  return used;
}

// The shrink itself; false after logging why (the live log is running again either way).
bool resize_system_partition_to_fit_content_with_reserve(RunState& rs) {
  using ull = unsigned long long;
  suvel_log_msg("%s(%d): entering %s\n", __func__, __LINE__, __func__);
  // Every exit below starts the live log again, also the two after the re-probe that would
  // otherwise leave it stopped for the rest of the run.
  LiveLogPause pause;
  // A working directory on one of the mounted volumes would keep that volume busy and make its
  // unmount fail.
  if (chdir(orv::path("/").c_str()) != 0) {
    suvel_log_msg("%s(%d): Failed to chdir into / to get out of the way for resize\n", __func__,
                  __LINE__);
    return false;
  }
  // Flushes pending writes before measuring, so that blocks allocated only at write-out are part
  // of the used size the target is built on.
  sync();
  const uint64_t used = get_used_file_system_size(kSystemMount);
  // Zero stands for every unusable measurement. Going on with it would ask for a partition of just
  // reserve and padding, smaller than the content.
  if (used == 0) {
    suvel_log_msg("%s(%d): Failed to get size of filesystem on system partition\n", __func__,
                  __LINE__);
    return false;
  }
  const uint64_t padding =
      get_system_partition_padding(rs.ctx != nullptr ? rs.ctx->package_info : nullptr);
  suvel_log_msg("%s(%d): Found SystemPartitionPadding value of %llu MB\n", __func__, __LINE__,
                static_cast<ull>(padding >> 20));
  bool required = false;
  const uint64_t size = fit_content_size(used, rs.system_reserve_mib, padding, &required);
  if (required)
    tolvar_log_msg("Adding a required %llu bytes of padding since no padding was specified.",
                   static_cast<ull>(kRequiredPadding));
  suvel_log_msg(
      "%s(%d): Trying to resize system partition to %llu MB to better fit used content size "
      "%llu MB\n",
      __func__, __LINE__, static_cast<ull>(size >> 20), static_cast<ull>(used >> 20));
  suvel_log_msg(
      "%s(%d): Invoking resize_system_partition with args  size:%llu, sys-mount:%s "
      "data-mount:%s\n",
      __func__, __LINE__, static_cast<ull>(size), kSystemMount, kDataMount);
  // A failed resize returns here without the remount sequence; the caller counts it and the run
  // goes on.
  if (resize_system_partition(size, kSystemMount, kDataMount) != 0) {
    suvel_log_msg("%s(%d): Failed to resize Vomo volume to %llu bytes aka %llu MB\n", __func__,
                  __LINE__, static_cast<ull>(size), static_cast<ull>(size >> 20));
    return false;
  }
  suvel_log_msg("%s(%d): Successfully resized the system partition for content\n", __func__,
                __LINE__);
  // The shrink counts as done only when the volumes are mounted again and the data partition has
  // taken the freed blocks. A failure there returns false too, although the system partition has
  // already changed size.
  return remount_after_resize(__func__, rs.ctx != nullptr ? rs.ctx->perrorinfo : nullptr);
}

}  // namespace

// With 1000 MiB used, reserve 2 and padding 3 MiB add up to exactly 5 MiB, so the result is 1005
// MiB with *required true; padding 4 MiB gives 1006 MiB and false. Sums that would overflow stay
// at UINT64_MAX. A null required is allowed.
uint64_t fit_content_size(uint64_t used, uint64_t reserve_mib, uint64_t padding, bool* required) {
  // 17592186044415 MiB is the largest reserve the shift by 20 can hold; anything above saturates
  // instead of losing its high bits.
  const uint64_t reserve = reserve_mib > (UINT64_MAX >> 20) ? UINT64_MAX : reserve_mib << 20;
  uint64_t extra = reserve > UINT64_MAX - padding ? UINT64_MAX : reserve + padding;
  const bool add_required = extra <= kRequiredPadding;
  if (add_required) extra = kRequiredPadding;
  if (required != nullptr) *required = add_required;
  return used > UINT64_MAX - extra ? UINT64_MAX : used + extra;
}

// The order matters: the check row runs after the shrink, so a shrink that has just failed is
// already in the total it reads. The rows are static because bound tables keep pointers to them.
const std::vector<StepRow>& ResizeTable() {
  static const std::vector<StepRow> rows = {
      {0x1100, "system_to_fit_content", step_system_to_fit_content},
      {0x1101, "check_resize_failures", step_check_resize_failures},
  };
  return rows;
}

void step_system_to_fit_content(RunState& rs) {
  if (!resize_system_partition_to_fit_content_with_reserve(rs)) {
    suvel_log_msg(
        "%s(%d): Failed to fit system partition to content size, however we'll keep the "
        "restore going...\n",
        "resize_system_partition_to_fit_content_with_reserve", __LINE__);
    rs.resize_failures_total++;
  }
  // Reached after a failed shrink as well. The failure above leaves rs.status alone, but a fail
  // action programmed for this trace point sets it.
  StepTracePoint(rs, kTraceFitContent);
}

// The total also holds the failures the sizing rows added earlier in the run, so a report can
// follow even when the shrink itself worked.
void step_check_resize_failures(RunState& rs) {
  if (rs.resize_failures_total != 0) run_resize_failure_report(rs);
}

// Volumes in a Velk container skip the whole table, the failure check included. If the nested
// engine cannot be made, no row has run and the error is recorded without touching rs.status.
void step_not_velk_resize(RunState& rs) {
  if (suvel_using_VELK) return;
  if (!PerformNestedTable(rs, CHECKPOINT_ENGINE_RESIZE, ResizeTable()))
    RecordNestedEngineFailure(rs, "Unable to initialize RESIZE checkpoint engine");
}

void FailResizeEngineForTest(bool fail) {
  FailNestedEngineForTest(fail ? CHECKPOINT_ENGINE_RESIZE : CHECKPOINT_ENGINE_NONE);
}

}  // namespace suvel
