// Test driver of the BCH library (not installed): reads one command per line on standard
// input and answers on standard output.
//   enc FAMILY T DATAHEX METAHEX|-     -> "parity HEX" or "rc -1"
//   dec T DATAHEX METAHEX|- PARITYHEX  -> the decoder's verdict lines, then "rc N count C"
#include <stdio.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/nand/bch/bch.h"

namespace {

bool unhex(const std::string& s, std::vector<uint8_t>& out) {
  out.clear();
  if (s == "-") return true;
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "enc") {
      int family = 0, t = 0;
      std::string d, m;
      in >> family >> t >> d >> m;
      std::vector<uint8_t> data, meta;
      if (!unhex(d, data) || !unhex(m, meta) || data.size() != 512) {
        printf("bad input\n");
        continue;
      }
      uint8_t parity[64] = {0};
      int rc = BCH_encode(t, data.data(), meta.empty() ? nullptr : meta.data(),
                          static_cast<int>(meta.size()), parity, family);
      if (rc != 0) {
        printf("rc %d\n", rc);
      } else {
        printf("parity ");
        for (int i = 0; i < BCH_GetParityOutputSize(family, t); ++i) printf("%02x", parity[i]);
        printf("\n");
      }
    } else if (cmd == "dec") {
      int t = 0;
      std::string d, m, p;
      in >> t >> d >> m >> p;
      std::vector<uint8_t> data, meta, parity;
      if (!unhex(d, data) || !unhex(m, meta) || !unhex(p, parity) || data.size() != 512 ||
          parity.size() < (t == 16 ? 26u : 13u)) {
        printf("bad input\n");
        continue;
      }
      int count = -1;
      int rc = BCH_decode(t, data.data(), meta.empty() ? nullptr : meta.data(),
                          static_cast<int>(meta.size()), parity.data(), &count);
      printf("rc %d count %d\n", rc, count);
    } else if (!cmd.empty()) {
      printf("unknown command\n");
    }
    fflush(stdout);
  }
  return 0;
}
