// The update context: the one heap record that the steps of an update share with the
// routines they call (status reports, the progress sink, verification, copying, the patch
// and archive callbacks). Step "alloc_context" creates it zero-filled; it is never freed
// (it lives until the daemon's process ends, and the clean-up steps still use it).
//
// Ownership: every object member is owned by the record (created retained). The display
// progress fields (displayed_progress, last_logged_progress, actual_progress,
// last_logged_actual_progress) are changed only by blocks on progress_queue. The phase
// records and the status dictionary are changed by report_progress, which serialises its
// callers with a lock of its own. The trace has its own lock.
#pragma once

#include <stdint.h>

#include "platform/dispatch/dispatch.h"
#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WEXTrace* WEXTraceRef;

// A path buffer holds a NUL-terminated path of at most 1024 bytes.
#define SUVEL_PATH_BUFFER 1025
#define SUVEL_PHASE_COUNT 5

typedef struct {
  int64_t total;  // expected work: bytes, or for phase 3 microseconds
  int64_t done;
  int64_t time;  // microseconds spent
  double rate;   // done / time; starts at 1.0
  double fastest;
  double slowest;
} suvel_phase_t;

// The status client: returns 2 when it cancelled, -1 when it could not be reached.
typedef int32_t (*suvel_progress_function_t)(YkDictionaryRef status, void* context);

typedef struct suvel_update_context {
  uint32_t flags;  // SUVEL_FLAG_*
  char package_path[SUVEL_PATH_BUFFER];
  char rootA[SUVEL_PATH_BUFFER];
  char scratch_path[SUVEL_PATH_BUFFER];
  char rootB_path[SUVEL_PATH_BUFFER];
  char payload_path[SUVEL_PATH_BUFFER];
  char boot_path[SUVEL_PATH_BUFFER];
  char* rootA_path;
  int32_t rootA_dev;
  YkDictionaryRef build_identity;
  YkDictionaryRef package_info;
  YkMutableArrayRef obsolete_list;
  YkMutableArrayRef symbolic_link_list;
  YkMutableSetRef hard_link_set;
  YkMutableArrayRef new_directory_list;
  YkMutableSetRef add_set;
  YkMutableSetRef patch_set;
  YkMutableSetRef prepared_set;
  YkMutableArrayRef ignore_list;
  YkMutableDictionaryRef status_dictionary;
  YkErrorRef error;
  YkErrorRef* perrorinfo;
  suvel_progress_function_t progress_function;
  void* progress_context;
  uint64_t last_report_time;  // tick count of the last report (0: none yet)
  uint64_t start_time;        // tick count at creation
  suvel_phase_t phases[SUVEL_PHASE_COUNT];
  double patch_fraction;
  uint32_t patch_bytes;
  uint32_t payload_bytes;
  double displayed_progress;
  double last_logged_progress;
  double actual_progress;
  double last_logged_actual_progress;
  YkPropertyListRef target_update;
  orv_queue_t progress_queue;
  YkStringRef hw_model;
  YkStringRef personalization_variant;
  YkDataRef baseband_nonce;
  YkDictionaryRef baseband_preflight_info;
  YkStringRef mirovex_path;
  YkMutableDictionaryRef open_files;
  WEXTraceRef trace;
  int32_t fault_point;
  int32_t fault_action;
  YkStringRef crc_fault_path;
} suvel_update_context;

// Bits of flags.
#define SUVEL_FLAG_CALCULATING 0x2u         // the verification walks only add up sizes
#define SUVEL_FLAG_NO_VERIFY_PROGRESS 0x4u  // the verification callback sends no reports

#ifdef __cplusplus
}
#endif
