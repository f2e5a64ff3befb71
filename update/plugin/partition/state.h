// The partition library's process-wide state (internal to the library).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/plugin/partition/partition.h"

namespace libpartition {

inline constexpr size_t kNodeBuffer = 32;

struct PartitionRow {
  char* node;     // one of the four role buffers below
  int32_t index;  // index in the GUID partition table, -1 = not found
  const char* name;
};

struct State {
  char storage_device_node_path[kNodeBuffer] = "/dev/disk0";
  char velk_container_device_node_path[kNodeBuffer] = {};
  char system_device_node_path[kNodeBuffer] = {};
  char data_device_node_path[kNodeBuffer] = {};
  char baseband_data_partition_device_node_path[kNodeBuffer] = {};
  char update_device_node_path[kNodeBuffer] = {};
  bool using_Velk = false;
  PartitionRow table[PARTITION_ROWS] = {
      {system_device_node_path, -1, "System"},
      {data_device_node_path, -1, "Data"},
      {baseband_data_partition_device_node_path, -1, "Baseband Data"},
      {update_device_node_path, -1, "Update"},
  };
  bool requirePartitionUnmounting = true;
  partition_logging_function_t logging = nullptr;
  partition_execution_logging_function_t execution_logging = nullptr;
  partition_execution_function_t execute_command = nullptr;
};

State& state();

}  // namespace libpartition
