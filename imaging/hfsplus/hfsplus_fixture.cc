// hfsplus_fixture: builds test volumes for the HFS Plus programs and blockcast.
//
//   hfsplus_fixture addfile DEVICE NAME HOST-FILE [BLOCK]   adds a file to the root folder
//                                                         (at allocation block BLOCK), prints
//                                                         its catalog node id
//   hfsplus_fixture resize DEVICE SECTORS                  resizes the volume offline
//   hfsplus_fixture tidemark DEVICE                        prints the sectors in use
//   hfsplus_fixture rebuild DEVICE                         rebuilds the catalog B-tree alone
//                                                         (no check), prints its records
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "imaging/hfsplus/device.h"
#include "imaging/hfsplus/hfsplus.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: hfsplus_fixture addfile|resize|tidemark|rebuild DEVICE ...\n");
    return orv::kUsageStatus;
  }
  std::string verb = argv[1];
  orv::media::MediumRef m;
  int rc = orv::hfsplus::OpenProgramDevice(argv[2], verb != "tidemark", &m);
  if (rc != ORV_OK) {
    fprintf(stderr, "%s: %s\n", argv[2], orv_strerror(rc));
    return 1;
  }
  if (verb == "addfile" && (argc == 5 || argc == 6)) {
    std::ifstream in(argv[4], std::ios::binary);
    if (!in) {
      fprintf(stderr, "%s: cannot read\n", argv[4]);
      return 1;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    uint32_t at = argc == 6 ? uint32_t(strtoul(argv[5], nullptr, 10)) : 0;
    uint32_t cnid = 0;
    rc = orv::hfsplus::AddFile(*m, argv[3], data, at, &cnid);
    if (rc == ORV_OK) printf("%u\n", cnid);
  } else if (verb == "resize" && argc == 4) {
    rc = orv::hfsplus::ResizeVolume(*m, strtoull(argv[3], nullptr, 10));
  } else if (verb == "tidemark" && argc == 3) {
    uint64_t s = 0;
    rc = orv::hfsplus::VolumeTidemark(*m, &s);
    if (rc == ORV_OK) printf("%llu\n", (unsigned long long)s);
  } else if (verb == "rebuild" && argc == 3) {
    orv::hfsplus::RebuildResult rb;
    rc = orv::hfsplus::RebuildCatalog(*m, nullptr, &rb);
    if (rc == ORV_OK) printf("%llu\n", (unsigned long long)rb.records);
  } else {
    fprintf(stderr, "hfsplus_fixture: bad arguments\n");
    return orv::kUsageStatus;
  }
  if (rc != ORV_OK) {
    fprintf(stderr, "hfsplus_fixture %s: %s\n", verb.c_str(), orv_strerror(rc));
    return rc == ORV_ENOSPC ? 28 : 1;
  }
  return 0;
}
