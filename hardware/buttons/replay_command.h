// The replay command of the control library: sample files of recorded sensor events are
// packed per sensor service and loaded into the co-processor's application service
// ("ZeloApp"), and replays are enabled, disabled, unloaded and listed.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class VirtualEvent {
 public:
  virtual ~VirtualEvent() = default;
  virtual bool parse(const std::map<std::string, std::string>& values) = 0;
  virtual uint32_t payload_size() const = 0;
  virtual std::vector<uint8_t> payload() const = 0;
  virtual std::string service_name() const = 0;
};

// Sample-file groups by service name (ascending), events in file order. False (with the
// check reports written) when a field is not a key=value pair or the file cannot be read.
bool read_sample_file(const char* path,
                      std::map<std::string, std::vector<std::unique_ptr<VirtualEvent>>>* groups);
// Same over text already in memory.
bool read_sample_text(const std::string& text,
                      std::map<std::string, std::vector<std::unique_ptr<VirtualEvent>>>* groups);

int replay_command(const char* subcommand, int argc, char** argv, int* index);
void print_replay_usage();
