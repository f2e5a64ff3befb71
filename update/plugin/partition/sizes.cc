// The sizes the update flow computes before it starts: the system partition padding by
// device capacity, the firmware extras, the free bytes of a volume, and the shortfall text.
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/plist/yk_format.h"
#include "update/plugin/partition/fs_calls.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/partition/registry_util.h"

namespace yk = orv::yk;

namespace {

// Distance in GB from which the chosen entry is reported as a poor match: 10 stays silent, 11 is
// logged.
constexpr int64_t kFarCapacityGB = 11;
// Longest accepted capacity key in bytes. Nine digits reach at most 999999999, so neither strtoll
// nor the later cast to int can overflow.
constexpr size_t kMaxCapacityKey = 9;
// Equals the sum spelled out in the default description: 1 + 1 + 65 + 5 + 5 + 5 = 82. Change the
// two together.
constexpr uint64_t kDefaultExtrasMB = 82;

// A message with "%@" directives, through the message hook.
void log_objects(const char* format, ...) {
  // The text is formatted here because "%@" takes an object, and is then passed on through "%s" so
  // that a percent sign inside a value isn't read as a directive.
  va_list ap;
  va_start(ap, format);
  const std::string text = yk::vformat(format, ap);
  va_end(ap);
  _partition_log("%s", text.c_str());
}

// Accepts null, so callers can pass a lookup result directly. False means null, not a number, or
// not convertible to 64 bits.
bool number_value(YkTypeRef v, int64_t* out) {
  return v != nullptr && YkGetTypeID(v) == YkNumberGetTypeID() &&
         YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, out);
}

}  // namespace

extern "C" {

// Picks the padding whose capacity key lies closest to the size of disk0 and returns that entry's
// number unchanged. Zero is both the default and the answer to each failure, so a caller can't
// tell them apart by the result.
uint64_t get_system_partition_padding(YkDictionaryRef options) {
  libpartition::RgHold disk(libpartition::service_for_bsd_name("disk0"));
  if (!disk) {
    _partition_log("Could not find service for device with BSD name %s\n", "disk0");
    return 0;
  }
  auto size_prop =
      yk::adopt(RgRegistryEntryCreateYkProperty(disk.get(), YKSTR("Size"), kYkAllocatorDefault, 0));
  if (size_prop.get() == nullptr || YkGetTypeID(size_prop.get()) != YkNumberGetTypeID()) {
    log_objects("Invalid value '%@' for property key '%@'\n", size_prop.get(), YKSTR("Size"));
    return 0;
  }
  int64_t size = 0;
  if (!number_value(size_prop.get(), &size)) {
    log_objects("Failed to convert '%@' to primitive value\n", size_prop.get());
    return 0;
  }
  // Whole binary gigabytes, rounded down. A disk of 64,000,000,000 bytes gives 59, which is why
  // the keys are matched by distance: "64" is 5 away and "32" is 27 away.
  const int64_t capacity = static_cast<int64_t>(static_cast<uint64_t>(size) >> 30);

  // Null options, a missing key and a value of another type all end in the same default below.
  YkTypeRef pad =
      options
          ? static_cast<YkTypeRef>(YkDictionaryGetValue(options, YKSTR("SystemPartitionPadding")))
          : nullptr;
  if (pad == nullptr || YkGetTypeID(pad) != YkDictionaryGetTypeID()) {
    _partition_log("No padding dictionary specified, returning default padding value %llu\n\n",
                   0ull);
    return 0;
  }
  YkDictionaryRef dict = static_cast<YkDictionaryRef>(pad);
  const YkIndex n = YkDictionaryGetCount(dict);
  if (n <= 0) {
    _partition_log("No padding entries, returning default padding value %llu\n\n", 0ull);
    return 0;
  }
  // The arrays hold borrowed pointers that the dictionary still owns, so nothing is released after
  // the loop.
  std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  YkDictionaryGetKeysAndValues(dict, keys.data(), values.data());
  bool chosen = false;
  int64_t best_distance = 0, best_key = 0, best_value = 0;
  for (YkIndex i = 0; i < n; i++) {
    YkTypeRef k = static_cast<YkTypeRef>(keys[i]);
    YkTypeRef v = static_cast<YkTypeRef>(values[i]);
    // A malformed entry is logged and skipped, so the remaining entries can still supply the
    // padding.
    if (k == nullptr) {
      _partition_log("Failed to get marketing size key from padding dict\n\n");
      continue;
    }
    if (v == nullptr) {
      _partition_log("Failed to get padding size for key in padding dict\n\n");
      continue;
    }
    // One byte more than the longest key, for the terminator. A key of ten characters fails the
    // conversion and is skipped.
    char text[kMaxCapacityKey + 1] = {};
    if (YkGetTypeID(k) != YkStringGetTypeID() ||
        !YkStringGetCString(static_cast<YkStringRef>(k), text, sizeof text,
                            kYkStringEncodingUTF8)) {
      _partition_log("Failed to get C string from YkStringRef padding key\n\n");
      continue;
    }
    char* end = nullptr;
    const long long key = strtoll(text, &end, 10);
    // strtoll would accept a leading sign or space, so these are refused separately. Trailing text
    // is tolerated: "64GB" counts as 64, while "GB" has no digits and is skipped.
    if (end == text || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
      _partition_log("Failed to parse out padding value from capacity string\n\n");
      continue;
    }
    int64_t value = 0;
    if (!number_value(v, &value)) {
      _partition_log("Failed to convert YkNumberRef value into int\n\n");
      continue;
    }
    const int64_t distance = key > capacity ? key - capacity : capacity - key;
    // With <= a tie goes to the entry met later. For a capacity of 59, the keys 54 and 64 are both
    // 5 away, and the dictionary's order decides between them.
    if (!chosen || distance <= best_distance) {
      chosen = true;
      best_distance = distance;
      best_key = key;
      best_value = value;
    }
  }
  // Reached without a choice when each entry was skipped.
  if (!chosen) return 0;
  // This is a warning and nothing more; the distant entry is still used.
  if (best_distance >= kFarCapacityGB)
    _partition_log(
        "Closest marketing capacity entry for padding was %dGB however this device is %dGB, "
        "this might not be optimal\n\n",
        static_cast<int>(best_key), static_cast<int>(capacity));
  return static_cast<uint64_t>(best_value);
}

// Gives the extras in bytes, from the options or from the default. It returns 0 just for a null
// size pointer. The description is optional, and the caller owns the string created for it.
int RCGetSystemPartitionExtrasSizeForDevice(const void* /*device*/, YkDictionaryRef options,
                                            uint64_t* size, YkStringRef* description) {
  if (size == nullptr) return 0;
  int64_t mb = 0;
  YkTypeRef v =
      options
          ? static_cast<YkTypeRef>(YkDictionaryGetValue(options, YKSTR("SystemFirmwareExtrasSize")))
          : nullptr;
  // A value that is no number of megabytes that bytes can hold counts as absent.
  const bool given =
      number_value(v, &mb) && mb >= 0 && static_cast<uint64_t>(mb) <= (UINT64_MAX >> 20);
  // A given 0 is a valid value and yields 0 bytes; it doesn't fall back to the default.
  if (given) {
    if (description != nullptr)
      *description = YkStringCreateWithCFormat(
          "%d Mb as defined by the value of the SystemFirmwareExtrasSize in the options "
          "dictionary.",
          static_cast<int>(mb));
  } else {
    // The string below explains this default term by term; its last 5 MB are written in the text
    // itself and not passed as an argument.
    mb = static_cast<int64_t>(kDefaultExtrasMB);
    if (description != nullptr)
      *description = YkStringCreateWithCFormat(
          "%d Mb for HFS padding + %d Mb for Restore Log + %d Mb for Baseband FW + %d Mb for "
          "Calibration Data + %d Mb for OSSEL FW + 5 MB of wiggle room.",
          1, 1, 65, 5, 5);
  }
  *size = static_cast<uint64_t>(mb) << 20;
  return 1;
}

// mount_status reports 0 for success, which is turned into true here. On failure *bytes is left
// untouched.
bool RCGetAvailableBytesOnMount(const char* path, uint64_t* bytes) {
  if (path == nullptr || bytes == nullptr) return false;
  libpartition::MountStatus st;
  if (libpartition::mount_status(path, &st) != 0) return false;
  *bytes = st.free_bytes;
  return true;
}

// Builds the shortfall message from figures in megabytes; the caller owns the string. needed_mb
// and system_partition_mb are printed as given and take no part in the sums below.
YkStringRef RCCreateSizeCalculationDescriptionString(
    uint64_t needed_mb, uint64_t system_partition_mb, uint64_t firmware_mb,
    uint64_t system_image_mb, uint64_t system_padding_mb, uint64_t cushion_mb, uint64_t required_mb,
    uint64_t available_mb, YkStringRef firmware_description) {
  using ull = unsigned long long;
  // With 82 firmware, 1000 image, 100 padding, 50 cushion and 500 required, the total is 1732. If
  // 1500 are available, the space needed is 232.
  const uint64_t total =
      firmware_mb + system_image_mb + system_padding_mb + cushion_mb + required_mb;
  // The subtraction is unsigned, so available_mb must not exceed the total.
  const uint64_t space_needed = total - available_mb;
  // The arguments must stay in the order of the directives. firmware_mb is passed twice, for its
  // own row and for the system partition row, and firmware_description is the object for "%@".
  return YkStringCreateWithCFormat(
      "There's not enough room to resize the system partition. Need %llu more Mb. \n"
      "     Firmware            =   %6llu Mb = %@ \n"
      "     ---------------------------------- \n"
      "     System Partition    =   %6llu Mb = %llu Mb for the system image + %llu Mb for the "
      "system padding + %llu Mb for the firmware + %llu Mb for a cushion\n"
      "     Required Disk Space = + %6llu Mb   \n"
      "     ---------------------------------- \n"
      "     Total Required size =   %6llu Mb   \n"
      "     Available Space     = - %6llu Mb   \n"
      "     ---------------------------------- \n"
      "     Space Needed        =   %6llu MB   \n",
      static_cast<ull>(needed_mb), static_cast<ull>(firmware_mb), firmware_description,
      static_cast<ull>(system_partition_mb), static_cast<ull>(system_image_mb),
      static_cast<ull>(system_padding_mb), static_cast<ull>(firmware_mb),
      static_cast<ull>(cushion_mb), static_cast<ull>(required_mb), static_cast<ull>(total),
      static_cast<ull>(available_mb), static_cast<ull>(space_needed));
}

}  // extern "C"
