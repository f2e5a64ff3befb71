#include "update/patch/paged_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "platform/base/sysroot.h"
#include "update/archive/stream/pc_log.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kSparePages = 16;

// The page cache: an anonymous mapping, so its pages are zero and cost nothing until first
// touched. A small file uses a few of the cache's pages; filling the whole cache each time
// made the set-up cost more than the patch itself.
class CacheMemory {
 public:
  CacheMemory() = default;
  CacheMemory(const CacheMemory&) = delete;
  CacheMemory& operator=(const CacheMemory&) = delete;
  ~CacheMemory() {
    if (data_) munmap(data_, size_);
  }
  bool allocate(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    return true;
  }
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

struct PagedFile {
  int fd = -1;
  uint64_t in_size = 0;   // S
  uint64_t out_size = 0;  // O
  int verbosity = 0;
  bool plan = false;               // bookkeeping only: no file is opened, read or written
  uint32_t file_pos = 0;           // F
  uint32_t cache_pos = 0;          // C
  uint32_t total_pos = 0;          // T
  std::vector<uint64_t> nrefs;     // per position
  std::vector<uint32_t> in_page;   // per position: input page stored there
  std::vector<uint32_t> out_page;  // per position: output page stored there
  std::vector<uint32_t> in_pos;    // per input page (F entries)
  std::vector<uint32_t> out_pos;   // per output page (F entries)
  std::vector<uint64_t> access;    // per cache position
  uint64_t counter = 0;
  std::vector<uint8_t> transfer;
  CacheMemory cache;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
};

namespace {

uint8_t* cache_page(PagedFile* pf, uint32_t pos) {
  return pf->cache.data() + static_cast<size_t>(pos - pf->file_pos) * kPage;
}

bool io_page(PagedFile* pf, bool write_it, uint8_t* buf, uint32_t file_pos) {
  if (pf->plan) return true;
  const off_t off = static_cast<off_t>(file_pos) * kPage;
  size_t done = 0;
  while (done < kPage) {
    const ssize_t n = write_it ? pwrite(pf->fd, buf + done, kPage - done, off + done)
                               : pread(pf->fd, buf + done, kPage - done, off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      PC_LOG_PERROR(write_it ? "writing page" : "reading page");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int movePage(PagedFile* pf, uint32_t src, uint32_t dst) {
  if (src >= pf->total_pos || dst >= pf->total_pos) {
    PC_LOG_FAIL("invalid SRC/DST");
    return -1;
  }
  if (pf->nrefs[src] == 0) {
    PC_LOG_FAIL("SRC is empty");
    return -1;
  }
  if (pf->nrefs[dst] != 0) {
    PC_LOG_FAIL("DST is not empty");
    return -1;
  }
  const bool src_file = src < pf->file_pos, dst_file = dst < pf->file_pos;
  if (src_file && dst_file) {
    if (pf->verbosity >= 3)
      fprintf(stderr, "PagedFile: moving page from file[%u] to file[%u]\n", src, dst);
    if (!io_page(pf, false, pf->transfer.data(), src) ||
        !io_page(pf, true, pf->transfer.data(), dst))
      return -1;
  } else if (!src_file && dst_file) {
    if (!io_page(pf, true, cache_page(pf, src), dst)) return -1;
    pf->bytes_written += kPage;
  } else if (src_file && !dst_file) {
    if (!io_page(pf, false, cache_page(pf, dst), src)) return -1;
    pf->bytes_read += kPage;
  } else {
    memcpy(cache_page(pf, dst), cache_page(pf, src), kPage);
  }
  pf->nrefs[dst] = pf->nrefs[src];
  pf->in_page[dst] = pf->in_page[src];
  pf->out_page[dst] = pf->out_page[src];
  if (pf->in_page[dst] != kNone) pf->in_pos[pf->in_page[dst]] = dst;
  if (pf->out_page[dst] != kNone) pf->out_pos[pf->out_page[dst]] = dst;
  pf->nrefs[src] = 0;
  pf->in_page[src] = kNone;
  pf->out_page[src] = kNone;
  return 0;
}

uint32_t highest_free_file_pos(const PagedFile* pf) {
  for (uint32_t p = pf->file_pos; p-- > 0;)
    if (pf->nrefs[p] == 0) return p;
  return kNone;
}

int storeCachePos(PagedFile* pf, uint32_t pos) {
  if (pos < pf->file_pos || pos >= pf->total_pos) {
    PC_LOG_FAIL("invalid cache POS");
    return -1;
  }
  if (pf->nrefs[pos] == 0) return 0;
  if (pf->in_page[pos] != kNone) {
    const uint32_t dst = highest_free_file_pos(pf);
    if (dst == kNone) {
      PC_LOG_FAIL("no free pages in file");
      return -1;
    }
    if (pf->verbosity >= 3) fprintf(stderr, "PagedFile: storing cached input page to file\n");
    if (movePage(pf, pos, dst) != 0) {
      PC_LOG_FAIL("moving input page from cache to disk");
      return -1;
    }
    return 0;
  }
  const uint32_t page = pf->out_page[pos];
  if (page == kNone) {
    PC_LOG_FAIL("nRefs inconsistency");
    return -1;
  }
  const uint32_t home = page;
  if (pf->nrefs[home] != 0) {
    const uint32_t dst = highest_free_file_pos(pf);
    if (dst == kNone) {
      PC_LOG_FAIL("no free pages in file");
      return -1;
    }
    if (pf->verbosity >= 3) fprintf(stderr, "PagedFile: vacating file pos\n");
    if (movePage(pf, home, dst) != 0) {
      PC_LOG_FAIL("vacating page in file");
      return -1;
    }
  }
  if (pf->verbosity >= 3) fprintf(stderr, "PagedFile: storing cached output page to file\n");
  if (movePage(pf, pos, home) != 0) {
    PC_LOG_FAIL("moving output page from cache to disk");
    return -1;
  }
  return 0;
}

uint32_t getFreeCachePos(PagedFile* pf) {
  uint32_t oldest = kNone;
  for (uint32_t i = 0; i < pf->cache_pos; i++) {
    const uint32_t pos = pf->file_pos + i;
    if (pf->nrefs[pos] == 0) return pos;
    if (oldest == kNone || pf->access[i] < pf->access[oldest - pf->file_pos]) oldest = pos;
  }
  if (pf->verbosity >= 3)
    fprintf(stderr, "PagedFile: storing oldest cache[%u] to file\n", oldest - pf->file_pos);
  if (storeCachePos(pf, oldest) != 0) {
    PC_LOG_FAIL("flushing cache pos");
    return kNone;
  }
  return oldest;
}

// Brings the page (input or output) into the cache and returns its memory, or null.
uint8_t* pageData(PagedFile* pf, uint32_t page, bool output) {
  if (page >= pf->file_pos) {
    PC_LOG_FAIL(output ? "invalid output PAGE" : "invalid input PAGE");
    return nullptr;
  }
  std::vector<uint32_t>& index = output ? pf->out_pos : pf->in_pos;
  if (index[page] == kNone) {
    PC_LOG_FAIL(output ? "output page is not stored" : "input page is not stored");
    return nullptr;
  }
  if (index[page] < pf->file_pos) {
    const uint32_t cp = getFreeCachePos(pf);
    if (cp == kNone) {
      PC_LOG_FAIL("could not get a free pos from cache");
      return nullptr;
    }
    // Making room may have vacated this very page to another file position.
    if (index[page] == kNone || movePage(pf, index[page], cp) != 0) {
      PC_LOG_FAIL("moving page from disk to cache");
      return nullptr;
    }
  }
  const uint32_t pos = index[page];
  if (pos < pf->file_pos || pos >= pf->total_pos) {
    PC_LOG_FAIL(output ? "could not move output page in cache"
                       : "could not move input page in cache");
    return nullptr;
  }
  pf->access[pos - pf->file_pos] = pf->counter++;
  return cache_page(pf, pos);
}

bool range_ok(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

int flushCache(PagedFile* pf) {
  int rc = 0;
  for (uint32_t i = 0; i < pf->cache_pos; i++) {
    if (storeCachePos(pf, pf->file_pos + i) != 0) {
      PC_LOG_FAIL("flushing cache pos");
      rc = -1;
    }
  }
  return rc;
}

// Calls fn(page, offset in page, piece length, offset in range) for every page piece.
template <typename Fn>
int for_pieces(uint64_t offset, uint64_t size, Fn fn) {
  uint64_t done = 0;
  while (done < size) {
    const uint64_t at = offset + done;
    const uint32_t in_off = static_cast<uint32_t>(at % kPage);
    uint64_t n = kPage - in_off;
    if (n > size - done) n = size - done;
    if (fn(static_cast<uint32_t>(at / kPage), in_off, static_cast<uint32_t>(n), done) != 0)
      return -1;
    done += n;
  }
  return 0;
}

}  // namespace

extern "C" {}  // extern "C"

namespace {

PagedFile* create_paged_file(const char* path, uint64_t output_size, size_t cache_bytes,
                             int verbosity, bool plan) {
  const std::string host = orv::path(path);
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    PC_LOG_PERROR(path);
    return nullptr;
  }
  const uint64_t in_size = static_cast<uint64_t>(st.st_size);
  const uint64_t larger = in_size > output_size ? in_size : output_size;
  const uint64_t pages = larger / kPage + (larger % kPage ? 1 : 0);
  uint64_t cpages = cache_bytes / kPage;
  if (cpages == 0) cpages = 1;
  if (pages >= 0xFFFFFFFFull - kSparePages || pages + kSparePages + cpages >= 0xFFFFFFFFull) {
    PC_LOG_FAIL("File is too large to be patched in place");
    return nullptr;
  }
  PagedFile* pf = new (std::nothrow) PagedFile();
  if (!pf) {
    PC_LOG_FAIL("malloc");
    return nullptr;
  }
  pf->in_size = in_size;
  pf->out_size = output_size;
  pf->verbosity = verbosity;
  pf->plan = plan;
  pf->file_pos = static_cast<uint32_t>(pages + kSparePages);
  pf->cache_pos = static_cast<uint32_t>(cpages);
  pf->total_pos = pf->file_pos + pf->cache_pos;
  const size_t memory =
      size_t(pf->cache_pos) * 4100 + size_t(pf->file_pos) * 8 + size_t(pf->total_pos) * 16 + 4256;
  if (verbosity >= 2)
    fprintf(stderr,
            "Opening paged file %s, %u pages in file, %u pages in cache, %u pages total, "
            "memory usage: %zu B\n",
            path, pf->file_pos, pf->cache_pos, pf->total_pos, memory);
  try {
    pf->nrefs.assign(pf->total_pos, 0);
    pf->in_page.assign(pf->total_pos, kNone);
    pf->out_page.assign(pf->total_pos, kNone);
    pf->in_pos.assign(pf->file_pos, kNone);
    pf->out_pos.assign(pf->file_pos, kNone);
    pf->access.assign(pf->cache_pos, 0);
    pf->transfer.assign(kPage, 0);
  } catch (const std::bad_alloc&) {
    PC_LOG_FAIL("error in memory allocation for PagedFile");
    delete pf;
    return nullptr;
  }
  if (!pf->cache.allocate(size_t(pf->cache_pos) * kPage)) {
    PC_LOG_FAIL("error in memory allocation for PagedFile");
    delete pf;
    return nullptr;
  }
  if (!plan) pf->fd = open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (!plan && (pf->fd < 0 || ftruncate(pf->fd, static_cast<off_t>(pf->file_pos) * kPage) != 0)) {
    PC_LOG_PERROR(path);
    if (pf->fd >= 0) close(pf->fd);
    delete pf;
    return nullptr;
  }
  const uint64_t in_pages = in_size / kPage + (in_size % kPage ? 1 : 0);
  for (uint64_t i = 0; i < in_pages; i++) {
    const uint64_t left = in_size - i * kPage;
    pf->nrefs[i] = left < kPage ? left : kPage;
    pf->in_page[i] = static_cast<uint32_t>(i);
    pf->in_pos[i] = static_cast<uint32_t>(i);
  }
  return pf;
}

}  // namespace

extern "C" {

PagedFile* PagedFileCreate(const char* path, uint64_t output_size, size_t cache_bytes,
                           int verbosity) {
  return create_paged_file(path, output_size, cache_bytes, verbosity, false);
}

PagedFile* PagedFileCreatePlan(const char* path, uint64_t output_size, size_t cache_bytes) {
  return create_paged_file(path, output_size, cache_bytes, 0, true);
}

int PagedFileRetainIn(PagedFile* pf, uint64_t offset, uint64_t size) {
  if (!range_ok(offset, size, pf->in_size)) {
    PC_LOG_FAIL("input range outside the file");
    return -1;
  }
  return for_pieces(offset, size, [&](uint32_t page, uint32_t, uint32_t n, uint64_t) {
    const uint32_t pos = pf->in_pos[page];
    if (pos == kNone) {
      PC_LOG_FAIL("input page is not stored");
      return -1;
    }
    pf->nrefs[pos] += n;
    return 0;
  });
}

int PagedFileReleaseIn(PagedFile* pf, uint64_t offset, uint64_t size) {
  if (!range_ok(offset, size, pf->in_size)) {
    PC_LOG_FAIL("input range outside the file");
    return -1;
  }
  return for_pieces(offset, size, [&](uint32_t page, uint32_t, uint32_t n, uint64_t) {
    const uint32_t pos = pf->in_pos[page];
    if (pos == kNone) {
      PC_LOG_FAIL("input page is not stored");
      return -1;
    }
    if (pf->nrefs[pos] < n) {
      PC_LOG_FAIL("nRefs inconsistency");
      return -1;
    }
    pf->nrefs[pos] -= n;
    if (pf->nrefs[pos] == 0) {
      if (pf->verbosity >= 3)
        fprintf(stderr, "PagedFile: input page %u removed from storage\n", page);
      pf->in_page[pos] = kNone;
      pf->in_pos[page] = kNone;
    }
    return 0;
  });
}

int PagedFileReleaseAllIn(PagedFile* pf) { return PagedFileReleaseIn(pf, 0, pf->in_size); }

int PagedFileReadAndReleaseIn(PagedFile* pf, uint64_t offset, uint64_t size, void* buffer) {
  if (!range_ok(offset, size, pf->in_size)) {
    PC_LOG_FAIL("input range outside the file");
    return -1;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  return for_pieces(offset, size, [&](uint32_t page, uint32_t in_off, uint32_t n, uint64_t done) {
    const uint8_t* data = pageData(pf, page, false);
    if (!data) {
      PC_LOG_FAIL("unable to load input page");
      return -1;
    }
    memcpy(out + done, data + in_off, n);
    return PagedFileReleaseIn(pf, uint64_t(page) * kPage + in_off, n);
  });
}

int PagedFileRetainOut(PagedFile* pf, uint64_t offset, uint64_t size) {
  if (!range_ok(offset, size, pf->out_size)) {
    PC_LOG_FAIL("output range outside the output size");
    return -1;
  }
  return for_pieces(offset, size, [&](uint32_t page, uint32_t, uint32_t n, uint64_t) {
    if (pf->out_pos[page] == kNone) {
      const uint32_t cp = getFreeCachePos(pf);
      if (cp == kNone) {
        PC_LOG_FAIL("no storage available for output page");
        return -1;
      }
      if (pf->verbosity >= 3)
        fprintf(stderr, "PagedFile: assigning cache[%u] to new output page %u\n", cp - pf->file_pos,
                page);
      memset(cache_page(pf, cp), 0, kPage);
      pf->out_page[cp] = page;
      pf->out_pos[page] = cp;
    }
    pf->nrefs[pf->out_pos[page]] += n;
    return 0;
  });
}

int PagedFileRetainAndWriteOut(PagedFile* pf, uint64_t offset, uint64_t size, const void* data) {
  if (!range_ok(offset, size, pf->out_size)) {
    PC_LOG_FAIL("output range outside the output size");
    return -1;
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  return for_pieces(offset, size, [&](uint32_t page, uint32_t in_off, uint32_t n, uint64_t done) {
    if (PagedFileRetainOut(pf, uint64_t(page) * kPage + in_off, n) != 0) {
      PC_LOG_FAIL("retain output chunk");
      return -1;
    }
    uint8_t* dst = pageData(pf, page, true);
    if (!dst) {
      PC_LOG_FAIL("unable to load output page");
      return -1;
    }
    memcpy(dst + in_off, in + done, n);
    return 0;
  });
}

int PagedFileHasNoIn(const PagedFile* pf) {
  for (uint32_t p = 0; p < pf->total_pos; p++)
    if (pf->in_page[p] != kNone && pf->nrefs[p] != 0) return 0;
  return 1;
}

int PagedFileHasAllOut(const PagedFile* pf) {
  uint64_t sum = 0;
  for (uint32_t p = 0; p < pf->total_pos; p++) {
    const uint32_t page = pf->out_page[p];
    if (page == kNone) continue;
    const uint64_t start = uint64_t(page) * kPage;
    if (start >= pf->out_size) return 0;
    const uint64_t left = pf->out_size - start;
    const uint64_t want = left < kPage ? left : kPage;
    if (pf->nrefs[p] != want) return 0;
    sum += pf->nrefs[p];
  }
  return sum == pf->out_size ? 1 : 0;
}

void PagedFileDump(const PagedFile* pf, const char* label) {
  fprintf(stderr, "*** %s\n", label ? label : "current PagedFile state");
  uint32_t free_file = 0, free_cache = 0, n_in = 0, n_out = 0;
  uint64_t ref_in = 0, ref_out = 0;
  for (uint32_t p = 0; p < pf->total_pos; p++) {
    const uint32_t ip = pf->in_page[p], op = pf->out_page[p];
    if (ip != kNone && (ip >= pf->file_pos || pf->in_pos[ip] != p))
      PC_LOG_FAIL("invalid reverse index for IN");
    if (op != kNone && (op >= pf->file_pos || pf->out_pos[op] != p))
      PC_LOG_FAIL("invalid reverse index for OUT");
    if (ip != kNone && op != kNone) PC_LOG_FAIL("inconsistency in inPage/outPage indices");
    const bool stored = ip != kNone || op != kNone;
    if (stored && pf->nrefs[p] == 0) PC_LOG_FAIL("inconsistency in nRefs != 0");
    if (!stored && pf->nrefs[p] != 0) PC_LOG_FAIL("inconsistency in nRefs == 0");
    if (!stored) (p < pf->file_pos ? free_file : free_cache)++;
    if (ip != kNone) {
      n_in++;
      ref_in += pf->nrefs[p];
    } else if (op != kNone) {
      n_out++;
      ref_out += pf->nrefs[p];
    }
  }
  fprintf(stderr, "  %u total pages\n", pf->total_pos);
  fprintf(stderr, "  %u free pages in file\n", free_file);
  fprintf(stderr, "  %u free pages in cache\n", free_cache);
  fprintf(stderr, "  %u input pages stored, %llu bytes referenced\n", n_in,
          (unsigned long long)ref_in);
  fprintf(stderr, "  %u output pages stored, %llu bytes referenced\n", n_out,
          (unsigned long long)ref_out);
}

int PagedFileDestroy(PagedFile* pf) {
  if (!pf) return 0;
  int rc = 0;
  if (flushCache(pf) != 0) {
    PC_LOG_FAIL("flush cache");
    rc = -1;
  }
  if (!pf->plan && ftruncate(pf->fd, static_cast<off_t>(pf->out_size)) != 0) {
    PC_LOG_PERROR("Final truncate");
    rc = -1;
  }
  if (pf->fd >= 0) close(pf->fd);
  if (pf->verbosity >= 2)
    fprintf(stderr,
            "Closing paged file, input size: %llu B, output size: %llu B, bytes read: %llu B, "
            "bytes written: %llu B\n",
            (unsigned long long)pf->in_size, (unsigned long long)pf->out_size,
            (unsigned long long)pf->bytes_read, (unsigned long long)pf->bytes_written);
  delete pf;
  return rc;
}

}  // extern "C"
