// osseltool's commands: firmware load and preflight, liveness, mailbox log, ROM, ART,
// nonces, objects, pairing, xART, console, random dump, boot check, measurements and the
// testing commands, over the co-processor manager's user client.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "hardware/coprocessor/ossel_art.h"
#include "hardware/coprocessor/ossel_preflight.h"
#include "hardware/coprocessor/ossel_x509.h"
#include "hardware/coprocessor/osseltool.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

namespace orv::osseltool {

const char* g_prog = "TavixOsselUtil";
char g_art_value[kArtValueSize];

uint32_t four_cc(const char* s) {
  uint32_t c = 0;
  size_t n = std::strlen(s);
  for (size_t i = 0; i < 4; ++i) c = (c << 8) | static_cast<uint8_t>(i < n ? s[i] : ' ');
  return c;
}

void copy_arg(char* dst, size_t cap, const char* src) {
  std::snprintf(dst, cap, "%s", src ? src : "");
}

int hex_to_bytes(const char* hex, uint8_t* out, size_t cap) {
  size_t len = std::strlen(hex);
  if (len % 2) return -1;
  if (len / 2 > cap) return -2;
  int n = 0;
  for (size_t i = 0; i < len; i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      break;
    char pair[3] = {hex[i], hex[i + 1], 0};
    out[n++] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
  }
  return n;
}

const char* skip_0x(const char* s) {
  return (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? s + 2 : s;
}

}  // namespace orv::osseltool

namespace {

using namespace orv::osseltool;

namespace yk = orv::yk;

constexpr size_t kFileBufferSize = 10485760;
constexpr size_t kStdinStart = 1048576;
constexpr int kWaitSeconds = 60;
// Empty random-number replies in a row after which the dump gives up.
constexpr int kMaxEmptyRngReplies = 16;

constexpr size_t kTestDataMax = 1048576;

struct Connection {
  rg_connect_t connect = nullptr;
  bool connected = false;
  int has_art = -1;  // -1 not asked, 0 absent, 1 present
  RgNotificationPortRef port = nullptr;
  rg_iterator_t iterator = Rg_OBJECT_NULL;
} g_conn;

std::string cc_text(uint64_t code) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((code >> sh) & 0xFF));
  return s;
}

// ---------------------------------------------------------------- user-client calls

rg_return_t call(uint32_t selector, const std::vector<uint64_t>& in, const void* in_struct,
                 size_t in_size, uint64_t* out, uint32_t* out_count, void* out_struct,
                 size_t* out_size) {
  return RgConnectCallMethod(g_conn.connect, selector, in.data(), static_cast<uint32_t>(in.size()),
                             in_struct, in_size, out, out_count, out_struct, out_size);
}

rg_return_t call_plain(uint32_t selector) {
  return call(selector, {}, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

extern "C" void on_sigint(int) {
  // The iterator belongs to the process; the exit releases it.
  _exit(255);
}

void matched(void*, rg_iterator_t it) {
  while (rg_object_t service = RgIteratorNext(it)) {
    if (!g_conn.connected &&
        RgServiceOpen(service, RgTaskSelf(), 0, &g_conn.connect) == kRgReturnSuccess)
      g_conn.connected = true;
    RgObjectRelease(service);
  }
}

int connect_ossel_manager(bool wait) {
  if (g_conn.connected) return 0;
  rg_port_t master = 0;
  rg_return_t r = RgMasterPort(0, &master);
  if (r != kRgReturnSuccess) {
    std::fprintf(stderr, "%s: could not get master port\n", g_prog);
    return r;
  }
  YkMutableDictionaryRef matching = RgServiceMatching("TavixOsselManager");
  if (!matching) {
    std::fprintf(stderr, "%s: could not make matching dictionary for '%s'\n", g_prog,
                 "TavixOsselManager");
    return ORV_ENOATTR;
  }
  if (signal(SIGINT, on_sigint) == SIG_ERR)
    std::fprintf(stderr,
                 "%s: Could not register SIGINT handler. We may leak an Drevan iterator if "
                 "interrupted\n",
                 g_prog);
  g_conn.port = RgNotificationPortCreate(master);
  r = g_conn.port ? RgServiceAddMatchingNotification(g_conn.port, kRgFirstMatchNotification,
                                                     matching, matched, nullptr, &g_conn.iterator)
                  : kRgReturnNoMemory;
  if (r != kRgReturnSuccess) {
    std::fprintf(stderr, "%s: could not add async match notification\n", g_prog);
    return r;
  }
  matched(nullptr, g_conn.iterator);
  if (!g_conn.connected && wait) {
    std::fprintf(stderr, "%s: Waiting %d seconds for TavixOsselManager...\n", g_prog, kWaitSeconds);
    RgNotificationPortRun(g_conn.port, kWaitSeconds);
  }
  int status = 0;
  if (!g_conn.connected) {
    std::fprintf(stderr, "%s: Timeout trying to connect to the Ossel\n", g_prog);
    status = 60;
  } else {
    rg_registry_entry_t e = RgRegistryEntryFromPath(master, "RgDeviceTree:/arm-io/ossel");
    if (!e) {
      std::fprintf(stderr, "%s: find arm-io/ossel failed\n", g_prog);
      std::fprintf(stderr, "%s: ART query failed\n", g_prog);
      status = 2;
    } else {
      YkTypeRef v = RgRegistryEntryCreateYkProperty(e, YKSTR("has-art"), nullptr, 0);
      g_conn.has_art = v ? 1 : 0;
      YkRelease(v);
      RgObjectRelease(e);
    }
  }
  RgObjectRelease(g_conn.iterator);
  g_conn.iterator = Rg_OBJECT_NULL;
  return status;
}

// ---------------------------------------------------------------- firmware

int read_firmware_file(uint8_t* buffer, const char* path, size_t* length) {
  *length = 0;
  int fd = orv_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: can't open '%s'\n", g_prog, path);
    return kStatusFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    std::fprintf(stderr, "%s: can't stat '%s'\n", g_prog, path);
    close(fd);
    return kStatusFailed;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kFileBufferSize) {
    std::fprintf(stderr, "%s: '%s' has absurd size\n", g_prog, path);
    close(fd);
    return ORV_ENOMEM;
  }
  size_t want = static_cast<size_t>(st.st_size), got = 0;
  while (got < want) {
    ssize_t n = read(fd, buffer + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != want) {
    std::fprintf(stderr, "%s: can't read '%s'\n", g_prog, path);
    return kStatusFailed;
  }
  *length = want;
  return 0;
}

// Standard input: 1 MiB doubling while exactly full; past 10 MiB of buffer, any further
// byte is too large (8 MiB is the most standard input can supply).
bool read_stdin_firmware(std::vector<uint8_t>* buf, size_t* length) {
  *length = 0;
  buf->assign(kStdinStart, 0);
  size_t used = 0;
  for (;;) {
    if (used == buf->size()) {
      if (buf->size() * 2 > kFileBufferSize) {
        // A doubled buffer would pass the limit: any further byte is too many.
        uint8_t extra;
        ssize_t n;
        do n = read(0, &extra, 1);
        while (n < 0 && errno == EINTR);
        if (n == 0) break;
        std::fprintf(stderr, "%s: %s\n", g_prog,
                     n < 0 ? "error reading firmware from stdin" : "stdin firmware too large");
        std::fprintf(stderr, "%s: firmware failed to load\n", g_prog);
        return false;
      }
      try {
        buf->resize(buf->size() * 2);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory reading firmware from stdin\n", g_prog);
        std::fprintf(stderr, "%s: firmware failed to load\n", g_prog);
        return false;
      }
    }
    ssize_t n = read(0, buf->data() + used, buf->size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "%s: error reading firmware from stdin\n", g_prog);
      std::fprintf(stderr, "%s: firmware failed to load\n", g_prog);
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  *length = used;
  return true;
}

bool fetch_art(std::vector<uint8_t>* art, rg_return_t* result) {
  art->assign(2048, 0);
  size_t n = art->size();
  *result = call(13, {}, nullptr, 0, nullptr, nullptr, art->data(), &n);
  if (*result != kRgReturnSuccess) return false;
  art->resize(n);
  return true;
}

bool preflight_against_current_art(const uint8_t* fw, size_t length, int flags) {
  std::vector<uint8_t> art;
  rg_return_t r;
  if (!fetch_art(&art, &r)) {
    std::fprintf(stderr, "%s: Get ART command error: 0x%x\n", g_prog, static_cast<unsigned>(r));
    return false;
  }
  return preflight_check(fw, length, art.data(), art.data() + art.size(), flags);
}

bool load_ossel_firmware(const char* path, int selector, bool preflight) {
  std::vector<uint8_t> buf;
  size_t length = 0;
  if (path) {
    if (std::strcmp(path, "-") == 0) {
      if (!read_stdin_firmware(&buf, &length)) length = 0;
    } else {
      try {
        buf.assign(kFileBufferSize, 0);
      } catch (...) {
        std::fprintf(stderr, "%s: can't allocate memory for '%s'\n", g_prog, path);
        return false;
      }
      if (read_firmware_file(buf.data(), path, &length) != 0) length = 0;
    }
    if (length == 0) {
      std::fprintf(stderr, "%s: rejecting zero-byte firmware\n", g_prog);
      return false;
    }
  }
  if (preflight) {
    if (selector < 6 || selector > 9) {
      std::fprintf(stderr, "%s: unknown load_type: %d\n", g_prog, selector);
      return false;
    }
    if (g_conn.has_art != 1) {
      std::printf("osseltool: platform does not support ART, no preflight\n");
    } else if (selector == 7 || selector == 9) {
      std::printf("osseltool: no preflight checks when booting without ART\n");
    } else {
      bool ok = preflight_against_current_art(
          buf.data(), length, selector == 6 ? OSSEL_PREFLIGHT_LOAD : OSSEL_PREFLIGHT_RESTORE);
      if (!ok) {
        std::printf("osseltool: preflight failed (%s ART)\n", "with");
        return false;
      }
      std::printf("osseltool: Ossel preflight OK (%s ART)\n", "with");
    }
  }
  rg_return_t r = call(static_cast<uint32_t>(selector), {}, length ? buf.data() : nullptr, length,
                       nullptr, nullptr, nullptr, nullptr);
  if (r != kRgReturnSuccess) {
    std::printf("osseltool: load fw returned 0x%x\n", static_cast<unsigned>(r));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- commands

void print_mailbox_message(uint64_t m) {
  std::printf("ept %x, tag %x, opcode %x, param %x, data %x\n", static_cast<unsigned>(m & 0xFF),
              static_cast<unsigned>(m >> 8 & 0xFF), static_cast<unsigned>(m >> 16 & 0xFF),
              static_cast<unsigned>(m >> 24 & 0xFF), static_cast<unsigned>(m >> 32));
}

bool print_mailbox_log(bool raw) {
  std::vector<uint8_t> reply(4096);
  size_t n = reply.size();
  rg_return_t r = call(10, {}, nullptr, 0, nullptr, nullptr, reply.data(), &n);
  if (r != kRgReturnSuccess) {
    std::fprintf(stderr, "%s: getLog returned error 0x%x\n", g_prog, static_cast<unsigned>(r));
    return false;
  }
  uint32_t count = 0;
  if (n >= 4) std::memcpy(&count, reply.data(), 4);
  std::printf("Kernel message log has %ld entries\n", static_cast<long>(count / 2));
  size_t entries = (static_cast<size_t>(count) + 1) / 2;
  // Only the entries inside the reply are printed (at most 255).
  size_t inside = n >= 8 ? (n - 8) / 16 : 0;
  if (entries > inside) entries = inside;
  if (entries > 255) entries = 255;
  int skipped = 0;
  for (size_t i = 0; i < entries; ++i) {
    uint64_t stamp, msg;
    const uint8_t* e = reply.data() + 8 + 16 * i;
    std::memcpy(&stamp, e, 8);
    std::memcpy(&msg, e + 8, 8);
    if (stamp == 0) {
      ++skipped;
      continue;
    }
    if (skipped) std::printf("<skipped %d empty entries>\n", skipped), skipped = 0;
    if (raw) {
      std::printf("0x%016llx:\t0x%016llx\t0x%016llx\n", static_cast<unsigned long long>(8 + 16 * i),
                  static_cast<unsigned long long>(stamp), static_cast<unsigned long long>(msg));
      continue;
    }
    std::printf("%10lld: ", static_cast<long long>(stamp & ~3ULL));
    std::printf("0x%.16llx ", static_cast<unsigned long long>(msg));
    std::printf("%s ", (stamp & 2) ? "TX" : "RX");
    if (!(stamp & 1)) {
      std::printf("message ");
      print_mailbox_message(msg);
    } else if (msg >> 63) {
      std::printf("timeout with note 0x%x\n", static_cast<unsigned>(msg & 0xFFFFFFFF));
    } else {
      std::printf("interrupt\n");
    }
  }
  if (skipped) std::printf("<skipped %d empty entries>\n", skipped);
  return true;
}

int rng_dump(long long count) {
  if (count < 0) {
    std::fprintf(stderr, "%s: Data out size missing/out of range\n", g_prog);
    return kStatusFailed;
  }
  int64_t start = orv_monotonic_ns();
  long long left = count;
  int empty = 0;
  uint8_t buf[1024];
  while (left > 0) {
    uint64_t want = static_cast<uint64_t>(left < 1024 ? left : 1024);
    uint64_t out[1] = {0};
    uint32_t out_count = 1;
    size_t n = sizeof buf;
    rg_return_t r = call(29, {want}, nullptr, 0, out, &out_count, buf, &n);
    if (r != kRgReturnSuccess) {
      std::fprintf(stderr, "%s: ERROR: %d\n", g_prog, r);
      std::fprintf(stderr, "%s: rng-dump %ld failed\n", g_prog, static_cast<long>(count));
      return kStatusFailed;
    }
    if (n > 1024) {
      std::fprintf(stderr, "%s: kOSSEL_RngDump: returned bad data size %lu\n", g_prog,
                   static_cast<unsigned long>(n));
      std::fprintf(stderr, "%s: rng-dump %ld failed\n", g_prog, static_cast<long>(count));
      return kStatusFailed;
    }
    if (n == 0) {
      if (++empty >= kMaxEmptyRngReplies) {
        std::fprintf(stderr, "%s: rng-dump %ld failed\n", g_prog, static_cast<long>(count));
        return kStatusFailed;
      }
      continue;
    }
    empty = 0;
    size_t done = 0;
    while (done < n) {
      ssize_t w = write(1, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::fprintf(stderr, "%s: rng-dump %ld failed\n", g_prog, static_cast<long>(count));
        return kStatusFailed;
      }
      done += static_cast<size_t>(w);
    }
    left -= static_cast<long long>(n);
  }
  std::fprintf(stderr, "\n%s: Time taken: %lld ns\n", g_prog,
               static_cast<long long>(orv_monotonic_ns() - start));
  return 0;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int art_command(const Options& o) {
  auto fail = [&]() {
    std::fprintf(stderr, "%s: ART command %s failed\n", g_prog, o.art);
    return kStatusFailed;
  };
  if (strcasecmp(o.art, "get") == 0) {
    std::vector<uint8_t> art;
    rg_return_t r;
    if (!fetch_art(&art, &r)) {
      std::fprintf(stderr, "%s: Get ART command error: 0x%x\n", g_prog, static_cast<unsigned>(r));
      return fail();
    }
    return print_art(art.data(), art.data() + art.size()) == 0 ? 0 : fail();
  }
  if (strcasecmp(o.art, "set") == 0) {
    uint8_t bytes[2048];
    int n = hex_to_bytes(skip_0x(g_art_value), bytes, sizeof bytes);
    if (n < 1) {
      std::fprintf(stderr, "%s: Set ART command error: malformed hex string provided\n", g_prog);
      return fail();
    }
    rg_return_t r = call(14, {}, bytes, static_cast<size_t>(n), nullptr, nullptr, nullptr, nullptr);
    if (r != kRgReturnSuccess) {
      std::fprintf(stderr, "%s: Set ART error: 0x%x\n", g_prog, static_cast<unsigned>(r));
      return fail();
    }
    std::printf("ART persisted successfully\n");
    return 0;
  }
  if (strcasecmp(o.art, "clear") == 0) {
    rg_return_t r = call_plain(15);
    if (r != kRgReturnSuccess) {
      std::fprintf(stderr, "%s: Clear ART error: 0x%x\n", g_prog, static_cast<unsigned>(r));
      return fail();
    }
    std::printf("ART cleared from storage\n");
    return 0;
  }
  if (strcasecmp(o.art, "ctrtest") == 0) {
    if (o.minblocks < 0) {
      std::fprintf(stderr, "%s: minblocks out of range\n", g_prog);
      return fail();
    }
    uint64_t out[2] = {};
    uint32_t oc = 2;
    rg_return_t r = call(30, {}, nullptr, 0, out, &oc, nullptr, nullptr);
    if (r != kRgReturnSuccess || oc != 2) {
      std::fprintf(stderr, "%s: Counter self-test error: 0x%x\n", g_prog, static_cast<unsigned>(r));
      return fail();
    }
    std::printf("Counter self-test result: %u/%u good\n", static_cast<unsigned>(out[1]),
                static_cast<unsigned>(out[0]));
    if (static_cast<long long>(out[1]) < o.minblocks) {
      std::fprintf(stderr, "%s: Minimum good blocks criteria not met\n", g_prog);
      return fail();
    }
    return 0;
  }
  return fail();
}

// ---------------------------------------------------------------- testing commands

const char* const kTestFlags[] = {"TEST_SHOULD_FAIL", "TEST_DATA_IN", "TEST_DATA_OUT",
                                  "TEST_NO_DEFAULT"};
const char* const kTestErrors[] = {"TEST_ERR_SUCCESS",
                                   "TEST_ERR_INTERNAL",
                                   "TEST_ERR_RPC",
                                   "TEST_ERR_INVALID_CAT_IDX",
                                   "TEST_ERR_INVALID_TEST_IDX",
                                   "TEST_ERR_NO_SELECTED_CAT",
                                   "TEST_ERR_INVALID_CAT_HANDLE",
                                   "TEST_ERR_INVALID_TEST_HANDLE",
                                   "TEST_ERR_INVALID_SIZE",
                                   "TEST_ERR_INVALID_SEQ",
                                   "TEST_ERR_NO_DATA_IN",
                                   "TEST_ERR_NO_DATA_OUT",
                                   "TEST_ERR_UNREGISTERED",
                                   "TEST_ERR_THREAD_OOL",
                                   "TEST_ERR_IN_TOO_BIG",
                                   "TEST_ERR_OUT_TOO_BIG"};
const char* const kTestCommands[] = {"CMD_QUERY_CAT",  "CMD_QUERY_TEST", "CMD_RUN_IDX",
                                     "CMD_RUN_HANDLE", "CMD_SELECT_CAT", "CMD_DATA_SET",
                                     "CMD_DATA_GET"};
// Categories walked at most.
constexpr uint32_t kMaxCategories = 0x10000;

void print_testing_error(const char* name, const std::vector<uint64_t>& in, rg_return_t result) {
  std::fprintf(stderr, "Testing System Internal Error\n");
  std::fprintf(stderr, "\tDrevan command: %s\n", name);
  std::fprintf(stderr, "\tRgReturn: %08x\n", static_cast<unsigned>(result));
  for (size_t i = 0; i < in.size(); ++i)
    std::fprintf(stderr, "\tDrevan in_args[%zu]: %016llx\n", i,
                 static_cast<unsigned long long>(in[i]));
  uint64_t out[3] = {};
  uint32_t oc = 3;
  if (call(24, {}, nullptr, 0, out, &oc, nullptr, nullptr) != kRgReturnSuccess || oc < 3) {
    std::fprintf(stderr, "\tNo additional error details\n");
    return;
  }
  std::fprintf(stderr, "\tAdditional details:\n\t\tcode: %s (%u)\n\t\tcmd: %s (%u)\n\t\tseq: %u\n",
               out[0] <= 15 ? kTestErrors[out[0]] : "???", static_cast<unsigned>(out[0]),
               out[1] <= 6 ? kTestCommands[out[1]] : "???", static_cast<unsigned>(out[1]),
               static_cast<unsigned>(out[2]));
}

bool testing_call(uint32_t sel, const char* name, const std::vector<uint64_t>& in,
                  const void* in_struct, size_t in_size, uint64_t* out, uint32_t n_out,
                  void* out_struct = nullptr, size_t* out_size = nullptr) {
  uint32_t oc = n_out;
  rg_return_t r = call(sel, in, in_struct, in_size, out, &oc, out_struct, out_size);
  if (r != kRgReturnSuccess || oc < n_out) {
    if (name) print_testing_error(name, in, r);
    return false;
  }
  return true;
}

bool query_category(uint32_t index, uint64_t* code, uint64_t* count) {
  uint64_t out[2] = {};
  if (!testing_call(17, nullptr, {index}, nullptr, 0, out, 2)) return false;
  *code = out[0];
  *count = out[1] & 0xFFFF;
  return true;
}

bool query_test(uint32_t cat, uint32_t test, uint64_t* code, uint64_t* flags) {
  uint64_t out[2] = {};
  if (!testing_call(18, "kOSSEL_QueryTest", {cat, test}, nullptr, 0, out, 2)) return false;
  *code = out[0];
  *flags = out[1];
  return true;
}

[[noreturn]] void width_abort(const char* fn, const char* what) {
  std::fprintf(stderr, "%s: %s: assertion failed: %s\n", g_prog, fn, what);
  std::abort();
}

bool run_test_idx(const std::string& cat_name, uint32_t cat, uint32_t test, uint64_t* status) {
  std::printf("[Run ]");
  std::fflush(stdout);
  uint64_t out[2] = {};
  if (!testing_call(19, "kOSSEL_RunIndex", {cat, test}, nullptr, 0, out, 2)) return false;
  if (out[0] > UINT8_MAX) width_abort("run_test_idx", "out_args[0] <= UINT8_MAX");
  if (out[0] == 0)
    std::printf("[Pass] %s/%s\n", cat_name.c_str(), cc_text(out[1]).c_str());
  else
    std::printf("[Fail] %s/%s: Status: %llu\n", cat_name.c_str(), cc_text(out[1]).c_str(),
                static_cast<unsigned long long>(out[0]));
  *status = out[0];
  return true;
}

bool run_testing_command(int cmd, int in_fd, int out_fd, uint32_t test, uint32_t category,
                         uint8_t* result) {
  *result = 0;
  if (cmd == OSSEL_TEST_LIST) {
    uint64_t code, count;
    for (uint32_t c = 0; c < kMaxCategories && query_category(c, &code, &count); ++c) {
      std::fprintf(stderr, "Category %s\n", cc_text(code).c_str());
      for (uint32_t t = 0; t < count; ++t) {
        uint64_t tc, flags;
        if (!query_test(c, t, &tc, &flags)) return false;
        std::printf("\t%s", cc_text(tc).c_str());
        if (flags) {
          std::printf(" (flags:");
          for (int b = 0; b < 16; ++b) {
            if (!(flags >> b & 1)) continue;
            if (b < 4)
              std::printf(" %s", kTestFlags[b]);
            else
              std::printf(" [unknown flag %d]", b);
          }
          std::printf(")");
        }
        std::printf("\n");
      }
    }
    return true;
  }
  if (cmd == OSSEL_TEST_ALL) {
    if (in_fd >= 0 || out_fd >= 0) {
      std::fprintf(stderr, "Test data can only be passed in or out of a single test\n");
      return false;
    }
    uint64_t code, count;
    for (uint32_t c = 0; c < kMaxCategories && query_category(c, &code, &count); ++c) {
      if (c == 0) std::printf("Running all tests\n");
      for (uint32_t t = 0; t < count; ++t) {
        uint64_t status = 0;
        if (!run_test_idx(cc_text(code), c, t, &status)) return false;
        if (status) *result = 1;
      }
    }
    return true;
  }
  if (cmd == OSSEL_TEST_BY_NAME) {
    if (category == 0) {
      std::fprintf(stderr, "Missing test category handle\n");
      return false;
    }
    if (test == 0 && (in_fd >= 0 || out_fd >= 0)) {
      std::fprintf(stderr, "Test data can only be passed in or out of a single test\n");
      return false;
    }
    uint64_t sel[2] = {};
    if (!testing_call(21, "kOSSEL_SelectCat", {category}, nullptr, 0, sel, 2)) return false;
    if (sel[0] > UINT16_MAX) width_abort("select_cat", "out_args[0] <= UINT16_MAX");
    if (sel[1] > UINT16_MAX) width_abort("select_cat", "out_args[1] <= UINT16_MAX");
    std::string cat_name = cc_text(category);
    if (test == 0) {
      std::printf("Running all tests in category \"%s\"\n", cat_name.c_str());
      for (uint32_t t = 0; t < sel[0]; ++t) {
        uint64_t tc, flags, status = 0;
        if (!query_test(static_cast<uint32_t>(sel[1]), t, &tc, &flags)) return false;
        if (flags & 0xE) continue;
        if (!run_test_idx(cat_name, static_cast<uint32_t>(sel[1]), t, &status)) return false;
        if (status) *result = 1;
      }
      return true;
    }
    if (in_fd >= 0) {
      off_t size = lseek(in_fd, 0, SEEK_END);
      if (size < 0 || lseek(in_fd, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "Failed to read input data file\n");
        return false;
      }
      if (static_cast<uint64_t>(size) > kTestDataMax) {
        std::fprintf(stderr, "Test data input too big\n");
        return false;
      }
      std::vector<uint8_t> data(static_cast<size_t>(size));
      size_t got = 0;
      while (got < data.size()) {
        ssize_t n = read(in_fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got != data.size()) {
        std::fprintf(stderr, "Failed to read input data file\n");
        return false;
      }
      uint64_t unused[1];
      if (!testing_call(22, "kOSSEL_DataSet", {}, data.data(), data.size(), unused, 1))
        return false;
    }
    std::printf("[Run ]");
    std::fflush(stdout);
    uint64_t st[1] = {};
    if (!testing_call(20, "kOSSEL_RunHandle", {test}, nullptr, 0, st, 1)) return false;
    if (st[0] > UINT8_MAX) width_abort("run_test_handle", "out_args[0] <= UINT8_MAX");
    if (st[0] == 0)
      std::printf("[Pass] %s/%s\n", cat_name.c_str(), cc_text(test).c_str());
    else
      std::printf("[Fail] %s/%s: Status: %llu\n", cat_name.c_str(), cc_text(test).c_str(),
                  static_cast<unsigned long long>(st[0]));
    *result = static_cast<uint8_t>(st[0]);
    if (out_fd >= 0) {
      std::vector<uint8_t> data(kTestDataMax);
      size_t n = data.size();
      uint64_t unused[1];
      if (!testing_call(23, "kOSSEL_DataGet", {}, nullptr, 0, unused, 1, data.data(), &n))
        return false;
      if (!write_all(out_fd, data.data(), n)) {
        std::fprintf(stderr, "Failed to write output data file\n");
        return false;
      }
    }
    return true;
  }
  std::fprintf(stderr, "Unsupported testing command (cmd=%d)\n", cmd);
  return false;
}

// The manager's methods the commands below call by number.
enum Selector : uint32_t {
  kSelPing = 0,
  kSelSleep = 1,
  kSelNap = 2,
  kSelRomCommand = 3,
  kSelSecurityMode = 4,
  kSelTtyIn = 5,
  kSelNewNonce = 11,
  kSelKillNonce = 12,
  kSelPair = 16,
  kSelObjCreate = 25,
  kSelObjShare = 26,
  kSelObjRead = 27,
  kSelObjWrite = 28,
  kSelXartEraseUuid = 31,
  kSelXartEraseAll = 32,
  kSelXartList = 33,
};

// Each command the options asked for; 0 lets the next one run, anything else is the
// tool's status.
int cmd_ping(Options&) {
  if (call_plain(kSelPing) == kRgReturnSuccess) return 0;
  std::fprintf(stderr, "%s: ping failed\n", g_prog);
  return kStatusFailed;
}

int cmd_log(Options&) {
  if (print_mailbox_log(false)) return 0;
  std::fprintf(stderr, "%s: mailbox log print failed\n", g_prog);
  return kStatusFailed;
}

int cmd_raw_log(Options&) {
  if (print_mailbox_log(true)) return 0;
  std::fprintf(stderr, "%s: mailbox raw log print failed\n", g_prog);
  return kStatusFailed;
}

int cmd_secmode(Options&) {
  uint64_t out[1] = {};
  uint32_t oc = 1;
  rg_return_t r = call(kSelSecurityMode, {}, nullptr, 0, out, &oc, nullptr, nullptr);
  if (r != kRgReturnSuccess) {
    std::fprintf(stderr, "%s: Security mode command error: %x\n", g_prog, static_cast<unsigned>(r));
    std::fprintf(stderr, "%s: security mode query failed\n", g_prog);
    return kStatusFailed;
  }
  std::printf("Production Status = %llu\nSecurity Mode     = %llu\n",
              static_cast<unsigned long long>(out[0] & 1),
              static_cast<unsigned long long>(out[0] >> 1 & 1));
  return 0;
}

int cmd_nap(Options&) {
  if (call_plain(kSelNap) == kRgReturnSuccess) return 0;
  std::fprintf(stderr, "%s: Nap failed\n", g_prog);
  return kStatusFailed;
}

int cmd_sleep(Options&) {
  if (call_plain(kSelSleep) == kRgReturnSuccess) return 0;
  std::fprintf(stderr, "%s: Sleep failed\n", g_prog);
  return kStatusFailed;
}

int cmd_pingflood(Options&) {
  for (int i = 1;; ++i) {
    orv_sleep_ns(static_cast<int64_t>(std::rand() % 2000) * 1000);
    if (call_plain(kSelPing) != kRgReturnSuccess) {
      std::fprintf(stderr, "%s: pingflood failed\n", g_prog);
      return kStatusFailed;
    }
    if (i % 1000 == 0) std::printf("Ossel ping #%d\n", i);
  }
}

int cmd_rng(Options& o) { return rng_dump(o.rng_count); }

int cmd_load(Options& o) {
  if (load_ossel_firmware(o.path, o.selector, o.preflight)) return 0;
  uint32_t sel = static_cast<uint32_t>(o.selector);
  std::fprintf(stderr, "%s: failed to load %s in %c%c%c%c mode\n", g_prog, o.path,
               static_cast<char>(sel >> 24), static_cast<char>(sel >> 16),
               static_cast<char>(sel >> 8), static_cast<char>(sel));
  // The selector is a small number, so the four characters above do not show it: the
  // mode is named on a line of its own.
  static const char* const kModes[] = {"normal (--load)", "restore (--restore)",
                                       "restore with ART (--restore+art)",
                                       "restore and erase ART (--restore+erase)"};
  if (o.selector >= 6 && o.selector <= 9)
    std::fprintf(stderr, "%s: the load mode was %d, %s\n", g_prog, o.selector,
                 kModes[o.selector - 6]);
  return kStatusFailed;
}

int cmd_boot_check(Options& o) {
  if (g_conn.has_art != 1) {
    std::printf("bootCheck: Cannot perform boot check on non-ART platform. Assuming OK\n");
    return 0;
  }
  std::vector<uint8_t> buf(kFileBufferSize);
  size_t length = 0;
  if (read_firmware_file(buf.data(), o.path, &length) != 0) {
    std::fprintf(stderr, "%s: failed to read the firmware file\n", g_prog);
    std::fprintf(stderr, "%s: boot check failed\n", g_prog);
    return kStatusFailed;
  }
  if (length == 0) {
    std::fprintf(stderr, "%s: incorrect file size reported\n", g_prog);
    std::fprintf(stderr, "%s: boot check failed\n", g_prog);
    return kStatusFailed;
  }
  bool may = preflight_against_current_art(buf.data(), length,
                                           OSSEL_PREFLIGHT_LOAD | OSSEL_PREFLIGHT_RESTORE);
  std::printf("bootCheck: Ossel %s boot with ART\n", may ? "may" : "CAN NOT");
  return 0;
}

int cmd_dump(Options& o) {
  std::vector<uint8_t> buf(kFileBufferSize);
  size_t length = 0;
  int s = read_firmware_file(buf.data(), o.path, &length);
  if (s != 0 || length == 0) {
    std::fprintf(stderr, "%s: read firmware failed\n", g_prog);
    std::fprintf(stderr, "%s: dump firmware failed\n", g_prog);
    return s ? s : kStatusFailed;
  }
  if (dump_firmware_measurements(buf.data(), length) != 0) {
    std::fprintf(stderr, "%s: vessa dump failed\n", g_prog);
    std::fprintf(stderr, "%s: dump firmware failed\n", g_prog);
    return kStatusFailed;
  }
  return 0;
}

int cmd_rom(Options& o) {
  static const struct {
    const char* name;
    uint64_t word;
  } kRomCommands[] = {{"status", 0x201FF}, {"nop", 0x102FF}, {"tz0", 0x503FF}, {"nonce", 0x304FF}};
  uint64_t word = 0;
  for (const auto& c : kRomCommands)
    if (std::strcmp(o.rom, c.name) == 0) word = c.word;
  if (!word) {
    std::printf("unknown ROM command\n");
  } else {
    uint64_t out[1] = {};
    uint32_t oc = 1;
    rg_return_t r = call(kSelRomCommand, {word}, nullptr, 0, out, &oc, nullptr, nullptr);
    if (r == kRgReturnSuccess) {
      print_mailbox_message(out[0]);
      return 0;
    }
    std::fprintf(stderr, "%s: ROM command error: %x\n", g_prog, static_cast<unsigned>(r));
  }
  std::fprintf(stderr, "%s: ROM command %s failed\n", g_prog, o.rom);
  return kStatusFailed;
}

int cmd_art(Options& o) { return art_command(o); }

int cmd_new_nonce(Options&) {
  uint8_t nonce[20];
  size_t n = sizeof nonce;
  rg_return_t r = call(kSelNewNonce, {}, nullptr, 0, nullptr, nullptr, nonce, &n);
  if (r != kRgReturnSuccess) {
    std::fprintf(stderr, "%s: Nonce command error: %x\n", g_prog, static_cast<unsigned>(r));
    std::fprintf(stderr, "%s: ART new-nonce request failed\n", g_prog);
    return kStatusFailed;
  }
  std::printf("Nonce (%ld bytes): 0x", static_cast<long>(n));
  for (size_t i = 0; i < n; ++i) std::printf("%02x", nonce[i]);
  std::printf("\n");
  return 0;
}

int cmd_kill_nonce(Options&) {
  if (call_plain(kSelKillNonce) == kRgReturnSuccess) return 0;
  std::fprintf(stderr, "%s: ART invalidate nonce request failed\n", g_prog);
  return kStatusFailed;
}

int cmd_create(Options& o) {
  uint64_t obj = four_cc(o.object);
  const char* err = nullptr;
  if (o.size == 0)
    err = "Invalid/No object size specified";
  else if (obj == four_cc(""))
    err = "Invalid object name";
  else if (o.size < 0 || o.size > UINT32_MAX)
    err = "Object size missing/out of range/invalid";
  rg_return_t r = 0;
  if (!err) {
    uint32_t size = static_cast<uint32_t>(o.size);
    r = call(kSelObjCreate, {obj}, &size, 4, nullptr, nullptr, nullptr, nullptr);
  }
  if (err || r != kRgReturnSuccess) {
    if (err)
      std::fprintf(stderr, "%s: %s\n", g_prog, err);
    else
      std::fprintf(stderr, "%s: ERROR: %d\n", g_prog, r);
    std::fprintf(stderr, "%s: Object create failed\n", g_prog);
    return kStatusFailed;
  }
  std::string n = cc_text(obj);
  std::printf("Created '%c%c%c%c' of size %u\n", n[0], n[1], n[2], n[3],
              static_cast<unsigned>(o.size));
  return 0;
}

int cmd_share(Options& o) {
  uint64_t obj = four_cc(o.object);
  const char* err = nullptr;
  if (o.service == 0)
    err = "Invalid/No service handle";
  else if (obj == four_cc(""))
    err = "Invalid object/service name";
  rg_return_t r = 0;
  if (!err) r = call(kSelObjShare, {obj}, &o.service, 4, nullptr, nullptr, nullptr, nullptr);
  if (err || r != kRgReturnSuccess) {
    if (err)
      std::fprintf(stderr, "%s: %s\n", g_prog, err);
    else
      std::fprintf(stderr, "%s: ERROR: %d\n", g_prog, r);
    std::fprintf(stderr, "%s: Share %s failed\n", g_prog, o.object);
    return kStatusFailed;
  }
  std::string a = cc_text(obj), b = cc_text(o.service);
  std::printf("Shared '%c%c%c%c' with '%c%c%c%c'\n", a[0], a[1], a[2], a[3], b[0], b[1], b[2],
              b[3]);
  return 0;
}

int cmd_get(Options& o) {
  uint64_t obj = four_cc(o.object);
  uint64_t off = 0;
  uint8_t buf[1024];
  for (;;) {
    uint64_t out[3] = {};
    uint32_t oc = 3;
    size_t n = sizeof buf;
    rg_return_t r = call(kSelObjRead, {obj, off, 1024}, nullptr, 0, out, &oc, buf, &n);
    if (r != kRgReturnSuccess || n > 1024) {
      if (r != kRgReturnSuccess)
        std::fprintf(stderr, "%s: ERROR: %d\n", g_prog, r);
      else
        std::fprintf(stderr, "%s: kOSSEL_ObjRead: returned bad data size %lu\n", g_prog,
                     static_cast<unsigned long>(n));
      std::fprintf(stderr, "%s: Get %s failed\n", g_prog, o.object);
      return kStatusFailed;
    }
    if (n && !write_all(1, buf, n)) {
      std::fprintf(stderr, "%s: Get %s failed\n", g_prog, o.object);
      return kStatusFailed;
    }
    off += n;
    if (n < 1024) return 0;
  }
}

int cmd_put(Options& o) {
  uint64_t obj = four_cc(o.object);
  uint64_t off = 0;
  uint8_t buf[1024];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "%s: error reading data\n", g_prog);
      std::fprintf(stderr, "%s: Put %s failed\n", g_prog, o.object);
      return kStatusFailed;
    }
    if (n == 0) break;
    uint64_t out[3] = {};
    uint32_t oc = 3;
    rg_return_t r = call(kSelObjWrite, {obj, off, static_cast<uint64_t>(n)}, buf,
                         static_cast<size_t>(n), out, &oc, nullptr, nullptr);
    if (r != kRgReturnSuccess) {
      std::fprintf(stderr, "%s: ERROR: %d\n", g_prog, r);
      std::fprintf(stderr, "%s: Put %s failed\n", g_prog, o.object);
      return kStatusFailed;
    }
    off += out[2];
    if (out[2] != static_cast<uint64_t>(n)) break;
  }
  std::string c = cc_text(obj);
  std::printf("Copied %u bytes to %c%c%c%c\n", static_cast<unsigned>(off), c[0], c[1], c[2], c[3]);
  return 0;
}

int cmd_pair(Options& o) {
  uint32_t method = four_cc(o.pair);
  auto fail = [&](const char* msg) {
    if (msg) std::fprintf(stderr, "%s: %s\n", g_prog, msg);
    std::fprintf(stderr, "%s: pairing failed\n", g_prog);
    return kStatusFailed;
  };
  if (o.pair[0] == 0) return fail("Invalid pair method");
  std::vector<uint8_t> in;
  bool needs_out = method == four_cc("STCK") || method == four_cc("SIGN") ||
                   method == four_cc("PSKI") || method == four_cc("SAMP");
  if (method == four_cc("STCK") && o.in_fd < 0) return fail("No/Illegal infile provided");
  if (o.in_fd >= 0) {
    in.resize(8192);
    size_t got = 0;
    while (got < in.size()) {
      ssize_t n = read(o.in_fd, in.data() + got, in.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    in.resize(got);
    if (o.in_fd != 0) close(o.in_fd);
    if (method == four_cc("STCK") && got == 0) return fail("error reading input file");
  }
  if (needs_out && o.out_fd < 0) return fail("No/Illegal outfile provided");
  std::vector<uint8_t> out(8192);
  size_t n = out.size();
  rg_return_t r = call(kSelPair, {method}, in.empty() ? nullptr : in.data(), in.size(), nullptr,
                       nullptr, out.data(), &n);
  if (r != kRgReturnSuccess) return fail(nullptr);
  if (o.out_fd >= 0 && !write_all(o.out_fd, out.data(), n)) return fail(nullptr);
  return 0;
}

// A testing command ends the tool with the test's own result.
int cmd_test(Options& o) {
  uint8_t result = 0;
  if (!run_testing_command(o.test_cmd, o.test_in, o.test_out, o.test_code, o.test_category,
                           &result)) {
    std::fprintf(stderr, "%s: testing failed\n", g_prog);
    return kStatusFailed;
  }
  std::exit(result);
}

int cmd_xart_erase_uuid(Options& o) {
  if (o.location < 0) {
    std::fprintf(stderr, "%s: Partition location missing\n", g_prog);
    return kStatusFailed;
  }
  rg_return_t r = call(kSelXartEraseUuid, {1, static_cast<uint64_t>(o.location)}, o.uuid, 16,
                       nullptr, nullptr, nullptr, nullptr);
  if (r == kRgReturnSuccess) return 0;
  std::fprintf(stderr, "%s: Erase UUID failed: %d\n", g_prog, r);
  return r;
}

int cmd_xart_erase_all(Options&) {
  rg_return_t r = call(kSelXartEraseAll, {1}, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  if (r == kRgReturnSuccess) return 0;
  std::fprintf(stderr, "%s: Erase xart directory failed: %d\n", g_prog, r);
  return kStatusFailed;
}

int cmd_xart_list(Options&) {
  uint8_t buf[820];
  size_t n = sizeof buf;
  rg_return_t r = call(kSelXartList, {1}, nullptr, 0, nullptr, nullptr, buf, &n);
  if (r != kRgReturnSuccess) {
    std::fprintf(stderr, "%s: xART partition directory query failed: %d\n", g_prog, r);
    return kStatusFailed;
  }
  uint32_t count = 0;
  if (n >= 4) std::memcpy(&count, buf, 4);
  size_t inside = n >= 4 ? (n - 4) / 17 : 0;
  for (uint32_t i = 0; i < count && i < inside; ++i) {
    const uint8_t* e = buf + 4 + 17 * i;
    std::printf("Entry: %d\n", static_cast<int>(i));
    std::printf("UUID: ");
    for (int k = 0; k < 16; ++k) std::printf("%02X", e[k]);
    std::printf("\nIs External: %d\n\n", e[16]);
  }
  return 0;
}

// The words left on the command line go to the co-processor's console, a character at a
// time, separated by spaces and ended by a new line.
int tty_in(int argc, char** argv) {
  for (int i = optind; i < argc; ++i) {
    for (const char* c = argv[i]; *c; ++c) {
      if (call(kSelTtyIn,
               {static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*c)))}, nullptr,
               0, nullptr, nullptr, nullptr, nullptr) != kRgReturnSuccess) {
        std::fprintf(stderr, "%s: ttyin '%c' failed\n", g_prog, *c);
        return kStatusFailed;
      }
    }
    uint64_t sep = i + 1 < argc ? ' ' : '\n';
    if (call(kSelTtyIn, {sep}, nullptr, 0, nullptr, nullptr, nullptr, nullptr) !=
        kRgReturnSuccess) {
      std::fprintf(stderr, sep == ' ' ? "%s: ttyin ' ' failed\n" : "%s: ttyin '\\n' failed\n",
                   g_prog);
      return kStatusFailed;
    }
    if (sep == '\n' && isatty(0)) orv_sleep_ms(250);
  }
  return 0;
}

// The commands in the order they run when several are asked for at once.
struct CommandStep {
  bool (*asked)(const Options&);
  int (*run)(Options&);
};

const CommandStep kCommandSteps[] = {
    {[](const Options& o) { return o.ping; }, cmd_ping},
    {[](const Options& o) { return o.log; }, cmd_log},
    {[](const Options& o) { return o.raw_log; }, cmd_raw_log},
    {[](const Options& o) { return o.secmode; }, cmd_secmode},
    {[](const Options& o) { return o.nap; }, cmd_nap},
    {[](const Options& o) { return o.sleep; }, cmd_sleep},
    {[](const Options& o) { return o.pingflood; }, cmd_pingflood},
    {[](const Options& o) { return o.rng; }, cmd_rng},
    {[](const Options& o) { return o.load; }, cmd_load},
    {[](const Options& o) { return o.boot_check; }, cmd_boot_check},
    {[](const Options& o) { return o.dump; }, cmd_dump},
    {[](const Options& o) { return o.rom[0] != 0; }, cmd_rom},
    {[](const Options& o) { return o.art[0] != 0; }, cmd_art},
    {[](const Options& o) { return o.new_nonce; }, cmd_new_nonce},
    {[](const Options& o) { return o.kill_nonce; }, cmd_kill_nonce},
    {[](const Options& o) { return o.create; }, cmd_create},
    {[](const Options& o) { return o.share; }, cmd_share},
    {[](const Options& o) { return o.get; }, cmd_get},
    {[](const Options& o) { return o.put; }, cmd_put},
    {[](const Options& o) { return o.do_pair; }, cmd_pair},
    {[](const Options& o) { return o.test_cmd != OSSEL_TEST_NONE; }, cmd_test},
    {[](const Options& o) { return o.xart_erase_uuid; }, cmd_xart_erase_uuid},
    {[](const Options& o) { return o.xart_erase_all; }, cmd_xart_erase_all},
    {[](const Options& o) { return o.xart_list; }, cmd_xart_list},
};

int run_commands(Options& o, int argc, char** argv) {
  for (const CommandStep& step : kCommandSteps)
    if (step.asked(o))
      if (int status = step.run(o)) return status;
  return tty_in(argc, argv);
}

}  // namespace

namespace orv::osseltool {

int connect_manager(bool wait) { return connect_ossel_manager(wait); }

bool load_firmware(const char* path, int selector, bool preflight) {
  return load_ossel_firmware(path, selector, preflight);
}

int run_commands(Options& o, int argc, char** argv) { return ::run_commands(o, argc, argv); }

}  // namespace orv::osseltool
