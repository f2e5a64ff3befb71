// The checkpoint recorder: appends history lines to the history file
// "<directory>/checkpoint/<prefix>_<role>.txt" (prefix "ota" for the update purpose, else
// "restore"; role "monitor" for the monitor, "patch" for the update's engines, "perform"
// otherwise). On the ENGINE chassis a thread does the file work, woken through a semaphore;
// on the MONITOR chassis the same steps run inline on activation. Lines recorded while no
// file is open wait in the queue (the newest 512) until it opens or the recorder closes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"

namespace {

constexpr size_t kQueueMax = 512;

void TakeConfiguration(CheckpointRecorder* r) {
  if (!r->request.pending) return;
  r->request.pending = false;
  if (r->provider == kCheckpointProviderNone) r->provider = r->request.provider;
  if (r->purpose == 0) r->purpose = r->request.purpose;
  if (!r->request.directory.empty()) {
    if (r->directory.empty()) {
      r->directory = r->request.directory;
      r->open_requested = true;
    }
  } else if (!r->directory.empty()) {
    r->close_requested = true;
  }
}

void FileAccess(CheckpointRecorder* r) {
  const char* fn = "checkpoint_recorder_t_file_access";
  if (r->open_requested) {
    r->open_requested = false;
    if (r->open) {
      checkpoint_internal_error(fn, "file already open\n");
    } else if (r->provider == kCheckpointProviderNone || r->purpose == 0 || r->directory.empty()) {
      checkpoint_internal_error(fn,
                                "not [fully] configured: providerType=%d, purpose=%d, path=%s\n",
                                static_cast<int>(r->provider), r->purpose, r->directory.c_str());
    } else {
      std::string dir = r->directory;
      dir += dir.back() == '/' ? "checkpoint" : "/checkpoint";
      if (mkdir(orv::path(dir).c_str(), 0777) != 0 && orv_errno() != ORV_EEXIST) {
        tolvar_log_msg("unable to create %s: %s\n", dir.c_str(), orv_strerror(orv_errno()));
      }
      const char* prefix = r->purpose == OTA ? "ota" : "restore";
      const char* role = r->provider == kCheckpointProviderMonitor ? "monitor"
                         : r->purpose == OTA                       ? "patch"
                                                                   : "perform";
      std::string file = dir + "/" + prefix + "_" + role + ".txt";
      r->fd = orv_open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (r->fd >= 0) {
        r->open = true;
      } else {
        tolvar_log_msg("unable to open %s: %s\n", file.c_str(), orv_strerror(orv_errno()));
      }
    }
  }
  if (r->close_requested) {
    r->close_requested = false;
    if (r->open) {
      close(r->fd);
      r->fd = -1;
      r->open = false;
    }
  }
}

void CloseFile(CheckpointRecorder* r) {
  if (!r->open) return;
  close(r->fd);
  r->fd = -1;
  r->open = false;
}

// Writes one line and its newline; false when the line could not be written.
bool WriteLine(CheckpointRecorder* r, std::string line) {
  const char* fn = "checkpoint_recorder_t_write";
  for (char& ch : line) {
    if (ch == '\n') ch = '|';
  }
  line += "\n";
  for (int attempt = 0; attempt < 3; attempt++) {
    ssize_t n = write(r->fd, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0) {
      checkpoint_internal_error(fn, "partial write of %zd characters when requested %ld\n", n,
                                static_cast<long>(line.size()));
    } else {
      checkpoint_internal_error(fn, "error %d writing to file\n", orv_errno());
    }
    return false;
  }
  return false;
}

void WriteQueue(CheckpointRecorder* r) {
  while (!r->write_queue.empty()) {
    if (!r->open) {
      if (!r->closing) return;
      r->write_queue.clear();
      return;
    }
    std::string line = std::move(r->write_queue.front());
    r->write_queue.pop_front();
    if (!WriteLine(r, std::move(line))) CloseFile(r);
  }
  if (r->closing) CloseFile(r);
}

void Trim(CheckpointRecorder* r) {
  while (r->write_queue.size() > kQueueMax) r->write_queue.pop_front();
}

void MoveOutbound(CheckpointRecorder* r) {
  while (!r->outbound.empty()) {
    r->write_queue.push_back(std::move(r->outbound.front()));
    r->outbound.pop_front();
  }
}

void ThreadMain(checkpoint_chassis_t* c) {
  CheckpointRecorder* r = &c->recorder;
  for (;;) {
    FileAccess(r);
    WriteQueue(r);
    {
      std::lock_guard<std::mutex> g(r->lock);
      TakeConfiguration(r);
      MoveOutbound(r);
      if (r->finish_requested && !r->closing) {
        r->closing = true;
        r->finish_requested = false;
      }
    }
    Trim(r);
    if (r->closing) {
      if (r->write_queue.empty()) break;
      continue;
    }
    if (r->open_requested || r->close_requested) continue;
    if (r->open && !r->write_queue.empty()) continue;
    {
      std::unique_lock<std::mutex> g(r->sem_lock);
      r->sem_cv.wait(g, [r] { return r->wake_count > 0; });
      r->wake_count--;
    }
  }
  WriteQueue(r);
  CloseFile(r);
  std::lock_guard<std::mutex> g(r->sem_lock);
  r->drained = true;
  r->sem_cv.notify_all();
}

}  // namespace

void checkpoint_recorder_push(checkpoint_chassis_t* c, const std::string& line) {
  CheckpointRecorder* r = &c->recorder;
  if (c->provider == kCheckpointProviderEngine) {
    std::lock_guard<std::mutex> g(r->lock);
    r->outbound.push_back(line);
    while (r->outbound.size() > kQueueMax) r->outbound.pop_front();
  } else {
    r->outbound.push_back(line);
    while (r->outbound.size() > kQueueMax) r->outbound.pop_front();
  }
  r->wake_pending = true;
}

void checkpoint_recorder_configure(checkpoint_chassis_t* c, const char* directory) {
  CheckpointRecorder* r = &c->recorder;
  std::unique_lock<std::mutex> g(r->lock, std::defer_lock);
  if (c->provider == kCheckpointProviderEngine) g.lock();
  r->request.provider = c->provider;
  r->request.purpose = c->purpose;
  r->request.directory = directory != nullptr ? std::string(directory).substr(0, 128) : "";
  r->request.pending = true;
  r->wake_pending = true;
}

void checkpoint_recorder_chassis_wake(checkpoint_chassis_t* c) {
  CheckpointRecorder* r = &c->recorder;
  if (c->provider != kCheckpointProviderEngine) {
    checkpoint_internal_error("checkpoint_recorder_chassis_wake",
                              "MONITOR should activate rather than wake the recorder\n");
    r->wake_pending = false;
    return;
  }
  if (!r->wake_pending) return;
  r->wake_pending = false;
  std::lock_guard<std::mutex> g(r->sem_lock);
  r->wake_count++;
  r->sem_cv.notify_all();
}

void checkpoint_recorder_monitor_activate(checkpoint_chassis_t* c) {
  CheckpointRecorder* r = &c->recorder;
  if (c->provider != kCheckpointProviderMonitor) {
    checkpoint_internal_error("checkpoint_recorder_monitor_activate",
                              "only MONITOR can directly activate recorder\n");
    return;
  }
  if (!r->wake_pending) return;
  TakeConfiguration(r);
  MoveOutbound(r);
  Trim(r);
  if (r->finish_requested) {
    r->finish_requested = false;
    r->closing = true;
  }
  FileAccess(r);
  WriteQueue(r);
  r->wake_pending = false;
}

void checkpoint_recorder_finish(checkpoint_chassis_t* c) {
  CheckpointRecorder* r = &c->recorder;
  std::unique_lock<std::mutex> g(r->lock, std::defer_lock);
  if (c->provider == kCheckpointProviderEngine) g.lock();
  r->finish_requested = true;
  r->wake_pending = true;
}

int checkpoint_recorder_create_thread(checkpoint_chassis_t* c) {
  CheckpointRecorder* r = &c->recorder;
  if (r->thread_created) return 0;
  if (c->provider != kCheckpointProviderEngine) {
    checkpoint_internal_error("checkpoint_recorder_create_thread",
                              "recorder thread is only used for engine chassis\n");
    return -1;
  }
  try {
    r->thread = std::thread(ThreadMain, c);
  } catch (...) {
    return ORV_EAGAIN;
  }
  r->thread_created = true;
  return 0;
}

bool checkpoint_recorder_wait_drained(checkpoint_chassis_t* c, int64_t ms) {
  CheckpointRecorder* r = &c->recorder;
  if (!r->thread_created) return true;
  std::unique_lock<std::mutex> g(r->sem_lock);
  return r->sem_cv.wait_for(g, std::chrono::milliseconds(tolvar::HostMs(ms)),
                            [r] { return r->drained; });
}
