// BXPatchFile: one input file and one patch in memory to one output file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/pc_log.h"
#include "update/archive/stream/pc_temp.h"
#include "update/patch/bxpatch.h"
#include "update/patch/patch_int.h"
#include "update/plugin/platform/fs_compression.h"

using namespace orv_patch;

namespace {

constexpr size_t kPathBuffer = 1024;
// Output is gathered into runs of this size: the appliers hand over pieces as small as
// one control record's add or copy length.
constexpr size_t kOutputRun = size_t(1) << 20;

// The output descriptor with an optional stream compressor, and the run being gathered.
struct OutputContext {
  int fd = -1;
  StreamCompressorRef compressor = nullptr;
  StreamCompressorQueueRef queue = nullptr;
  std::vector<uint8_t> run;
  size_t held = 0;
  uint64_t written = 0;  // bytes handed over so far, and the output's size (the progress)
  uint64_t total = 0;
};

BXPatchProgressProc g_progress = nullptr;
void* g_progress_ctx = nullptr;

int createOutput(OutputContext* c, int fd, const char* path, uint64_t size,
                 StreamCompressorQueueRef* queue, bool compress) {
  c->fd = fd;
  c->compressor = nullptr;
  c->queue = queue ? *queue : nullptr;
  if (compress && c->queue) {
    c->compressor = CreateStreamCompressor(fd, path, size, c->queue);
    if (!c->compressor) {
      PC_LOG_FAIL("CreateStreamCompressor failed: %s", path);
      return -1;
    }
  }
  return 0;
}

int writeThrough(OutputContext* c, const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (c->compressor) {
      const int64_t w = WriteToStreamCompressor(c->compressor, p + done, n - done);
      if (w < 0) {
        PC_LOG_FAIL("writeToCompressorWrapper failed with status %d", static_cast<int>(w));
        return -1;
      }
      done += static_cast<size_t>(w);
    } else {
      const ssize_t w = write(c->fd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        PC_LOG_PERROR("write");
        return -1;
      }
      done += static_cast<size_t>(w);
    }
  }
  return 0;
}

int flushOutput(OutputContext* c) {
  const size_t n = c->held;
  c->held = 0;
  return n ? writeThrough(c, c->run.data(), n) : 0;
}

// Small pieces are gathered; a piece that does not fit the run flushes it, and one as large
// as the run goes straight through.
int writeOutput(OutputContext* c, const uint8_t* p, size_t n) {
  if (c->run.empty()) {
    try {
      c->run.resize(kOutputRun);
    } catch (const std::bad_alloc&) {
      return writeThrough(c, p, n);
    }
  }
  if (c->held + n > c->run.size() && flushOutput(c) != 0) return -1;
  if (n >= c->run.size()) return writeThrough(c, p, n);
  memcpy(c->run.data() + c->held, p, n);
  c->held += n;
  return 0;
}

// Flushes the gathered run, then finishes the compressor and closes the descriptor.
int destroyOutput(OutputContext* c) {
  int rc = flushOutput(c);
  if (c->compressor) {
    if (!CloseStreamCompressor(c->compressor)) {
      PC_LOG_FAIL("CloseStreamCompressor failed");
      rc = -1;
    }
    c->compressor = nullptr;
    if (DrainStreamCompressorQueue(c->queue) != 0) {
      PC_LOG_FAIL("DrainStreamCompressorQueue failed");
      rc = -1;
    }
  }
  if (c->fd >= 0 && close(c->fd) != 0) {
    PC_LOG_PERROR("close");
    rc = -1;
  }
  c->fd = -1;
  return rc;
}

}  // namespace

namespace orv_patch {

// Creates the missing ancestors of the output path (mode 0755), deepest existing first.
void make_output_parents(const char* path) {
  char buf[kPathBuffer];
  const size_t len = strlen(path);
  memcpy(buf, path, len + 1);
  size_t exists_at = 0;
  for (size_t i = len; i-- > 1;) {
    if (buf[i] != '/') continue;
    buf[i] = 0;
    struct stat st;
    const bool there = stat(orv::path(buf).c_str(), &st) == 0;
    buf[i] = '/';
    if (there) {
      exists_at = i;
      break;
    }
  }
  for (size_t i = exists_at + 1; i < len; i++) {
    if (buf[i] != '/') continue;
    buf[i] = 0;
    mkdir(orv::path(buf).c_str(), 0755);
    buf[i] = '/';
  }
}

int create_output_temp(const char* out_path, int static_content, std::string* temp) {
  const std::string out(out_path);
  const size_t slash = out.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : out.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
  for (int attempt = 0; attempt < kPcTempAttempts; attempt++) {
    *temp = dir + pc_temp_name(base.c_str());
    const int fd = createNewFile(temp->c_str(), static_content);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  PC_LOG_FAIL("no free temporary name beside %s", out_path);
  return -1;
}

int sync_file(const char* device_path) {
  const int fd = orv_open(device_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    PC_LOG_PERROR(device_path);
    return -1;
  }
  int rc = fsync(fd);
  if (rc != 0) PC_LOG_PERROR(device_path);
  close(fd);
  return rc == 0 ? 0 : -1;
}

int finish_output_temp(const std::string& temp, const char* out_path, bool ok) {
  const std::string temp_host = orv::path(temp);
  // The new bytes are on the medium before the name points at them: a power cut then
  // leaves the old file or the whole new one under the name.
  if (ok && sync_file(temp.c_str()) != 0) ok = false;
  if (ok && rename(temp_host.c_str(), orv::path(out_path).c_str()) == 0) return 0;
  if (ok) PC_LOG_PERROR(out_path);
  unlink(temp_host.c_str());
  return -1;
}

}  // namespace orv_patch

extern "C" {

void BXPatchFileSetProgress(BXPatchProgressProc proc, void* ctx) {
  g_progress = proc;
  g_progress_ctx = ctx;
}

int64_t BXPatchFileWriteProc(void* obj, const void* bytes, uint64_t count) {
  if (count == 0) return 0;
  auto* c = static_cast<OutputContext*>(obj);
  if (writeOutput(c, static_cast<const uint8_t*>(bytes), static_cast<size_t>(count)) != 0)
    return -1;
  c->written += count;
  if (g_progress) g_progress(g_progress_ctx, c->written, c->total);
  return static_cast<int64_t>(count);
}

int BXPatchFile(const char* in_path, const char* out_path, const uint8_t* patch, size_t patch_size,
                StreamCompressorQueueRef* compressor, const PatchOutputOptions* options,
                int verbosity) {
  if (patch_size < 8) {
    PC_LOG_FAIL("Invalid patch");
    return -1;
  }
  if (strlen(out_path) >= kPathBuffer) {
    PC_LOG_FAIL("output path too long: %s", out_path);
    return -1;
  }
  bool v5;
  uint64_t out_size;
  if (memcmp(patch, "BSDIFF40", 8) == 0 || memcmp(patch, "BXDIFF40", 8) == 0 ||
      memcmp(patch, "BXDIFF41", 8) == 0) {
    v5 = false;
    out_size = patch_size >= 32 ? (patch_le64(patch + 24) & 0x7fffffffffffffffULL) : 0;
  } else if (memcmp(patch, "BXDIFF50", 8) == 0) {
    v5 = true;
    out_size = patch_size >= 24 ? patch_le64(patch + 16) : 0;
  } else {
    PC_LOG_FAIL("Unsupported patch format");
    return -1;
  }
  const std::string in_host = orv::path(in_path);
  struct stat in_st;
  if (lstat(in_host.c_str(), &in_st) != 0) {
    PC_LOG_PERROR(in_path);
    return -1;
  }
  uint32_t in_flags = 0;
  orv_getflags(in_path, &in_flags);
  uint8_t* in = nullptr;
  size_t in_size = 0;
  if (loadFileContents(in_path, &in, &in_size) != 0) {
    PC_LOG_FAIL("Error opening input file: %s", in_path);
    return -1;
  }
  struct InFree {
    uint8_t* p;
    ~InFree() { free(p); }
  } in_free{in};
  // The new file is written under a temporary name beside the output and renamed over it
  // only once complete, so a failure leaves the previous file (also the input itself, when
  // both paths are one) as it was and nothing under the output's name.
  make_output_parents(out_path);
  std::string temp;
  const int fd = create_output_temp(out_path, options ? options->setStaticContent : 0, &temp);
  if (fd < 0) return -1;
  const char* temp_path = temp.c_str();
  const std::string temp_host = orv::path(temp);
  const bool compress =
      out_size != 0 && ((in_flags & ORV_UF_COMPRESSED) || (options && options->forceQZPK));
  OutputContext out;
  out.total = out_size;
  if (createOutput(&out, fd, temp_path, out_size, compressor, compress) != 0) {
    close(fd);
    return finish_output_temp(temp, out_path, false);
  }
  const int applied =
      v5 ? BXPatch5(in, in_size, patch, patch_size, BXPatchFileWriteProc, &out, verbosity)
         : BXPatch4(in, in_size, patch, patch_size, BXPatchFileWriteProc, &out);
  if (applied != 0) {
    PC_LOG_FAIL("Patch application failed");
    destroyOutput(&out);
    return finish_output_temp(temp, out_path, false);
  }
  if (destroyOutput(&out) != 0) {
    PC_LOG_FAIL("destroyCompressor failed");
    return finish_output_temp(temp, out_path, false);
  }
  struct stat out_st;
  if (lstat(temp_host.c_str(), &out_st) != 0) {
    PC_LOG_PERROR(out_path);
    return finish_output_temp(temp, out_path, false);
  }
  int rc = 0;
  if ((out_st.st_uid != in_st.st_uid || out_st.st_gid != in_st.st_gid) &&
      lchown(temp_host.c_str(), in_st.st_uid, in_st.st_gid) != 0) {
    PC_LOG_PERROR(out_path);
    rc = -1;
  }
  if ((out_st.st_mode & 07777) != (in_st.st_mode & 07777) &&
      chmod(temp_host.c_str(), in_st.st_mode & 07777) != 0) {
    PC_LOG_PERROR(out_path);
    rc = -1;
  }
  // The compressed-file flag is the output's own: it says how the output was written.
  uint32_t out_flags = 0;
  orv_getflags(temp_path, &out_flags);
  const uint32_t want_flags =
      (in_flags & ~uint32_t(ORV_UF_COMPRESSED)) | (out_flags & ORV_UF_COMPRESSED);
  if (out_flags != want_flags && orv_chflags(temp_path, want_flags) != 0) {
    PC_LOG_PERROR(out_path);
    rc = -1;
  }
  struct timeval tv[2] = {{in_st.st_atim.tv_sec, 0}, {in_st.st_mtim.tv_sec, 0}};
  if (utimes(temp_host.c_str(), tv) != 0) {
    PC_LOG_PERROR(out_path);
    rc = -1;
  }
  return finish_output_temp(temp, out_path, rc == 0);
}

}  // extern "C"
