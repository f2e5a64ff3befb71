// Flash programming through the probe: the plug-in contract of the flash-programmer bundles
// and the loader that finds them, the default preparation of a Cortex-M target (halted at
// its reset vector) and its recovery, and the STM32 flash dispatch with its controller
// families.
//
// A plug-in bundle ("<name>.plugin" in kSwdFlashPluginDir, a device path) carries the probe
// library and one flasher class; it exports createPlugin, which returns a new flasher. Its
// information list holds "SOCS_Supported" (array of SoC names), "AOD_Type" (vendor number:
// 0 ADI, 1 STM, 2 NXP) and "Preflash_Type" (number).
//
// Every operation returns 0 or a negative library error code. The STM32 family settings are
// process-wide: one flash operation at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "platform/bundle/bundle.h"
#include "probe/core/chain.h"
#include "probe/core/conn.h"

#define SWDFLASH_EXPORT __attribute__((visibility("default")))

constexpr const char kSwdFlashPluginDir[] = "/usr/local/share/zandor/swdflashplugins/";
constexpr const char kSwdFlashDefaultKey[] = "SWDFLASH_DEFAULT_PLUGIN";

class SWDFlashPlugin_t {
 public:
  virtual ~SWDFlashPlugin_t() = default;
  virtual int writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) = 0;
  virtual int eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) = 0;
  virtual int readflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* buf);
  virtual int preflash(ZDconn_t* conn);
  virtual int postflash(ZDconn_t* conn);

  // The flasher of the first bundle whose "SOCS_Supported" names soc (any letter case).
  static SWDFlashPlugin_t* loadSWDFlashPlugin(const char* soc);
  // The flasher of the first bundle with this "AOD_Type" and "Preflash_Type" (-1: any).
  static SWDFlashPlugin_t* loadSWDFlashPluginByAOD(int aod, int preflashType);
  static void printAllSuportedSocs();
};

typedef SWDFlashPlugin_t* (*swdflash_create_fn)(void);
// Every bundle defines it: a new object of its flasher class.
extern "C" SWDFLASH_EXPORT SWDFlashPlugin_t* createPlugin(void);

// The bundles of type "plugin" in the plug-in directory (the caller closes them).
std::vector<orv_bundle_t*> getPluginBundles();
// Offers each bundle to block until one answers true.
void pluginCommon(const std::function<bool(orv_bundle_t*)>& block);

// Default preparation and recovery.
ZDap_t* conn_to_sysap(ZDconn_t* conn);
int quiesce(ZDconn_t* conn);
int revive(ZDap_t* ap, bool noReset);
// Asserts the reset line, sets relay (when named) to relay_value, waits 50 ms and releases the
// reset; a failed assert or release is logged under key and returned.
int reset_pulse(ZDconn_t* conn, ZDchip_t* chip, const char* key, const char* relay = nullptr,
                int relay_value = 0);
// Polls CPU0 a few times, 50 ms apart, until it reports the reset vector catch, logging each
// other state under key with state_fmt; ZANDOR_ERR_CPUNOTHALTED when it never does.
int await_vector_catch(ZDconn_t* conn, const char* key, const char* state_fmt);
// Explores the chain with flags, quiesces the target and awaits the vector catch.
int explore_to_vector_catch(ZDconn_t* conn, uint32_t flags, const char* key, const char* state_fmt);

// The flasher of the STM32 bundle.
class STM32SWDFlasher_t : public SWDFlashPlugin_t {
 public:
  ~STM32SWDFlasher_t() override = default;
  int writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) override;
  int eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) override;
  int readflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* buf) override;
  int preflash(ZDconn_t* conn) override;
};

// The flasher of the STM32L15xC bundle: the STM32 operations with the default preparation
// (the reset line held while the chain is explored).
class STM32L15xCSWDFlasher_t : public SWDFlashPlugin_t {
 public:
  ~STM32L15xCSWDFlasher_t() override = default;
  int writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) override;
  int eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) override;
  int readflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* buf) override;
};

extern "C" {
SWDFLASH_EXPORT int ZDmemap_stmflash(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data,
                                     bool eraseAll, bool quiet, uint32_t width);
SWDFLASH_EXPORT int ZDmemap_stmerase(ZDap_t* ap, uint64_t addr, uint32_t len, bool all, bool quiet);
}

// Sector-organised controller of the F2/F4/F7 parts.
struct STM32Fxxx {
  static uint64_t FLASH_BASE;
  static bool OK_TO_DO_BLOCK_XFER;
  static int getSectorNumber(uint64_t addr);
  static uint32_t getSectorSize(uint64_t addr);
  static int wait_for_flash_idle(ZDap_t* ap);
  static int unlock(ZDap_t* ap);
  static int lock(ZDap_t* ap);
  static int massErase(ZDap_t* ap);
  static int sectorErase(ZDap_t* ap, int sector);
  static int program(ZDap_t* ap, const void* data, unsigned long len, uint64_t addr,
                     uint32_t width);
  static int eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet);
  static int reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data, bool eraseAll,
                     bool quiet, uint32_t width);
  static void dump_flash_reg(ZDap_t* ap, const char* name, uint64_t addr);
  static void dump_flash_regs(ZDap_t* ap);
};

// Page-organised controller of the F0/F1 parts.
class STMFlash {
 public:
  STMFlash(ZDap_t* ap, uint64_t base);
  virtual ~STMFlash() = default;
  virtual int wait_for_flash_idle() = 0;
  virtual int unlock_flash() = 0;
  virtual int lock_flash() = 0;
  virtual int program(const void* data, unsigned long len, uint64_t addr, uint32_t width) = 0;
  virtual int reflash(uint64_t addr, unsigned long len, const void* data, bool eraseAll, bool quiet,
                      uint32_t width) = 0;
  virtual int eraseflash(uint64_t addr, unsigned long len, bool all, bool quiet) = 0;

 protected:
  const char* log_name_ = "STMFlash";
  uint32_t key1_ = 0x45670123, key2_ = 0xCDEF89AB;
  uint64_t base_;
  uint64_t acr_, keyr_, optkeyr_, sr_, cr_, ar_, obr_, wrpr_;
  uint64_t flash_start_ = 0x08000000;
  ZDap_t* ap_;
};

class STMFlashF0x : public STMFlash {
 public:
  STMFlashF0x(ZDap_t* ap, uint64_t base, uint32_t devId);
  ~STMFlashF0x() override = default;
  // True for the DEV_IDs this class knows.
  static bool known(uint32_t devId);
  int wait_for_flash_idle() override;
  int unlock_flash() override;
  int lock_flash() override;
  int program(const void* data, unsigned long len, uint64_t addr, uint32_t width) override;
  int reflash(uint64_t addr, unsigned long len, const void* data, bool eraseAll, bool quiet,
              uint32_t width) override;
  int eraseflash(uint64_t addr, unsigned long len, bool all, bool quiet) override;
  virtual int mass_erase();
  virtual int page_erase(int page);
  virtual int get_page_number(uint64_t addr);
  virtual uint64_t get_address_within_page(int page);
  virtual int check_end_of_operation(const char* what);
  uint32_t page_size() const { return page_size_; }

 private:
  uint32_t page_size_ = 0, page_count_ = 0;
  uint32_t pg_ = 0x1, per_ = 0x2, mer_ = 0x4, strt_ = 0x40, lock_ = 0x80;
  uint32_t bsy_ = 0x1, pgerr_ = 0x4, wrprterr_ = 0x10, eop_ = 0x20;
};

// Seconds of the device clock (whole seconds, as the controller waits count them).
int64_t swdflash_now_s();

// Controllers of the L0/L1 parts (PECR, two key pairs, half-page programming; erased is 0).
struct STM32Lxxx {
  static uint64_t FLASH_BASE;
  static uint32_t STM32_PAGE_SIZE;
  static bool OK_TO_DO_BLOCK_XFER;
  static int config_write_protection(ZDap_t* ap, bool enable);
  static int wait_for_flash_idle(ZDap_t* ap);
  static int open_flash(ZDap_t* ap);
  static int close_flash(ZDap_t* ap);
  static void dump_flash_reg(ZDap_t* ap, const char* name, uint64_t addr);
  static void dump_flash_regs(ZDap_t* ap);
  static int program_region(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data,
                            bool quiet);
  static int erase_page(ZDap_t* ap, uint64_t addr);
  static int erase_all(ZDap_t* ap);
  static int eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet);
  static int reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data, bool eraseAll,
                     bool quiet);
};

// Controller of the L4 parts (two banks of 2 KiB pages, double-word programming).
struct STM32L4xx {
  static uint64_t FLASH_BASE;
  static uint32_t STM32_PAGE_SIZE;
  static uint64_t FLASH_BANK_2_ADDRESS;
  static uint64_t FLASH_ADDRESS_MAXIMUM;
  static int config_write_protection(ZDap_t* ap, bool enable);
  static int wait_for_flash_idle(ZDap_t* ap);
  static int check_for_flash_error(ZDap_t* ap);
  static int clear_flash_errors(ZDap_t* ap);
  static int open_flash(ZDap_t* ap);
  static int close_flash(ZDap_t* ap);
  static void dump_flash_reg(ZDap_t* ap, const char* name, uint64_t addr);
  static void dump_flash_regs(ZDap_t* ap);
  static int program_region(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data,
                            bool quiet);
  static int erase_page(ZDap_t* ap, uint64_t addr);
  static int erase_all(ZDap_t* ap);
  static int eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet);
  static int reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data, bool eraseAll,
                     bool quiet);
};

// The flasher of the ADI bundle and its controller's exported entry points.
class ADISWDFlasher_t : public SWDFlashPlugin_t {
 public:
  ~ADISWDFlasher_t() override = default;
  int writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) override;
  int eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) override;
  int preflash(ZDconn_t* conn) override;
  int postflash(ZDconn_t* conn) override;
};

extern "C" {
SWDFLASH_EXPORT int ZDmemap_adiflash(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data,
                                     bool eraseAll, bool quiet);
SWDFLASH_EXPORT int ZDmemap_adierase(ZDap_t* ap, uint64_t addr, uint32_t len, bool all, bool quiet);
}

namespace ad {
int get_chip_id(ZDap_t* ap, uint32_t* id);
int config_write_protection(ZDap_t* ap, bool enable);
int issue_cmd(ZDap_t* ap, uint32_t cmd);
int wait_for_cmd_idle(ZDap_t* ap);
int wait_for_cmd_end(ZDap_t* ap);
int wait_for_cmd_aborted(ZDap_t* ap);
int config_write_enable(ZDap_t* ap, bool on);
int enter_user_key(ZDap_t* ap);
int is_cmd_successful(ZDap_t* ap);
void dump_flash_reg(ZDap_t* ap, const char* name, uint64_t addr);
namespace chip7166 {
void dump_flash_regs(ZDap_t* ap);
}
namespace chip81005 {
void dump_flash_regs(ZDap_t* ap);
}
int program_region(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data);
int erase_page(ZDap_t* ap, uint64_t addr);
int erase_all(ZDap_t* ap);
int abort_cmd(ZDap_t* ap);
int check_signature(ZDap_t* ap, uint64_t first, uint64_t last, uint32_t* signature);
int eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet);
int reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data, bool eraseAll,
            bool quiet);
}  // namespace ad

// The flasher of the NXP LPC bundle: the part's boot ROM does the programming.
class NXPSWDFlasher_t : public SWDFlashPlugin_t {
 public:
  ~NXPSWDFlasher_t() override = default;
  int writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) override;
  int eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) override;
  int preflash(ZDconn_t* conn) override;
};

extern "C" {
SWDFLASH_EXPORT int ZDmemap_nxpflash(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data,
                                     uint32_t ignored, bool quiet);
SWDFLASH_EXPORT int ZDmemap_nxpflashInternal(ZDap_t* ap, uint64_t addr, uint32_t len,
                                             const void* data, uint32_t ignored, bool quiet,
                                             bool verify, bool fixChecksum);
SWDFLASH_EXPORT int ZDmemap_nxperase(ZDap_t* ap, uint64_t addr, uint32_t len);
}

struct nxp {
  static uint32_t bufferSize;
  static uint64_t codeAddr;
  static uint64_t cmdAddr;
  static uint64_t stackAddr;
  static uint32_t has32kSects;
  static uint32_t start32kSects;
  static int iapcall(ZDap_t* ap, const uint32_t* cmd, int words, uint32_t* status);
  static int sectcmd(ZDap_t* ap, uint32_t cmd, uint32_t first, uint32_t last, uint32_t* status);
  static int prepare(ZDap_t* ap, uint32_t first, uint32_t last);
  static int eraseSector(ZDap_t* ap, uint32_t first, uint32_t last);
  static int erase(ZDap_t* ap, uint64_t addr, unsigned long len);
  static int program(ZDap_t* ap, uint64_t flashAddr, uint64_t ramAddr, uint32_t* status);
  static int readID(ZDap_t* ap, uint32_t* id);
  static const char* idPart(ZDap_t* ap);
  static uint32_t sector(uint64_t addr);
  static int nxpflash(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data, bool quiet,
                      bool verify, bool fixChecksum);
};
