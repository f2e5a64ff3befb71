// The report of a restore log beside its peers, turn about (SUVEL_FINISH_BENCH_PAIRS pairs,
// default 7), outputs checked equal first, the median ratio at the end (peer time / ours):
//   submitRestoreLogFile of a log of SUVEL_FINISH_BENCH_LOG_BYTES (default 1 MiB), beside
//   `sed -E -f` with the same sixteen rules and the serial number (each keeping the text's
//   length) and `tr` for the non-printable bytes (aim: at least 1.0).
// The log is a restore log's kind of text: ordinary lines with the identifiers the rules
// hide (file names, UDIDs, ICCIDs, IMEIs, ECIDs, chip and baseband serial numbers, the serial
// number in lower case) and a few bytes that are not printable.
// The plug-in log's echo goes to /dev/null while timing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/quiet_stdout.h"
#include "bench/common/timing.h"
#include "restore/daemon/base/log.h"
#include "update/plugin/support/restore_log.h"
#include "update/plugin/support/testing/command_output.h"

namespace fs = std::filesystem;

namespace {

using orv::bench::Median;
using orv::bench::Time;

constexpr const char kSerial[] = "C39ABC123XYZ";
constexpr const char kFaultlogs[] = "/mnt1/var/mobile/Library/Logs/Faultlogs";
constexpr const char kLog[] = "/mnt1/restore.log";
// Markers of the sed script: a match is rewritten as M1 <replacement> M2 <match> M3 and the
// loop then moves one character at a time.
constexpr char kM1 = '\x01', kM2 = '\x02', kM3 = '\x03';

uint64_t Env(const char* name, uint64_t fallback) {
  const char* e = getenv(name);
  return e != nullptr && *e != '\0' ? strtoull(e, nullptr, 10) : fallback;
}

std::string ReadFile(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Hex(std::mt19937& rng, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) s += digits[rng() % 16];
  return s;
}

std::string Digits(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>('0' + rng() % 10);
  return s;
}

// A restore log of `size` bytes.
std::string MakeLog(size_t size) {
  std::mt19937 rng(7);
  std::string log;
  int n = 0;
  while (log.size() < size) {
    std::string line;
    switch (n++ % 12) {
      case 0:
        line = "'/System/Library/Frameworks/F" + std::to_string(n) + ".framework/F' has been added";
        break;
      case 1:
        line = "verify_callback: '/usr/lib/lib" + std::to_string(n) +
               ".dylib' did not verify and is not on the exception list.";
        break;
      case 2:
        line = "device udid " + Hex(rng, 40) + " chip ecid=0x" + Hex(rng, 11) + ", board 8";
        break;
      case 3:
        line = "baseband: iccid " + Hex(rng, 20) + " imei " + Digits(rng, 15) + " meid " +
               Hex(rng, 14);
        break;
      case 4:
        line = "\"ChipSerialNo\" = {length = 4, bytes = 0x" + Hex(rng, 8) + "}";
        break;
      case 5:
        line = "BbSNUM = 0x" + Hex(rng, 8) + " snum=0x" + Hex(rng, 8) + ", done";
        break;
      case 6:
        line = "serial number c39abc123xyz at boot, key-" + Hex(rng, 8) + " tag: " + Hex(rng, 8);
        break;
      case 7:
        line = "session " + Hex(rng, 8) + "-" + Hex(rng, 16) + " ok; token - ABCDEFGHIJKLMNOPQR";
        break;
      case 8:
        line = std::string("odd bytes \x07\x80\xff in a line");
        break;
      default:
        line = "[00:00:" + std::to_string(n % 60) +
               "] tolvar: executing /sbin/mount -t velk /dev/disk0s1s1 /mnt1 (" +
               std::to_string(n) + ")";
        break;
    }
    log += line + "\n";
  }
  log.resize(size);
  return log;
}

// The sed form of a rule: the pattern per line (the rest of the line for "[^\n]", the host's
// end-of-word form), and either a replacement of the pattern's fixed match length or the
// length-keeping loop.
std::string SedRule(int index, const suvel::ScrubRule& r, size_t fixed_length) {
  std::string p = r.pattern;
  for (size_t at; (at = p.find("[^\n]")) != std::string::npos;) p.replace(at, 4, ".");
  for (size_t at; (at = p.find("[[:>:]]")) != std::string::npos;) p.replace(at, 7, "\\>");
  std::string rep = r.replacement;
  if (fixed_length > 0) {
    std::string out = rep.substr(0, std::min(rep.size(), fixed_length));
    out.append(fixed_length - out.size(), '>');
    return "s#" + p + "#" + out + "#g\n";
  }
  const std::string label = "a" + std::to_string(index);
  std::string s = "s#" + p + "#" + kM1 + rep + kM2 + "&" + kM3 + "#g\n";
  s += ":" + label + "\n";
  s += std::string("s#") + kM1 + "([^" + kM2 + "])([^" + kM2 + "]*)" + kM2 + "[^" + kM3 + "]#\\1" +
       kM1 + "\\2" + kM2 + "#\nt" + label + "\n";
  s += std::string("s#") + kM1 + kM2 + "[^" + kM3 + "]#>" + kM1 + kM2 + "#\nt" + label + "\n";
  s += std::string("s#") + kM1 + "[^" + kM2 + "]*" + kM2 + kM3 + "##\nt" + label + "\n";
  return s;
}

std::string SedScript() {
  // The match length of the rules whose every match has the same length (0: it varies).
  static const size_t kFixed[16] = {0, 0, 0, 9, 10, 20, 26, 40, 20, 19, 15, 0, 14, 0, 0, 0};
  std::string s = std::string("s#") + kSerial + "#" + std::string(strlen(kSerial), 'X') + "#gI\n";
  size_t count = 0;
  const suvel::ScrubRule* rules = suvel::ScrubRules(&count);
  for (size_t i = 0; i < count && i < 16; i++)
    s += SedRule(static_cast<int>(i), rules[i], kFixed[i]);
  return s;
}

}  // namespace

int main() {
  const size_t bytes = Env("SUVEL_FINISH_BENCH_LOG_BYTES", 1048576);
  const int pairs = static_cast<int>(Env("SUVEL_FINISH_BENCH_PAIRS", 7));
  char tmpl[] = "/tmp/suvel_finish_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  setenv("ORVANE_ROOT", root.c_str(), 1);
  tolvar_set_syslog_flush_msgs(false);
  fs::create_directories(root + kFaultlogs);
  WriteFile(root + "/capabilities.plist",
            std::string("<plist version=\"1.0\"><dict><key>SerialNumber</key><string>") + kSerial +
                "</string></dict></plist>");
  const std::string log = MakeLog(bytes);
  const std::string source = root + "/source.log";
  WriteFile(source, log);
  WriteFile(root + "/rules.sed", SedScript());
  const std::string peer_out = root + "/peer.out";
  const std::string peer = "LC_ALL=C sed -E -f '" + root + "/rules.sed' '" + source +
                           "' | LC_ALL=C tr -c '[:print:][:space:]' '.' > '" + peer_out + "'";

  auto ours = [&]() -> std::string {
    for (const auto& e : fs::directory_iterator(root + kFaultlogs)) fs::remove(e.path());
    WriteFile(root + kLog, log);
    double t = 0;
    {
      orv::bench::QuietStdout quiet;
      tolvar::ResetLogRingForTest();
      t = Time([&] {
        if (submitRestoreLogFile(nullptr, kLog, "/mnt1") != 0) {
          fprintf(stderr, "submitRestoreLogFile failed\n");
          exit(1);
        }
      });
    }
    fs::directory_iterator it(root + kFaultlogs);
    const std::string report = ReadFile(it->path());
    return std::to_string(t) + "\n" + report.substr(report.find('\n') + 1);
  };
  auto theirs = [&]() -> std::string {
    fs::remove(peer_out);
    int status = 0;
    const double t = Time([&] { suvel::testing::CommandOutput(peer, &status); });
    if (status != 0) {
      fprintf(stderr, "failed: %s\n", peer.c_str());
      exit(1);
    }
    return std::to_string(t) + "\n" + ReadFile(peer_out);
  };
  auto split = [](const std::string& s, double* t) {
    *t = atof(s.c_str());
    return s.substr(s.find('\n') + 1);
  };

  double t = 0;
  const std::string a = split(ours(), &t);
  const std::string b = split(theirs(), &t);
  if (a != b || a.size() != log.size()) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    fprintf(stderr, "outputs differ at byte %zu (ours %zu bytes, peer %zu bytes)\n", i, a.size(),
            b.size());
    fprintf(stderr, "ours: %.80s\npeer: %.80s\n", a.c_str() + std::min(i, a.size()),
            b.c_str() + std::min(i, b.size()));
    return 1;
  }
  std::vector<double> ratios, mine, peers;
  for (int i = 0; i < pairs; i++) {
    double to = 0, tp = 0;
    split(ours(), &to);
    split(theirs(), &tp);
    mine.push_back(to);
    peers.push_back(tp);
    ratios.push_back(tp / to);
  }
  printf("report of a %zu-byte restore log: ours %.4f s, sed -E -f + tr %.4f s (median of %d)\n",
         bytes, Median(mine), Median(peers), pairs);
  printf("ratio (peer / ours), median: %.2f (aim: at least 1.0)\n", Median(ratios));
  fs::remove_all(root);
  return 0;
}
