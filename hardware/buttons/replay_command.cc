#include "hardware/buttons/replay_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "hardware/buttons/profile_output.h"
#include "hardware/buttons/zelo_calls.h"
#include "hardware/buttons/zelo_util.h"
#include "platform/base/sysroot.h"

namespace {

constexpr uint32_t kReplayCommand = 0x47;
constexpr size_t kStatusCapacity = 512;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string value(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

uint32_t number(const std::map<std::string, std::string>& m, const char* key) {
  return static_cast<uint32_t>(parse_number(value(m, key).c_str(), "error converting samples"));
}

uint32_t temperature(const std::map<std::string, std::string>& m) {
  const int16_t hundredths = static_cast<int16_t>(
      parse_number(value(m, "temperature").c_str(), "error converting samples"));
  const int32_t fixed = (static_cast<int32_t>(hundredths) * 65536) / 100;
  return static_cast<uint32_t>(fixed);
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class AxisEvent : public VirtualEvent {
 public:
  bool parse(const std::map<std::string, std::string>& m) override {
    if (value(m, "shake") == "1") {
      printf("Shake samples are not allowed\n");
      fflush(stdout);
      abort();
    }
    sample_ = number(m, "sampleid");
    temp_ = temperature(m);
    x_ = number(m, "x");
    y_ = number(m, "y");
    z_ = number(m, "z");
    return true;
  }
  uint32_t payload_size() const override { return 24; }
  std::vector<uint8_t> payload() const override {
    std::vector<uint8_t> b;
    for (uint32_t v : {24u, sample_, temp_, x_, y_, z_}) put32(b, v);
    return b;
  }

 private:
  uint32_t sample_ = 0, temp_ = 0, x_ = 0, y_ = 0, z_ = 0;
};

class AccelEvent : public AxisEvent {
 public:
  std::string service_name() const override { return "accel"; }
};
class GyroEvent : public AxisEvent {
 public:
  std::string service_name() const override { return "gyro"; }
};
class CompassEvent : public AxisEvent {
 public:
  std::string service_name() const override { return "compass"; }
};

class PressureEvent : public VirtualEvent {
 public:
  bool parse(const std::map<std::string, std::string>& m) override {
    sample_ = number(m, "sampleid");
    temp_ = temperature(m);
    p_ = number(m, "p");
    return true;
  }
  uint32_t payload_size() const override { return 16; }
  std::vector<uint8_t> payload() const override {
    std::vector<uint8_t> b;
    for (uint32_t v : {16u, sample_, temp_, p_}) put32(b, v);
    return b;
  }
  std::string service_name() const override { return "pressure"; }

 private:
  uint32_t sample_ = 0, temp_ = 0, p_ = 0;
};

std::unique_ptr<VirtualEvent> make_event(const std::string& tag) {
  if (tag == "accel") return std::make_unique<AccelEvent>();
  if (tag == "gyro") return std::make_unique<GyroEvent>();
  if (tag == "compass") return std::make_unique<CompassEvent>();
  if (tag == "pressure") return std::make_unique<PressureEvent>();
  return nullptr;
}

bool read_lines(std::istream& in,
                std::map<std::string, std::vector<std::unique_ptr<VirtualEvent>>>* groups) {
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line, ',');
    if (fields.empty()) continue;
    std::map<std::string, std::string> values;
    for (size_t i = 1; i < fields.size(); ++i) {
      const std::vector<std::string> pair = split(fields[i], '=');
      if (pair.size() != 2) {
        ZELO_CHECK_FAIL("pair.size() == 2", 0);
        groups->clear();
        return false;
      }
      values[pair[0]] = pair[1];
    }
    const std::string& tag = fields[0];
    if (tag.empty() || tag[0] == '#' || tag.find(' ') != std::string::npos) continue;
    std::unique_ptr<VirtualEvent> e = make_event(tag);
    if (!e) {
      printf("Warning: Unknown event tag %s\n", tag.c_str());
      continue;
    }
    e->parse(values);
    (*groups)[e->service_name()].push_back(std::move(e));
  }
  return true;
}

bool need_arg(int argc, int index) {
  if (argc > index) return true;
  ZELO_CHECK_FAIL("argc > optind", 0);
  return false;
}

int load(int argc, char** argv, int* index) {
  if (!need_arg(argc, *index)) return 1;
  const char* file = argv[(*index)++];
  uint32_t completion = 1, location = 1;
  if (*index < argc) {
    const std::string w = argv[(*index)++];
    if (w == "default")
      completion = 0;
    else if (w == "periodic")
      completion = 1;
    else if (w == "stop")
      completion = 2;
    else {
      printf("Invalid completion: %s\n", w.c_str());
      return 1;
    }
  }
  if (*index < argc) {
    const std::string w = argv[(*index)++];
    if (w == "dram")
      location = 1;
    else if (w == "sram" || w == "local")
      location = 2;
    else {
      printf("Invalid location: %s\n", w.c_str());
      return 1;
    }
  }
  std::map<std::string, std::vector<std::unique_ptr<VirtualEvent>>> groups;
  if (!read_sample_file(file, &groups)) {
    ZELO_CHECK_FAIL("success", 0);
    return 1;
  }
  for (const auto& [name, events] : groups) {
    int32_t id = 0;
    if (!zelo_service_id(name.c_str(), &id)) {
      ZELO_CHECK_FAIL("success", 0);
      return 1;
    }
    std::vector<uint8_t> buf;
    uint32_t bytes = 0;
    for (const auto& e : events) bytes += e->payload_size();
    for (uint32_t v : {static_cast<uint32_t>(id), completion, location, bytes}) put32(buf, v);
    for (const auto& e : events) {
      const std::vector<uint8_t> p = e->payload();
      buf.insert(buf.end(), p.begin(), p.end());
    }
    service_conn app("ZeloApp");
    if (!app.open(false)) {
      ZELO_CHECK_FAIL("success", 0);
      return 1;
    }
    int rc = uc_call(app.connection(), 0, nullptr, 0, buf.data(), buf.size(), nullptr, nullptr);
    if (rc != 0) {
      ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
      return 1;
    }
    printf("%s: loaded %d events\n", name.c_str(), static_cast<int>(events.size()));
    fflush(stdout);
  }
  return 0;
}

int unload(int argc, char** argv, int* index) {
  if (!need_arg(argc, *index)) return 1;
  const std::string d = argv[(*index)++];
  int32_t id = -1;
  if (d != "all" && !zelo_service_id(d.c_str(), &id)) {
    ZELO_CHECK_FAIL("success", 0);
    return 1;
  }
  uint8_t rec[16] = {0};
  memcpy(rec, &id, 4);
  service_conn app("ZeloApp");
  if (!app.open(false)) {
    ZELO_CHECK_FAIL("success", 0);
    return 1;
  }
  int rc = uc_call(app.connection(), 1, nullptr, 0, rec, sizeof rec, nullptr, nullptr);
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return 1;
  }
  return 0;
}

int replay_set_state(int argc, char** argv, int* index, uint32_t state) {
  if (!need_arg(argc, *index)) return 1;
  int32_t id = 0;
  if (!zelo_service_id(argv[(*index)++], &id)) {
    ZELO_CHECK_FAIL("success", 0);
    return 1;
  }
  uint8_t rec[16] = {0};
  memcpy(rec, &id, 4);
  memcpy(rec + 4, &state, 4);
  return zelo_set("ZeloApp", kReplayCommand, rec, sizeof rec) == 0 ? 0 : 1;
}

int get_status() {
  std::vector<uint8_t> reply(kStatusCapacity);
  size_t len = reply.size();
  int rc = zelo_get("ZeloApp", kReplayCommand, reply.data(), &len);
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return 1;
  }
  printf("Replay status:\n");
  if (len > reply.size()) len = reply.size();
  static const char* states[] = {"stopped", "paused", "enabled"};
  for (size_t off = 0; off + 16 <= len; off += 16) {
    int32_t id;
    uint32_t state;
    memcpy(&id, reply.data() + off, 4);
    memcpy(&state, reply.data() + off + 4, 4);
    char name[128];
    if (!zelo_service_name(id, name)) snprintf(name, sizeof name, "%d", id);
    printf("Service %s is %s\n", name, state < 3 ? states[state] : "unknown");
  }
  fflush(stdout);
  return 0;
}

}  // namespace

bool read_sample_file(const char* path,
                      std::map<std::string, std::vector<std::unique_ptr<VirtualEvent>>>* groups) {
  std::ifstream fs(orv::path(path));
  if (!fs) {
    ZELO_CHECK_FAIL("fs", 0);
    return false;
  }
  return read_lines(fs, groups);
}

bool read_sample_text(const std::string& text,
                      std::map<std::string, std::vector<std::unique_ptr<VirtualEvent>>>* groups) {
  std::istringstream in(text);
  return read_lines(in, groups);
}

void print_replay_usage() {
  static const char* lines[] = {"usage:",
                                "    pressmeter --replay load <file> <completion_policy: "
                                "default|periodic|stop> <location: sram|dram>",
                                "    pressmeter --replay unload <service>",
                                "    pressmeter --replay enable <service>",
                                "    pressmeter --replay disable <service>",
                                "    pressmeter --replay get-status",
                                "    pressmeter --replay help"};
  for (const char* l : lines) printf("%s\n", l);
  fflush(stdout);
}

int replay_command(const char* subcommand, int argc, char** argv, int* index) {
  const std::string sub = subcommand ? subcommand : "";
  if (sub == "help") {
    print_replay_usage();
    return 0;
  }
  if (sub == "load") return load(argc, argv, index);
  if (sub == "unload") return unload(argc, argv, index);
  if (sub == "enable") return replay_set_state(argc, argv, index, 2);
  if (sub == "disable") return replay_set_state(argc, argv, index, 1);
  if (sub == "get-status") return get_status();
  printf("Invalid subcommand %s\n\n", sub.c_str());
  print_replay_usage();
  return 1;
}
