// "BXDIFF50" into a new output: BXPatch5 and fullReplacementBXPatch5.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "update/archive/stream/pbzx_stream.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/pc_log.h"
#include "update/patch/bxpatch.h"
#include "update/patch/bxpatch5_layout.h"
#include "update/patch/patch_int.h"

using namespace orv_patch;

namespace {

constexpr size_t kDataBuffer = 0x40000;

struct MemStreamDeleter {
  void operator()(ILZMAMemStream* s) const { destroyILZMAMemStream(s); }
};
using MemStream = std::unique_ptr<ILZMAMemStream, MemStreamDeleter>;

// The digest stream, destroyed once: finish() yields the digest.
struct DigestStream {
  OSHA1Stream* s = nullptr;
  ~DigestStream() {
    if (s) {
      uint8_t d[20];
      destroyOSHA1Stream(s, d);
    }
  }
  void finish(uint8_t* digest) {
    destroyOSHA1Stream(s, digest);
    s = nullptr;
  }
};

bool add_overflow_u64(uint64_t a, uint64_t b, uint64_t* out) {
  return __builtin_add_overflow(a, b, out);
}

}  // namespace

namespace orv_patch {

Bx5Result bx5_layout(const uint8_t* patch, size_t size, const uint8_t* in_digest, Bx5Layout* L) {
  L->variants = patch_le32(patch + 8);
  L->out_size = patch_le64(patch + 16);
  L->ctrl_len = patch_le64(patch + 24);
  L->arch_len = patch_le64(patch + 32);
  L->out_digest = patch + 40;
  // The entries must lie inside the patch before any is read.
  const uint64_t entries = uint64_t(L->variants) * kBx5Entry;
  if (entries > size - kBx5Header) {
    PC_LOG_FAIL("Invalid patch: streams extend past the end of the patch");
    return kBx5Overrun;
  }
  bool found = false;
  uint64_t diff_before = 0, diff_total = 0;
  for (uint32_t i = 0; i < L->variants; i++) {
    const uint8_t* e = patch + kBx5Header + size_t(i) * kBx5Entry;
    const uint64_t len = patch_le64(e);
    if (!found && memcmp(e + 8, in_digest, 20) == 0) {
      found = true;
      L->index = i;
      L->diff_len = len;
      diff_before = diff_total;
    }
    if (add_overflow_u64(diff_total, len, &diff_total)) {
      PC_LOG_FAIL("Invalid patch: streams extend past the end of the patch");
      return kBx5Overrun;
    }
  }
  if (!found) {
    PC_LOG_FAIL("Input doesn't match any of the expected patch inputs");
    return kBx5NoMatch;
  }
  uint64_t total = kBx5Header + entries;
  L->ctrl_off = total;
  if (add_overflow_u64(total, L->ctrl_len, &total) ||
      add_overflow_u64(L->ctrl_off + L->ctrl_len, diff_before, &L->diff_off) ||
      add_overflow_u64(total, diff_total, &total)) {
    PC_LOG_FAIL("Invalid patch: streams extend past the end of the patch");
    return kBx5Overrun;
  }
  L->arch_off = total;
  if (add_overflow_u64(total, L->arch_len, &total) || total > size) {
    PC_LOG_FAIL("Invalid patch: streams extend past the end of the patch");
    return kBx5Overrun;
  }
  if (total != size) fprintf(stderr, "Warning: extra bytes in patch (ignored)\n");
  return kBx5Ok;
}

}  // namespace orv_patch

extern "C" {

int fullReplacementBXPatch5(const uint8_t* patch, size_t patch_size, OStreamWriteProc write_proc,
                            void* write_obj, int verbosity) {
  if (verbosity >= 1) fprintf(stderr, "Full replacement patch\n");
  const uint64_t out_size = patch_le64(patch + 16);
  const uint64_t payload = patch_le64(patch + 32);
  if (payload > patch_size - kBx5Header) {
    PC_LOG_FAIL("Missing bytes in patch");
    return -1;
  }
  if (payload < patch_size - kBx5Header) fprintf(stderr, "Extra bytes in patch (ignored)");
  std::vector<uint8_t> buf;
  try {
    buf.resize(kDataBuffer);
  } catch (const std::bad_alloc&) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  MemStream in(createILZMAMemStream(patch + kBx5Header, payload));
  if (!in) {
    PC_LOG_FAIL("Payload stream init failed");
    return -1;
  }
  DigestStream dig;
  dig.s = createOSHA1Stream(write_proc, write_obj);
  if (!dig.s) {
    PC_LOG_FAIL("Digest stream init failed");
    return -1;
  }
  uint64_t done = 0;
  while (done < out_size) {
    const uint64_t n = out_size - done < kDataBuffer ? out_size - done : kDataBuffer;
    if (patch_read_full(ILZMAMemStreamRead, in.get(), buf.data(), n) != static_cast<int64_t>(n)) {
      PC_LOG_FAIL("Error reading from payload stream");
      return -1;
    }
    if (OSHA1StreamWrite(dig.s, buf.data(), n) != static_cast<int64_t>(n)) {
      PC_LOG_FAIL("Error writing to digest stream");
      return -1;
    }
    done += n;
  }
  uint8_t digest[20];
  dig.finish(digest);
  if (memcmp(digest, patch + 40, 20) != 0) {
    PC_LOG_FAIL("Invalid output digest after patch application");
    return -1;
  }
  return 0;
}

int BXPatch5(const uint8_t* in, size_t in_size, const uint8_t* patch, size_t patch_size,
             OStreamWriteProc write_proc, void* write_obj, int verbosity) {
  if (patch_size < kBx5Header) {
    PC_LOG_FAIL("Invalid patch size");
    return -1;
  }
  if (memcmp(patch, "BXDIFF50", 8) != 0) {
    PC_LOG_FAIL("Invalid patch header");
    return -1;
  }
  const uint32_t variants = patch_le32(patch + 8);
  if (variants == 0)
    return fullReplacementBXPatch5(patch, patch_size, write_proc, write_obj, verbosity);
  if (!in) {
    PC_LOG_FAIL("Invalid patch input (delta patch)");
    return -1;
  }
  uint8_t in_digest[20];
  getBufferSHA1Digest(in, in_size, in_digest);
  if (verbosity >= 1) fprintf(stderr, "Input variants in patch: %u\n", variants);
  if (memcmp(in_digest, patch + 40, 20) == 0) {
    if (verbosity >= 1) fprintf(stderr, "No-op patch matching, writing input\n");
    if (write_proc(write_obj, in, in_size) != static_cast<int64_t>(in_size)) {
      PC_LOG_FAIL("Write failed\n");
      return -1;
    }
    return 0;
  }
  Bx5Layout L;
  if (bx5_layout(patch, patch_size, in_digest, &L) != kBx5Ok) return -1;
  if (verbosity >= 1) fprintf(stderr, "Patch matching entry %u\n", L.index);
  std::vector<uint8_t> buf, rec;
  try {
    buf.resize(kDataBuffer);
    rec.resize((size_t(variants) + 2) * 8);
  } catch (const std::bad_alloc&) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  MemStream ctrl(createILZMAMemStream(patch + L.ctrl_off, L.ctrl_len));
  if (!ctrl) {
    PC_LOG_FAIL("Control stream init failed");
    return -1;
  }
  MemStream diff(createILZMAMemStream(patch + L.diff_off, L.diff_len));
  if (!diff) {
    PC_LOG_FAIL("Diff stream init failed");
    return -1;
  }
  MemStream arch(createILZMAMemStream(patch + L.arch_off, L.arch_len));
  if (!arch) {
    PC_LOG_FAIL("Archive stream init failed");
    return -1;
  }
  DigestStream dig;
  dig.s = createOSHA1Stream(write_proc, write_obj);
  if (!dig.s) {
    PC_LOG_FAIL("Digest stream init failed");
    return -1;
  }
  uint64_t opos = 0, segment = 0;
  int64_t ipos = 0;
  while (opos < L.out_size) {
    if (patch_read_full(ILZMAMemStreamRead, ctrl.get(), rec.data(), rec.size()) !=
        static_cast<int64_t>(rec.size())) {
      PC_LOG_FAIL("Error reading from control stream");
      return -1;
    }
    const int64_t d = patch_sm_value(rec.data()), a = patch_sm_value(rec.data() + 8);
    const int64_t p = patch_sm_value(rec.data() + 16 + size_t(L.index) * 8);
    const bool show = verbosity >= 2 && segment < 10;
    if (show)
      fprintf(stderr,
              "Segment %llu: opos=0x%llx (%llu) ipos=0x%llx n_diff=%llu n_archive=%llu "
              "ipos_delta=%lld\n",
              (unsigned long long)segment, (unsigned long long)opos, (unsigned long long)opos,
              (unsigned long long)ipos, (unsigned long long)d, (unsigned long long)a, (long long)p);
    const uint64_t ud = static_cast<uint64_t>(d), ua = static_cast<uint64_t>(a);
    if (ipos < 0 || static_cast<uint64_t>(ipos) > in_size ||
        ud > in_size - static_cast<uint64_t>(ipos)) {
      PC_LOG_FAIL("Invalid in segment in patch");
      return -1;
    }
    uint64_t end;
    if (add_overflow_u64(opos, ud, &end) || add_overflow_u64(end, ua, &end) || end > L.out_size) {
      PC_LOG_FAIL("Invalid out segment in patch");
      return -1;
    }
    uint64_t left = ud, shown = 0;
    while (left > 0) {
      const uint64_t n = left < kDataBuffer ? left : kDataBuffer;
      if (patch_read_full(ILZMAMemStreamRead, diff.get(), buf.data(), n) !=
          static_cast<int64_t>(n)) {
        PC_LOG_FAIL("Error reading from diff stream");
        return -1;
      }
      const uint8_t* src = in + ipos;
      for (uint64_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>(buf[i] + src[i]);
      for (uint64_t i = 0; show && i < n && shown < 60; i++, shown++)
        fprintf(stderr, " %02x", buf[i]);
      if (OSHA1StreamWrite(dig.s, buf.data(), n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("Error writing to digest stream");
        return -1;
      }
      ipos += static_cast<int64_t>(n);
      opos += n;
      left -= n;
    }
    if (show) fprintf(stderr, "\n");
    left = ua;
    while (left > 0) {
      const uint64_t n = left < kDataBuffer ? left : kDataBuffer;
      if (patch_read_full(ILZMAMemStreamRead, arch.get(), buf.data(), n) !=
          static_cast<int64_t>(n)) {
        PC_LOG_FAIL("Error reading from archive stream");
        return -1;
      }
      if (OSHA1StreamWrite(dig.s, buf.data(), n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("Error writing to digest stream");
        return -1;
      }
      opos += n;
      left -= n;
    }
    if (__builtin_add_overflow(ipos, p, &ipos)) {
      PC_LOG_FAIL("Invalid in segment in patch");
      return -1;
    }
    segment++;
  }
  uint8_t digest[20];
  dig.finish(digest);
  if (memcmp(digest, L.out_digest, 20) != 0) {
    PC_LOG_FAIL("Invalid output digest after patch application");
    return -1;
  }
  return 0;
}

}  // extern "C"
