// Step "alloc_context": creates the update context, or fails the run with code 1014 leaving
// nothing behind.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/plist/yk_ref.h"
#include "update/plugin/flow/context.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/trace.h"

namespace suvel {

namespace {

// Creates the update context and publishes it both in the run state and as the process-wide
// current context. The record starts zeroed, then its members are created one after another; the
// first that fails ends the sequence, the members made so far are released and the step fails with
// code 1014. A test can name one member to make that path run.
constexpr int kContextFailure = 1014;
// Empty means no forced failure; "record" stands for the context itself. A set name stays until it
// is replaced.
std::string g_fail_member;  // test hook: the member whose creation fails
// The context of the run: never freed, it stays reachable until the process ends.
suvel_update_context* g_context = nullptr;

// The object already exists when it is passed in, so a forced failure releases it before reporting
// null; otherwise it would leak. A real null passes through unchanged.
template <typename T>
T Made(const char* member, T object) {
  if (!g_fail_member.empty() && g_fail_member == member) {
    if (object != nullptr) YkRelease(object);
    return nullptr;
  }
  return object;
}

template <typename T>
void Drop(T& ref) {
  if (ref != nullptr) YkRelease(ref);
  ref = nullptr;
}

// Works on a half-built context: members not reached yet are still null from calloc and are
// skipped. The record itself is left to the caller.
void ReleaseMembers(suvel_update_context* c) {
  if (c->progress_queue != nullptr) orv_queue_release(c->progress_queue);
  c->progress_queue = nullptr;
  Drop(c->obsolete_list);
  Drop(c->hard_link_set);
  Drop(c->symbolic_link_list);
  Drop(c->new_directory_list);
  Drop(c->add_set);
  Drop(c->patch_set);
  Drop(c->prepared_set);
  Drop(c->status_dictionary);
  Drop(c->open_files);
}

}  // namespace

suvel_update_context* CreateUpdateContext() {
  auto* c = static_cast<suvel_update_context*>(calloc(1, sizeof(suvel_update_context)));
  // free(nullptr) does nothing, so one branch serves both a failed calloc and the forced one.
  if (c == nullptr || g_fail_member == "record") {
    free(c);
    suvel_log_msg("%s(%d): could not allocate update context\n", "alloc_context", __LINE__);
    return nullptr;
  }
  measure_time_start(&c->start_time);
  for (int i = SUVEL_PHASE_COUNT - 1; i >= 0; i--) c->phases[i].rate = 1.0;
  const char* failed = nullptr;
  // Runs once; the loop exists so that `break` leads from any failure to the one cleanup below.
  do {
    c->progress_queue = orv_queue_create_serial("com.tavix.suvel.progress");
    // The queue has its own release function, so the forced failure is written out here instead of
    // going through Made.
    if (!g_fail_member.empty() && g_fail_member == "progress_queue") {
      orv_queue_release(c->progress_queue);
      c->progress_queue = nullptr;
    }
    if (c->progress_queue == nullptr) {
      failed = "%s(%d): could not create serial dispatch queue for progress\n";
      break;
    }
    // Points into the record itself, as progress_context does, so the record must stay at its
    // address.
    c->perrorinfo = &c->error;
    c->progress_function = suvelProgressCallback;
    c->progress_context = c;
    c->obsolete_list =
        Made("obsolete_list", YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
    if (c->obsolete_list == nullptr) {
      failed = "%s(%d): could not allocate obsolete list\n";
      break;
    }
    c->hard_link_set =
        Made("hard_link_set", YkSetCreateMutable(kYkAllocatorDefault, 0, &kYkTypeSetCallBacks));
    if (c->hard_link_set == nullptr) {
      failed = "%s(%d): could not allocate hard link set\n";
      break;
    }
    c->symbolic_link_list = Made(
        "symbolic_link_list", YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
    if (c->symbolic_link_list == nullptr) {
      failed = "%s(%d): could not allocate symbolic link list\n";
      break;
    }
    c->new_directory_list = Made(
        "new_directory_list", YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
    if (c->new_directory_list == nullptr) {
      failed = "%s(%d): could not allocate new directory list\n";
      break;
    }
    c->add_set = Made("add_set", YkSetCreateMutable(kYkAllocatorDefault, 0, &kYkTypeSetCallBacks));
    if (c->add_set == nullptr) {
      failed = "%s(%d): could not allocate add set\n";
      break;
    }
    c->patch_set =
        Made("patch_set", YkSetCreateMutable(kYkAllocatorDefault, 0, &kYkTypeSetCallBacks));
    if (c->patch_set == nullptr) {
      failed = "%s(%d): could not allocate patch set\n";
      break;
    }
    c->prepared_set =
        Made("prepared_set", YkSetCreateMutable(kYkAllocatorDefault, 0, &kYkTypeSetCallBacks));
    if (c->prepared_set == nullptr) {
      failed = "%s(%d): could not allocate prepared set\n";
      break;
    }
    c->status_dictionary =
        Made("status_dictionary",
             YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                       &kYkTypeDictionaryValueCallBacks));
    if (c->status_dictionary == nullptr) {
      failed = "%s(%d): could not allocate status dictionary\n";
      break;
    }
    // Keys retained, values not: the open files are descriptors, not objects.
    c->open_files = Made(
        "open_files",
        YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, nullptr));
    if (c->open_files == nullptr) {
      failed = "%s(%d): could not allocate ope files dictionary\n";
      break;
    }
  } while (false);
  if (failed != nullptr) {
    // `failed` is the format string, so each message must take a string and an int in that order.
    // __LINE__ is the same for all of them; the text tells which member failed.
    suvel_log_msg(failed, "alloc_context", __LINE__);
    ReleaseMembers(c);
    free(c);
    return nullptr;
  }
  // Made only after the last member check, so the cleanup path has no trace to release.
  c->trace = WEXTraceCreate();
  c->fault_point = 0;
  return c;
}

void step_alloc_context(RunState& rs) {
  suvel_update_context* c = CreateUpdateContext();
  if (c != nullptr) {
    g_context = c;
    rs.ctx = c;
    return;
  }
  FailStep(rs, kContextFailure, nullptr, "update context did not allocate and initialize");
}

suvel_update_context* CurrentUpdateContext() { return g_context; }

// Null or an empty string turns the forced failure off.
void FailContextMemberForTest(const char* member) { g_fail_member = member ? member : ""; }

}  // namespace suvel
