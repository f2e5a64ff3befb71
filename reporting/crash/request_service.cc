/*
 * Serves report requests over a named service: run_request_service accepts peers and gives each
 * connection a detached thread, where serve_peer reads messages, checks the peer, hands the
 * request to serviceRequest and sends the boolean result back. serviceRequest picks one of four
 * generators by operation number. Since connections run at the same time, two generators share
 * guarded state: up to five simulated crashes run together but no two for one pid, and a single
 * stackshot runs at a time. The purgel and memory reset generators take no lock here.
 */
#include "reporting/crash/request_service.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/exception/task.h"
#include "platform/report/settings.h"
#include "platform/syslog/syslog.h"
#include "reporting/crash/crash_report.h"
#include "reporting/crash/library/stackshot_report.h"
#include "reporting/crash/purgel_report.h"

namespace orv::crash {

namespace {

// Returns false and leaves *v alone when there is no number under the key, so callers set their
// default first. A negative number comes back as its two's complement: -1 reads as
// 0xffffffffffffffff.
bool get_u64(YkDictionaryRef d, const char* k, uint64_t* v) {
  YkNumberRef n = yk::get_number(d, k);
  if (!n) return false;
  if (YkNumberIsUnsignedBig(n)) return YkNumberGetValue(n, kYkNumberUInt64Type, v);
  int64_t s = 0;
  YkNumberGetValue(n, kYkNumberSInt64Type, &s);
  *v = static_cast<uint64_t>(s);
  return true;
}

bool get_str(YkDictionaryRef d, const char* k, std::string* s) {
  YkStringRef v = yk::get_string(d, k);
  if (!v) return false;
  *s = yk::utf8(v);
  return true;
}

// A sixth request blocks in acquire() until a slot is free, so every return after that acquire has
// to release one.
std::counting_semaphore<5>& simulate_slots() {
  static std::counting_semaphore<5> s(5);
  return s;
}
std::mutex g_pids_lock;
std::set<pid_t> g_in_progress;

// Held by the running stackshot until it is done. g_stackshot_info guards just the three values
// below and is held briefly, so a refused request can still read who has the slot and since when.
std::mutex g_stackshot_slot;
std::mutex g_stackshot_info;
// Zero while the slot's holder has not yet recorded its start, or has already cleared it.
double g_stackshot_started = 0;
std::string g_stackshot_requester;
int g_stackshot_ignored = 0;

// Returns the first process whose comm equals the name, or 0. The kernel cuts comm to 15
// characters, so a longer name would not match its process.
pid_t pid_from_hint(const char* name) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
    std::string c;
    std::getline(in, c);
    if (c == name) {
      found = atoi(e->d_name);
      break;
    }
  }
  closedir(d);
  return found;
}

// Signal 0 delivers nothing and just tests that the process exists and may be signalled. The pid >
// 0 test comes first because kill() takes 0 and negative values as process groups.
bool task_for_pid(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

bool generateSimulatedCrash(YkDictionaryRef p, pid_t from) {
  uint64_t pid64 = 0, code = 0, thread = 0;
  get_u64(p, "PID", &pid64);
  get_u64(p, "exception_code", &code);
  pid_t pid = static_cast<pid_t>(pid64);
  std::string caller, description;
  if (!get_str(p, "caller", &caller)) {
    // A process reporting itself may leave out the caller; a request about another pid may not.
    if (pid != from) {
      orv_syslog(ORV_LOG_NOTICE, "faultscribe",
                 "Ignoring simulate crash request without caller information");
      return false;
    }
    caller = "<self>";
  }
  get_u64(p, "calling_thread", &thread);
  if (!get_str(p, "description", &description)) {
    orv_syslog(ORV_LOG_NOTICE, "faultscribe",
               "Ignoring simulate crash request without reason description");
    return false;
  }
  simulate_slots().acquire();
  char key[64];
  snprintf(key, sizeof key, "com.tavix.simulateCrash.%llx", static_cast<unsigned long long>(code));
  orv_syslog(ORV_LOG_DEBUG, "faultscribe", "counter %s += 1", key);
  {
    std::lock_guard<std::mutex> g(g_pids_lock);
    // Check and insert happen under one lock, so two requests for one pid cannot both pass. This
    // early return hands back the slot taken above.
    if (g_in_progress.count(pid)) {
      orv_syslog(ORV_LOG_NOTICE, "faultscribe", "Simultaneous simulate crash requests for pid %d",
                 pid);
      simulate_slots().release();
      return false;
    }
    g_in_progress.insert(pid);
  }
  snprintf(key, sizeof key, "simulateCrash_%llx", static_cast<unsigned long long>(code));
  // Lookup goes from specific to general: code 0x8badf00d asks for "simulateCrash_8badf00d", then
  // "simulateCrash_allow", and with neither set that one code defaults to true. An internal build
  // is allowed even when the tasking value says false.
  report::Value v = report::DilytGetDATaskingValue(key);
  if (v.is_null()) v = report::DilytGetDATaskingValue("simulateCrash_allow");
  if (v.is_null() && code == 0x8badf00d) v = report::Value(true);
  bool allowed = v.as_bool() || report::QYGetBoolAnswer("InternalBuild");
  bool result = false;
  if (allowed) {
    if (!task_for_pid(pid)) {
      orv_syslog(ORV_LOG_ERR, "faultscribe",
                 "simulatecrash: task_for_pid() failed with status (%d: %s)", ORV_ESRCH,
                 orv_strerror(ORV_ESRCH));
    } else {
      CrashTask task;
      task.pid = pid;
      std::unique_ptr<CrashReport> r(CrashReport::simulated(task, description.c_str()));
      r->noteCaller(caller.c_str(), thread);
      int64_t c = static_cast<int64_t>(code);
      r->inspectLivePid(pid, &c, 1);
      r->loadBundleInfo();
      result = r->saveToDir(nullptr);
    }
  }
  {
    std::lock_guard<std::mutex> g(g_pids_lock);
    g_in_progress.erase(pid);
  }
  simulate_slots().release();
  return result;
}

bool generateStackShot(YkDictionaryRef p) {
  std::string reason, caller;
  bool has_reason = get_str(p, "reason", &reason);
  bool has_caller = get_str(p, "caller", &caller);
  uint64_t code = 0, pid64 = 0, flags = 0;
  get_u64(p, "exception_code", &code);
  get_u64(p, "PID", &pid64);
  get_u64(p, "flags", &flags);
  if (has_reason && reason == "StopFintrace") {
    // The request counts as served even when no such process is running.
    if (pid_t t = pid_from_hint("wqstackshot")) kill(t, SIGTERM);
    return true;
  }
  if (code == 0xbaaaaaad &&
      access(orv::path("/var/mobile/Library/Caches/com.tavix.fintracetrace").c_str(), F_OK) == 0) {
    // Unlike the stop request above, this signal does not end the request; the stackshot is still
    // taken.
    if (pid_t t = pid_from_hint("wqstackshot")) kill(t, SIGINT);
  }
  // try_lock refuses a second stackshot at once instead of queueing it behind the running one.
  if (!g_stackshot_slot.try_lock()) {
    std::lock_guard<std::mutex> g(g_stackshot_info);
    if (g_stackshot_started == 0) {
      ++g_stackshot_ignored;
      orv_syslog(ORV_LOG_NOTICE, "faultscribe",
                 "Stackshot already in progress (just now), ignoring");
    } else {
      double age = report::absolute_time_now() - g_stackshot_started;
      orv_syslog(ORV_LOG_NOTICE, "faultscribe",
                 "Stackshot already in progress (%.2f ago), ignoring", age);
      // An age of exactly 300 is still just refused. Beyond it, abort() ends the whole process,
      // including requests on other connections.
      if (age > 300) {
        orv_syslog(ORV_LOG_ERR, "faultscribe",
                   "faultscribe.Stackshot seems to be wedged (for %.2f secs); aborting", age);
        orv_syslog(ORV_LOG_ERR, "faultscribe",
                   "Stackshot wedged (originally requested by %s). Found by %s (ignored %d others)",
                   g_stackshot_requester.c_str(), has_caller ? caller.c_str() : "<anonymous>",
                   g_stackshot_ignored);
        abort();
      }
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> g(g_stackshot_info);
    g_stackshot_requester = has_caller ? caller : "<anonymous>";
    g_stackshot_started = report::absolute_time_now();
  }
  pid_t pid = static_cast<pid_t>(pid64);
  std::string name;
  if (pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::getline(in, name);
  }
  bool allowed = true;
  if (!report::QYGetBoolAnswer("InternalBuild")) {
    char key[48];
    snprintf(key, sizeof key, "stackshot_%llx", static_cast<unsigned long long>(code));
    // A numeric tasking value decides alone. Without one, each code is allowed except 0xdeadfa11.
    // Internal builds skip this lookup entirely.
    report::Value v = report::DilytGetDATaskingValue(key);
    if (v.is_number())
      allowed = v.as_bool();
    else
      allowed = code != 0xdeadfa11;
    if (!allowed)
      orv_syslog(ORV_LOG_NOTICE, "faultscribe", "Stackshot code 0x%llx not tasked, ignoring",
                 static_cast<unsigned long long>(code));
  }
  bool result = false;
  if (allowed) {
    int64_t c = static_cast<int64_t>(code);
    StackShotReport r(pid, name.empty() ? nullptr : name.c_str(),
                      has_reason ? reason.c_str() : "(null)", &c, 1, static_cast<uint32_t>(flags));
    r.acquireStackshot();
    std::string requester;
    {
      std::lock_guard<std::mutex> g(g_stackshot_info);
      requester = g_stackshot_requester;
    }
    r.addNotes({"Requested by " + requester});
    result = r.saveToDir(nullptr);
  }
  {
    // The record is cleared before the slot is unlocked; the other way round, the next holder
    // could store its start and requester and then have them wiped here.
    std::lock_guard<std::mutex> g(g_stackshot_info);
    g_stackshot_started = 0;
    g_stackshot_requester.clear();
    g_stackshot_ignored = 0;
  }
  g_stackshot_slot.unlock();
  return result;
}

bool generatePurgel(YkDictionaryRef p) {
  std::string id;
  bool has = get_str(p, "incident_ID", &id);
  PurgelReport r(has ? id.c_str() : nullptr);
  r.acquirePurgelData();
  return r.saveToDir(nullptr);
}

bool generateSystemMemoryReset(YkDictionaryRef p) {
  std::string reason;
  bool has = get_str(p, "reason", &reason);
  uint64_t code = 0;
  get_u64(p, "event_code", &code);
  SystemMemoryResetReport r(has ? reason.c_str() : nullptr, code);
  r.acquirePurgelData();
  bool saved = r.saveToDir(nullptr);
  YkArrayRef pids = yk::get_array(p, "pids");
  if (r.isInternalInstall() && pids) {
    // The limit of 64 counts array positions, so skipped entries use it up too.
    for (YkIndex i = 0; i < YkArrayGetCount(pids) && i < 64; ++i) {
      auto n = yk::as_number(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(pids, i)));
      int64_t pv = 0;
      if (!n || !YkNumberGetValue(n, kYkNumberSInt64Type, &pv) ||
          !task_for_pid(static_cast<pid_t>(pv)))
        continue;
      CrashTask task;
      task.pid = static_cast<pid_t>(pv);
      std::unique_ptr<CrashReport> cr(CrashReport::simulated(task, "SystemMemoryReset"));
      int64_t c = 0xbace5a1e;
      cr->inspectLivePid(task.pid, &c, 1);
    }
  }
  return saved;
}

void serve_peer(int fd, orv::service::Peer peer) {
  for (;;) {
    yk::Ref<YkDictionaryRef> msg;
    int rc = orv::service::receive_message(fd, &msg, -1);
    // An undecodable message gets no reply and the connection stays open; any other receive
    // failure ends the loop and closes the descriptor, which this thread owns.
    if (rc == ORV_EBADMSG) continue;
    if (rc != ORV_OK) break;
    // Permission is evaluated for every message, and the short circuit keeps serviceRequest from
    // running for a refused peer.
    bool result = request_permitted(peer) && serviceRequest(msg.get(), peer.pid);
    auto reply = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                     &kYkTypeDictionaryValueCallBacks));
    YkDictionarySetValue(reply, yk::str("result").get(), result ? kYkBooleanTrue : kYkBooleanFalse);
    orv::service::send_message(fd, reply.get());
  }
  close(fd);
}

}  // namespace

bool request_permitted(const orv::service::Peer& peer) {
  if (peer.uid == 0) return true;
  bool found = false;
  int64_t g =
      report::DilytPreferencesGetIntegerValue("RequestGroup", "com.tavix.faultscribe", &found);
  // Without the found test a missing preference could match by its default value. Negative values
  // are refused before the cast, since -1 would turn into gid 4294967295.
  return found && g >= 0 && static_cast<gid_t>(g) == peer.gid;
}

bool serviceRequest(YkDictionaryRef request, pid_t from_pid) {
  uint64_t op = 0;
  // A request without "operation" keeps 0 and ends in the default case.
  get_u64(request, "operation", &op);
  switch (op) {
    case 1:
      return generateSimulatedCrash(request, from_pid);
    case 2:
      return generateStackShot(request);
    case 3:
      return generatePurgel(request);
    case 4:
      return generateSystemMemoryReset(request);
    default:
      orv_syslog(ORV_LOG_NOTICE, "faultscribe", "Unknown operation requested: %lu",
                 static_cast<unsigned long>(op));
      return false;
  }
}

int run_request_service(const std::string& name) {
  int l = -1;
  int rc = orv::service::orv_service_check_in(name, &l);
  if (rc != ORV_OK) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "Couldn't create the listenerConnection for %s",
               name.c_str());
    return 1;
  }
  for (;;) {
    int fd = -1;
    orv::service::Peer peer;
    rc = orv::service::accept_peer(l, &fd, &peer);
    if (rc != ORV_OK) {
      // These two errors concern one interrupted or dropped connection, so accepting resumes at
      // once. Other errors may persist, and the 10 ms sleep keeps the loop from spinning on them.
      if (rc == ORV_EINTR || rc == ORV_ECONNABORTED) continue;
      usleep(10000);
      continue;
    }
    std::thread(serve_peer, fd, peer).detach();
  }
}

}  // namespace orv::crash
