// The profile command of the control library: switching the profiler on and off,
// configuring components, the configuration report, log fetch, event sources, and the
// live monitor of the shared data queue. An interrupt (SIGINT) while a sub-command runs only
// sets a flag; the monitor loop, whose wait the signal interrupts, sends the stop command
// and drains the queue to its end record.
#pragma once

#include <stdint.h>

#include <vector>

#include "hardware/buttons/profiler_config.h"

// Runs the sub-command with argv[*index ...] as its arguments; returns 0 or 1.
int profile_command(const char* subcommand, int argc, char** argv, int* index);

bool profiler_enable(bool on);
bool apply_profiler_configs(const std::vector<ProfilerComponent>& records);
void parse_monitor_options(int argc, char** argv, int* index, uint32_t* duration_us, bool* human);
bool profiler_monitor(bool human, uint32_t duration_us);
