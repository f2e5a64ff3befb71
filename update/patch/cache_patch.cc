#include "update/patch/cache_patch.h"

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

#include "platform/base/fileio.h"
#include "platform/base/sysroot.h"
#include "platform/digest/digest.h"
#include "platform/fileflags/fileflags.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/pc_log.h"
#include "update/patch/lzma_file_stream.h"
#include "update/patch/patch_int.h"

using namespace orv_patch;

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr size_t kHeader = 32;
constexpr size_t kSegment = 16;
constexpr size_t kCopyBuffer = 16384;
constexpr uint64_t k4GiB = uint64_t(1) << 32;

enum Op : uint32_t { kCopy = 0, kPatch = 1, kExtract = 2, kInvalid = 3 };

struct Segment {
  uint32_t out_size;
  uint32_t op;
  uint32_t payload;
  uint32_t in_off;
  uint32_t in_size;
};

struct PageEntry {
  uint32_t w[4];  // 0 input page in slot, 1 slot of input page, 2 output page in slot, 3 slot of
                  // output page
};

struct State {
  int fd = -1;
  int patch_fd = -1;
  uint32_t pages = 0;  // W
  std::vector<PageEntry> map;
  std::vector<uint8_t> buf1, buf2;
  ~State() {
    if (fd >= 0) close(fd);
    if (patch_fd >= 0) close(patch_fd);
  }
};

struct DecoderCloser {
  void operator()(LZMA_StreamDecoder* d) const { LZMA_StreamDecoderClose(d); }
};
using Decoder = std::unique_ptr<LZMA_StreamDecoder, DecoderCloser>;

// The pages a byte range touches: [first, end).
void page_span(uint64_t off, uint64_t size, uint64_t* first, uint64_t* end) {
  *first = off / kPage;
  *end = size == 0 ? *first : (off + size + kPage - 1) / kPage;
}

// The piece of [at, at + left) that lies in at's page, when the page is mapped in word `word`
// of the page map (1 input, 3 output): its length and its place in the file.
bool mapped_piece(const State* st, int word, uint64_t at, uint64_t left, uint64_t* n, off_t* pos) {
  const uint64_t page = at / kPage;
  const uint32_t slot = page < st->pages ? st->map[page].w[word] : kUnset;
  if (slot == kUnset) return false;
  *n = kPage - at % kPage;
  if (*n > left) *n = left;
  *pos = static_cast<off_t>(uint64_t(slot) * kPage + at % kPage);
  return true;
}

int64_t read_input_bytes(State* st, void* buffer, uint64_t in_off, uint64_t count) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t at = in_off + done;
    uint64_t n;
    off_t pos;
    if (!mapped_piece(st, 1, at, count - done, &n, &pos)) {
      PC_LOG_FAIL("input page is not mapped: page_offset=0x%x",
                  static_cast<unsigned>(at / kPage * kPage));
      return -1;
    }
    const ssize_t r = pread(st->fd, out + done, n, pos);
    if (r < 0) {
      PC_LOG_PERROR("pread");
      return -1;
    }
    if (r == 0) {
      PC_LOG_FAIL("end of file reached");
      return -1;
    }
    done += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(count);
}

int64_t write_output_bytes(State* st, const void* buffer, uint64_t out_off, uint64_t count) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t at = out_off + done;
    uint64_t n;
    off_t pos;
    if (!mapped_piece(st, 3, at, count - done, &n, &pos)) {
      PC_LOG_FAIL("output page is not mapped: page_offset=0x%x",
                  static_cast<unsigned>(at / kPage * kPage));
      return -1;
    }
    const ssize_t r = pwrite(st->fd, in + done, n, pos);
    if (r < 0) {
      PC_LOG_PERROR("pwrite");
      return -1;
    }
    if (r == 0) {
      PC_LOG_FAIL("pwrite returned 0 for some reason");
      return -1;
    }
    done += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(count);
}

int retain_output_segment(State* st, uint64_t out_off, uint64_t size, uint8_t* buffer) {
  uint64_t first, end;
  page_span(out_off, size, &first, &end);
  for (uint64_t q = first; q < end; q++) {
    if (q >= st->pages) {
      PC_LOG_FAIL("output page outside the work area: 0x%x", static_cast<unsigned>(q * kPage));
      return -1;
    }
    PageEntry& slot = st->map[q];
    if (slot.w[2] == q * kPage) continue;  // already this output page's (a shared page)
    if (slot.w[0] != kUnset || slot.w[2] != kUnset) {
      uint32_t s = kUnset;
      for (uint32_t k = st->pages; k-- > 0;) {
        if (st->map[k].w[0] == kUnset && st->map[k].w[2] == kUnset) {
          s = k;
          break;
        }
      }
      if (s == kUnset) {
        PC_LOG_FAIL("no free page slot for the page at 0x%x", static_cast<unsigned>(q * kPage));
        return -1;
      }
      if (orv::pread_full(st->fd, buffer, kPage, q * kPage) != ORV_OK ||
          orv::pwrite_full(st->fd, buffer, kPage, uint64_t(s) * kPage) != ORV_OK) {
        PC_LOG_PERROR("moving page");
        return -1;
      }
      PageEntry& dst = st->map[s];
      dst.w[0] = slot.w[0];
      dst.w[2] = slot.w[2];
      if (dst.w[0] != kUnset) st->map[dst.w[0] / kPage].w[1] = s;
      if (dst.w[2] != kUnset) st->map[dst.w[2] / kPage].w[3] = s;
      slot.w[0] = kUnset;
      slot.w[2] = kUnset;
    }
    slot.w[2] = static_cast<uint32_t>(q * kPage);
    st->map[q].w[3] = static_cast<uint32_t>(q);
  }
  return 0;
}

int patch_bytes(State* st, uint64_t in_off, uint64_t in_size, uint64_t out_off, uint64_t out_size,
                const char* patch_path, uint64_t payload_off, uint64_t payload_size) {
  uint8_t h[32];
  if (payload_size < 32 || orv::pread_full(st->patch_fd, h, 32, payload_off) != ORV_OK) {
    PC_LOG_FAIL("reading patch header");
    return -1;
  }
  if (memcmp(h, "BXDIFF40", 8) != 0) {
    PC_LOG_FAIL("unsupported patch magic");
    return -1;
  }
  uint64_t ctrl = 0, diff = 0, out = 0;
  const bool lens = patch_sm_length(h + 8, &ctrl) && patch_sm_length(h + 16, &diff) &&
                    patch_sm_length(h + 24, &out);
  if (!lens || 32 + ctrl + diff > payload_size || out != out_size) {
    const uint64_t rc = static_cast<uint64_t>(patch_sm_value(h + 8));
    const uint64_t rd = static_cast<uint64_t>(patch_sm_value(h + 16));
    const uint64_t extra = payload_size - 32 - rc - rd;  // as the header claims; may wrap
    PC_LOG_FAIL("invalid block sizes in patch control=%zd diff=%zd extra=%zd output=0x%zx",
                static_cast<ssize_t>(rc), static_cast<ssize_t>(rd), static_cast<ssize_t>(extra),
                static_cast<size_t>(patch_sm_value(h + 24)));
    return -1;
  }
  Decoder c(LZMA_StreamDecoderOpen(patch_path, payload_off + 32));
  Decoder d(c ? LZMA_StreamDecoderOpen(patch_path, payload_off + 32 + ctrl) : nullptr);
  Decoder e(d ? LZMA_StreamDecoderOpen(patch_path, payload_off + 32 + ctrl + diff) : nullptr);
  if (!e) {
    PC_LOG_FAIL("LZMA stream creation failed");
    return -1;
  }
  uint8_t* dbuf = st->buf1.data();
  uint8_t* ibuf = st->buf2.data();
  int64_t ipos = static_cast<int64_t>(in_off);
  const int64_t in_end = static_cast<int64_t>(in_off + in_size);
  uint64_t opos = out_off, produced = 0;
  while (produced < out_size) {
    uint8_t rec[24];
    if (LZMA_StreamDecoderRead(c.get(), rec, 24) != 24) {
      PC_LOG_FAIL("reading control triple");
      return -1;
    }
    uint64_t add = 0, copy = 0;
    const bool ok_len = patch_sm_length(rec, &add) && patch_sm_length(rec + 8, &copy);
    if (!ok_len || add + copy > out_size - produced ||
        (add > 0 && ipos < static_cast<int64_t>(in_off)) ||
        static_cast<int64_t>(add) > in_end - ipos) {
      PC_LOG_FAIL("invalid control values to_add=%u to_extract=%u", static_cast<unsigned>(add),
                  static_cast<unsigned>(copy));
      return -1;
    }
    while (add > 0) {
      const size_t n = add < kPage ? static_cast<size_t>(add) : kPage;
      if (LZMA_StreamDecoderRead(d.get(), dbuf, n) != static_cast<ssize_t>(n)) {
        PC_LOG_FAIL("reading from diff stream");
        return -1;
      }
      if (read_input_bytes(st, ibuf, static_cast<uint64_t>(ipos), n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("reading from input stream");
        return -1;
      }
      for (size_t k = 0; k < n; k++) dbuf[k] = static_cast<uint8_t>(dbuf[k] + ibuf[k]);
      if (write_output_bytes(st, dbuf, opos, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("writing sum to output stream");
        return -1;
      }
      ipos += static_cast<int64_t>(n);
      opos += n;
      produced += n;
      add -= n;
    }
    while (copy > 0) {
      const size_t n = copy < kPage ? static_cast<size_t>(copy) : kPage;
      if (LZMA_StreamDecoderRead(e.get(), dbuf, n) != static_cast<ssize_t>(n)) {
        PC_LOG_FAIL("reading from extra stream");
        return -1;
      }
      if (write_output_bytes(st, dbuf, opos, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("writing to output stream");
        return -1;
      }
      opos += n;
      produced += n;
      copy -= n;
    }
    const int64_t seek = patch_sm_value(rec + 16);
    if (seek >= static_cast<int64_t>(k4GiB) || seek <= -static_cast<int64_t>(k4GiB)) {
      PC_LOG_FAIL("invalid control values to_add=%u to_extract=%u", 0u, 0u);
      return -1;
    }
    ipos += seek;  // |ipos| < 2^33 and |seek| < 2^32: no overflow
  }
  return 0;
}

int extract_bytes(State* st, uint64_t out_off, uint64_t out_size, const char* patch_path,
                  uint64_t payload_off, uint64_t /*payload_size*/) {
  Decoder d(LZMA_StreamDecoderOpen(patch_path, payload_off));
  if (!d) {
    PC_LOG_FAIL("LZMA stream creation failed");
    return -1;
  }
  uint64_t done = 0;
  while (done < out_size) {
    const size_t n = out_size - done < kPage ? static_cast<size_t>(out_size - done) : kPage;
    if (LZMA_StreamDecoderRead(d.get(), st->buf1.data(), n) != static_cast<ssize_t>(n)) {
      PC_LOG_FAIL("LZMA_StreamDecoderRead");
      return -1;
    }
    if (write_output_bytes(st, st->buf1.data(), out_off + done, n) != static_cast<int64_t>(n)) {
      PC_LOG_FAIL("write_output_bytes");
      return -1;
    }
    done += n;
  }
  return 0;
}

bool input_in_range(const Segment& s, uint64_t in_size) {
  return s.in_off != kUnset && uint64_t(s.in_off) + s.in_size <= in_size;
}

}  // namespace

extern "C" {

int CachePatchInPlace(const char* path, const char* patch_path, int verbosity) {
  State st;
  try {
    st.buf1.resize(kPage);
    st.buf2.resize(kPage);
  } catch (const std::bad_alloc&) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  const std::string host = orv::path(path);
  struct stat fst;
  if (stat(host.c_str(), &fst) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  if (static_cast<uint64_t>(fst.st_size) >= k4GiB) {
    PC_LOG_FAIL("invalid file size");
    return -1;
  }
  const uint64_t in_size = static_cast<uint64_t>(fst.st_size);
  st.patch_fd = orv_open(patch_path, O_RDONLY | O_CLOEXEC);
  if (st.patch_fd < 0) {
    PC_LOG_PERROR(patch_path);
    return -1;
  }
  st.fd = open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (st.fd < 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  struct stat pst;
  if (fstat(st.patch_fd, &pst) != 0) {
    PC_LOG_PERROR(patch_path);
    return -1;
  }
  const uint64_t patch_size = static_cast<uint64_t>(pst.st_size);
  uint8_t h[kHeader];
  if (orv::pread_full(st.patch_fd, h, kHeader, 0) != ORV_OK) {
    PC_LOG_FAIL("header read");
    return -1;
  }
  if (memcmp(h, "QJDIFF10", 8) != 0) {
    PC_LOG_FAIL("header magic invalid");
    return -1;
  }
  const uint32_t nseg = patch_le32(h + 8);
  // The table must fit in the patch: nothing is allocated from the count alone.
  if (nseg == 0 || uint64_t(nseg) * kSegment > patch_size - kHeader) {
    PC_LOG_FAIL("header n_segments invalid: %u", nseg);
    return -1;
  }
  {
    // SHA-1 of the file in 4096-byte pieces.
    uint8_t digest[20];
    orv_digest_ctx dg{};
    if (orv_digest_init(&dg, ORV_DIGEST_SHA1) != 0) {
      orv_digest_free(&dg);
      PC_LOG_PERROR("malloc");
      return -1;
    }
    uint64_t off = 0;
    bool ok = true;
    while (off < in_size) {
      const size_t n = in_size - off < kPage ? static_cast<size_t>(in_size - off) : kPage;
      if (orv::pread_full(st.fd, st.buf1.data(), n, off) != ORV_OK) {
        PC_LOG_PERROR(path);
        ok = false;
        break;
      }
      orv_digest_update(&dg, st.buf1.data(), n);
      off += n;
    }
    if (!ok) {
      orv_digest_free(&dg);
      return -1;
    }
    orv_digest_final(&dg, digest);
    if (memcmp(digest, h + 12, 20) != 0) {
      PC_LOG_FAIL("Invalid file digest: %s", path);
      return -1;
    }
  }
  std::vector<uint8_t> table;
  std::vector<Segment> segs;
  try {
    table.resize(size_t(nseg) * kSegment);
    segs.resize(nseg);
  } catch (const std::bad_alloc&) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  if (orv::pread_full(st.patch_fd, table.data(), table.size(), kHeader) != ORV_OK) {
    PC_LOG_FAIL("segments read");
    return -1;
  }
  uint64_t out_size = 0, patch_payloads = 0, extract_payloads = 0;
  for (uint32_t i = 0; i < nseg; i++) {
    const uint8_t* r = table.data() + size_t(i) * kSegment;
    Segment& s = segs[i];
    s.out_size = patch_le32(r);
    const uint32_t opw = patch_le32(r + 4);
    s.op = opw >> 30;
    s.payload = opw & 0x3fffffffu;
    s.in_off = patch_le32(r + 8);
    s.in_size = patch_le32(r + 12);
    out_size += s.out_size;
    if (s.op == kPatch) patch_payloads += s.payload;
    if (s.op == kExtract) extract_payloads += s.payload;
  }
  if (out_size >= k4GiB) {
    PC_LOG_FAIL("segment output sizes add up to 4 GiB or more: %llu", (unsigned long long)out_size);
    return -1;
  }
  const uint64_t data_start = kHeader + uint64_t(nseg) * kSegment;
  if (patch_payloads + extract_payloads > patch_size - data_start) {
    PC_LOG_FAIL("segment payloads extend past the end of the patch");
    return -1;
  }
  const uint64_t larger = in_size > out_size ? in_size : out_size;
  st.pages = static_cast<uint32_t>((larger + kPage - 1) / kPage);
  const uint64_t work_size = uint64_t(st.pages) * kPage;
  if (verbosity >= 1) {
    fprintf(stderr, "In-place cache patching: %s\n", path);
    fprintf(stderr, "Input size: %u\nOutput size: %u\nWork size: %u (%u pages)\n",
            static_cast<unsigned>(in_size), static_cast<unsigned>(out_size),
            static_cast<unsigned>(work_size), st.pages);
    fprintf(stderr, "%u segments found in patch\n", nseg);
  }
  if (ftruncate(st.fd, static_cast<off_t>(work_size)) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  try {
    st.map.assign(st.pages, PageEntry{{kUnset, kUnset, kUnset, kUnset}});
  } catch (const std::bad_alloc&) {
    PC_LOG_PERROR("calloc");
    return -1;
  }
  // Retain pass: the input pages of every segment that reads input.
  for (const Segment& s : segs) {
    if (s.op == kExtract || !input_in_range(s, in_size)) continue;
    uint64_t first, end;
    page_span(s.in_off, s.in_size, &first, &end);
    for (uint64_t p = first; p < end; p++) {
      if (st.map[p].w[0] != kUnset || st.map[p].w[2] != kUnset) break;
      st.map[p].w[0] = static_cast<uint32_t>(p * kPage);
      st.map[p].w[1] = static_cast<uint32_t>(p);
    }
  }
  // First pass: COPY and PATCH segments in table order.
  uint64_t out_off = 0, payload_off = data_start;
  for (const Segment& s : segs) {
    const uint64_t this_off = out_off;
    out_off += s.out_size;
    if (s.op == kExtract) continue;
    if (s.op == kInvalid) {
      PC_LOG_FAIL("op_bits is INVALID");
      return -1;
    }
    if (this_off + s.out_size > out_size) {
      PC_LOG_FAIL("segment output out of range: out_offset=0x%x out_size=%u",
                  static_cast<unsigned>(this_off), s.out_size);
      return -1;
    }
    if (!input_in_range(s, in_size)) {
      PC_LOG_FAIL("segment input out of range: in_offset=0x%x in_size=%u", s.in_off, s.in_size);
      return -1;
    }
    if (s.op == kCopy && s.in_size != s.out_size) {
      PC_LOG_FAIL("segment input and output size differ for COPY");
      return -1;
    }
    if (retain_output_segment(&st, this_off, s.out_size, st.buf1.data()) != 0) {
      PC_LOG_FAIL("retain_output_segment failed");
      return -1;
    }
    if (s.op == kPatch) {
      if (patch_bytes(&st, s.in_off, s.in_size, this_off, s.out_size, patch_path, payload_off,
                      s.payload) != 0) {
        PC_LOG_FAIL("patch_bytes");
        return -1;
      }
      payload_off += s.payload;
    } else {
      uint64_t done = 0;
      while (done < s.out_size) {
        const uint64_t n = s.out_size - done < kPage ? s.out_size - done : kPage;
        if (read_input_bytes(&st, st.buf2.data(), s.in_off + done, n) != static_cast<int64_t>(n) ||
            write_output_bytes(&st, st.buf2.data(), this_off + done, n) !=
                static_cast<int64_t>(n)) {
          PC_LOG_FAIL("copy_bytes");
          return -1;
        }
        done += n;
      }
    }
    uint64_t first, end;
    page_span(s.in_off, s.in_size, &first, &end);
    for (uint64_t p = first; p < end; p++) {
      const uint32_t slot = st.map[p].w[1];
      if (slot == kUnset) {
        PC_LOG_FAIL("release_input_segment failed");
        return -1;
      }
      st.map[p].w[1] = kUnset;
      st.map[slot].w[0] = kUnset;
    }
  }
  // Second pass: EXTRACT segments.
  out_off = 0;
  for (const Segment& s : segs) {
    const uint64_t this_off = out_off;
    out_off += s.out_size;
    if (s.op != kExtract) continue;
    if (retain_output_segment(&st, this_off, s.out_size, st.buf1.data()) != 0) {
      PC_LOG_FAIL("retain_output_segment failed");
      return -1;
    }
    if (extract_bytes(&st, this_off, s.out_size, patch_path, payload_off, s.payload) != 0) {
      PC_LOG_FAIL("extract_bytes");
      return -1;
    }
    payload_off += s.payload;
  }
  if (ftruncate(st.fd, static_cast<off_t>(out_size)) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  return 0;
}

int CachePatch(const char* in_path, const char* out_path, const char* patch_path,
               const PatchOutputOptions* options, int verbosity) {
  const std::string in_host = orv::path(in_path), out_host = orv::path(out_path);
  if (in_host == out_host) return CachePatchInPlace(in_path, patch_path, verbosity);
  if (verbosity >= 1) fprintf(stderr, "cachepatch: copy %s to %s\n", in_path, out_path);
  struct stat in_st;
  if (stat(in_host.c_str(), &in_st) != 0) {
    PC_LOG_PERROR(in_path);
    return -1;
  }
  const int in_fd = open(in_host.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) {
    PC_LOG_PERROR(in_path);
    return -1;
  }
  // The copy is made and patched under a temporary name beside the output, which takes
  // the output's name only once patched.
  std::string temp;
  const int out_fd = create_output_temp(out_path, options ? options->setStaticContent : 0, &temp);
  if (out_fd < 0) {
    close(in_fd);
    return -1;
  }
  const std::string temp_host = orv::path(temp);
  std::vector<uint8_t> buf(kCopyBuffer);
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PC_LOG_PERROR(in_path);
      ok = false;
      break;
    }
    if (n == 0) break;
    const ssize_t w = write(out_fd, buf.data(), static_cast<size_t>(n));
    if (w < 0) {
      PC_LOG_PERROR(out_path);
      ok = false;
      break;
    }
    if (w != n) {
      PC_LOG_FAIL("error writing data: %s", out_path);
      ok = false;
      break;
    }
  }
  close(in_fd);
  if (close(out_fd) != 0 && ok) {
    PC_LOG_PERROR(out_path);
    ok = false;
  }
  if (!ok) return finish_output_temp(temp, out_path, false);
  struct stat out_st;
  if (stat(temp_host.c_str(), &out_st) != 0) {
    PC_LOG_PERROR(out_path);
    return finish_output_temp(temp, out_path, false);
  }
  if ((out_st.st_uid != in_st.st_uid || out_st.st_gid != in_st.st_gid) &&
      chown(temp_host.c_str(), in_st.st_uid, in_st.st_gid) != 0) {
    PC_LOG_PERROR(out_path);
    return finish_output_temp(temp, out_path, false);
  }
  if ((out_st.st_mode & 07777) != (in_st.st_mode & 07777) &&
      chmod(temp_host.c_str(), in_st.st_mode & 07777) != 0) {
    PC_LOG_PERROR(out_path);
    return finish_output_temp(temp, out_path, false);
  }
  uint32_t in_flags = 0, out_flags = 0;
  orv_getflags(in_path, &in_flags);
  orv_getflags(temp.c_str(), &out_flags);
  if (in_flags != out_flags && orv_chflags(temp.c_str(), in_flags) != 0) {
    PC_LOG_PERROR(out_path);
    return finish_output_temp(temp, out_path, false);
  }
  return finish_output_temp(temp, out_path,
                            CachePatchInPlace(temp.c_str(), patch_path, verbosity) == 0);
}

}  // extern "C"
