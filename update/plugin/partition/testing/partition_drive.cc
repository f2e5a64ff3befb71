// partition_drive: runs one operation of the partition library in a device directory, for
// the end-to-end tests (each run is its own process, so the library's process-wide state is
// fresh).
//
//   partition_drive probe | list | size ROW | mount ROW MOUNTPOINT | unmount MOUNTPOINT
//   partition_drive grow-system BYTES | create-update SIZE RESERVE | delete-update
//   partition_drive maximize-data | journal MOUNTPOINT 0|1 | estimate
//   partition_drive delete-velk ROW [MOUNTPOINT] | init-update MOUNTPOINT
//
// Every message of the library is printed as "msg: TEXT" on standard output, commands run
// through the daemon's command runner, and the last line is "result: N" (the operation's
// result). Mount points are System "/mnt1", Data "/mnt1/private/var", Update "/mnt2".
//
// Test seams (environment): PARTITION_KILL_AT=TEXT kills the process with SIGKILL when a
// message containing TEXT is logged; PARTITION_KILL_AFTER_WRITE=N kills it after its N-th
// write to the Vomo medium (table commits and partition data alike; each is printed as
// "medium write: N"; 0 never kills).
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "container/rawdev/fd_dev.h"
#include "devices/vomodrv/vomo_view.h"
#include "restore/daemon/base/exec.h"
#include "update/plugin/partition/partition.h"

namespace {

const char* g_kill_at = nullptr;

void log_line(const char* format, va_list args) {
  char buf[8192];
  vsnprintf(buf, sizeof buf, format, args);
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  printf("msg: %s\n", s.c_str());
  fflush(stdout);
  if (g_kill_at != nullptr && strstr(buf, g_kill_at) != nullptr) kill(getpid(), SIGKILL);
}

void output_line(const char* bytes, size_t length) {
  printf("out: %.*s", static_cast<int>(length), bytes);
  fflush(stdout);
}

int run_command(const char* const* argv, partition_output_function_t output, void* context) {
  return tolvar_execute_command_with_callback(argv, output, context);
}

uint64_t number(const char* s) { return strtoull(s, nullptr, 0); }

const char* kMounts[] = {"/mnt1", "/mnt1/private/var", nullptr, "/mnt2"};

}  // namespace

int main(int argc, char** argv) {
  fd_dev_register();  // the container driver opens devices through the raw device layer
  if (argc < 2) {
    fprintf(stderr, "usage: partition_drive OPERATION [ARGS]\n");
    return 64;
  }
  g_kill_at = getenv("PARTITION_KILL_AT");
  if (const char* n = getenv("PARTITION_KILL_AFTER_WRITE")) {
    const uint64_t after = number(n);
    orv::devices::vomo_view::SetMediumWriteHook([after](uint64_t w) {
      printf("medium write: %llu\n", static_cast<unsigned long long>(w));
      fflush(stdout);
      if (after != 0 && w >= after) kill(getpid(), SIGKILL);
    });
  }
  set_partition_logging_function(log_line);
  set_partition_execution_logging_function(output_line);
  set_partition_execution_function(run_command);
  const std::string op = argv[1];
  long result = -100;
  if (op == "probe") {
    result = _probe_media();
    if (result == 1) {
      printf("velk: %d\ncontainer: %s\nstorage: %s\n", partition_using_velk() ? 1 : 0,
             partition_velk_container_device_node_path(), partition_storage_device_node_path());
      for (int r = 0; r < PARTITION_ROWS; r++)
        printf("node%d: %s\n", r, partition_device_node_path(r));
    }
  } else if (op == "list") {
    result = list_all_partitions();
  } else if (op == "size" && argc == 3) {
    uint64_t size = 0;
    result = _get_partition_size(atoi(argv[2]), &size);
    printf("size: %llu\n", static_cast<unsigned long long>(size));
  } else if (op == "mount" && argc == 4) {
    if (_probe_media())
      result = _mount_filesystem(partition_device_node_path(atoi(argv[2])), argv[3]);
  } else if (op == "unmount" && argc == 3) {
    result = _unmount_filesystem(argv[2]);
  } else if (op == "grow-system" && argc == 3) {
    uint64_t size = 0;
    if (_get_partition_size(PARTITION_SYSTEM, &size) == 0)
      result = resize_system_partition(size + number(argv[2]), kMounts[0], kMounts[1]);
  } else if (op == "create-update" && argc == 4) {
    result = create_update_partition_with_reserve(number(argv[3]), number(argv[2]), kMounts[3],
                                                  kMounts[1]);
  } else if (op == "delete-update") {
    result = delete_update_partition(kMounts[3]);
  } else if (op == "maximize-data") {
    result = maximize_data_partition(kMounts[1]);
  } else if (op == "journal" && argc == 4) {
    result = hfs_enable_journaling(argv[2], atoi(argv[3]));
  } else if (op == "delete-velk" && (argc == 3 || argc == 4)) {
    result =
        delete_velk_partition(static_cast<unsigned>(atoi(argv[2])), argc == 4 ? argv[3] : nullptr);
  } else if (op == "init-update" && argc == 3) {
    result = init_update_partition(argv[2]);
  } else if (op == "estimate") {
    uint64_t bytes = 0;
    result = estimate_conversion_metadata(&bytes, 0);
    printf("estimate: %llu\n", static_cast<unsigned long long>(bytes));
  } else {
    fprintf(stderr, "partition_drive: unknown operation %s\n", op.c_str());
    return 64;
  }
  printf("result: %ld\n", result);
  return 0;
}
