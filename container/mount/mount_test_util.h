// Test helpers shared by the format and mount tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "container/core/nx.h"
#include "container/omap/omap.h"
#include "platform/base/errors.h"

namespace velk_mount_test {

// Object-map contents: oid -> paddr.
using Mappings = std::map<uint64_t, uint64_t>;

// Every oid of `universe` is mapped exactly as in `want`, or not mapped at all when `want`
// lacks it.
inline void expect_mappings(nx_t* nx, const Mappings& want, const Mappings& universe) {
  for (auto& [oid, paddr] : universe) {
    uint64_t p = 0;
    uint32_t sz = 0;
    int err = omap_lookup(&nx->nx_obj, oid, 0, &p, &sz, nullptr);
    auto it = want.find(oid);
    if (it == want.end()) {
      EXPECT_EQ(err, ORV_ENOENT) << oid;
    } else {
      EXPECT_EQ(err, 0) << oid;
      EXPECT_EQ(p, it->second) << oid;
    }
  }
}

}  // namespace velk_mount_test
