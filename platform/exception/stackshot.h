// Kernel interfaces of the crash reporter on this system: stackshots, the memory-status
// priority list and snapshot, and the machine clock.
//
// orv_stackshot_capture() builds a kcdata stackshot of the whole system (pid 0) or of one
// process from /proc, without stopping anything: a begin item, the timebase (1/1: machine
// time is nanoseconds of CLOCK_MONOTONIC), the machine time, the page size, a system shared
// cache load info (all zero: this system has no shared cache), global memory statistics
// from /proc/meminfo, a kernel task (pid 0, no images), then for every process a task
// container (id = pid) with its images (64-bit load infos: lowest mapped address and the
// build-id UUID), its task snapshot and one thread container per thread (id = thread id)
// with thread snapshot, name and user frames (the thread's stack scanned from the stack
// pointer that /proc shows while it waits in a call), then the end item. The buffer is at
// most kMaxStackshotBytes; a larger system gives ENOSPC. Returns 0 or a Linux errno.
//
// The memory-status snapshot (command 3): the header and one 240-byte entry per process
// built from /proc (resident pages from statm, name, state 0x1 for a stopped process),
// followed by the entries recorded in the device directory's "/var/db/purgel-events.plist"
// (an array of {"pid", "name", "cause", "priority", "state", "rpages", "maxpages"}), which is
// how kills for memory pressure are recorded on the simulated device.
//
// orv_microstackshot() stands in for the kernel's microstackshot buffer (the sampled
// stacks it keeps of processes that ran over a resource limit): the device directory's
// file "/var/db/microstackshots.bin" holds the buffer's bytes as the kernel would answer
// them (sample headers, task and thread records). Answers the number of bytes copied into
// buf, -ORV_ENOSPC when the buffer is larger than size (nothing copied), or another negative
// platform error (-ORV_ENOENT when the device keeps none). flags are accepted and ignored.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

constexpr size_t kMaxStackshotBytes = 64u << 20;

struct orv_priority_entry {
  int32_t pid;
  int32_t priority;
  uint64_t user_data;
  char name[33];
};

int orv_stackshot_capture(uint32_t flags, int32_t pid, std::vector<uint8_t>* out);
// Number of entries (> 0), or -1.
int orv_memorystatus_priority_list(std::vector<orv_priority_entry>* out);
// The memory-status snapshot; flags 1 asks for a fresh one (here: always fresh). 0 or errno.
// *pidfds (optional) receives a process descriptor (pidfd) for every entry's process that
// still exists when the snapshot is taken, so that a later signal reaches that process and
// never another one that reused its number; the caller closes them.
int orv_memorystatus_snapshot(uint32_t flags, std::vector<uint8_t>* out,
                              std::vector<std::pair<int32_t, int>>* pidfds = nullptr);
// A pidfd for a process (close-on-exec), or -1.
int orv_pidfd_open(int32_t pid);
// Sends a signal through a pidfd: 0, or -1 with errno.
int orv_pidfd_kill(int pidfd, int sig);
uint64_t orv_mach_absolute_time(void);
int orv_microstackshot(void* buf, uint32_t size, uint32_t flags);
