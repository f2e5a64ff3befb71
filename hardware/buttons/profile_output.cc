#include "hardware/buttons/profile_output.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hardware/buttons/zelo_calls.h"
#include "hardware/buttons/zelo_util.h"

service_conn::~service_conn() {
  if (connection_) uc_close(connection_);
  if (child_) RgObjectRelease(child_);
  if (service_) RgObjectRelease(service_);
}

bool service_conn::open(bool quiet) {
  rg_port_t port = 0;
  RgMasterPort(0, &port);
  service_ = RgServiceGetMatchingService(port, RgServiceNameMatching(name_));
  if (service_ == Rg_OBJECT_NULL) {
    if (!quiet) ZELO_CHECK_FAIL("service", 0);
    return false;
  }
  if (RgRegistryEntryGetChildEntry(service_, "RgService", &child_) != 0 || child_ == 0) {
    child_ = 0;
    ZELO_CHECK_FAIL("child", 0);
    return false;
  }
  int rc = uc_open(child_, 0, &connection_);
  if (rc != 0) {
    connection_ = nullptr;
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return false;
  }
  return true;
}

profiler_conn::~profiler_conn() {
  uc_notification_port_release(port_);
  port_ = nullptr;
  if (connection_ && queue_) delete queue_;
  queue_ = nullptr;
}

bool profiler_conn::map(bool quiet) {
  if (!open(false)) {
    ZELO_CHECK_FAIL("success", 0);
    return false;
  }
  int rc = uc_map_queue(connection_, 0, &queue_);
  if (rc != 0 || queue_ == nullptr) {
    queue_ = nullptr;
    if (!quiet) ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return false;
  }
  port_ = uc_data_queue_allocate_notification_port();
  if (port_ == nullptr) {
    ZELO_CHECK_FAIL("rxPort", 0);
    return false;
  }
  rc = uc_set_notification_port(connection_, 0, port_, 0);
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return false;
  }
  return true;
}

void print_profile_record(const ProfileRecord& r) {
  std::string text;
  try {
    text = profile_record_text(r);
  } catch (...) {
    text.clear();
  }
  printf("%s\n", text.c_str());
}

void zelo_profile_hexdump(const char* label, const ProfileRecord& r) {
  char line[256];
  if (!((strlen(label) + 2 * kProfileRecordSize + 1) < sizeof(line))) {
    fprintf(stderr,
            "Assertion failed: (strlen(label) + 2*bufLen + 1) < sizeof(line), function "
            "zelo_profile_hexdump\n");
    abort();
  }
  int n = snprintf(line, sizeof line, "%s", label);
  for (size_t i = 0; i < kProfileRecordSize; ++i)
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x", r.bytes[i]);
  printf("%s\n", line);
}

void output_profile_record(const ProfileRecord& r, bool human) {
  if (human)
    print_profile_record(r);
  else
    zelo_profile_hexdump("prof-event ", r);
  fflush(stdout);
}

namespace {

constexpr int kReadRounds = 10;

void print_records(const uint8_t* data, size_t len, bool human) {
  for (size_t off = 0; off + kProfileRecordSize <= len; off += kProfileRecordSize) {
    ProfileRecord r;
    memcpy(r.bytes, data + off, kProfileRecordSize);
    output_profile_record(r, human);
  }
  fflush(stdout);
}

}  // namespace

void dump_profile_service_records(bool human) {
  std::vector<uint8_t> reply(65536);
  for (int round = 0; round < kReadRounds; ++round) {
    size_t len = reply.size();
    int rc = zelo_get("profile", 0xD1, reply.data(), &len);
    if (rc != 0) {
      report_check_failure("zelotoollib", "result == 0 ", "bail", nullptr, __FILE_NAME__, __LINE__,
                           rc);
      return;
    }
    if (len == 0) return;
    print_records(reply.data(), len > reply.size() ? reply.size() : len, human);
  }
}

void drain_profiler_records(bool human, uint32_t selector) {
  profiler_conn conn("IMBRA_profile");
  if (!conn.open(true)) return;
  std::vector<uint8_t> reply(48000);
  for (int round = 0; round < kReadRounds; ++round) {
    size_t len = reply.size();
    int rc = uc_call(conn.connection(), selector, nullptr, 0, nullptr, 0, reply.data(), &len);
    if (rc != 0) {
      ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
      return;
    }
    if (len < kProfileRecordSize) return;
    print_records(reply.data(), len > reply.size() ? reply.size() : len, human);
  }
}

int drain_data_queue(UcQueue* queue, bool* finished, bool human) {
  if (queue == nullptr || !queue->has_data()) return 0;
  while (true) {
    ProfileRecord r;
    size_t len = kProfileRecordSize;
    memset(r.bytes, 0, sizeof r.bytes);
    int rc = queue->dequeue(r.bytes, &len);
    if (rc != 0) {
      ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
      return rc;
    }
    if (r.bytes[0] == 0) {
      *finished = true;
      return 0;
    }
    output_profile_record(r, human);
    if (!queue->has_data()) return 0;
  }
}
