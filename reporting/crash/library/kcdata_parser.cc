// The kcdata stackshot parser of StackShotReport (see stackshot_report.h).
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/plist/utf.h"
#include "platform/syslog/syslog.h"
#include "reporting/crash/library/stackshot_report.h"

namespace orv::crash {

using report::Array;
using report::Dict;
using report::Key;
using report::Value;

namespace {

// Three kinds of number share this list. Most are item types that run() switches on;
// kContainerTask and kContainerThread are read from the payload of a container begin item; the
// load info, donating pid and frame values arrive as element types in the upper half of an array
// item's flags.
enum : uint32_t {
  kTypeStringDesc = 0x1,
  kTypeUint32Desc = 0x2,
  kTypeUint64Desc = 0x3,
  kTypeArray = 0x11,
  kTypeContainerBegin = 0x13,
  kTypeContainerEnd = 0x14,
  kTypeLoadInfo = 0x30,
  kTypeLoadInfo64 = 0x31,
  kTypeTimebase = 0x32,
  kTypeMachAbsTime = 0x33,
  kTypeUsecsSinceEpoch = 0x35,
  kTypeIoStats = 0x901,
  kTypeGlobalMemStats = 0x902,
  kContainerTask = 0x903,
  kContainerThread = 0x904,
  kTypeTaskSnapshot = 0x905,
  kTypeThreadSnapshot = 0x906,
  kTypeDonatingPids = 0x907,
  kTypeSharedCacheLoadInfo = 0x908,
  kTypeThreadName = 0x909,
  kTypeKernFrame = 0x90A,
  kTypeKernFrame64 = 0x90B,
  kTypeUserFrame = 0x90C,
  kTypeUserFrame64 = 0x90D,
  kTypeBootArgs = 0x90E,
  kTypeOsVersion = 0x90F,
  kTypeKernPageSize = 0x910,
  kTypePurgelLevel = 0x911,
  kTypeCpuTimes = 0x919,
  kTypeDuration = 0x91A,
  kTypeFaultStats = 0x91B,
  kTypeMirovexLoadInfo = 0x91C,
  kTypeWaitInfo = 0x91D,
  kTypeBufferEnd = 0xF19158ED,
};

using orv::rd16s;
using orv::rd32;
using orv::rd64;

bool valid_utf8(const std::string& s) { return orv::yk::valid_utf8(s); }

// A NUL-terminated text of at most max bytes.
std::string bounded_text(const uint8_t* p, size_t max) {
  // The bound is tested before the byte is read, so a field of 32 bytes without a NUL yields all
  // 32 and nothing past them is touched.
  size_t n = 0;
  while (n < max && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Borrows the UUID formatting of SymbolInfo through a temporary; u must point at 16 readable
// bytes, which callers ensure by asking for 24 payload bytes before passing offset 8.
std::string uuid_lower(const uint8_t* u) { return SymbolInfo(0, 0, u).get_uuid(); }

std::string qos_name(unsigned v) {
  static const char* const kNames[] = {"QOS_CLASS_UNSPECIFIED",     "QOS_CLASS_MAINTENANCE",
                                       "QOS_CLASS_BACKGROUND",      "QOS_CLASS_UTILITY",
                                       "QOS_CLASS_DEFAULT",         "QOS_CLASS_USER_INITIATED",
                                       "QOS_CLASS_USER_INTERACTIVE"};
  // The bound must match the length of kNames. A value of 9 gives "QOS_CLASS_UNKNOWN (9)".
  if (v < 7) return kNames[v];
  char b[40];
  snprintf(b, sizeof b, "QOS_CLASS_UNKNOWN (%u)", v);
  return b;
}

// Names come out in table order, and bits without an entry are dropped silently: 0x45 gives
// TH_WAIT and TH_RUN, while 0x40 leaves no trace.
Array state_names(uint32_t state) {
  static const std::pair<uint32_t, const char*> kBits[] = {
      {0x1, "TH_WAIT"},       {0x2, "TH_SUSP"},        {0x4, "TH_RUN"},  {0x8, "TH_UNINT"},
      {0x10, "TH_TERMINATE"}, {0x20, "TH_TERMINATE2"}, {0x80, "TH_IDLE"}};
  Array a;
  for (auto& b : kBits)
    if (state & b.first) a.push_back(Value(b.second));
  return a;
}

// Unlike state_names, this keeps unnamed bits: 0x4001 gives TH_SFLAG_FAIRSHARE_TRIPPED and
// TH_SFLAG_UNKNOWN_0x4000. The limit of 14 below must follow the length of kNames.
Array sched_flag_names(uint32_t f) {
  static const char* const kNames[] = {"TH_SFLAG_FAIRSHARE_TRIPPED",
                                       "TH_SFLAG_FAILSAFE",
                                       "TH_SFLAG_THROTTLED",
                                       "TH_SFLAG_PROMOTED",
                                       "TH_SFLAG_ABORT",
                                       "TH_SFLAG_ABORTSAFELY",
                                       "TH_SFLAG_DEPRESS",
                                       "TH_SFLAG_POLLDEPRESS",
                                       "TH_SFLAG_PRI_UPDATE",
                                       "TH_SFLAG_EAGERPREEMPT",
                                       "TH_SFLAG_RW_PROMOTED",
                                       "TH_SFLAG_THROTTLE_DEMOTED",
                                       "TH_SFLAG_PENDING_THROTTLE_DEMOTION",
                                       "TH_SFLAG_PENDING_THROTTLE_PROMOTION"};
  Array a;
  for (unsigned bit = 0; bit < 32; ++bit) {
    uint32_t m = 1u << bit;
    if (!(f & m)) continue;
    if (bit < 14) {
      a.push_back(Value(kNames[bit]));
    } else {
      char b[40];
      snprintf(b, sizeof b, "TH_SFLAG_UNKNOWN_0x%04X", m);
      a.push_back(Value(b));
    }
  }
  return a;
}

// Takes its own copy, so sorting leaves the caller's list alone. The order is numeric: {30, 7}
// becomes "7,30".
std::string sorted_pids(std::vector<int32_t> pids) {
  std::sort(pids.begin(), pids.end());
  std::string s;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(pids[i]);
  }
  return s;
}

// Tuning: a key enables unless the dictionary holds it with a false value.
// Whether an array item of `size` bytes holds the `count` elements of `esz` bytes its flags
// claim (the count is 32 bits and an element at most 24 bytes: no overflow).
bool array_fits(uint64_t count, uint64_t esz, uint64_t size) { return count * esz <= size; }

// For options that are on by default: a missing key, or tuning that is not a dictionary, counts as
// not turned off.
bool tuned_off(const Value& tuning, const char* key) {
  if (!tuning.is_dict()) return false;
  const Value* v = tuning.as_dict().get(key);
  return v && !v->as_bool();
}
// For options that are off by default: a missing key counts as not turned on, so this is not the
// negation of tuned_off.
bool tuned_on(const Value& tuning, const char* key) {
  if (!tuning.is_dict()) return false;
  const Value* v = tuning.as_dict().get(key);
  return v && v->as_bool();
}

// One open container on the parser's stack. The tag is the flags word of its begin item and has to
// come back in the matching end item. Once omitted is set, the container is still walked but its
// data is not output.
struct KCContainer {
  uint32_t type = 0;
  uint64_t tag = 0;
  Dict data;
  bool omitted = false;
  int32_t pid = 0;
  int32_t unindexed_frames = 0;
  int32_t invalid_images = 0;
};

// A decoded item header. The payload points into the stackshot buffer and is not copied, so an
// Item is valid only as long as that buffer.
struct Item {
  size_t off;
  uint32_t type;  // arrays of 0x20-0x2F folded to 0x11
  uint32_t size;  // the size field
  uint64_t flags;
  const uint8_t* payload;
  uint32_t payload_size;  // size less padding (arrays and containers: whole)
};

// Walks the buffer once from front to back, keeping the open containers on a stack. Opening a task
// first scans ahead for its images, because frames must be resolved against the complete list.
// Snapshot, frame and name items then fill the Dict of the container on top. A thread that closes
// is moved into its task, and a task that closes is handed to the block as one entry. The first
// structural error stops the walk; entries already handed out stay, and containers still open are
// not output.
class Parser {
 public:
  Parser(StackShotReport* r, const report::DictBlock& block, const Value& tuning,
         BinaryImageCatalog* catalog)
      : r_(r),
        block_(block),
        tuning_(tuning),
        cat_(catalog),
        buf_(r->ss_trace_buffer()),
        len_(r->ss_trace_length()),
        internal_(report::TavixErrorReport::isInternalInstall()) {}

  void run();

 private:
  bool item_at(size_t off, Item* it) const;
  void stop(size_t off, const char* why);
  void prescan_task(size_t off);
  void container_end(const Item& it);
  void task_snapshot(const Item& it);
  void thread_snapshot(const Item& it);
  void array(const Item& it);
  void custom_field(const std::string& name, Value v);
  double seconds(uint64_t ticks) const;
  KCContainer* top() { return stack_.empty() ? nullptr : stack_.back().get(); }
  // The container just below the top; for a thread item this is the task that holds the thread.
  KCContainer* parent() { return stack_.size() < 2 ? nullptr : stack_[stack_.size() - 2].get(); }
  KCContainer* enclosing_task() {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if ((*it)->type == kContainerTask) return it->get();
    return nullptr;
  }

  StackShotReport* r_;
  // The block and the tuning are held by reference, so both must outlive the Parser; decodeKCData
  // keeps it within a single call.
  const report::DictBlock& block_;
  const Value& tuning_;
  BinaryImageCatalog* cat_;
  const uint8_t* buf_;
  size_t len_;
  bool internal_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<KCContainer>> stack_;
  // Images of the task being walked, refilled by prescan_task whenever a task opens. It stays
  // empty for the kernel task, whose images go to the catalog instead.
  SegmentList images_;
  bool have_timebase_ = false;
  uint32_t numer_ = 1, denom_ = 1;
  uint32_t page_size_ = 0;
  // The first flag belongs to the current task and is cleared by prescan_task; the second is set
  // by a shared cache item outside any container and holds for the rest of the walk.
  bool have_task_sc_ = false, have_sys_sc_ = false;
  uint8_t task_sc_[32] = {}, sys_scb_[32] = {};
  // Running times of the current task in ticks: task_snapshot assigns them, each thread snapshot
  // adds to them, and container_end converts the sum.
  uint64_t task_user_ = 0, task_sys_ = 0;
  bool any_task_output_ = false;
  int threads_ = 0, truncated_ = 0, unindexed_total_ = 0, unindexed_rs_total_ = 0;
  int resampled_total_ = 0, invalid_total_ = 0;
  std::vector<int32_t> truncated_pids_, missing_uuid_pids_, unindexed_pids_, unindexed_rs_pids_;
};

// Decodes the header at off and returns true only if the whole item lies in the buffer. A header
// is 16 bytes: type, size, then 64 bits of flags.
bool Parser::item_at(size_t off, Item* it) const {
  // Subtracting from len_ after checking off keeps the test free of wraparound, which off + 16 >
  // len_ would not be. The size test below works the same way: in a buffer of 24 bytes an item at
  // 0 may have a size of 8 but not 9.
  if (off > len_ || len_ - off < 16) return false;
  const uint8_t* p = buf_ + off;
  it->off = off;
  it->type = rd32(p);
  it->size = rd32(p + 4);
  it->flags = rd64(p + 8);
  if (it->size > len_ - off - 16) return false;
  if (it->type >= 0x20 && it->type <= 0x2F) it->type = kTypeArray;
  it->payload = p + 16;
  // The low four flag bits give the padding: size 16 with a pad of 4 leaves a payload of 12.
  // Arrays and container begins use their flags for a count or a tag, so no padding is taken off
  // for them. A pad larger than the size yields 0 instead of wrapping.
  uint32_t pad = static_cast<uint32_t>(it->flags & 0xF);
  if (it->type == kTypeArray || it->type == kTypeContainerBegin) {
    it->payload_size = it->size;
  } else {
    it->payload_size = it->size >= pad ? it->size - pad : 0;
  }
  return true;
}

void Parser::stop(size_t off, const char* why) {
  // Only the first reason is noted. Callers still have to return or break themselves; the loop in
  // run() then ends on stopped_.
  if (stopped_) return;
  stopped_ = true;
  char note[160];
  snprintf(note, sizeof note, "kcdata walk stopped at offset %zu: %s", off, why);
  r_->notes().push_back(note);
}

double Parser::seconds(uint64_t ticks) const {
  // The product is formed in 128 bits, since ticks times numer_ can exceed 64. With a timebase of
  // 125/3, 24000000 ticks become 1000000000 ns, or 1.0 s. Without a usable timebase ticks count as
  // nanoseconds.
  unsigned __int128 t = ticks;
  if (have_timebase_ && denom_ != 0) t = t * numer_ / denom_;
  return static_cast<double>(t) / 1e9;
}

// Files a named value under the innermost open container, or among the report's extras when none
// is open. Values for an omitted container are dropped.
void Parser::custom_field(const std::string& name, Value v) {
  if (KCContainer* t = top()) {
    if (!t->omitted) t->data.set(Key(name), std::move(v));
  } else {
    r_->extras().set(Key(name), std::move(v));
  }
}

// Runs ahead from the begin item at off to the end of that container, collecting what later items
// depend on: the images, a task-specific shared cache and the prelinked kernel image. It does not
// move the main walk, and it ends quietly on a bad item because run() will reach the same spot and
// report it.
void Parser::prescan_task(size_t off) {
  images_.clear();
  have_task_sc_ = false;
  KCContainer* task = top();
  Item it;
  if (!item_at(off, &it)) return;
  size_t pos = off + 16 + it.size;
  // Counts nested containers so that the end of an inner thread does not finish the scan; load
  // info found inside them is collected as well.
  int depth = 1;
  while (depth > 0 && item_at(pos, &it)) {
    if (it.type == kTypeBufferEnd) break;
    if (it.type == kTypeContainerBegin) {
      ++depth;
    } else if (it.type == kTypeContainerEnd) {
      --depth;
    } else if (it.type == kTypeArray) {
      uint32_t et = static_cast<uint32_t>(it.flags >> 32);
      uint64_t count = it.flags & 0xFFFFFFFF;
      // Elements are a 4-byte or 8-byte load address followed by a 16-byte UUID, hence 20 or 24
      // bytes. Any other element type gives 0 and is skipped.
      uint64_t esz = et == kTypeLoadInfo ? 20 : et == kTypeLoadInfo64 ? 24 : 0;
      if (esz && array_fits(count, esz, it.size)) {
        for (uint64_t i = 0; i < count; ++i) {
          const uint8_t* e = it.payload + i * esz;
          uint64_t addr = esz == 20 ? rd32(e) : rd64(e);
          const uint8_t* u = e + (esz == 20 ? 4 : 8);
          // An image with an all-zero UUID cannot be identified, so it is only counted;
          // task_snapshot later compares this count with the number of resampled images.
          bool zero = true;
          for (int k = 0; k < 16; ++k)
            if (u[k]) zero = false;
          if (zero)
            ++task->invalid_images;
          else
            addImage(&images_, u, addr, 0);
        }
        // Images were added with size 0, so the list must be sorted and sized before a frame is
        // looked up in it.
        sortByAddressAndSetInferredSizes(&images_);
        // A tag whose low 32 bits are zero marks the kernel task. Its images go to the catalog,
        // where lookups from every later task can find them, and the per-task list is emptied.
        if ((task->tag & 0xFFFFFFFF) == 0) {
          cat_->setKernelImages(images_);
          images_.clear();
        }
      }
    } else if (it.type == kTypeSharedCacheLoadInfo && it.payload_size >= 24) {
      // Clearing first matters for payloads of 24 to 31 bytes: the last field, read at offset 24,
      // would otherwise mix in bytes from the previous task.
      memset(task_sc_, 0, 32);
      memcpy(task_sc_, it.payload, std::min<uint32_t>(32, it.payload_size));
      have_task_sc_ = true;
      if (internal_)
        task->data.set(
            "taskSpecificSharedCache",
            Value(Dict()
                      .set("uuid", Value(uuid_lower(it.payload + 8)))
                      .set("slide", Value(static_cast<unsigned long long>(rd64(it.payload))))));
    } else if (it.type == kTypeMirovexLoadInfo && it.payload_size >= 24) {
      cat_->setMirovex(it.payload + 8, rd64(it.payload), 0);
    }
    pos += 16 + static_cast<size_t>(it.size);
  }
}

// Closes the innermost container. The tags must match, so that a missing or extra end is caught at
// once instead of attaching data to the wrong parent.
void Parser::container_end(const Item& it) {
  if (stack_.empty()) return stop(it.off, "container end without an open container");
  if (stack_.back()->tag != it.flags)
    return stop(it.off, "container end does not match the open container");
  std::unique_ptr<KCContainer> c = std::move(stack_.back());
  stack_.pop_back();
  if (c->type == kContainerThread) {
    // The thread was popped above, so top() is now its parent.
    KCContainer* task = top();
    if (task && task->type == kContainerTask && !task->omitted && !c->omitted) {
      const Value* id = c->data.get("id");
      // Threads are keyed by their id as decimal text; one that never had a snapshot item goes
      // under "0".
      std::string key = id ? std::to_string(id->as_uint()) : "0";
      Value* tb = task->data.get("threadById");
      if (tb) tb->mutable_dict().set(Key(key), Value(std::move(c->data)));
    }
    return;
  }
  if (c->type != kContainerTask || c->omitted) return;
  // Done only now because the totals include every thread snapshot seen since the task's own.
  c->data.set("userTimeTask", Value(seconds(task_user_)));
  c->data.set("systemTimeTask", Value(seconds(task_sys_)));
  if (c->unindexed_frames) {
    c->data.set("unindexed_frames", Value(c->unindexed_frames));
    unindexed_pids_.push_back(c->pid);
    unindexed_total_ += c->unindexed_frames;
  }
  // On internal installs the image list is added when frames could not be placed, so that the
  // misses can be looked into.
  if (internal_ && c->unindexed_frames) {
    Array imgs;
    for (auto& s : images_) imgs.push_back(s->details());
    c->data.set("process_images", Value(std::move(imgs)));
  }
  if (c->invalid_images) {
    c->data.set("invalid_images", Value(c->invalid_images));
    invalid_total_ += c->invalid_images;
  }
  // The enclosing processByPid object is opened with the first task that is output, so a walk
  // without tasks emits neither the opening nor the closing entry; run() does the closing.
  if (!any_task_output_) {
    any_task_output_ = true;
    block_(Dict().set(Key::number(report::kOpenObject), Value("processByPid")));
  }
  // The mark is 1 for the process the report is about and for frontmost processes, otherwise 0.
  int mark = c->pid == r_->pid() ? 1 : 0;
  if (!mark)
    for (int32_t p : r_->frontmostPids())
      if (p == c->pid) mark = 1;
  Dict out;
  out.set(Key(std::to_string(c->pid)), Value(std::move(c->data)));
  out.set(Key::number(report::kMark), Value(mark));
  block_(out);
}

// Decides whether the task is kept, points the catalog at its shared cache and fills in the
// process fields. It must come before the task's threads, which need the threadById dictionary and
// the starting times set here.
void Parser::task_snapshot(const Item& it) {
  KCContainer* task = top();
  if (!task || task->type != kContainerTask)
    return stop(it.off, "task snapshot outside a task container");
  if (it.payload_size < 120) return stop(it.off, "task snapshot too short");
  if (!have_task_sc_ && !have_sys_sc_)
    return stop(it.off, "task snapshot before any shared cache load info");
  const uint8_t* p = it.payload;
  int32_t pid = static_cast<int32_t>(rd32(p + 84));
  bool frontmost = false;
  for (int32_t f : r_->frontmostPids())
    if (f == pid) frontmost = true;
  // The reported process and frontmost ones are kept whatever the tuning says. With allPids set to
  // false, an ordinary pid 55 is omitted, while pid 0 depends on the kernel key alone.
  bool keep = pid == r_->pid() || (pid == 0 && !tuned_off(tuning_, "kernel")) || frontmost ||
              (pid != 0 && !tuned_off(tuning_, "allPids"));
  task->pid = pid;
  // A cache of the task's own takes precedence over the system one. The layout is slide at 0, UUID
  // at 8 and start address at 24.
  const uint8_t* sc = have_task_sc_ ? task_sc_ : sys_scb_;
  // Done before the omission test because frames of an omitted task are still looked up in the
  // catalog.
  cat_->targetSharedCache(sc + 8, rd64(sc), rd64(sc + 24));
  task_user_ = rd64(p + 16);
  task_sys_ = rd64(p + 24);
  if (!keep) {
    task->omitted = true;
    // Also discards the shared cache entry that prescan_task may have stored already.
    task->data = Dict();
    return;
  }
  Dict& d = task->data;
  // container_end drops a thread if this dictionary is absent, so it has to exist before the first
  // thread closes.
  d.set("threadById", Value(Dict()));
  d.set("pid", Value(pid));
  std::string name = bounded_text(p + 88, 32);
  if (valid_utf8(name)) d.set("procname", Value(name));
  d.set("pageFaults", Value(rd32(p + 60)));
  d.set("pageIns", Value(rd32(p + 64)));
  d.set("copyOnWriteFaults", Value(rd32(p + 68)));
  d.set("timesThrottled", Value(rd32(p + 72)));
  d.set("timesDidThrottle", Value(rd32(p + 76)));
  if (uint32_t s = rd32(p + 56)) d.set("suspendCount", Value(s));
  uint64_t tf = rd64(p + 8) & 0xFFFFFFFF;
  Array flags;
  static const std::pair<uint64_t, const char*> kFlags[] = {
      {0x4, "rsrcFlagged"}, {0x10, "suspended"},    {0x20, "frozen"},  {0x400, "foreground"},
      {0x800, "boosted"},   {0x1000, "suppressed"}, {0x10000, "dirty"}};
  for (auto& f : kFlags)
    if (tf & f.first) flags.push_back(Value(f.second));
  // The two limit bits count only when 0x80000 is set too: 0xA0000 gives
  // exceededWQConstrainedLimit, while 0x20000 alone gives nothing.
  if (tf & 0x80000) {
    if (tf & 0x20000) flags.push_back(Value("exceededWQConstrainedLimit"));
    if (tf & 0x40000) flags.push_back(Value("exceededWQTotalLimit"));
  }
  if (tf & 0x700000) {
    char b[40];
    snprintf(b, sizeof b, "uuidFaultFlags0x%08" PRIX64, tf & 0x700000);
    flags.push_back(Value(b));
    if (tf & 0x200000) {
      missing_uuid_pids_.push_back(pid);
      if (!tuned_off(tuning_, "uuidResampling")) {
        SegmentList rs = r_->resampleUUIDsForTask(pid, cat_);
        int n = static_cast<int>(rs.size());
        // Compares with the images prescan_task could not identify: of 3 such images, 3 resampled
        // gives resampledAllImages, 4 resampledExtraImages and 2 resampleIncomplete.
        if (n == task->invalid_images)
          flags.push_back(Value("resampledAllImages"));
        else if (n > task->invalid_images)
          flags.push_back(Value("resampledExtraImages"));
        else
          flags.push_back(Value("resampleIncomplete"));
        resampled_total_ += n;
        if (n) {
          Array det;
          for (auto& s : rs) det.push_back(s->details());
          d.set("resampled_images", Value(std::move(det)));
          // Added to the task's list so that the frames of the threads that follow are looked up
          // in these images too.
          images_.insert(images_.end(), rs.begin(), rs.end());
        }
      }
    }
  }
  if (!flags.empty()) d.set("flags", Value(std::move(flags)));
  if (uint64_t sz = rd64(p + 40))
    d.set("residentMemoryBytes", Value(static_cast<unsigned long long>(sz)));
  if (frontmost) d.set("frontmost", Value(1));
}

// Fills the thread on top of the stack. Addresses are resolved at once, which relies on the image
// list gathered by prescan_task when the task opened.
void Parser::thread_snapshot(const Item& it) {
  KCContainer* th = top();
  if (!th || th->type != kContainerThread)
    return stop(it.off, "thread snapshot outside a thread container");
  if (it.payload_size < 104) return stop(it.off, "thread snapshot too short");
  const uint8_t* p = it.payload;
  Dict& d = th->data;
  d.set("id", Value(static_cast<unsigned long long>(rd64(p))));
  d.set("state", Value(state_names(rd32(p + 88))));
  if (uint64_t w = rd64(p + 8)) d.set("waitEvent", cat_->searchFrame(w, images_, nullptr).value());
  d.set("schedPriority", Value(static_cast<int>(rd16s(p + 98))));
  d.set("basePriority", Value(static_cast<int>(rd16s(p + 96))));
  // A QoS byte of zero is left out, so a missing key stands for unspecified.
  if (p[101]) d.set("qosRequested", Value(qos_name(p[101])));
  if (p[102]) d.set("qosOverride", Value(qos_name(p[102])));
  if (p[100]) d.set("qosEffective", Value(qos_name(p[100])));
  if (uint32_t sf = rd32(p + 92)) d.set("schedFlags", Value(sched_flag_names(sf)));
  if (uint64_t c = rd64(p + 16))
    d.set("continuation", cat_->searchFrame(c, images_, nullptr).value());
  if (rd64(p + 64) & 0x80) {
    d.set("notice", Value("Unmapped pages caused truncated backtrace (resampling disabled)"));
    ++truncated_;
  }
  d.set("userTime", Value(seconds(rd64(p + 48))));
  d.set("systemTime", Value(seconds(rd64(p + 56))));
  ++threads_;
  // Raw ticks are added and converted once at the end of the task, which avoids summing rounded
  // seconds.
  task_user_ += rd64(p + 48);
  task_sys_ += rd64(p + 56);
  // Passes the task's omission on, so that the name and frame items which follow store nothing.
  if (KCContainer* task = parent(); task && task->omitted) th->omitted = true;
}

// The flags of an array hold the element type in the upper 32 bits and the count in the lower 32:
// 0x0000090D00000002 means two 64-bit user frames, which need 32 bytes.
void Parser::array(const Item& it) {
  uint32_t et = static_cast<uint32_t>(it.flags >> 32);
  uint64_t count = it.flags & 0xFFFFFFFF;
  uint64_t esz;
  switch (et) {
    case kTypeLoadInfo:
      esz = 20;
      break;
    case kTypeLoadInfo64:
      esz = 24;
      break;
    case kTypeDonatingPids:
      esz = 4;
      break;
    case kTypeKernFrame:
    case kTypeUserFrame:
      esz = 8;
      break;
    case kTypeKernFrame64:
    case kTypeUserFrame64:
      esz = 16;
      break;
    default:
      orv_syslog(ORV_LOG_DEBUG, "stackshot",
                 "Unknown KCDATA ARRAY type %X, count %d, size %d, flags %llX", et,
                 static_cast<int>(count), static_cast<int>(it.size),
                 static_cast<unsigned long long>(it.flags));
      // An unknown element type is skipped, not treated as an error; run() still steps over it by
      // the item's size.
      return;
  }
  if (!array_fits(count, esz, it.size))
    return stop(it.off, "array count times element size exceeds the item");
  const uint8_t* p = it.payload;
  if (et == kTypeLoadInfo || et == kTypeLoadInfo64) {
    // The images themselves were taken by prescan_task, so only the size and the placement are
    // checked here.
    if (!enclosing_task()) return stop(it.off, "load info outside a task container");
    return;
  }
  if (et == kTypeDonatingPids) {
    KCContainer* task = top();
    if (!task || task->type != kContainerTask)
      return stop(it.off, "donating pids outside a task container");
    if (task->omitted) return;
    Array a;
    for (uint64_t i = 0; i < count; ++i) a.push_back(Value(static_cast<int32_t>(rd32(p + 4 * i))));
    task->data.set("donatingPids", Value(std::move(a)));
    return;
  }
  KCContainer* th = top();
  if (!th || th->type != kContainerThread)
    return stop(it.off, "stack frames outside a thread container");
  KCContainer* task = parent();
  bool user = et == kTypeUserFrame || et == kTypeUserFrame64;
  Array frames;
  bool claimed = true;
  for (uint64_t i = 0; i < count; ++i) {
    // The return address comes first in each element: 4 bytes of an 8-byte element or 8 bytes of a
    // 16-byte one. Frame 2 of a 32-bit stack is therefore read at p + 16.
    uint64_t ra = esz == 8 ? rd32(p + 8 * i) : rd64(p + 16 * i);
    FrameRef f = cat_->searchFrame(ra, images_, user ? &claimed : nullptr);
    // Counts user frames that no image claimed. A zero address is not counted, and kernel frames
    // pass no claimed flag at all.
    if (user && !claimed && ra != 0 && task) ++task->unindexed_frames;
    frames.push_back(f.value());
  }
  if (!th->omitted) th->data.set(user ? "userFrames" : "kernelFrames", Value(std::move(frames)));
}

// Checks the begin item, dispatches every following item, then closes the output and writes the
// summary notes. The closing part also runs after an early stop, so an opened processByPid object
// does not stay open.
void Parser::run() {
  if (!buf_ || len_ == 0) return;
  Item it;
  if (!item_at(0, &it) || it.type != kStackshotBegin) {
    r_->notes().push_back("non-parseable kc snapshot buffer");
    return;
  }
  size_t pos = 16 + static_cast<size_t>(it.size);
  bool ended = false;
  while (!stopped_) {
    // Reaching the exact end of the buffer is not a broken item; it is reported below as a missing
    // end item instead.
    if (pos == len_) break;
    if (!item_at(pos, &it)) {
      stop(pos, "item runs past the end of the buffer");
      break;
    }
    const uint8_t* p = it.payload;
    uint32_t ps = it.payload_size;
    switch (it.type) {
      case kTypeBufferEnd:
        ended = true;
        break;
      case kTypeStringDesc:
        if (ps >= 32) {
          std::string name = bounded_text(p, 32);
          std::string val = bounded_text(p + 32, ps - 32);
          custom_field(name, Value(val));
        }
        break;
      case kTypeUint32Desc:
        if (ps >= 36) custom_field(bounded_text(p, 32), Value(rd32(p + 32)));
        break;
      case kTypeUint64Desc:
        if (ps >= 40)
          custom_field(bounded_text(p, 32), Value(static_cast<unsigned long long>(rd64(p + 32))));
        break;
      case kTypeArray:
        array(it);
        break;
      case kTypeContainerBegin: {
        if (ps < 4) {
          stop(pos, "container begin without a type");
          break;
        }
        // Bounds the stack whatever the input claims.
        if (stack_.size() >= kMaxContainerDepth) {
          stop(pos, "containers nested too deeply");
          break;
        }
        auto c = std::make_unique<KCContainer>();
        c->type = rd32(p);
        c->tag = it.flags;
        stack_.push_back(std::move(c));
        // The container must already be pushed, because prescan_task takes its task from top().
        if (stack_.back()->type == kContainerTask) prescan_task(pos);
        break;
      }
      case kTypeContainerEnd:
        container_end(it);
        break;
      case kTypeTimebase:
        // Later conversions use this timebase; times converted before it arrives are taken as
        // nanoseconds.
        if (ps >= 8) {
          numer_ = rd32(p);
          denom_ = rd32(p + 4);
          have_timebase_ = true;
        }
        break;
      case kTypeMachAbsTime:
        if (ps >= 8) {
          r_->setCaptureAbsoluteTime(rd64(p));
        }
        break;
      case kTypeUsecsSinceEpoch:
      case kTypeOsVersion:
      case kTypeFaultStats:
      case kTypeWaitInfo:
      case kTypeMirovexLoadInfo:
        break;
      case kTypeIoStats:
        // The last value read is at 152, so 160 bytes are needed. For the priorities, entry i
        // pairs the values at 32 + 8i and 64 + 8i, for example 40 and 72 for i = 1.
        if (ps >= 160 && tuned_on(tuning_, "ioStats")) {
          auto pair = [&](size_t o) {
            return Value(Array{Value(static_cast<unsigned long long>(rd64(p + o))),
                               Value(static_cast<unsigned long long>(rd64(p + o + 8)))});
          };
          Array prio;
          for (int i = 0; i < 4; ++i)
            prio.push_back(
                Value(Array{Value(static_cast<unsigned long long>(rd64(p + 32 + 8 * i))),
                            Value(static_cast<unsigned long long>(rd64(p + 64 + 8 * i)))}));
          Dict io;
          io.set("reads", pair(0)).set("writes", pair(16)).set("paging", pair(96));
          io.set("nonpaging", pair(112)).set("data", pair(128)).set("metadata", pair(144));
          io.set("priorities", Value(std::move(prio)));
          custom_field("ioStats", Value(std::move(io)));
        }
        break;
      case kTypeGlobalMemStats:
        // The byte at offset 60 is the last one used, hence 61. If it is zero, memoryPressure is
        // still written, as an empty dictionary.
        if (ps >= 61) {
          Dict pages;
          pages.set("free", Value(rd32(p + 4))).set("active", Value(rd32(p + 8)));
          pages.set("inactive", Value(rd32(p + 12))).set("purgeable", Value(rd32(p + 16)));
          pages.set("wired", Value(rd32(p + 20))).set("speculative", Value(rd32(p + 24)));
          pages.set("throttled", Value(rd32(p + 28))).set("fileBacked", Value(rd32(p + 32)));
          Dict pressure;
          if (p[60])
            pressure.set("pagesWanted", Value(rd32(p + 52)))
                .set("pagesReclaimed", Value(rd32(p + 56)));
          Dict ms;
          ms.set("purgelLevel", Value(r_->purgelLevel()));
          ms.set("memoryPages", Value(std::move(pages)));
          ms.set("compressions", Value(rd32(p + 36))).set("decompressions", Value(rd32(p + 40)));
          ms.set("compressorSize", Value(rd32(p + 44)));
          ms.set("busyBufferCount", Value(static_cast<int32_t>(rd32(p + 48))));
          ms.set("memoryPressure", Value(std::move(pressure)));
          // Page size and purge level are those seen so far; a page size item that comes later no
          // longer affects this entry.
          ms.set("pageSize", Value(page_size_));
          block_(Dict().set("memoryStatus", Value(std::move(ms))));
        }
        break;
      case kTypeTaskSnapshot:
        task_snapshot(it);
        break;
      case kTypeThreadSnapshot:
        thread_snapshot(it);
        break;
      case kTypeSharedCacheLoadInfo:
        // Inside a container the item is ignored here, since prescan_task has already taken it as
        // the task's own cache.
        if (stack_.empty() && ps >= 24) {
          memset(sys_scb_, 0, 32);
          memcpy(sys_scb_, p, std::min<uint32_t>(32, ps));
          have_sys_sc_ = true;
        }
        break;
      case kTypeThreadName: {
        KCContainer* th = top();
        if (!th || th->type != kContainerThread) {
          stop(pos, "thread name outside a thread container");
          break;
        }
        std::string n = bounded_text(p, ps);
        if (!th->omitted)
          th->data.set("name", Value(valid_utf8(n) ? n : std::string("<unprintable>")));
        break;
      }
      case kTypeBootArgs:
        if (internal_) block_(Dict().set("bootArgs", Value(bounded_text(p, ps))));
        break;
      case kTypeKernPageSize:
        if (ps >= 4) page_size_ = rd32(p);
        break;
      case kTypePurgelLevel:
        if (ps >= 4) r_->setPurgelLevel(static_cast<int32_t>(rd32(p)));
        break;
      case kTypeCpuTimes:
        if (ps >= 16) {
          custom_field("user_usec", Value(static_cast<unsigned long long>(rd64(p))));
          custom_field("system_usec", Value(static_cast<unsigned long long>(rd64(p + 8))));
        }
        break;
      case kTypeDuration:
        if (ps >= 16) {
          custom_field("stackshot_duration", Value(static_cast<unsigned long long>(rd64(p))));
          custom_field("stackshot_duration_outer",
                       Value(static_cast<unsigned long long>(rd64(p + 8))));
        }
        break;
      default:
        orv_syslog(ORV_LOG_DEBUG, "stackshot", "Unknown KCDATA %X, size %d, flags %X", it.type,
                   static_cast<int>(ps), static_cast<unsigned>(it.flags));
        break;
    }
    // The break in the switch leaves only the switch, so the end item needs this second test. It
    // also keeps pos at the end item for the note below.
    if (ended) break;
    pos += 16 + static_cast<size_t>(it.size);
  }
  if (!ended && !stopped_) stop(pos, "no end item");
  if (ended && !stack_.empty()) stop(pos, "containers left open at the end of the buffer");
  if (any_task_output_) block_(Dict().set(Key::number(report::kCloseObject), Value("")));
  if (ended && internal_ && have_sys_sc_)
    block_(Dict().set(
        "systemDefaultSharedCache",
        Value(Dict()
                  .set("uuid", Value(uuid_lower(sys_scb_ + 8)))
                  .set("slide", Value(static_cast<unsigned long long>(rd64(sys_scb_)))))));
  // snprintf cuts a long pid list to fit, so each summary note has at most 255 characters.
  char note[256];
  if (truncated_) {
    snprintf(note, sizeof note,
             "resampled %d of %d threads with truncated backtraces from %d pids: %s", truncated_,
             threads_, static_cast<int>(truncated_pids_.size()),
             sorted_pids(truncated_pids_).c_str());
    r_->notes().push_back(note);
  }
  if (!missing_uuid_pids_.empty()) {
    snprintf(note, sizeof note, "resampled %d of %d images missing from %d pids: %s",
             resampled_total_, invalid_total_, static_cast<int>(missing_uuid_pids_.size()),
             sorted_pids(missing_uuid_pids_).c_str());
    r_->notes().push_back(note);
  }
  if (unindexed_total_) {
    snprintf(note, sizeof note, "%d unindexed user-stack frames from %d pids: %s", unindexed_total_,
             static_cast<int>(unindexed_pids_.size()), sorted_pids(unindexed_pids_).c_str());
    r_->notes().push_back(note);
  }
  if (unindexed_rs_total_) {
    snprintf(note, sizeof note, "%d unindexed re-sampled frames from %d pids: %s",
             unindexed_rs_total_, static_cast<int>(unindexed_rs_pids_.size()),
             sorted_pids(unindexed_rs_pids_).c_str());
    r_->notes().push_back(note);
  }
}

}  // namespace

// Each call builds a new Parser, so no state carries over from an earlier decode except what was
// stored in the report or the catalog. The block is called from within run(), on the caller's
// thread.
void StackShotReport::decodeKCData(const report::DictBlock& block, const Value& tuning,
                                   BinaryImageCatalog* catalog) {
  Parser p(this, block, tuning, catalog);
  p.run();
}

}  // namespace orv::crash
