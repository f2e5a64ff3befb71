// haltscribe: turns what the last kernel panic left behind into report files.
//
//   haltscribe [-r DIR]
//
// Exit status: the sum of 4 (the partition's panic report could not be saved), 1 (the NVRAM
// panic report could not be saved) and 2 (the gas-gauge report could not be saved); 1 also
// when the registry cannot be reached.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/cli.h"
#include "platform/base/sysroot.h"
#include "platform/exception/stackshot.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"
#include "platform/report/report.h"
#include "platform/report/settings.h"
#include "platform/syslog/syslog.h"
#include "reporting/panic/haltscribe.h"
#include "reporting/panic/panic_report.h"

using namespace orv;
using namespace orv::panic;

namespace {

// Set by open_options_node; both NVRAM helpers below depend on it, so nothing may touch a property
// before that call. main releases it at the end.
rg_registry_entry_t g_options = Rg_OBJECT_NULL;
// Keeps this default unless find_panic_log_partition finds a marked disk and replaces the part
// after "/dev/r".
char g_device[80] = "/dev/rdisk3";
// Tells read_panic_buffer whether the device was really identified, which turns on its check of
// the first bytes.
bool g_found = false;

// The caller owns the returned reference; null means that the key string could not be made or the
// property is absent.
yk::Ref<YkTypeRef> copy_nvram_property(const char* name) {
  auto key = yk::str(name);
  if (!key) {
    orv_syslog(ORV_LOG_ERR, "haltscribe", "Error YkString for key %s", name);
    return nullptr;
  }
  return yk::adopt(RgRegistryEntryCreateYkProperty(g_options, key.get(), nullptr, 0));
}

void set_nvram_property(const char* name, const std::string& text) {
  auto key = yk::str(name);
  if (!key) {
    orv_syslog(ORV_LOG_ERR, "haltscribe", "Error creating YkString for key %s", name);
    return;
  }
  auto cur = copy_nvram_property(name);
  if (cur) {
    // An existing property keeps its type, and a type outside the first three is written as data.
    // Text that does not fit the type is refused: "0" for a boolean property logs an error and
    // leaves the old value.
    const char* kind = yk::as_bool(cur.get())     ? "boolean"
                       : yk::as_number(cur.get()) ? "number"
                       : yk::as_string(cur.get()) ? "string"
                                                  : "data";
    auto v = nvram_value_from_string(text, kind);
    if (!v) {
      orv_syslog(ORV_LOG_ERR, "haltscribe", "Error creating YkTypeRef for value %s", text.c_str());
      return;
    }
    RgRegistryEntrySetYkProperty(g_options, key.get(), v.get());
    return;
  }
  // With no current value to copy the type from, the kinds are tried in this order until the
  // registry accepts one. A kind the text cannot be parsed as is passed over.
  for (const char* kind : {"data", "string", "number", "boolean"}) {
    auto v = nvram_value_from_string(text, kind);
    if (v && RgRegistryEntrySetYkProperty(g_options, key.get(), v.get()) == kRgReturnSuccess)
      return;
  }
}

// Walks all registry entries for a media object that has the panic-log marker on itself or an
// ancestor and that is a whole disk rather than a slice. The first match sets g_device and
// g_found; without one the default device stays in use.
void find_panic_log_partition() {
  g_found = false;
  rg_iterator_t it = Rg_OBJECT_NULL;
  if (RgRegistryCreateIterator(kRgMasterPortDefault, kRgServicePlane, kRgRegistryIterateRecursively,
                               &it) != kRgReturnSuccess)
    return;
  while (rg_object_t o = RgIteratorNext(it)) {
    bool stop = false;
    if (RgObjectConformsTo(o, "RgMedia")) {
      auto k = yk::str("EmbeddedDeviceTypePanicLog");
      auto v = yk::adopt(RgRegistryEntrySearchYkProperty(
          o, kRgServicePlane, k.get(), nullptr,
          kRgRegistryIterateRecursively | kRgRegistryIterateParents));
      YkBooleanRef b = yk::as_bool(v.get());
      if (b && YkBooleanGetValue(b)) {
        YkMutableDictionaryRef props = nullptr;
        if (RgRegistryEntryCreateYkProperties(o, &props, nullptr, 0) == kRgReturnSuccess && props) {
          // Takes over the reference to props, which is then released on leaving this block; the
          // BSD name is copied into a std::string and outlives it.
          auto hold = yk::adopt(props);
          std::string bsd = yk::utf8(yk::get_string(props, "BSD Name"));
          YkBooleanRef whole = yk::get_bool(props, "Whole");
          // A BSD name is a device node name: no separators.
          if (!bsd.empty() && bsd.find('/') == std::string::npos && whole &&
              YkBooleanGetValue(whole)) {
            // Offset 6 is just past "/dev/r", so "disk2" gives "/dev/rdisk2".
            snprintf(g_device + 6, sizeof g_device - 6, "%s", bsd.c_str());
            g_found = true;
            stop = true;
          }
        }
      }
    }
    // The match sets a flag instead of breaking out directly, so that this release also runs for
    // the matching object.
    RgObjectRelease(o);
    if (stop) break;
  }
  RgObjectRelease(it);
}

// Searches raw bytes, which may contain NULs that would stop strstr. The first match wins. A
// needle longer than the range returns null early, and the loop bound keeps memcmp inside the
// range.
const uint8_t* find(const uint8_t* hay, size_t n, const char* needle) {
  size_t m = strlen(needle);
  if (m > n) return nullptr;
  for (size_t i = 0; i + m <= n; ++i)
    if (memcmp(hay + i, needle, m) == 0) return hay + i;
  return nullptr;
}

// Results are ignored, so a failed discard does not stop the report. On a regular file the hole
// reads back as zeros and the size stays the same; if the device was identified, read_panic_buffer
// then rejects it on the next run, and the same panic is not reported twice.
void discard_first_block(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (S_ISBLK(st.st_mode)) {
    uint64_t range[2] = {0, 4096};
    ioctl(fd, BLKDISCARD, range);
  } else if (S_ISREG(st.st_mode)) {
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096);
  }
}

// Returns -1 when the property is absent, 1 when converting or saving fails and 0 when the report
// is saved. The callers need all three: absence is not an error for the exit status, and they
// touch the NVRAM record on 0 alone.
int save_nvram_report(const char* name, const char* dir, const char* type,
                      const std::vector<uint8_t>* ota, double at,
                      std::string (*conv)(YkTypeRef, bool*)) {
  auto v = copy_nvram_property(name);
  if (!v) {
    orv_syslog(ORV_LOG_DEBUG, "haltscribe", "No %s data in RgRegistry", name);
    return -1;
  }
  bool ok = false;
  std::string text = conv(v.get(), &ok);
  if (!ok) {
    orv_syslog(ORV_LOG_ERR, "haltscribe", "Failed to convert raw %s data to a string", name);
    return 1;
  }
  LegacyPanicReport r(type, at, text, ota);
  return r.saveToDir(dir) ? 0 : 1;
}

std::string core_stamp(double at) {
  // The offset turns the report clock's seconds into Unix time. The fields run from year to second
  // with fixed widths, which is what lets process_kernel_core order copies by name.
  time_t t = static_cast<time_t>(at + report::kAbsoluteTimeEpoch);
  struct tm tm;
  localtime_r(&t, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d-%H%M%S", &tm);
  return b;
}

// The directory the copies go to for a crash-log directory path, or "" when it does not map.
std::string mapped_core_dir(const std::string& dir, bool create) {
  // "/Library/Logs/Faultlogs/Panics" splits into "", "Library", "Logs", "Faultlogs" and "Panics",
  // and maps to the base below plus "/Panics". The result has no orv::path prefix yet; callers add
  // it when they use the path.
  std::vector<std::string> parts;
  size_t s = 0;
  for (;;) {
    size_t c = dir.find('/', s);
    parts.push_back(dir.substr(s, c == std::string::npos ? std::string::npos : c - s));
    if (c == std::string::npos) break;
    s = c + 1;
  }
  // The empty first part is what a leading slash leaves behind, so relative paths do not map.
  if (parts.size() < 4 || !parts[0].empty() || parts[1] != "Library" || parts[2] != "Logs" ||
      parts[3] != "Faultlogs")
    return "";
  std::string base = "/private/var/mobile/Library/Logs/Faultlogs";
  if (create) {
    mkdir(orv::path("/private/var/mobile/Library/Logs").c_str(), 0755);
    mkdir(orv::path(base).c_str(), 0755);
  }
  for (size_t i = 4; i < parts.size(); ++i) {
    // Dropping "." and ".." keeps the result below the base directory.
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") continue;
    base += "/" + parts[i];
    // Just the last component gets 0750. mkdir results are ignored, since the directories usually
    // exist already.
    if (create) mkdir(orv::path(base).c_str(), i + 1 == parts.size() ? 0750 : 0755);
  }
  return base;
}

// Copies len bytes at offset off of the core file into a temporary file, then renames it, so a
// partial copy never appears under the final name. buf must hold at least kCoreChunk bytes.
void convert_kernel_core(std::vector<uint8_t>* buf, int core, uint64_t off, uint64_t len,
                         const std::string& dir, double at, const char* suffix) {
  // Has to come before mkstemp, because it also creates the Logs directory in which the temporary
  // file is placed.
  std::string target_dir = mapped_core_dir(dir, true);
  std::string target =
      target_dir.empty() ? "" : target_dir + "/" + core_stamp(at) + ".kernel" + suffix;
  std::string tmpl = orv::path("/private/var/mobile/Library/Logs/tempKernelCore.XXXXXX");
  std::vector<char> t(tmpl.begin(), tmpl.end());
  t.push_back(0);
  int out = mkstemp(t.data());
  if (out < 0) return;
  // mkstemp creates the file with mode 0600; this opens it for reading by others before it gets
  // its final name.
  fchmod(out, 0644);
  printf("converting %lld bytes to %s...\n", static_cast<long long>(len), t.data());
  if (lseek(core, static_cast<off_t>(off), SEEK_SET) < 0) {
    close(out);
    unlink(t.data());
    return;
  }
  uint64_t done = 0;
  while (done < len) {
    ssize_t r = read(core, buf->data(), kCoreChunk);
    if (r <= 0) break;
    // The last read may run past the section, so the write is cut to what remains: with len
    // 0x180000 the first pass writes 0x100000 bytes and the second 0x80000.
    size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, static_cast<uint64_t>(r)));
    if (write(out, buf->data(), want) != static_cast<ssize_t>(want)) break;
    done += want;
    // A short read is taken as the end of the file. If the section is complete by then, done
    // equals len and the copy is kept; otherwise it is removed below.
    if (static_cast<size_t>(r) < kCoreChunk) break;
  }
  if (done == len && !target.empty()) {
    printf("renaming to %s...\n", target.c_str());
    if (rename(t.data(), orv::path(target).c_str()) != 0) unlink(t.data());
  } else {
    perror("read");
    unlink(t.data());
  }
  close(out);
}

void process_kernel_core(const std::string& dir, double at) {
  std::vector<uint8_t> buf(kCoreChunk);
  std::string path = orv::path("/private/var/vm/kernelcore");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ssize_t n = read(fd, buf.data(), 0x4000);
  // The full 0x4000-byte header block has to be there; a smaller file is left untouched.
  if (n != 0x4000) {
    perror("read");
    close(fd);
    return;
  }
  if (memcmp(buf.data(), "Sad Qom\0", 8) != 0) {
    close(fd);
    return;
  }
  uint64_t h[5];
  // Word 0 is the magic just checked. Words 1 and 2 are used below as offset and length of the log
  // section, words 3 and 4 as those of the compressed core, all in the machine's byte order.
  memcpy(h, buf.data(), 40);
  // Old copies: the directory the copies are written to, newest names first; four are kept.
  std::string copies = mapped_core_dir(dir, false);
  if (!copies.empty()) {
    std::vector<std::string> names;
    if (DIR* d = opendir(orv::path(copies).c_str())) {
      while (dirent* e = readdir(d)) {
        std::string nm = e->d_name;
        // The size test leaves out a file named just ".core.gz".
        if (nm.size() > 8 && nm.size() >= 8 && nm.compare(nm.size() - 8, 8, ".core.gz") == 0)
          names.push_back(nm);
      }
      closedir(d);
    }
    // Descending names put the latest time stamp first, so the deletions below start at the fifth
    // newest. Six copies lose their two oldest; this happens before the new copy is written, so
    // five can remain after the run.
    std::sort(names.begin(), names.end(), std::greater<std::string>());
    for (size_t i = kKeptCoreCopies; i < names.size(); ++i) {
      std::string p = copies + "/" + names[i];
      printf("removing %s\n", p.c_str());
      unlink(orv::path(p).c_str());
    }
  }
  convert_kernel_core(&buf, fd, h[1], h[2], dir, at, ".core.log");
  bool copied = false;
  if (h[4] != 0) {
    convert_kernel_core(&buf, fd, h[3], h[4], dir, at, ".core.gz");
    copied = true;
  }
  close(fd);
  // Opened again because the first descriptor is read-only. Writing starts at offset 0, so the
  // first chunk erases the magic, and a later run then stops at the header check instead of
  // copying the same core again.
  int w = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (w >= 0) {
    std::vector<uint8_t> zero(kCoreChunk, 0);
    uint64_t end = h[3] + h[4], written = 0;
    if (end < h[3]) end = UINT64_MAX;
    // Whole chunks are written, so the end is rounded up: an end of 0x180000 writes 0x200000
    // bytes.
    while (written < end) {
      ssize_t r = write(w, zero.data(), zero.size());
      if (r != static_cast<ssize_t>(zero.size())) break;
      written += static_cast<uint64_t>(r);
    }
    fsync(w);
    close(w);
  }
  if (copied && report::QYGetBoolAnswer("InternalBuild")) {
    // The alert is recorded, never waited on.
    std::string alerts = orv::path("/var/log/alerts.log");
    int a = open(alerts.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (a >= 0) {
      std::string line = "Your device has recovered from a panic\tFile a issuo now?\tOK\tCancel\n";
      (void)!write(a, line.data(), line.size());
      close(a);
    }
  }
}

}  // namespace

namespace {
const char kCliUsage[] =
    "usage: haltscribe [-r DIR]\n"
    "Saves the panic log of the last halt into /var/db/Haltlogs/ at start-up.\n"
    "  -r DIR     write the report into DIR\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

// What a run was asked for: the directory the reports go to (the default one when none is
// given) and, with it, the UUID of the update in progress from NVRAM.
struct HaltscribeArgs {
  // Separate from dir_store so that dir() can return null when -r was not given.
  bool has_dir = false;
  std::string dir_store;
  // Null unless -r was given and NVRAM holds the UUID as data; parse_arguments appends a NUL to
  // the bytes.
  std::unique_ptr<std::vector<uint8_t>> ota;
  const char* dir() const { return has_dir ? dir_store.c_str() : nullptr; }
};

// Exit status parts (see the top of this file).
constexpr int kPartitionReportFailed = 4;
// The three parts are separate bits, so the sum can be taken apart again: 6 means that the
// partition report and the gas-gauge report both failed. A run adds at most one of 4 and 1,
// because the panic report comes from one source.
constexpr int kNvramReportFailed = 1;
constexpr int kGasGaugeReportFailed = 2;

void make_halt_log_dir() {
  std::string hl = orv::path("/var/db/Haltlogs/");
  mkdir(orv::path("/var/db").c_str(), 0755);
  mkdir(hl.c_str(), 0775);
  // A failed chown is tolerated, so a run without the right to change owners still goes on.
  if (chown(hl.c_str(), 0, 80) != 0) {
  }
  // mkdir's mode is reduced by the umask and has no effect on an existing directory, so the mode
  // is set explicitly.
  chmod(hl.c_str(), 0775);
}

// Sets g_options to the registry's NVRAM options node; false (after saying why) without one.
bool open_options_node() {
  rg_port_t port;
  rg_return_t rr = RgMasterPort(0, &port);
  if (rr != kRgReturnSuccess) {
    orv_syslog(ORV_LOG_ERR, "haltscribe", "Error (%d) getting the RgMaster port", rr);
    fprintf(stderr, "haltscribe: Error (%d) getting the RgMaster port\n", rr);
    return false;
  }
  g_options = RgRegistryEntryFromPath(port, "RgDeviceTree:/options");
  if (!g_options) {
    orv_syslog(ORV_LOG_ERR, "haltscribe", "Error getting a reference to RgDeviceTree:/options");
    // The system log keeps the record; whoever ran the program sees the reason too.
    fprintf(stderr,
            "haltscribe: Error getting a reference to RgDeviceTree:/options (the device has no "
            "NVRAM options node)\n");
    return false;
  }
  return true;
}

// Reads the options (after the options node is open: -r reads the update's UUID from NVRAM).
void parse_arguments(int argc, char** argv, HaltscribeArgs* a) {
  int c;
  while ((c = getopt(argc, argv, "r:")) != -1) {
    if (c != 'r') continue;
    a->dir_store = optarg;
    a->has_dir = true;
    // Read again for each -r, after which the last one given decides both directory and UUID.
    auto v = copy_nvram_property("ota-uuid");
    a->ota.reset();
    if (YkDataRef d = yk::as_data(v.get())) {
      // The bytes are copied because d belongs to v, which is released at the end of this pass.
      a->ota = std::make_unique<std::vector<uint8_t>>(YkDataGetBytePtr(d),
                                                      YkDataGetBytePtr(d) + YkDataGetLength(d));
      a->ota->push_back(0);
    }
  }
}

// Reads the panic buffer from the partition; false (logged) when it holds no panic data.
bool read_panic_buffer(int fd, std::vector<uint8_t>* buf) {
  if (g_found) {
    ssize_t n = pread(fd, buf->data(), 4096, 0);
    // Covers a failed read (-1) as well as a short one, so the loop never looks at bytes that were
    // not read. One zero among the first eight is enough to reject the partition.
    bool zero = n < 8;
    for (ssize_t i = 0; !zero && i < 8; ++i)
      if ((*buf)[static_cast<size_t>(i)] == 0) zero = true;
    if (n < 4096 || zero) {
      orv_syslog(ORV_LOG_ERR, "haltscribe", "no valid panic data detected from %s", g_device);
      return false;
    }
  }
  // Reads again from offset 0, now the full 512 KiB; a device that delivers less is rejected
  // below.
  ssize_t n = pread(fd, buf->data(), kPanicBufferSize, 0);
  if (n == -1) {
    orv_syslog(ORV_LOG_ERR, "haltscribe", "no panic data detected from %s", g_device);
    return false;
  }
  if (static_cast<size_t>(n) != kPanicBufferSize) {
    orv_syslog(ORV_LOG_ERR, "haltscribe",
               "Unexpected read result (%zu of %zu bytes) of panic data (%s): errno %d",
               static_cast<size_t>(n), kPanicBufferSize, g_device, errno);
    return false;
  }
  return true;
}

// Keeps the whole raw buffer aside when the preferences ask for it.
void save_raw_kc_data(const uint8_t* b) {
  if (!report::DilytPreferencesGetBoolValue("saveRawKCData", "com.tavix.haltscribe", nullptr))
    return;
  std::string raw = orv::path("/var/tmp/panic-kcData.bin");
  int r = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (r >= 0) {
    // O_CREAT applies its mode to new files only; a file left from an earlier run gets 0600 here.
    fchmod(r, 0600);
    (void)!write(r, b, kPanicBufferSize);
    close(r);
  }
}

// The panic report of the buffer read from the partition; 0 or kPartitionReportFailed.
int save_partition_report(const std::vector<uint8_t>& buf, const HaltscribeArgs& a, double at) {
  // The buffer takes one of three shapes: text followed by a marked binary stackshot, text ended
  // by "****", or neither. The last two leave ss null with length 0 and add a note saying so.
  std::vector<std::string> notes;
  const uint8_t* b = buf.data();
  const uint8_t* marker = find(b, kPanicBufferSize, "Stackshot Binary Data: BEGIN>>\n");
  std::string text;
  const uint8_t* ss = nullptr;
  size_t ss_len = 0;
  if (marker) {
    text.assign(reinterpret_cast<const char*>(b), static_cast<size_t>(marker - b));
    size_t start = static_cast<size_t>(marker - b) + 32;
    // With the marker ending on the buffer's last byte, start would be kPanicBufferSize + 1 and
    // the subtraction below would wrap to a huge length.
    if (start <= kPanicBufferSize) {
      ss = b + start;
      const uint8_t* end = find(ss, kPanicBufferSize - start, "<<END\n");
      // Without an end mark, everything up to the end of the buffer is taken as the stackshot.
      ss_len = end ? static_cast<size_t>(end - ss) : kPanicBufferSize - start;
    }
    save_raw_kc_data(b);
  } else if (const uint8_t* stars = find(b, kPanicBufferSize, "****")) {
    notes.push_back("No stackshot snapshot found, ignoring dump");
    text.assign(reinterpret_cast<const char*>(b), static_cast<size_t>(stars - b));
  } else {
    notes.push_back("No stackshot data found, 1K of buffer included as panic string");
    text.assign(reinterpret_cast<const char*>(b), 1024);
  }
  PanicReport r(text);
  r.useStackshotBuffer(ss, static_cast<uint32_t>(ss_len), nullptr, at, orv_mach_absolute_time(), 0);
  if (a.ota) {
    size_t n = 0;
    while (n < a.ota->size() && (*a.ota)[n]) ++n;
    // n stops at the first NUL, which keeps the appended terminator out of the note.
    notes.push_back("OTA UUID: " + std::string(reinterpret_cast<const char*>(a.ota->data()), n) +
                    "\n");
  }
  r.addNotes(notes);
  return r.saveToDir(a.dir()) ? 0 : kPartitionReportFailed;
}

// The panic report: from the panic log partition when it opens (its first block is discarded
// once read), else from NVRAM. Returns the exit status part.
int save_panic_report(const HaltscribeArgs& a, double at) {
  find_panic_log_partition();
  orv_syslog(ORV_LOG_DEBUG, "haltscribe", "Opening %s\n", g_device);
  int fd = orv_open(g_device, O_RDONLY | O_CLOEXEC);
  // NVRAM is the fallback only when the device cannot be opened. A device that opens but holds no
  // valid panic data gives status 0 and no report.
  if (fd < 0) {
    int rc = save_nvram_report("qmrt,panic-info", a.dir(), report::kWqProblemTypePanic, a.ota.get(),
                               at, panic_info_to_string);
    // Overwritten after a successful save alone, so a failed one leaves the record for the next
    // run.
    if (rc == 0) set_nvram_property("qmrt,panic-info", "0");
    return rc == 1 ? kNvramReportFailed : 0;
  }
  int status = 0;
  std::vector<uint8_t> buf(kPanicBufferSize);
  if (read_panic_buffer(fd, &buf)) {
    // The unmap needs write access to the node.
    int wfd = orv_open(g_device, O_RDWR | O_CLOEXEC);
    if (wfd >= 0) {
      // The report is built from the copy in buf, so discarding the block before saving does not
      // affect its content.
      discard_first_block(wfd);
      close(wfd);
    }
    status = save_partition_report(buf, a, at);
  }
  close(fd);
  return status;
}

// The gas gauge's last update record from NVRAM; the exit status part.
int save_gas_gauge_report(const HaltscribeArgs& a, double at) {
  int rc = save_nvram_report("gg-data-update-info", a.dir(), report::kDilytProblemTypeGasGauge,
                             a.ota.get(), at, gas_gauge_info_to_string);
  // Here the record's name is the value being written, not the key. As with the panic record,
  // nothing is written unless the report was saved.
  if (rc == 0) set_nvram_property("RgNVRAM-DELETE-PROPERTY", "gg-data-update-info");
  return rc == 1 ? kGasGaugeReportFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A result of 0 or more ends the run here, before any directory, NVRAM property or partition is
  // touched.
  if (const int s_ = orv::cli_options(argc, argv, "haltscribe", "r:", nullptr, kCliUsage); s_ >= 0)
    return s_;
  orv_syslog(ORV_LOG_DEBUG, "haltscribe", "Launched haltscribe");
  make_halt_log_dir();
  if (!open_options_node()) return 1;
  // Taken once, so that the reports and kernel core copies of one run carry the same time.
  double at = report::absolute_time_now();
  HaltscribeArgs args;
  parse_arguments(argc, argv, &args);
  int status = save_panic_report(args, at);
  status += save_gas_gauge_report(args, at);
  // The directory is fixed, so -r does not move the core copies, and their outcome has no part in
  // the exit status.
  process_kernel_core("/Library/Logs/Faultlogs/Panics", at);
  RgObjectRelease(g_options);
  fflush(nullptr);
  return status;
}
