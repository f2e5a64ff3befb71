// Fuzz target: image header, resources and block tables; enciphered headers and key areas.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/diskimage/disk_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::diskimage;
  if (size > 0 && data[0] == 'b') {
    BlockTable t;
    ParseBlockTable(data + 1, size - 1, 1 << 30, &t);
    return 0;
  }
  int fd = memfd_create("img", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == ssize_t(size)) {
    char p[64];
    snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
    std::shared_ptr<DiskImage> img;
    // An enciphered input is tried with the passphrase of the seed corpus's image.
    if (DiskImage::Open(p, &img, "fuzz") == 0) {
      std::vector<uint8_t> buf(64 * 512);
      for (const auto& t : img->tables()) {
        uint64_t n = t.sector_count < 64 ? t.sector_count : 64;
        img->ReadSectors(t.first_sector, n, buf.data());
      }
    }
  }
  close(fd);
  return 0;
}
