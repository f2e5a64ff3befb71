// Step bodies of the identity, bundle, package-information, ticket and fstab steps.
#include "update/plugin/support/apply_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/filecopy/filecopy.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/plugin_host.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/personalized.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/trace.h"

namespace suvel {

namespace {

using orv::yk::adopt;

const char* RootOf(suvel_update_context* ctx) {
  return ctx->rootA_path != nullptr ? ctx->rootA_path : ctx->rootA;
}

void PutSlot(suvel_update_context* ctx, YkErrorRef error) {
  if (ctx->perrorinfo == nullptr) {
    if (error) YkRelease(error);
    return;
  }
  if (*ctx->perrorinfo != nullptr) YkRelease(*ctx->perrorinfo);
  *ctx->perrorinfo = error;
}

// Reads a whole file of at most SUVEL_MAX_FSTAB bytes, logging as the stash does.
YkDataRef ReadStash(const char* path) {
  std::string host = orv::path(path);
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    Logf("%s(%d): could not stat '%s': %s\n", "stash_fstab", __LINE__, path, strerror(errno));
    return nullptr;
  }
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Logf("%s(%d): could not open '%s': %s\n", "stash_fstab", __LINE__, path, strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > SUVEL_MAX_FSTAB) {
    Logf("%s(%d): could not allocate buffer\n", "stash_fstab", __LINE__);
    ::close(fd);
    return nullptr;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  int e = errno;
  ::close(fd);
  if (got != bytes.size()) {
    Logf("%s(%d): could not read %lld bytes from '%s': %s", "stash_fstab", __LINE__,
         static_cast<long long>(bytes.size()), path, strerror(e));
    return nullptr;
  }
  return YkDataCreate(kYkAllocatorDefault, bytes.data(), static_cast<YkIndex>(bytes.size()));
}

}  // namespace

void FailInto(StepReport report, suvel_update_context* ctx, int code, YkErrorRef underlying,
              const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  YkErrorRef e = _vcreate_error_internal_with_userinfo(
      kYkErrorDomainZupkit, code, underlying, ctx != nullptr ? ctx->target_update : nullptr,
      nullptr, format, ap);
  va_end(ap);
  if (*report.error != nullptr) YkRelease(*report.error);
  *report.error = e;
  suvel_store_failure_info(e);
  *report.status = code;
  *report.rv = -1;
}

void InitHwModel(suvel_update_context* ctx) {
  char model[64] = {};
  size_t len = sizeof model;
  if (orv_sysctlbyname("hw.model", model, &len, nullptr, 0) != 0) model[0] = '\0';
  model[sizeof model - 1] = '\0';
  if (ctx->hw_model != nullptr) YkRelease(ctx->hw_model);
  ctx->hw_model = orv::yk::str(model).release();
  Logf("%s(%d): scratch_path=%s\n", "init_hw_model", __LINE__, ctx->scratch_path);
  Logf("%s(%d): package_path=%s\n", "init_hw_model", __LINE__, ctx->package_path);
  Logf("%s(%d): rootA_path=%s\n", "init_hw_model", __LINE__, RootOf(ctx));
  Logf("%s(%d): rootB_path=%s\n", "init_hw_model", __LINE__, ctx->rootB_path);
  Logf("%s(%d): payload_path=%s\n", "init_hw_model", __LINE__, ctx->payload_path);
  Logf("%s(%d): boot_path=%s\n", "init_hw_model", __LINE__, ctx->boot_path);
  Logf("%s(%d): hw_model=%s\n", "init_hw_model", __LINE__, model);
}

void CopyFromPersonalized(suvel_update_context* ctx, StepReport report) {
  YkStringRef mirovex = nullptr;
  YkErrorRef e = copy_paths_from_personalized_bundle(ctx->boot_path, ctx->personalization_variant,
                                                     nullptr, nullptr, nullptr, &mirovex, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
  if (mirovex != nullptr) {
    if (ctx->mirovex_path != nullptr) YkRelease(ctx->mirovex_path);
    ctx->mirovex_path = mirovex;
  }
  if (e != nullptr) {
    auto text = adopt(copy_underlying_error_description(e));
    FailInto(report, ctx, 1017, e, "failed to copy paths for board config: %s",
             text ? orv::yk::utf8(text.get()).c_str() : "");
  }
  PutSlot(ctx, e);
}

void CopyIdentityForVariant(suvel_update_context* ctx, StepReport report) {
  if (ctx->build_identity != nullptr) YkRelease(ctx->build_identity);
  ctx->build_identity = copy_build_identity_for_variant(
      ctx->boot_path, ctx->personalization_variant, ctx->perrorinfo);
  if (ctx->build_identity == nullptr) {
    FailInto(report, ctx, 1018, ctx->perrorinfo ? *ctx->perrorinfo : nullptr,
             "failed to copy build identity");
    return;
  }
  Logf("%s(%d): mirovex_path=%s\n", "copy_identity_for_variant", __LINE__,
       ctx->mirovex_path ? orv::yk::utf8(ctx->mirovex_path).c_str() : "(null)");
}

void LoadPackageInfo(suvel_update_context* ctx, StepReport report, checkpoint_engine_t* engine) {
  if (ctx->package_info != nullptr) return;
  ctx->package_info = load_and_postprocess_info_plist(ctx->package_path);
  if (ctx->package_info != nullptr) return;
  YkErrorRef first = _create_error_internal(
      kYkErrorDomainZupkit, 1016, nullptr, ctx->target_update, "Could not load Info.plist at %s.",
      (std::string(ctx->package_path) + "Info.plist").c_str());
  if (*report.error != nullptr) YkRelease(*report.error);
  *report.error = first;
  suvel_store_failure_info(first);
  if (engine != nullptr) checkpoint_closure_warning(engine, "Could not load Info.plist");
  char path[SUVEL_PATH_BUFFER];
  snprintf(path, sizeof path, "%s/Info.plist", "/mnt2");
  ctx->package_info = load_and_postprocess_info_plist("/mnt2/");
  if (ctx->package_info != nullptr) {
    record_step_trace_point_at(ctx, report.status, 37, "load_info_plist", __LINE__);
    return;
  }
  FailInto(report, ctx, 1016, nullptr, "Could not load Info.plist at %s.", path);
}

void GetSystemUpdateMap(suvel_update_context* ctx, YkDictionaryRef* update_path_map) {
  *update_path_map = nullptr;
  if (ctx->package_info == nullptr) return;
  YkDictionaryRef map = orv::yk::get_dict(ctx->package_info, "SystemUpdatePathMap");
  *update_path_map = map;
  if (map != nullptr) YkDictionaryApplyFunction(map, map_prepared_path, ctx->prepared_set);
}

void TicketUpdate(suvel_update_context* ctx, StepReport report, bool* scratch_flag,
                  bool* ticket_updated) {
  *scratch_flag = tolvar_ticket_update(nullptr, copy_ticket, ctx, ctx->perrorinfo);
  if (!*scratch_flag) {
    YkErrorRef e = ctx->perrorinfo ? *ctx->perrorinfo : nullptr;
    bool w21 = ctx->hw_model != nullptr &&
               (YkStringCompare(ctx->hw_model, YKSTR("W21AP"), kYkCompareCaseInsensitive) == 0 ||
                YkStringCompare(ctx->hw_model, YKSTR("W21DEV"), kYkCompareCaseInsensitive) == 0);
    bool tolerated = w21 && e != nullptr && YkEqual(YkErrorGetDomain(e), kYkErrorDomainTolvar) &&
                     (YkErrorGetCode(e) == 3 || YkErrorGetCode(e) == 8);
    if (tolerated) {
      Logf("%s(%d): warning: proceeding in spite of sigpass update failure\n", "ticket_update",
           __LINE__);
      *ticket_updated = false;
    } else {
      FailInto(report, ctx, 1022, e, "failed to update sigpass");
    }
  }
  if (*report.status == 0)
    record_step_trace_point_at(ctx, report.status, 4, "ticket_update", __LINE__);
}

void StashFstab(suvel_update_context* ctx, bool reboot_retry, YkDataRef* stashed) {
  std::string system = std::string(RootOf(ctx)) + "private/etc/fstab";
  char copy[SUVEL_PATH_BUFFER];
  snprintf(copy, sizeof copy, "%s/fstab", "/mnt2");
  if (*stashed != nullptr) YkRelease(*stashed);
  *stashed = nullptr;
  if (reboot_retry) {
    struct stat st;
    if (::lstat(orv::path(copy).c_str(), &st) == 0 || errno != ENOENT) {
      *stashed = ReadStash(copy);
      return;
    }
    Logf("%s(%d): no fstab kept on the Update partition, keeping the system's\n", "stash_fstab",
         __LINE__);
  }
  if (orv_copyfile(system.c_str(), copy, ORV_COPYFILE_ALL) == 0) {
    Logf("%s(%d): successfully backed up fstab to Update partition\n", "stash_fstab", __LINE__);
  } else {
    Logf("%s(%d): non-fatal (for now) error %d trying to copy %s to %s\n", "stash_fstab", __LINE__,
         errno, system.c_str(), copy);
  }
  *stashed = ReadStash(system.c_str());
}

}  // namespace suvel
