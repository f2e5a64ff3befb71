#include "tests/support/probehost/probehost.h"

#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "probe/core/conn.h"
#include "probe/core/errors.h"
#include "probe/core/flash/swdflash.h"

namespace probehost {

namespace {

// "17STM32SWDFlasher_t" as "STM32SWDFlasher_t" (the mangled name when it cannot be read).
std::string readable_type_name(const char* mangled) {
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain != nullptr ? plain : mangled;
  free(plain);
  return name;
}

void line(Result* r, const char* op, int rc) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s %d %s\n", op, rc, rc == 0 ? "ok" : ZDstrerror(rc));
  r->report += buf;
}

}  // namespace

Result run(const Options& o) {
  Result r;
  std::unique_ptr<SWDFlashPlugin_t> f(
      o.soc.empty() ? SWDFlashPlugin_t::loadSWDFlashPluginByAOD(o.aod, o.preflash_type)
                    : SWDFlashPlugin_t::loadSWDFlashPlugin(o.soc.c_str()));
  r.loaded = f != nullptr;
  if (!r.loaded) {
    r.report += "load failed\n";
    return r;
  }
  r.flasher = readable_type_name(typeid(*f).name());
  r.report += "flasher " + r.flasher + "\n";
  ZDconn_t* conn = ZDconn_create();
  int rc = ZDconn_connect(conn, o.probe.c_str(), 0, 0x4);
  if (rc < 0) {
    line(&r, "connect", rc);
    r.preflash = rc;
    ZDconn_destroy(conn);
    return r;
  }
  r.preflash = f->preflash(conn);
  line(&r, "preflash", r.preflash);
  if (r.preflash == 0) {
    uint32_t len = static_cast<uint32_t>(o.image.size());
    if (o.erase_len != 0) {
      r.eraseflash =
          f->eraseflash(conn, o.addr, o.erase_len < 0 ? len : static_cast<uint32_t>(o.erase_len));
      line(&r, "eraseflash", r.eraseflash);
    }
    if (r.eraseflash == 0) {
      std::vector<uint8_t> data(o.image);
      r.writeflash = f->writeflash(conn, o.addr, len, data.data());
      line(&r, "writeflash", r.writeflash);
    }
    if (r.eraseflash == 0 && r.writeflash == 0) {
      r.readback.assign(o.image.size(), 0);
      r.readflash = f->readflash(conn, o.addr, len, r.readback.data());
      line(&r, "readflash", r.readflash);
      r.matches = r.readflash == 0 && r.readback == o.image;
      r.report += r.matches ? "verify ok\n" : "verify failed\n";
    }
    r.postflash = f->postflash(conn);
    line(&r, "postflash", r.postflash);
  }
  ZDconn_destroy(conn);
  return r;
}

}  // namespace probehost
