// blockcast: the tool entry and verb dispatch.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "container/rawdev/fd_dev.h"
#include "container/volume/velk_register.h"
#include "imaging/restore/cmdline.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast/register.h"
#include "imaging/restore/multicast/server.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/verbs/layout.h"
#include "platform/base/errors.h"

using namespace orv::blockcast;

namespace {

// Positive codes get their error text; others are shown as a number, -5 as "error -5". That number
// sits in one static buffer, so use the result before the next call.
const char* FrameworkText(int code) {
  if (code > 0) return orv_strerror(code);
  static char buf[32];
  snprintf(buf, sizeof buf, "error %d", code);
  return buf;
}

// Repeats PerformRestore until a pass fails, the user cancels or no further pass is pending. The
// remount list is worked off even after a failed pass.
int RestoreLoop(BlockcastContext* c) {
  // Copied before the first pass, so the verify line names the target as it was given even if a
  // pass changes target_path.
  std::string kept_target = c->target_path;
  int outcome = 0;
  for (;;) {
    int rc = PerformRestore(c);
    if (rc != 0) {
      // A cancel by signal sets the flag, and the handler has then already written its own line.
      // This text is for an 89 that came without the flag, as a refused prompt gives.
      if (rc == 89 && !IsCancelRequested()) {
        printf("\nRestore canceled\n");
        fflush(stdout);
      }
      outcome = rc;
      break;
    }
    bool more = (c->pending_pass_media || c->pending_source_device[0]) && !c->user_canceled;
    if (!more) break;
  }
  if (outcome == 0 && c->verify_only) {
    printf("verify: checksum of %s is valid\n", kept_target.c_str());
    fflush(stdout);
  }
  if (c->has_remount_list) {
    PostMessage(kMsgFormat, kFlagsTitle, "Remounting target volume...");
    for (const auto& d : c->remount_list) MountDevice(d.substr(0, 255));
    // Completes the line that the title left open. After a cancel request ReportProgress prints
    // nothing and answers 89, which then becomes the outcome of a restore that had succeeded.
    int rc = PostMessage(kMsgFormat, 0, "done");
    if (outcome == 0) outcome = rc;
    c->remount_list.clear();
    c->has_remount_list = false;
  }
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();         // the volume layer, before any container is formatted or mounted
  fd_dev_register();           // devices are opened through the raw device layer
  mcast::RegisterMulticast();  // the multicast client and server, before the command line
  SetProgramName(argv[0]);
  // One zero-filled context for the life of the process (static storage: every way out,
  // exit() included, leaves it to the process's end).
  static BlockcastContext context_storage{};
  BlockcastContext* ctx = &context_storage;
  Options options;
  int verb = ParseCommandLine(argc, argv, &options);
  ApplyOutputOptions(options);
  if (verb == kVerbHelp) PrintOptionUsage(0);
  if (verb == kVerbVersion) {
    Warn("version %g", kVersion);
    return 0;
  }
  ConfigureBlockcastContext(verb, options, ctx);
  // Acts only if g_puppet_strings is set by now, so it follows the option handling, and it has to
  // come before the first status line.
  SetUpStatusOutput();
  if (ctx->hidden) ctx->erase = 0;
  InstallTerminationHandlers();
  if (g_params.imagescan_source[0]) {
    Warn("image scan not supported");
    return 1;
  }
  if (g_params.connect_target[0]) {
    Warn("parasite mode not supported");
    return 1;
  }
  int outcome = 0;
  // The first mode that matches wins and later ones are not looked at; an ordinary restore is the
  // fallback.
  if (g_params.slurp_requested) {
    // A failure returns at once, without the closing XSTA line. Success goes on to the common end
    // with outcome 0.
    int rc = SlurpDevice(ctx->source_path, g_params.slurp_port, g_params.slurp_raw);
    if (rc != 0) {
      Warn("slurp operation failed - %s", FrameworkText(rc));
      return 1;
    }
  } else if (g_params.partition_target[0]) {
    std::string target = g_params.partition_target;
    outcome = RepartitionTarget(g_params.partition_target, g_params.test_size, g_params.retest_size,
                                g_params.recovery_size, g_params.freeze);
    if (outcome != 0)
      Warn("Could not repartition target %s: %s", target.c_str(), FrameworkText(outcome));
  } else if (g_params.adjust_target[0]) {
    PrintStatusLine("XSTA\tstart\t%g\tadjust", kVersion);
    outcome =
        AdjustTarget(g_params.adjust_target, g_params.settype[0] ? g_params.settype : nullptr);
    if (outcome != 0) Warn("Volume adjustment failed: %s", FrameworkText(outcome));
  } else if (g_params.thaw_target[0]) {
    PrintStatusLine("XSTA\tstart\t%g\tthaw", kVersion);
    // Only mode 3 hands over the address of modify_recovery_sectors; other modes pass null.
    outcome = ThawTarget(g_params.thaw_target, g_params.thaw_mode, !g_params.no_lx_convert,
                         g_params.thaw_mode == 3 ? &g_params.modify_recovery_sectors : nullptr,
                         &g_params.extra_pvs);
    if (outcome != 0) Warn("Thawing failed: %s", FrameworkText(outcome));
  } else if (ctx->device_restore) {
    outcome = RestoreExactDevice(ctx);
    if (outcome != 0) fprintf(stderr, "Device restore failed - %s.\n", FrameworkText(outcome));
  } else if (ctx->info_only) {
    // The callback goes in before the work starts, because without one PostMessage prints nothing
    // and answers 0.
    SetMessageCallback(ReportProgress, nullptr, nullptr);
    outcome = DescribeImage(ctx);
  } else if (ctx->server_mode) {
    PrintStatusLine("XSTA\tstart\t%g\tmulticast-server", kVersion);
    SetMessageCallback(ReportProgress, nullptr, nullptr);
    outcome = ServeMulticast(ctx, g_params.server_interface);
    if (outcome != 0) fprintf(stderr, "Multicast server operation failed\n");
  } else {
    SetMessageCallback(ReportProgress, nullptr, nullptr);
    outcome = RestoreLoop(ctx);
  }
  // An image still open (a web source's connections and threads) is closed before the
  // process ends, while the libraries under it are still there.
  ctx->source_image.reset();
  // A cancel counts as finished on the status line but not in the exit code: outcome 89 gives
  // "finish" and exit code 1, while 22 gives "fail" and exit code 1.
  PrintStatusLine(outcome == 0 || outcome == 89 ? "XSTA\tfinish" : "XSTA\tfail");
  return outcome == 0 ? 0 : 1;
}
