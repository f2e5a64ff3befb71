// Helpers of the volume's power-cut suites. A workload runs on a copy of a formatted disk under
// a fault plan and stops as a crash would; the same workload with the power lost at barrier k
// leaves the disk that a test mounts again and compares with the last state made durable.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "container/check/nx_check.h"
#include "container/mount/nx_mount.h"
#include "container/testdev/faultdev.h"
#include "container/testdev/memdev.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "platform/base/errors.h"

namespace velk_volume_testing {

// Mount options without the mount-time sanity pass.
inline nx_mount_options SkipSanity() {
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  nx_mount_options_parse("skipsanity", &o);
  return o;
}

// Mounts the container on `disk` as `dev` under `plan` (without the sanity pass) and its volume
// `vol`, runs body(v) and stops as a crash would: nothing more is written. Returns the first
// mount error, or what body returned.
template <class Body>
int RunUntilCrash(const char* dev, std::shared_ptr<velk_testdev::MemDisk> disk,
                  std::shared_ptr<velk_testdev::FaultPlan> plan, uint64_t vol, Body body) {
  velk_testdev::RegisterDevice(dev, disk, plan);
  nx_mount_options o = SkipSanity();
  nx_t* nx = nullptr;
  int err = nx_mount(dev, &o, &nx);
  if (err == 0) {
    velk_t* v = nullptr;
    err = velk_mount(nx, vol, nullptr, &v);
    if (err == 0) {
      err = body(v);
      nx->nx_readonly = 1;  // crash: nothing more is written
      v->readonly = 1;
      velk_unmount(v);
    }
    nx->nx_readonly = 1;
    nx_unmount(nx);
  }
  velk_testdev::UnregisterDevice(dev);
  return err;
}

// What a copy of `formatted` holds after run(disk, plan) with the power lost at barrier k: only
// what was durable before the cut.
template <class Run>
std::shared_ptr<velk_testdev::MemDisk> CutAtBarrier(
    const std::shared_ptr<velk_testdev::MemDisk>& formatted, uint64_t k, Run run) {
  auto disk = formatted->Clone();
  auto cut = std::make_shared<velk_testdev::FaultPlan>();
  cut->FailBarrier(k, ORV_EIO, true);
  run(disk, cut);
  return disk->PowerCut();
}

// Mounts what a cut left (`survivor` as `dev`, without the sanity pass) and its volume `vol`
// into *m and *mv: the container must check clean and the volume's stored block count agree
// with its trees. A mount that fails is a fatal failure (the caller checks HasFatalFailure).
inline void MountSurvivor(const char* dev, std::shared_ptr<velk_testdev::MemDisk> survivor,
                          uint64_t vol, nx_t** m, velk_t** mv) {
  velk_testdev::RegisterDevice(dev, survivor);
  nx_mount_options o = SkipSanity();
  *m = nullptr;
  *mv = nullptr;
  ASSERT_EQ(nx_mount(dev, &o, m), 0);
  EXPECT_EQ(nx_check(*m), 0);
  ASSERT_EQ(velk_mount(*m, vol, nullptr, mv), 0);
  EXPECT_EQ(sanity_check_alloced_blocks(*mv), 0) << "fs_alloc_count mismatch after the cut";
}

// The index in `log` of the last state recorded before barrier k (each state's `barriers` is
// the count reached when it was made; the first state is the start).
template <class State>
size_t LastDurableBefore(const std::vector<State>& log, uint64_t k) {
  size_t i = 0;
  for (size_t j = 0; j < log.size(); j++)
    if (log[j].barriers < k) i = j;
  return i;
}

}  // namespace velk_volume_testing
