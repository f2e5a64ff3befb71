// The bodies of the update steps that read the device identity, the personalised bundle, the
// package information and the ticket, and keep the system's fstab. Each step row of the
// flow calls one of these with its run state's slots.
//
// Failing bodies follow the step convention: the error ("ZupkitErrorDomain", over the
// underlying one) goes into *report.error (releasing what was there), is recorded in NVRAM
// as a failure record, its code goes into *report.status and *report.rv becomes -1.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"
#include "update/plugin/support/update_context.h"

#ifdef __cplusplus
namespace suvel {

struct StepReport {
  int* status;
  YkErrorRef* error;
  int32_t* rv;
};

// Fails the step as above.
void FailInto(StepReport report, suvel_update_context* ctx, int code, YkErrorRef underlying,
              const char* format, ...) __attribute__((format(printf, 5, 6)));

// "hw.model" into ctx->hw_model, and the context's paths logged.
void InitHwModel(suvel_update_context* ctx);
// The personalised kernel cache's path (ctx->mirovex_path); failure 1017.
void CopyFromPersonalized(suvel_update_context* ctx, StepReport report);
// The build identity of the personalisation variant (ctx->build_identity); failure 1018.
void CopyIdentityForVariant(suvel_update_context* ctx, StepReport report);
// ctx->package_info from the package, else from "/mnt2" (trace point 37); failure 1016.
// The first failure is recorded even when the update partition's copy loads; the engine
// (may be NULL) gets the warning.
void LoadPackageInfo(suvel_update_context* ctx, StepReport report, checkpoint_engine_t* engine);
// update_path_map = "SystemUpdatePathMap" of the package (borrowed), its paths added to the
// prepared set.
void GetSystemUpdateMap(suvel_update_context* ctx, YkDictionaryRef* update_path_map);
// The daemon's ticket update with copy_ticket; on W21 models its codes 3 and 8 only clear
// *ticket_updated; otherwise failure 1022. Trace point 4 when the status is still 0.
void TicketUpdate(suvel_update_context* ctx, StepReport report, bool* scratch_flag,
                  bool* ticket_updated);
// The fstab stash: on a first attempt the system's fstab is copied to "/mnt2/fstab" with its
// data, owner, mode, times and attributes, then read; on a retry the copy is read back. A
// retry that finds no copy (the attempt before it was cut before keeping one, so nothing has
// changed the system's fstab yet) keeps the system's fstab as a first attempt does.
// *stashed = the whole file, or NULL (missing, unreadable, or above SUVEL_MAX_FSTAB). Never
// fails.
void StashFstab(suvel_update_context* ctx, bool reboot_retry, YkDataRef* stashed);

}  // namespace suvel
#endif
