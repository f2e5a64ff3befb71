// nandview: reports the NAND flash's geometry, vendor, lithography and translation-layer
// figures, and asks the partition-scheme driver to copy its partition table ("format").
#include <err.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hardware/nand/fsd.h"
#include "hardware/nand/nand_state.h"
#include "hardware/nand/page_util.h"
#include "hardware/userclient/user_client.h"
#include "platform/base/cli.h"

constexpr size_t kMaxPageBuffer = 64u << 20;  // a page and its spare, at most

enum {
  VENDOR_MICRON = 0x2c,
  VENDOR_SANDISK = 0x45,
  VENDOR_TOSHIBA = 0x98,
  VENDOR_HYNIX = 0xad,
  VENDOR_SAMSUNG = 0xec
};

namespace {

struct nand_command {
  const char* name;
  int (*handler)(int, char**);
  const char* help;
};

int cmdHelp(int, char**);

std::string pad78(const char* s) {
  std::string t = s;
  if (t.size() < 78) t.append(78 - t.size(), ' ');
  return t + "\n";
}

const std::string kFormatHelp =
    pad78("<partition table type>") +
    pad78("    Writes partition table to pages 0 and 1 of block 0 of all devices.") +
    pad78("    The <partition table type> may be one of: r9m4620x r9m4480x") +
    pad78("      --force               Performs format even if a ZNK signature is") +
    pad78("                            detected.");

const nand_command commands[] = {
    {"help", cmdHelp, nullptr},
    {"format", cmdFormat, kFormatHelp.c_str()},
    {nullptr, nullptr, nullptr},
};

const char* const kUsage[] = {
    "Options:",
    "  --verbose           Be talkative about what the tool is doing.",
    "  --noisy             Be extremely noisy while doing things.",
    "  --quiet             Don't show progress output.",
    "",
    "Multi-bank addressing:",
    "  p<page>             Addresses all banks, starting at bank 0, page <page>.",
    "  b<block>            Addresses all banks, starting at bank 0, block <block>.",
    "    In these modes, page/block counts are per-bank and all operations start",
    "    at bank zero.  <page>/<block> may be decimal or hex preceeded by 0x.",
    "",
    "Single-bank addressing:",
    "  <bank>p<page>       Addresses bank <bank>, starting at page <page>.",
    "  <bank>b<block>      Addresses bank <bank>, starting at block <block>.",
    "    In these modes, page/block counts are for the selected bank only.",
    "    <bank> is decimal, <page>/<block> may be decimal or hex preceeded by 0x.",
    "",
    "Commands:",
};

void print_help() {
  warnx("Low-level NAND flash utility\n");
  for (const char* line : kUsage) fputs(pad78(line).c_str(), stderr);
  for (const nand_command* c = commands; c->name; ++c)
    if (c->help) fprintf(stderr, "  %s %s\n", c->name, c->help);
  fflush(stderr);
  printf("\n");
  fflush(stdout);
}

int cmdHelp(int, char**) {
  print_help();
  exit(1);
}

struct ChipRow {
  uint32_t id;
  uint32_t zero;
  char litho[20];
  char vendor[20];
};

const ChipRow __nandChipIdDescriptionTable[35] = {
    {0x32942945, 0, "24nm", "Sandisk"}, {0x3294e798, 0, "32nm", "Toshiba"},
    {0x3e94d589, 0, "50nm", "Intel"},   {0x82942d45, 0, "24nm", "Sandisk"},
    {0x3295ee98, 0, "32nm", "Toshiba"}, {0xb614d5ec, 0, "51nm", "Samsung"},
    {0xb655d7ec, 0, "51nm", "Samsung"}, {0x3295de45, 0, "43nm", "Sandisk"},
    {0x72d5deec, 0, "35nm", "Samsung"}, {0xc605882c, 0, "34nm", "Micron"},
    {0x9a95dead, 0, "32nm", "Hynix"},   {0x7294d7ec, 0, "35nm", "Samsung"},
    {0x2994d5ec, 0, "42nm", "Samsung"}, {0xb614d5ad, 0, "48nm", "Hynix"},
    {0x3ed5d72c, 0, "50nm", "Micron"},  {0x29d5d7ec, 0, "42nm", "Samsung"},
    {0xba94d598, 0, "56nm", "Toshiba"}, {0x3294d745, 0, "43nm", "Sandisk"},
    {0x3ed5d789, 0, "50nm", "Intel"},   {0x82956d45, 0, "24nm", "Sandisk"},
    {0x3294d798, 0, "43nm", "Toshiba"}, {0x4604682c, 0, "34nm", "Micron"},
    {0x4b04882c, 0, "25nm", "Micron"},  {0x7a94d7ec, 0, "27nm", "Samsung"},
    {0x3e94d789, 0, "34nm", "Intel"},   {0x82944d45, 0, "24nm", "Sandisk"},
    {0x32944845, 0, "32nm", "Sandisk"}, {0x32956845, 0, "32nm", "Sandisk"},
    {0x2594d7ad, 0, "41nm", "Hynix"},   {0xcb05a82c, 0, "25nm", "Micron"},
    {0x3e94d72c, 0, "34nm", "Micron"},  {0xba95d798, 0, "56nm", "Toshiba"},
    {0x7ad5deec, 0, "27nm", "Samsung"}, {0x3295de98, 0, "43nm", "Toshiba"},
    {0x9a94d7ad, 0, "32nm", "Hynix"},
};

struct LithoRow {
  uint32_t key;
  uint32_t byte4;
  char litho[24];
};

const LithoRow ppnLithos[22] = {
    {0xde000045, 0x57, "19nm"}, {0x4a0000ec, 0x11, "21nm"}, {0x520000ec, 0x31, "21nm"},
    {0x520000ec, 0x32, "21nm"}, {0x490000ec, 0x11, "27nm"}, {0x230000ad, 0x21, "20nm"},
    {0x110000ad, 0x01, "32nm"}, {0x220000ad, 0x01, "26nm"}, {0x34000098, 0x19, "19nm"},
    {0x36000098, 0x19, "19nm"}, {0x38000098, 0x19, "19nm"}, {0x3a000098, 0x19, "19nm"},
    {0x3c000098, 0x19, "19nm"}, {0x24000098, 0x15, "19nm"}, {0x26000098, 0x15, "19nm"},
    {0x28000098, 0x15, "19nm"}, {0x2a000098, 0x15, "19nm"}, {0x2c000098, 0x15, "19nm"},
    {0x14000098, 0x10, "24nm"}, {0x16000098, 0x14, "24nm"}, {0x18000098, 0x14, "24nm"},
    {0x1a000098, 0x14, "24nm"},
};
const uint8_t lithoMask[8] = {0xff, 0, 0, 0xff, 0xff, 0, 0, 0};

void print_capacity(uint64_t gb) {
  printf("Capacity:         \t%uGB\n", static_cast<unsigned>(gb));
}

void report_ppn(uint64_t gb) {
  switch (gManufacturerID[0]) {
    case VENDOR_MICRON:
      printf("Vendor:           \tMicron\n");
      break;
    case VENDOR_SANDISK:
      printf("Vendor:           \tSandisk\n");
      break;
    case VENDOR_TOSHIBA:
      printf("Vendor:           \tToshiba\n");
      break;
    case VENDOR_HYNIX:
      printf("Vendor:           \tHynix\n");
      break;
    case VENDOR_SAMSUNG:
      printf("Vendor:           \tSamsung\n");
      break;
    default:
      printf("Unrecognized vendor\n");
      break;
  }
  const uint32_t key = static_cast<uint32_t>(gManufacturerID[0] & lithoMask[0]) |
                       (static_cast<uint32_t>(gManufacturerID[3] & lithoMask[3]) << 24);
  const uint32_t b4 = gManufacturerID[4] & lithoMask[4];
  const LithoRow* found = nullptr;
  for (const LithoRow& r : ppnLithos)
    if (r.key == key && r.byte4 == b4) {
      found = &r;
      break;
    }
  if (found)
    printf("Lithography:      \t%s\n", found->litho);
  else
    printf("Unknown Litho\n");
  print_capacity(gb);
  printf("Firmware Version: \t");
  hexdumpnooffset(reinterpret_cast<const uint8_t*>(gFirmwareVersion), 16);
  if (gPpnVersion >= 0x10500) {
    printf("Die Name:           \t");
    hexdumpnooffset(reinterpret_cast<const uint8_t*>(gMarketingName), 10);
  }
  unsigned long long mid = 0;
  for (int i = 5; i >= 0; --i) mid = (mid << 8) | gManufacturerID[i];
  printf("ManufacturerID:   \t0x%llx\n", mid);
  printf("Num of CEs:       \t%d\n", gNumCEs);
}

void report_raw(uint64_t gb) {
  const ChipRow* found = nullptr;
  for (const ChipRow& r : __nandChipIdDescriptionTable)
    if (r.id == gDevID) {
      found = &r;
      break;
    }
  if (found) {
    printf("Vendor:           \t%s\n", found->vendor);
    printf("Lithography:      \t%s\n", found->litho);
  } else {
    printf("Unknown vendor and lithography\n");
  }
  print_capacity(gb);
  printf("Chip ID:          \t0x%x 0x%x 0x%x 0x%x\n", gDevID & 0xff, (gDevID >> 8) & 0xff,
         (gDevID >> 16) & 0xff, gDevID >> 24);
  printf("Num of CEs:       \t%d\n", gNumCEs);
}

// The translation layer's structure selectors that nandview reads.
constexpr uint32_t kZnkVflNumOfSublks = 0x2001300;    // u16: superblocks
constexpr uint32_t kZnkVflPagesPerSublk = 0x2000f00;  // u16: pages per superblock
constexpr uint32_t kZnkFilLbasPerPage = 0x3001a00;    // u32: logical blocks per page

// The translation-layer connection, open until the process ends.
UcConnect* g_ftl_connection = nullptr;
void close_ftl_connection() {
  uc_close(g_ftl_connection);
  g_ftl_connection = nullptr;
}

void translation_layer_figures() {
  rg_port_t port = 0;
  if (RgMasterPort(0, &port) != 0) errx(1, "RgMasterPort failed");
  YkMutableDictionaryRef m = RgServiceMatching("TavixNANDFTL");
  if (m == nullptr) errx(1, "RgServiceMatching failed for %s", "TavixNANDFTL");
  rg_iterator_t it = 0;
  if (RgServiceGetMatchingServices(port, m, &it) != 0)
    errx(1, "RgServiceGetMatchingServices failed");
  rg_service_t s = RgIteratorNext(it);
  RgObjectRelease(it);
  if (s == Rg_OBJECT_NULL) errx(1, "No %s instance found", "TavixNANDFTL");
  // The registry entry object goes back once the connection holds its own reference.
  UcConnect* c = nullptr;
  if (uc_open(s, 0, &c) != 0) errx(1, "RgServiceOpen failed for class '%s'", "TavixNANDFTL");
  RgObjectRelease(s);
  if (c == nullptr) printf("Can't get ZNK Connection\n");
  g_ftl_connection = c;
  atexit(close_ftl_connection);
  uint16_t sublks = 0, pages = 0;
  uint32_t lbas = 0;
  size_t size = sizeof sublks;
  int rc = uc_call(c, kZnkVflNumOfSublks, nullptr, 0, nullptr, 0, &sublks, &size);
  if (rc == 0)
    printf("%d superblocks\n", sublks);
  else
    printf("Error %x getting ZNK_STRUCT_VFL_NUM_OF_SUBLKS\n", rc);
  size = sizeof pages;
  rc = uc_call(c, kZnkVflPagesPerSublk, nullptr, 0, nullptr, 0, &pages, &size);
  if (rc == 0)
    printf("%d pages/superblock", pages);
  else
    printf("Error %x getting ZNK_STRUCT_VFL_PAGES_PER_SUBLK\n", rc);
  size = sizeof lbas;
  rc = uc_call(c, kZnkFilLbasPerPage, nullptr, 0, nullptr, 0, &lbas, &size);
  if (rc == 0)
    printf(" -> %d vbas/superblock\n", static_cast<int>(lbas * pages));
  else
    printf("\nError %x getting ZNK_STRUCT_FIL_LBAS_PER_PAGE\n", rc);
  fflush(stdout);
  // The connection stays open until the process ends.
}

// The global options (getopt_long sets the option flags); anything else prints the help.
void parse_options(int argc, char** argv) {
  static const struct option global_longopts[] = {
      {"spareFormatOnly", no_argument, &optSuppressHexdump, 1},
      {"addFailedBlocks", no_argument, &optAddFailedBlocks, 1},
      {"verbose", no_argument, &optVerbose, 3},
      {"noisy", no_argument, &optVerbose, 4},
      {"quiet", no_argument, &optVerbose, 0},
      {"softErrors", no_argument, &optSoftErrors, 1},
      {"noBlankCheck", no_argument, &optDoBlankCheck, 0},
      {"force", no_argument, &optForce, 1},
      {"inlineMeta", no_argument, &optInlineMeta, 1},
      {nullptr, 0, nullptr, 0},
  };
  int ch;
  while ((ch = getopt_long(argc, argv, "", global_longopts, nullptr)) != -1)
    if (ch != 0) cmdHelp(0, nullptr);
}

// Connects to the flash controller, reads its geometry and allocates the page buffer.
void open_flash_controller() {
  if (!FSDConnect("RgFlashController")) errx(1, "cannot connect to RgFlashController");
  if (!FSDGetInfo()) errx(1, "cannot get NAND properties");
  const size_t page_len = static_cast<size_t>(gBytesPerPage) + gBytesPerSpare;
  void* buf = nullptr;
  if (page_len > kMaxPageBuffer || posix_memalign(&buf, 4096, page_len ? page_len : 1) != 0)
    errx(1, "can't allocate page buffer");
  gPageBuffer = static_cast<uint8_t*>(buf);
  gSpareBuffer = gPageBuffer + gBytesPerPage;
}

// Runs the named command with the words after it; an unknown name prints the help.
int run_command(const char* word, int argc, char** argv) {
  for (const nand_command* c = commands; c->name; ++c) {
    if (strcmp(c->name, word) != 0) continue;
    const int rc = c->handler(argc, argv);
    if (rc == -1) {
      fprintf(stderr, "\n%s %s\n", c->name, c->help ? c->help : "");
      FSDDisconnect();
      return 1;
    }
    FSDDisconnect();
    return rc;
  }
  warnx("unrecognised command '%s'", word);
  cmdHelp(0, nullptr);
  return 1;  // not reached: the help exits
}

// Without a command: the flash's configuration, then the translation layer's figures.
void report_configuration() {
  printf("NAND Configuration\n");
  if (!FSDGetAdvancedInfo()) errx(1, "cannot get advanced NAND properties");
  const uint64_t bytes =
      static_cast<uint64_t>(gBlocksPerBank) * gBankCount * gPagesPerBlock * gBytesPerPage;
  const uint64_t gb = bytes >> 30;
  if (gPpnDevice)
    report_ppn(gb);
  else
    report_raw(gb);
  printf("PPN Device:       \t%s\n", gPpnDevice ? "Yes" : "No");
  if (gPpnDevice) {
    printf("PPN Version:      \t%d.%d.%d\n", (gPpnVersion >> 16) & 0xff, (gPpnVersion >> 8) & 0xff,
           gPpnVersion & 0xff);
    printf("PPN Toggle:       \t%s\n", gPpnToggle ? "Yes" : "No");
  }
  printf("%d CEs of %d CAUs of %d blocks of %d pages of %d bytes data, %d bytes spare\n",
         gBankCount, gCAUs, gBlocksPerCAU, gPagesPerBlock, gBytesPerPage, gBytesPerSpare);
  fflush(stdout);
  FSDDisconnect();
  translation_layer_figures();
}

}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(
          argc, argv, "nandview",
          [] {
            fputs("usage: nandview [options] <command> [arguments]\n", stderr);
            print_help();
          });
      s_ >= 0)
    return s_;
  if (getuid() != 0) errx(1, "must be run as root (uid = %d)", static_cast<int>(getuid()));
  parse_options(argc, argv);
  open_flash_controller();
  if (optind < argc) return run_command(argv[optind], argc - optind - 1, argv + optind + 1);
  report_configuration();
  return 0;
}
