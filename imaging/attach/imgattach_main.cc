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
#include "devices/diskimage/loopdev.h"
#include "imaging/attach/attach_request.h"
#include "imaging/attach/controller_client.h"
#include "platform/base/cli.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

namespace {

namespace yk = orv::yk;
using orv::imgattach::AttachArgs;

// Names the program in each message printed here; main replaces it before its own first message.
const char* g_prog = "imgattach";

constexpr int kErrNotADevice = static_cast<int>(0xE00002C2);
// Device time an eject waits for the loop device to let go of its image.
constexpr int64_t kReleaseWaitMs = 5000;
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

// Walks through the checks from cheapest to most committing: name, stat, node type, open, eject.
// The first failure sets err and skips the rest, so one closing message serves them all. main
// returns err as the exit status, of which a POSIX parent sees the low 8 bits: 0xE00002C2 arrives
// as 0xC2, that is 194.
int eject(const std::string& device) {
  int err = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (device.rfind("/dev/", 0) != 0) {
    std::fprintf(stderr, "%s: eject requires input of the form %sdiskX\n", g_prog, "/dev/");
    err = kErrNotADevice;
  } else {
    struct stat st;
    // stat needs the translated path, while orv_open below is given the device name as the user
    // typed it.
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
        // Our own descriptor must be closed before the wait below, or it would keep the loop
        // device open itself. The device number the wait uses was read by stat before the eject.
        close(fd);
        // The loop device goes at its last close; a probe still reading it holds it a
        // moment longer, and "ejected" should mean the image is free.
        if (!err) orv::loopdev::wait_released(st.st_rdev, kReleaseWaitMs);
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

// A fresh id goes into the request and is the only link back to the result: the same id later
// picks this attach's media out of the registry.
int attach(const AttachArgs& args) {
  std::string uid = orv::imgattach::new_uuid();
  yk::Ref<YkMutableDictionaryRef> req;
  int err = orv::imgattach::build_attach_request(args, uid, &req);
  if (err) return err;
  if (!orv::imgattach::LoadController(g_prog)) {
    std::fprintf(stderr, "%s: unable to load driver\n", g_prog);
    usage();
    return 1;
  }
  rg_return_t r = orv::imgattach::SendAttachRequest(req.get());
  if (r != kRgReturnSuccess) {
    // These branches only add a hint; the general line with the code follows for each failure. The
    // encrypted case must come first, because the second test matches the same code without
    // looking at args.encrypted.
    if (args.encrypted && r == kRgReturnNotPermitted)
      std::fprintf(stderr, "%s: -encryption: the keys do not open the image\n", g_prog);
    else if (r == kRgReturnNotPermitted)
      std::fprintf(stderr, "%s: the image is encrypted: give its keys with -encryption\n", g_prog);
    else if (args.encrypted && r == kRgReturnBadArgument)
      std::fprintf(stderr, "%s: -encryption: the image is not an intact encrypted image\n", g_prog);
    else if (args.encrypted && r == kRgReturnUnsupported)
      std::fprintf(stderr, "%s: -encryption: only an image file can be deciphered\n", g_prog);
    std::fprintf(stderr, "%s: attach failed: error 0x%x = %d\n", g_prog, static_cast<unsigned>(r),
                 r);
    return r;
  }
  std::vector<orv::imgattach::AttachedMedia> media;
  if (orv::imgattach::CollectAttachedMedia(uid, &media) != 0) {
    std::fprintf(stderr, "%s: unable to locate attached image\n", g_prog);
    return 2;
  }
  // Each column is both padded and cut, to 20 and 31 characters, so long names can't shift the
  // layout. An empty hint prints as blanks.
  for (const auto& m : media)
    std::printf("%-20.20s\t%-31.31s\t\n", m.dev_entry.c_str(),
                m.content_hint.empty() ? " " : m.content_hint.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A result of zero or more means a standard option was handled and is the exit status; a
  // negative one lets the program go on.
  if (const int s_ = orv::cli_standard_options(argc, argv, "imgattach", usage); s_ >= 0) return s_;
  g_prog = orv::cli_program_name(argc, argv, g_prog);
  std::vector<std::string> args(argv + 1, argv + argc);
  AttachArgs parsed;
  std::string error;
  if (!orv::imgattach::parse_attach_args(args, &parsed, &error)) {
    std::fprintf(stderr, "%s: %s\n", g_prog, error.c_str());
    usage();
    return 1;
  }
  // Help is answered before the root check, so an ordinary user can read it.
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
