// The application registry of the device: what the system knows of each installed
// application and plug-in, by bundle identifier.
//
// The device directory's "/applications.plist" holds it: a dictionary from bundle
// identifier to a record dictionary with the optional keys
//   "ApplicationType"   "System", "Internal", "User" or "Hidden"
//   "ItemID"            number: the store's item identifier
//   "VendorID"          text: the device's identifier for the vendor
//   "CohortMetadata"    text: the store's cohort metadata
//   "Entitlements"      dictionary
//   "ContainingBundle"  text: set for a plug-in: the identifier of the application that
//                       holds it (a plug-in has no application record of its own)
// A missing or damaged file is an empty registry.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

namespace orv::crash {

struct AppRecord {
  std::string type;  // empty when the record has none
  bool has_item_id = false;
  int64_t item_id = 0;
  std::string vendor_id, cohort;
  bool beta_reports = false;  // the entitlement "beta-reports-active" is true
};

// The application with this identifier; when there is none, or the identifier is a
// plug-in's, the application that contains the plug-in. std::nullopt when neither exists.
std::optional<AppRecord> app_registry_lookup(const std::string& bundle_id);

}  // namespace orv::crash
