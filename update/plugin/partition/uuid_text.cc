#include "update/plugin/partition/uuid_text.h"

#include <cstdio>

namespace libpartition {

std::string uuid_text(const uint8_t u[16]) {
  char out[37];
  snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
           u[14], u[15]);
  return out;
}

bool parse_uuid(const std::string& text, uint8_t out[16]) {
  int n = 0;
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    if (n >= 16) return false;
    if (high < 0) {
      high = v;
    } else {
      out[n++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return n == 16 && high < 0;
}

void guid_to_uuid(const uint8_t g[16], uint8_t out[16]) {
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; i++) out[i] = g[order[i]];
}

}  // namespace libpartition
