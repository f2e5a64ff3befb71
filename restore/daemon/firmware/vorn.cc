// update_Vorn: the images from the caller, the storage found in the registry, the write on
// that storage and then the co-processor image.
#include "restore/daemon/firmware/vorn.h"

#include <string.h>

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/service_wait.h"
#include "restore/daemon/boot/ossel_load.h"
#include "restore/daemon/firmware/vorn_internal.h"

using orv::yk::adopt;
using orv::yk::Ref;

namespace {

constexpr const char kFunc[] = "update_Vorn";
constexpr const char kSPI[] = "TavixEmbeddedSimpleSPINORFlasherDriver";
constexpr const char kOrdlNOR[] = "TavixOrdlNORAccess";
constexpr const char kVSK[] = "VSKStorage";
constexpr const char kNVMe[] = "TavixEmbeddedNVMeController";
constexpr const char kVNR2[] = "TavixVNR2NVMeController";

void error3(YkErrorRef* error, const char* message) {
  tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr, message, kFunc);
}

Ref<YkMutableArrayRef> new_array() {
  return adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
}

bool key_is(const void* key, const char* name) {
  if (key == nullptr || YkGetTypeID(key) != YkStringGetTypeID()) return false;
  const char* p = YkStringGetCStringPtr(static_cast<YkStringRef>(key), kYkStringEncodingUTF8);
  return p != nullptr && strcmp(p, name) == 0;
}

// The dictionary's values whose keys are none of `skip`, in the dictionary's order.
Ref<YkMutableArrayRef> values_except(YkDictionaryRef dict,
                                     std::initializer_list<const char*> skip) {
  auto out = new_array();
  if (!out) return out;
  YkIndex n = YkDictionaryGetCount(dict);
  std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  if (n) YkDictionaryGetKeysAndValues(dict, keys.data(), values.data());
  for (YkIndex i = 0; i < n; i++) {
    bool skipped = false;
    for (const char* s : skip) skipped = skipped || key_is(keys[i], s);
    if (!skipped) YkArrayAppendValue(out.get(), values[i]);
  }
  return out;
}

bool all_data(YkArrayRef a) {
  for (YkIndex i = 0; i < YkArrayGetCount(a); i++) {
    const void* v = YkArrayGetValueAtIndex(a, i);
    if (v == nullptr || YkGetTypeID(v) != YkDataGetTypeID()) return false;
  }
  return true;
}

bool dual_storage() {
  tolvar::RgHolder defaults(
      RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/defaults"));
  if (!defaults) {
    tolvar_log_msg("unable to find DT:/defaults node to fetch dual-spi-nand property\n");
    return false;
  }
  return static_cast<bool>(tolvar::CopyProperty(defaults.get(), "dual-spi-nand"));
}

struct Images {
  Ref<YkMutableArrayRef> boot;  // first stage, then "Vorn" and "Kandel" from a dictionary
  Ref<YkArrayRef> firmware;     // the caller's array, or the dictionary's other values
  Ref<YkDictionaryRef> dict;    // the caller's dictionary, when it was one
  Ref<YkDataRef> vorn;          // its "Vorn" entry
};

// The firmware images for NVMe beside SPI: the caller's dictionary without "Vorn" and "Brum".
Ref<YkArrayRef> rebuilt_for_nvme(const Images& img) {
  if (!img.dict) return img.firmware;
  auto a = values_except(img.dict.get(), {"Vorn", "Brum"});
  return Ref<YkArrayRef>::retain(a.get());
}

bool write_storage(rg_service_t service, const std::string& cls, const Images& img, YkDataRef brum,
                   const tolvar_firmware_update_callbacks_t* callbacks, void* context,
                   YkErrorRef* error) {
  if (cls == kOrdlNOR)
    return update_Vorn_ordl_NOR_access(service, brum, img.firmware.get(), callbacks, context,
                                       error);
  if (cls == kVSK)
    return update_Vorn_VSK_storage(img.boot.get(), img.firmware.get(), callbacks, error);
  if (cls == kNVMe) {
    // One node for everything: the boot images after the first stage come first.
    auto all = new_array();
    for (YkIndex i = 1; i < YkArrayGetCount(img.boot.get()); i++)
      YkArrayAppendValue(all.get(), YkArrayGetValueAtIndex(img.boot.get(), i));
    YkArrayAppendArray(all.get(), img.firmware.get(),
                       YkRangeMake(0, YkArrayGetCount(img.firmware.get())));
    return update_Vorn_NVMe_storage(service, brum, all.get(), callbacks, error);
  }
  if (cls == kSPI) {
    if (!update_Vorn_SPI_storage(service, brum, img.vorn.get(), error)) return false;
    if (!dual_storage()) return true;
    tolvar::RgHolder nvme(wait_for_rg_service_matching_class(kVNR2));
    if (!nvme) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 4, nullptr,
                                     "%s: Found SPI storage, but unable to get '%s' service", kFunc,
                                     kVNR2);
      return false;
    }
    return update_Vorn_NVMe_storage(nvme.get(), nullptr, rebuilt_for_nvme(img).get(), callbacks,
                                    error);
  }
  if (cls == kVNR2) {
    if (!dual_storage())
      return update_Vorn_NVMe_storage(service, brum, img.firmware.get(), callbacks, error);
    tolvar::RgHolder spi(wait_for_rg_service_matching_class(kSPI));
    if (!spi) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 4, nullptr,
                                     "%s: Found VNR2/NVMe storage, but unable to get '%s' service",
                                     kFunc, kSPI);
      return false;
    }
    if (!update_Vorn_SPI_storage(spi.get(), brum, img.vorn.get(), error)) return false;
    return update_Vorn_NVMe_storage(service, nullptr, rebuilt_for_nvme(img).get(), callbacks,
                                    error);
  }
  tolvar_log_msg("Could not find storage class!\n");
  return false;
}

// The first-stage image from the caller.
bool collect_first_stage(const tolvar_firmware_update_callbacks_t* callbacks, void* context,
                         Ref<YkDataRef>* brum, YkErrorRef* error) {
  YkDataRef first =
      callbacks->copy_bootloader_image ? callbacks->copy_bootloader_image(context) : nullptr;
  if (first == nullptr) {
    error3(error, "%s: request for Brum data returned NULL");
    return false;
  }
  *brum = adopt(first);
  if (YkGetTypeID(first) != YkDataGetTypeID()) {
    error3(error, "%s: request for Brum data returned non-YkDataRef");
    return false;
  }
  return true;
}

bool collect_firmware(const tolvar_firmware_update_callbacks_t* callbacks, void* context,
                      YkDataRef brum, Images* img, YkErrorRef* error) {
  YkTypeRef given =
      callbacks->copy_firmware_images ? callbacks->copy_firmware_images(context) : nullptr;
  if (given == nullptr) {
    error3(error, "%s: request for images data returned NULL");
    return false;
  }
  auto held = adopt(given);
  img->boot = new_array();
  if (!img->boot) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: failed to allocate finalFWImages", kFunc);
    return false;
  }
  YkArrayAppendValue(img->boot.get(), brum);
  if (YkGetTypeID(given) == YkDictionaryGetTypeID()) {
    tolvar_log_msg("constructing boot block images\n");
    YkDictionaryRef dict = static_cast<YkDictionaryRef>(given);
    img->dict = orv::yk::retain(dict);
    for (const char* name : {"Vorn", "Kandel"}) {
      auto key = adopt(YkStringCreateWithCString(kYkAllocatorDefault, name, kYkStringEncodingUTF8));
      const void* v = YkDictionaryGetValue(dict, key.get());
      if (v != nullptr) YkArrayAppendValue(img->boot.get(), v);
      if (v != nullptr && strcmp(name, "Vorn") == 0 && YkGetTypeID(v) == YkDataGetTypeID())
        img->vorn = orv::yk::retain(static_cast<YkDataRef>(v));
    }
    auto rest = values_except(dict, {"Vorn", "Kandel"});
    if (!rest) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                     "%s: failed to allocate images", kFunc);
      return false;
    }
    img->firmware = Ref<YkArrayRef>::retain(rest.get());
  } else if (YkGetTypeID(given) == YkArrayGetTypeID()) {
    img->firmware = orv::yk::retain(static_cast<YkArrayRef>(given));
  } else {
    error3(error, "%s: request for images data returned non-YkArrayRef");
    return false;
  }
  if (!all_data(img->firmware.get()) || !all_data(img->boot.get())) {
    error3(error, "%s: images array contains non-YkDataRef");
    return false;
  }
  return true;
}

}  // namespace

extern "C" bool update_Vorn(YkDictionaryRef options,
                            const tolvar_firmware_update_callbacks_t* callbacks, void* context,
                            YkErrorRef* error) {
  tolvar_log_msg("entering %s\n", kFunc);
  if (callbacks == nullptr) {
    error3(error, "%s: Bad parameter: callbacks == NULL");
    return false;
  }
  Images img;
  Ref<YkDataRef> brum;
  if (!collect_first_stage(callbacks, context, &brum, error)) return false;

  // The co-processor image, unless the options switch it off.
  bool ossel_skipped = false;
  if (options != nullptr) {
    const void* v = YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_UPDATE_OSSEL);
    ossel_skipped = v != nullptr && v != kYkBooleanTrue;
  }
  bool has_ossel = !ossel_skipped && tolvar_device_has_ossel();
  Ref<YkDataRef> ossel;
  if (has_ossel) {
    YkDataRef o = callbacks->copy_ossel_image ? callbacks->copy_ossel_image(context) : nullptr;
    if (o == nullptr) {
      tolvar_log_msg(
          "device has a OSSEL, but no OSSEL OS firmware image is present in firmare images");
    } else if (YkGetTypeID(o) != YkDataGetTypeID()) {
      tolvar_log_msg("request for OSSEL OS firmware image returned a non-YkDataRef");
      YkRelease(o);
    } else {
      ossel = adopt(o);
    }
  }

  if (!collect_firmware(callbacks, context, brum.get(), &img, error)) return false;

  if (callbacks->progress) callbacks->progress(TOLVAR_FW_PROGRESS_BOOT_IMAGES, 0, context);
  auto classes = new_array();
  for (const char* c : {kSPI, kOrdlNOR, kVSK, kNVMe, kVNR2}) {
    auto s = adopt(YkStringCreateWithCString(kYkAllocatorDefault, c, kYkStringEncodingUTF8));
    YkArrayAppendValue(classes.get(), s.get());
  }
  tolvar::RgHolder service(wait_for_any_rg_service_matching_classes(classes.get()));
  if (!service) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 4, nullptr,
                                   "%s: unable to get service", kFunc);
    return false;
  }
  std::string cls;
  for (const char* c : {kSPI, kOrdlNOR, kVSK, kNVMe, kVNR2})
    if (cls.empty() && RgObjectConformsTo(service.get(), c)) cls = c;
  if (cls.empty()) {
    rg_name_t name = {0};
    RgObjectGetClass(service.get(), name);
    cls = name;
  }
  tolvar_log_msg("found '%s' object in RgRegistry\n", cls.c_str());
  if (!write_storage(service.get(), cls, img, brum.get(), callbacks, context, error)) return false;

  if (ossel) {
    if (!update_ossel(options, ossel.get(), error)) {
      const void* v =
          options ? YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_OSSEL_UPDATE_REQUIRES_SUCCESS)
                  : nullptr;
      if (v != kYkBooleanFalse) return false;
      if (error != nullptr) {
        YkRelease(*error);
        *error = nullptr;
      }
    }
  }
  if (callbacks->progress) callbacks->progress(TOLVAR_FW_PROGRESS_BOOT_IMAGES, 100, context);
  return true;
}
