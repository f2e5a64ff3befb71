// imgattach: attaches a disk image (or a RAM disk) through the disk-image controller and
// lists the device nodes that appear, or ejects a disk with -e.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "devices/diskimage/kadix_controller.h"
#include "imaging/attach/attach_request.h"
#include "platform/base/cli.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

namespace {

namespace yk = orv::yk;
using orv::imgattach::AttachArgs;

const char* g_prog = "imgattach";

constexpr int kErrNotADevice = static_cast<int>(0xE00002C2);
constexpr int kErrNoDevice = static_cast<int>(0xE00002F0);

void usage() {
  std::fprintf(stderr, "Usage:\t%s [options] <image>\n", g_prog);
  std::fprintf(stderr, "\t%s -e <device>\n", g_prog);
  std::fprintf(stderr, "\t%s -help\n", g_prog);
  std::fprintf(stderr, "\toptions:\n");
  std::fprintf(stderr, "\t    -nomount\n");
  std::fprintf(stderr, "\t    -drivekey <key>=<value>\n");
  std::fprintf(stderr, "\t    -encryption <encryption-key+hmacsha1-key>\n");
}

int eject(const std::string& device) {
  int err = 0;
  if (device.rfind("/dev/", 0) != 0) {
    std::fprintf(stderr, "%s: eject requires input of the form %sdiskX\n", g_prog, "/dev/");
    err = kErrNotADevice;
  } else {
    struct stat st;
    std::string host = orv::path(device);
    if (stat(host.c_str(), &st) != 0) {
      std::fprintf(stderr, "%s: %s: %s\n", g_prog, device.c_str(), std::strerror(errno));
      err = kErrNoDevice;
    } else if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
      std::fprintf(stderr, "%s: %s doesn't appear to be a device node\n", g_prog, device.c_str());
      err = kErrNotADevice;
    } else {
      int fd = orv_open(device.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::fprintf(stderr, "%s: could not open %s: %s\n", g_prog, device.c_str(),
                     std::strerror(errno));
        err = 5;
      } else {
        if (orv_disk_eject(fd) != 0) {
          std::fprintf(stderr, "%s: could not eject %s\n", g_prog, device.c_str());
          err = 5;
        }
        close(fd);
      }
    }
  }
  if (err) {
    std::fprintf(stderr, "%s: eject failed: error 0x%x = %d\n", g_prog, static_cast<unsigned>(err),
                 err);
    return err;
  }
  std::printf("%s ejected successfully.\n", device.c_str());
  return 0;
}

bool load_controller() {
  YkMutableDictionaryRef m = RgServiceMatching("RgKadixController");
  rg_service_t s = RgServiceGetMatchingService(kRgMasterPortDefault, m);
  if (s) {
    RgObjectRelease(s);
    return true;
  }
  rg_service_t res =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgResources"));
  if (!res) return false;
  rg_return_t r = RgRegistryEntrySetYkProperty(
      res, YKSTR("com.tavix.TavixDiskImageController.load"), kYkBooleanTrue);
  if (r == kRgReturnSuccess) {
    struct timespec wait = {5, 0};
    r = RgServiceWaitQuiet(res, &wait);
    if (r != kRgReturnSuccess)
      std::fprintf(stderr, "%s: Drevan timed out waiting for driver to load: error %08x.\n", g_prog,
                   static_cast<unsigned>(r));
    r = kRgReturnSuccess;
  }
  RgObjectRelease(res);
  return r == kRgReturnSuccess;
}

struct MediaEntry {
  std::string dev_entry;
  std::string content_hint;
  bool has_hint = false;
};

int collect_attached_media(const std::string& uid, std::vector<MediaEntry>* out) {
  RgNotificationPortRef port = RgNotificationPortCreate(kRgMasterPortDefault);
  rg_iterator_t it = Rg_OBJECT_NULL;
  if (!port ||
      RgServiceAddMatchingNotification(port, kRgMatchedNotification, RgServiceMatching("RgMedia"),
                                       nullptr, nullptr, &it) != kRgReturnSuccess) {
    if (port) RgNotificationPortDestroy(port);
    std::fprintf(stderr, "%s: unable to locate attached image\n", g_prog);
    return 2;
  }
  while (rg_object_t media = RgIteratorNext(it)) {
    YkTypeRef id = RgRegistryEntrySearchYkProperty(media, kRgServicePlane,
                                                   YKSTR("imgattach-unique-identifier"), nullptr,
                                                   kRgRegistryIterateParents);
    if (yk::as_string(id) && yk::utf8(id) == uid) {
      YkTypeRef bsd = RgRegistryEntryCreateYkProperty(media, YKSTR("BSD Name"), nullptr, 0);
      YkTypeRef hint = RgRegistryEntryCreateYkProperty(media, YKSTR("Content"), nullptr, 0);
      if (yk::as_string(bsd)) {
        MediaEntry e;
        e.dev_entry = "/dev/" + yk::utf8(bsd);
        e.has_hint = yk::as_string(hint) != nullptr;
        if (e.has_hint) e.content_hint = yk::utf8(hint);
        bool dup = std::any_of(out->begin(), out->end(),
                               [&](const MediaEntry& x) { return x.dev_entry == e.dev_entry; });
        if (!dup) out->push_back(e);
      }
      YkRelease(bsd);
      YkRelease(hint);
    }
    YkRelease(id);
    RgObjectRelease(media);
  }
  RgObjectRelease(it);
  RgNotificationPortDestroy(port);
  return 0;
}

int attach(const AttachArgs& args) {
  std::string uid = orv::imgattach::new_uuid();
  yk::Ref<YkMutableDictionaryRef> req;
  int err = orv::imgattach::build_attach_request(args, uid, &req);
  if (err) return err;
  if (!load_controller()) {
    std::fprintf(stderr, "%s: unable to load driver\n", g_prog);
    usage();
    return 1;
  }
  rg_service_t ctl =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgKadixController"));
  rg_return_t r = kRgReturnNoDevice;
  if (ctl) {
    rg_connect_t conn = nullptr;
    r = RgServiceOpen(ctl, RgTaskSelf(), 0, &conn);
    RgObjectRelease(ctl);
    if (r == kRgReturnSuccess) {
      auto xml = yk::adopt(YkPropertyListCreateXMLData(nullptr, req.get()));
      if (!xml) {
        r = 4;
      } else {
        uint8_t in[256] = {};
        uint32_t magic = kKadixAttachMagic, version = 1;
        uint64_t address = reinterpret_cast<uintptr_t>(YkDataGetBytePtr(xml.get()));
        uint64_t length = static_cast<uint64_t>(YkDataGetLength(xml.get()));
        std::memcpy(in, &magic, 4);
        std::memcpy(in + 4, &version, 4);
        std::memcpy(in + 8, &address, 8);
        std::memcpy(in + 16, &length, 8);
        uint8_t out[4];
        size_t out_size = sizeof out;
        r = RgConnectCallStructMethod(conn, 0, in, sizeof in, out, &out_size);
      }
      RgServiceClose(conn);
    }
  }
  if (r != kRgReturnSuccess) {
    if (r == kRgReturnUnsupported && args.encrypted)
      std::fprintf(stderr, "%s: -encryption: the disk-image controller does not decipher images\n",
                   g_prog);
    std::fprintf(stderr, "%s: attach failed: error 0x%x = %d\n", g_prog, static_cast<unsigned>(r),
                 r);
    return r;
  }
  std::vector<MediaEntry> media;
  err = collect_attached_media(uid, &media);
  if (err) return err;
  std::sort(media.begin(), media.end(),
            [](const MediaEntry& a, const MediaEntry& b) { return a.dev_entry < b.dev_entry; });
  for (const MediaEntry& m : media)
    std::printf("%-20.20s\t%-31.31s\t\n", m.dev_entry.c_str(),
                m.has_hint ? m.content_hint.c_str() : " ");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "imgattach", usage); s_ >= 0) return s_;
  if (argc > 0 && argv[0] && *argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    g_prog = slash ? slash + 1 : argv[0];
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  AttachArgs parsed;
  std::string error;
  if (!orv::imgattach::parse_attach_args(args, &parsed, &error)) {
    std::fprintf(stderr, "%s: %s\n", g_prog, error.c_str());
    usage();
    return 1;
  }
  if (parsed.help) {
    usage();
    return 0;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: must be run by root\n", g_prog);
    return 1;
  }
  return parsed.eject ? eject(parsed.device) : attach(parsed);
}
