// The tool's property printing. The report's --noisy listing goes to the shared
// property-list pretty-printer; until that printer is linked into the tree this prints each
// property as "\t<key>: <description>" (containers by their generic description), which is
// what the one call below is to be pointed at.
#include <stdio.h>

#include <string>
#include <vector>

#include "hardware/nand/fsd.h"
#include "platform/plist/yk_ref.h"

void nand_print_properties(YkTypeRef properties) {
  if (properties == nullptr || YkGetTypeID(properties) != YkDictionaryGetTypeID()) {
    YkStringRef d = YkCopyDescription(properties);
    printf("%s\n", d ? orv::yk::utf8(d).c_str() : "(NULL)");
    YkRelease(d);
    return;
  }
  YkDictionaryRef dict = static_cast<YkDictionaryRef>(properties);
  const YkIndex n = YkDictionaryGetCount(dict);
  std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  YkDictionaryGetKeysAndValues(dict, keys.data(), values.data());
  for (YkIndex i = 0; i < n; ++i) {
    YkStringRef k = YkCopyDescription(keys[static_cast<size_t>(i)]);
    YkStringRef v = YkCopyDescription(values[static_cast<size_t>(i)]);
    printf("\t%s: %s\n", k ? orv::yk::utf8(k).c_str() : "", v ? orv::yk::utf8(v).c_str() : "(NULL)");
    YkRelease(k);
    YkRelease(v);
  }
}
