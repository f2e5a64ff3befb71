// The plug-in loader: finds flash-programmer bundles by SoC name or by vendor and
// preparation kind and creates their flasher.
#include <strings.h>

#include <mutex>
#include <set>

#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"
#include "probe/core/flash/swdflash.h"
#include "probe/core/log.h"

namespace {

constexpr uint64_t kStd = ZDLOG_UOS;
constexpr uint64_t kErr = ZDLOG_UOE;

// Bundles whose createPlugin was called: they stay open (and their modules loaded) for the
// life of the process, as their flashers may.
// (Never destroyed: the flashers may outlive static destruction.)
std::mutex g_keep_mu;
std::set<orv_bundle_t*>& kept() {
  static auto* s = new std::set<orv_bundle_t*>();
  return *s;
}

void keep(orv_bundle_t* b) {
  std::lock_guard<std::mutex> g(g_keep_mu);
  kept().insert(b);
}

bool info_number(orv_bundle_t* b, const char* key, int64_t* out) {
  YkNumberRef n = orv::yk::get_number(orv_bundle_info(b), key);
  return n != nullptr && YkNumberGetValue(n, kYkNumberSInt64Type, out);
}

}  // namespace

std::vector<orv_bundle_t*> getPluginBundles() {
  ZDlog(kSwdFlashDefaultKey, kStd, "About To Get Plugins\n");
  std::vector<orv_bundle_t*> out;
  std::string dir(kSwdFlashPluginDir);
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (const std::string& p : orv::bundle_list(dir, "plugin"))
    if (orv_bundle_t* b = orv_bundle_open(p.c_str())) out.push_back(b);
  return out;
}

void pluginCommon(const std::function<bool(orv_bundle_t*)>& block) {
  ZDlog(kSwdFlashDefaultKey, kStd, "Finding Plugin To Load.\n");
  std::vector<orv_bundle_t*> found = getPluginBundles();
  ZDlog(kSwdFlashDefaultKey, kStd, "Got All Plugins Plugin\n");
  ZDlog(kSwdFlashDefaultKey, kStd, "Found %ld plugins\n", static_cast<long>(found.size()));
  for (size_t i = 0; i < found.size(); i++) {
    if (found[i] == nullptr) {
      ZDlog(kSwdFlashDefaultKey, kErr, "Error Getting Bundle Out of Array Of Found Bundles.\n");
      break;
    }
    if (block(found[i])) break;
  }
  std::lock_guard<std::mutex> g(g_keep_mu);
  for (orv_bundle_t* b : found)
    if (kept().count(b) == 0) orv_bundle_close(b);
}

SWDFlashPlugin_t* SWDFlashPlugin_t::loadSWDFlashPlugin(const char* soc) {
  SWDFlashPlugin_t* result = nullptr;
  ZDlog(kSwdFlashDefaultKey, kStd, "Loading By Name\n");
  if (soc == nullptr || orv::yk::str(soc).get() == nullptr) {
    ZDlog(kSwdFlashDefaultKey, kErr, "Could Not Create A String From Given SoC.\n");
    return nullptr;
  }
  pluginCommon([&](orv_bundle_t* b) {
    YkArrayRef socs = orv::yk::get_array(orv_bundle_info(b), "SOCS_Supported");
    if (socs == nullptr) {
      ZDlog(kSwdFlashDefaultKey, kErr, "Could Not Getting Supported SoCs.\n");
      return false;
    }
    bool matched = false;
    YkIndex n = YkArrayGetCount(socs);
    // One object per bundle: the first equal entry creates it.
    for (YkIndex i = 0; i < n && !matched; i++) {
      std::string name = orv::yk::utf8(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(socs, i)));
      if (strcasecmp(name.c_str(), soc) != 0) continue;
      auto create = reinterpret_cast<swdflash_create_fn>(orv_bundle_symbol(b, "createPlugin"));
      if (create == nullptr) {
        ZDlog(kSwdFlashDefaultKey, kErr,
              "ERROR: Matched Plugin Does Not Contain Needed Create Function.\n");
        continue;
      }
      keep(b);
      result = create();
      ZDlog(kSwdFlashDefaultKey, kStd, "Matched A Plugin\n");
      matched = result != nullptr;
    }
    return matched;
  });
  if (result == nullptr)
    ZDlog(kSwdFlashDefaultKey, kErr, "Did not match any plugin for SoC: %s.\n", soc);
  return result;
}

SWDFlashPlugin_t* SWDFlashPlugin_t::loadSWDFlashPluginByAOD(int aod, int preflashType) {
  SWDFlashPlugin_t* result = nullptr;
  ZDlog(kSwdFlashDefaultKey, kStd, "Loading By AOD, and Preflash Type\n");
  pluginCommon([&](orv_bundle_t* b) {
    int64_t v = 0;
    if (!info_number(b, "AOD_Type", &v)) {
      ZDlog(kSwdFlashDefaultKey, kErr, "Could Not Get Supported AOD Type.\n");
      return false;
    }
    if (v != aod) return false;
    if (!info_number(b, "Preflash_Type", &v)) {
      ZDlog(kSwdFlashDefaultKey, kErr, "Could Not Get Supported Preflash Type.\n");
      return false;
    }
    if (preflashType != -1 && v != preflashType) return false;
    auto create = reinterpret_cast<swdflash_create_fn>(orv_bundle_symbol(b, "createPlugin"));
    if (create != nullptr) {
      keep(b);
      result = create();
      ZDlog(kSwdFlashDefaultKey, kStd, "Matched A Plugin\n");
    } else {
      ZDlog(kSwdFlashDefaultKey, kErr,
            "ERROR: Matched Plugin Does Not Contain Needed Create Function.\n");
    }
    return true;
  });
  if (result == nullptr)
    ZDlog(kSwdFlashDefaultKey, kErr,
          "Did not match any plugin for AoD: %d and Preflash Type: %d.\n", aod, preflashType);
  return result;
}

void SWDFlashPlugin_t::printAllSuportedSocs() {
  pluginCommon([](orv_bundle_t* b) {
    ZDlog(kSwdFlashDefaultKey, kStd, "Bundle: %s\n", orv_bundle_identifier(b));
    ZDlog(kSwdFlashDefaultKey, kStd, "SoCs Supported:\n");
    if (YkArrayRef socs = orv::yk::get_array(orv_bundle_info(b), "SOCS_Supported")) {
      YkIndex n = YkArrayGetCount(socs);
      for (YkIndex i = 0; i < n; i++)
        ZDlog(kSwdFlashDefaultKey, kStd, "\t %s\n",
              orv::yk::utf8(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(socs, i))).c_str());
    }
    return false;
  });
}
