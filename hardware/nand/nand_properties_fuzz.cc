// Fuzz target: the NAND properties the tool reads from the flash controller's "disk" entry.
// The input, read as a property list, becomes that entry's properties in the registry of a
// scratch device directory; the tool then connects and prints its basic and advanced
// information as nandview does. Whatever the values' types and sizes, nothing is read or
// written outside the tool's own buffers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hardware/nand/fsd.h"
#include "platform/plist/yk.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

std::string g_root;

void setup() {
  if (!g_root.empty()) return;
  char dir[] = "/tmp/nand_properties_fuzz.XXXXXX";
  if (!mkdtemp(dir)) abort();
  g_root = dir;
  setenv("ORVANE_ROOT", dir, 1);
  if (!freopen("/dev/null", "w", stdout)) abort();
}

// The inner element of an XML property list document.
std::string inner_xml(YkPropertyListRef plist) {
  YkDataRef data = YkPropertyListCreateXMLData(nullptr, plist);
  if (!data) return "";
  const std::string xml(reinterpret_cast<const char*>(YkDataGetBytePtr(data)),
                        static_cast<size_t>(YkDataGetLength(data)));
  YkRelease(data);
  const size_t a = xml.find("<plist version=\"1.0\">");
  const size_t b = xml.rfind("</plist>");
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  return xml.substr(a + 21, b - a - 21);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  YkPropertyListRef props = YkPropertyListCreateWithBytes(nullptr, data, size, 0, nullptr, nullptr);
  if (!props) return 0;
  const bool dict = YkGetTypeID(props) == YkDictionaryGetTypeID();
  const std::string disk = dict ? inner_xml(props) : "";
  YkRelease(props);
  if (disk.empty()) return 0;
  const std::string registry =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
      "version=\"1.0\"><dict><key>entries</key><array>"
      "<dict><key>class</key><string>RgFlashController</string><key>name</"
      "key><string>flash-controller</string>"
      "<key>properties</key><dict><key>keepout-status</key><integer>0</integer></dict>"
      "<key>children</key><array><dict><key>class</key><string>RgFlashDevice</string>"
      "<key>name</key><string>disk</string><key>properties</key>" +
      disk +
      "</dict></array></dict>"
      "<dict><key>class</key><string>TavixNANDFTL</string><key>properties</key><dict/></dict>"
      "</array></dict></plist>\n";
  const std::string path = g_root + "/registry.plist";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return 0;
  fwrite(registry.data(), 1, registry.size(), f);
  fclose(f);
  if (FSDConnect("RgFlashController")) {
    if (FSDGetInfo()) FSDGetAdvancedInfo();
    FSDDisconnect();
  }
  return 0;
}
