// Service connections kept open for a command (service_conn, profiler_conn with the mapped
// shared data queue) and the three readers of profile records: a get of 0xD1 on "profile",
// a structure method of the profiler user client, and the shared data queue. Records print
// as decoded text (human mode) or as one "prof-event " hex line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hardware/buttons/profile_record.h"
#include "hardware/userclient/user_client.h"

class service_conn {
 public:
  explicit service_conn(const char* name) : name_(name) {}
  virtual ~service_conn();
  service_conn(const service_conn&) = delete;
  service_conn& operator=(const service_conn&) = delete;
  bool open(bool quiet);
  UcConnect* connection() const { return connection_; }

 protected:
  const char* name_;
  UcConnect* connection_ = nullptr;
  rg_service_t service_ = 0;
  rg_service_t child_ = 0;
};

class profiler_conn : public service_conn {
 public:
  explicit profiler_conn(const char* name) : service_conn(name) {}
  ~profiler_conn() override;
  bool map(bool quiet);
  UcQueue* queue() const { return queue_; }
  // Receives the queue's "data available" messages once mapped.
  UcNotificationPort* port() const { return port_; }

 private:
  UcQueue* queue_ = nullptr;
  UcNotificationPort* port_ = nullptr;
};

void print_profile_record(const ProfileRecord& r);
void zelo_profile_hexdump(const char* label, const ProfileRecord& r);
void output_profile_record(const ProfileRecord& r, bool human);

void dump_profile_service_records(bool human);
void drain_profiler_records(bool human, uint32_t selector);
int drain_data_queue(UcQueue* queue, bool* finished, bool human);
