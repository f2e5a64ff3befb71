#include "hardware/nand/fsd.h"

#include <err.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "hardware/nand/nand_state.h"
#include "hardware/nand/page_util.h"
#include "hardware/userclient/user_client.h"
#include "platform/plist/yk_ref.h"

namespace {

rg_service_t fsdService = Rg_OBJECT_NULL;
UcConnect* fsdConnection = nullptr;

constexpr uint32_t kDisableKeepoutSelector = 10;
constexpr uint32_t kCopySelector = 0x636f7079;  // "copy"
constexpr int kCopyLine = 73;
constexpr int kClientNotTrusted = static_cast<int>(0xe00002c1);

std::string type_description(YkTypeRef v) {
  YkStringRef d = YkCopyTypeIDDescription(YkGetTypeID(v));
  std::string s = d ? orv::yk::utf8(d) : std::string("(null)");
  YkRelease(d);
  if (s.size() > 63) s.resize(63);
  return s;
}

bool is(YkTypeRef v, YkTypeID t) { return v != nullptr && YkGetTypeID(v) == t; }

}  // namespace

int FSDConnect(const char* class_name) {
  if (optVerbose >= 4) fprintf(stderr, "looking up %s\n", class_name);
  rg_port_t port = 0;
  if (RgMasterPort(0, &port) != 0) {
    warnx("RgMasterPort failed");
    return 0;
  }
  YkMutableDictionaryRef m = RgServiceMatching(class_name);
  if (m == nullptr) {
    warnx("RgServiceMatching failed for %s", class_name);
    return 0;
  }
  rg_iterator_t it = 0;
  if (RgServiceGetMatchingServices(port, m, &it) != 0) {
    warnx("RgServiceGetMatchingServices failed");
    return 0;
  }
  fsdService = RgIteratorNext(it);
  RgObjectRelease(it);
  if (fsdService == Rg_OBJECT_NULL) {
    warnx("No %s instance found", class_name);
    return 0;
  }
  if (uc_open(fsdService, 0, &fsdConnection) != 0) {
    fsdConnection = nullptr;
    warnx("RgServiceOpen failed for class '%s'", class_name);
    return 0;
  }
  return 1;
}

void FSDDisconnect() {
  if (fsdConnection) uc_close(fsdConnection);
  fsdConnection = nullptr;
  if (fsdService != Rg_OBJECT_NULL) RgObjectRelease(fsdService);
  fsdService = Rg_OBJECT_NULL;
}

rg_registry_entry_t GetDiskObject() {
  rg_iterator_t it = 0;
  if (RgRegistryEntryGetChildIterator(fsdService, "RgService", &it) != 0) {
    warnx("RgRegistryEntryCreateIterator failed");
    return 0;
  }
  rg_registry_entry_t found = 0;
  while (true) {
    rg_registry_entry_t child = RgIteratorNext(it);
    rg_name_t name;
    if (child == 0 || RgRegistryEntryGetName(child, name) != 0) {
      warnx("RgRegistryEntryGetName failed");
      break;
    }
    if (strcmp(name, "disk") == 0) {
      found = child;
      break;
    }
    RgObjectRelease(child);
  }
  RgObjectRelease(it);
  return found;
}

int FSDGetPropertyForKey(rg_registry_entry_t entry, const char* key, void* destination, size_t size,
                         int optional) {
  auto k = orv::yk::str(key);
  YkTypeRef v = RgRegistryEntryCreateYkProperty(entry, k.get(), nullptr, 0);
  if (v == nullptr) {
    if (!optional) warnx("error fetching property '%s'", key);
    return 0;
  }
  // The array of controllers is the one array the tool reads, and it lands in gControllers:
  // a scalar there would overwrite the object pointer, and an array anywhere else would
  // leave the destination unset while reporting success.
  const bool wants_array = destination == static_cast<void*>(&gControllers);
  int result = 0;
  if (wants_array != is(v, YkArrayGetTypeID())) {
    warnx("property '%s' has unexpected type '%s'", key, type_description(v).c_str());
  } else if (is(v, YkNumberGetTypeID())) {
    if (size < 5) {
      int32_t x = 0;
      result = YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt32Type, &x) ? 1 : 0;
      memcpy(destination, &x, size < 4 ? size : 4);
    } else {
      int64_t x = 0;
      result = YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, &x) ? 1 : 0;
      memcpy(destination, &x, size < 8 ? size : 8);
    }
  } else if (is(v, YkBooleanGetTypeID())) {
    const uint64_t b = (v == kYkBooleanTrue) ? 1 : 0;
    memset(destination, 0, size);
    memcpy(destination, &b, size < 8 ? size : 8);
    result = 1;
  } else if (is(v, YkDataGetTypeID())) {
    const size_t len = static_cast<size_t>(YkDataGetLength(static_cast<YkDataRef>(v)));
    const size_t n = len < size ? len : size;
    // An empty value has no byte pointer to copy from.
    if (n > 0) memcpy(destination, YkDataGetBytePtr(static_cast<YkDataRef>(v)), n);
    result = 1;
  } else if (is(v, YkArrayGetTypeID())) {
    YkRelease(gControllers);
    YkRetain(v);
    gControllers = static_cast<YkArrayRef>(v);
    result = 1;
  } else {
    warnx("property '%s' has unexpected type '%s'", key, type_description(v).c_str());
  }
  YkRelease(v);
  return result;
}

int FSDPrintPropertiesForService(rg_registry_entry_t entry, const char* title) {
  YkMutableDictionaryRef props = nullptr;
  if (RgRegistryEntryCreateYkProperties(entry, &props, nullptr, 0) != 0 || props == nullptr) {
    warnx("RgRegistryEntryCreateYkProperties failed");
    return 0;
  }
  printf("%s\n%s\n\n", title, std::string(strlen(title), '=').c_str());
  fflush(stdout);
  nand_print_properties(props);
  printf("\n");
  fflush(stdout);
  YkRelease(props);
  return 1;
}

int FSDGetInfo() {
  if (optVerbose >= 4 && !FSDPrintPropertiesForService(fsdService, "NAND Controller")) return 0;
  rg_registry_entry_t disk = GetDiskObject();
  if (disk == 0) return 0;
  if (optVerbose >= 4 && !FSDPrintPropertiesForService(disk, "NAND Devices")) {
    RgObjectRelease(disk);
    return 0;
  }
  uint8_t readid[8] = {0};
  if (!FSDGetPropertyForKey(disk, "#ce", &gBankCount, 4, 0) ||
      !FSDGetPropertyForKey(disk, "#ce-blocks", &gBlocksPerBank, 4, 0) ||
      !FSDGetPropertyForKey(disk, "#block-pages", &gPagesPerBlock, 4, 0) ||
      !FSDGetPropertyForKey(disk, "#page-bytes", &gBytesPerPage, 4, 0) ||
      !FSDGetPropertyForKey(disk, "#spare-bytes", &gBytesPerSpare, 4, 0) ||
      !FSDGetPropertyForKey(disk, "#ce", &gNumCEs, 4, 0) ||
      !FSDGetPropertyForKey(disk, "ppn-device", &gPpnDevice, 4, 0) ||
      !FSDGetPropertyForKey(disk, "device-readid", readid, 8, 0)) {
    warnx("cannot get basic NAND parameters");
    RgObjectRelease(disk);
    return 0;
  }
  memcpy(&gDevID, readid, 4);
  gPagesPerBank = gBlocksPerBank * gPagesPerBlock;
  gTotalBlocks = gBankCount * gBlocksPerBank;
  gTotalPages = gBankCount * gPagesPerBank;
  if (gPpnDevice) {
    if (!FSDGetPropertyForKey(disk, "ppn-spec-version", &gPpnVersion, 4, 0)) {
      warnx("cannot get PPN version");
      RgObjectRelease(disk);
      return 0;
    }
    if (!FSDGetPropertyForKey(disk, "toggle-device", &gPpnToggle, 4, 0)) {
      warnx("cannot get PPN toggle");
      RgObjectRelease(disk);
      return 0;
    }
  }
  if (!FSDGetPropertyForKey(disk, "boot-from-nand", &gIsBootFromNand, 1, 1)) gIsBootFromNand = 0;
  if (optVerbose >= 4) fprintf(stderr, "gIsBootFromNand: %d\n\n", gIsBootFromNand);
  if (!FSDGetPropertyForKey(disk, "bfn-enable-pool-format", &gBFNEnablePoolFormat, 1, 1))
    gBFNEnablePoolFormat = 0;
  if (optVerbose >= 3) fprintf(stderr, "gBFNEnablePoolFormat: %d\n\n", gBFNEnablePoolFormat);
  if (!FSDGetPropertyForKey(disk, "bfn-mono-only-pool", &gBFNMonoOnlyPool, 1, 1))
    gBFNMonoOnlyPool = 0;
  if (optVerbose >= 3) fprintf(stderr, "gBFNMonoOnlyPool: %d\n\n", gBFNMonoOnlyPool);
  if (!FSDGetPropertyForKey(disk, "bfn-max-major-version", &gBFNMaxMajorVersion, 4, 1))
    gBFNMaxMajorVersion = -1;
  if (optVerbose >= 3) fprintf(stderr, "gBFNMaxMajorVersion: %d\n\n", gBFNMaxMajorVersion);
  if (!FSDGetPropertyForKey(disk, "bfn-min-firmware-size", &gBFNMinFirmwareSize, 4, 1))
    gBFNMinFirmwareSize = -1;
  if (optVerbose >= 3) fprintf(stderr, "gBFNMinFirmwareSize: %d\n\n", gBFNMinFirmwareSize);
  RgObjectRelease(disk);
  return 1;
}

namespace {

// A controller value of data type of exactly `size` bytes into out (NUL-terminated when
// terminate is set).
bool controller_data(YkDictionaryRef c, const char* key, const char* type_msg, const char* size_msg,
                     uint8_t* out, size_t size, bool terminate) {
  const void* v = YkDictionaryGetValue(c, orv::yk::str(key).get());
  if (!is(v, YkDataGetTypeID())) {
    warnx(type_msg, v ? type_description(v).c_str() : "missing");
    return false;
  }
  if (static_cast<size_t>(YkDataGetLength(static_cast<YkDataRef>(v))) != size) {
    warnx("%s", size_msg);
    return false;
  }
  memcpy(out, YkDataGetBytePtr(static_cast<YkDataRef>(v)), size);
  if (terminate) out[size] = 0;
  return true;
}

bool controller_u32(YkDictionaryRef c, const char* key, const char* type_msg, const char* copy_msg,
                    uint32_t* out) {
  const void* v = YkDictionaryGetValue(c, orv::yk::str(key).get());
  if (!is(v, YkNumberGetTypeID())) {
    warnx(type_msg, v ? type_description(v).c_str() : "missing");
    return false;
  }
  int64_t x = 0;
  if (!YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, &x) || x < INT32_MIN ||
      x > INT32_MAX) {
    warnx("%s", copy_msg);
    return false;
  }
  *out = static_cast<uint32_t>(static_cast<int32_t>(x));
  return true;
}

}  // namespace

int FSDGetAdvancedInfo() {
  rg_registry_entry_t disk = GetDiskObject();
  if (disk == 0) return 0;
  if (!gPpnDevice) {
    RgObjectRelease(disk);
    return 1;
  }
  int ok = 0;
  YkTypeRef first = nullptr;
  uint8_t fw[17];
  uint8_t name[11];
  if (!FSDGetPropertyForKey(disk, "controllers", &gControllers, sizeof gControllers, 0) ||
      gControllers == nullptr) {
    warnx("cannot get ppn NAND parameters");
  } else if (YkArrayGetCount(gControllers) < 1) {
    warnx("No controllers found\n");
  } else if (!is(first = YkArrayGetValueAtIndex(gControllers, 0), YkDictionaryGetTypeID())) {
    warnx("cannot get ppn NAND parameters");
  } else {
    YkDictionaryRef c = static_cast<YkDictionaryRef>(first);
    ok = controller_data(c, "manufacturer-id", "manufacturerID has unexpected type '%s'\n",
                         "Manufacturer ID not 8 bytes as expected\n", gManufacturerID, 8, false) &&
         controller_data(c, "firmware-version", "firmware-version has unexpected type '%s'\n",
                         "Firmware Version not the expected size\n", fw, 16, true) &&
         (gPpnVersion < 0x10500 ||
          controller_data(c, "nand-marketing-name", "marketing name has unexpected type '%s'\n",
                          "Marketing Name not the expected size\n", name, 10, true)) &&
         controller_u32(
             c, "caus", "caus has unexpected type '%s'\n",
             "caus could not be copied, either it's longer than 32 bits or something else\n",
             &gCAUs) &&
         controller_u32(c, "blocks-per-cau", "blocks-per-cau has unexpected type '%s'\n",
                        "blocks-per-cau could not be copied, either it's longer than 32 bits or "
                        "something else\n",
                        &gBlocksPerCAU);
    if (ok) {
      memcpy(gFirmwareVersion, fw, 17);
      if (gPpnVersion >= 0x10500) memcpy(gMarketingName, name, 11);
    }
  }
  RgObjectRelease(disk);
  return ok ? 1 : 0;
}

int FSDDisableKeepout() {
  if (optVerbose >= 4) fprintf(stderr, "kRgFlashControllerDisableKeepout\n");
  uint8_t in[28] = {0};
  uint8_t out[8] = {0};
  size_t out_size = sizeof out;
  int rc =
      uc_call(fsdConnection, kDisableKeepoutSelector, nullptr, 0, in, sizeof in, out, &out_size);
  if (rc != 0) {
    warnx("kRgFlashControllerDisableKeepout returned 0x%x", rc);
    return 0;
  }
  if (out_size != 8) {
    warnx("kernel returned unexpected structure");
    return 0;
  }
  uint32_t status;
  memcpy(&status, out, 4);
  if (status == 0) return 1;
  if (static_cast<int>(status) == kClientNotTrusted)
    warnx("cannot disable keepout (client not trusted)");
  else if (optVerbose >= 4)
    fprintf(stderr, "kRgFlashControllerDisableKeepout completed with status 0x%x\n", status);
  return 0;
}

int cmdFormat(int argc, char**) {
  if (argc < 1 || argc > 2) errx(1, "bad arguments");
  if (!FSDDisableKeepout()) warnx("can't disable NAND keepout, bootblock update may fail");
  if (optVerbose >= 4) fprintf(stderr, "looking up %s\n", "RgFlashPartitionScheme");
  rg_service_t s = wait_for_rg_service_matching_class("RgFlashPartitionScheme");
  bool copied = false;
  if (s == Rg_OBJECT_NULL) {
    warnx("unable to get service for class '%s'\n", "RgFlashPartitionScheme");
  } else {
    UcConnect* c = nullptr;
    if (uc_open(s, 0, &c) != 0 || c == nullptr) {
      warnx("RgServiceOpen failed for class '%s'\n", "RgFlashPartitionScheme");
    } else {
      int rc = uc_call(c, kCopySelector, nullptr, 0, nullptr, 0, nullptr, nullptr);
      if (rc != 0)
        errx(1, "RgConnectCallStructMethod(0x%08X) failed at line %d", kCopySelector, kCopyLine);
      copied = true;
      if (optVerbose >= 2)
        fprintf(stderr, "successfully copied partition table to RgFlashPartitionScheme service\n");
      uc_close(c);
    }
    RgObjectRelease(s);
  }
  if (!copied) errx(1, "unable to copy partition table to RgFlashPartitionScheme");
  return 0;
}
