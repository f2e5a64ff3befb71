// The STM32 flash dispatch and controller routines against the simulated flash controllers
// over 127.0.0.1: programming and read-back per family, the erase walks' bounds, padding,
// locks after success and failure, and the fault table.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "probe/core/flash/swdflash.h"
#include "probe/core/testing_probe.h"

namespace {

using probesim::StmFlash;

constexpr uint32_t kM0 = 0x410CC200, kM0p = 0x410CC601, kM3 = 0x412FC230, kM4 = 0x410FC241,
                   kM7 = 0x411FC270;
constexpr uint64_t kFlash = 0x08000000;
constexpr uint32_t kF2Size = 0x40000, kF0Size = 0x10000;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

// The controller waits' bounds (3 and 21 device seconds) and the probe's command time-outs
// are counted on the device clock while the simulated controller finishes on its own
// schedule: a high time scale would let a few slow round trips on a busy host use up a bound
// that a real part never reaches. These tests run at host speed, and a case whose point is a
// bound expiring (a controller stuck busy) raises the scale just for that step.
constexpr double kBoundExpiryScale = 100;

class FlashTest : public probetest::ProbeTest {
 protected:
  FlashTest() { time_scale_ = 1; }
  // A part with its whole flash holding a known pattern (what the erase must not touch).
  void StartPart(uint32_t cpuid, StmFlash::Family fam, uint32_t dev, uint32_t size) {
    probesim::Config c;
    c.chips.push_back(probesim::stm32_chip(cpuid, fam, dev, size));
    Start(std::move(c));
    old_ = random_bytes(size, 99);
    probe_->poke(0, kFlash, old_.data(), old_.size());
    ConnectAndExplore();
    ap_ = conn_to_sysap(conn_);
    ASSERT_NE(ap_, nullptr);
  }
  std::vector<uint8_t> Flash() {
    std::vector<uint8_t> v(old_.size());
    probe_->peek(0, kFlash, v.data(), v.size());
    return v;
  }
  void Tweak(void (*f)(StmFlash&)) {
    StmFlash fl = probe_->flash(0);
    f(fl);
    probe_->set_flash(0, fl);
  }
  std::vector<uint8_t> old_;
  ZDap_t* ap_ = nullptr;
};

struct Part {
  const char* name;
  uint32_t cpuid;
  StmFlash::Family fam;
  uint32_t dev;  // identification word's low bits (upper bits are the revision)
  uint32_t size;
};

class FlashPartTest : public FlashTest, public ::testing::WithParamInterface<Part> {};

// Erased extent [first, end) around a range, as the controller's map gives it.
void erased_extent(const Part& p, uint64_t off, uint64_t len, uint64_t* first, uint64_t* end) {
  if (p.fam != StmFlash::kF2) {
    uint32_t page = p.fam == StmFlash::kL4   ? 2048
                    : p.fam == StmFlash::kL0 ? (p.cpuid == kM0p ? 128 : 256)
                    : p.size > 0x20000       ? 2048
                                             : 1024;
    *first = off / page * page;
    *end = (off + len - 1) / page * page + page;
    return;
  }
  auto sector_start = [](uint64_t o) -> uint64_t {
    if (o < 0x10000) return o / 0x4000 * 0x4000;
    if (o < 0x20000) return 0x10000;
    return o / 0x20000 * 0x20000;
  };
  uint64_t last = off + len - 1;
  *first = sector_start(off);
  *end = sector_start(last) + STM32Fxxx::getSectorSize(kFlash + last);
}

TEST_P(FlashPartTest, OddImageIsProgrammedReadBackAndLocked) {
  const Part& p = GetParam();
  StartPart(p.cpuid, p.fam, p.dev, p.size);
  const uint64_t off = 0x3F00;  // crosses into the next sector or page
  std::vector<uint8_t> img = random_bytes(0x1233, 7);
  ASSERT_EQ(ZDmemap_stmflash(ap_, kFlash + off, static_cast<uint32_t>(img.size()), img.data(),
                             false, false, 4),
            0);
  std::vector<uint8_t> now = Flash();
  uint64_t first = 0, end = 0;
  erased_extent(p, off, img.size(), &first, &end);
  for (uint64_t i = 0; i < now.size(); i++) {
    if (i >= off && i < off + img.size()) {
      ASSERT_EQ(now[i], img[i - off]) << "image byte " << i - off;
    } else if (i >= first && i < end) {
      ASSERT_EQ(now[i], p.fam == StmFlash::kL0 ? 0 : 0xFF) << "erased byte at " << std::hex << i;
    } else {
      ASSERT_EQ(now[i], old_[i]) << "byte outside the erased units at " << std::hex << i;
    }
  }
  EXPECT_TRUE(probe_->flash(0).locked);
  // The plug-in's read gives the same bytes.
  STM32SWDFlasher_t f;
  std::vector<uint8_t> back(img.size());
  ASSERT_EQ(f.readflash(conn_, kFlash + off, static_cast<uint32_t>(back.size()), back.data()), 0);
  EXPECT_EQ(back, img);
}

INSTANTIATE_TEST_SUITE_P(
    Families, FlashPartTest,
    ::testing::Values(Part{"F4", kM4, StmFlash::kF2, 0x10006413, kF2Size},
                      Part{"F2single", kM3, StmFlash::kF2, 0x20000411, kF2Size},
                      Part{"F7", kM7, StmFlash::kF2, 0x449, kF2Size},
                      Part{"F05x", kM0, StmFlash::kF0, 0x440, kF0Size},
                      Part{"F10xMed", kM3, StmFlash::kF0, 0x410, 0x20000},
                      Part{"F10xHi", kM3, StmFlash::kF0, 0x414, 0x40000},
                      Part{"L4", kM4, StmFlash::kL4, 0x415, 0x100000},
                      Part{"L1", kM3, StmFlash::kL0, 0x416, 0x40000},
                      Part{"L15xC", kM3, StmFlash::kL0, 0x427, 0x40000},
                      Part{"L0", kM0p, StmFlash::kL0, 0x417, 0x40000}),
    [](const ::testing::TestParamInfo<Part>& i) { return std::string(i.param.name); });

TEST(SectorMap, NumbersAndSizes) {
  EXPECT_EQ(STM32Fxxx::getSectorNumber(0x08003FFF), 0);
  EXPECT_EQ(STM32Fxxx::getSectorNumber(0x08004000), 1);
  EXPECT_EQ(STM32Fxxx::getSectorNumber(0x08010000), 4);
  EXPECT_EQ(STM32Fxxx::getSectorNumber(0x08020000), 5);
  EXPECT_EQ(STM32Fxxx::getSectorNumber(0x080E0000), 11);
  EXPECT_EQ(STM32Fxxx::getSectorNumber(0x08100000), 12);
  EXPECT_EQ(STM32Fxxx::getSectorNumber(0x07FFFFFF), 12);
  EXPECT_EQ(STM32Fxxx::getSectorNumber(0x108000000ULL), 12);
  EXPECT_EQ(STM32Fxxx::getSectorSize(0x08100000), 0u);
  EXPECT_EQ(STM32Fxxx::getSectorSize(0x07FFFFFF), 0u);
  EXPECT_EQ(STM32Fxxx::getSectorSize(0x08010000), 0x10000u);
}

TEST_F(FlashTest, SectorWalkCoversTheSectorOfTheLastByte) {
  StartPart(kM4, StmFlash::kF2, 0x413, kF2Size);
  // 0x4000 bytes at 0x08003000 end in sector 1.
  ASSERT_EQ(ZDmemap_stmerase(ap_, 0x08003000, 0x4000, false, false), 0);
  std::vector<uint8_t> now = Flash();
  for (size_t i = 0; i < 0x8000; i++) ASSERT_EQ(now[i], 0xFF) << i;
  for (size_t i = 0x8000; i < 0xC000; i++) ASSERT_EQ(now[i], old_[i]) << i;
  EXPECT_EQ(probe_->flash(0).erases, 2u);
  EXPECT_TRUE(probe_->flash(0).locked);
}

TEST_F(FlashTest, PageWalkCoversThePageOfTheLastByte) {
  StartPart(kM0, StmFlash::kF0, 0x440, kF0Size);
  // 8 bytes at the end of page 1 reach page 2; page 3 stays.
  ASSERT_EQ(ZDmemap_stmerase(ap_, 0x080007FC, 8, false, false), 0);
  std::vector<uint8_t> now = Flash();
  for (size_t i = 0; i < 0x400; i++) ASSERT_EQ(now[i], old_[i]) << i;
  for (size_t i = 0x400; i < 0xC00; i++) ASSERT_EQ(now[i], 0xFF) << i;
  for (size_t i = 0xC00; i < 0x1000; i++) ASSERT_EQ(now[i], old_[i]) << i;
  EXPECT_TRUE(probe_->flash(0).locked);
}

TEST_F(FlashTest, L1PageWalkAndHalfPageRows) {
  StartPart(kM3, StmFlash::kL0, 0x416, 0x40000);
  ASSERT_EQ(ZDmemap_stmerase(ap_, 0x08000104, 4, false, false), 0);
  std::vector<uint8_t> now = Flash();
  for (size_t i = 0; i < 0x400; i++) ASSERT_EQ(now[i], i >= 0x100 && i < 0x200 ? 0 : old_[i]) << i;
  ASSERT_EQ(ZDmemap_stmerase(ap_, 0x080001FC, 8, false, false), 0);
  now = Flash();
  for (size_t i = 0x100; i < 0x300; i++) ASSERT_EQ(now[i], 0) << i;
  EXPECT_EQ(now[0x300], old_[0x300]);
  // 100 bytes: a whole half page and one of 36 bytes completed with zero bytes.
  std::vector<uint8_t> img = random_bytes(100, 8);
  ASSERT_EQ(ZDmemap_stmflash(ap_, 0x08000100, 100, img.data(), false, false, 4), 0);
  now = Flash();
  EXPECT_TRUE(std::equal(img.begin(), img.end(), now.begin() + 0x100));
  for (size_t i = 0x164; i < 0x200; i++) ASSERT_EQ(now[i], 0) << i;
  EXPECT_TRUE(probe_->flash(0).locked);
  // The end of program memory is inclusive of its last byte only.
  img = random_bytes(0x81, 9);
  EXPECT_EQ(ZDmemap_stmflash(ap_, 0x0803FF80, 0x81, img.data(), false, false, 4), ZANDOR_ERR_INVAL);
  EXPECT_EQ(ZDmemap_stmflash(ap_, 0x0803FF80, 0x80, img.data(), false, false, 4), 0);
}

TEST_F(FlashTest, L4DoubleWordsAndBanks) {
  StartPart(kM4, StmFlash::kL4, 0x415, 0x100000);
  // 10 bytes: words 0 and 1, then word 2 with the erased word as its partner.
  std::vector<uint8_t> img = random_bytes(10, 4);
  ASSERT_EQ(ZDmemap_stmflash(ap_, kFlash, 10, img.data(), false, false, 4), 0);
  std::vector<uint8_t> now = Flash();
  EXPECT_TRUE(std::equal(img.begin(), img.end(), now.begin()));
  for (size_t i = 10; i < 0x800; i++) ASSERT_EQ(now[i], 0xFF) << i;
  EXPECT_EQ(probe_->flash(0).programmed, 2u);
  // One byte, and the first page of bank 2.
  ASSERT_EQ(ZDmemap_stmflash(ap_, 0x08080000, 1, img.data(), false, false, 4), 0);
  now = Flash();
  EXPECT_EQ(now[0x80000], img[0]);
  for (size_t i = 0x80001; i < 0x80800; i++) ASSERT_EQ(now[i], 0xFF) << i;
  EXPECT_EQ(now[0x7F7FF], old_[0x7F7FF]);
  EXPECT_EQ(now[0x80800], old_[0x80800]);
  EXPECT_TRUE(probe_->flash(0).locked);
}

// The ADI controller: program memory from 0, 512-byte pages, commands after the user key.
class AdiTest : public FlashTest {
 protected:
  void StartAdi(uint32_t id) {
    probesim::Config c;
    c.chips.push_back(probesim::stm32_chip(kM3, StmFlash::kAdi, id, 0x20000));
    Start(std::move(c));
    old_ = random_bytes(0x20000, 77);
    probe_->poke(0, 0, old_.data(), old_.size());
    ConnectAndExplore();
    ap_ = conn_to_sysap(conn_);
    ASSERT_NE(ap_, nullptr);
  }
  std::vector<uint8_t> Mem() {
    std::vector<uint8_t> v(old_.size());
    probe_->peek(0, 0, v.data(), v.size());
    return v;
  }
  // Write enable off and every group protected again.
  void ExpectLocked() {
    StmFlash f = probe_->flash(0);
    EXPECT_EQ(f.fee_con & 4, 0u);
    EXPECT_EQ(f.fee_prol, 0u);
    EXPECT_EQ(f.fee_proh, 0u);
  }
};

class AdiChipTest : public AdiTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AdiChipTest, OddImageIsProgrammedWithItsTrailingBytes) {
  StartAdi(GetParam());
  std::vector<uint8_t> img = random_bytes(0x3FF, 21);
  ASSERT_EQ(
      ZDmemap_adiflash(ap_, 0x1200, static_cast<uint32_t>(img.size()), img.data(), false, false),
      0);
  std::vector<uint8_t> now = Mem();
  for (size_t i = 0; i < now.size(); i++) {
    if (i >= 0x1200 && i < 0x1200 + img.size())
      ASSERT_EQ(now[i], img[i - 0x1200]) << i;
    else if (i >= 0x1200 && i < 0x1600)
      ASSERT_EQ(now[i], 0xFF) << i;
    else
      ASSERT_EQ(now[i], old_[i]) << i;
  }
  ExpectLocked();
}

INSTANTIATE_TEST_SUITE_P(Chips, AdiChipTest, ::testing::Values(0x25u, 0x800u));

TEST_F(AdiTest, PageWalkAndChipRows) {
  StartAdi(0x800);
  ASSERT_EQ(ZDmemap_adierase(ap_, 0x1FC, 4, false, false), 0);
  EXPECT_EQ(probe_->flash(0).erases, 1u);
  ASSERT_EQ(ZDmemap_adierase(ap_, 0x1FC, 8, false, false), 0);
  EXPECT_EQ(probe_->flash(0).erases, 3u);
  std::vector<uint8_t> now = Mem();
  for (size_t i = 0; i < 0x400; i++) ASSERT_EQ(now[i], 0xFF) << i;
  EXPECT_EQ(now[0x400], old_[0x400]);
  ExpectLocked();
  EXPECT_EQ(ZDmemap_adierase(ap_, 0, 0, true, false), ZANDOR_ERR_BADPARAM);
  EXPECT_EQ(probe_->flash(0).erases, 3u);
  // An unknown identifier: page erase fails, mass erase works.
  StmFlash f = probe_->flash(0);
  f.idcode = 0x123;
  probe_->set_flash(0, f);
  EXPECT_EQ(ZDmemap_adierase(ap_, 0x1000, 4, false, false), ZANDOR_ERR_FAILURE);
  ExpectLocked();
  ASSERT_EQ(ZDmemap_adierase(ap_, 0, 4, true, false), 0);
  for (uint8_t b : Mem()) ASSERT_EQ(b, 0xFF);
  ExpectLocked();
}

TEST_F(AdiTest, FaultsGiveTheirErrorsAndRestoreProtection) {
  StartAdi(0x25);
  std::vector<uint8_t> img = random_bytes(0x100, 3);
  Tweak([](StmFlash& f) { f.wrp = 1; });
  EXPECT_EQ(ZDmemap_adiflash(ap_, 0x200, 0x100, img.data(), false, false), ZANDOR_ERR_FAILURE);
  ExpectLocked();
  Tweak([](StmFlash& f) {
    f.wrp = 0;
    f.stuck_after = f.starts;
  });
  SetTimeScale(kBoundExpiryScale);
  EXPECT_EQ(ZDmemap_adiflash(ap_, 0x200, 0x100, img.data(), false, false), ZANDOR_ERR_FAILURE);
  ExpectLocked();
  std::vector<uint8_t> before = Mem();
  EXPECT_EQ(ZDmemap_adiflash(ap_, 0x202, 0x100, img.data(), false, false), ZANDOR_ERR_BADPARAM);
  EXPECT_EQ(Mem(), before);
}

TEST_F(FlashTest, WholeChipErase) {
  StartPart(kM4, StmFlash::kF2, 0x413, kF2Size);
  ASSERT_EQ(ZDmemap_stmerase(ap_, kFlash, 4, true, true), 0);
  for (uint8_t b : Flash()) ASSERT_EQ(b, 0xFF);
  EXPECT_EQ(ZDmemap_stmerase(ap_, kFlash, 0, true, false), ZANDOR_ERR_BADPARAM);
}

TEST_F(FlashTest, PartialUnitTailIsPaddedWithTheErasedValue) {
  StartPart(kM4, StmFlash::kF2, 0x413, kF2Size);
  // 130 bytes: the second unit holds 2 data bytes; the padding leaves the rest erased.
  std::vector<uint8_t> img = random_bytes(130, 3);
  ASSERT_EQ(ZDmemap_stmflash(ap_, kFlash, 130, img.data(), false, false, 4), 0);
  std::vector<uint8_t> now = Flash();
  for (size_t i = 130; i < 256; i++) ASSERT_EQ(now[i], 0xFF) << i;
}

TEST_F(FlashTest, PaddingNeverWritesIntoAPageLeftProgrammed) {
  StartPart(kM0, StmFlash::kF0, 0x440, kF0Size);
  // The image's last unit would reach page 1, which is not erased.
  std::vector<uint8_t> img = random_bytes(0x3B1, 5);
  ASSERT_EQ(ZDmemap_stmflash(ap_, kFlash + 0x40, static_cast<uint32_t>(img.size()), img.data(),
                             false, false, 4),
            0);
  std::vector<uint8_t> now = Flash();
  EXPECT_TRUE(std::equal(img.begin(), img.end(), now.begin() + 0x40));
  for (size_t i = 0x3F2; i < 0x400; i++) ASSERT_EQ(now[i], 0xFF) << i;
  for (size_t i = 0x400; i < 0x800; i++) ASSERT_EQ(now[i], old_[i]) << i;
}

TEST_F(FlashTest, DispatchUsesTheAlternateIdentificationOnCortexM0) {
  StartPart(kM0, StmFlash::kF0, 0x444, 0x8000);
  EXPECT_EQ(probe_->flash(0).idcode_addr, 0x40015800u);
  std::vector<uint8_t> img = random_bytes(3, 1);
  ASSERT_EQ(ZDmemap_stmflash(ap_, kFlash, 3, img.data(), false, true, 4), 0);
  EXPECT_EQ(Flash()[2], img[2]);
}

TEST_F(FlashTest, ParameterAndIdentificationFailuresTouchNothing) {
  StartPart(kM4, StmFlash::kF2, 0x413, kF2Size);
  uint8_t d[4] = {1, 2, 3, 4};
  EXPECT_EQ(ZDmemap_stmflash(ap_, kFlash + 2, 3, d, false, false, 4), ZANDOR_ERR_BADPARAM);
  EXPECT_EQ(ZDmemap_stmflash(ap_, kFlash, 0, d, false, false, 4), ZANDOR_ERR_BADPARAM);
  EXPECT_EQ(ZDmemap_stmflash(ap_, kFlash, 4, nullptr, false, false, 4), ZANDOR_ERR_BADPARAM);
  EXPECT_EQ(ZDmemap_stmerase(ap_, kFlash + 1, 4, false, false), ZANDOR_ERR_BADPARAM);
  for (uint32_t dev : {0x41Au, 0x458u, 0u}) {
    StmFlash f = probe_->flash(0);
    f.idcode = dev;
    probe_->set_flash(0, f);
    EXPECT_EQ(ZDmemap_stmflash(ap_, kFlash, 4, d, false, false, 4),
              dev == 0 ? ZANDOR_ERR_FAILURE : ZANDOR_ERR_NOTSUPPORTED);
  }
  EXPECT_EQ(Flash(), old_);
  EXPECT_EQ(probe_->flash(0).starts, 0);
}

TEST_F(FlashTest, SectorBeyondTheMapFailsAndStaysLocked) {
  StartPart(kM4, StmFlash::kF2, 0x413, kF2Size);
  EXPECT_EQ(ZDmemap_stmerase(ap_, 0x08100000, 4, false, false), ZANDOR_ERR_INVAL);
  EXPECT_TRUE(probe_->flash(0).locked);
  EXPECT_EQ(Flash(), old_);
}

struct FaultCase {
  const char* name;
  StmFlash::Family fam;
  void (*arm)(StmFlash&);
  bool wrong_key;  // a key written out of order before the run
  int want;
  uint64_t offset = 0;
};

class FlashFaultTest : public FlashTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FlashFaultTest, FaultGivesItsErrorAndLeavesTheFlashLocked) {
  const FaultCase& k = GetParam();
  uint32_t cpu = kM4, dev = 0x413, size = kF2Size;
  uint64_t keyr = 0x40023C04;
  switch (k.fam) {
    case StmFlash::kF0:
      cpu = kM3, dev = 0x410, size = 0x20000, keyr = 0x40022004;
      break;
    case StmFlash::kL4:
      dev = 0x415, size = 0x100000, keyr = 0x40022008;
      break;
    case StmFlash::kL0:
      cpu = kM3, dev = 0x416, size = 0x40000, keyr = 0x40023C0C;
      break;
    default:
      break;
  }
  StartPart(cpu, k.fam, dev, size);
  if (k.arm != nullptr) Tweak(k.arm);
  if (probe_->flash(0).stuck_after >= 0) SetTimeScale(kBoundExpiryScale);
  uint32_t csw0 = 0, csw1 = 1;
  ASSERT_EQ(ZDap_read(ap_, 0, &csw0), 0);
  if (k.wrong_key) {
    ASSERT_EQ(ZDmemap_write(ap_, keyr, 0x13141516), 0);
  }
  std::vector<uint8_t> img = random_bytes(0x301, 11);
  EXPECT_EQ(ZDmemap_stmflash(ap_, kFlash + k.offset, static_cast<uint32_t>(img.size()), img.data(),
                             false, false, 4),
            k.want);
  StmFlash now = probe_->flash(0);
  EXPECT_TRUE(now.locked);
  std::vector<uint8_t> now_bytes = Flash();
  EXPECT_FALSE(std::equal(img.begin(), img.end(), now_bytes.begin() + static_cast<long>(k.offset)));
  // Every way out gives the port's CSW back as it was and ends the routine's batch.
  ASSERT_EQ(ZDap_read(ap_, 0, &csw1), 0);
  EXPECT_EQ(csw1, csw0);
  EXPECT_EQ(pthread_getspecific(conn_->attitude_key), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FlashFaultTest,
    ::testing::Values(
        // Busy for ever once the erase started: the wait's time-out, and the lock bit is
        // still set on the way out.
        FaultCase{"F4StuckBusy", StmFlash::kF2, [](StmFlash& f) { f.stuck_after = 0; }, false,
                  ZANDOR_ERR_TIMEOUT},
        FaultCase{"F1StuckBusy", StmFlash::kF0, [](StmFlash& f) { f.stuck_after = 0; }, false,
                  ZANDOR_ERR_TIMEOUT},
        FaultCase{"F4StuckWhileProgramming", StmFlash::kF2, [](StmFlash& f) { f.stuck_after = 1; },
                  false, ZANDOR_ERR_TIMEOUT},
        FaultCase{"F4WriteProtected", StmFlash::kF2, [](StmFlash& f) { f.wrp = 1; }, false,
                  ZANDOR_ERR_FAILURE},
        FaultCase{"F1WriteProtected", StmFlash::kF0, [](StmFlash& f) { f.wrp = 1; }, false,
                  ZANDOR_ERR_FAILURE},
        FaultCase{"F4WrongKeyOrder", StmFlash::kF2, nullptr, true, ZANDOR_ERR_FAILURE},
        FaultCase{"F1WrongKeyOrder", StmFlash::kF0, nullptr, true, ZANDOR_ERR_FAILURE},
        // The L families report a failed page erase as -48.
        FaultCase{"L4StuckBusy", StmFlash::kL4, [](StmFlash& f) { f.stuck_after = 0; }, false,
                  ZANDOR_ERR_FAILURE},
        FaultCase{"L4StuckWhileProgramming", StmFlash::kL4, [](StmFlash& f) { f.stuck_after = 1; },
                  false, ZANDOR_ERR_TIMEOUT},
        FaultCase{"L4WriteProtected", StmFlash::kL4, [](StmFlash& f) { f.wrp = 1; }, false,
                  ZANDOR_ERR_FAILURE},
        FaultCase{"L4WrongKeyOrder", StmFlash::kL4, nullptr, true, ZANDOR_ERR_FAILURE},
        FaultCase{"L4Misaligned", StmFlash::kL4, nullptr, false, ZANDOR_ERR_INVAL, 0x80},
        FaultCase{"L1StuckBusy", StmFlash::kL0, [](StmFlash& f) { f.stuck_after = 0; }, false,
                  ZANDOR_ERR_FAILURE},
        FaultCase{"L1WriteProtected", StmFlash::kL0, [](StmFlash& f) { f.wrp = 1; }, false,
                  ZANDOR_ERR_FAILURE},
        FaultCase{"L1WrongKeyOrder", StmFlash::kL0, nullptr, true, ZANDOR_ERR_FAILURE},
        FaultCase{"L1Misaligned", StmFlash::kL0, nullptr, false, ZANDOR_ERR_INVAL, 0x40}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// CSW accesses (AP register 0) of the system-bus port among the requests the probe saw.
int csw_accesses(const std::vector<probesim::Seen>& seen, uint32_t apsel) {
  int n = 0;
  for (const auto& r : seen) {
    if (r.code != 0xa000 && r.code != 0xa001) continue;
    if (r.payload.size() < 12) continue;
    uint16_t op = static_cast<uint16_t>(r.payload[0] | r.payload[1] << 8);
    uint32_t reg = 0;
    memcpy(&reg, r.payload.data() + 8, 4);
    n += (op & 0x7fff) == 0x18 && r.payload[3] == apsel && reg == 0;
  }
  return n;
}

struct HoldCase {
  const char* name;
  uint32_t cpuid;
  StmFlash::Family fam;
  uint32_t dev, size;
};

class FlashHoldTest : public FlashTest, public ::testing::WithParamInterface<HoldCase> {};

// A whole programming run sets CSW up once for its 32-bit block transfers (read, change) and
// puts it back once at the end, however many units it writes and reads back.
TEST_P(FlashHoldTest, BlockTransfersShareOneCswSetUp) {
  const HoldCase& k = GetParam();
  StartPart(k.cpuid, k.fam, k.dev, k.size);
  uint32_t csw0 = 0, csw1 = 1;
  ASSERT_EQ(ZDap_read(ap_, 0, &csw0), 0);
  std::vector<uint8_t> img = random_bytes(0x1000, 21);
  probe_->clear_seen();
  ASSERT_EQ(ZDmemap_stmflash(ap_, kFlash + 0x4000, 0x1000, img.data(), false, true, 4), 0);
  std::vector<probesim::Seen> seen = probe_->seen();
  // F0/F1 half-word writes are 16-bit transfers, each setting CSW's size itself and putting
  // it back (32 units here).
  EXPECT_LE(csw_accesses(seen, ap_->select), k.fam == StmFlash::kF0 ? 3 + 3 * 32 : 3);
  int blocks = 0;
  for (const auto& r : seen)
    blocks += r.code == 0xa003 && r.payload.size() >= 20 && r.payload[16] > 1;
  EXPECT_GE(blocks, 32);  // every unit written and read back as a block
  ASSERT_EQ(ZDap_read(ap_, 0, &csw1), 0);
  EXPECT_EQ(csw1, csw0);
  std::vector<uint8_t> now = Flash();
  EXPECT_TRUE(std::equal(img.begin(), img.end(), now.begin() + 0x4000));
  // A fixed-address transfer afterwards still stays at its address.
  uint32_t two[2] = {0, 0};
  uint32_t n = 2;
  ASSERT_EQ(ZDmemap_readvals(ap_, kFlash + 0x4004, two, 4, &n, 1), 0);
  EXPECT_EQ(two[0], two[1]);
}

INSTANTIATE_TEST_SUITE_P(Families, FlashHoldTest,
                         ::testing::Values(HoldCase{"F4", kM4, StmFlash::kF2, 0x413, kF2Size},
                                           HoldCase{"L4", kM4, StmFlash::kL4, 0x415, 0x100000},
                                           HoldCase{"L1", kM3, StmFlash::kL0, 0x416, 0x40000},
                                           HoldCase{"F1", kM3, StmFlash::kF0, 0x410, 0x20000}),
                         [](const ::testing::TestParamInfo<HoldCase>& i) {
                           return std::string(i.param.name);
                         });

// A controller that still shows busy at the poll after each erase and each programmed word
// is waited for: the image still lands and verifies.
TEST_P(FlashHoldTest, SlowControllerIsWaitedFor) {
  const HoldCase& k = GetParam();
  StartPart(k.cpuid, k.fam, k.dev, k.size);
  Tweak([](StmFlash& f) {
    f.busy_reads = 2;
    f.program_busy_reads = 1;
  });
  std::vector<uint8_t> img = random_bytes(0x101, 23);
  ASSERT_EQ(ZDmemap_stmflash(ap_, kFlash + 0x4000, 0x101, img.data(), false, true, 4), 0);
  std::vector<uint8_t> now = Flash();
  EXPECT_TRUE(std::equal(img.begin(), img.end(), now.begin() + 0x4000));
  EXPECT_TRUE(probe_->flash(0).locked);
}

// Another thread's command on the same connection waits until the programming run is over:
// nothing falls between the steps of a controller sequence.
TEST_F(FlashTest, OtherThreadsWaitForTheWholeRun) {
  probesim::Config c;
  c.chips.push_back(probesim::stm32_chip(kM4, StmFlash::kF2, 0x413, kF2Size));
  c.round_trip_us = 100;
  Start(std::move(c));
  ConnectAndExplore();
  ap_ = conn_to_sysap(conn_);
  ASSERT_NE(ap_, nullptr);
  std::vector<uint8_t> img = random_bytes(0x800, 22);
  probe_->clear_seen();
  std::atomic<int> other_rc{1};
  std::thread other([&] {
    while (probe_->seen().size() < 20) std::this_thread::sleep_for(std::chrono::microseconds(200));
    uint32_t v = 0;
    other_rc = ZDmemap_read(ap_, 0x20000100, &v);
  });
  int rc = ZDmemap_stmflash(ap_, kFlash, 0x800, img.data(), false, true, 4);
  other.join();
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(other_rc.load(), 0);
  std::vector<probesim::Seen> seen = probe_->seen();
  ASSERT_FALSE(seen.empty());
  const probesim::Seen& last = seen.back();
  ASSERT_EQ(last.code, 0xa003);
  uint32_t addr = 0;
  memcpy(&addr, last.payload.data() + 8, 4);
  EXPECT_EQ(addr, 0x20000100u);
}

TEST_F(FlashTest, WidthSelectsTheProgrammingParallelism) {
  StartPart(kM4, StmFlash::kF2, 0x413, kF2Size);
  std::vector<uint8_t> img = random_bytes(256, 2);
  for (uint32_t w : {1u, 2u, 4u}) {
    ASSERT_EQ(ZDmemap_stmflash(ap_, kFlash, 256, img.data(), false, false, w), 0) << w;
    std::vector<uint8_t> now = Flash();
    EXPECT_TRUE(std::equal(img.begin(), img.end(), now.begin())) << w;
  }
}

}  // namespace
