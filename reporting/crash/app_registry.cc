/*
 * Loads the registry file afresh for each lookup, follows a plug-in's record to the application
 * that holds it, and copies the optional keys found there into a plain AppRecord that no longer
 * depends on the loaded dictionary.
 */
#include "reporting/crash/app_registry.h"

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"

namespace orv::crash {

std::optional<AppRecord> app_registry_lookup(const std::string& bundle_id) {
  yk::Ref<YkDictionaryRef> all;
  if (devfile::load("/applications.plist", &all) != ORV_OK || !all) return std::nullopt;
  YkDictionaryRef rec = yk::get_dict(all.get(), bundle_id.c_str());
  // A plug-in's record names its application; one step only.
  YkStringRef holder = rec ? yk::get_string(rec, "ContainingBundle") : nullptr;
  if (!rec || holder) {
    if (!holder) return std::nullopt;
    rec = yk::get_dict(all.get(), yk::utf8(holder).c_str());
    // A holder that names a holder of its own is rejected, so with A in B and B in C a lookup of A
    // gives nothing.
    if (!rec || yk::get_string(rec, "ContainingBundle")) return std::nullopt;
  }
  AppRecord r;
  r.type = yk::utf8(yk::get_string(rec, "ApplicationType"));
  if (YkNumberRef n = yk::get_number(rec, "ItemID")) {
    long long v = 0;
    if (YkNumberGetValue(n, kYkNumberLongLongType, &v)) {
      r.has_item_id = true;
      r.item_id = v;
    }
  }
  r.vendor_id = yk::utf8(yk::get_string(rec, "VendorID"));
  r.cohort = yk::utf8(yk::get_string(rec, "CohortMetadata"));
  if (YkDictionaryRef ent = yk::get_dict(rec, "Entitlements")) {
    YkBooleanRef b = yk::get_bool(ent, "beta-reports-active");
    r.beta_reports = b && YkBooleanGetValue(b);
  }
  return r;
}

}  // namespace orv::crash
