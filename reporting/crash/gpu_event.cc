/*
 * Turns the body of a GPU event message into a structured log line or a saved report.
 * decode_gpu_event_message picks the path from the first word: 101 is deserialized and saved
 * through GPUEventReport, 100 goes to describe_gpu_restart_record, and a value below 100 is itself
 * the hang_type of a hang record. Both record decoders check counts against the body before they
 * follow them. Building a GPUEventReport may queue a snapshot on a serial queue, which runs apart
 * from the saving of the report, so flush_gpu_snapshots must be called before the process exits.
 */
#include "reporting/crash/gpu_event.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/base/bytes.h"
#include "platform/base/sysroot.h"
#include "platform/dispatch/dispatch.h"
#include "platform/plist/yk_ref.h"
#include "platform/report/json.h"
#include "platform/report/settings.h"
#include "platform/report/yk_value.h"
#include "platform/syslog/syslog.h"

namespace orv::crash {

using report::Dict;
using report::Key;
using report::Value;

namespace {

using orv::rd32;
using orv::rd64;
// Formats a key with one or two numbers. A format with a single %d leaves b unused, which printf
// allows.
std::string k(const char* f, int a, int b = 0) {
  char buf[64];
  snprintf(buf, sizeof buf, f, a, b);
  return buf;
}
void log_structured(const Dict& d) {
  orv_syslog(ORV_LOG_NOTICE, "faultscribe", "structured 184: %s",
             report::to_json(Value(d)).c_str());
}

}  // namespace

// Fills a local dictionary and moves it to *out at the end, so a refused record leaves *out
// untouched. The fixed part is 176 bytes, followed by 192 bytes for each core. Words are stored as
// signed 32-bit values, so 0xFFFFFFFF appears as -1.
bool decode_gpu_hang_record(const uint8_t* b, size_t size, Dict* out) {
  if (size < 176) return false;
  Dict d;
  d.set("hang_type", Value(static_cast<int32_t>(rd32(b))));
  uint32_t stamps = rd32(b + 4);
  // Each stamp array has nine slots, at bytes 8 to 43 and 44 to 79. The loops are clamped to them
  // while stamp_count keeps the number as received: a count of 12 is stored as 12 but yields nine
  // pairs.
  if (stamps > 9) stamps = 9;
  d.set("stamp_count", Value(static_cast<int32_t>(rd32(b + 4))));
  for (uint32_t i = 0; i < stamps; ++i)
    d.set(k("last_submitted_stamp%d", static_cast<int>(i)),
          Value(static_cast<int32_t>(rd32(b + 8 + 4 * i))));
  for (uint32_t i = 0; i < stamps; ++i)
    d.set(k("current_stamp%d", static_cast<int>(i)),
          Value(static_cast<int32_t>(rd32(b + 44 + 4 * i))));
  static const char* const kRegs[] = {"isp_zlsctl",
                                      "isp_zload_base",
                                      "isp_zstore_base",
                                      "isp_stencil_load_base",
                                      "isp_stencil_store_base",
                                      "isp_rgn_base",
                                      "dpm_ta_page_threshold",
                                      "dpm_zls_page_threshold",
                                      "dpm_pds_page_threshold",
                                      "dpm_ta_global_list"};
  for (int i = 0; i < 10; ++i) d.set(kRegs[i], Value(static_cast<int32_t>(rd32(b + 80 + 4 * i))));
  uint32_t cores = rd32(b + 120);
  d.set("core_count", Value(static_cast<int32_t>(cores)));
  // The thirteen master words take bytes 124 to 175, inside the fixed part that the size check
  // covers. They are left out when there are no cores. The core count itself is tested just after
  // this block by a division, which cannot overflow: a body of 560 bytes has room for (560 - 176)
  // / 192 = 2 cores, so a count of 3 is refused.
  if (cores) {
    static const char* const kMaster[] = {
        "master_event_status",    "master_event_status2",    "master_clkgatestatus",
        "master_clkgatestatus2",  "master_clkgatectl2",      "master_bif_int_stat",
        "master_bif_fault",       "master_bif_mem_req_stat", "master_slc_ctrl",
        "master_slc_ctrl_bypass", "master_slc_status",       "master_isp_rgn",
        "master_isp_status"};
    for (int i = 0; i < 13; ++i)
      d.set(kMaster[i], Value(static_cast<int32_t>(rd32(b + 124 + 4 * i))));
  }
  // Every core record must lie inside the body.
  if (cores > (size - 176) / 192) return false;
  static const char* const kCore[] = {
      "core%d_event_status", "core%d_event_status2",    "core%d_clkgatestatus",
      "core%d_clkgatectl",   "core%d_clkgatectl2",      "core%d_bif_int_stat",
      "core%d_bif_fault",    "core%d_bif_mem_req_stat", "core%d_bif_ctrl",
      "core%d_bif_bank0",    "core%d_isp_status1",      "core%d_isp_status2"};
  for (uint32_t c = 0; c < cores; ++c) {
    const uint8_t* r = b + 176 + 192 * c;
    int ci = static_cast<int>(c);
    for (int i = 0; i < 12; ++i)
      d.set(k(kCore[i], ci), Value(static_cast<int32_t>(rd32(r + 4 * i))));
    uint32_t uses = rd32(r + 48);
    d.set(k("core%d_use_count", ci), Value(static_cast<int32_t>(uses)));
    // A core record has eight use slots of 16 bytes, from byte 52 to 179. A larger count would run
    // into the power word at 180, so the loop is clamped while use_count keeps the raw number.
    if (uses > 8) uses = 8;
    for (uint32_t u = 0; u < uses; ++u) {
      int ui = static_cast<int>(u);
      const uint8_t* x = r + 52 + 16 * u;
      d.set(k("core%d_use%d_dm_slot", ci, ui), Value(static_cast<int32_t>(rd32(x))));
      d.set(k("core%d_use%d_serv_pixel", ci, ui), Value(static_cast<int32_t>(rd32(x + 4))));
      d.set(k("core%d_use%d_serv_vertex", ci, ui), Value(static_cast<int32_t>(rd32(x + 8))));
      d.set(k("core%d_use%d_serv_event", ci, ui), Value(static_cast<int32_t>(rd32(x + 12))));
    }
    d.set(k("core%d_power", ci), Value(static_cast<int32_t>(rd32(r + 180))));
    d.set(k("core%d_pds_pc_base", ci), Value(static_cast<int32_t>(rd32(r + 184))));
    d.set(k("core%d_pds_debug_pc", ci), Value(static_cast<int32_t>(rd32(r + 188))));
  }
  *out = std::move(d);
  return true;
}

// Decodes a 416-byte header followed by four arrays in a fixed order: stamps, registers, firmware
// registers and GPC registers. All counts are checked before the first key is set, and *out is
// written only on success.
bool decode_gpu_restart_record(const uint8_t* b, size_t size, Dict* out) {
  if (size < 416) return false;
  // The 32-bit counts are widened to 64 bits so that the sum of their products below cannot wrap
  // and slip under the size.
  uint64_t stamps = rd32(b + 388), reg_slots = rd32(b + 392), regs = rd32(b + 396);
  uint64_t fw_slots = rd32(b + 400), fw = rd32(b + 404), gpc = rd32(b + 412);
  // Counts beyond their slots, or arrays past the body, refuse the record.
  uint64_t need = 416 + stamps * 8 + reg_slots * 16 + fw_slots * 16 + gpc * 16;
  if (regs > reg_slots || fw > fw_slots || need > size) return false;
  Dict d;
  d.set("version", Value(100));
  // The two texts sit in fields of 256 and 128 bytes that may be completely full, with no
  // terminating zero; strnlen keeps the read inside each field.
  d.set("signature", Value(std::string(reinterpret_cast<const char*>(b + 4),
                                       strnlen(reinterpret_cast<const char*>(b + 4), 256))));
  d.set("guilty_proc", Value(std::string(reinterpret_cast<const char*>(b + 260),
                                         strnlen(reinterpret_cast<const char*>(b + 260), 128))));
  d.set("stamp_count", Value(static_cast<int32_t>(stamps)));
  const uint8_t* p = b + 416;
  for (uint64_t i = 0; i < stamps; ++i) {
    d.set(k("submitted_stamp%d", static_cast<int>(i)),
          Value(static_cast<int32_t>(rd32(p + 8 * i))));
    d.set(k("completed_stamp%d", static_cast<int>(i)),
          Value(static_cast<int32_t>(rd32(p + 8 * i + 4))));
  }
  // Each stamp entry is a pair of 32-bit words, submitted then completed, hence the step of 8
  // bytes.
  p += stamps * 8;
  d.set("register_count", Value(static_cast<int32_t>(regs)));
  for (uint64_t i = 0; i < regs; ++i) {
    char key[32];
    // The key joins the second word and the first: with 1 in the second and 0x2a in the first it
    // is "R:0010002a". The widths are minimums, so larger words give longer keys, which still fit
    // the buffer.
    snprintf(key, sizeof key, "R:%03x%05x", rd32(p + 16 * i + 4), rd32(p + 16 * i));
    d.set(key, Value(static_cast<unsigned long long>(rd64(p + 16 * i + 8))));
  }
  // Advances by the slots, not by the registers in use, because unused slots still take up space.
  // With 4 slots and 2 registers, 32 bytes are read and 64 are skipped. The firmware array below
  // follows the same rule.
  p += reg_slots * 16;
  d.set("firmware_register_count", Value(static_cast<int32_t>(fw)));
  for (uint64_t i = 0; i < fw; ++i) {
    char key[32];
    snprintf(key, sizeof key, "FW:%08x", rd32(p + 16 * i));
    d.set(key, Value(static_cast<unsigned long long>(rd64(p + 16 * i + 8))));
  }
  p += fw_slots * 16;
  d.set("gpc_register_count", Value(static_cast<int32_t>(gpc)));
  // This array has no separate slot count: every entry counted in the header is read.
  for (uint64_t i = 0; i < gpc; ++i) {
    char key[32];
    snprintf(key, sizeof key, "GPC:%08x", rd32(p + 16 * i));
    d.set(key, Value(static_cast<unsigned long long>(rd64(p + 16 * i + 8))));
  }
  *out = std::move(d);
  return true;
}

bool describe_gpu_restart_record(uint32_t, const uint8_t* body, size_t size) {
  // The decoder makes the same test, but here a short body gets a message of its own, distinct
  // from the one about counts.
  if (size < 416) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "Invalid GPURestartReport (size=%d/%lu)",
               static_cast<int>(size), 416ul);
    return false;
  }
  Dict d;
  if (!decode_gpu_restart_record(body, size, &d)) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "GPU record counts exceed the body (size %d)",
               static_cast<int>(size));
    return false;
  }
  // A successful decode has set both keys as strings, so the results of get are used without a
  // null test.
  orv_syslog(ORV_LOG_NOTICE, "faultscribe", "GPU error report signature %s",
             d.get("signature")->as_string().c_str());
  orv_syslog(ORV_LOG_NOTICE, "faultscribe", "GPU error report guilty_proc %s",
             d.get("guilty_proc")->as_string().c_str());
  log_structured(d);
  return true;
}

// Returns true when a record was logged or the report's saveToDir succeeded, and false for
// everything refused. A body shorter than 4 bytes has no version and falls through to the plain
// text branch.
bool decode_gpu_event_message(const uint8_t* body, size_t size) {
  uint32_t version = size >= 4 ? rd32(body) : 0;
  if (size >= 4)
    orv_syslog(ORV_LOG_NOTICE, "faultscribe", "Handling GPU event version %u, %d bytes", version,
               static_cast<int>(size));
  if (size >= 4 && version == 101) {
    // A body too short to hold the length word gets 0xFFFFFFFF, which the message below prints as
    // -1.
    uint32_t len = size >= 8 ? rd32(body + 4) : 0xFFFFFFFF;
    // Testing size < 8 first keeps size - 8 from wrapping. A body of 20 bytes accepts a length up
    // to 12; bytes after the stated length are ignored.
    if (size < 8 || size - 8 < len) {
      orv_syslog(ORV_LOG_ERR, "faultscribe", "invalid event length %d vs size %d",
                 static_cast<int>(len), static_cast<int>(size));
      return false;
    }
    yk::Ref<YkErrorRef> err;
    auto obj =
        yk::adopt(YkPropertyListCreateWithBytes(nullptr, body + 8, len, 0, nullptr, err.out()));
    YkDictionaryRef d = yk::as_dict(obj.get());
    if (!d) {
      orv_syslog(ORV_LOG_ERR, "faultscribe", "unable to deserialize event: %s",
                 yk::describe(err.get()).c_str());
      return false;
    }
    GPUEventReport r(report::from_yk(d).as_dict());
    return r.saveToDir(nullptr);
  }
  if (size >= 4 && version == 100) return describe_gpu_restart_record(version, body, size);
  // Reached for 102 and above, since 100 and 101 have returned already. Without this branch such a
  // body would be read as a hang record.
  if (size >= 4 && version >= 100) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "unrecognized version %d", static_cast<int>(version));
    return false;
  }
  // Too short for a hang record, so the bytes are logged as text and the result is false. The
  // string is built from pointer and size because the body need not end in a zero; a null body
  // gives a length of 0.
  if (size <= 175) {
    std::string text(
        reinterpret_cast<const char*>(body ? body : reinterpret_cast<const uint8_t*>("")),
        body ? size : 0);
    orv_syslog(ORV_LOG_NOTICE, "faultscribe", "GPU error report (size %d): \"%s\"",
               static_cast<int>(size), text.c_str());
    return false;
  }
  Dict d;
  if (!decode_gpu_hang_record(body, size, &d)) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "GPU record counts exceed the body (size %d)",
               static_cast<int>(size));
    return false;
  }
  orv_syslog(ORV_LOG_NOTICE, "faultscribe", "GPU error report (size %d): \"%d\"",
             static_cast<int>(size), static_cast<int32_t>(rd32(body)));
  log_structured(d);
  return true;
}

namespace {

using DumpFn = int (*)(int);

// Created on first use. Being serial, it writes one snapshot at a time, and flush_gpu_snapshots
// relies on its order.
orv::dispatch::SerialQueue& vrilla_queue() {
  static orv::dispatch::SerialQueue q("com.tavix.faultscribe.GPUEventVrillaQueue");
  return q;
}

// The lookup happens once per process and its outcome is kept, failure included: after a failed
// load later calls return null without another attempt or message. The library stays open because
// the returned pointer leads into it.
DumpFn load_vrilla_dump_function() {
  static DumpFn fn = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen(orv::path("/usr/lib/libvrilla.dylib").c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
      orv_syslog(ORV_LOG_ERR, "faultscribe", "GPURestartReport: libvrilla not available");
      return;
    }
    fn = reinterpret_cast<DumpFn>(dlsym(h, "vrilla_dump_output_sync"));
    if (!fn)
      orv_syslog(ORV_LOG_ERR, "faultscribe", "GPURestartReport: vrilla_dump_output_sync not found");
  });
  return fn;
}

// Runs on the snapshot queue. File calls use the path mapped by orv::path, while the log lines
// name the path as given.
void write_vrilla_snapshot(const std::string& path) {
  DumpFn fn = load_vrilla_dump_function();
  if (!fn) return;
  std::string host = orv::path(path);
  size_t slash = host.rfind('/');
  // Creates each parent directory in turn, starting at 1 to step over a leading slash: "/a/b/c"
  // makes "/a" and then "/a/b". Results of mkdir are ignored, since the directories may exist
  // already; a real failure shows up in open.
  for (size_t pos = 1; slash != std::string::npos &&
                       (pos = host.find('/', pos)) != std::string::npos && pos <= slash;
       ++pos)
    mkdir(host.substr(0, pos).c_str(), 0755);
  // O_NOFOLLOW makes open fail if the last path component is a symbolic link.
  int fd = open(host.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "GPURestartReport: Failed to create vrilla file (%s)",
               path.c_str());
    return;
  }
  orv_syslog(ORV_LOG_NOTICE, "faultscribe", "GPURestartReport: Saving vrilla output to %s",
             path.c_str());
  int rc = fn(fd);
  close(fd);
  if (rc != 0) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "GPURestartReport: Failed to save vrilla output to %s",
               path.c_str());
    // Removes the file so that a failed dump leaves no partial snapshot behind.
    unlink(host.c_str());
  } else {
    orv_syslog(ORV_LOG_NOTICE, "faultscribe",
               "GPURestartReport: Succesfully saved vrilla output to %s", path.c_str());
  }
}

}  // namespace

// The empty block runs after every block queued before it, so sync returns once those snapshots
// are done.
void flush_gpu_snapshots() {
  vrilla_queue().sync([] {});
}

// The capture time is set first because the snapshot's file name is built from it.
GPUEventReport::GPUEventReport(Dict event) : event_(std::move(event)) {
  setCaptureTime(report::absolute_time_now());
  orv_syslog(ORV_LOG_NOTICE, "faultscribe", "GPURestartReport: event with %lu keys",
             static_cast<unsigned long>(event_.size()));
  bool found = false;
  if (isInternalInstall() &&
      report::DilytPreferencesGetBoolValue("includeVrillaWithGPUEvents", "com.tavix.Faultlogs",
                                           &found) &&
      found) {
    vrilla_path_ = "/var/root/Library/Logs/vrilla/" + reportNamePrefix() + "-" +
                   report::WqDateString(captureTime(), 3) + ".vrilla";
    std::string path = vrilla_path_;
    // The block holds its own copy of the path, since the report may be destroyed before the queue
    // reaches it.
    vrilla_queue().async([path] { write_vrilla_snapshot(path); });
  } else {
    orv_syslog(ORV_LOG_NOTICE, "faultscribe", "GPURestartReport: vrilla log disabled by default");
  }
}

// Also used by the constructor for the snapshot name, so event_ has to be set by then. A missing
// or non-string process_name gives "gpuEvent-unknown".
std::string GPUEventReport::reportNamePrefix() const {
  const Value* n = event_.get("process_name");
  return "gpuEvent-" + (n && n->is_string() ? n->as_string() : std::string("unknown"));
}

// The snapshot path is added to a copy, so event_ stays as received. The path is set when the
// snapshot is queued, not when it has been written.
void GPUEventReport::generateLogAtLevel(unsigned, const report::DictBlock& block) {
  if (!vrilla_path_.empty()) {
    Dict e = event_;
    e.set("vrilla_pathname", Value(vrilla_path_));
    block(e);
    return;
  }
  block(event_);
}

}  // namespace orv::crash
