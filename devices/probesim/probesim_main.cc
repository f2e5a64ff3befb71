// probesim: a simulated debug probe set up by a scenario property list (see scenario.cc).
//
//   probesim SCENARIO [READY_FILE]
// Listens on 127.0.0.1 only. When everything listens it writes one line
// "map=N daemon=N ethernet=N device0=N device1=N ..." (-1 for what is off) to READY_FILE
// (atomically) or to standard output, then serves until SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "devices/probesim/probesim.h"
#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace {
// The handler only sets this flag, because little else is allowed inside a signal handler; main
// polls it and does the real shutdown.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void add_faults(const std::string& path, size_t index, probesim::Probe& p);
}  // namespace

// Returns 2 for a usage error, 1 when the scenario, the listening ports or the ready file's
// temporary cannot be opened or loaded, and 0 after a signalled stop.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: probesim SCENARIO [READY_FILE]\n");
    return 2;
  }
  std::vector<probesim::Config> cfgs;
  probesim::Ports ports;
  std::string err;
  if (!probesim::load_scenario(argv[1], &cfgs, &ports, &err)) {
    fprintf(stderr, "probesim: %s\n", err.c_str());
    return 1;
  }
  std::vector<std::shared_ptr<probesim::Probe>> probes;
  // Faults are injected before the server exists, so the first client already meets them. The
  // index ties cfgs[i] to entry i of the scenario's "probes" array.
  for (size_t i = 0; i < cfgs.size(); i++) {
    probes.push_back(std::make_shared<probesim::Probe>(cfgs[i]));
    add_faults(argv[1], i, *probes.back());
  }
  // Handlers go in before the ready line is written, so a parent that signals as soon as it reads
  // that line sets g_stop instead of killing the process. Ignoring SIGPIPE turns a write to a
  // closed connection into an error return.
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  probesim::Server server(probes, ports);
  if (!server.ok()) {
    fprintf(stderr, "probesim: cannot listen on the scenario's ports\n");
    return 1;
  }
  std::string line = "map=" + std::to_string(server.map_port()) +
                     " daemon=" + std::to_string(server.daemon_port()) +
                     " ethernet=" + std::to_string(server.ethernet_port());
  for (size_t i = 0; i < probes.size(); i++)
    line += " device" + std::to_string(i) + "=" + std::to_string(server.device_port(i));
  line += "\n";
  if (argc == 3) {
    // The temporary sits beside the target, so rename replaces it in one step and a reader polling
    // READY_FILE never sees half a line.
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return 1;
    fputs(line.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), argv[2]);
  } else {
    fputs(line.c_str(), stdout);
    // Stdout is fully buffered when piped, so without the flush a waiting parent would see nothing
    // while the process sleeps in pause().
    fflush(stdout);
  }
  while (!g_stop) pause();
  server.stop();
  return 0;
}

namespace {

// Parses the scenario a second time, just for the "faults" list of one probe. Problems here are
// silent: a missing entry or unknown kind simply adds no fault.
void add_faults(const std::string& path, size_t index, probesim::Probe& p) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (1u << 20)) data.append(buf, n);
  fclose(f);
  auto pl = orv::yk::adopt(
      YkPropertyListCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<YkIndex>(data.size()), 0, nullptr, nullptr));
  YkArrayRef arr = orv::yk::get_array(orv::yk::as_dict(pl.get()), "probes");
  if (arr == nullptr || static_cast<size_t>(YkArrayGetCount(arr)) <= index) return;
  YkDictionaryRef d = orv::yk::as_dict(
      static_cast<YkTypeRef>(YkArrayGetValueAtIndex(arr, static_cast<YkIndex>(index))));
  YkArrayRef faults = orv::yk::get_array(d, "faults");
  static const std::pair<const char*, probesim::FaultKind> kNames[] = {
      {"wrong-id", probesim::FaultKind::kWrongId},
      {"split", probesim::FaultKind::kSplit},
      {"oversize", probesim::FaultKind::kOversize},
      {"unannounced", probesim::FaultKind::kUnannounced},
      {"close-mid-read", probesim::FaultKind::kCloseMidRead},
      {"silence", probesim::FaultKind::kSilence},
      {"kick", probesim::FaultKind::kKick},
      {"status", probesim::FaultKind::kStatus},
      {"dap-status", probesim::FaultKind::kDapStatus},
      {"i2c-status", probesim::FaultKind::kI2cStatus},
      {"zero-words", probesim::FaultKind::kZeroWords}};
  // The limit of 64 counts list positions, so skipped entries use it up too.
  for (YkIndex i = 0; faults != nullptr && i < YkArrayGetCount(faults) && i < 64; i++) {
    YkDictionaryRef fd =
        orv::yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(faults, i)));
    if (fd == nullptr) continue;
    std::string kind = orv::yk::utf8(orv::yk::get_string(fd, "kind"));
    // kSilence is only a placeholder; an entry whose kind matches no name is dropped before
    // inject.
    probesim::Fault fl{probesim::FaultKind::kSilence};
    bool found = false;
    for (auto& [nm, k] : kNames)
      if (kind == nm) {
        fl.kind = k;
        found = true;
      }
    if (!found) continue;
    // v is read only after a successful conversion, so an absent key leaves the Fault default. The
    // casts keep the low bits: a code of 65537 becomes 1.
    long long v;
    if (YkNumberRef nb = orv::yk::get_number(fd, "code");
        nb && YkNumberGetValue(nb, kYkNumberSInt64Type, &v))
      fl.code = static_cast<uint16_t>(v);
    if (YkNumberRef nb = orv::yk::get_number(fd, "value");
        nb && YkNumberGetValue(nb, kYkNumberSInt64Type, &v))
      fl.value = static_cast<uint32_t>(v);
    if (YkNumberRef nb = orv::yk::get_number(fd, "count");
        nb && YkNumberGetValue(nb, kYkNumberSInt64Type, &v))
      fl.count = static_cast<int>(v);
    p.inject(fl);
  }
}

}  // namespace
