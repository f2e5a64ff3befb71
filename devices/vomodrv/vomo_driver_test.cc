// The simulated Vomo driver under the Vomo library's key roll: the driver records exactly the
// ranges the metadata walker reports, and a second start answers EEXIST (the roll counts as
// done and nothing is walked again).
#include "devices/vomodrv/vomo_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/base/testing/temp_root.h"
#include "platform/media/plusharvest/plusharvest.h"
#include "platform/media/vomo/vomo.h"

namespace {

class VomoDriver : public orv::testing::TempRootTest {};

int collect(int, uint64_t off, uint64_t len, void* ctx) {
  auto* v = static_cast<std::vector<std::string>*>(ctx);
  v->push_back(std::to_string(off) + " " + std::to_string(len));
  return 0;
}

TEST_F(VomoDriver, RollSendsTheWalkersRangesOnce) {
  orv::devices::vomo_driver_install();
  mkdir(host("/dev").c_str(), 0755);
  const std::string script =
      "import sys; sys.path.insert(0, '" ORVANE_SOURCE_DIR_PATH
      "/tests/support/hfsfixture')\n"
      "import hfsfixture as hf\n"
      "v = hf.Volume(block_size=4096, size=8 << 20, journal=True)\n"
      "v.file(v.root, 'x', b'q' * 5000, xattrs={'user.f': (b'z' * 9000, 'fork')})\n"
      "v.symlink(v.root, 's', b'x')\n"
      "v.write('" +
      host("/dev/disk0s1") +
      "')\n"
      "open('" +
      host("/dev/disk0") + "', 'wb').truncate(1 << 20)\n";
  write("/mk.py", script);
  ASSERT_EQ(system(("python3 " + host("/mk.py")).c_str()), 0);
  std::vector<std::string> want;
  ASSERT_EQ(iterate_plusharvest("/dev/disk0s1", collect, &want), 0);
  ASSERT_GT(want.size(), 5u);
  const uint8_t part[16] = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(rollMediaKey("/dev/disk0", "/dev/disk0s1", part), 0);
  std::string expect = "start ab0102030405060708090a0b0c0d0e0f\n";
  for (const std::string& r : want) expect += "range ab0102030405060708090a0b0c0d0e0f " + r + "\n";
  expect += "finish ab0102030405060708090a0b0c0d0e0f\n";
  EXPECT_EQ(read("/vomo-driver.log"), expect);
  // Again: the driver answers EEXIST to the start; nothing more is sent.
  ASSERT_EQ(rollMediaKey("/dev/disk0", "/dev/disk0s1", part), 0);
  EXPECT_EQ(read("/vomo-driver.log"), expect);
  vomo_set_ioctl(nullptr);
}

}  // namespace
