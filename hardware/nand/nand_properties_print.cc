// The tool's property printing: the shared property-list pretty-printer in its plain build,
// which prints data objects through their generic description.
#include "hardware/nand/fsd.h"
#include "imaging/prettyprint/prettyprint.h"

void nand_print_properties(YkTypeRef properties) {
  fflush(stdout);
  QMBYkPrettyPrint(properties);
  fflush(stdout);
}
