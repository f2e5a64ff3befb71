// Package patch: segment by segment from an older package to a new one.
#include "update/patch/package_patch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "update/archive/pcompress/pcompress_codecs.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/decoder_stream.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/pc_log.h"
#include "update/archive/stream/pcompress_engine.h"
#include "update/archive/stream/stream.h"
#include "update/archive/stream/threaded_stream.h"
#include "update/patch/patch_int.h"

using namespace orv_patch;

namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr size_t kHeader = 32;
constexpr size_t kSegmentHeader = 48;
constexpr size_t kEntry = 24;
// The most variants a patch may name (each costs 20 bytes of header and 8 of every record).
constexpr uint32_t kMaxVariants = 1 << 16;

bool read_exact(int fd, void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

struct SegmentStreams {
  MemBuffer* mem = nullptr;
  OFileStream* out_direct = nullptr;
  OFileEncoderStream* out_encoder = nullptr;
  IFileDecoderStream* control = nullptr;
  IFileDecoderStream* diff = nullptr;
  IFileDecoderStream* archive = nullptr;
  IFileDecoderStream* in = nullptr;
  IHistoryStream* history = nullptr;
  int close_out() {
    int rc = 0;
    if (out_encoder && destroyOFileEncoderStream(out_encoder) != 0) rc = -1;
    out_encoder = nullptr;
    destroyOFileStream(out_direct);
    out_direct = nullptr;
    return rc;
  }
  ~SegmentStreams() {
    close_out();
    destroyIHistoryStream(history);
    destroyIFileDecoderStream(in);
    destroyIFileDecoderStream(archive);
    destroyIFileDecoderStream(diff);
    destroyIFileDecoderStream(control);
    destroyMemBuffer(mem);
  }
  OStreamWriteProc wproc() const {
    return out_encoder ? OFileEncoderStreamWrite : OFileStreamWrite;
  }
  void* wobj() const {
    return out_encoder ? static_cast<void*>(out_encoder) : static_cast<void*>(out_direct);
  }
};

bool write_all(const SegmentStreams& s, const uint8_t* p, uint64_t n) {
  while (n > 0) {
    const int64_t w = s.wproc()(s.wobj(), p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// Copies `count` decoded archive bytes to the output: false on a short or failed read.
bool copy_archive(SegmentStreams& s, uint8_t* work, uint64_t count) {
  while (count > 0) {
    const uint64_t n = count < kBuffer ? count : kBuffer;
    const int64_t r = patch_read_full(IFileDecoderStreamRead, s.archive, work, n);
    if (r != static_cast<int64_t>(n)) return false;
    if (!write_all(s, work, n)) return false;
    count -= n;
  }
  return true;
}

}  // namespace

extern "C" {

int extractSegment(int out_fd, int patch_fd, uint32_t variants, int variant,
                   const PackagePatchParams* params) {
  const int threads = params->nThreads > 0 ? params->nThreads : getDefaultNThreads();
  const int verbosity = params->verbosity;
  const off_t seg_start = lseek(patch_fd, 0, SEEK_CUR);
  const off_t out_start = lseek(out_fd, 0, SEEK_CUR);
  if (seg_start < 0 || out_start < 0) {
    PC_LOG_PERROR("lseek");
    return -1;
  }
  struct stat pst;
  if (fstat(patch_fd, &pst) != 0) {
    PC_LOG_PERROR("fstat");
    return -1;
  }
  const uint64_t patch_size = static_cast<uint64_t>(pst.st_size);
  uint8_t h[kSegmentHeader];
  if (!read_exact(patch_fd, h, sizeof h)) {
    PC_LOG_FAIL("error reading segment header");
    return -1;
  }
  const uint32_t type = patch_le32(h);
  const uint32_t compression = patch_le32(h + 4);
  const uint64_t content_size = patch_le64(h + 8);
  const uint64_t window = patch_le64(h + 16);
  const uint64_t out_size = patch_le64(h + 24);
  const uint64_t control_size = patch_le64(h + 32);
  const uint64_t archive_size = patch_le64(h + 40);
  if (type != 1 && type != 2) {
    PC_LOG_FAIL("invalid segment type");
    return -1;
  }
  const bool delta = type == 2;
  uint64_t pos = static_cast<uint64_t>(seg_start) + kSegmentHeader;
  std::vector<uint8_t> entries;
  uint64_t in_off = 0, in_size = 0, diff_size = 0, diff_off = 0;
  if (delta) {
    if (variants > (patch_size - (pos < patch_size ? pos : patch_size)) / kEntry) {
      PC_LOG_FAIL("reading entry header");
      return -1;
    }
    entries.resize(size_t(variants) * kEntry);
    if (variants && !read_exact(patch_fd, entries.data(), entries.size())) {
      PC_LOG_FAIL("reading entry header");
      return -1;
    }
    pos += entries.size();
  }
  // The payloads must lie inside the patch; sums are checked for overflow.
  uint64_t payload_total = 0;
  auto add = [&](uint64_t v) {
    if (v > patch_size || payload_total > patch_size - v) return false;
    payload_total += v;
    return true;
  };
  bool fits = true;
  if (delta) {
    fits = add(control_size);
    diff_off = pos + control_size;
    for (uint32_t i = 0; fits && i < variants; i++) {
      const uint64_t d = patch_le64(entries.data() + size_t(i) * kEntry + 16);
      if (static_cast<int>(i) < variant) diff_off += d;
      if (static_cast<int>(i) == variant) {
        in_off = patch_le64(entries.data() + size_t(i) * kEntry);
        in_size = patch_le64(entries.data() + size_t(i) * kEntry + 8);
        diff_size = d;
      }
      fits = add(d);
    }
  }
  fits = fits && add(archive_size);
  if (!fits || pos > patch_size || payload_total > patch_size - pos) {
    PC_LOG_FAIL("segment payloads extend past the end of the patch");
    return -1;
  }
  const uint64_t arch_off = pos + payload_total - archive_size;
  const uint64_t seg_end = pos + payload_total;
  if (verbosity >= 2) {
    if (!delta) {
      fprintf(stderr, "  Full replacement segment\n");
    } else {
      fprintf(stderr, "  Delta segment\n");
      fprintf(stderr, "  Control payload: %llu B\n", static_cast<unsigned long long>(control_size));
      for (uint32_t i = 0; i < variants; i++)
        fprintf(
            stderr, "  Diff payload %zu: %llu B\n", static_cast<size_t>(i),
            static_cast<unsigned long long>(patch_le64(entries.data() + size_t(i) * kEntry + 16)));
    }
    fprintf(stderr, "  Archive payload: %llu B\n", static_cast<unsigned long long>(archive_size));
    fprintf(stderr, "  Segment size in patch: %llu B\n",
            static_cast<unsigned long long>(seg_end - static_cast<uint64_t>(seg_start)));
  }
  if (delta && variant < 0) {
    PC_LOG_FAIL("delta segment without an input package");
    return -1;
  }
  if (delta && params->inputPath) {
    struct stat ist;
    if (stat(orv::path(params->inputPath).c_str(), &ist) != 0) {
      PC_LOG_PERROR(params->inputPath);
      return -1;
    }
    const uint64_t isz = static_cast<uint64_t>(ist.st_size);
    if (in_off > isz || in_size > isz - in_off) {
      PC_LOG_FAIL("input segment outside the input package");
      return -1;
    }
  }
  if (compression != 0 && (content_size == 0 || content_size > pc_max_block_size())) {
    PC_LOG_FAIL("segment content size out of range: %llu",
                static_cast<unsigned long long>(content_size));
    return -1;
  }

  SegmentStreams s;
  s.mem = createMemBuffer(kBuffer);
  if (!s.mem) {
    PC_LOG_FAIL("buf");
    return -1;
  }
  std::unique_ptr<uint8_t[]> work_in(new (std::nothrow) uint8_t[kBuffer]);
  std::unique_ptr<uint8_t[]> work_diff(new (std::nothrow) uint8_t[kBuffer]);
  const size_t record_size = (size_t(variants) + 2) * 8;
  std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[record_size]);
  if (!work_in || !work_diff || !record) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  if (compression == 0) {
    s.out_direct = createOFileStreamWithFD(out_fd, out_size);
    if (!s.out_direct) {
      PC_LOG_FAIL("out_direct");
      return -1;
    }
  } else if (compression <= 3) {
    static const char* const kNames[] = {"", "LZFSE", "LZMA6", "ZLIB5"};
    static const PCompressCodec kCodecs[] = {0, PCOMPRESS_CODEC_LZFSE, PCOMPRESS_CODEC_LZMA6,
                                             PCOMPRESS_CODEC_ZLIB5};
    if (verbosity >= 2) fprintf(stderr, "  Compressing segment with %s\n", kNames[compression]);
    s.out_encoder = createOFileEncoderStreamWithFD(out_fd, out_size, kBuffer, kCodecs[compression],
                                                   content_size, threads);
    if (!s.out_encoder) {
      PC_LOG_FAIL("out)encoder");
      return -1;
    }
  } else {
    PC_LOG_FAIL("out_compressor not supported");
    return -1;
  }
  if (delta) {
    s.control = createIFileDecoderStreamWithFilename(params->patchPath, pos, control_size, kBuffer,
                                                     threads);
    if (!s.control) {
      PC_LOG_FAIL("control_decoder");
      return -1;
    }
    s.diff = createIFileDecoderStreamWithFilename(params->patchPath, diff_off, diff_size, kBuffer,
                                                  threads);
    if (!s.diff) {
      PC_LOG_FAIL("diff_decoder");
      return -1;
    }
  }
  s.archive = createIFileDecoderStreamWithFilename(params->patchPath, arch_off, archive_size,
                                                   kBuffer, threads);
  if (!s.archive) {
    PC_LOG_FAIL("archive_decoder");
    return -1;
  }
  uint64_t produced = 0;
  if (!delta) {
    const int64_t moved = transmitThroughMemBuffer(s.mem, UINT64_MAX, IFileDecoderStreamRead,
                                                   s.archive, s.wproc(), s.wobj());
    if (moved < 0) {
      PC_LOG_FAIL("error expanding archive");
      return -1;
    }
    produced = static_cast<uint64_t>(moved);
  } else {
    s.in =
        createIFileDecoderStreamWithFilename(params->inputPath, in_off, in_size, kBuffer, threads);
    if (!s.in) {
      PC_LOG_FAIL("in_decoder");
      return -1;
    }
    s.history = createIHistoryStream(IFileDecoderStreamRead, s.in, window);
    if (!s.history) {
      PC_LOG_FAIL("in_history");
      return -1;
    }
    uint64_t in_pos = 0;
    for (;;) {
      const int64_t r =
          patch_read_full(IFileDecoderStreamRead, s.control, record.get(), record_size);
      if (r == 0) break;
      if (r != static_cast<int64_t>(record_size)) {
        PC_LOG_FAIL("reading CONTROL");
        return -1;
      }
      const int64_t diff_len = patch_sm_value(record.get());
      const int64_t arch_len = patch_sm_value(record.get() + 8);
      const int64_t change = patch_sm_value(record.get() + 16 + size_t(variant) * 8);
      if (diff_len < 0 || arch_len < 0) {
        PC_LOG_FAIL("negative length in control record");
        return -1;
      }
      const uint64_t total = static_cast<uint64_t>(diff_len) + static_cast<uint64_t>(arch_len);
      if (total > content_size || produced > content_size - total) {
        PC_LOG_FAIL("control records produce more than the segment's content size %llu",
                    static_cast<unsigned long long>(content_size));
        return -1;
      }
      for (uint64_t left = static_cast<uint64_t>(diff_len); left > 0;) {
        const uint64_t n = left < kBuffer ? left : kBuffer;
        if (IHistoryStreamPRead(s.history, work_in.get(), n, in_pos) != static_cast<int64_t>(n)) {
          PC_LOG_FAIL("reading IN");
          return -1;
        }
        if (patch_read_full(IFileDecoderStreamRead, s.diff, work_diff.get(), n) !=
            static_cast<int64_t>(n)) {
          PC_LOG_FAIL("reading DIFF");
          return -1;
        }
        for (uint64_t i = 0; i < n; i++)
          work_in[i] = static_cast<uint8_t>(work_in[i] + work_diff[i]);
        if (!write_all(s, work_in.get(), n)) {
          PC_LOG_FAIL("writing OUT");
          return -1;
        }
        in_pos += n;
        left -= n;
      }
      if (!copy_archive(s, work_diff.get(), static_cast<uint64_t>(arch_len))) {
        PC_LOG_FAIL("error expanding archive");
        return -1;
      }
      produced += total;
      if (change < 0 && static_cast<uint64_t>(-change) > in_pos) {
        PC_LOG_FAIL("input position before the input segment");
        return -1;
      }
      in_pos = change < 0 ? in_pos - static_cast<uint64_t>(-change)
                          : in_pos + static_cast<uint64_t>(change);
    }
    s.wproc()(s.wobj(), nullptr, 0);
  }
  if (verbosity >= 2)
    fprintf(stderr, "  Uncompressed segment size: %llu B\n",
            static_cast<unsigned long long>(produced));
  if (lseek(patch_fd, static_cast<off_t>(seg_end), SEEK_SET) < 0) {
    PC_LOG_FAIL("error seeking patch to next segment");
    return -1;
  }
  if (s.close_out() != 0) {
    PC_LOG_FAIL("error encoding segment");
    return -1;
  }
  const off_t out_end = lseek(out_fd, 0, SEEK_END);
  if (out_end < 0) {
    PC_LOG_PERROR("lseek");
    return -1;
  }
  const uint64_t added = static_cast<uint64_t>(out_end - out_start);
  if (verbosity >= 2)
    fprintf(stderr, "  Segment size in output: %llu B\n", static_cast<unsigned long long>(added));
  if (added != out_size) {
    PC_LOG_FAIL("segment size mismatch, expected %llu, got %llu",
                static_cast<unsigned long long>(out_size), static_cast<unsigned long long>(added));
    return -1;
  }
  return 0;
}

int PackagePatch(const PackagePatchParams* p) {
  if (!p || !p->outputPath || !p->patchPath) return -1;
  if (p->verbosity >= 1) {
    if (p->inputPath)
      pc_log_info("Patching %s to: %s\n", p->inputPath, p->outputPath);
    else
      pc_log_info("Expanding to: %s\n", p->outputPath);
  }
  uint8_t in_digest[20] = {0};
  bool ok = true;
  if (p->inputPath && getFileSHA1Digest(p->inputPath, in_digest) != 0) ok = false;
  int out_fd = -1, patch_fd = -1;
  bool created = false;
  if (ok) {
    out_fd = orv_open(p->outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0) {
      PC_LOG_PERROR(p->outputPath);
      ok = false;
    } else {
      created = true;
    }
  }
  struct stat pst;
  if (ok) {
    patch_fd = orv_open(p->patchPath, O_RDONLY);
    if (patch_fd < 0 || fstat(patch_fd, &pst) != 0) {
      PC_LOG_PERROR(p->patchPath);
      ok = false;
    }
  }
  uint32_t variants = 0;
  int variant = -1;
  uint8_t header[kHeader];
  if (ok && !read_exact(patch_fd, header, sizeof header)) {
    PC_LOG_FAIL("reading header");
    ok = false;
  }
  if (ok) {
    variants = patch_le32(header + 8);
    if (p->verbosity >= 2) {
      fprintf(stderr, "Patch: %s\n", p->patchPath);
      fprintf(stderr, "Patch size: %llu B\n", static_cast<unsigned long long>(pst.st_size));
      if (p->inputPath) {
        fprintf(stderr, "Input package: %s\n", p->inputPath);
        fprintf(stderr, "Input package digest: ");
        for (uint8_t b : in_digest) fprintf(stderr, "%02x", b);
        fprintf(stderr, "\n");
      }
      fprintf(stderr, "Input variants accepted: %u\n", variants);
    }
    if (variants > kMaxVariants ||
        uint64_t(variants) * 20 > static_cast<uint64_t>(pst.st_size) - kHeader) {
      PC_LOG_FAIL("reading digest");
      ok = false;
    }
  }
  if (ok) {
    std::vector<uint8_t> digests(size_t(variants) * 20);
    if (variants && !read_exact(patch_fd, digests.data(), digests.size())) {
      PC_LOG_FAIL("reading digest");
      ok = false;
    }
    for (uint32_t i = 0; ok && p->inputPath && i < variants; i++) {
      if (memcmp(digests.data() + size_t(i) * 20, in_digest, 20) == 0) {
        variant = static_cast<int>(i);
        if (p->verbosity >= 2) fprintf(stderr, "Input identified as variant %u in the patch\n", i);
        break;
      }
    }
    if (ok && variants > 0 && variant < 0) {
      PC_LOG_FAIL("input package is not a valid input for the patch");
      ok = false;
    }
  }
  for (size_t seg = 0; ok;) {
    const off_t at = lseek(patch_fd, 0, SEEK_CUR);
    if (at < 0) {
      PC_LOG_PERROR("lseek");
      ok = false;
      break;
    }
    if (at == pst.st_size) break;
    if (p->verbosity >= 2) fprintf(stderr, "Processing segment %zu\n", seg);
    if (extractSegment(out_fd, patch_fd, variants, variant, p) != 0) {
      PC_LOG_FAIL("segment extraction");
      ok = false;
    }
    seg++;
  }
  if (out_fd >= 0) close(out_fd);
  if (patch_fd >= 0) close(patch_fd);
  if (ok) {
    uint8_t out_digest[20];
    if (getFileSHA1Digest(p->outputPath, out_digest) != 0 ||
        memcmp(out_digest, header + 12, 20) != 0) {
      PC_LOG_FAIL("SHA1 digest mismatch in output");
      ok = false;
    }
  }
  if (!ok && created) unlink(orv::path(p->outputPath).c_str());
  if (p->verbosity >= 1) {
    if (ok)
      pc_log_info("Patch successful: %s\n", p->outputPath);
    else
      pc_log_info("Patch failed: %s (removed)\n", p->outputPath);
  }
  return ok ? 0 : -1;
}

}  // extern "C"
