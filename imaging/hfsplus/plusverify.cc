// plusverify: checks (and with -y repairs) an HFS Plus volume.
//
//   plusverify -n|-y [-r] [-c cache-size] [-f] [-d] [-g] device
//
// -n checks only (a journal holding committed transactions is then reported as damage),
// -y repairs: the journal's committed transactions are replayed first (a journal that fails
// its checks is refused with status 8 and nothing is written), then the allocation bitmap
// and the volume counts are rewritten when they are all that is wrong. -f checks the volume
// even when its header says it was unmounted cleanly (every check here is a full one), -d
// prints what the replay did, -c's cache size is checked (a number, with an optional k, m or
// g; at least 4096) and changes nothing else (the trees and the replay hold their own
// bounded buffers). -r with -y rebuilds the catalog B-tree after the replay (records sorted
// under the volume's comparison, binary for HFSX; two records whose keys compare equal end
// with status 8 and nothing written); with -n it changes nothing.
// -g writes the line protocol its callers read: "(N%)" progress lines, and messages
// (S"text",count) or (E"text",count), each "%@" in the text followed by one argument on a
// line of its own. Exit status: 0 the volume is sound (or was repaired), 8 it is damaged,
// 1 it cannot be checked, 64 usage.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "imaging/hfsplus/device.h"
#include "imaging/hfsplus/hfsplus.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"

namespace {

bool g_protocol = false;

void Message(char kind, const char* text, const std::string* arg = nullptr) {
  if (g_protocol) {
    printf("(%c\"%s\",%d)\n", kind, text, arg ? 1 : 0);
    if (arg) printf("%s\n", arg->c_str());
  } else {
    std::string t = text;
    size_t at = t.find("%@");
    if (arg && at != std::string::npos) t.replace(at, 2, *arg);
    printf("%s%s\n", kind == 'E' ? "** " : "", t.c_str());
  }
  fflush(stdout);
}

// A cache size: digits with an optional k, m or g, at least 4096 bytes.
bool CacheSize(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno || end == s || s[0] == '-') return false;
  int shift = 0;
  if (*end == 'k' || *end == 'K')
    shift = 10, end++;
  else if (*end == 'm' || *end == 'M')
    shift = 20, end++;
  else if (*end == 'g' || *end == 'G')
    shift = 30, end++;
  if (*end || v > (~0ull >> shift)) return false;
  return (v << shift) >= 4096;
}

[[noreturn]] void Usage() {
  fprintf(stderr, "usage: plusverify -n|-y [-r] [-c cache-size] [-f] [-d] [-g] device\n");
  exit(64);
}

}  // namespace

namespace {
const char kCliUsage[] =
    "usage: plusverify -n|-y [-r] [-c cache-size] [-f] [-d] [-g] device\n"
    "Checks an HFS Plus volume.\n"
    "  -n             check only\n"
    "  -y             replay the journal, then repair what the check finds\n"
    "  -f             check even a cleanly unmounted volume (always done)\n"
    "  -d             print what the journal replay did\n"
    "  -c cache-size  accepted (a size such as 4096, 512k or 8m)\n"
    "  -r             with -y, rebuild the catalog B-tree\n"
    "  -q             accepted, no effect\n"
    "  -g             progress and messages for a front end\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "plusverify", kCliUsage); s_ >= 0)
    return s_;
  bool repair = false, mode = false, debug = false, rebuild = false;
  int ch;
  while ((ch = getopt(argc, argv, "nyrc:fdgq")) != -1) {
    switch (ch) {
      case 'n':
        repair = false;
        mode = true;
        break;
      case 'y':
        repair = true;
        mode = true;
        break;
      case 'r':
        rebuild = true;
        break;
      case 'f':
      case 'q':
        break;
      case 'c':
        if (!CacheSize(optarg)) Usage();
        break;
      case 'd':
        debug = true;
        break;
      case 'g':
        g_protocol = true;
        break;
      default:
        Usage();
    }
  }
  if (!mode || optind != argc - 1) Usage();
  const char* dev = argv[optind];
  orv::media::MediumRef m;
  int rc = orv::hfsplus::OpenProgramDevice(dev, repair, &m);
  if (rc != ORV_OK) {
    std::string why = orv_strerror(rc);
    Message('E', "The volume cannot be opened: %@", &why);
    return 1;
  }
  if (repair) {
    orv::hfsplus::JournalReplay jr;
    rc = orv::hfsplus::ReplayJournal(*m, true, &jr);
    if (rc == ORV_EILSEQ) {
      Message('E', "The journal is damaged and cannot be replayed; nothing was written.");
      return 8;
    }
    if (rc != ORV_OK && rc != ORV_EFTYPE) {
      std::string why = orv_strerror(rc);
      Message('E', "The journal could not be replayed: %@", &why);
      return 8;
    }
    if (jr.replayed) {
      std::string n = std::to_string(jr.blocks);
      Message('S', "Replayed the journal: %@ blocks written.", &n);
      if (debug && !g_protocol)
        printf("journal: %llu block lists, %llu blocks written, journal marked empty\n",
               (unsigned long long)jr.transactions, (unsigned long long)jr.blocks);
    } else if (debug && !g_protocol) {
      printf("journal: nothing to replay\n");
    }
  }
  int last = -1;
  // With a rebuild, it takes the first half of the percent range and the check the second.
  const bool rebuilding = repair && rebuild;
  int base = 0, span = 100;
  auto progress = [&](const char* phase, int percent) {
    if (phase) Message('S', phase);
    int pct = base + percent * span / 100;
    if (pct > last) {
      if (g_protocol) printf("(%d%%)\n", pct);
      fflush(stdout);
      last = pct;
    }
  };
  if (rebuilding) {
    span = 50;
    orv::hfsplus::RebuildResult rb;
    rc = orv::hfsplus::RebuildCatalog(*m, progress, &rb);
    if (rc == ORV_EEXIST) {
      std::string where = std::to_string(rb.duplicate_parent);
      Message('E',
              "Two catalog records in folder %@ have the same key; the catalog was not rebuilt.",
              &where);
      return 8;
    }
    if (rc == ORV_EFTYPE) {
      Message('E', "The volume is not an HFS Plus volume.");
      return 8;
    }
    if (rc != ORV_OK) {
      std::string why = orv_strerror(rc);
      Message('E', "The catalog could not be rebuilt: %@", &why);
      return 8;
    }
    std::string n = std::to_string(rb.records);
    Message('S', "Rebuilt the catalog B-tree: %@ records.", &n);
    if (debug && !g_protocol)
      printf("catalog: %llu records, %u nodes, depth %u, %s\n", (unsigned long long)rb.records,
             rb.nodes, unsigned(rb.depth),
             rb.moved ? "written beside the old tree" : "written in place");
    base = 50;
  }
  orv::hfsplus::CheckResult r;
  rc = orv::hfsplus::CheckVolume(*m, repair, &r, progress);
  if (rc == ORV_EFTYPE) {
    Message('E', "The volume is not an HFS Plus volume.");
    return 8;
  }
  if (rc != ORV_OK) {
    std::string why = orv_strerror(rc);
    Message('E', "The volume could not be verified completely: %@", &why);
    return 8;
  }
  for (const std::string& p : r.problems) Message('E', p.c_str());
  if (r.problems.empty()) {
    Message('S', "The volume %@ appears to be OK.", &r.volume_name);
    return 0;
  }
  if (r.repaired) {
    Message('S', "The volume %@ was repaired successfully.", &r.volume_name);
    return 0;
  }
  Message('E', "The volume %@ could not be verified completely.", &r.volume_name);
  return 8;
}
