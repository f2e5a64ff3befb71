#include "hardware/nand/page_util.h"

#include <ctype.h>
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "hardware/nand/nand_state.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/plist/yk_ref.h"

uint32_t gProgressCompletion = 0;
uint32_t gProgressCurrent = 0xffffffff;

namespace {

// Whole-text match of one scan format with two or one unsigned fields.
bool scan2(const char* text, const char* fmt, uint32_t* a, uint32_t* b) {
  unsigned x = 0, y = 0;
  int end = -1;
  std::string f = std::string(fmt) + "%n";
  if (sscanf(text, f.c_str(), &x, &y, &end) == 2 && end >= 0 && text[end] == 0) {
    *a = x;
    *b = y;
    return true;
  }
  return false;
}

bool scan1(const char* text, const char* fmt, uint32_t* a) {
  unsigned x = 0;
  int end = -1;
  std::string f = std::string(fmt) + "%n";
  if (sscanf(text, f.c_str(), &x, &end) == 1 && end >= 0 && text[end] == 0) {
    *a = x;
    return true;
  }
  return false;
}

char printable(uint8_t c) { return isprint(c) ? static_cast<char>(c) : '.'; }

}  // namespace

int parse_page_address(const char* text, uint32_t* bank, uint32_t* page, uint8_t* all_banks) {
  if (optVerbose >= 4) fprintf(stderr, "parsing '%s'\n", text);
  uint32_t b = 0, v = 0;
  bool ok = false, block = false, all = false;
  if (scan2(text, "%up0x%x", &b, &v) || scan2(text, "%up%u", &b, &v)) {
    ok = true;
  } else if (scan2(text, "%ub0x%x", &b, &v) || scan2(text, "%ub%u", &b, &v)) {
    ok = block = true;
  } else if (scan1(text, "p0x%x", &v) || scan1(text, "p%u", &v)) {
    ok = all = true;
    b = 0;
  } else if (scan1(text, "b0x%x", &v) || scan1(text, "b%u", &v)) {
    ok = all = block = true;
    b = 0;
  }
  if (!ok) {
    warnx("bad page address '%s' (%s)", text, "invalid format");
    return 0;
  }
  const uint64_t p = block ? static_cast<uint64_t>(v) * gPagesPerBlock : v;
  const uint64_t pages_per_bank = static_cast<uint64_t>(gPagesPerBlock) * gBlocksPerBank;
  // A page equal to the pages of a bank is past its end.
  if (b >= gBankCount || p >= pages_per_bank) {
    warnx("bad page address '%s' (%s)", text, "out of range");
    return 0;
  }
  *bank = b;
  *page = static_cast<uint32_t>(p);
  *all_banks = all ? 1 : 0;
  return 1;
}

void hexdump(const uint8_t* buffer, int length) {
  for (int off = 0; off < length; off += 16) {
    printf("0x%08x ", off);
    for (int i = 0; i < 16; ++i)
      if (off + i < length)
        printf(" %02x", buffer[off + i]);
      else
        printf("   ");
    printf("  ");
    for (int i = 0; i < 16; ++i) putchar(off + i < length ? printable(buffer[off + i]) : ' ');
    printf("\n");
  }
}

void hexdumpnooffset(const uint8_t* buffer, int length) {
  for (int off = 0; off < length; off += 16) {
    for (int i = 0; i < 16; ++i) putchar(off + i < length ? printable(buffer[off + i]) : ' ');
    printf("  (");
    for (int i = 0; i < 16; ++i) {
      if (i) printf(" ");
      if (off + i < length)
        printf("%02x", buffer[off + i]);
      else
        printf("  ");
    }
    printf(")\n");
  }
}

void hexdump_page(const char* title, const uint8_t* data, int data_length, const uint8_t* spare,
                  int spare_length) {
  printf("%s\n", title);
  if (optSuppressHexdump || data_length < 1) return;
  const uint8_t* last = nullptr;
  bool collapsed = false;
  for (int off = 0; off < data_length; off += 16) {
    const bool full = data_length - off >= 16;
    if (last && off >= spare_length && full && memcmp(data + off, last, 16) == 0) {
      if (!collapsed) printf(" ...\n");
      collapsed = true;
      continue;
    }
    collapsed = false;
    printf("%04x ", off);
    for (int i = 0; i < 16; ++i)
      if (off + i < data_length)
        printf(" %02x", data[off + i]);
      else
        printf("   ");
    if (spare) {
      printf("    ");
      for (int i = 0; i < 16; ++i)
        if (off + i < spare_length)
          printf(" %02x", spare[off + i]);
        else
          printf("   ");
    }
    printf("\n");
    last = full ? data + off : nullptr;
  }
}

size_t fill_buffer(uint8_t* buffer, size_t length, const uint8_t* pattern, size_t pattern_length) {
  if (pattern_length == 0) return length;
  for (size_t off = 0; off < length; off += pattern_length) {
    const size_t n = length - off < pattern_length ? length - off : pattern_length;
    memcpy(buffer + off, pattern, n);
  }
  return length;
}

int compare_buffer(const uint8_t* buffer, size_t length, const uint8_t* pattern,
                   size_t pattern_length) {
  if (pattern_length == 0) return 0;
  for (size_t off = 0; off < length; off += pattern_length) {
    const size_t n = length - off < pattern_length ? length - off : pattern_length;
    if (memcmp(buffer + off, pattern, n) != 0) return 1;
  }
  return 0;
}

void progress_init(uint32_t total) {
  gProgressCompletion = total;
  gProgressCurrent = 0xffffffff;
}

void progress_update(uint32_t current) {
  if (optVerbose == 2) {
    const uint32_t pos =
        gProgressCompletion == 0
            ? 0
            : static_cast<uint32_t>(static_cast<uint64_t>(current) * 500 /
                                    (static_cast<uint64_t>(gProgressCompletion) * 10));
    if (pos == gProgressCurrent) return;
    gProgressCurrent = pos;
    const uint32_t stars = pos > 50 ? 50 : pos;
    std::string line = " |" + std::string(stars, '*') + std::string(50 - stars, '.');
    char tail[64];
    snprintf(tail, sizeof tail, "| %u/%u%c", current, gProgressCompletion,
             current == gProgressCompletion ? '\n' : '\r');
    line += tail;
    fputs(line.c_str(), stdout);
    fflush(stdout);
  } else if (optVerbose >= 3) {
    fprintf(stderr, "progress: %u/%u\n", current, gProgressCompletion);
  }
}

int foreach_block(int (*callback)(uint32_t, uint32_t)) {
  progress_init(gBankCount * gBlocksPerBank);
  for (uint32_t bank = 0; bank < gBankCount; ++bank)
    for (uint32_t block = 0; block < gBlocksPerBank; ++block) {
      progress_update(bank * gBlocksPerBank + block + 1);
      if (callback(bank, block) == 0) return -1;
    }
  return 0;
}

int foreach_page(int (*callback)(uint32_t, uint32_t)) {
  progress_init(gBankCount * gBlocksPerBank);
  for (uint32_t bank = 0; bank < gBankCount; ++bank)
    for (uint32_t block = 0; block < gBlocksPerBank; ++block) {
      progress_update(bank * gBlocksPerBank + block + 1);
      for (uint32_t page = 0; page < gPagesPerBlock; ++page)
        if (callback(bank, block * gPagesPerBlock + page) != 0) return -1;
    }
  return 0;
}

int block_is_bad(uint32_t, uint32_t) { return 0; }
int page_is_bad(uint32_t, uint32_t) { return 0; }

rg_service_t wait_for_rg_service_matching_dict(YkDictionaryRef matching, uint32_t seconds) {
  rg_port_t port = 0;
  RgMasterPort(0, &port);
  uint64_t waited = 0;
  while (true) {
    YkRetain(matching);
    rg_service_t s = RgServiceGetMatchingService(port, matching);
    if (s != Rg_OBJECT_NULL) {
      YkRelease(matching);
      return s;
    }
    if (optVerbose >= 3) {
      YkStringRef d = YkCopyDescription(matching);
      fprintf(stderr, "waiting for matching Drevan service: %s\n\n", orv::yk::utf8(d).c_str());
      YkRelease(d);
    }
    const uint64_t left = seconds - waited;
    const uint64_t step = left < 3 ? left : 3;
    orv_sleep_s(static_cast<double>(step));
    waited += step;
    if (waited >= seconds) break;
  }
  YkRelease(matching);
  return Rg_OBJECT_NULL;
}

rg_service_t wait_for_rg_service_matching_class_with_timeout(const char* class_name,
                                                             uint32_t seconds) {
  YkMutableDictionaryRef m = RgServiceMatching(class_name);
  if (m == nullptr) {
    if (optVerbose >= 3)
      fprintf(stderr, "unable to create matching dictionary for class '%s'\n\n", class_name);
    return Rg_OBJECT_NULL;
  }
  return wait_for_rg_service_matching_dict(m, seconds);
}

rg_service_t wait_for_rg_service_matching_class(const char* class_name) {
  return wait_for_rg_service_matching_class_with_timeout(class_name, 0xffffffff);
}

rg_service_t wait_for_rg_service_matching_name(const char* name) {
  YkMutableDictionaryRef m = RgServiceNameMatching(name);
  if (m == nullptr) {
    if (optVerbose >= 3)
      fprintf(stderr, "unable to create matching dictionary for service '%s'\n\n", name);
    return Rg_OBJECT_NULL;
  }
  return wait_for_rg_service_matching_dict(m, 0xffffffff);
}

int wait_for_storage_device() {
  rg_service_t ftl = wait_for_rg_service_matching_class_with_timeout("TavixNANDFTL", 10);
  if (ftl == Rg_OBJECT_NULL) errx(1, "unable to find TavixNANDFTL\n");
  struct stat st;
  while (stat(orv::path("/dev/disk0").c_str(), &st) != 0) {
    if (errno != ENOENT) errx(1, "stat error while waiting for device: %s\n", strerror(errno));
    YkTypeRef status = RgRegistryEntryCreateYkProperty(ftl, YKSTR("device-status"), nullptr, 0);
    if (status == nullptr || YkGetTypeID(status) != YkStringGetTypeID())
      errx(1, "unable to get NAND status, giving up\n");
    const std::string text = orv::yk::utf8(status);
    if (optVerbose >= 3) fprintf(stderr, "nand status = %s\n\n", text.c_str());
    if (text == "failed") errx(1, "NAND status indicates failure\n");
    YkRelease(status);
    orv_sleep_s(3);
  }
  RgObjectRelease(ftl);
  return 1;
}

int isAscii(const uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    const int8_t c = static_cast<int8_t>(bytes[i]);
    if (c < 32 || c == 127) return 0;
  }
  return 1;
}

int page_is_blank(uint32_t a, uint32_t b, uint32_t c) {
  const int zeros = __builtin_popcount(~a) + __builtin_popcount(~b) + __builtin_popcount(~c);
  return zeros < 3 ? 1 : 0;
}
