// Simulated disk-image controller (see kadix_controller.h).
#include "devices/diskimage/kadix_controller.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/diskimage/image_keeper.h"
#include "devices/diskimage/loopdev.h"
#include "platform/base/errors.h"
#include "platform/base/fileio.h"
#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"
#include "platform/diskimage/attach.h"
#include "platform/diskimage/disk_image.h"
#include "platform/diskimage/encrypted.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

namespace orv::devices {
namespace {

namespace yk = orv::yk;

constexpr const char* kRegistryFile = "/registry.plist";
// Disk numbers tried when naming a new disk.
constexpr int kMaxDiskNumber = 1024;
// The longest name a memory file takes (memfd_create(2): 249 bytes).
constexpr size_t kMemoryNameMax = 249;

yk::Ref<YkMutableDictionaryRef> new_dict() {
  return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
}

void put(YkMutableDictionaryRef d, const char* k, YkTypeRef v) {
  YkDictionarySetValue(d, yk::str(k).get(), v);
}

yk::Ref<YkNumberRef> num(int64_t v) {
  return yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
}

// Appends an entry to the top level of registry.plist.
int add_top_level_entry(YkDictionaryRef e) {
  return orv::devfile::update(kRegistryFile, [&](YkMutableDictionaryRef reg) {
    YkArrayRef entries = yk::get_array(reg, "entries");
    auto copy = yk::adopt(entries ? YkArrayCreateMutableCopy(nullptr, 0, entries)
                                  : YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    YkArrayAppendValue(copy.get(), e);
    put(reg, "entries", copy.get());
    return ORV_OK;
  });
}

bool disk_name_used(YkDictionaryRef reg, const std::string& name) {
  struct stat st;
  if (lstat(orv::path("/dev/" + name).c_str(), &st) == 0) return true;
  // Any "BSD Name" in the registry file (walked with a bound).
  std::vector<YkArrayRef> stack;
  if (YkArrayRef top = yk::get_array(reg, "entries")) stack.push_back(top);
  for (int steps = 0; !stack.empty() && steps < 100000; ++steps) {
    YkArrayRef a = stack.back();
    stack.pop_back();
    for (YkIndex i = 0; i < YkArrayGetCount(a); ++i) {
      YkDictionaryRef e = yk::as_dict(YkArrayGetValueAtIndex(a, i));
      if (!e) continue;
      YkDictionaryRef props = yk::get_dict(e, "properties");
      if (props && yk::utf8(yk::get_string(props, "BSD Name")) == name) return true;
      if (YkArrayRef ch = yk::get_array(e, "children")) stack.push_back(ch);
    }
  }
  return false;
}

// Removes top-level entries whose media child is named `disk`.
int remove_entries_of(const std::string& disk) {
  return orv::devfile::update(kRegistryFile, [&](YkMutableDictionaryRef reg) {
    YkArrayRef entries = yk::get_array(reg, "entries");
    if (!entries) return ORV_OK;
    auto kept = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    for (YkIndex i = 0; i < YkArrayGetCount(entries); ++i) {
      YkDictionaryRef e = yk::as_dict(YkArrayGetValueAtIndex(entries, i));
      bool ours = false;
      std::string cls = e ? yk::utf8(yk::get_string(e, "class")) : "";
      YkArrayRef ch = e ? yk::get_array(e, "children") : nullptr;
      if ((cls == "KDIRAMBackingStore" || cls == "KDIFileBackingStore") && ch &&
          YkArrayGetCount(ch) > 0) {
        YkDictionaryRef m = yk::as_dict(YkArrayGetValueAtIndex(ch, 0));
        YkDictionaryRef props = m ? yk::get_dict(m, "properties") : nullptr;
        ours = props && yk::utf8(yk::get_string(props, "BSD Name")) == disk;
      }
      if (!ours) YkArrayAppendValue(kept.get(), YkArrayGetValueAtIndex(entries, i));
    }
    put(reg, "entries", kept.get());
    return ORV_OK;
  });
}

bool is_true(YkDictionaryRef d, const char* key) {
  YkBooleanRef b = yk::get_bool(d, key);
  return b && YkBooleanGetValue(b);
}

// Bytes deciphered per step into the memory copy.
constexpr size_t kDecipherPiece = 1u << 20;

int write_full(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return orv_errno();
    p += n;
    len -= static_cast<size_t>(n);
  }
  return ORV_OK;
}

// A memory copy the controller shows as a disk. Its name carries the device directory it
// serves ("imgattach-ram:/tmp/dev"), and the host shows that name as the backing file of the
// loop device over it: a run that ends before it ejects the disk and without a registry
// entry naming the loop device (cut while the disk was being attached, or its registry
// written anew) leaves a loop device that can still be told as that directory's.
int memory_copy(const char* kind) {
  std::string name = std::string("imgattach-") + kind;
  if (const char* root = orv_sysroot()) {
    char real[PATH_MAX];
    if (realpath(root, real) != nullptr) {
      name += ':';
      name += real;
    }
  }
  if (name.size() > kMemoryNameMax) name.resize(kMemoryNameMax);
  return memfd_create(name.c_str(), MFD_CLOEXEC);
}

// The deciphered bytes of the enciphered image open on `image_fd`, in a new memory file of
// whole sectors (*size bytes). With "image-encrypted" the request's "image-secrets" unlock
// it, else the passphrase of its "image-options"; without either it stays locked. With
// `keep`, the unlocked layer (reading image_fd) is handed over for the write-back.
rg_return_t decipher_to_memory(YkDictionaryRef req, int image_fd, int* out_fd, uint64_t* size,
                               std::unique_ptr<orv::diskimage::EncryptedLayer>* keep) {
  const bool by_keys = is_true(req, "image-encrypted");
  orv::diskimage::ImageKeys keys;
  std::string passphrase;
  if (by_keys) {
    YkDictionaryRef secrets = yk::get_dict(req, "image-secrets");
    YkDataRef ck = secrets ? yk::get_data(secrets, "encryption-key") : nullptr;
    YkDataRef hk = secrets ? yk::get_data(secrets, "hmacsha1-key") : nullptr;
    if (!ck || !hk || YkDataGetLength(ck) != sizeof keys.cipher_key ||
        YkDataGetLength(hk) != sizeof keys.hmac_key)
      return kRgReturnBadArgument;
    std::memcpy(keys.cipher_key, YkDataGetBytePtr(ck), sizeof keys.cipher_key);
    std::memcpy(keys.hmac_key, YkDataGetBytePtr(hk), sizeof keys.hmac_key);
  } else {
    YkDictionaryRef options = yk::get_dict(req, "image-options");
    YkStringRef pass = options ? yk::get_string(options, "passphrase") : nullptr;
    if (!pass) return kRgReturnNotPermitted;
    passphrase = yk::utf8(pass);
  }
  struct stat st;
  if (fstat(image_fd, &st) != 0) return kRgReturnError;
  auto read = [image_fd](void* buf, size_t len, uint64_t off) {
    return orv::pread_full(image_fd, buf, len, off, ORV_EILSEQ);
  };
  std::unique_ptr<orv::diskimage::EncryptedLayer> layer;
  int rc = orv::diskimage::EncryptedLayer::Open(read, static_cast<uint64_t>(st.st_size), &layer);
  if (rc == ORV_OK)
    rc = by_keys ? layer->UnlockWithKeys(keys) : layer->UnlockWithPassphrase(passphrase);
  OPENSSL_cleanse(&keys, sizeof keys);
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  if (rc == ORV_EAUTH) return kRgReturnNotPermitted;
  if (rc != ORV_OK)
    return rc == ORV_EILSEQ || rc == ORV_EFTYPE ? kRgReturnBadArgument : kRgReturnError;
  const uint64_t plain = layer->plain_length();
  if (plain > uint64_t(kKadixMaxRamSectors) * 512) return kRgReturnNoMemory;
  *size = (plain + 511) / 512 * 512;
  int fd = memory_copy("deciphered");
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(*size)) != 0) {
    if (fd >= 0) close(fd);
    return kRgReturnNoMemory;
  }
  std::vector<uint8_t> piece(kDecipherPiece);
  for (uint64_t off = 0; off < plain;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), plain - off));
    if (layer->Read(piece.data(), n, off) != ORV_OK || write_full(fd, piece.data(), n) != ORV_OK) {
      close(fd);
      return kRgReturnError;
    }
    off += n;
  }
  OPENSSL_cleanse(piece.data(), piece.size());
  *out_fd = fd;
  if (keep) *keep = std::move(layer);
  return kRgReturnSuccess;
}

// Whether the first bytes of a file are a disk image's (platform/diskimage/FORMAT.md).
bool is_disk_image(const uint8_t* first, size_t n) {
  return n >= 4 && memcmp(first, "OVIM", 4) == 0;
}

// The sectors a disk image holds (its chunks inflated), in a new memory file (*size bytes).
// With `keep`, the image as it was opened is handed over for the write-back.
rg_return_t inflate_to_memory(const std::string& image, int* out_fd, uint64_t* size,
                              std::shared_ptr<orv::diskimage::DiskImage>* keep) {
  std::shared_ptr<orv::diskimage::DiskImage> img;
  const int rc = orv::diskimage::DiskImage::Open(image, &img);
  if (rc != ORV_OK)
    return rc == ORV_EILSEQ || rc == ORV_EFTYPE ? kRgReturnBadArgument : kRgReturnError;
  if (img->sector_count() == 0 || img->sector_count() > kKadixMaxRamSectors)
    return kRgReturnNoMemory;
  *size = img->sector_count() * 512;
  int fd = memory_copy("inflated");
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(*size)) != 0) {
    if (fd >= 0) close(fd);
    return kRgReturnNoMemory;
  }
  std::vector<uint8_t> piece(kDecipherPiece);
  for (uint64_t off = 0; off < *size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), *size - off));
    if (img->ReadSectors(off / 512, n / 512, piece.data()) != ORV_OK ||
        write_full(fd, piece.data(), n) != ORV_OK) {
      close(fd);
      return kRgReturnBadArgument;
    }
    off += n;
  }
  *out_fd = fd;
  if (keep) *keep = std::move(img);
  return kRgReturnSuccess;
}

// Copies `size` bytes of `from` (from its start) into the new regular file `node`.
rg_return_t copy_to_new_file(int from, const std::string& node, uint64_t size, mode_t mode) {
  int out = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) return kRgReturnError;
  std::vector<uint8_t> piece(kDecipherPiece);
  rg_return_t r = kRgReturnSuccess;
  for (uint64_t off = 0; off < size && r == kRgReturnSuccess;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - off));
    if (orv::pread_full(from, piece.data(), n, off, ORV_EILSEQ) != ORV_OK ||
        write_full(out, piece.data(), n) != ORV_OK)
      r = kRgReturnError;
    off += n;
  }
  close(out);
  if (r != kRgReturnSuccess) unlink(node.c_str());
  return r;
}

rg_return_t attach_request(YkDictionaryRef req) {
  YkDataRef path_data = yk::get_data(req, "image-path");
  std::string uid = yk::utf8(yk::get_string(req, "imgattach-unique-identifier"));
  if (!path_data || uid.empty()) return kRgReturnBadArgument;
  std::string image(reinterpret_cast<const char*>(YkDataGetBytePtr(path_data)),
                    static_cast<size_t>(YkDataGetLength(path_data)));
  if (image.find('\0') != std::string::npos) return kRgReturnBadArgument;
  bool ram = image.rfind("ram://", 0) == 0;
  // An enciphered image file shows its deciphered bytes, a disk image its inflated sectors:
  // a copy in memory, kept by a keeper process that writes it back through the image's layer
  // when the disk is ejected (image_keeper.h). Without loop devices there is no eject: the
  // copy is a read-only file then. A RAM disk has nothing to decipher.
  const bool encrypted = is_true(req, "image-encrypted");
  if (encrypted && ram) return kRgReturnUnsupported;
  bool read_only = is_true(req, "read-only");
  const bool asked_read_only = read_only;
  KeeperImage keeper;
  // A section: sectors [start, start + length) of the image only.
  YkNumberRef sec_start = yk::get_number(req, "section-start");
  YkNumberRef sec_length = yk::get_number(req, "section-length");
  const bool section = sec_start || sec_length;
  int64_t start_sectors = 0, length_sectors = 0;
  if (section) {
    if (!sec_start || !sec_length || ram ||
        !YkNumberGetValue(sec_start, kYkNumberSInt64Type, &start_sectors) ||
        !YkNumberGetValue(sec_length, kYkNumberSInt64Type, &length_sectors) || start_sectors < 0 ||
        length_sectors <= 0 || length_sectors > INT64_MAX / 512 - start_sectors)
      return kRgReturnBadArgument;
    if (!loopdev::available()) return kRgReturnUnsupported;  // a link cannot show a range
  }
  int fd = -1;
  uint64_t size = 0;
  bool deciphered = false;  // fd is the memory copy of an enciphered image
  if (ram) {
    std::string n = image.substr(6);
    if (n.empty() || n.size() > 10 || n.find_first_not_of("0123456789") != std::string::npos)
      return kRgReturnBadArgument;
    uint64_t sectors = std::strtoull(n.c_str(), nullptr, 10);
    if (sectors == 0 || sectors > kKadixMaxRamSectors) return kRgReturnBadArgument;
    size = sectors * 512;
    fd = memory_copy("ram");
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (fd >= 0) close(fd);
      return kRgReturnNoMemory;
    }
  } else {
    fd = orv_open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return kRgReturnNotFound;
    keeper.image = image;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return kRgReturnBadArgument;
    }
    size = static_cast<uint64_t>(st.st_size);
    // An enciphered file is never shown as its enciphered bytes: it opens with its keys or
    // passphrase or not at all.
    uint8_t first[12];
    const bool enciphered = size >= sizeof first &&
                            orv::pread_full(fd, first, sizeof first, 0, ORV_EILSEQ) == ORV_OK &&
                            orv::diskimage::IsEncryptedImage(first, sizeof first);
    if (encrypted && !enciphered) {
      close(fd);
      return kRgReturnBadArgument;
    }
    const bool compressed = !enciphered && size >= sizeof first && is_disk_image(first, 4);
    if (enciphered || compressed) {
      const bool writable = !asked_read_only && loopdev::available();
      read_only = !writable;
      int plain_fd = -1;
      rg_return_t r =
          enciphered
              ? decipher_to_memory(req, fd, &plain_fd, &size, writable ? &keeper.layer : nullptr)
              : inflate_to_memory(image, &plain_fd, &size, writable ? &keeper.compressed : nullptr);
      if (r != kRgReturnSuccess) {
        close(fd);
        return r;
      }
      if (writable && enciphered) {
        keeper.image_fd = fd;
        keeper.plain_length = keeper.layer->plain_length();
      } else {
        close(fd);
        keeper.plain_length = size;
      }
      fd = plain_fd;
      deciphered = true;
    }
    if (section) {
      // The section lies inside the image, whole sectors.
      if (uint64_t(start_sectors + length_sectors) > size / 512) {
        close(fd);
        return kRgReturnBadArgument;
      }
      size = uint64_t(length_sectors) * 512;
    }
  }
  // Name the disk.
  yk::Ref<YkDictionaryRef> reg;
  orv::devfile::load(kRegistryFile, &reg);
  std::string disk;
  for (int k = 1; k < kMaxDiskNumber && disk.empty(); ++k) {
    std::string name = "disk" + std::to_string(k);
    if (!disk_name_used(reg.get(), name)) disk = name;
  }
  if (disk.empty()) {
    close(fd);
    return kRgReturnNoMemory;
  }
  std::string node = orv::path("/dev/" + disk);
  std::string loop;
  rg_return_t result = kRgReturnSuccess;
  if (loopdev::available()) {
    int e = section
                ? loopdev::attach_range(fd, uint64_t(start_sectors) * 512, size, read_only, &loop)
                : loopdev::attach_range(fd, 0, 0, read_only, &loop);
    if (e != ORV_OK)
      result = kRgReturnError;
    else if (symlink(loop.c_str(), node.c_str()) != 0) {
      loopdev::detach(loop);
      result = kRgReturnError;
    }
  } else {
    std::fprintf(stderr, "note: loop devices are unavailable here: /dev/%s is a regular file\n",
                 disk.c_str());
    if (ram) {
      int out = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0 || ftruncate(out, static_cast<off_t>(size)) != 0) result = kRgReturnError;
      if (out >= 0) close(out);
    } else if (deciphered) {
      result = copy_to_new_file(fd, node, size, 0444);
    } else if (symlink(orv::path(image).c_str(), node.c_str()) != 0) {
      result = kRgReturnError;
    }
  }
  std::string keeper_name;
  if (result == kRgReturnSuccess && deciphered && !read_only) {
    if (StartImageKeeper(keeper, fd, loop, &keeper_name) != ORV_OK) {
      loopdev::detach(loop);
      unlink(node.c_str());
      result = kRgReturnError;
    }
  }
  if (keeper.image_fd >= 0) close(keeper.image_fd);
  keeper.image_fd = -1;
  close(fd);
  if (result != kRgReturnSuccess) return result;
  auto media_props = new_dict();
  put(media_props.get(), "BSD Name", yk::str(disk).get());
  put(media_props.get(), "Leaf", kYkBooleanTrue);
  put(media_props.get(), "Whole", kYkBooleanTrue);
  put(media_props.get(), "Size", num(static_cast<int64_t>(size)).get());
  auto media = new_dict();
  put(media.get(), "class", YKSTR("RgMedia"));
  put(media.get(), "name", yk::str(disk).get());
  put(media.get(), "properties", media_props.get());
  auto store_props = new_dict();
  put(store_props.get(), "imgattach-unique-identifier", yk::str(uid).get());
  // What the controller made, for eject: the host loop device behind the disk.
  if (!loop.empty()) put(store_props.get(), "backing-loop-device", yk::str(loop).get());
  // The keeper that writes a copy's bytes back through the image's layer at eject.
  if (!keeper_name.empty()) put(store_props.get(), "backing-keeper", yk::str(keeper_name).get());
  auto store = new_dict();
  put(store.get(), "class", ram ? YKSTR("KDIRAMBackingStore") : YKSTR("KDIFileBackingStore"));
  put(store.get(), "properties", store_props.get());
  const void* kids[] = {media.get()};
  auto children = yk::adopt(YkArrayCreate(nullptr, kids, 1, &kYkTypeArrayCallBacks));
  put(store.get(), "children", children.get());
  return add_top_level_entry(store.get()) == ORV_OK ? kRgReturnSuccess : kRgReturnError;
}

rg_return_t kadix_call(void*, uint32_t selector, const uint64_t*, uint32_t, const void* in_struct,
                       size_t in_size, uint64_t*, uint32_t*, void* out_struct, size_t* out_size) {
  if (selector != 0) return kRgReturnUnsupported;
  if (in_size != 256 || !in_struct) return kRgReturnBadArgument;
  const uint8_t* in = static_cast<const uint8_t*>(in_struct);
  uint32_t magic, version;
  uint64_t address, length;
  std::memcpy(&magic, in, 4);
  std::memcpy(&version, in + 4, 4);
  std::memcpy(&address, in + 8, 8);
  std::memcpy(&length, in + 16, 8);
  if (magic != kKadixAttachMagic || version != 1 || address == 0 || length == 0 ||
      length > kKadixMaxRequest)
    return kRgReturnBadArgument;
  // The request lives in the caller's memory (this controller runs in the caller's process).
  const uint8_t* xml = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  auto plist = yk::adopt(YkPropertyListCreateWithBytes(nullptr, xml, static_cast<size_t>(length), 0,
                                                       nullptr, nullptr));
  YkDictionaryRef req = yk::as_dict(plist.get());
  if (!req) return kRgReturnBadArgument;
  rg_return_t r = attach_request(req);
  if (r == kRgReturnSuccess && out_struct && out_size && *out_size >= 4) {
    std::memset(out_struct, 0, 4);
    *out_size = 4;
  }
  return r;
}

void load_controller() {
  yk::Ref<YkDictionaryRef> reg;
  orv::devfile::load(kRegistryFile, &reg);
  YkArrayRef entries = reg ? yk::get_array(reg.get(), "entries") : nullptr;
  for (YkIndex i = 0; entries && i < YkArrayGetCount(entries); ++i) {
    YkDictionaryRef e = yk::as_dict(YkArrayGetValueAtIndex(entries, i));
    if (e && yk::utf8(yk::get_string(e, "class")) == "RgKadixController") return;
  }
  auto e = new_dict();
  put(e.get(), "class", YKSTR("RgKadixController"));
  add_top_level_entry(e.get());
}

const RgUserClientDriver kDriver = {"RgKadixController", nullptr, kadix_call, nullptr};

struct AutoRegister {
  AutoRegister() { kadix_register(); }
} g_auto_register;

}  // namespace

void kadix_register() {
  static bool done = false;
  if (done) return;
  done = true;
  RgUserClientRegisterDriver(&kDriver);
  RgRegistryRegisterLoadTrigger("com.tavix.TavixDiskImageController.load", load_controller);
  orv::diskimage::RegisterEjectHandler([](int fd) {
    switch (orv_disk_eject(fd)) {
      case kRgReturnSuccess:
        return static_cast<int>(ORV_OK);
      case kRgReturnNotPermitted:
        return static_cast<int>(ORV_EPERM);
      default:
        return static_cast<int>(ORV_EIO);
    }
  });
}

}  // namespace orv::devices

extern "C" int orv_disk_eject(int fd) {
  namespace yk = orv::yk;
  if (!orv::loopdev::is_loop(fd)) return kRgReturnNotPermitted;
  struct stat st;
  if (fstat(fd, &st) != 0) return kRgReturnError;
  // A backing store this controller made whose loop device is this very device.
  yk::Ref<YkDictionaryRef> reg;
  orv::devfile::load("/registry.plist", &reg);
  YkArrayRef entries = reg ? yk::get_array(reg.get(), "entries") : nullptr;
  std::string disk, keeper;
  for (YkIndex i = 0; entries && i < YkArrayGetCount(entries) && disk.empty(); ++i) {
    YkDictionaryRef e = yk::as_dict(YkArrayGetValueAtIndex(entries, i));
    std::string cls = e ? yk::utf8(yk::get_string(e, "class")) : "";
    if (cls != "KDIRAMBackingStore" && cls != "KDIFileBackingStore") continue;
    YkDictionaryRef props = yk::get_dict(e, "properties");
    std::string loop = props ? yk::utf8(yk::get_string(props, "backing-loop-device")) : "";
    YkArrayRef ch = yk::get_array(e, "children");
    YkDictionaryRef m =
        ch && YkArrayGetCount(ch) > 0 ? yk::as_dict(YkArrayGetValueAtIndex(ch, 0)) : nullptr;
    YkDictionaryRef mprops = m ? yk::get_dict(m, "properties") : nullptr;
    struct stat ls;
    if (mprops && loop.rfind("/dev/loop", 0) == 0 && stat(loop.c_str(), &ls) == 0 &&
        S_ISBLK(ls.st_mode) && ls.st_rdev == st.st_rdev) {
      disk = yk::utf8(yk::get_string(mprops, "BSD Name"));
      keeper = yk::utf8(yk::get_string(props, "backing-keeper"));
    }
  }
  if (disk.empty() || disk.find('/') != std::string::npos) return kRgReturnNotPermitted;
  if (!keeper.empty()) {
    // What was written to the disk reaches its memory copy, then the image through its layer;
    // a write-back that fails leaves the disk attached.
    fsync(fd);
    if (orv::devices::AskImageKeeperToWriteBack(keeper) != ORV_OK) return kRgReturnError;
  }
  if (orv::loopdev::clear_fd(fd) != ORV_OK) return kRgReturnError;
  unlink(orv::path("/dev/" + disk).c_str());
  orv::devices::remove_entries_of(disk);
  return kRgReturnSuccess;
}
