// The block copy engine: copy instructions from a block table (or file-system data runs),
// one I/O engine job for the copy and one for the checksum pass, progress from the job's
// callback.
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "imaging/restore/messages.h"
#include "imaging/restore/multicast_ops.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/wrapped_media.h"
#include "platform/base/errors.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/fsinfo.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {
namespace {

namespace pl = media::pl;
using media::CopyInstruction;
using media::MediumRef;

uint32_t h32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t h64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

struct JobProgressState {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t last_state = 0;
  uint32_t state = 0;
  double percent = 0;
  uint64_t processed = 0;
  bool cancelled = false;
  bool skip_tracking = false;
  uint64_t skip_limit = 0, skipped = 0;
  StreamCopySource* judge = nullptr;  // weighs the skips of a stream pass
  char phase[32] = "";
};

int JobProgressCallback(media::IOJob& job, uint32_t state, JobProgressState* s) {
  std::lock_guard<std::mutex> l(s->mu);
  media::JobInfo info = job.CopyInfo();
  s->state = state;
  if (s->cancelled) return ORV_ECANCELED;
  if (s->skip_tracking) {
    const uint64_t skipped =
        s->judge ? s->judge->JudgedSkipSectors(info.total_skip_size) : info.total_skip_size;
    if (skipped > s->skip_limit) return ORV_ENOMEM;
    s->skipped = skipped;
  }
  s->processed = info.processed;
  s->percent = info.total ? double(info.processed) * 100.0 / double(info.total) : 100.0;
  s->cv.notify_all();
  return 0;
}

// Runs on the engine's thread with the state locked.
int PumpJobProgress(JobProgressState* s) {
  if (IsCancelRequested()) {
    s->cancelled = true;
    return ORV_ECANCELED;
  }
  int rc = 0;
  for (uint32_t st = s->last_state + 1; st <= s->state && rc == 0; st++) {
    if (st == media::kJobStarting)
      rc = PostMessage(kMsgPhaseStart, reinterpret_cast<intptr_t>(s->phase), nullptr);
    if (st == media::kJobRunning) {
      uint64_t count = s->processed;
      rc = PostMessage(kMsgProgress, reinterpret_cast<intptr_t>(&s->percent), &count);
    }
  }
  if (s->state == media::kJobRunning && s->last_state == media::kJobRunning && rc == 0) {
    uint64_t count = s->processed;
    rc = PostMessage(kMsgProgress, reinterpret_cast<intptr_t>(&s->percent), &count);
  }
  if (rc == 89) s->cancelled = true;
  s->last_state = s->state;
  return rc;
}

// Runs one job and follows it to the end. Returns the job's result; *info its information.
int RunJob(media::JobSetup setup, const char* phase, media::JobInfo* info,
           StreamCopySource* judge = nullptr) {
  JobProgressState state;
  state.judge = judge;
  snprintf(state.phase, sizeof state.phase, "%s", phase);
  if (setup.allow_skips) {
    uint64_t total = 0;
    for (const auto& in : setup.instructions) total += in.block_count;
    state.skip_tracking = true;
    state.skip_limit = uint64_t(double(total) * 0.2);
  }
  std::unique_ptr<media::IOJob> job;
  int rc = media::IOJobSetup(
      std::move(setup),
      [&state](media::IOJob& j, uint32_t st) { return JobProgressCallback(j, st, &state); }, &job);
  if (rc != ORV_OK) return rc;
  rc = job->Initiate();
  if (rc != ORV_OK) return rc;
  int pump_rc = 0;
  {
    std::unique_lock<std::mutex> l(state.mu);
    while (state.state < media::kJobFinished) {
      if (pump_rc == 0) pump_rc = PumpJobProgress(&state);
      if (pump_rc != 0) state.cancelled = true;
      state.cv.wait_for(l, std::chrono::milliseconds(200));
      if (IsCancelRequested()) state.cancelled = true;
    }
    if (pump_rc == 0 && !state.cancelled) {
      state.percent = 100;
      uint64_t count = state.processed;
      pump_rc = PostMessage(kMsgProgress, reinterpret_cast<intptr_t>(&state.percent), &count);
    }
  }
  rc = job->Wait();
  *info = job->CopyInfo();
  if (rc == ORV_OK && (state.cancelled || IsCancelRequested())) rc = 89;
  if (rc == ORV_OK) rc = pump_rc;
  return rc;
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

void MakeTargetUnusable(const MediumRef& target, BlockcastContext* c) {
  if (auto* scr = dynamic_cast<ScrambleMedium*>(target.get())) scr->set_active(false);
  if (c && c->target_fs_type >= 3 && c->target_fs_type <= 5 &&
      FormatDeviceMSDOS(c->target_device, "Untitled") == 0)
    return;
  WipeMediumEnds(*target);
}

// End of a successful run: the first sectors, read back plain, are stored plain.
int Unscramble(const MediumRef& target) {
  auto* scr = dynamic_cast<ScrambleMedium*>(target.get());
  if (!scr || !scr->active()) return 0;
  uint64_t n = std::min<uint64_t>(uint64_t(scr->scramble_sectors()), target->sector_count());
  std::vector<uint8_t> plain(n * 512), again(n * 512);
  int rc = target->read(0, n, plain.data());
  if (rc != 0) return rc;
  scr->set_active(false);
  if ((rc = target->write(0, n, plain.data())) != 0) return rc;
  if ((rc = target->flush()) != 0) return rc;
  if ((rc = target->read(0, n, again.data())) != 0) return rc;
  return plain == again ? 0 : 5;
}

void PrintCopied(std::chrono::steady_clock::time_point t0, const media::JobInfo& info) {
  double secs = Seconds(t0);
  uint64_t bytes = info.total * 512;
  printf("Copied %llu bytes in %.2f seconds, %.2f KiB/s\n", (unsigned long long)bytes, secs,
         secs > 0 ? double(bytes) / 1024.0 / secs : 0.0);
  fflush(stdout);
}

}  // namespace

void RotateInstructions(std::vector<CopyInstruction>* v, uint64_t sector) {
  size_t i = 0;
  while (i < v->size() && (*v)[i].source_offset + (*v)[i].block_count <= sector) ++i;
  if (i == v->size()) return;
  CopyInstruction& in = (*v)[i];
  if (in.source_offset < sector) {
    uint64_t head = sector - in.source_offset;
    CopyInstruction rest = in;
    rest.source_offset = sector;
    rest.target_offset = in.target_offset + head;
    rest.block_count = in.block_count - head;
    in.block_count = head;
    v->insert(v->begin() + long(i) + 1, rest);
    ++i;
  }
  std::rotate(v->begin(), v->begin() + long(i), v->end());
}

void ReportClientStatus(const ClientState*, const char*) {}

int RunStreamCopyPasses(std::vector<CopyInstruction> instrs, StreamCopySource* src,
                        const MediumRef& target, uint16_t buffers, uint64_t buffer_size,
                        BlockcastContext* c) {
  const ClientState* client = c ? &c->client : nullptr;
  auto fail = [&](int rc) -> int {
    if (rc == ORV_ENOMEM) {
      PrintStatusLine("XSTA\tfail: packet loss");
      PostMessage(kMsgFormat, kFlagsError,
                  "\nServer data rate exceeds client capability, or packet loss exceeds\n"
                  "error correction ability.\nAdjust server data rate and/or verify network "
                  "integrity and try again.\n");
      ReportClientStatus(client, "fail: packet loss");
      return ORV_ENOMEM;
    }
    if (rc == ORV_EPIPE) {
      PrintStatusLine("XSTA\tfail: stream timed out");
      ReportClientStatus(client, "fail: stream timed out");
      return ORV_EAGAIN;
    }
    PrintStatusLine("XSTA\tfail");
    ReportClientStatus(client, "fail");
    return rc == -1 ? ORV_EIO : rc;
  };
  if (g_puppet_strings)
    PrintStatusLine("PSTT\t0\t100\tstart restore");
  else
    PostMessage(kMsgFormat, kFlagsTitle, "Restoring  ");
  ReportClientStatus(client, "restore");
  int rc = src->StartReceiver();
  if (rc != 0) return rc;
  // A first or loop pass starts where the stream is, so that it finds the most data in the
  // buffer. Positions are the image's sectors; the instructions count from their medium's
  // start.
  auto rotate = [src](std::vector<CopyInstruction>* v) {
    uint64_t tide = src->HighVirtualTide();
    if (g_debug) printf("calculated optimal virtual start offset as %lld\n", (long long)tide);
    uint64_t sub = 0;
    for (const auto& in : *v)
      if (in.source) {
        sub = in.source->subrange_offset();
        break;
      }
    if (tide / 512 >= sub) RotateInstructions(v, tide / 512 - sub);
  };
  rotate(&instrs);
  SetCleanupPending(true);
  media::JobSetup job;
  job.buffer_size = buffer_size;
  job.buffer_count = buffers;
  job.instructions = instrs;
  job.allow_skips = true;
  const char* suffix = "";
  bool retried = false, stopped = false;
  for (int pass = 0;; ++pass) {
    auto t0 = std::chrono::steady_clock::now();
    PostMessage(kMsgStage, reinterpret_cast<intptr_t>("Copying Blocks"), nullptr);
    media::JobInfo info;
    rc = RunJob(job, "restore", &info, src);
    if (rc == ORV_OK) rc = target->flush();
    PostMessage(kMsgPhaseEnd, 0, nullptr);
    if (rc != 0) {
      if (!stopped) src->StopReceiver();
      src->FreeMissing();
      return fail(rc);
    }
    PrintStatusLine("PSTP\t100\t100\tstop restore%s", suffix);
    PrintCopied(t0, info);
    if (retried) src->FreeMissing();
    if (!job.allow_skips || info.skip_instructions.empty()) break;
    if (pass >= kMaxStreamCopyPasses) {
      if (!stopped) src->StopReceiver();
      return fail(12);
    }
    std::vector<CopyInstruction> skipped = info.skip_instructions;
    uint64_t total = 0;
    int collect = -1;
    if (src->may_retry()) collect = src->CollectMissing(skipped, !retried, &total);
    if (collect != 0 && collect != -1) {
      if (!stopped) src->StopReceiver();
      return fail(collect);
    }
    if (collect == -1 && !src->repeats()) {
      // Nothing brings the skipped data again.
      if (!stopped) src->StopReceiver();
      PostError(
          "The restore could not read part of the image in time, and the server does "
          "not send it again");
      return fail(5);
    }
    job.instructions = skipped;
    if (collect == -1) {
      if (retried) {  // the fetched data no longer covers it and the stream is gone
        return fail(5);
      }
      // One loop pass: wait for the stream to bring the skipped data by again.
      job.allow_skips = false;
      if ((rc = src->PauseReceiver()) != 0) {
        src->StopReceiver();
        return fail(rc);
      }
      suffix = " loop";
      std::stable_sort(job.instructions.begin(), job.instructions.end(),
                       [](const CopyInstruction& a, const CopyInstruction& b) {
                         return a.source_offset < b.source_offset;
                       });
      rotate(&job.instructions);
      if (g_puppet_strings)
        PrintStatusLine("PSTT\t0\t100\tstart restore loop");
      else
        PostMessage(kMsgFormat, kFlagsTitle, "Restoring  ");
      continue;
    }
    char mib[8];
    if ((total >> 20) == 0)
      snprintf(mib, sizeof mib, "<1");
    else
      snprintf(mib, sizeof mib, "%u", unsigned(std::min<uint64_t>(total >> 20, 9999)));
    if (g_puppet_strings) {
      PrintStatusLine("XSTA\tRetry %sm", mib);
      PrintStatusLine("PSTT\t0\t100\tstart restore retry");
    } else {
      PostMessage(kMsgFormat, kFlagsTitle, "Retry %-4sm", mib);
    }
    if (!stopped) {
      stopped = true;
      if ((rc = src->StopReceiver()) != 0) {
        src->FreeMissing();
        return fail(rc);
      }
    }
    if ((rc = src->RetrieveMissing()) != 0) {
      src->FreeMissing();
      return fail(rc);
    }
    retried = true;
    suffix = " retry";
  }
  if (!stopped) return src->StopReceiver();
  return 0;
}

int BuildTableInstructions(const uint8_t* t, size_t len, const MediumRef& source,
                           const MediumRef& target, const MediumRef& split, uint64_t S, uint64_t V,
                           uint64_t W, uint64_t T, bool verify_block, bool exact,
                           std::vector<CopyInstruction>* out) {
  if (!t || len < diskimage::kTableHeaderBytes) return ORV_EINVAL;
  uint32_t n = h32(t + 200);
  if (n > diskimage::kMaxChunks || len != diskimage::kTableHeaderBytes + uint64_t(n) * 40)
    return ORV_EINVAL;
  int64_t D = -int64_t(V);
  int64_t pending_D = 0;
  bool have_pending = false;
  bool tide = T != 0;
  struct RunState {
    bool open = false;
    uint64_t start = 0, length = 0;
    int32_t code = 0;
  } run;
  auto emit = [&](const RunState& r) {
    if (!r.open || r.length == 0) return;
    bool to_split = split && S && r.start >= S;
    CopyInstruction in;
    in.code = r.code;
    in.source_offset = r.code == media::kInstrZero ? 0 : r.start;
    in.source = r.code == media::kInstrZero ? nullptr : source;
    in.target_offset = uint64_t(int64_t(r.start) + D);
    in.target = to_split ? split : target;
    in.block_count = r.length;
    out->push_back(in);
  };
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* e = t + 204 + 40 * uint64_t(i);
    uint32_t type = h32(e);
    uint64_t start = h64(e + 8), count = h64(e + 16);
    int32_t code;
    if ((type >> 28) == 8)
      code = media::kInstrCopy;
    else if (type == 0)
      code = media::kInstrZero;
    else if (type == 2)
      continue;
    else if ((type >> 28) == 0)
      code = media::kInstrCopy;
    else
      continue;
    if (count == 0) continue;
    if (V) {
      uint64_t lo = std::max(start, V), hi = std::min(start + count, V + W);
      if (lo >= hi) continue;
      start = lo;
      count = hi - lo;
    }
    bool crossed = false;
    if (tide && start >= T) {
      if (verify_block) continue;
      if (run.open) {
        pending_D = int64_t(run.start + run.length) + D - int64_t(start);
        have_pending = true;
        crossed = true;
      }
      tide = false;
    }
    if (S && start < S && start + count > S) {
      if (run.open && run.start + run.length == start && run.code == code && !crossed) {
        run.length += S - start;
        emit(run);
      } else {
        emit(run);
        RunState below{true, start, S - start, code};
        emit(below);
      }
      D = -int64_t(S);
      run = RunState{true, S, start + count - S, code};
      continue;
    }
    if (run.open && run.start + run.length == start && run.code == code && !crossed) {
      run.length += count;
      continue;
    }
    emit(run);
    if (have_pending && !exact) {
      D = pending_D;
      have_pending = false;
    }
    run = RunState{true, start, count, code};
  }
  emit(run);
  // Every instruction must land inside its target.
  for (const auto& in : *out) {
    const MediumRef& m = in.target;
    if (in.target_offset > m->sector_count() ||
        in.block_count > m->sector_count() - in.target_offset)
      return ORV_ENOSPC;
  }
  return 0;
}

int RunBlockCopyEngine(const MediumRef& source, const uint8_t* table, size_t table_len,
                       const MediumRef& target, const MediumRef& split, uint64_t split_offset,
                       std::vector<uint8_t>* checksum_out, int32_t checksum_type, uint16_t buffers,
                       uint64_t buffer_size, uint16_t csum_buffers, uint64_t csum_buffer_size,
                       BlockcastContext* c, bool verify_only) {
  if (!table && verify_only) return ORV_EINVAL;
  std::vector<CopyInstruction> instrs;
  uint64_t V = 0, W = 0, T = 0;
  int rc = 0;
  int32_t fs = c ? c->source_fs_type : 0;
  StreamCopySource* stream =
      c && c->multicast_source && !verify_only ? Multicast().active_copy_source() : nullptr;
  if (c && c->multicast_source && !verify_only && !stream) return ORV_EINVAL;
  if (table) {
    if (stream && (fs == kFsHFSPlus || fs == kFsHFSX)) {
      // The volume window and tidemark come from the stream's metadata, not the volume.
      char key[16];
      snprintf(key, sizeof key, "%u", c->source_partition_key);
      YkDictionaryRef fss = Multicast().stream_filesystems();
      YkDictionaryRef e = fss ? yk::get_dict(fss, key) : nullptr;
      if (!e) return ORV_ENOTSUP;
      int64_t v = 0, w = 0, t = 0;
      if (pl::get_i64(e, "Volume offset", &v) || pl::get_i64(e, "Embedded Offset", &v))
        V = uint64_t(v);
      if (V) {
        if (!pl::get_i64(e, "Media size", &w) && !pl::get_i64(e, "Embedded Size", &w))
          return ORV_EINVAL;
        W = uint64_t(w);
      }
      if (pl::get_i64(e, "Tidemark", &t))
        T = uint64_t(t) + 1 - V;
      else if (pl::get_i64(e, "High Tide Mark", &t))
        T = uint64_t(t) + 1;
      else
        return ORV_EINVAL;
    } else if (fs == kFsHFSPlus || fs == kFsHFSX) {
      media::FsInfo info;
      if (media::XwYkCreateFSInfo(*source, media::FsInfoOptions{}, &info) == ORV_OK) {
        V = info.volume_offset;
        if (V) W = info.volume_size;
        T = info.tidemark + 1;
      } else {
        return ORV_EINVAL;
      }
    }
    rc = BuildTableInstructions(table, table_len, source, target, split, split_offset, V, W, T,
                                verify_only && checksum_type == media::kChecksumBlock,
                                c && c->exact, &instrs);
    if (rc != 0) return rc;
  } else {
    media::FsInfo info;
    media::FsInfoOptions o;
    o.record_runs = true;
    int32_t code = checksum_out ? media::kInstrCopyChecksum : media::kInstrCopy;
    rc = media::XwYkCreateFSInfo(*source, o, &info);
    if (rc == ORV_OK) {
      uint64_t tide = info.tidemark + 1;
      for (const auto& r : info.runs) {
        if (r.origin >= tide && !(c && c->exact)) break;
        CopyInstruction in;
        in.code = code;
        in.source = source;
        in.source_offset = r.origin;
        in.target = target;
        in.target_offset = r.origin - info.volume_offset;
        in.block_count = r.length;
        in.checksum_type = checksum_out ? checksum_type : 0;
        instrs.push_back(in);
      }
    } else if (rc == media::kNotRecognised) {
      instrs.push_back(
          {code, 0, source, 0, target, source->sector_count(), checksum_out ? checksum_type : 0});
    } else {
      return rc;
    }
    for (const auto& in : instrs)
      if (in.target_offset > target->sector_count() ||
          in.block_count > target->sector_count() - in.target_offset)
        return ORV_ENOSPC;
  }
  if (!verify_only) {
    PrintStatusLine("XSTA\trestore");
    if ((rc = PollCancel()) != 0) return rc;
    if (!stream) {
      if (g_puppet_strings)
        PrintStatusLine("PSTT\t0\t100\tstart restore");
      else
        PostMessage(kMsgFormat, kFlagsTitle, "Restoring  ");
    }
    if (auto* scr = dynamic_cast<ScrambleMedium*>(target.get())) {
      scr->set_active(true);
      scr->set_scramble_sectors(32);
    }
    if (stream) {
      // In passes over the stream; the passes print their own status lines.
      rc = RunStreamCopyPasses(instrs, stream, target, buffers, buffer_size, c);
      if (rc != 0) {
        MakeTargetUnusable(target, c);
        if (split) WipeMediumEnds(*split);
        return rc;
      }
      if (!checksum_out) return Unscramble(target);
    }
  }
  if (!verify_only && !stream) {
    SetCleanupPending(true);
    media::JobSetup job;
    job.buffer_size = buffer_size;
    job.buffer_count = buffers;
    job.thread_count = 0;
    job.instructions = instrs;
    auto t0 = std::chrono::steady_clock::now();
    PostMessage(kMsgStage, reinterpret_cast<intptr_t>("Copying Blocks"), nullptr);
    media::JobInfo info;
    rc = RunJob(job, "restore", &info);
    if (rc == ORV_OK) rc = target->flush();
    PostMessage(kMsgPhaseEnd, 0, nullptr);
    if (rc != 0) {
      PrintStatusLine("XSTA\tfail");
      MakeTargetUnusable(target, c);
      if (split) WipeMediumEnds(*split);
      return rc == -1 ? 5 : rc;
    }
    PrintStatusLine("PSTP\t100\t100\tstop restore%s", "");
    double secs = Seconds(t0);
    uint64_t bytes = info.total * 512;
    printf("Copied %llu bytes in %.2f seconds, %.2f KiB/s\n", (unsigned long long)bytes, secs,
           secs > 0 ? double(bytes) / 1024.0 / secs : 0.0);
    fflush(stdout);
    if (checksum_out && c && !c->scan_info && !instrs.empty() &&
        instrs[0].code == media::kInstrCopyChecksum) {
      // What the copy read becomes the checksum the pass over the target must give.
      if (info.checksum.size() != 4) return ORV_EINVAL;
      const uint8_t* k = info.checksum.data();
      const int32_t copied = int32_t(uint32_t(k[0]) << 24 | k[1] << 16 | k[2] << 8 | k[3]);
      auto d = pl::dict();
      pl::set_num(d.get(), "block-checksum-2", int64_t(copied));
      c->scan_info = yk::retain(static_cast<YkDictionaryRef>(d.get()));
    }
  }
  if (!checksum_out) return Unscramble(target);
  PrintStatusLine("XSTA\tverify");
  std::vector<CopyInstruction> sums;
  for (auto in : instrs) {
    if (in.code == media::kInstrCopy || in.code == media::kInstrZero)
      in.checksum_type = checksum_type;
    else if (in.code != media::kInstrCopyChecksum)
      continue;
    in.code = media::kInstrReadChecksum;
    in.source = in.target;
    in.source_offset = in.target_offset;
    in.target = nullptr;
    in.target_offset = 0;
    sums.push_back(in);
  }
  media::JobSetup job;
  job.buffer_size = csum_buffer_size ? csum_buffer_size : buffer_size;
  job.buffer_count = csum_buffers ? csum_buffers : buffers;
  job.instructions = sums;
  if (c && c->multicast_source) ReportClientStatus(&c->client, "verify");
  PostMessage(kMsgStage, reinterpret_cast<intptr_t>("Verifying"), nullptr);
  if (g_puppet_strings)
    PrintStatusLine("PSTT\t0\t100\tstart verify");
  else
    PostMessage(kMsgFormat, kFlagsTitle, "Verifying  ");
  auto t0 = std::chrono::steady_clock::now();
  media::JobInfo info;
  rc = RunJob(job, "verify", &info);
  PostMessage(kMsgPhaseEnd, 0, nullptr);
  if (rc != 0) return rc;
  PrintStatusLine("PSTP\t100\t100\tstop verify");
  if (info.checksum.empty()) return ORV_EINVAL;
  *checksum_out = info.checksum;
  double secs = Seconds(t0);
  uint64_t bytes = info.total * 512;
  printf("Calculated %s checksum %llu bytes in %.2f seconds, %.2f KiB/s\n",
         media::ChecksumTypeName(checksum_type), (unsigned long long)bytes, secs,
         secs > 0 ? double(bytes) / 1024.0 / secs : 0.0);
  fflush(stdout);
  return Unscramble(target);
}

}  // namespace orv::blockcast
