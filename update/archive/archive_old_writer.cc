// The older archive writer (see archive_old_writer.h).
#include "update/archive/archive_old_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fileflags/fileflags.h"
#include "update/archive/pcompress/pcompress_filter.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_log.h"

namespace {
// Size of one load of the shared buffer. An entry's header, name and link target go into the first
// load whole; only file data is spread over several loads.
constexpr size_t kCapacity = 262144;

// Stores the low n bytes of v at p, most significant first: putbe(p, 0x1234, 2) writes 12 34.
// Higher bits are dropped, which is why AddEntry rejects owners above 0xFFFF beforehand.
void putbe(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
}  // namespace

// The buffer, readPos and fill have no lock between the two sides. They belong to whoever took the
// last token: an adder after empty, the compressor thread after ready. While the compressor runs,
// one token circulates, so a path that took it and did not pass it on would block both sides for
// good.
struct ParallelArchiveOLDWriter {
  std::string inDir;
  int verbosity = 0;
  Semaphore empty, ready;
  std::mutex addMutex;
  std::vector<uint8_t> buffer;
  size_t readPos = 0, fill = 0;
  bool eos = false;
  ParallelCompressionParams cp;
  OStreamWriteProc writeProc = nullptr;
  void* writeArg = nullptr;
  std::thread compressor;
  int compressorResult = 0;
  // Set when the compressor thread has ended; an adder then fails instead of waiting for a
  // buffer nobody will empty.
  std::atomic<bool> dead{false};
  std::mutex linkMutex;
  std::unordered_map<uint64_t, std::string> links;

  int acquireEmpty() {
    if (verbosity >= 3) pc_log_info("Acquire bufferEmpty\n");
    if (SemAcquire(&empty) != 0) return -1;
    if (dead) {
      SemRelease(&empty);  // passed on to the next waiter
      PC_LOG_FAIL("compressor thread ended");
      return -1;
    }
    return 0;
  }
  int acquireReady() {
    if (verbosity >= 3) pc_log_info("Acquire bufferReady\n");
    return SemAcquire(&ready);
  }
  // Passes the buffer on according to its state. Unread bytes go back through ready, so a read
  // that took only part of a load resumes at readPos; a drained buffer goes to the next adder
  // through empty.
  int releaseSem() {
    if (readPos == fill) {
      if (verbosity >= 3) pc_log_info("Release bufferEmpty\n");
      return SemRelease(&empty);
    }
    if (verbosity >= 3) pc_log_info("Release bufferReady, buffer size: %zu\n", fill - readPos);
    return SemRelease(&ready);
  }
};

namespace {

// Read callback of the compressor. It hands out at most one load per call, so a result below size
// is normal and does not mean the end. After the end has been seen, eos answers further calls
// without waiting on a semaphore that nobody will release again.
int64_t writerReceiveData(void* obj, void* buf, uint64_t size) {
  ParallelArchiveOLDWriter* w = static_cast<ParallelArchiveOLDWriter*>(obj);
  if (w->eos) {
    if (w->verbosity >= 3) pc_log_info("writerReceiveData: ZERO (end of stream)\n");
    return 0;
  }
  if (w->acquireReady() != 0) return -1;
  const size_t unread = w->fill - w->readPos;
  const size_t n = size < unread ? static_cast<size_t>(size) : unread;
  memcpy(buf, w->buffer.data() + w->readPos, n);
  w->readPos += n;
  // unread was measured before the copy, so a load that this call has just drained does not count
  // as the end; only a buffer that arrived empty does.
  if (unread == 0) {
    w->eos = true;
    if (w->verbosity >= 3) pc_log_info("end of stream\n");
  }
  if (w->releaseSem() != 0) return -1;
  if (w->verbosity >= 3) pc_log_info("writerReceiveData: %zu\n", n);
  return static_cast<int64_t>(n);
}

}  // namespace

extern "C" {

ParallelArchiveOLDWriter* ParallelArchiveOLDWriterCreate(const ParallelArchiveOLDWriterParams* p) {
  if (!p || !p->inDir || strlen(p->inDir) + 1 > 1024) return nullptr;
  ParallelArchiveOLDWriter* w = new (std::nothrow) ParallelArchiveOLDWriter;
  if (!w) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  w->inDir = p->inDir;
  w->verbosity = p->verbosity;
  try {
    w->buffer.resize(kCapacity);
  } catch (const std::bad_alloc&) {
    PC_LOG_PERROR("malloc");
    delete w;
    return nullptr;
  }
  if (SemInit(&w->empty, 0) != 0) {
    delete w;
    return nullptr;
  }
  if (SemInit(&w->ready, 0) != 0) {
    SemDestroy(&w->empty);
    delete w;
    return nullptr;
  }
  // readPos and fill are both 0 here, so this releases empty and puts the first token into
  // circulation.
  w->releaseSem();
  w->writeProc = p->writeProc;
  w->writeArg = p->writeArg;
  w->cp = {0,
           p->nThreads > 0 ? p->nThreads : getDefaultNThreads(),
           p->codec,
           p->blockSize,
           writerReceiveData,
           w,
           p->writeProc,
           p->writeArg};
  try {
    // Started last, when the fields the thread uses are set. On its way out it sets dead before
    // releasing empty, so an adder woken by that release sees the flag and fails.
    w->compressor = std::thread([w] {
      w->compressorResult = ParallelCompressionEncode(&w->cp);
      w->dead = true;
      SemRelease(&w->empty);
    });
  } catch (...) {
    PC_LOG_FAIL("compressor thread");
    SemDestroy(&w->empty);
    SemDestroy(&w->ready);
    delete w;
    return nullptr;
  }
  return w;
}

int ParallelArchiveOLDWriterAddEntry(ParallelArchiveOLDWriter* w, const char* path) {
  if (!w || !path || path[0] == '/') return -1;
  // The limit of 1024 counts the joining slash and the closing NUL.
  if (w->inDir.size() + 1 + strlen(path) + 1 > 1024) return -1;
  const std::string full = w->inDir + "/" + path;
  const size_t nameLen = strlen(path);
  if (nameLen > 0xFFFF) return -1;
  struct stat sb;
  if (lstat(full.c_str(), &sb) != 0) {
    PC_LOG_PERROR(full.c_str());
    return -1;
  }
  if (sb.st_uid > 0xFFFF || sb.st_gid > 0xFFFF) {
    PC_LOG_FAIL("owner does not fit the entry: %s", full.c_str());
    return -1;
  }
  int kind;
  uint64_t size = 0;
  std::string target;
  if (S_ISDIR(sb.st_mode)) {
    kind = 2;
  } else if (S_ISLNK(sb.st_mode)) {
    char t[1024];
    const ssize_t n = readlink(full.c_str(), t, 1023);
    if (n <= 0) {
      PC_LOG_FAIL("unreadable link target: %s", full.c_str());
      return -1;
    }
    target.assign(t, static_cast<size_t>(n));
    kind = 3;
    size = target.size();
  } else if (S_ISREG(sb.st_mode)) {
    kind = 1;
    size = static_cast<uint64_t>(sb.st_size);
    if (sb.st_nlink > 1) {
      // Lookup and insertion share one lock, so when two threads add names of the same inode,
      // exactly one of them gets kind 1.
      std::lock_guard<std::mutex> g(w->linkMutex);
      auto it = w->links.find(sb.st_ino);
      if (it != w->links.end()) {
        kind = 4;
        target = it->second;
        size = target.size();
      } else {
        w->links.emplace(sb.st_ino, path);
      }
    }
  } else {
    PC_LOG_FAIL("file type not supported: %s", full.c_str());
    return -1;
  }
  int fd = -1;
  if (kind == 1) {
    // Opened before the buffer is taken, so a failure here puts nothing into the archive.
    // O_NOFOLLOW makes the open fail if a symbolic link has replaced the file since lstat.
    fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      PC_LOG_PERROR(full.c_str());
      return -1;
    }
  }
  uint32_t flags = 0;
  if (kind != 3) orv_getflags(full.c_str(), &flags);
  int rc = 0;
  // Held until the entry's last load is handed over; otherwise another thread's entry could land
  // between two loads of this one.
  std::lock_guard<std::mutex> g(w->addMutex);
  if (w->acquireEmpty() != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  uint8_t* b = w->buffer.data();
  w->readPos = 0;
  b[0] = 0x10;
  b[1] = static_cast<uint8_t>(kind);
  putbe(b + 2, size, 8);
  putbe(b + 10,
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(sb.st_mtim.tv_sec))), 8);
  putbe(b + 18, flags, 4);
  putbe(b + 22, nameLen, 2);
  putbe(b + 24, sb.st_uid, 2);
  putbe(b + 26, sb.st_gid, 2);
  putbe(b + 28, sb.st_mode & 0xFFFF, 2);
  size_t pos = 30;
  // The name may pass one buffer load only in theory: 30 + 65535 < 262144.
  memcpy(b + pos, path, nameLen);
  pos += nameLen;
  uint64_t left = 0;
  if (kind == 3 || kind == 4) {
    memcpy(b + pos, target.data(), target.size());
    pos += target.size();
  } else if (kind == 1) {
    left = size;
  }
  // Data: the first load shares the buffer with the header.
  bool first = true;
  // The body runs at least once, so directories, links and empty files still get their header
  // sent. With a 10-byte name, a 300000-byte file sends 40 + 262104 bytes first and 37896 in the
  // second load.
  do {
    if (!first) {
      if (w->acquireEmpty() != 0) {
        rc = -1;
        break;
      }
      w->readPos = 0;
      pos = 0;
    }
    first = false;
    // Reads no further than the size taken from lstat, because the header already states it; bytes
    // appended to the file since then are left out.
    while (left > 0 && pos < kCapacity) {
      const size_t want = left < kCapacity - pos ? static_cast<size_t>(left) : kCapacity - pos;
      const ssize_t n = read(fd, b + pos, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        PC_LOG_FAIL("file ended before its recorded length: %s", full.c_str());
        rc = -1;
        break;
      }
      pos += static_cast<size_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    // Reached after a failed read too: the buffer must be passed on even then, or the next adder
    // and Destroy would wait for ever.
    w->fill = pos;
    if (w->releaseSem() != 0) rc = -1;
  } while (rc == 0 && left > 0);
  if (fd >= 0) close(fd);
  return rc;
}

int ParallelArchiveOLDWriterDestroy(ParallelArchiveOLDWriter* w) {
  if (!w) return -1;
  int rc = 0;
  // Waits until the compressor has drained the last load. No AddEntry may be running or follow,
  // since the writer is deleted below.
  if (w->acquireEmpty() == 0) {
    w->readPos = w->fill = 0;
    // An empty buffer offered as ready is the end-of-stream signal; the compressor hands
    // the buffer back once it has taken it (or its thread ends).
    if (SemRelease(&w->ready) != 0 || SemAcquire(&w->empty) != 0) rc = -1;
  } else {
    rc = -1;
  }
  // The thread still writes compressorResult and releases empty as it ends, so the join has to
  // come before the result is read and the semaphores are destroyed.
  w->compressor.join();
  if (w->compressorResult != 0) rc = -1;
  SemDestroy(&w->empty);
  SemDestroy(&w->ready);
  delete w;
  return rc;
}

}  // extern "C"
