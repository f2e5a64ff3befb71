/*
 * Presents the multicast stream as an image file or a sector device, so that image code can read
 * it without knowing where the bytes come from. StreamReader and ImageRecorder each fill a
 * callback table whose static functions lead back to the object through refcon. The recorder reads
 * a real file and can save what was read as metadata chunks; the reader later answers from such
 * chunks, from the stream buffer or from a fetch function, depending on its mode. StreamMedium
 * serves 512-byte sectors from the stream buffer, unless a process-wide hook takes over.
 */
#include "imaging/restore/multicast/stream_media.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/restore/context.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast/stream_buffer.h"
#include "platform/base/errors.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast::mcast {
namespace {

namespace pl = media::pl;

// refcon is the this pointer stored by the constructor, so the object must stay at its address for
// as long as its callback table is in use.
StreamReader* R(void* refcon) { return static_cast<StreamReader*>(refcon); }
ImageRecorder* IR(void* refcon) { return static_cast<ImageRecorder*>(refcon); }

int ReaderOpenCheck(void*, uint32_t flags) { return flags == 0 || flags == 1 ? 0 : ORV_ENOSYS; }
int ReaderOpen(void* refcon, const char* url) {
  if (url && R(refcon)->url() == url) return 0;
  printf("Ignoring bad URL\n");
  return ORV_ENOENT;
}
int ReaderRead(void* refcon, uint64_t off, size_t len, size_t* count, void* buf) {
  return R(refcon)->Read(off, len, count, buf);
}
int ReaderWrite(void*, uint64_t, size_t, size_t*, const void*) { return ORV_ENOTSUP; }
int Nothing(void*) { return 0; }
int ReaderLength(void* refcon, const char*, uint64_t* out) {
  *out = R(refcon)->Length();
  return 0;
}

int RecorderOpenCheck(void*, uint32_t) { return 0; }
int RecorderOpen(void* refcon, const char* url) { return IR(refcon)->Open(url); }
int RecorderRead(void* refcon, uint64_t off, size_t len, size_t* count, void* buf) {
  return IR(refcon)->Read(off, len, count, buf);
}
int RecorderWrite(void*, uint64_t, size_t, size_t*, const void*) { return ORV_ENOSYS; }
int RecorderClose(void* refcon) { return IR(refcon)->Close(); }
int RecorderLength(void* refcon, const char* url, uint64_t* out) {
  return IR(refcon)->Length(url, out);
}

// Goes on after short reads and interruptions until len bytes or the end of the file. Reaching the
// end is no error: the result is 0 with a count below len, so callers must check the count.
int PreadSome(int fd, void* buf, size_t len, uint64_t off, size_t* count) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  *count = 0;
  while (len > 0) {
    ssize_t n = pread(fd, p, len, off_t(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return orv_errno();
    }
    if (n == 0) break;
    p += n;
    off += uint64_t(n);
    len -= size_t(n);
    *count += size_t(n);
  }
  return 0;
}

std::mutex g_hook_mu;
StreamFetchFunction g_hook = nullptr;
void* g_hook_arg = nullptr;

class StreamMedium : public media::Medium {
 public:
  explicit StreamMedium(uint64_t size) : size_(size) {}
  int read(uint64_t block, uint64_t count, void* buf) override {
    // Written as a subtraction because block + count could overflow.
    if (block > sector_count() || count > sector_count() - block) return ORV_ENXIO;
    // The last sector may be partial: an image of 1300 bytes has 3 sectors, and reading sector 2
    // fetches bytes 1024 to 1300, 276 in all.
    uint64_t off = block * 512, end = std::min((block + count) * 512, size_);
    if (end <= off) return 0;
    StreamFetchFunction fn;
    void* arg;
    {
      // Function and argument are copied together so that they belong to each other. The call runs
      // without the lock, so after the hook is replaced the old argument must stay valid until
      // reads already under way have ended.
      std::lock_guard<std::mutex> l(g_hook_mu);
      fn = g_hook;
      arg = g_hook_arg;
    }
    if (fn) return fn(arg, off, size_t(end - off), buf);
    return TheStreamBuffer().Read(buf, off, end - off);
  }
  // Copies what the stream has brought and lists the sectors it has not (a sector any of
  // whose bytes are missing); reads served by the hook narrow as any medium does.
  int read_available(uint64_t block, uint64_t count, void* buf,
                     std::vector<media::SectorRun>* missing) override {
    bool hooked;
    {
      std::lock_guard<std::mutex> l(g_hook_mu);
      hooked = g_hook != nullptr;
    }
    if (hooked) return Medium::read_available(block, count, buf, missing);
    if (block > sector_count() || count > sector_count() - block) return ORV_ENXIO;
    uint64_t off = block * 512, end = std::min((block + count) * 512, size_);
    if (end <= off) return 0;
    StreamBuffer::Holes holes;
    int rc = TheStreamBuffer().Read(buf, off, end - off, &holes);
    if (rc != 0) return rc;
    for (auto [a, b] : holes) {
      // Widens a byte hole to whole sectors: [1000, 1100) gives first = 1 and last = 1611 / 512 =
      // 3, so sectors 1 and 2.
      uint64_t first = a / 512, last = (b + 511) / 512;
      // Two holes can touch the same sector; the run is then extended rather than listing that
      // sector twice.
      if (!missing->empty() && missing->back().first + missing->back().count >= first) {
        uint64_t have = missing->back().first + missing->back().count;
        if (last > have) missing->back().count += last - have;
      } else {
        missing->push_back({first, last - first});
      }
    }
    return 0;
  }
  int write(uint64_t, uint64_t, const void*) override { return ORV_EROFS; }
  uint64_t sector_count() const override { return (size_ + 511) / 512; }
  bool writable() const override { return false; }

 private:
  uint64_t size_;
};

}  // namespace

StreamReader::StreamReader(const std::string& url, StreamClient* client)
    : url_(url), client_(client) {
  cb_.version = 0;
  cb_.refcon = this;
  cb_.open_check = ReaderOpenCheck;
  cb_.open = ReaderOpen;
  cb_.read = ReaderRead;
  cb_.write = ReaderWrite;
  cb_.nop = Nothing;
  cb_.close = Nothing;
  cb_.length = ReaderLength;
}

void StreamReader::SetMode(int mode) {
  std::lock_guard<std::mutex> l(mu_);
  mode_ = mode;
}

int StreamReader::mode() {
  std::lock_guard<std::mutex> l(mu_);
  return mode_;
}

// Taking a mark also resets it, so the next trace starts from nothing. The two marks are taken
// separately.
uint64_t StreamReader::TakeLowMark() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(low_, kUnsetMark);
}

uint64_t StreamReader::TakeHighMark() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(high_, kUnsetMark);
}

void StreamReader::SetFetchFunction(StreamFetchFunction fn, void* arg) {
  std::lock_guard<std::mutex> l(mu_);
  fetch_ = fn;
  fetch_arg_ = arg;
}

// Without a client the length is 0.
uint64_t StreamReader::Length() const { return client_ ? client_->payload.size : 0; }

// Whatever the mode, count stays 0 unless the whole length was delivered. Mode and fetch function
// are copied under the lock, but the read itself runs outside it, since waiting for the stream
// would otherwise block SetMode().
int StreamReader::Read(uint64_t offset, size_t length, size_t* count, void* buffer) {
  *count = 0;
  int mode;
  StreamFetchFunction fn;
  void* arg;
  {
    std::lock_guard<std::mutex> l(mu_);
    mode = mode_;
    fn = fetch_;
    arg = fetch_arg_;
    // Tracing delivers no data: it widens the marks and fails on purpose, so the caller learns
    // which bytes were wanted. Reads of 512 at 4096 and of 256 at 1024 leave the marks at 1024 and
    // 4608.
    if (mode == kModeTrace) {
      if (low_ == kUnsetMark || offset < low_) low_ = offset;
      if (high_ == kUnsetMark || offset + length > high_) high_ = offset + length;
      return ORV_EAGAIN;
    }
  }
  if (mode == kModeHeaderChunks) {
    const auto& chunks = client_->stream_metadata.chunks;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t at = offset, end = offset + length;
    size_t i = 0;
    while (i < chunks.size() && chunks[i].offset + chunks[i].bytes.size() <= at) ++i;
    // Relies on chunks sorted by offset, and crosses from one to the next where they adjoin: with
    // [0, 512) and [512, 1024), a read of 100 at 500 takes 12 bytes from the first and 88 from the
    // second. A gap ends the loop and the read fails.
    while (at < end && i < chunks.size() && chunks[i].offset <= at) {
      const MetadataChunk& c = chunks[i];
      uint64_t n = std::min<uint64_t>(end - at, c.offset + c.bytes.size() - at);
      memcpy(out + (at - offset), c.bytes.data() + (at - c.offset), n);
      at += n;
      ++i;
    }
    if (at < end) {
      printf("********* Unsupported offset %lld, length %ld\n", (long long)offset, (long)length);
      return ORV_EIO;
    }
    *count = length;
    return 0;
  }
  if (mode == kModeStream) {
    int rc = TheStreamBuffer().Read(buffer, offset, length);
    if (rc == 0) *count = length;
    return rc;
  }
  if (mode == kModeFetch) {
    // This mode needs SetFetchFunction() to have been called first.
    if (!fn) return ORV_EINVAL;
    int rc = fn(arg, offset, length, buffer);
    if (rc == 0) *count = length;
    return rc;
  }
  return ORV_ENOTSUP;
}

ImageRecorder::ImageRecorder(const std::string& url, const std::string& path,
                             StreamMetadata* metadata)
    : url_(url), path_(path), metadata_(metadata) {
  cb_.version = 0;
  cb_.refcon = this;
  cb_.open_check = RecorderOpenCheck;
  cb_.open = RecorderOpen;
  cb_.read = RecorderRead;
  cb_.write = RecorderWrite;
  cb_.nop = Nothing;
  cb_.close = RecorderClose;
  cb_.length = RecorderLength;
}

ImageRecorder::~ImageRecorder() { Close(); }

void ImageRecorder::SetMode(int mode) {
  std::lock_guard<std::mutex> l(mu_);
  mode_ = mode;
}

uint64_t ImageRecorder::low_mark() {
  std::lock_guard<std::mutex> l(mu_);
  return low_;
}

uint64_t ImageRecorder::high_mark() {
  std::lock_guard<std::mutex> l(mu_);
  return high_;
}

void ImageRecorder::ResetMarks() {
  std::lock_guard<std::mutex> l(mu_);
  low_ = high_ = kUnsetMark;
}

int ImageRecorder::Open(const char* url) {
  if (!url || url_ != url) return ORV_ENOENT;
  std::lock_guard<std::mutex> l(mu_);
  // Opens are not counted: a second one keeps the descriptor, and a single Close() ends them all.
  if (fd_ >= 0) return 0;
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ < 0 ? orv_errno() : 0;
}

int ImageRecorder::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) close(fd_);
  // Marks the file as closed, so that the destructor can call Close() again without harm and a
  // later Open() opens the file anew.
  fd_ = -1;
  return 0;
}

int ImageRecorder::Length(const char* url, uint64_t* out) {
  if (!url || url_ != url) return 110;
  std::lock_guard<std::mutex> l(mu_);
  struct stat st;
  // The length comes from the open descriptor, so Open() has to come first.
  if (fd_ < 0 || fstat(fd_, &st) != 0) return fd_ < 0 ? ORV_EBADF : orv_errno();
  *out = uint64_t(st.st_size);
  return 0;
}

int ImageRecorder::Read(uint64_t offset, size_t length, size_t* count, void* buffer) {
  *count = 0;
  int mode, fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    mode = mode_;
    // The descriptor is used after the lock is released, so Close() must not run while a read is
    // under way.
    fd = fd_;
    // Modes from kRecorderTrace upwards only note the range wanted and never touch the file, so
    // this works before Open() too.
    if (mode >= kRecorderTrace) {
      if (low_ == kUnsetMark || offset < low_) low_ = offset;
      if (high_ == kUnsetMark || offset + length > high_) high_ = offset + length;
      return ORV_EAGAIN;
    }
  }
  if (fd < 0) return ORV_EBADF;
  int rc = PreadSome(fd, buffer, length, offset, count);
  // Only complete reads are recorded; one cut short by the end of the file still succeeds but
  // leaves no chunk.
  if (rc == 0 && mode == kRecorderRecord && *count == length && metadata_) {
    // Taken again because AddMetadataChunk() changes the shared metadata, and reads may run side
    // by side.
    std::lock_guard<std::mutex> l(mu_);
    AddMetadataChunk(metadata_, offset, static_cast<const uint8_t*>(buffer), length);
  }
  return rc;
}

// Applies to every stream medium in the process, including those already created; a null function
// sends reads back to the stream buffer.
void SetStreamReadHook(StreamFetchFunction fn, void* arg) {
  std::lock_guard<std::mutex> l(g_hook_mu);
  g_hook = fn;
  g_hook_arg = arg;
}

media::MediumRef CreateStreamMedium(uint64_t image_size) {
  return std::make_shared<StreamMedium>(image_size);
}

yk::Ref<YkDictionaryRef> StreamMediumGeometry(uint64_t image_size) {
  auto d = pl::dict();
  pl::set_num(d.get(), "Block Size", 512);
  pl::set_num(d.get(), "Maximum Transfer Sector Count", 2048);
  // Rounds up as StreamMedium::sector_count() does, and the two must agree: 1300 bytes give 3
  // sectors. The transfer limit above comes to 2048 * 512 bytes, or 1 MiB.
  pl::set_num(d.get(), "Sector Count", int64_t((image_size + 511) / 512));
  return yk::retain(static_cast<YkDictionaryRef>(d.get()));
}

}  // namespace orv::blockcast::mcast
