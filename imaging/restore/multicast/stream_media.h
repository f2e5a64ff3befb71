// The stream as a disk image and as a medium.
//
// A StreamReader answers the reads of a disk image opened on a vectored backing store
// ("vectored://host/Default.kipa"): in mode 0 from the stream metadata's header chunks, in
// mode 1 by tracing (nothing read; the lowest start and highest end asked are noted and
// the read answers 35), in mode 2 from the stream buffer, in mode 3 through a fetch
// function. An ImageRecorder does the same over an image file for the metadata builder:
// plain reads, reads recorded as metadata chunks, or tracing.
//
// The stream medium presents the raw received image file as 512-byte blocks (read-only),
// reading from the stream buffer or from the process-wide read hook when one is set.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "imaging/restore/multicast/client.h"
#include "imaging/restore/multicast/metadata.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/medium.h"

namespace orv::blockcast::mcast {

constexpr uint64_t kUnsetMark = ~0ull;

enum StreamReaderMode { kModeHeaderChunks = 0, kModeTrace = 1, kModeStream = 2, kModeFetch = 3 };

using StreamFetchFunction = int (*)(void* arg, uint64_t offset, size_t length, void* buffer);

class StreamReader {
 public:
  StreamReader(const std::string& url, StreamClient* client);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  void SetMode(int mode);
  int mode();
  uint64_t TakeLowMark();
  uint64_t TakeHighMark();
  void SetFetchFunction(StreamFetchFunction fn, void* arg);
  // The callback block (refcon: this reader).
  const diskimage::VectoredBackingStoreCallbacks* callbacks() const { return &cb_; }
  const std::string& url() const { return url_; }

  int Read(uint64_t offset, size_t length, size_t* count, void* buffer);
  uint64_t Length() const;

 private:
  std::string url_;
  StreamClient* client_;
  std::mutex mu_;
  int mode_ = kModeHeaderChunks;
  uint64_t low_ = kUnsetMark, high_ = kUnsetMark;
  StreamFetchFunction fetch_ = nullptr;
  void* fetch_arg_ = nullptr;
  diskimage::VectoredBackingStoreCallbacks cb_;
};

enum RecorderMode { kRecorderPlain = 0, kRecorderRecord = 1, kRecorderTrace = 2 };

class ImageRecorder {
 public:
  // Reads the image file `path` (a path of the system); chunks go to `metadata`.
  ImageRecorder(const std::string& url, const std::string& path, StreamMetadata* metadata);
  ~ImageRecorder();
  ImageRecorder(const ImageRecorder&) = delete;
  ImageRecorder& operator=(const ImageRecorder&) = delete;

  void SetMode(int mode);
  // The marks (all ones when nothing was asked); Reset sets both to unset.
  uint64_t low_mark();
  uint64_t high_mark();
  void ResetMarks();
  const diskimage::VectoredBackingStoreCallbacks* callbacks() const { return &cb_; }
  const std::string& url() const { return url_; }

  int Open(const char* url);
  int Close();
  int Read(uint64_t offset, size_t length, size_t* count, void* buffer);
  int Length(const char* url, uint64_t* out);

 private:
  std::string url_, path_;
  StreamMetadata* metadata_;
  int fd_ = -1;
  std::mutex mu_;
  int mode_ = kRecorderPlain;
  uint64_t low_ = kUnsetMark, high_ = kUnsetMark;
  diskimage::VectoredBackingStoreCallbacks cb_;
};

// Where the stream medium's reads go instead of the stream buffer (none: the buffer).
void SetStreamReadHook(StreamFetchFunction fn, void* arg);

// The medium of a received raw image file of `image_size` bytes: 512-byte blocks, the last
// one partial; a read copies only the bytes that exist.
media::MediumRef CreateStreamMedium(uint64_t image_size);

// The media framework's description of the stream medium: {"Block Size": 512,
// "Maximum Transfer Sector Count": 2048, "Sector Count": image size / 512 rounded up}.
yk::Ref<YkDictionaryRef> StreamMediumGeometry(uint64_t image_size);

}  // namespace orv::blockcast::mcast
