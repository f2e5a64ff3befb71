// "BXDIFF50" applied to a file in place through a PagedFile.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/digest/digest.h"
#include "update/archive/stream/pbzx_stream.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/pc_log.h"
#include "update/patch/bxpatch.h"
#include "update/patch/bxpatch5_layout.h"
#include "update/patch/paged_file.h"
#include "update/patch/patch_int.h"

using namespace orv_patch;

namespace {

constexpr size_t kPiece = 4096;
constexpr size_t kCacheBytes = 0xa00000;
constexpr size_t kInitialRecords = 2000;
constexpr size_t kDoubleUpTo = 99999;

struct MemStreamDeleter {
  void operator()(ILZMAMemStream* s) const { destroyILZMAMemStream(s); }
};
using MemStream = std::unique_ptr<ILZMAMemStream, MemStreamDeleter>;

// One decoded record, the chosen variant's fields only.
struct Control {
  uint64_t diff;
  uint64_t archive;
  int64_t delta;
};

// Plays the patch without writing: the output in order (each record's diff bytes added to the
// input read from the untouched file, then its archive bytes) goes through SHA-1 and must give
// the patch's output digest. So streams that run short, and intact streams that do not make
// the output the patch promises, are refused while the file is still the input, which is what
// a retry (with another patch, or into a new file) needs. False after a message.
bool output_checks_out(const char* path, const std::vector<Control>& controls, ILZMAMemStream* diff,
                       ILZMAMemStream* arch, const uint8_t* out_digest, uint8_t* diff_buf,
                       uint8_t* in_buf) {
  const int fd = open(orv::path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PC_LOG_PERROR(path);
    return false;
  }
  orv_digest_ctx ctx;
  if (orv_digest_init(&ctx, ORV_DIGEST_SHA1) != 0) {
    close(fd);
    PC_LOG_FAIL("Error computing file digest");
    return false;
  }
  bool ok = true;
  uint64_t q = 0;
  for (size_t i = 0; ok && i < controls.size(); i++) {
    const Control& c = controls[i];
    for (uint64_t left = c.diff; ok && left > 0;) {
      const size_t n = left < kPiece ? static_cast<size_t>(left) : kPiece;
      if (patch_read_full(ILZMAMemStreamRead, diff, diff_buf, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("reading from diff stream");
        ok = false;
        break;
      }
      size_t got = 0;
      while (got < n) {
        const ssize_t r = pread(fd, in_buf + got, n - got, static_cast<off_t>(q + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got != n) {
        PC_LOG_FAIL("reading from input stream");
        ok = false;
        break;
      }
      for (size_t k = 0; k < n; k++) diff_buf[k] = static_cast<uint8_t>(diff_buf[k] + in_buf[k]);
      if (orv_digest_update(&ctx, diff_buf, n) != 0) ok = false;
      q += n;
      left -= n;
    }
    for (uint64_t left = c.archive; ok && left > 0;) {
      const size_t n = left < kPiece ? static_cast<size_t>(left) : kPiece;
      if (patch_read_full(ILZMAMemStreamRead, arch, diff_buf, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("reading from archive stream");
        ok = false;
        break;
      }
      if (orv_digest_update(&ctx, diff_buf, n) != 0) ok = false;
      left -= n;
    }
    q += static_cast<uint64_t>(c.delta);  // checked at decoding; wraps only after the last
  }
  close(fd);
  if (!ok) {
    orv_digest_free(&ctx);
    return false;
  }
  uint8_t digest[20];
  if (orv_digest_final(&ctx, digest) != 0) {
    PC_LOG_FAIL("Error computing file digest");
    return false;
  }
  if (memcmp(digest, out_digest, 20) != 0) {
    PC_LOG_FAIL(
        "Invalid output digest (the patch's streams do not give its output; file untouched)");
    return false;
  }
  return true;
}

// The retain, diff and archive passes over the records. With null streams (a plan) the
// same page operations run without data, so they succeed or fail exactly as the real ones.
bool run_passes(PagedFile* pf, const std::vector<Control>& controls, ILZMAMemStream* diff,
                ILZMAMemStream* arch, uint8_t* diff_buf, uint8_t* in_buf, int verbosity) {
  const bool real = diff != nullptr;
  bool ok = true;
  uint64_t q = 0;
  for (const Control& c : controls) {
    if (PagedFileRetainIn(pf, q, c.diff) != 0) {
      ok = false;
      break;
    }
    q += c.diff;
    q += static_cast<uint64_t>(c.delta);  // checked at decoding; wraps only after the last
  }
  if (ok && PagedFileReleaseAllIn(pf) != 0) ok = false;
  if (ok && verbosity >= 2) PagedFileDump(pf, "Input retained");
  uint64_t opos = 0;
  q = 0;
  for (size_t i = 0; ok && i < controls.size(); i++) {
    const Control& c = controls[i];
    if (verbosity >= 3) {
      fprintf(stderr, "DIFF STREAM: %zu o=%llu q=%llu diff=%llu archive=%llu delta=%lld\n", i,
              (unsigned long long)opos, (unsigned long long)q, (unsigned long long)c.diff,
              (unsigned long long)c.archive, (long long)c.delta);
      PagedFileDump(pf, "Before applying control");
    }
    uint64_t left = c.diff;
    while (ok && left > 0) {
      const size_t n = left < kPiece ? static_cast<size_t>(left) : kPiece;
      if (real &&
          patch_read_full(ILZMAMemStreamRead, diff, diff_buf, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("reading from diff stream");
        ok = false;
      } else if (PagedFileReadAndReleaseIn(pf, q, n, in_buf) != 0) {
        PC_LOG_FAIL("reading from input stream");
        ok = false;
      } else {
        if (real)
          for (size_t k = 0; k < n; k++)
            diff_buf[k] = static_cast<uint8_t>(diff_buf[k] + in_buf[k]);
        if (PagedFileRetainAndWriteOut(pf, opos, n, diff_buf) != 0) {
          PC_LOG_FAIL("writing output");
          ok = false;
        }
      }
      opos += n;
      q += n;
      left -= n;
    }
    opos += c.archive;
    q += static_cast<uint64_t>(c.delta);  // checked at decoding; wraps only after the last
  }
  if (ok && verbosity >= 2) PagedFileDump(pf, "Diff stream applied");
  if (ok && !PagedFileHasNoIn(pf)) {
    PC_LOG_FAIL("some input bytes are still mapped after diff expansion");
    ok = false;
  }
  opos = 0;
  for (size_t i = 0; ok && i < controls.size(); i++) {
    const Control& c = controls[i];
    if (verbosity >= 3)
      fprintf(stderr, "ARCHIVE STREAM: o=%llu q=%llu diff=%llu archive=%llu\n",
              (unsigned long long)opos, (unsigned long long)q, (unsigned long long)c.diff,
              (unsigned long long)c.archive);
    opos += c.diff;
    uint64_t left = c.archive;
    while (ok && left > 0) {
      const size_t n = left < kPiece ? static_cast<size_t>(left) : kPiece;
      if (real &&
          patch_read_full(ILZMAMemStreamRead, arch, diff_buf, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("reading from archive stream");
        ok = false;
      } else if (PagedFileRetainAndWriteOut(pf, opos, n, diff_buf) != 0) {
        PC_LOG_FAIL("writing output");
        ok = false;
      }
      opos += n;
      left -= n;
    }
  }
  if (ok && verbosity >= 2) PagedFileDump(pf, "Archive stream applied");
  if (ok && !PagedFileHasAllOut(pf)) {
    PC_LOG_FAIL(
        "some output bytes are missing or referenced more than once after archive expansion");
    ok = false;
  }
  return ok;
}

}  // namespace

extern "C" {

int BXPatch5InPlace(const char* path, const uint8_t* patch, size_t patch_size, int verbosity) {
  if (patch_size < kBx5Header) {
    PC_LOG_FAIL("Invalid patch size");
    return -1;
  }
  if (memcmp(patch, "BXDIFF50", 8) != 0) {
    PC_LOG_FAIL("Invalid patch header");
    return -1;
  }
  if ((patch_le32(patch + 12) & 1) == 0) {
    PC_LOG_FAIL("Patch can't be applied in-place");
    return -1;
  }
  const uint32_t variants = patch_le32(patch + 8);
  if (verbosity >= 1) fprintf(stderr, "Input variants in patch: %u\n", variants);
  uint8_t digest[20];
  if (getFileSHA1Digest(path, digest) != 0) {
    PC_LOG_FAIL("Error computing file digest");
    return -1;
  }
  if (memcmp(digest, patch + 40, 20) == 0) {
    if (verbosity >= 1) fprintf(stderr, "No-op patch matching, do nothing\n");
    return 0;
  }
  Bx5Layout L;
  if (variants == 0) {
    PC_LOG_FAIL("Input doesn't match any of the expected patch inputs");
    return -1;
  }
  if (bx5_layout(patch, patch_size, digest, &L) != kBx5Ok) return -1;
  if (verbosity >= 1) fprintf(stderr, "In-place patch matching entry %u\n", L.index);
  struct stat st;
  if (stat(orv::path(path).c_str(), &st) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  const uint64_t in_size = static_cast<uint64_t>(st.st_size);

  std::vector<uint8_t> diff_buf, in_buf, rec;
  std::vector<Control> controls;
  try {
    diff_buf.resize(kPiece);
    in_buf.resize(kPiece);
    rec.resize((size_t(variants) + 2) * 8);
    controls.reserve(kInitialRecords);
  } catch (const std::bad_alloc&) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  MemStream ctrl(createILZMAMemStream(patch + L.ctrl_off, L.ctrl_len));
  if (!ctrl) {
    PC_LOG_FAIL("Control stream init failed");
    return -1;
  }
  // Decode the records up to the one that completes the output, checking every range
  // while the file is still untouched.
  uint64_t opos = 0;
  int64_t ipos = 0;
  size_t records = 0;  // decoded, empty ones included
  while (opos < L.out_size) {
    const int64_t got = patch_read_full(ILZMAMemStreamRead, ctrl.get(), rec.data(), rec.size());
    if (got != static_cast<int64_t>(rec.size())) {
      PC_LOG_FAIL("reading from control stream S=%lld", (long long)got);
      return -1;
    }
    if (++records > kInPlaceMaxControlRecords) {
      PC_LOG_FAIL("too many control records in patch (more than %zu)", kInPlaceMaxControlRecords);
      return -1;
    }
    const int64_t d = patch_sm_value(rec.data()), a = patch_sm_value(rec.data() + 8);
    const int64_t p = patch_sm_value(rec.data() + 16 + size_t(L.index) * 8);
    if (d < 0 || ipos < 0 || static_cast<uint64_t>(ipos) > in_size ||
        static_cast<uint64_t>(d) > in_size - static_cast<uint64_t>(ipos)) {
      PC_LOG_FAIL("Invalid in segment in patch (record %zu)", records - 1);
      return -1;
    }
    uint64_t end;
    if (a < 0 || __builtin_add_overflow(opos, static_cast<uint64_t>(d), &end) ||
        __builtin_add_overflow(end, static_cast<uint64_t>(a), &end) || end > L.out_size) {
      PC_LOG_FAIL("Invalid out segment in patch (record %zu)", records - 1);
      return -1;
    }
    if (__builtin_add_overflow(ipos, d, &ipos) || __builtin_add_overflow(ipos, p, &ipos)) {
      PC_LOG_FAIL("Invalid in segment in patch (record %zu)", records - 1);
      return -1;
    }
    if (d == 0 && a == 0 && !controls.empty()) {
      // An empty record only moves the input position: folded into the previous one.
      if (__builtin_add_overflow(controls.back().delta, p, &controls.back().delta)) {
        PC_LOG_FAIL("Invalid in segment in patch (record %zu)", records - 1);
        return -1;
      }
      continue;
    }
    if (controls.size() == controls.capacity()) {
      const size_t cap = controls.capacity();
      try {
        controls.reserve(cap <= kDoubleUpTo ? cap * 2 : cap + cap / 2);
      } catch (const std::bad_alloc&) {
        PC_LOG_PERROR("malloc");
        return -1;
      }
    }
    controls.push_back({static_cast<uint64_t>(d), static_cast<uint64_t>(a), p});
    opos = end;
  }
  if (verbosity >= 2)
    fprintf(stderr, "%zu controls in patch (%zu B allocated)\n", controls.size(),
            controls.capacity() * rec.size());
  // The diff and archive streams must hold what the records take from them and give the
  // output the patch names: checked by a pass that writes nothing, so that neither a short
  // stream nor streams that disagree with the output digest leave the file half rewritten.
  {
    MemStream d(createILZMAMemStream(patch + L.diff_off, L.diff_len));
    MemStream a(createILZMAMemStream(patch + L.arch_off, L.arch_len));
    if (!d) {
      PC_LOG_FAIL("Diff stream init failed");
      return -1;
    }
    if (!a) {
      PC_LOG_FAIL("Archive stream init failed");
      return -1;
    }
    if (!output_checks_out(path, controls, d.get(), a.get(), L.out_digest, diff_buf.data(),
                           in_buf.data()))
      return -1;
  }

  // The page operations depend on the records alone: played first on a plan of the file's
  // pages, they show whether the patch fits the file and its page cache, and the file is
  // touched only when it does.
  PagedFile* plan = PagedFileCreatePlan(path, L.out_size, kCacheBytes);
  if (!plan) return -1;
  bool fits = run_passes(plan, controls, nullptr, nullptr, diff_buf.data(), in_buf.data(), 0);
  if (PagedFileDestroy(plan) != 0) fits = false;
  if (!fits) {
    PC_LOG_FAIL("patch cannot be applied in place within the file's pages; file untouched");
    return -1;
  }
  MemStream diff(createILZMAMemStream(patch + L.diff_off, L.diff_len));
  MemStream arch(createILZMAMemStream(patch + L.arch_off, L.arch_len));
  if (!diff || !arch) {
    PC_LOG_FAIL(!diff ? "Diff stream init failed" : "Archive stream init failed");
    return -1;
  }
  PagedFile* pf = PagedFileCreate(path, L.out_size, kCacheBytes, verbosity);
  if (!pf) return -1;
  bool ok =
      run_passes(pf, controls, diff.get(), arch.get(), diff_buf.data(), in_buf.data(), verbosity);
  if (PagedFileDestroy(pf) != 0) ok = false;
  if (!ok) return -1;
  if (getFileSHA1Digest(path, digest) != 0) {
    PC_LOG_FAIL("Error computing file digest");
    return -1;
  }
  if (memcmp(digest, L.out_digest, 20) != 0) {
    PC_LOG_FAIL("Invalid output digest");
    return -1;
  }
  return 0;
}

}  // extern "C"
