// conv_crashsim: runs a conversion in process on the fault-injecting device and cuts the power
// at a chosen write, for the crash test.
//
//   conv_crashsim IMAGE CUT OUT [-n] [-fail read|write|barrier OFFSET]
//
// Loads IMAGE into a memory disk (4096-byte sectors, so a Vomo medium is converted as one), stacks
// the fault device on it with the power cut at write CUT (0: never), and runs the converter on it
// through its device seam. When the cut strikes, or the run ends, the state a restart would find
// (what was durable) is written to OUT. Prints "writes N" (the writes the run issued) and "cut"
// when the cut struck. Exit status 0, or 1 for a usage or I/O error.
//
// -fail makes one kind of transfer fail with an I/O error: every read or every write that
// covers device byte OFFSET, or the first barrier after such a write. The run's fatal
// location and result are then printed as "location L result R".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "container-tools/convert/velkmigrate.h"
#include "container/testdev/faultdev.h"
#include "container/testdev/memdev.h"
#include "container/volume/velk_register.h"

namespace {

std::shared_ptr<velk_testdev::MemDisk> g_disk;
std::shared_ptr<velk_testdev::FaultPlan> g_plan;
const char* g_out = nullptr;
uint64_t g_size = 0;

// The planted transfer failure of -fail.
enum class fail_kind { none, read, write, barrier };
fail_kind g_fail = fail_kind::none;
uint64_t g_fail_off = 0;
bool g_fail_armed = false;  // barrier: a write over the offset has been seen
bool covers(uint64_t off, size_t len) { return g_fail_off >= off && g_fail_off - off < len; }

[[noreturn]] void dump_and_exit(bool cut) {
  auto survivor = g_disk->PowerCut();
  std::vector<uint8_t> buf(1 << 20);
  const int fd = open(g_out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) _exit(1);
  // Zero stretches stay holes of the output.
  static const std::vector<uint8_t> zero(1 << 20, 0);
  for (uint64_t off = 0; off < g_size; off += buf.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), g_size - off));
    survivor->ReadBytes(off, buf.data(), n);
    if (!memcmp(buf.data(), zero.data(), n)) continue;
    if (pwrite(fd, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) _exit(1);
  }
  if (ftruncate(fd, static_cast<off_t>(g_size)) != 0) _exit(1);
  close(fd);
  printf("writes %llu\n%s", static_cast<unsigned long long>(g_plan->writes()), cut ? "cut\n" : "");
  fflush(stdout);
  _exit(0);
}

// The converter's seam over a device handle: byte ranges are whole sectors.
struct dev_disk : conv_disk {
  dev_handle_t* h;
  uint32_t ss;
  dev_disk(dev_handle_t* handle, uint32_t sector) : h(handle), ss(sector) {}
  void check(int err) {
    // The first failure after the cut: the machine is off.
    if (err && g_plan->faults()) dump_and_exit(true);
  }
  ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
    if (off % ss || len % ss) return errno = EINVAL, -1;
    if (g_fail == fail_kind::read && covers(off, len)) return errno = EIO, -1;
    const int e = dev_read(h, off / ss, static_cast<uint32_t>(len / ss), buf, nullptr);
    check(e);
    return e ? (errno = e, -1) : static_cast<ssize_t>(len);
  }
  ssize_t pwrite(int, const void* buf, size_t len, uint64_t off) override {
    if (off % ss || len % ss) return errno = EINVAL, -1;
    if (g_fail == fail_kind::write && covers(off, len)) return errno = EIO, -1;
    if (g_fail == fail_kind::barrier && covers(off, len)) g_fail_armed = true;
    const int e = dev_write(h, off / ss, static_cast<uint32_t>(len / ss), buf, nullptr);
    check(e);
    return e ? (errno = e, -1) : static_cast<ssize_t>(len);
  }
  int fsync(int) override {
    const int e = dev_barrier(h, 1);
    check(e);
    return e;
  }
  // The crypto view is the same device here (nothing is enciphered); the context record is
  // accepted.
  int attach_crypto_view(conv_ctx* c) override {
    c->crypto_fd = c->plain_fd;
    return 0;
  }
  int set_conv_ctx(int, const uint8_t*) override { return 0; }
  bool in_memory() const override { return true; }
  int barrier(int, bool full) override {
    if (g_fail_armed) {
      g_fail_armed = false;
      g_fail_off = UINT64_MAX;  // only the first barrier after the write fails
      return EIO;
    }
    const int e = dev_barrier(h, full ? 1 : 0);
    check(e);
    return e;
  }
};

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  conv_dev_register();  // the container library opens the device being converted
  if (argc < 4) {
    fprintf(stderr, "usage: conv_crashsim IMAGE CUT OUT [-n] [-fail read|write|barrier OFFSET]\n");
    return 1;
  }
  const int in = open(argv[1], O_RDONLY);
  if (in < 0) return perror(argv[1]), 1;
  g_size = static_cast<uint64_t>(lseek(in, 0, SEEK_END));
  const uint32_t ss = 4096;
  g_disk = velk_testdev::MemDisk::Create(g_size / ss, ss);
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t off = 0; off < g_size; off += buf.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), g_size - off));
    if (pread(in, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) return 1;
    g_disk->WriteBytes(off, buf.data(), n);
  }
  close(in);
  g_out = argv[3];
  g_plan = std::make_shared<velk_testdev::FaultPlan>();
  const long cut = strtol(argv[2], nullptr, 10);
  if (cut > 0) g_plan->CutPowerAtWrite(static_cast<uint64_t>(cut));
  dev_handle_t* h = velk_testdev::WrapFaulty(g_disk->Open(O_RDWR), g_plan);
  dev_disk disk(h, ss);
  static conv_ctx ctx;
  ctx.disk = &disk;
  ctx.plain_fd = open("/dev/null", O_RDWR);
  ctx.crypto_fd = ctx.plain_fd;
  ctx.sector_size = ss;
  ctx.device_size = g_size;
  ctx.device_path = argv[1];
  ctx.start_time = time(nullptr);
  for (int i = 4; i < argc; i++) {
    if (!strcmp(argv[i], "-n")) {
      ctx.opt.finalize = false;
    } else if (!strcmp(argv[i], "-fail") && i + 2 < argc) {
      const char* kind = argv[++i];
      g_fail = !strcmp(kind, "read")      ? fail_kind::read
               : !strcmp(kind, "write")   ? fail_kind::write
               : !strcmp(kind, "barrier") ? fail_kind::barrier
                                          : fail_kind::none;
      if (g_fail == fail_kind::none) return fprintf(stderr, "-fail: %s\n", kind), 1;
      g_fail_off = strtoull(argv[++i], nullptr, 0);
    } else {
      return fprintf(stderr, "unknown argument %s\n", argv[i]), 1;
    }
  }
  ctx.mount_path = "/crash-view";  // nothing is mounted there
  bool skipped = false;
  const int err = conv_run(&ctx, &skipped);
  dev_barrier(h, 1);
  if (err) fprintf(stderr, "conversion ended with %d\n", err);
  if (g_fail != fail_kind::none) printf("location %d result %d\n", ctx.location, ctx.result);
  dump_and_exit(false);
}
