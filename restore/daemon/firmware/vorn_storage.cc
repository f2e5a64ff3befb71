// The storage back-ends of update_Vorn: the older NOR (Ordl images through a user client),
// the storage processor's two nodes, the NVMe firmware node and the SPI NOR property.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/authinstall/authinstall.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/boot/ordl.h"
#include "restore/daemon/boot/ticket.h"
#include "restore/daemon/firmware/vorn.h"
#include "restore/daemon/firmware/vorn_internal.h"
#include "restore/daemon/storage/storage.h"

using orv::yk::adopt;
using orv::yk::Ref;

namespace tolvar::vorn {

// The end of contents written after the last image of a storage node.
constexpr uint8_t kEndOfContents[2] = {0x00, 0x00};
// The boot block is padded to a multiple of this.
constexpr size_t kBootBlockAlignment = 4096;

int copy_restore_info(const char* func, bool strict, YkErrorRef* error, YkDictionaryRef* out) {
  *out = nullptr;
  RgHolder chosen(RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/chosen"));
  if (!chosen) {
    if (strict)
      tolvar_create_error_yk_cstring(error, kYkErrorDomainMach, static_cast<YkIndex>(0xE0000001),
                                     nullptr, "%s: unable to find chosen node to fetch boot nonce",
                                     func);
    else
      tolvar_log_msg("unable to find chosen node to fetch boot nonce\n");
    return strict ? -1 : 0;
  }
  auto nonce = adopt(
      RgRegistryEntryCreateYkProperty(chosen.get(), YKSTR("boot-nonce"), kYkAllocatorDefault, 0));
  if (!nonce) {
    if (strict)
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                     "%s: can't find boot-nonce in RgRegistry", func);
    else
      tolvar_log_msg("can't find boot-nonce in RgRegistry\n");
    return strict ? -1 : 0;
  }
  const void* keys[] = {YKSTR("BNCN")};
  const void* values[] = {nonce.get()};
  YkDictionaryRef dict =
      YkDictionaryCreate(kYkAllocatorDefault, keys, values, 1, &kYkTypeDictionaryKeyCallBacks,
                         &kYkTypeDictionaryValueCallBacks);
  if (dict == nullptr) {
    if (strict)
      tolvar_create_error_yk_cstring(
          error, kYkErrorDomainTolvar, 6, nullptr,
          "%s: unable to allocate restore info dict from boot-nonce data", func);
    else
      tolvar_log_msg("unable to allocate restore info dict from boot-nonce data\n");
    return strict ? -1 : 0;
  }
  *out = dict;
  return 0;
}

// Opens a storage node write-only with caching off and reads its block size.
static int open_node(const char* func, const char* path, const char* nocache_message,
                     size_t* block_size, YkErrorRef* error) {
  int fd = orv_open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = orv_errno();
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: unable to open '%s': %s", func, path, orv_strerror(err));
    return -1;
  }
  // The node is written once and read by the boot chain: keep it out of the page cache.
  int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (rc != 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, orv_from_errno(rc), nullptr,
                                   nocache_message, func);
    close(fd);
    return -1;
  }
  struct stat st;
  unsigned int sector = 0;
  if (fstat(fd, &st) != 0 || (S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &sector) != 0)) {
    int err = orv_errno();
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: Error calling ioctl() on fd to get block size: err='%s'",
                                   func, orv_strerror(err));
    close(fd);
    return -1;
  }
  // A block device's logical block, an image file's preferred size.
  *block_size = S_ISBLK(st.st_mode) ? sector : static_cast<size_t>(st.st_blksize);
  if (*block_size == 0) *block_size = 512;
  return fd;
}

static bool close_node(const char* func, int fd, YkErrorRef* error) {
  if (close(fd) == 0) return true;
  int err = orv_errno();
  tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                 "%s: Error writing to fd: err='%s'", func, orv_strerror(err));
  return false;
}

static bool set_switch(const char* func, const char* name, YkErrorRef* error) {
  int32_t one = 1;
  if (orv_sysctlbyname(name, nullptr, nullptr, &one, sizeof one) == 0) return true;
  int err = orv_errno();
  tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                 "%s: Error calling sysctlbyname('%s'): err='%s'", func, name,
                                 orv_strerror(err));
  return false;
}

static bool write_bytes(int fd, const void* p, size_t n, size_t block_size, YkErrorRef* error) {
  auto d = adopt(
      YkDataCreate(kYkAllocatorDefault, static_cast<const uint8_t*>(p), static_cast<YkIndex>(n)));
  if (!d) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: unable to allocate data", "write_data_to_fd");
    return false;
  }
  return write_data_to_fd(fd, d.get(), error, block_size);
}

// Re-encodes every image strictly (a failure fails the write) and writes it.
static bool write_reencoded_strict(const char* func, int fd, YkArrayRef images,
                                   YkDictionaryRef info, size_t block_size, const char* suffix,
                                   size_t* sum, YkErrorRef* error) {
  YkIndex n = YkArrayGetCount(images);
  for (YkIndex i = 0; i < n; i++) {
    YkDataRef image = static_cast<YkDataRef>(YkArrayGetValueAtIndex(images, i));
    YkDataRef encoded = nullptr;
    if (KxAuthInstallApVessaEncodeRestoreInfo(image, info, &encoded) != kKxAuthInstallSuccess) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr,
                                     "%s: error creating new vessa with restore info%s", func,
                                     suffix);
      return false;
    }
    if (encoded == nullptr) {
      tolvar_create_error_yk_cstring(
          error, kYkErrorDomainTolvar, 3, nullptr,
          "%s: got NULL vessa restore data - using original, unmodified vessa object%s", func,
          suffix);
      return false;
    }
    auto held = adopt(encoded);
    tolvar_log_msg("original data length: %ld; vessa_restore_data length: %ld\n",
                   static_cast<long>(YkDataGetLength(image)),
                   static_cast<long>(YkDataGetLength(encoded)));
    if (sum) *sum += static_cast<size_t>(YkDataGetLength(image));
    if (!write_data_to_fd(fd, encoded, error, block_size)) return false;
  }
  return true;
}

// Re-encodes one image leniently: a failure is logged and the image as received is written.
static bool write_reencoded_lenient(int fd, YkDataRef image, YkDictionaryRef info,
                                    size_t block_size, const char* suffix, YkErrorRef* error) {
  YkDataRef encoded = nullptr;
  int rc = KxAuthInstallApVessaEncodeRestoreInfo(image, info, &encoded);
  if (rc != kKxAuthInstallSuccess) {
    tolvar_log_msg("error creating new vessa with restore info%s\n", suffix);
    tolvar_log_msg("%s: %s\n", "KxAuthInstallApVessaEncodeRestoreInfo",
                   KxAuthInstallGetStatusString(rc));
    return write_data_to_fd(fd, image, error, block_size);
  }
  if (encoded == nullptr) {
    tolvar_log_msg("got NULL vessa restore data - using original, unmodified vessa object%s\n",
                   suffix);
    return write_data_to_fd(fd, image, error, block_size);
  }
  auto held = adopt(encoded);
  tolvar_log_msg("original data length: %ld; vessa_restore_data length: %ld\n",
                 static_cast<long>(YkDataGetLength(image)),
                 static_cast<long>(YkDataGetLength(encoded)));
  return write_data_to_fd(fd, encoded, error, block_size);
}

}  // namespace tolvar::vorn

using namespace tolvar::vorn;

extern "C" {

bool write_ordl_data(rg_connect_t connect, YkDataRef data, bool first_stage, bool ticket,
                     YkErrorRef* error) {
  static const char kFunc[] = "write_ordl_data";
  const uint8_t* bytes = YkDataGetBytePtr(data);
  size_t length = static_cast<size_t>(YkDataGetLength(data));
  tolvar_ordl_image_t* image = nullptr;
  if (bytes == nullptr || ordl_parse(&image, bytes, length, 0) != 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Unable to read ordl object", kFunc);
    return false;
  }
  uint64_t type = 0;
  int rc = ordl_get_number(image, ORDL_CODE('T', 'Y', 'P', 'E'), &type, 0);
  ordl_free(&image);
  if (rc != 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: failed to read ordl type", kFunc);
    return false;
  }
  uint32_t t = static_cast<uint32_t>(type);
  // The boot ticket's type goes out only as the ticket.
  if (!ticket && t == ORDL_CODE('S', 'C', 'A', 'B')) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Unexpected imageType in Firmware", kFunc);
    return false;
  }
  tolvar_log_msg("%s: flashing %c%c%c%c data (length = 0x%lx)\n", kFunc, static_cast<char>(t >> 24),
                 static_cast<char>(t >> 16), static_cast<char>(t >> 8), static_cast<char>(t),
                 static_cast<unsigned long>(length));
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    int err = orv_errno();
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: unable to mmap %zu bytes for ordl data", kFunc, length);
    return false;
  }
  memcpy(map, bytes, length);
  rg_return_t kr =
      RgConnectCallStructMethod(connect, first_stage ? 0 : 1, map, length, nullptr, nullptr);
  munmap(map, length);
  if (kr != kRgReturnSuccess) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainMach, static_cast<YkIndex>(kr), nullptr,
                                   "%s: %s returned an error when writing ordl object", kFunc,
                                   "TavixOrdlNORAccess");
    return false;
  }
  return true;
}

bool update_Vorn_ordl_NOR_access(rg_service_t service, YkDataRef brum, YkArrayRef images,
                                 const tolvar_firmware_update_callbacks_t* callbacks, void* context,
                                 YkErrorRef* error) {
  static const char kFunc[] = "update_Vorn_ordl_NOR_access";
  if (images == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Bad parameter: images == NULL", kFunc);
    return false;
  }
  if (callbacks == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Bad parameter: callbacks == NULL", kFunc);
    return false;
  }
  YkDataRef ticket = nullptr;
  YkErrorRef underlying = nullptr;
  if (!tolvar_ticket_create_Ordl(&ticket, &underlying)) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, underlying,
                                   "%s: error creating ticket image", kFunc);
    YkRelease(underlying);
    return false;
  }
  auto held_ticket = adopt(ticket);
  rg_connect_t connect = nullptr;
  rg_return_t kr = RgServiceOpen(service, RgTaskSelf(), 0, &connect);
  if (kr != kRgReturnSuccess) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainMach, static_cast<YkIndex>(kr), nullptr,
                                   "%s: error opening '%s' service", kFunc, "TavixOrdlNORAccess");
    return false;
  }
  bool ok = true;
  auto fail = [&](const char* message) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1001, underlying, message, kFunc);
    YkRelease(underlying);
    underlying = nullptr;
    ok = false;
  };
  if (brum == nullptr || !write_ordl_data(connect, brum, true, false, &underlying)) {
    fail("%s: error writing Brum image");
  } else if (ticket != nullptr) {
    if (!write_ordl_data(connect, ticket, false, true, &underlying))
      fail("%s: error writing ticket image");
    else
      tolvar_log_msg("ticket updated\n");
  }
  YkIndex n = YkArrayGetCount(images);
  YkIndex k = ticket != nullptr ? 2 : 1;
  for (YkIndex i = 0; ok && i < n; i++) {
    if (callbacks->progress)
      callbacks->progress(TOLVAR_FW_PROGRESS_BOOT_IMAGES,
                          static_cast<int32_t>((k + i) * 100 / (n + k)), context);
    YkDataRef image = static_cast<YkDataRef>(YkArrayGetValueAtIndex(images, i));
    if (!write_ordl_data(connect, image, false, false, &underlying))
      fail("%s: error writing image");
  }
  RgServiceClose(connect);
  return ok;
}

bool update_Vorn_VSK_storage(YkArrayRef boot_images, YkArrayRef images,
                             const tolvar_firmware_update_callbacks_t* callbacks,
                             YkErrorRef* error) {
  static const char kFunc[] = "update_Vorn_VSK_storage";
  if (images == nullptr || boot_images == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Bad parameter: images == NULL", kFunc);
    return false;
  }
  if (callbacks == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Bad parameter: callbacks == NULL", kFunc);
    return false;
  }
  if (YkArrayGetCount(images) == 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Bad parameter: YkArrayGetCount(images) == 0", kFunc);
    return false;
  }
  YkDictionaryRef info_raw = nullptr;
  if (copy_restore_info(kFunc, true, error, &info_raw) != 0) return false;
  auto info = adopt(info_raw);
  if (!wait_for_device("/dev/disk1", error) || !wait_for_device("/dev/disk2", error)) return false;

  size_t block_size = 0;
  int fd = open_node(kFunc, "/dev/disk1", "%s: Unable to set F_NOCACHE on firmware storage",
                     &block_size, error);
  if (fd < 0) return false;
  tolvar_log_msg("writing %ld images to Firmware node '%s' (preferred_block_size = %lu)\n",
                 static_cast<long>(YkArrayGetCount(images)), "/dev/disk1",
                 static_cast<unsigned long>(block_size));
  bool ok = write_reencoded_strict(kFunc, fd, images, info.get(), block_size, "", nullptr, error);
  if (ok) {
    tolvar_log_msg("done with flash images - writing end of contents\n");
    ok = write_bytes(fd, kEndOfContents, sizeof kEndOfContents, block_size, error);
  }
  if (!close_node(kFunc, fd, ok ? error : nullptr)) ok = false;
  if (!ok || !set_switch(kFunc, "debug.VSKFW", error)) return false;

  fd = open_node(kFunc, "/dev/disk2", "%s: Unable to set F_NOCACHE on Brum storage", &block_size,
                 error);
  if (fd < 0) return false;
  tolvar_log_msg("writing %ld boot images to boot block node '%s' (preferred_block_size = 0x%ld)\n",
                 static_cast<long>(YkArrayGetCount(boot_images)), "/dev/disk2",
                 static_cast<long>(block_size));
  size_t sum = 0;
  ok = write_reencoded_strict(kFunc, fd, boot_images, info.get(), block_size,
                              " (for boot block image)", &sum, error) &&
       write_bytes(fd, kEndOfContents, sizeof kEndOfContents, block_size, error);
  if (ok) {
    size_t total = sum + sizeof kEndOfContents;
    size_t padding = kBootBlockAlignment - total % kBootBlockAlignment;
    std::vector<uint8_t> zeros;
    try {
      zeros.assign(padding, 0);
    } catch (...) {
      tolvar_create_error_yk_cstring(
          error, kYkErrorDomainTolvar, 6, nullptr,
          "%s: Error allocating padding buffer for Brum storage (%ld bytes)", kFunc,
          static_cast<long>(padding));
      ok = false;
    }
    if (ok) ok = write_bytes(fd, zeros.data(), zeros.size(), block_size, error);
  }
  if (ok) tolvar_log_msg("done with boot images - writing end of contents\n");
  if (!close_node(kFunc, fd, ok ? error : nullptr)) ok = false;
  return ok && set_switch(kFunc, "debug.VSKBrum", error);
}

bool update_Vorn_NVMe_storage(rg_service_t service, YkDataRef brum, YkArrayRef images,
                              const tolvar_firmware_update_callbacks_t* callbacks,
                              YkErrorRef* error) {
  static const char kFunc[] = "update_Vorn_NVMe_storage";
  const char* bad =
      service == Rg_OBJECT_NULL      ? "%s: Bad parameter: nvme_storage_service == Rg_OBJECT_NULL"
      : images == nullptr            ? "%s: Bad parameter: images == NULL"
      : callbacks == nullptr         ? "%s: Bad parameter: callbacks == NULL"
      : YkArrayGetCount(images) == 0 ? "%s: Bad parameter: YkArrayGetCount(images) == 0"
                                     : nullptr;
  if (bad != nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr, bad, kFunc);
    return false;
  }
  YkDictionaryRef info_raw = nullptr;
  copy_restore_info(kFunc, false, nullptr, &info_raw);
  auto info = adopt(info_raw);
  if (info) {
    auto d = adopt(YkCopyDescription(info.get()));
    const char* text = d ? YkStringGetCStringPtr(d.get(), kYkStringEncodingUTF8) : nullptr;
    tolvar_log_msg("restore_info_dict: %s\n", text ? text : "(null)");
  }
  if (!wait_for_device("/dev/disk1", error)) return false;
  size_t block_size = 0;
  int fd = open_node(kFunc, "/dev/disk1", "%s: Unable to set F_NOCACHE on firmware storage",
                     &block_size, error);
  if (fd < 0) return false;
  bool ok = true;
  if (brum != nullptr) {
    tolvar_log_msg("writing Brum image to Firmware node '%s'\n", "/dev/disk1");
    ok = write_reencoded_lenient(fd, brum, info.get(), block_size, " (for Brum)", error);
  }
  if (ok) {
    tolvar_log_msg("writing %ld images to Firmware node '%s'\n",
                   static_cast<long>(YkArrayGetCount(images)), "/dev/disk1");
    for (YkIndex i = 0; ok && i < YkArrayGetCount(images); i++)
      ok = write_reencoded_lenient(fd, static_cast<YkDataRef>(YkArrayGetValueAtIndex(images, i)),
                                   info.get(), block_size, "", error);
  }
  if (ok) {
    tolvar_log_msg("done with flash images - writing end of contents\n");
    ok = write_bytes(fd, kEndOfContents, sizeof kEndOfContents, block_size, error);
  }
  if (!close_node(kFunc, fd, ok ? error : nullptr)) ok = false;
  if (!ok) return false;
  rg_return_t kr = RgRegistryEntrySetYkProperty(service, YKSTR("fw-write-done"), kYkBooleanTrue);
  if (kr != kRgReturnSuccess) {
    tolvar_log_msg("failed to set fw-write-done property: 0x%x\n", static_cast<unsigned>(kr));
    tolvar_create_error_yk_cstring(error, kYkErrorDomainMach, static_cast<YkIndex>(kr), nullptr,
                                   "%s: failed to set fw-write-done property: 0x%x", kFunc,
                                   static_cast<unsigned>(kr));
    return false;
  }
  return true;
}

bool update_Vorn_SPI_storage(rg_service_t service, YkDataRef brum, YkDataRef vorn,
                             YkErrorRef* error) {
  static const char kFunc[] = "update_Vorn_SPI_storage";
  const char* bad = service == Rg_OBJECT_NULL ? "%s: SPI storage service is NULL"
                    : brum == nullptr         ? "%s: brum_data is NULL"
                    : vorn == nullptr         ? "%s: vorn_data is NULL"
                                              : nullptr;
  if (bad != nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1018, nullptr, bad, kFunc);
    return false;
  }
  YkDictionaryRef info_raw = nullptr;
  if (copy_restore_info(kFunc, true, error, &info_raw) != 0) return false;
  auto info = adopt(info_raw);
  // Each image is encoded with the restore info; a failed or empty encoding is refused.
  const auto encode = [&](YkDataRef image, const char* failed, const char* empty, YkDataRef* out) {
    if (KxAuthInstallApVessaEncodeRestoreInfo(image, info.get(), out) != kKxAuthInstallSuccess) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr, failed, kFunc);
      return false;
    }
    if (*out == nullptr) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr, empty, kFunc);
      return false;
    }
    return true;
  };
  YkDataRef brum_enc = nullptr, vorn_enc = nullptr;
  if (!encode(brum, "%s: error creating new Brum vessa with restore info",
              "%s: NULL LLG vessa with restore info", &brum_enc))
    return false;
  auto held_brum = adopt(brum_enc);
  if (!encode(vorn, "%s: error creating new Vorn vessa with restore info",
              "%s: NULL Vorn vessa with restore info", &vorn_enc))
    return false;
  auto held_vorn = adopt(vorn_enc);
  YkIndex a = YkDataGetLength(brum_enc), b = YkDataGetLength(vorn_enc);
  auto joined = adopt(YkDataCreateMutable(kYkAllocatorDefault, a + b + 100));
  if (!joined) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: Couldn't allocate storage for firmware data", kFunc);
    return false;
  }
  YkDataAppendBytes(joined.get(), YkDataGetBytePtr(brum_enc), a);
  YkDataAppendBytes(joined.get(), YkDataGetBytePtr(vorn_enc), b);
  const void* keys[] = {YKSTR("FLASH")};
  const void* values[] = {joined.get()};
  auto props =
      adopt(YkDictionaryCreate(kYkAllocatorDefault, keys, values, 1, &kYkTypeDictionaryKeyCallBacks,
                               &kYkTypeDictionaryValueCallBacks));
  rg_return_t kr = props ? RgRegistryEntrySetYkProperties(service, props.get()) : kRgReturnNoMemory;
  if (kr != kRgReturnSuccess) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1014, nullptr,
                                   "%s: Drevan setProperties() failed: 0x%x", kFunc,
                                   static_cast<unsigned>(kr));
    return false;
  }
  return true;
}

}  // extern "C"
