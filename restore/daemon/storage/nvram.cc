/*
 * Reads and changes NVRAM variables and keeps a shadow copy of them in a property list on the file
 * system. Changes go through /usr/sbin/nvram, while reads come from the registry's options entry.
 * The shadowing setters and the delete run on one serial queue, where they record the change in
 * the pending state, run the tool unless the change is for the shadow alone, and then try to write
 * the file. That write takes place only after tolvar_set_NVRAM_persistent_path has stored a path
 * and a session value for the current boot.
 */
#include "restore/daemon/storage/nvram.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/dispatch/dispatch.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/device_store.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/options_store.h"
#include "restore/daemon/storage/storage.h"

using orv::yk::adopt;
using orv::yk::describe;
using orv::yk::Ref;

namespace tolvar {
namespace {

constexpr const char* kNvramTool = "/usr/sbin/nvram";
constexpr int64_t kNvramWaitMs = 60000;

// Built on first use and held by a plain pointer, so a forked child can drop the parent's queue
// without running its destructor.
orv::dispatch::SerialQueue* g_queue = nullptr;
std::mutex g_queue_mu;

orv::dispatch::SerialQueue& Queue() {
  std::lock_guard<std::mutex> g(g_queue_mu);
  if (g_queue == nullptr) g_queue = new orv::dispatch::SerialQueue("com.tavix.tolvar.nvram.queue");
  return *g_queue;
}

// Readiness: 0 not yet known, 1 available, 2 gave up.
std::mutex g_ready_mu;
int g_ready = 0;
// Serializes tolvar_check_NVRAM_access alone; it does not protect g_ready.
std::mutex g_access_mu;

// Shadow state, touched only on the queue.
YkMutableDictionaryRef g_pending_sets = nullptr;
// A name is in the pending sets or in this list, not in both: recording a change on one side
// removes it from the other. The list matters until the existing file has been merged, because
// that file may still hold the deleted name.
YkMutableArrayRef g_pending_deletes = nullptr;
// Becomes true once an existing file has been taken in or the first one written. From then on
// g_pending_sets alone decides what goes under "tolvar-file-only-vars".
bool g_file_merged = false;

// Waits for the NVRAM resource and remembers the outcome. The lock is held during the wait, so
// other callers block here too and then get the same answer without a wait of their own.
bool NvramReady() {
  std::lock_guard<std::mutex> g(g_ready_mu);
  if (g_ready == 1) return true;
  if (g_ready == 2) return false;
  if (tolvar_nand_requires_partitioning(1)) {
    // Not formatted yet: NVRAM may come later, so the state stays unknown.
    tolvar_log_msg("NAND is unformatted, not going to wait for NVRAM now\n");
    return false;
  }
  const int64_t step = 100;
  // Looks before it sleeps and once more at the limit: with 60000 ms and steps of 100 that is up
  // to 601 looks and 600 sleeps.
  for (int64_t waited = 0;; waited += step) {
    if (NvramResourcePresent()) {
      g_ready = 1;
      return true;
    }
    if (waited >= kNvramWaitMs) break;
    SleepMs(step);
  }
  // Giving up is final for the process. Later calls fail at once instead of waiting another minute
  // each.
  g_ready = 2;
  return false;
}

std::string Str(YkTypeRef s) { return describe(s); }

// Text of a registry value: a string unchanged, raw data decoded as UTF-8.
Ref<YkStringRef> TextOf(YkTypeRef v) {
  if (YkStringRef s = orv::yk::as_string(v)) return orv::yk::retain(s);
  if (YkDataRef d = orv::yk::as_data(v)) {
    return adopt(YkStringCreateWithBytes(kYkAllocatorDefault, YkDataGetBytePtr(d),
                                         YkDataGetLength(d), kYkStringEncodingUTF8, false));
  }
  // Any other type gives null, which PersistLocked logs as an unsupported type for the sequence
  // and the path.
  return nullptr;
}

int RunTool(const char* const argv[]) { return tolvar_execute_command(argv); }

// Records a value for the shadow file; the latest change to a name wins. A null name or value is
// logged and leaves the pending state unchanged.
void ShadowRecordSet(YkStringRef name, YkStringRef value) {
  tolvar_log_msg("%s = %s\n", Str(name).c_str(), Str(value).c_str());
  if (name == nullptr || value == nullptr) {
    tolvar_log_msg("skipping\n");
    return;
  }
  if (g_pending_sets == nullptr) {
    g_pending_sets = YkDictionaryCreateMutable(
        kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  }
  YkDictionarySetValue(g_pending_sets, name, value);
  if (g_pending_deletes != nullptr) {
    // The merge applies sets first and deletes last. If "a" is deleted and then set, an entry left
    // in this list would remove the new value again.
    YkIndex i = YkArrayGetFirstIndexOfValue(
        g_pending_deletes, YkRangeMake(0, YkArrayGetCount(g_pending_deletes)), name);
    if (i >= 0) YkArrayRemoveValueAtIndex(g_pending_deletes, i);
  }
}

void ShadowRecordDelete(YkStringRef name) {
  tolvar_log_msg("%s\n", Str(name).c_str());
  if (name == nullptr) return;
  // Dropping the pending value is not enough while the file is unmerged, since the file may bring
  // the name back; the list below prevents that.
  if (g_pending_sets != nullptr) YkDictionaryRemoveValue(g_pending_sets, name);
  if (g_pending_deletes == nullptr) {
    g_pending_deletes = YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks);
  }
  // Names are kept unique because ShadowRecordSet removes only the first match.
  if (!YkArrayContainsValue(g_pending_deletes, YkRangeMake(0, YkArrayGetCount(g_pending_deletes)),
                            name)) {
    YkArrayAppendValue(g_pending_deletes, name);
  }
}

void EmptyPendingDeletes() {
  if (g_pending_deletes != nullptr) YkArrayRemoveAllValues(g_pending_deletes);
}

Ref<YkTypeRef> CopyVar(const char* name) {
  return adopt<YkTypeRef>(tolvar_copy_NVRAM_variable(YkStringMakeConstant(name), nullptr));
}

// Writes the XML plist to path through a temporary file that replaces the old one.
bool WriteAtomically(const std::string& device_path, YkPropertyListRef plist) {
  auto data = adopt(YkPropertyListCreateXMLData(kYkAllocatorDefault, plist));
  if (!data) return false;
  std::string host = orv::path(device_path);
  // The temporary file lies beside the target, so rename stays within one file system and can
  // replace the target in one step. The process id keeps two processes from writing to the same
  // temporary file.
  std::string tmp = host + ".tmp." + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  size_t n = static_cast<size_t>(YkDataGetLength(data));
  bool ok = fwrite(YkDataGetBytePtr(data), 1, n, f) == n;
  // The call stands before "&& ok" here and in the next two steps, so it runs even after an
  // earlier failure; fclose in particular must not be skipped.
  ok = fflush(f) == 0 && ok;
  // The data has to reach the disk before the rename. Otherwise a crash could leave the final name
  // on an incomplete file.
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), host.c_str()) == 0;
  // On failure only the temporary file goes; the previous shadow file has not been touched.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

Ref<YkDictionaryRef> LoadDict(const std::string& device_path) {
  return LoadDeviceDict(device_path.c_str());
}

// The value of one variable in a copy of the options entry, or NULL.
Ref<YkTypeRef> VarIn(YkDictionaryRef options, const char* name) {
  if (options == nullptr) return nullptr;
  return orv::yk::retain(YkDictionaryGetValue(options, YkStringMakeConstant(name)));
}

// Writes the shadow file from the options entry and the pending state. It must run on the queue,
// as its three callers arrange, because it reads and replaces the pending state. A false result
// before the write loses nothing: recorded sets stay pending for the next call.
bool PersistLocked() {
  // The three bookkeeping variables come from one reading of the options entry (this runs
  // after every set).
  auto before = adopt(CopyOptions());
  auto session = VarIn(before.get(), "tolvar-nvram-session");
  auto session_text = TextOf(session.get());
  // The variables can outlive a restart, so a path counts only if the session value beside it
  // matches this boot. A missing or undecodable session means that shadowing is off.
  if (!session_text || YkStringGetLongLongValue(session_text) != BootTimeSeconds()) return false;
  auto path_var = VarIn(before.get(), "tolvar-nvram-shadow-path");
  if (!path_var) return false;
  // A sequence that is missing, of another type or empty counts as 0, so 1 is stored next; a
  // stored "41" leads to "42".
  int64_t sequence = 0;
  auto seq = VarIn(before.get(), "tolvar-nvram-sequence");
  if (seq) {
    auto seq_text = TextOf(seq.get());
    if (!seq_text) {
      auto type = adopt(YkCopyTypeIDDescription(YkGetTypeID(seq.get())));
      tolvar_log_msg("%s has an unsupported type: %s\n", "tolvar-nvram-sequence",
                     Str(type).c_str());
    } else if (YkStringGetLength(seq_text) == 0) {
      tolvar_log_msg("epochCStrPtr == NULL\n");
    } else {
      sequence = YkStringGetLongLongValue(seq_text);
    }
  }
  auto path = TextOf(path_var.get());
  if (!path) {
    auto type = adopt(YkCopyTypeIDDescription(YkGetTypeID(path_var.get())));
    tolvar_log_msg("%s has an unsupported type: %s\n", "tolvar-nvram-shadow-path",
                   Str(type).c_str());
    return false;
  }
  std::string file = orv::yk::utf8(path);
  // Takes in the file left by an earlier run, once per process. The file's values form the base,
  // pending sets overwrite them and pending deletes are removed last. With {a=1, b=2} in the file,
  // a=5 pending and b deleted, the result is {a=5}.
  if (!g_file_merged) {
    struct stat st;
    // A missing file is no error. It leaves g_file_merged false, so the look is repeated until a
    // file appears or the write below succeeds.
    if (stat(orv::path(file).c_str(), &st) == 0) {
      auto loaded = LoadDict(file);
      if (!loaded) {
        tolvar_log_msg("Error loading persistent var file: %s\n", file.c_str());
      } else {
        tolvar_log_msg("Loaded persistent file: %s\n", describe(loaded).c_str());
        tolvar_log_msg("Pending file-vars: %s\n", describe(g_pending_sets).c_str());
        tolvar_log_msg("Pending var deletes: %s\n", describe(g_pending_deletes).c_str());
        YkDictionaryRef file_only = orv::yk::get_dict(loaded, "tolvar-file-only-vars");
        if (file_only != nullptr) {
          YkMutableDictionaryRef merged =
              YkDictionaryCreateMutableCopy(kYkAllocatorDefault, 0, file_only);
          if (g_pending_sets != nullptr) {
            orv::yk::set_all(merged, g_pending_sets);
            // merged holds its own references to the values by now and takes the place of this
            // dictionary, so the old one is released here.
            YkRelease(g_pending_sets);
          }
          if (g_pending_deletes != nullptr) {
            for (YkIndex i = 0; i < YkArrayGetCount(g_pending_deletes); i++) {
              YkDictionaryRemoveValue(merged, YkArrayGetValueAtIndex(g_pending_deletes, i));
            }
          }
          g_pending_sets = merged;
        }
      }
      // An existing file counts as merged even if it did not load or had no file-only variables;
      // it is not merged a second time.
      g_file_merged = true;
      EmptyPendingDeletes();
      tolvar_log_msg("Final vars: %s\n", describe(g_pending_sets).c_str());
    } else {
      tolvar_log_msg("no NVRAM file\n");
    }
  }
  auto next = adopt(YkStringCreateWithCFormat("%ld", static_cast<long>(sequence + 1)));
  // Goes straight to the tool. The shadowing setter would enter the queue again from within the
  // queue and call this function once more.
  tolvar_set_NVRAM_variable_sync_no_shadow(YKSTR("tolvar-nvram-sequence"), next, nullptr, 0);
  // Read anew, because the earlier copy predates the sequence number just stored.
  auto options = adopt(CopyOptions());
  if (!options) {
    tolvar_log_msg("Error getting RgRegistryEntryFromPath\n");
    return false;
  }
  auto out = adopt(YkDictionaryCreateMutableCopy(kYkAllocatorDefault, 0, options));
  // Pending values overlay those from NVRAM, so the top level of the file shows the full text of a
  // value that NVRAM holds shortened or not at all.
  orv::yk::set_all(out.get(), g_pending_sets);
  // Keeps the options entry as it was read, without the overlay. If "abcdef" was cut to "abcd" for
  // NVRAM, this part says "abcd" and the top level "abcdef".
  YkDictionarySetValue(out, YKSTR("tolvar-nvram-shadow-vars"), options);
  if (g_pending_sets != nullptr && YkDictionaryGetCount(g_pending_sets) > 0) {
    // This is the part a later process merges back. It holds all pending sets, including those
    // that were also written to NVRAM.
    YkDictionarySetValue(out, YKSTR("tolvar-file-only-vars"), g_pending_sets);
  }
  if (!WriteAtomically(file, out)) {
    tolvar_log_msg(
        "Failed to persist contents of nvram to the filesystem. File system may not be "
        "available\n");
    return false;
  }
  // Still false only if no file existed before this write. The new file was made from the pending
  // state, so there is nothing left to merge and the recorded deletes have done their work.
  if (!g_file_merged) {
    tolvar_log_msg("first sync - no file\n");
    g_file_merged = true;
    EmptyPendingDeletes();
  }
  tolvar_log_msg("nvram successfully persisted to the filesystem\n");
  return true;
}

bool ToCString(YkStringRef s, char* buf, size_t len) {
  return s != nullptr &&
         YkStringGetCString(s, buf, static_cast<YkIndex>(len), kYkStringEncodingUTF8);
}

// Runs the tool and leaves the pending state to the caller. The error code tells the stage: 4 for
// no NVRAM, 5 for a name that does not convert, 7 for a failed tool run.
bool DeleteNoShadow(YkStringRef name, YkErrorRef* error) {
  static const char* fn = "tolvar_delete_NVRAM_variable_no_shadow";
  if (!NvramReady()) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 4, nullptr,
                           YKSTR("%s: timeout waiting for nvram service"), fn);
    return false;
  }
  char cname[1024];
  if (!ToCString(name, cname, sizeof(cname))) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 5, nullptr,
                           YKSTR("%s: unable to convert '%@'"), fn, name);
    return false;
  }
  const char* argv[] = {kNvramTool, "-d", cname, nullptr};
  if (RunTool(argv) != 0) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 7, nullptr,
                           YKSTR("%s: %s failed to delete '%@'"), fn, kNvramTool, name);
    return false;
  }
  return true;
}

}  // namespace

// To be called in the child before it uses NVRAM. The readiness result, the pending changes and
// g_file_merged are not reset, so the child goes on from its copy of the parent's state.
void ResetNvramQueueAfterFork() {
  // The parent's queue thread, and any thread that held one of these locks, did not come
  // along: the old queue is left as it was and the locks start over unlocked.
  new (&g_queue_mu) std::mutex();
  // The next call of Queue() builds a new queue for the child.
  g_queue = nullptr;
  new (&g_ready_mu) std::mutex();
  new (&g_access_mu) std::mutex();
}

}  // namespace tolvar

using namespace tolvar;

// Writes to NVRAM alone, without recording or persisting. It does not enter the queue, which is
// why code already running there can call it.
extern "C" bool tolvar_set_NVRAM_variable_sync_no_shadow(YkStringRef name, YkStringRef value,
                                                         YkErrorRef* error, int sync) {
  static const char* fn = "tolvar_set_NVRAM_variable_sync_no_shadow";
  if (!NvramReady()) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 4, nullptr,
                           YKSTR("%s: timeout waiting for nvram service"), fn);
    return false;
  }
  auto assignment =
      adopt(YkStringCreateWithFormat(kYkAllocatorDefault, nullptr, YKSTR("%@=%@"), name, value));
  // The null checks are needed besides the one on the text, as formatting may produce a string
  // even for a null argument.
  if (!assignment || name == nullptr || value == nullptr) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 6, nullptr,
                           YKSTR("%s: unable to construct nvram argument"), fn);
    return false;
  }
  // Name, "=" and value travel as one argument, so together they have to convert into this buffer;
  // otherwise the call ends with code 5.
  char arg[1024];
  if (!ToCString(assignment, arg, sizeof(arg))) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 5, nullptr,
                           YKSTR("%s: unable to convert '%@'"), fn, assignment.get());
    return false;
  }
  const char* plain[] = {kNvramTool, arg, nullptr};
  const char* synced[] = {kNvramTool, "-s", arg, nullptr};
  // Exactly 1 selects the "-s" form; other values of sync run the plain one.
  if (RunTool(sync == 1 ? synced : plain) != 0) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 7, nullptr,
                           YKSTR("%s: %s failed to set '%@' to '%@'"), fn, kNvramTool, name, value);
    return false;
  }
  return true;
}

// Sets a variable in both places, with value going to the shadow and nvram_value, if given, to
// NVRAM in its stead. With shadow_only the tool is not run and the result is true.
extern "C" bool tolvar_set_NVRAM_shadow(YkStringRef name, YkStringRef value,
                                        YkStringRef nvram_value, YkErrorRef* error, bool sync,
                                        bool shadow_only) {
  bool ok = true;
  // The call returns after the block has run, so capturing the locals and the error pointer by
  // reference holds. The same applies to the other uses of the queue.
  Queue().sync([&] {
    ShadowRecordSet(name, value);
    if (!shadow_only) {
      ok = tolvar_set_NVRAM_variable_sync_no_shadow(
          name, nvram_value != nullptr ? nvram_value : value, error, sync ? 1 : 0);
    }
    // Comes last so the file includes this change. Its result is dropped, since false is also the
    // normal answer while shadowing is off; a failed tool run does not undo the recorded value
    // either.
    PersistLocked();
  });
  return shadow_only ? true : ok;
}

extern "C" bool tolvar_set_NVRAM_variable(YkStringRef name, YkStringRef value, YkErrorRef* error) {
  return tolvar_set_NVRAM_shadow(name, value, nullptr, error, false, false);
}

extern "C" bool tolvar_set_NVRAM_variable_sync(YkStringRef name, YkStringRef value,
                                               YkErrorRef* error, bool sync) {
  return tolvar_set_NVRAM_shadow(name, value, nullptr, error, sync, false);
}

extern "C" bool tolvar_set_NVRAM_shadow_limit(YkStringRef name, YkStringRef value,
                                              YkErrorRef* error, bool sync, bool shadow_only,
                                              YkIndex limit) {
  // A limit below 1 means no limit, and a value of exactly the limit's length passes whole. The
  // length counts string units, not UTF-8 bytes.
  if (limit >= 1 && value != nullptr && YkStringGetLength(value) > limit) {
    // Cut on a character boundary: a surrogate pair is never split.
    Ref<YkStringRef> cut;
    // Tries shorter prefixes until one can be made. With limit 3 and "ab" followed by a surrogate
    // pair, the prefix of 3 would split the pair, so "ab" is used.
    for (YkIndex n = limit; n > 0 && !cut; n--) {
      cut = adopt(YkStringCreateWithSubstring(kYkAllocatorDefault, value, YkRangeMake(0, n)));
    }
    // Only the NVRAM copy is cut; the full value goes to the shadow.
    return tolvar_set_NVRAM_shadow(name, value, cut, error, sync, shadow_only);
  }
  return tolvar_set_NVRAM_shadow(name, value, nullptr, error, sync, shadow_only);
}

extern "C" bool tolvar_delete_NVRAM_variable(YkStringRef name, YkErrorRef* error) {
  bool ok = false;
  Queue().sync([&] {
    ok = DeleteNoShadow(name, error);
    // Recorded whether or not the tool succeeded, so the name leaves the shadow's own values even
    // when the result is false. Both steps precede the persist, which reads the options entry
    // again.
    ShadowRecordDelete(name);
    PersistLocked();
  });
  return ok;
}

// Answers from the options entry and not from the pending state, so a value set for the shadow
// alone is not found. The result is retained for the caller, who must release it. A null name
// gives null without an error.
extern "C" YkTypeRef tolvar_copy_NVRAM_variable(YkStringRef name, YkErrorRef* error) {
  auto options = adopt(CopyOptions());
  if (!options) {
    tolvar_create_error_yk(error, kYkErrorDomainMach, static_cast<YkIndex>(0xe00002c0), nullptr,
                           YKSTR("%s: unable to get registry entry for RgDeviceTree:/options"),
                           "tolvar_copy_NVRAM_variable");
    return nullptr;
  }
  if (name == nullptr) return nullptr;
  return YkRetain(YkDictionaryGetValue(options, name));
}

// Unlike the other functions here that run the tool, this one does not wait for NvramReady first.
extern "C" bool tolvar_sync_NVRAM(YkErrorRef* error) {
  tolvar_log_msg("tolvar_sync_NVRAM\n");
  const char* argv[] = {kNvramTool, "-s", nullptr};
  int st = RunTool(argv);
  if (st != 0) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 7, nullptr,
                           YKSTR("%s: %s failed to sync: %d"), "tolvar_sync_NVRAM", kNvramTool, st);
    return false;
  }
  return true;
}

// Works outside the queue and leaves the pending state alone: values recorded earlier stay there
// and enter the file at the next persist that gets as far as writing.
extern "C" bool tolvar_clear_NVRAM_variables(YkErrorRef* error) {
  if (!NvramReady()) {
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 4, nullptr,
                           YKSTR("%s: timeout waiting for nvram service"),
                           "tolvar_clear_NVRAM_variables");
    return false;
  }
  const char* argv[] = {kNvramTool, "-c", nullptr};
  int st = RunTool(argv);
  if (st != 0) {
    tolvar_log_msg("error clearing NVRAM: %d\n", st);
    tolvar_create_error_yk(error, kYkErrorDomainTolvar, 7, nullptr,
                           YKSTR("%s: failed to delete nvram variables"),
                           "tolvar_clear_NVRAM_variables");
    return false;
  }
  return true;
}

extern "C" bool tolvar_print_NVRAM_variables(void) {
  tolvar_log_msg("%s\n", "tolvar_print_NVRAM_variables");
  if (!NvramReady()) return false;
  const char* argv[] = {kNvramTool, "-xp", nullptr};
  return RunTool(argv) == 0;
}

// Looks once and returns, without the wait of NvramReady and without changing its remembered
// result.
extern "C" bool tolvar_check_NVRAM_access(void) {
  std::lock_guard<std::mutex> g(g_access_mu);
  if (tolvar_nand_requires_partitioning(1)) {
    tolvar_log_msg("NAND is unformatted, access to NVRAM not currently available\n");
    return false;
  }
  return NvramResourcePresent();
}

// Turns shadowing on for this boot, or off when path is null. True means that shadowing is now on,
// so switching it off returns false as well.
extern "C" bool tolvar_set_NVRAM_persistent_path(YkStringRef path) {
  if (path == nullptr) {
    tolvar_log_msg("nvram will not be shadowed to the file system\n");
    tolvar_delete_NVRAM_variable(YKSTR("tolvar-nvram-sequence"), nullptr);
    tolvar_delete_NVRAM_variable(YKSTR("tolvar-nvram-session"), nullptr);
    tolvar_delete_NVRAM_variable(YKSTR("tolvar-nvram-shadow-path"), nullptr);
    return false;
  }
  YkErrorRef err = nullptr;
  if (!tolvar_set_NVRAM_variable_sync(YKSTR("tolvar-nvram-shadow-path"), path, &err, false)) {
    auto e = adopt(err);
    if (e) {
      tolvar_log_msg("Error %s setting nvram shadowing to path %s\n", describe(e).c_str(),
                     describe(path).c_str());
    } else {
      tolvar_log_msg("Uknown error setting nvram shadowing to path %s\n", describe(path).c_str());
    }
    return false;
  }
  // PersistLocked compares this number with BootTimeSeconds() again. Storing it after the path
  // means that this very set already finds both in place and can write the file.
  auto session = adopt(YkStringCreateWithCFormat("%ld", static_cast<long>(BootTimeSeconds())));
  if (!tolvar_set_NVRAM_variable(YKSTR("tolvar-nvram-session"), session, &err)) {
    // Takes over the error so it is released on return; it may be null, which the second message
    // covers.
    auto e = adopt(err);
    if (e) {
      tolvar_log_msg("Error %s setting nvram session value to %s while setting shadow path to %s\n",
                     describe(e).c_str(), describe(session).c_str(), describe(path).c_str());
    } else {
      tolvar_log_msg("Uknown error setting nvram session value while setting shadow path to %s\n",
                     describe(path).c_str());
    }
    return false;
  }
  tolvar_log_msg("nvram will be shadowed at the path %s\n", describe(path).c_str());
  return true;
}

// Writes the file without a new change. False means either that the write failed or that shadowing
// is not set up for this boot.
extern "C" bool tolvar_persist_NVRAM_to_filesystem(void) {
  bool ok = false;
  Queue().sync([&] { ok = PersistLocked(); });
  return ok;
}

extern "C" void tolvar_dump_NVRAM_file(void) {
  auto var = CopyVar("tolvar-nvram-shadow-path");
  auto path = TextOf(var.get());
  // The path variable alone decides here. The session is not compared, so a file from an earlier
  // boot is shown too.
  if (path) {
    auto d = LoadDict(orv::yk::utf8(path));
    if (d) {
      tolvar_log_msg("NVRAM file: %s\n", describe(d).c_str());
      return;
    }
  }
  // Also reached when a path is set but its file does not load; the message then names that path.
  tolvar_log_msg("no NVRAM file: %s\n", describe(path).c_str());
}
