// The library's hooks and its process-wide state.
#include <stdarg.h>

#include "update/plugin/partition/partition.h"
#include "update/plugin/partition/state.h"

namespace libpartition {

// The object is built on the first call, so a hook can be installed even while other globals are
// still being initialised; every later call returns the same one.
State& state() {
  static State s;
  return s;
}

}  // namespace libpartition

using libpartition::state;

extern "C" {

void set_partition_logging_function(partition_logging_function_t fn) { state().logging = fn; }

void set_partition_execution_logging_function(partition_execution_logging_function_t fn) {
  state().execution_logging = fn;
}

void set_partition_execution_function(partition_execution_function_t fn) {
  state().execute_command = fn;
}

void unmount_all_partitions_when_resizing(bool flag) {
  state().requirePartitionUnmounting = flag;
  _partition_log("%s unmounting when resizing.\n", flag ? "Enabling" : "Disabling");
}

void _partition_log(const char* format, ...) {
  partition_logging_function_t fn = state().logging;
  // Without a hook the arguments are never read, so callers may log unconditionally.
  if (fn == nullptr) return;
  va_list ap;
  va_start(ap, format);
  fn(format, ap);
  va_end(ap);
}

// The signature matches partition_output_function_t, so this function can be given to the command
// runner as its output callback; the context is ignored.
void _partition_execution_log(const char* bytes, size_t length, void* /*context*/) {
  partition_execution_logging_function_t fn = state().execution_logging;
  if (fn != nullptr) fn(bytes, length);
}

// A row out of range gives an empty string and not NULL, so the result can be printed or compared
// directly.
const char* partition_device_node_path(int row) {
  if (row < 0 || row >= PARTITION_ROWS) return "";
  return state().table[row].node;
}
const char* partition_storage_device_node_path(void) { return state().storage_device_node_path; }
const char* partition_velk_container_device_node_path(void) {
  return state().velk_container_device_node_path;
}
bool partition_using_velk(void) { return state().using_Velk; }
// A bad row gives the same -1 as a row that was not found.
int32_t partition_gpt_index(int row) {
  if (row < 0 || row >= PARTITION_ROWS) return -1;
  return state().table[row].index;
}

}  // extern "C"
