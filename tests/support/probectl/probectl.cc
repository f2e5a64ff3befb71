// probectl: drives the probe client library from the command line, for end-to-end tests
// and the demo.
//
//   probectl [options] HOST COMMAND [ARGS...]
// options: --log-dir DIR (log files in DIR, a device path), --name NAME (base name of the
// log files), --flags N (connect flags; default 4, never prompt; --prompt clears it).
// commands:
//   connect                     connect, print the probe's name, disconnect
//   hold SECONDS                connect and stay connected (for log tests)
//   list                        the map server's probes: "NAME STATUS PORT" lines
//   kick                        kick the probe's user
//   ping SIZE                   one NOP of SIZE bytes
//   explore [FLAGS]             explore and print chips and APs
//   memory read ADDR COUNT [WIDTH] | memory write ADDR HEXBYTES   through the system bus AP
//   romtable                    explore and print what the ROM-table walk found
//   eeprom SLOT list | get NAME | set NAME VALUE | del NAME
//   i2c poll ADDR
//   meta INDEX read ADDR COUNT
//   cpu NAME ADDR               explore, set up a core NAME at ADDR behind the system bus AP
//                               and print every CPU record: "cpu INDEX NAME STATUS"
//   core OP...                  explore and run OPs on the first CPU record, one line each:
//                               status | halt | step | resume | go | reg N [VALUE] |
//                               bp ADDR | wp ADDR LEN RDWR | sw ADDR [SIZE] | unbp I | unwp I |
//                               unsw I | write ADDR HEXBYTES | read ADDR COUNT
// Exit status: 0, or the library's error code made positive.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/cli.h"
#include "probe/core/chain.h"
#include "probe/core/concurrency.h"
#include "probe/core/conn.h"
#include "probe/cpu/cpu_iface.h"
#include "probe/cpu/soc.h"

namespace {

int fail(ZDconn_t* c, int rc) {
  fprintf(stderr, "probectl: %s (%d): %s\n", ZDstrerror(rc), rc, ZDconn_conndesc(c));
  ZDconn_destroy(c);
  ZDlog_shutdown();
  return -rc;
}

unsigned long long num(const char* s) { return strtoull(s, nullptr, 0); }

int print_history(const char* const* needles) {
  ZDlog_snapshot_create();
  for (const char* l = ZDlog_snapshot_first(); l != nullptr; l = ZDlog_snapshot_next())
    for (const char* const* n = needles; *n != nullptr; n++) {
      const char* hit = strstr(l, *n);
      if (hit != nullptr) {
        const char* msg = strchr(l, '>');
        printf("%s\n", msg != nullptr ? msg + 2 : l);
        break;
      }
    }
  ZDlog_snapshot_destroy();
  return 0;
}

}  // namespace

namespace {

// A core register by its number ("15"); the special registers, whose numbers have the top
// bit set, in hex ("0x80000010").
std::string reg_name(int n) {
  char buf[24];
  if (n >= 0 && n < 0x10000)
    snprintf(buf, sizeof buf, "%d", n);
  else
    snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(n));
  return buf;
}

const char kCliUsage[] =
    "usage: probectl [options] HOST COMMAND [ARGS...]\n"
    "Drives the debug-probe client library against a probe at HOST (HOST:PORT).\n"
    "  --log-dir DIR     write the library's log into DIR\n"
    "  --name NAME       client name in the log (default probectl)\n"
    "  --flags N         connection flags (default 0x4)\n"
    "  --prompt          clear the no-prompt flag\n"
    "  --queue-mode N    how CPU operations reach a chip's SoC object (0, 1 or 2)\n"
    "  --help            print this text and exit\n"
    "  --version         print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "probectl", kCliUsage); s_ >= 0)
    return s_;
  const char* log_dir = nullptr;
  const char* name = "probectl";
  unsigned flags = 0x4;
  int queue_mode = 0;  // how CPU operations reach a chip's SoC object (0, 1 or 2)
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    if (strcmp(argv[i], "--log-dir") == 0 && i + 1 < argc)
      log_dir = argv[++i];
    else if (strcmp(argv[i], "--name") == 0 && i + 1 < argc)
      name = argv[++i];
    else if (strcmp(argv[i], "--flags") == 0 && i + 1 < argc)
      flags = static_cast<unsigned>(num(argv[++i]));
    else if (strcmp(argv[i], "--prompt") == 0)
      flags &= ~0x4u;
    else if (strcmp(argv[i], "--queue-mode") == 0 && i + 1 < argc)
      queue_mode = static_cast<int>(num(argv[++i]));
    else {
      fprintf(stderr, "probectl: unknown option %s\n", argv[i]);
      return orv::cli_bad_usage(kCliUsage, 2);
    }
  }
  if (argc - i < 2) {
    return orv::cli_bad_usage(kCliUsage, 2);
  }
  const char* host = argv[i];
  std::string cmd = argv[i + 1];
  std::vector<const char*> args(argv + i + 2, argv + argc);
  if (log_dir != nullptr)
    ZDlog_init_dir(log_dir, name, true);
  else
    ZDlog_init(name, false);
  ZDlog_history_depth_set(-1);
  ZDconn_t* c = ZDconn_create();
  if (c == nullptr) return 50;
  if (queue_mode != 0) {
    zandor_concurrency_delete(c->concurrency);
    c->concurrency = zandor_concurrency_new(0, queue_mode);
    if (c->concurrency == nullptr) return 50;
  }
  int rc = 0;
  if (cmd == "list") {
    ZDprobe_entry_t* list = nullptr;
    int n = 0;
    rc = ZDconn_probelist(c, host, &list, &n);
    if (rc != 0) return fail(c, rc);
    for (int k = 0; k < n; k++)
      printf("%s %s %u\n", list[k].name, ZDconn_probestatus_name(list[k].status), list[k].port);
    ZDconn_probelist_free(list, n);
    ZDconn_destroy(c);
    return 0;
  }
  if (cmd == "kick") {
    rc = ZDconn_kick(c, host, flags);
    if (rc != 0) return fail(c, rc);
    printf("kicked\n");
    ZDconn_destroy(c);
    return 0;
  }
  rc = ZDconn_connect(c, host, 0, flags);
  if (rc != 0) return fail(c, rc);
  if (cmd == "connect") {
    char fw[64];
    ZDconn_fwvers(&c->version, fw, sizeof fw);
    printf("connected to %s (firmware %s)\n", c->probe_name, fw);
    const char* f = ZDlog_fname_get();
    if (f != nullptr) printf("log file %s\n", f);
  } else if (cmd == "hold" && args.size() == 1) {
    printf("holding %s\n", c->probe_name);
    fflush(stdout);
    sleep(static_cast<unsigned>(num(args[0])));
  } else if (cmd == "ping" && args.size() == 1) {
    rc = ZDconn_ping(c, static_cast<int>(num(args[0])));
    if (rc == 0) printf("ping ok\n");
  } else if (cmd == "explore" || cmd == "romtable") {
    rc = ZDjtag_explore(c, args.empty() ? 0 : static_cast<uint32_t>(num(args[0])));
    if (cmd == "romtable") {
      static const char* const kWalk[] = {"ROMTABLE",
                                          "DBGCOMPONENT",
                                          "GENERICIP",
                                          "PRIMECELL",
                                          "Component ID read fail",
                                          "Create CPU placeholder",
                                          "Unrecognized",
                                          nullptr};
      print_history(kWalk);
    } else {
      for (int k = 0; ZDchip_enum(c, k) != nullptr; k++) {
        ZDchip_t* chip = ZDchip_enum(c, k);
        printf("chip %d idcode 0x%08X kind %u\n", k, chip->rec.idcode, chip->kind);
        ZDdp_t* dp = ZDdp_fromchip(chip);
        for (int a = 0; dp != nullptr && a < dp->nap; a++)
          printf("  ap %u idr 0x%08X kind 0x%08X base 0x%08X\n", dp->aps[a].select, dp->aps[a].idr,
                 dp->aps[a].kind, dp->aps[a].debug_base);
        if (const char* type = zandor_chip_type(chip)) {
          ZDap_t* sys = zandor_chip_sysbus_ap(chip);
          printf("  soc %s system bus ap %d\n", type,
                 sys != nullptr ? static_cast<int>(sys->select) : -1);
          for (ZDcpu_t* cpu : static_cast<SOC_t*>(chip->soc)->cpus())
            printf("  soc cpu %s at 0x%08llX\n", ZDcpu_name(cpu),
                   static_cast<unsigned long long>(cpu->tgt->base));
        }
      }
    }
  } else if (cmd == "cpu" && args.size() == 2) {
    rc = ZDjtag_explore(c, 0);
    ZDap_t* ap = rc == 0 ? ZDap_system_bus(ZDdp_enum(c, 0)) : nullptr;
    if (rc == 0 && ap == nullptr) rc = ZANDOR_ERR_NOAP;
    if (rc == 0) rc = zandor_create_ap_slave(ap, args[0], num(args[1]), nullptr);
    for (int k = 0; rc == 0 && ZDconn_enumcpu(c, k) != nullptr; k++) {
      ZDcpu_t* cpu = ZDconn_enumcpu(c, k);
      int st = ZDcpu_status(cpu);
      printf("cpu %d %s %s\n", ZDcpu_index(cpu), ZDcpu_name(cpu), ZDcpu_status_name(st));
    }
  } else if (cmd == "core" && !args.empty()) {
    rc = ZDjtag_explore(c, 0);
    ZDcpu_t* cpu = rc == 0 ? ZDconn_enumcpu(c, 0) : nullptr;
    if (rc == 0 && cpu == nullptr) rc = ZANDOR_ERR_NOCPU;
    size_t k = 0;
    auto more = [&](size_t n) { return k + n < args.size(); };
    while (rc == 0 && k < args.size()) {
      std::string op = args[k];
      int r = 0;
      if (op == "status") {
        r = ZDcpu_status(cpu);
        printf("status %s\n", ZDcpu_status_name(r));
        if (r > 0) r = 0;
      } else if (op == "halt" || op == "step" || op == "resume" || op == "go") {
        r = op == "halt"     ? ZDcpu_halt(cpu)
            : op == "step"   ? ZDcpu_sstep(cpu)
            : op == "resume" ? ZDcpu_resume(cpu)
                             : ZDcpu_go(cpu);
        printf("%s %s\n", op.c_str(), ZDstrerror(r));
      } else if (op == "reg" && more(1)) {
        int n = static_cast<int>(num(args[++k]));
        uint64_t v = 0;
        if (more(1) && isdigit(static_cast<unsigned char>(args[k + 1][0]))) {
          v = num(args[++k]);
          r = ZDcpu_writereg(cpu, n, v);
          printf("reg %s := 0x%08llx %s\n", reg_name(n).c_str(), static_cast<unsigned long long>(v),
                 ZDstrerror(r));
        } else {
          r = ZDcpu_readreg(cpu, n, &v);
          printf("reg %s = 0x%08llx\n", reg_name(n).c_str(), static_cast<unsigned long long>(v));
        }
      } else if ((op == "bp" || op == "sw") && more(1)) {
        uint64_t a = num(args[++k]);
        // A software breakpoint takes an optional instruction size (default 2).
        int size = 2;
        if (op == "sw" && more(1) && isdigit(static_cast<unsigned char>(args[k + 1][0])))
          size = static_cast<int>(num(args[++k]));
        r = op == "bp" ? ZDcpu_hwbp_insert(cpu, a) : ZDcpu_swbp_insert(cpu, a, size);
        printf("%s 0x%llx -> %d\n", op.c_str(), static_cast<unsigned long long>(a), r);
        if (r > 0) r = 0;
      } else if ((op == "unbp" || op == "unwp" || op == "unsw") && more(1)) {
        int n = static_cast<int>(num(args[++k]));
        r = op == "unbp"   ? ZDcpu_hwbp_remove(cpu, n)
            : op == "unwp" ? ZDcpu_hwwp_remove(cpu, n)
                           : ZDcpu_swbp_remove(cpu, n);
        printf("%s %d %s\n", op.c_str(), n, ZDstrerror(r));
      } else if (op == "wp" && more(3)) {
        uint64_t a = num(args[k + 1]);
        unsigned len = static_cast<unsigned>(num(args[k + 2]));
        int rdwr = static_cast<int>(num(args[k + 3]));
        k += 3;
        r = ZDcpu_hwwp_insert(cpu, a, len, rdwr);
        printf("wp 0x%llx len %u kind %d -> %d\n", static_cast<unsigned long long>(a), len, rdwr,
               r);
        if (r > 0) r = 0;
      } else if (op == "write" && more(2)) {
        uint64_t a = num(args[++k]);
        std::string hex = args[++k];
        std::vector<uint8_t> bytes;
        for (size_t h = 0; h + 1 < hex.size() && bytes.size() < 65536; h += 2)
          bytes.push_back(static_cast<uint8_t>(strtoul(hex.substr(h, 2).c_str(), nullptr, 16)));
        unsigned len = static_cast<unsigned>(bytes.size());
        r = ZDcpu_writemem(cpu, a, &len, bytes.data(), 0);
        printf("write %u bytes %s\n", len, ZDstrerror(r));
      } else if (op == "read" && more(2)) {
        uint64_t a = num(args[++k]);
        unsigned len = static_cast<unsigned>(num(args[++k]));
        if (len > 65536) len = 65536;
        std::vector<uint8_t> buf(len);
        r = ZDcpu_readmem(cpu, a, &len, buf.data());
        for (unsigned h = 0; h < len; h++) printf("%02x", buf[h]);
        printf("\n");
      } else {
        fprintf(stderr, "probectl: unknown core operation %s\n", op.c_str());
        r = ZANDOR_ERR_INVAL;
      }
      if (r < 0) rc = r;
      k++;
    }
  } else if (cmd == "memory" && args.size() >= 2) {
    rc = ZDjtag_explore(c, 0x10);
    ZDap_t* ap = ZDap_system_bus(ZDdp_enum(c, 0));
    if (rc == 0 && ap == nullptr) rc = ZANDOR_ERR_NOAP;
    uint64_t addr = num(args[1]);
    if (rc == 0 && strcmp(args[0], "read") == 0 && args.size() >= 3) {
      uint32_t count = static_cast<uint32_t>(num(args[2]));
      int width = args.size() >= 4 ? static_cast<int>(num(args[3])) : 4;
      if (count > 65536 || (width != 1 && width != 2 && width != 4 && width != 8)) {
        rc = ZANDOR_ERR_INVAL;
      } else {
        std::vector<uint8_t> buf(static_cast<size_t>(count) * static_cast<size_t>(width));
        rc = ZDmemap_readvals(ap, addr, buf.data(), width, &count, 0);
        for (size_t k = 0; k < static_cast<size_t>(count) * static_cast<size_t>(width); k++)
          printf("%02x", buf[k]);
        printf("\n");
      }
    } else if (rc == 0 && strcmp(args[0], "write") == 0) {
      std::string hex = args[2 < args.size() ? 2 : 1];
      if (args.size() < 3) rc = ZANDOR_ERR_INVAL;
      std::vector<uint8_t> bytes;
      for (size_t k = 0; k + 1 < hex.size(); k += 2)
        bytes.push_back(static_cast<uint8_t>(strtoul(hex.substr(k, 2).c_str(), nullptr, 16)));
      uint32_t count = static_cast<uint32_t>(bytes.size());
      if (rc == 0) rc = ZDmemap_writevals(ap, addr, bytes.data(), 1, &count, 0);
      if (rc == 0) printf("wrote %u bytes\n", count);
    }
  } else if (cmd == "eeprom" && args.size() >= 2) {
    int slot = static_cast<int>(num(args[0]));
    rc = ZDeeprom_load(c, slot);
    std::string op = args[1];
    if (rc == 0 && op == "list") {
      const char* n;
      const char* v;
      for (int k = 0; ZDeeprom_enumenv(c, slot, k, &n, &v) == 0; k++)
        printf("%s=%s\n", n, v != nullptr ? v : "(none)");
    } else if (rc == 0 && op == "get" && args.size() == 3) {
      const char* v = nullptr;
      rc = ZDeeprom_getenv(c, slot, args[2], &v);
      if (rc == 0) printf("%s\n", v != nullptr ? v : "(none)");
    } else if (rc == 0 && op == "set" && args.size() == 4) {
      rc = ZDeeprom_setenv(c, slot, args[2], args[3]);
      if (rc == 0) rc = ZDeeprom_saveenv(c, slot);
    } else if (rc == 0 && op == "del" && args.size() == 3) {
      rc = ZDeeprom_delenv(c, slot, args[2]);
      if (rc == 0) rc = ZDeeprom_saveenv(c, slot);
    }
  } else if (cmd == "i2c" && args.size() == 2 && strcmp(args[0], "poll") == 0) {
    rc = ZDgeni2c_poll(c, static_cast<unsigned>(num(args[1])));
    if (rc == 0) printf("device 0x%02x answers\n", static_cast<unsigned>(num(args[1])));
  } else if (cmd == "meta" && args.size() == 4 && strcmp(args[1], "read") == 0) {
    rc = ZDjtag_explore(c, 0x10);
    if (rc == 0) rc = zandor_create_meta(c, c->chips[0], "meta", static_cast<int>(num(args[0])));
    uint32_t count = static_cast<uint32_t>(num(args[3]));
    if (count > 65536) rc = ZANDOR_ERR_INVAL;
    std::vector<uint32_t> w(count);
    if (rc == 0)
      rc = ZDmeta_readblock(ZDmeta_by_name(c, "meta"), static_cast<uint32_t>(num(args[2])), count,
                            w.data());
    for (uint32_t k = 0; rc == 0 && k < count; k++)
      printf("%08x%s", w[k], k + 1 < count ? " " : "\n");
  } else {
    fprintf(stderr, "probectl: unknown command %s\n", cmd.c_str());
    rc = ZANDOR_ERR_INVAL;
  }
  ZDconn_disconnect(c);
  ZDconn_destroy(c);
  ZDlog_shutdown();
  if (rc != 0) {
    fprintf(stderr, "probectl: %s (%d)\n", ZDstrerror(rc), rc);
    return -rc;
  }
  return 0;
}
