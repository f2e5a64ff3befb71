// osseltool: the secure co-processor utility (firmware load and preflight, liveness,
// mailbox log, ROM, ART, nonces, objects, pairing, xART, console, random dump, boot check,
// measurements and the testing commands), talking to the co-processor manager's user client.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hardware/coprocessor/ossel_x509.h"
#include "hardware/coprocessor/osseltool.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

using namespace orv::osseltool;
namespace yk = orv::yk;

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  if (const int s_ = orv::cli_standard_options(argc, argv, "osseltool", usage); s_ >= 0) return s_;
  if (argc < 1 || !argv[0] || !*argv[0]) {
    std::fprintf(stderr, "ERROR: failed to determine utility name: %s\n", orv_strerror(ORV_EINVAL));
    return ORV_EINVAL;
  }
  g_prog = orv::cli_program_name(argc, argv, g_prog);
  bool auto_load = std::strncmp(g_prog, "init_data_protection", 32) == 0;
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: must be run as root\n", g_prog);
    if (auto_load) {
      std::fprintf(stderr, "ERROR: %d\n", ORV_EACCES);
      return 0;
    }
    return ORV_EACCES;
  }
  ossel_load_root();
  rg_registry_entry_t ossel =
      RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/arm-io/ossel");
  if (!ossel) {
    std::fprintf(stderr, "%s: No Ossel present on this device\n", g_prog);
    return 0;
  }
  RgObjectRelease(ossel);
  if (auto_load) {
    int status = 0;
    rg_registry_entry_t e =
        RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/arm-io/ossel");
    const char* path = "/usr/standalone/firmware/ossel-firmware.vessa";
    if (!e) {
      std::fprintf(stderr, "%s: can't find arm-io/ossel\n", g_prog);
      status = 2;
    } else {
      YkTypeRef v = RgRegistryEntrySearchYkProperty(e, kRgDeviceTreePlane, YKSTR("osselfw-loaded"),
                                                    nullptr, 0);
      RgObjectRelease(e);
      if (v) {
        YkDataRef d = yk::as_data(v);
        if (!d) {
          std::fprintf(stderr, "%s: Incorrect osselfw-loaded entry value type\n", g_prog);
          status = 33;
        } else if (YkDataGetLength(d) != 4) {
          std::fprintf(stderr, "%s: Incorrect value size for osselfw-loaded property\n", g_prog);
          status = 33;
        } else {
          uint32_t loaded;
          std::memcpy(&loaded, YkDataGetBytePtr(d), 4);
          if (loaded) path = nullptr;
        }
        YkRelease(v);
      }
      if (status == 0) {
        std::printf(path ? "Loading Ossel firmware from filesystem\n"
                         : "Loading Ossel firmware from memory\n");
        status = connect_manager(false);
        if (status != 0) {
          std::fprintf(stderr, "%s: Failed to connect to ossel\n", g_prog);
        } else if (!load_firmware(path, 6, false)) {
          std::fprintf(stderr, "%s: auto load failed\n", g_prog);
          status = kStatusFailed;
        }
      }
    }
    std::fprintf(stderr, "ERROR: %d\n", status);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "%s: ERROR: At least one option required\n", g_prog);
    usage();
    return kStatusUsage;
  }
  static Options options;
  int s = parse_options(argc, argv, &options);
  if (s != 0) return s;
  s = connect_manager(options.wait);
  if (s != 0) return s;
  return run_commands(options, argc, argv);
}
