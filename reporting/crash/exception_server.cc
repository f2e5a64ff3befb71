#include "reporting/crash/exception_server.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/exception/crash_port.h"
#include "platform/exception/exception_message.h"
#include "platform/nvram/nvram_store.h"
#include "platform/report/notify.h"
#include "platform/report/settings.h"
#include "platform/service/service.h"
#include "platform/syslog/syslog.h"
#include "reporting/crash/crash_report.h"
#include "reporting/crash/gpu_event.h"

namespace orv::crash {

namespace {

using report::Value;

struct ServiceState {
  int port = -1;
  ServerOptions opts;
  std::string ota_uuid_text;
  bool has_ota = false;
  std::mutex log_lock;
  std::vector<std::string> log_files;
  std::mutex busy_lock;
  std::condition_variable busy_cv;
  int busy = -1;
  bool single_shot = false;
  bool beta_written = false;
};
ServiceState* g_state = nullptr;

void start_exception_server_thread();

int begin_exception_handling() {
  std::lock_guard<std::mutex> g(g_state->busy_lock);
  g_state->busy = g_state->busy == -1 ? 1 : g_state->busy + 1;
  if (!g_state->single_shot) start_exception_server_thread();
  return g_state->busy;
}

int64_t num(YkDictionaryRef d, const char* k, bool* ok = nullptr) {
  int64_t v = 0;
  YkNumberRef n = yk::get_number(d, k);
  if (ok) *ok = n != nullptr;
  if (n) YkNumberGetValue(n, kYkNumberSInt64Type, &v);
  return v;
}

int catch_mach_exception_raise_state_identity(YkDictionaryRef msg,
                                              const std::vector<int64_t>& codes,
                                              const std::vector<uint32_t>& state, void** out) {
  int n = begin_exception_handling();
  pid_t pid = static_cast<pid_t>(num(msg, "pid"));
  int type = static_cast<int>(num(msg, "exception"));
  if (n >= 6) {
    report::TavixErrorReport::logSafely([&] {
      orv_syslog(ORV_LOG_ERR, "faultscribe",
                 "Too many crashes in rapid succession! No crash report being written for pid %d",
                 pid);
    });
    return 0;
  }
  if (type == 10) return 5;
  int rtype = type;
  uint64_t c0 = codes.size() > 0 ? static_cast<uint64_t>(codes[0]) : 0;
  uint64_t c1 = codes.size() > 1 ? static_cast<uint64_t>(codes[1]) : 0;
  if (type == 13 && ((c0 == 10 && c1 == 0x100000007ull) || (c0 == 11 && c1 == 0))) rtype = 11;
  CrashTask task;
  task.pid = pid;
  if (YkArrayRef th = yk::get_array(msg, "threads")) {
    for (YkIndex i = 0; i < YkArrayGetCount(th) && i < 4096; ++i) {
      auto t = yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(th, i)));
      if (!t) continue;
      orv::task::Regs r;
      bool ok = false;
      r.pc = static_cast<uint64_t>(num(t, "pc", &ok));
      r.valid = ok;
      r.sp = static_cast<uint64_t>(num(t, "sp"));
      r.fp = static_cast<uint64_t>(num(t, "fp"));
      // Unsigned values above 2^63 come back through the signed read unchanged in bits.
      task.held[static_cast<pid_t>(num(t, "tid"))] = r;
    }
  }
  pid_t tid = static_cast<pid_t>(num(msg, "tid"));
  auto report =
      std::make_unique<CrashReport>(task, rtype, tid, static_cast<int>(num(msg, "flavor")),
                                    state.data(), static_cast<uint32_t>(state.size()));
  bool corpse = type == 13;
  if (corpse) {
    report->setExceptionCodes(codes);
    YkDataRef cd = yk::get_data(msg, "corpse");
    report->autopsyCorpse(cd ? YkDataGetBytePtr(cd) : nullptr,
                          cd ? static_cast<size_t>(YkDataGetLength(cd)) : 0);
  } else {
    if (pid <= 0) {
      orv_syslog(ORV_LOG_ERR, "faultscribe",
                 "Invalid PID from pid_for_task (result %d)! No crash report written", 3);
      return 0;
    }
    report->setSignal(static_cast<int>(num(msg, "signal")));
    report->inspectLivePid(pid, codes.data(), static_cast<uint32_t>(codes.size()));
  }
  orv_syslog(ORV_LOG_NOTICE, "faultscribe", "Formulating report for %s[%d] %s",
             corpse ? "corpse" : "process", report->proc_id(), report->procName().c_str());
  *out = report.release();
  return 0;
}

void exception_server_thread() {
  int fd = -1;
  orv::service::Peer peer;
  int rc = orv::service::accept_peer(g_state->port, &fd, &peer);
  void* captured = nullptr;
  bool counted = true;
  if (rc == ORV_OK) {
    yk::Ref<YkDictionaryRef> msg;
    rc = orv::service::receive_message(fd, &msg, 30000);
    if (rc == ORV_OK) {
      bool gpu = false;
      int code = exception_message_demux(msg.get(), &captured, &gpu);
      counted = !gpu;
      if (!gpu) {
        int64_t id = num(msg.get(), "id");
        auto reply = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                         &kYkTypeDictionaryValueCallBacks));
        auto idn = yk::adopt(YkNumberCreateInt64(id + 100));
        auto rn = yk::adopt(YkNumberCreateInt64(code));
        YkDictionarySetValue(reply, yk::str("id").get(), idn.get());
        YkDictionarySetValue(reply, yk::str("result").get(), rn.get());
        orv::service::send_message(fd, reply.get());
      } else {
        // A GPU message starts the next server thread itself and is not counted.
        start_exception_server_thread();
      }
    }
    close(fd);
  }
  if (rc != ORV_OK) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "mach_msg_server_once() failed with error %d: %s", rc,
               orv_strerror(rc));
    std::lock_guard<std::mutex> g(g_state->busy_lock);
    if (g_state->busy == -1) start_exception_server_thread();
  }
  if (captured) {
    std::unique_ptr<CrashReport> r(static_cast<CrashReport*>(captured));
    r->loadBundleInfo();
    if (g_state->has_ota) r->setApplicationSpecificInformation(g_state->ota_uuid_text.c_str());
    if (r->saveToDir(g_state->opts.has_dir ? g_state->opts.report_dir.c_str() : nullptr)) {
      std::lock_guard<std::mutex> g(g_state->log_lock);
      if (r->is_beta()) g_state->beta_written = true;
      g_state->log_files.push_back(r->logfile());
    }
  }
  if (counted) {
    std::lock_guard<std::mutex> g(g_state->busy_lock);
    if (g_state->busy > 0)
      --g_state->busy;
    else
      g_state->busy = 0;
    g_state->busy_cv.notify_all();
  }
}

void start_exception_server_thread() { std::thread(exception_server_thread).detach(); }

}  // namespace

int exception_message_demux(YkDictionaryRef msg, void** report_out, bool* is_gpu) {
  *report_out = nullptr;
  *is_gpu = false;
  bool has_id = false;
  int64_t id = num(msg, "id", &has_id);
  if (id == orv::exc::kMsgGpuEvent) {
    *is_gpu = true;
    YkDataRef body = yk::get_data(msg, "body");
    decode_gpu_event_message(body ? YkDataGetBytePtr(body) : nullptr,
                             body ? static_cast<size_t>(YkDataGetLength(body)) : 0);
    return 0;
  }
  if (!has_id || (id != orv::exc::kMsgRaise && id != orv::exc::kMsgRaiseState &&
                  id != orv::exc::kMsgRaiseStateIdentity))
    return orv::exc::kReplyBadId;
  YkArrayRef codes = yk::get_array(msg, "codes");
  YkDataRef state = yk::get_data(msg, "state");
  if (!codes || YkArrayGetCount(codes) > orv::exc::kMaxCodes) return orv::exc::kReplyBadArguments;
  std::vector<int64_t> c;
  for (YkIndex i = 0; i < YkArrayGetCount(codes); ++i) {
    auto n = yk::as_number(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(codes, i)));
    if (!n) return orv::exc::kReplyBadArguments;
    int64_t v = 0;
    if (YkNumberIsUnsignedBig(n)) {
      uint64_t u = 0;
      YkNumberGetValue(n, kYkNumberUInt64Type, &u);
      v = static_cast<int64_t>(u);
    } else {
      YkNumberGetValue(n, kYkNumberSInt64Type, &v);
    }
    c.push_back(v);
  }
  std::vector<uint32_t> words;
  if (state) {
    YkIndex len = YkDataGetLength(state);
    if (len % 4 != 0 || len / 4 > orv::exc::kMaxStateWords) return orv::exc::kReplyBadArguments;
    words.resize(static_cast<size_t>(len / 4));
    if (len) memcpy(words.data(), YkDataGetBytePtr(state), static_cast<size_t>(len));
  }
  if (!yk::get_number(msg, "pid") || !yk::get_number(msg, "exception"))
    return orv::exc::kReplyBadArguments;
  if (id == orv::exc::kMsgRaise) {
    orv_syslog(ORV_LOG_ERR, "faultscribe",
               "catch_mach_exception_raise() should not ever be reached");
    return 5;
  }
  if (id == orv::exc::kMsgRaiseState) {
    orv_syslog(ORV_LOG_ERR, "faultscribe",
               "catch_mach_exception_raise_state() should not ever be reached");
    return 5;
  }
  if (!g_state) return 5;
  return catch_mach_exception_raise_state_identity(msg, c, words, report_out);
}

void _WqSetCrashExceptionPort(const std::string& port) {
  int rc = orv::exc::set_crash_port(port);
  if (rc != ORV_OK)
    orv_syslog(ORV_LOG_ERR, "faultscribe", "could not set the crash port to \"%s\" (%d: %s)",
               port.c_str(), rc, orv_strerror(rc));
}

int run_exception_server(const ServerOptions& opts) {
  static ServiceState state;
  g_state = &state;
  state.opts = opts;
  if (opts.has_dir) {
    auto v = orv::nvram::copy(yk::str("ota-uuid").get());
    if (YkDataRef d = yk::as_data(v.get())) {
      state.ota_uuid_text.assign(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                                 static_cast<size_t>(YkDataGetLength(d)));
      size_t z = state.ota_uuid_text.find('\0');
      if (z != std::string::npos) state.ota_uuid_text.resize(z);
      state.has_ota = true;
    }
  }
  const char* name = opts.safety_net ? "com.tavix.faultscribe.SafetyNet" : "com.tavix.faultscribe";
  int rc = orv::service::orv_service_check_in(name, &state.port);
  if (rc != ORV_OK) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "bootstrap_check_in() failed with status (%d: %s)", rc,
               orv_strerror(rc));
    return 1;
  }
  // A crash of the normal instance is reported by the safety net; the safety net itself
  // has no crash port.
  std::string crash_port;
  if (!opts.safety_net) {
    const char* net = "com.tavix.faultscribe.SafetyNet";
    struct stat st;
    std::string sock = orv::service::orv_service_path(net);
    int lrc = stat(orv::path(sock).c_str(), &st) != 0 ? orv_errno()
              : S_ISSOCK(st.st_mode)                  ? ORV_OK
                                                      : ORV_ENOENT;
    if (lrc == ORV_OK)
      crash_port = net;
    else
      orv_syslog(ORV_LOG_ERR, "faultscribe",
                 "bootstrap_look_up() failed to find com.tavix.faultscribe.SafetyNet with status "
                 "(%d: %s)",
                 lrc, orv_strerror(lrc));
  }
  _WqSetCrashExceptionPort(crash_port);
  state.single_shot =
      report::QYGetBoolAnswer("InternalBuild") &&
      report::DilytPreferencesGetBoolValue("SingleShotExit", "com.tavix.faultscribe", nullptr);
  {
    std::lock_guard<std::mutex> g(state.busy_lock);
    state.busy = -1;
  }
  start_exception_server_thread();
  if (!state.single_shot)
    orv_sleep_s(10);
  else
    orv_syslog(ORV_LOG_NOTICE, "faultscribe",
               "SingleShot mode, will exit immediately after handling one exception");
  {
    std::unique_lock<std::mutex> g(state.busy_lock);
    state.busy_cv.wait(g, [&] { return state.busy == 0; });
  }
  orv::service::orv_service_check_out(name, state.port);
  flush_gpu_snapshots();
  std::lock_guard<std::mutex> g(state.log_lock);
  if (state.beta_written) report::post_notification("com.tavix.faultscribe.beta", Value());
  if (!state.log_files.empty()) {
    report::Array files;
    for (auto& f : state.log_files) files.push_back(Value(f));
    report::post_notification("com.tavix.faultscribe.crash",
                              Value(report::Dict().set("logfiles", Value(std::move(files)))));
  }
  return 0;
}

}  // namespace orv::crash
