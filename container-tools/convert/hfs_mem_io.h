// An HFS Plus volume image held in memory as the reader's device (fuzz targets and tests):
// reads outside the image fail with 6, writes with 30.
#pragma once

#include <cstring>

#include "container-tools/convert/hfs_reader.h"

struct hfs_mem_io : hfs_io {
  const uint8_t* data;
  size_t size;
  hfs_mem_io(const uint8_t* d, size_t n) : data(d), size(n) {}
  int read(uint32_t, void* buf, size_t len, uint64_t off) override {
    if (off > size || len > size - off) return 6;
    memcpy(buf, data + off, len);
    return 0;
  }
  int write(uint32_t, const void*, size_t, uint64_t) override { return 30; }
};
