// Boosters: bundles that add CPU classes or SWD flash programmers to the library.
//
// ZDbooster_init sets up a registry with one manager per booster type ("CPU", "SWDFlash");
// each manager finds the ".plugin" bundles under "<root>/boosters/cpus" or
// "<root>/boosters/swdflashers", matches their information keys against what a caller
// describes, loads the chosen bundle's module and hands it the library's interface. A
// bundle without its initialisation function is skipped; the library never ends its host.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/plist/yk_ref.h"

class BoosterManager {
 public:
  BoosterManager();
  virtual ~BoosterManager();
  virtual void print_all_boosters();
  virtual void print_loaded_boosters();
  virtual void print_boosters_detailed();
  virtual void get_booster_bundles();
  virtual orv_bundle_t* match_booster(YkDictionaryRef match);
  virtual void* load_booster(orv_bundle_t* b);
  virtual void* get_entry_function(YkDictionaryRef match, void* handoff);
  virtual orv::yk::Ref<YkMutableDictionaryRef> create_match_dictionary_from_booster(
      orv_bundle_t* b);
  virtual bool compare_match_info(YkDictionaryRef caller, YkDictionaryRef bundle,
                                  YkMutableDictionaryRef results) = 0;
  void add_location(const std::string& dir);
  void remove_loaded_boosters();
  const std::string& type() const { return type_; }
  std::vector<std::string> found_ids() const;
  std::vector<std::string> loaded_ids() const;

 protected:
  bool compare_value(YkTypeRef a, YkTypeRef b, bool (*cmp)(BoosterManager*, YkTypeRef, YkTypeRef));
  std::vector<std::string> keys_;
  std::string logkey_ = "BoosterManager";
  std::string type_ = "Master BoosterManager";
  std::string entry_;
  std::string subpath_;
  std::string init_ = "ZDbooster_interface_init_zandor_api";
  std::vector<orv_bundle_t*> found_;
  std::vector<orv_bundle_t*> loaded_;
  std::vector<std::string> locations_;
};

class BoosterManager_CPU : public BoosterManager {
 public:
  BoosterManager_CPU();
  bool compare_match_info(YkDictionaryRef caller, YkDictionaryRef bundle,
                          YkMutableDictionaryRef results) override;
};

class BoosterManager_SWDFlash : public BoosterManager {
 public:
  BoosterManager_SWDFlash();
  bool compare_match_info(YkDictionaryRef caller, YkDictionaryRef bundle,
                          YkMutableDictionaryRef results) override;
  orv::yk::Ref<YkMutableDictionaryRef> create_gathered_info(const struct ZDswdflash_info_s* info);
  bool compare_gathered_dictionaries(YkDictionaryRef a, YkDictionaryRef b);
  void print_all_supported_socs();
};

class BoosterManagerUtility;

extern "C" {
#endif

typedef struct ZDswdflash_info_s {
  const char* soc_name;
  int aod_type;
  int preflash_type;
} ZDswdflash_info_t;

typedef struct ZDbooster_handoff_info_s {
  void* context;
} ZDbooster_handoff_info_t;

int ZDbooster_init(void);
int ZDbooster_init_with_paths(const char** roots, int count);
int ZDbooster_init_with_ctx(void* registry);
void* ZDbooster_get_ctx(void);
int ZDbooster_cleanup(void);
int ZDbooster_refresh(void);
int ZDbooster_print_all_booster_managers(void);
int ZDbooster_print_loaded_boosters(const char* type);
int ZDbooster_print_boosters(const char* type);
int ZDbooster_print_boosters_detailed(const char* type);
int ZDbooster_get_all_boostermanagers(char*** names, int* count);
int ZDbooster_get_all_boosters(const char* type, char*** ids, int* count);
int ZDbooster_get_loaded_boosters(const char* type, char*** ids, int* count);
int ZDbooster_destroy_list(char** list, int count);
int zandor_remove_loaded_cpu_boosters(void);
// The flash programmer entry of the bundle matching info, or NULL.
void* ZDbooster_swdflash_entry(const ZDswdflash_info_t* info, ZDbooster_handoff_info_t* handoff);

#ifdef __cplusplus
}
#endif
