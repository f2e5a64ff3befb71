// Test helpers: run a standard tool over bytes and collect its output.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orv_stream_test {

// Output of `cmd` with `in` on its standard input (through a temporary file).
inline std::vector<uint8_t> tool(const std::string& cmd, const std::vector<uint8_t>& in) {
  char path[] = "/tmp/stream_tool.XXXXXX";
  int fd = mkstemp(path);
  std::vector<uint8_t> out;
  if (fd < 0) return out;
  size_t off = 0;
  while (off < in.size()) {
    ssize_t w = write(fd, in.data() + off, in.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
  FILE* p = popen((cmd + " < " + path).c_str(), "r");
  if (p) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
  }
  unlink(path);
  return out;
}

inline std::vector<uint8_t> text(size_t n, uint32_t seed = 1) {
  static const char* words[] = {"stream ", "block ", "pipe ", "delta ", "frame ", "\n", "0123 "};
  std::vector<uint8_t> v;
  uint32_t x = seed;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 7];
    while (*w && v.size() < n) v.push_back(static_cast<uint8_t>(*w++));
  }
  return v;
}

inline void put_be64(std::vector<uint8_t>* v, uint64_t x) {
  for (int i = 7; i >= 0; --i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace orv_stream_test
