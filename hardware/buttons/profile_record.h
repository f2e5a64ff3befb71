// Profile records of the co-processor's profiler (48 bytes: header word with type, event,
// component and category ids, sequence number, timestamp in microseconds, 32-byte payload)
// and the decoder classes that turn one into a line of text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>

constexpr size_t kProfileRecordSize = 48;

struct ProfileRecord {
  uint8_t bytes[kProfileRecordSize];
};

class profile_decoder {
 public:
  std::string record_text(const ProfileRecord& r) const;
  std::string category_name(uint32_t category) const;
  virtual std::string component_name(uint32_t component) const;
  virtual std::string event_name(uint32_t component, uint32_t event) const;
  virtual void print_payload(std::ostringstream& line, const ProfileRecord& r) const;

 protected:
  void generic_payload(std::ostringstream& line, const ProfileRecord& r) const;
};

std::string profile_record_text(const ProfileRecord& r);
std::string profile_category_name(uint32_t category);
std::string profile_component_name(uint32_t category, uint32_t component);

struct name_row {
  uint32_t value;
  const char* name;
};
std::string name_for_value(const name_row* rows, size_t count, uint32_t value);
std::string bytes_to_list_text(const uint8_t* bytes, size_t count);
std::string key_label(const std::string& key);
std::string quoted(const std::string& text);
int timesync_to_calendar_text(uint64_t timestamp, std::string* text);
