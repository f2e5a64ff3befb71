// Booster managers and their registry.
#include "probe/core/booster.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <memory>

#include "probe/core/errors.h"
#include "probe/core/log.h"

using orv::yk::Ref;

namespace {

constexpr const char* kApi = "BoosterPublicAPI";

bool str_eq_nocase(YkTypeRef a, YkTypeRef b) {
  return strcasecmp(orv::yk::utf8(a).c_str(), orv::yk::utf8(b).c_str()) == 0;
}

bool num_value(YkTypeRef n, long long* v) {
  YkNumberRef r = orv::yk::as_number(n);
  return r != nullptr && YkNumberGetValue(r, kYkNumberSInt64Type, v);
}

bool array_contains(YkArrayRef arr, YkTypeRef v) {
  for (YkIndex i = 0; i < YkArrayGetCount(arr); i++) {
    YkTypeRef e = static_cast<YkTypeRef>(YkArrayGetValueAtIndex(arr, i));
    if (orv::yk::as_string(v) && orv::yk::as_string(e) && str_eq_nocase(v, e)) return true;
    long long x, y;
    if (num_value(v, &x) && num_value(e, &y) && x == y) return true;
  }
  return false;
}

bool cmp_implementer(BoosterManager*, YkTypeRef a, YkTypeRef b) {
  long long n;
  if (!num_value(a, &n) || orv::yk::as_string(b) == nullptr) {
    ZDlog("BoosterManager.CPU", ZDLOG_ERROR,
          "Values Not The Type We Expected. Expected: Number and String\n");
    return false;
  }
  std::string s = orv::yk::utf8(b);
  if (strcasecmp(s.c_str(), "Tavix") == 0) return n == 0x61;
  if (strcasecmp(s.c_str(), "Arm") == 0) return n == 0x41;
  return false;
}

bool cmp_socnames(BoosterManager*, YkTypeRef a, YkTypeRef b) {
  YkArrayRef arr = orv::yk::as_array(b);
  if (orv::yk::as_string(a) == nullptr || arr == nullptr) {
    ZDlog("BoosterManager.CPU", ZDLOG_ERROR,
          "Values Not The Type We Expected. Expected: String and Array\n");
    return false;
  }
  return array_contains(arr, a);
}

bool cmp_partnum(BoosterManager*, YkTypeRef a, YkTypeRef b) {
  YkArrayRef arr = orv::yk::as_array(b);
  long long n;
  if (!num_value(a, &n) || arr == nullptr) {
    ZDlog("BoosterManager.CPU", ZDLOG_ERROR,
          "Values Not The Type We Expected. Expected: Number and Array\n");
    return false;
  }
  return array_contains(arr, a);
}

bool cmp_socs_supported(BoosterManager*, YkTypeRef a, YkTypeRef b) {
  YkArrayRef arr = orv::yk::as_array(b);
  if (orv::yk::as_string(a) == nullptr || arr == nullptr) {
    ZDlog("BoosterManager.SWDFlash", ZDLOG_ERROR, "Value Types Are Not Stings\n");
    return false;
  }
  return array_contains(arr, a);
}

bool cmp_aod(BoosterManager*, YkTypeRef a, YkTypeRef b) {
  long long n, m;
  if (num_value(a, &n) && orv::yk::as_string(b) != nullptr) {
    std::string s = orv::yk::utf8(b);
    if (strcasecmp(s.c_str(), "ADI") == 0) return n == 0;
    if (strcasecmp(s.c_str(), "STM") == 0) return n == 1;
    if (strcasecmp(s.c_str(), "NXP") == 0) return n == 2;
    return false;
  }
  if (num_value(a, &n) && num_value(b, &m)) return n == m;
  ZDlog("BoosterManager.SWDFlash", ZDLOG_ERROR,
        "Values Not The Type We Expected. Expected: Number and String or Number and Number\n");
  return false;
}

Ref<YkMutableDictionaryRef> new_dict() {
  return Ref<YkMutableDictionaryRef>::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
}

void set_num(YkMutableDictionaryRef d, const char* key, long long v) {
  auto n = Ref<YkNumberRef>::adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt64Type, &v));
  YkDictionarySetValue(d, orv::yk::str(key).get(), n.get());
}

}  // namespace

class BoosterManagerUtility {
 public:
  std::map<std::string, std::unique_ptr<BoosterManager>> managers;
  BoosterManager* get(const char* type) {
    if (type == nullptr) return nullptr;
    auto it = managers.find(type);
    return it == managers.end() ? nullptr : it->second.get();
  }
};

namespace {
BoosterManagerUtility* g_registry = nullptr;

int not_init() {
  ZDlog(kApi, ZDLOG_ERROR, "Booster System Is Not Initialized\n");
  return ZANDOR_ERR_FAILURE;
}

int make_list(const std::vector<std::string>& v, char*** out, int* count) {
  *out = nullptr;
  *count = 0;
  if (v.empty()) return 0;
  char** arr = static_cast<char**>(calloc(v.size(), sizeof(char*)));
  if (arr == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
  for (size_t i = 0; i < v.size(); i++) {
    arr[i] = strdup(v[i].c_str());
    if (arr[i] == nullptr) {
      ZDbooster_destroy_list(arr, static_cast<int>(i));
      return ZANDOR_ERR_OUTOFMEMORY;
    }
  }
  *out = arr;
  *count = static_cast<int>(v.size());
  return 0;
}
}  // namespace

BoosterManager::BoosterManager() = default;

BoosterManager::~BoosterManager() {
  for (orv_bundle_t* b : found_) orv_bundle_close(b);
}

void BoosterManager::add_location(const std::string& dir) { locations_.push_back(dir); }

void BoosterManager::get_booster_bundles() {
  loaded_.clear();
  for (orv_bundle_t* b : found_) orv_bundle_close(b);
  found_.clear();
  for (const std::string& loc : locations_)
    for (const std::string& p : orv::bundle_list(loc, "plugin"))
      if (orv_bundle_t* b = orv_bundle_open(p.c_str())) found_.push_back(b);
  if (found_.empty())
    ZDlog(logkey_.c_str(), ZDLOG_LVL_WARNING, "Did Not Find Any Boosters For: %s \n",
          type_.c_str());
}

Ref<YkMutableDictionaryRef> BoosterManager::create_match_dictionary_from_booster(orv_bundle_t* b) {
  auto d = new_dict();
  YkDictionaryRef info = orv_bundle_info(b);
  for (const std::string& k : keys_) {
    const void* v = YkDictionaryGetValue(info, orv::yk::str(k).get());
    if (v != nullptr) YkDictionarySetValue(d.get(), orv::yk::str(k).get(), v);
  }
  YkDictionarySetValue(d.get(), orv::yk::str("bundle_id").get(),
                       orv::yk::str(orv_bundle_identifier(b)).get());
  const void* req = YkDictionaryGetValue(info, orv::yk::str("required").get());
  if (req != nullptr) YkDictionarySetValue(d.get(), orv::yk::str("required").get(), req);
  return d;
}

bool BoosterManager::compare_value(YkTypeRef a, YkTypeRef b,
                                   bool (*cmp)(BoosterManager*, YkTypeRef, YkTypeRef)) {
  if (cmp != nullptr) return cmp(this, a, b);
  if (orv::yk::as_string(a) && orv::yk::as_string(b)) return str_eq_nocase(a, b);
  long long x, y;
  if (num_value(a, &x) && num_value(b, &y)) return x == y;
  YkArrayRef aa = orv::yk::as_array(a), bb = orv::yk::as_array(b);
  if (aa != nullptr && bb != nullptr) {
    for (YkIndex i = 0; i < YkArrayGetCount(aa); i++)
      if (array_contains(bb, static_cast<YkTypeRef>(YkArrayGetValueAtIndex(aa, i)))) return true;
  }
  return false;
}

orv_bundle_t* BoosterManager::match_booster(YkDictionaryRef match) {
  for (orv_bundle_t* b : found_) {
    auto bd = create_match_dictionary_from_booster(b);
    YkBooleanRef dev = orv::yk::get_bool(orv_bundle_info(b), "development");
    if (dev != nullptr && YkBooleanGetValue(dev))
      ZDlog(logkey_.c_str(), ZDLOG_STD, "We Are Matching Development Booster\n");
    YkStringRef mine = orv::yk::get_string(match, "bundle_id");
    YkStringRef theirs = orv::yk::get_string(bd.get(), "bundle_id");
    if (mine != nullptr && theirs != nullptr && str_eq_nocase(mine, theirs)) {
      ZDlog(logkey_.c_str(), ZDLOG_STD, "Matched via Bundle ID\n");
      ZDlog(logkey_.c_str(), ZDLOG_STD, "Matched Booster: %s\n", orv_bundle_identifier(b));
      return b;
    }
    auto results = new_dict();
    bool ok = compare_match_info(match, bd.get(), results.get());
    YkArrayRef req = orv::yk::get_array(bd.get(), "required");
    if (req != nullptr) {
      ok = true;
      for (YkIndex i = 0; i < YkArrayGetCount(req); i++) {
        const void* r = YkDictionaryGetValue(
            results.get(), static_cast<YkTypeRef>(YkArrayGetValueAtIndex(req, i)));
        YkBooleanRef rb = orv::yk::as_bool(static_cast<YkTypeRef>(r));
        if (rb == nullptr || !YkBooleanGetValue(rb)) ok = false;
      }
    }
    if (ok) {
      ZDlog(logkey_.c_str(), ZDLOG_STD, "Matched Booster: %s\n", orv_bundle_identifier(b));
      return b;
    }
  }
  return nullptr;
}

void* BoosterManager::load_booster(orv_bundle_t* b) {
  if (entry_.empty()) {
    ZDlog(logkey_.c_str(), ZDLOG_ERROR, "Entry Point Is NULL");
    return nullptr;
  }
  void* f = orv_bundle_symbol(b, entry_.c_str());
  if (f == nullptr) {
    ZDlog(logkey_.c_str(), ZDLOG_ERROR, "Could Not Find The Entry Function: %s", entry_.c_str());
    return nullptr;
  }
  loaded_.push_back(b);
  return f;
}

void* BoosterManager::get_entry_function(YkDictionaryRef match, void* handoff) {
  orv_bundle_t* b = match_booster(match);
  if (b == nullptr) {
    ZDlog(logkey_.c_str(), ZDLOG_ERROR, "Could Not Match A Booster for %s\n", type_.c_str());
    return nullptr;
  }
  void* f = load_booster(b);
  if (f == nullptr) {
    ZDlog(logkey_.c_str(), ZDLOG_ERROR, "Could Not Find Booster Entry Function: %s\n",
          orv_bundle_identifier(b));
    return nullptr;
  }
  auto init = reinterpret_cast<int (*)(void*)>(orv_bundle_symbol(b, init_.c_str()));
  if (init == nullptr) {
    // Skipped instead of ending the host program.
    ZDlog(logkey_.c_str(), ZDLOG_ERROR, "Could Not Find The Zandor Init Function: %s",
          orv_bundle_identifier(b));
    loaded_.pop_back();
    return nullptr;
  }
  ZDlog(logkey_.c_str(), ZDLOG_STD, "Init Booster's Zandor API\n");
  if (init(handoff) != 0) {
    ZDlog(logkey_.c_str(), ZDLOG_ERROR, "Failed To Init Booster's Zandor API In: %s\n",
          orv_bundle_identifier(b));
    return nullptr;
  }
  return f;
}

void BoosterManager::remove_loaded_boosters() { loaded_.clear(); }

std::vector<std::string> BoosterManager::found_ids() const {
  std::vector<std::string> v;
  for (orv_bundle_t* b : found_) v.push_back(orv_bundle_identifier(b));
  return v;
}

std::vector<std::string> BoosterManager::loaded_ids() const {
  std::vector<std::string> v;
  for (orv_bundle_t* b : loaded_) v.push_back(orv_bundle_identifier(b));
  return v;
}

void BoosterManager::print_all_boosters() {
  if (found_.empty()) {
    ZDlog(logkey_.c_str(), ZDLOG_STD, "Could Not Find Any Boosters\n");
    return;
  }
  ZDlog(logkey_.c_str(), ZDLOG_STD, "=== Found %s Boosters ===\n", type_.c_str());
  for (orv_bundle_t* b : found_) ZDlog(logkey_.c_str(), ZDLOG_STD, "\t%s\n", orv_bundle_path(b));
}

void BoosterManager::print_loaded_boosters() {
  if (loaded_.empty()) {
    ZDlog(logkey_.c_str(), ZDLOG_STD, "Could Not Find Any Loaded Boosters\n");
    return;
  }
  ZDlog(logkey_.c_str(), ZDLOG_STD, "=== Loaded %s Boosters ===\n", type_.c_str());
  for (orv_bundle_t* b : loaded_) ZDlog(logkey_.c_str(), ZDLOG_STD, "%s\n", orv_bundle_path(b));
}

void BoosterManager::print_boosters_detailed() {
  if (found_.empty()) {
    ZDlog(logkey_.c_str(), ZDLOG_STD, "Could Not Find Any Boosters\n");
    return;
  }
  ZDlog(logkey_.c_str(), ZDLOG_STD, "=== Detailed %s Boosters ===\n", type_.c_str());
  for (orv_bundle_t* b : found_) {
    ZDlog(logkey_.c_str(), ZDLOG_STD, "%s\n", orv_bundle_path(b));
    auto d = create_match_dictionary_from_booster(b);
    for (const std::string& k : keys_) {
      const void* v = YkDictionaryGetValue(d.get(), orv::yk::str(k).get());
      if (v != nullptr)
        ZDlog(logkey_.c_str(), ZDLOG_STD, "\t\t%s\n",
              (k + " = " + orv::yk::describe(static_cast<YkTypeRef>(v))).c_str());
    }
  }
}

BoosterManager_CPU::BoosterManager_CPU() {
  keys_ = {"dbgarch", "implementer", "partnum", "typehint", "socnames"};
  logkey_ = "BoosterManager.CPU";
  type_ = "CPU";
  entry_ = "ZDbooster_interface_create_cpu";
  subpath_ = "/boosters/cpus";
}

bool BoosterManager_CPU::compare_match_info(YkDictionaryRef caller, YkDictionaryRef bundle,
                                            YkMutableDictionaryRef results) {
  if (YkDictionaryGetValue(bundle, orv::yk::str("dbgarch").get()) == nullptr) {
    ZDlog(logkey_.c_str(), ZDLOG_ERROR,
          "Invalid CPU Booster. CPU Boosters Require DBG Arch To Be Set\n");
    return false;
  }
  bool ok = true;
  for (const std::string& k : keys_) {
    auto key = orv::yk::str(k);
    YkTypeRef a = static_cast<YkTypeRef>(YkDictionaryGetValue(caller, key.get()));
    YkTypeRef b = static_cast<YkTypeRef>(YkDictionaryGetValue(bundle, key.get()));
    if (a == nullptr || b == nullptr) continue;
    bool (*cmp)(BoosterManager*, YkTypeRef, YkTypeRef) = nullptr;
    if (k == "implementer") cmp = cmp_implementer;
    if (k == "socnames") cmp = cmp_socnames;
    if (k == "partnum") cmp = cmp_partnum;
    bool r = compare_value(a, b, cmp);
    YkDictionarySetValue(results, key.get(), r ? kYkBooleanTrue : kYkBooleanFalse);
    if (!r) ok = false;
  }
  return ok;
}

BoosterManager_SWDFlash::BoosterManager_SWDFlash() {
  keys_ = {"socs_supported", "aod_type", "preflash_type"};
  logkey_ = "BoosterManager.SWDFlash";
  type_ = "SWDFlash";
  entry_ = "ZDbooster_interface_create_swdflasher";
  subpath_ = "/boosters/swdflashers";
}

bool BoosterManager_SWDFlash::compare_match_info(YkDictionaryRef caller, YkDictionaryRef bundle,
                                                 YkMutableDictionaryRef results) {
  int compared = 0;
  for (const std::string& k : keys_) {
    auto key = orv::yk::str(k);
    YkTypeRef a = static_cast<YkTypeRef>(YkDictionaryGetValue(caller, key.get()));
    YkTypeRef b = static_cast<YkTypeRef>(YkDictionaryGetValue(bundle, key.get()));
    if (a == nullptr || b == nullptr) continue;
    bool (*cmp)(BoosterManager*, YkTypeRef, YkTypeRef) = nullptr;
    if (k == "socs_supported") cmp = cmp_socs_supported;
    if (k == "aod_type") cmp = cmp_aod;
    bool r = compare_value(a, b, cmp);
    YkDictionarySetValue(results, key.get(), r ? kYkBooleanTrue : kYkBooleanFalse);
    compared++;
    if (!r) return false;
  }
  return compared > 0;
}

Ref<YkMutableDictionaryRef> BoosterManager_SWDFlash::create_gathered_info(
    const ZDswdflash_info_t* info) {
  auto d = new_dict();
  if (info == nullptr) return d;
  if (info->soc_name != nullptr)
    YkDictionarySetValue(d.get(), orv::yk::str("socs_supported").get(),
                         orv::yk::str(info->soc_name).get());
  if (info->aod_type != 0) set_num(d.get(), "aod_type", info->aod_type);
  if (info->preflash_type != 0) set_num(d.get(), "preflash_type", info->preflash_type);
  return d;
}

bool BoosterManager_SWDFlash::compare_gathered_dictionaries(YkDictionaryRef a, YkDictionaryRef b) {
  if (a == nullptr) return false;
  for (const std::string& k : keys_) {
    auto key = orv::yk::str(k);
    YkTypeRef x = static_cast<YkTypeRef>(YkDictionaryGetValue(a, key.get()));
    YkTypeRef y =
        b != nullptr ? static_cast<YkTypeRef>(YkDictionaryGetValue(b, key.get())) : nullptr;
    if (x == nullptr && y == nullptr) continue;
    if (x == nullptr || y == nullptr || !compare_value(x, y, nullptr)) return false;
  }
  return true;
}

void BoosterManager_SWDFlash::print_all_supported_socs() {
  for (orv_bundle_t* b : found_) {
    ZDlog(logkey_.c_str(), ZDLOG_STD, "Booster Bundle: %s\n", orv_bundle_identifier(b));
    YkArrayRef arr = orv::yk::get_array(orv_bundle_info(b), "socs_supported");
    if (arr == nullptr) continue;
    for (YkIndex i = 0; i < YkArrayGetCount(arr); i++)
      ZDlog(logkey_.c_str(), ZDLOG_STD, "\t%s\n",
            orv::yk::utf8(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(arr, i))).c_str());
  }
}

extern "C" {

int ZDbooster_init(void) {
  const char* root = "/usr/local/share/zandor/boosterpacks";
  return ZDbooster_init_with_paths(&root, 1);
}

int ZDbooster_init_with_paths(const char** roots, int count) {
  ZDlog(kApi, ZDLOG_UOS, "Initializing Booster Layer\n");
  if (g_registry != nullptr) ZDbooster_cleanup();
  auto* r = new (std::nothrow) BoosterManagerUtility();
  if (r == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
  r->managers["CPU"] = std::make_unique<BoosterManager_CPU>();
  r->managers["SWDFlash"] = std::make_unique<BoosterManager_SWDFlash>();
  ZDlog_domain_set("BoosterManager.CPU", 3);
  for (int i = 0; i < count && roots != nullptr; i++) {
    if (roots[i] == nullptr) continue;
    for (auto& [type, m] : r->managers) {
      std::string p =
          std::string(roots[i]) + (type == "CPU" ? "/boosters/cpus" : "/boosters/swdflashers");
      ZDlog(kApi, ZDLOG_STD, "Adding new booster path: %s\n", p.c_str());
      m->add_location(p);
    }
  }
  for (auto& [type, m] : r->managers) m->get_booster_bundles();
  g_registry = r;
  return 0;
}

int ZDbooster_init_with_ctx(void* registry) {
  g_registry = static_cast<BoosterManagerUtility*>(registry);
  return 0;
}

void* ZDbooster_get_ctx(void) { return g_registry; }

int ZDbooster_cleanup(void) {
  if (g_registry == nullptr) return not_init();
  delete g_registry;
  g_registry = nullptr;
  return 0;
}

int ZDbooster_refresh(void) {
  if (g_registry == nullptr) return not_init();
  for (auto& [type, m] : g_registry->managers) m->get_booster_bundles();
  return 0;
}

int ZDbooster_print_all_booster_managers(void) {
  if (g_registry == nullptr) return not_init();
  ZDlog(kApi, ZDLOG_STD, "BoosterManager Types:\n");
  for (auto& [type, m] : g_registry->managers) ZDlog(kApi, ZDLOG_STD, "\t%s\n", type.c_str());
  return 0;
}

#define ZD_FOR_MANAGERS(type, body)             \
  if (g_registry == nullptr) return not_init(); \
  for (auto& [t, m] : g_registry->managers)     \
    if ((type) == nullptr || t == (type)) body; \
  return 0

int ZDbooster_print_loaded_boosters(const char* type) {
  ZD_FOR_MANAGERS(type, m->print_loaded_boosters());
}
int ZDbooster_print_boosters(const char* type) { ZD_FOR_MANAGERS(type, m->print_all_boosters()); }
int ZDbooster_print_boosters_detailed(const char* type) {
  ZD_FOR_MANAGERS(type, m->print_boosters_detailed());
}

int ZDbooster_get_all_boostermanagers(char*** names, int* count) {
  if (g_registry == nullptr) return not_init();
  if (names == nullptr || count == nullptr) return ZANDOR_ERR_INVAL;
  std::vector<std::string> v;
  for (auto& [t, m] : g_registry->managers) v.push_back(t);
  return make_list(v, names, count);
}

int ZDbooster_get_all_boosters(const char* type, char*** ids, int* count) {
  if (g_registry == nullptr) return not_init();
  if (ids == nullptr || count == nullptr) return ZANDOR_ERR_INVAL;
  BoosterManager* m = g_registry->get(type);
  return make_list(m != nullptr ? m->found_ids() : std::vector<std::string>(), ids, count);
}

int ZDbooster_get_loaded_boosters(const char* type, char*** ids, int* count) {
  if (g_registry == nullptr) return not_init();
  if (ids == nullptr || count == nullptr) return ZANDOR_ERR_INVAL;
  BoosterManager* m = g_registry->get(type);
  return make_list(m != nullptr ? m->loaded_ids() : std::vector<std::string>(), ids, count);
}

int ZDbooster_destroy_list(char** list, int count) {
  if (list == nullptr) return ZANDOR_ERR_INVAL;
  for (int i = 0; i < count; i++) free(list[i]);
  free(list);
  return 0;
}

int zandor_remove_loaded_cpu_boosters(void) {
  if (g_registry == nullptr) return 0;
  if (BoosterManager* m = g_registry->get("CPU")) m->remove_loaded_boosters();
  return 0;
}

void* ZDbooster_swdflash_entry(const ZDswdflash_info_t* info, ZDbooster_handoff_info_t* handoff) {
  if (g_registry == nullptr) {
    not_init();
    return nullptr;
  }
  auto* m = static_cast<BoosterManager_SWDFlash*>(g_registry->get("SWDFlash"));
  if (m == nullptr) return nullptr;
  auto d = m->create_gathered_info(info);
  return m->get_entry_function(d.get(), handoff);
}

}  // extern "C"
