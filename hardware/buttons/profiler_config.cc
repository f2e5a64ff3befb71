#include "hardware/buttons/profiler_config.h"

#include <stdio.h>
#include <string.h>

#include "hardware/buttons/profile_record.h"
#include "hardware/buttons/zelo_util.h"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  if (!s.empty() && s.back() == sep) {
    // a trailing separator adds nothing
  }
  return parts;
}

const name_value kExec[] = {{"thread", 0},  {"function", 1}, {"workloop", 2},
                            {"command", 3}, {"packet", 3},   {"extfunction", 4}};
const name_value kTrace[] = {{"remoteq", 0}, {"endpoint", 1}, {"systick", 2}};
const name_value kSensor[] = {{"accel", 0},  {"gyro", 1}, {"compass", 2},    {"pressure", 3},
                              {"tamber", 4}, {"als", 5},  {"temperature", 6}};
const name_value kGloam[] = {{"gloam", 0}};
const name_value kStratok[] = {{"stratok", 0}};
const name_value kInterrupt[] = {{"gpio", 0}};
const name_value kUart[] = {{"uart0", 0}, {"uart1", 1}, {"uart2", 2}};

const name_value kSensorReports[] = {{"lat", 0x1},
                                     {"raw", 0x2},
                                     {"data", 0x4},
                                     {"rdata", 0x6},
                                     {"filtered", 0x8},
                                     {"apdata", 0x10},
                                     {"writereg", 0x20},
                                     {"readreg", 0x40},
                                     {"update", 0x80},
                                     {"filterstate", 0x100},
                                     {"sensorinfo", 0x200},
                                     {"annotation", 0x400},
                                     {"decimationinfo", 0x800},
                                     {"t-magnitude", 0x10000},
                                     {"t-latency", 0x20000},
                                     {"error", 0x40000}};
const name_value kGloamReports[] = {{"latency", 0x1}, {"monitor", 0x2}, {"trig-lat", 0x10000}};
const name_value kUartReports[] = {{"actions", 0x1}, {"data", 0x2}, {"raw", 0x4}};
const name_value kCommandReports[] = {{"command", 0x1F}, {"report", 0xE0}};

struct Profiler {
  const char* word;
  uint32_t id;
  const name_value* components;
  size_t component_count;
  bool numeric_components;
  const name_value* reports;
  size_t report_count;
  bool uses_reports;
  uint32_t all;
  bool all_replaces;
  bool services;
};

#define N(a) a, sizeof(a) / sizeof(a[0])
const Profiler kProfilers[] = {
    {"exec", 0, N(kExec), false, nullptr, 0, false, 0, false, false},
    {"trace", 1, N(kTrace), true, nullptr, 0, true, 0xFFFFFFFF, true, true},
    {"sensor", 2, N(kSensor), false, N(kSensorReports), true, 0xFFFF, false, false},
    {"gloam", 3, N(kGloam), false, N(kGloamReports), true, 0x1, false, false},
    {"stratok", 4, N(kStratok), false, nullptr, 0, true, 0xFFFF, false, false},
    {"interrupt", 5, N(kInterrupt), false, nullptr, 0, true, 0xFFFF, false, false},
    {"uart", 6, N(kUart), false, N(kUartReports), true, 0xFFFF, false, false},
};
#undef N

#define CFG_FAIL(check) \
  report_check_failure("zelotoollib", (check), "bail", nullptr, __FILE_NAME__, __LINE__, 0)

uint32_t report_mask(const std::vector<std::string>& words, const name_value* names, size_t count,
                     uint32_t all, bool all_replaces) {
  uint32_t mask = 0;
  for (const std::string& w : words) {
    if (w == "stop") continue;
    if (w == "all") {
      mask = all_replaces ? all : (mask | all);
      continue;
    }
    bool named = false;
    for (size_t i = 0; i < count; ++i)
      if (w == names[i].name) {
        mask |= names[i].value;
        named = true;
        break;
      }
    if (!named) mask |= static_cast<uint32_t>(parse_number(w.c_str(), "report mask is invalid"));
  }
  return mask;
}

bool fill_services(const std::vector<std::string>& words, ProfilerComponent* r) {
  size_t service_i = 0;
  for (const std::string& w : words) {
    if (!(service_i < (sizeof(r->services) / sizeof(r->services[0])))) {
      CFG_FAIL("service_i < (sizeof(config.services) / sizeof(config.services[0]))");
      return false;
    }
    memset(r->services[service_i], 0, 4);
    memcpy(r->services[service_i], w.data(), w.size() < 4 ? w.size() : 4);
    ++service_i;
  }
  return true;
}

}  // namespace

bool init_component_record(uint32_t profiler, const std::string& component,
                           const std::string& first_report, const name_value* names,
                           size_t name_count, ProfilerComponent* out, bool numeric_components) {
  memset(out, 0, sizeof *out);
  out->profiler = profiler;
  out->reports = 0xFFFFFFFF;
  if (component == "stop") {
    out->action = 2;
    return true;
  }
  bool found = false;
  for (size_t i = 0; i < name_count; ++i)
    if (component == names[i].name) {
      out->component = names[i].value;
      found = true;
      break;
    }
  if (!found) {
    if (!numeric_components) {
      CFG_FAIL("enable_num_components");
      return false;
    }
    out->component = static_cast<uint32_t>(parse_number(component.c_str(), "component is invalid"));
  }
  if (first_report == "stop") out->action = 1;
  return true;
}

bool parse_profiler_config(const std::string& argument, std::vector<ProfilerComponent>* records) {
  const std::vector<std::string> parts = split(argument, ':');
  if (parts.size() < 2 || parts.size() > 4) return false;
  const std::vector<std::string> components = split(parts[1], ',');
  const std::vector<std::string> reports =
      parts.size() > 2 ? split(parts[2], ',') : std::vector<std::string>{"all"};
  const std::vector<std::string> services =
      parts.size() > 3 ? split(parts[3], ',') : std::vector<std::string>{"all"};
  const Profiler* p = nullptr;
  for (const Profiler& cand : kProfilers)
    if (parts[0] == cand.word) p = &cand;
  if (p == nullptr) {
    CFG_FAIL("false");
    return false;
  }
  if (p->id == 0 && components.size() != 1) {
    CFG_FAIL("components.size() == 1");
    return false;
  }
  const std::string first_report = reports.empty() ? std::string() : reports[0];
  for (const std::string& comp : components) {
    ProfilerComponent r;
    if (!init_component_record(p->id, comp, first_report, p->components, p->component_count, &r,
                               p->numeric_components))
      return false;
    if (p->id == 0) {
      if (comp != "stop") {
        if (r.component == 1) {
          if (first_report != "all")
            snprintf(r.thread, sizeof r.thread, "%s", first_report.c_str());
        } else if (r.component == 3) {
          r.reports = report_mask(reports, kCommandReports, 2, 0xFFFFFFFF, true);
          if (!fill_services(services, &r)) return false;
        } else if (r.component == 4) {
          r.reports = report_mask(reports, nullptr, 0, 0xFFFFFFFF, true);
          if (!fill_services(services, &r)) return false;
        }
      }
    } else {
      r.reports = report_mask(reports, p->reports, p->report_count, p->all, p->all_replaces);
      if (p->services && !fill_services(services, &r)) return false;
    }
    records->push_back(r);
    print_profiler_component(r);
  }
  return true;
}

void print_profiler_component(const ProfilerComponent& r) {
  const std::string profiler = profile_category_name(r.profiler);
  const std::string component = profile_component_name(r.profiler, r.component);
  const char* action = r.action == 0   ? "enable"
                       : r.action == 1 ? "disable"
                       : r.action == 2 ? "stop"
                                       : "unknown";
  if (r.profiler == 0 && r.component == 1) {
    char thread[25];
    memcpy(thread, r.thread, 24);
    thread[24] = 0;
    printf("    profiler %-10s is %sd [component=%s, reports=%x, thread=%s]\n", profiler.c_str(),
           action, component.c_str(), r.reports, thread[0] ? thread : "all");
  } else if (r.profiler == 0 && (r.component == 3 || r.component == 4)) {
    std::string list;
    for (int i = 0; i < 8; ++i) {
      uint32_t id;
      memcpy(&id, r.services[i], 4);
      if (id == 0) break;
      list += std::to_string(id) + " ";
    }
    printf("    profiler %-10s is %sd [component=%s, reports=%x services=%s]\n", profiler.c_str(),
           action, component.c_str(), r.reports, list.c_str());
  } else {
    printf("    profiler %-10s is %sd [component=%s, reports=%x]\n", profiler.c_str(), action,
           component.c_str(), r.reports);
  }
  fflush(stdout);
}
