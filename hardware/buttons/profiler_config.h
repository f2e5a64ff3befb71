// Profiler configuration: the 72-byte component record and the grammar
// "<profiler>:<component,...>[:<report,...>[:<service,...>]]" that builds records from
// command-line arguments.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct ProfilerComponent {
  uint32_t profiler;
  uint32_t component;
  uint32_t action;  // 0 enable, 1 disable, 2 stop
  uint32_t reports;
  char services[8][4];
  char thread[24];
};
static_assert(sizeof(ProfilerComponent) == 72, "component record is 72 bytes");

struct name_value {
  const char* name;
  uint32_t value;
};

bool init_component_record(uint32_t profiler, const std::string& component,
                           const std::string& first_report, const name_value* names,
                           size_t name_count, ProfilerComponent* out, bool numeric_components);
// Appends the records of one argument and prints each; false on a bad argument.
bool parse_profiler_config(const std::string& argument, std::vector<ProfilerComponent>* records);
void print_profiler_component(const ProfilerComponent& record);
