/*
 * Builds stackshot buffers in memory with kcdata::Writer, runs them through
 * StackShotReport::decodeKCData() and checks the dictionaries, notes and images that come out. The
 * helpers place fields by raw byte offset, so the tests also pin the binary layout the parser
 * reads. sample_buffer() is the well-formed input, the damage cases start from copies of it, and
 * buffer_with_array() makes input whose array count disagrees with its payload. Each test goes
 * through decode(), which gathers the output of one run into a Decoded. The last test captures a
 * forked child instead of building its input.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/exception/kcdata_writer.h"
#include "platform/exception/stackshot.h"
#include "platform/report/json.h"
#include "reporting/crash/library/stackshot_report.h"

namespace orv::crash {
namespace {

using kcdata::Writer;
using report::Dict;
using report::Value;

const uint8_t kU1[16] = {0x11, 0x22, 0x33};

// Only the pid and the name are filled in. The name is copied without its terminator and relies on
// the zero fill, so it must stay shorter than the 32 bytes left after offset 88.
std::vector<uint8_t> task_snapshot(int32_t pid, const char* name) {
  std::vector<uint8_t> t(120, 0);
  memcpy(t.data() + 84, &pid, 4);
  memcpy(t.data() + 88, name, strlen(name));
  return t;
}

// The user time is in raw ticks, which the parser scales by the stackshot's time base item.
std::vector<uint8_t> thread_snapshot(uint64_t id, uint64_t utime, uint32_t sched_flags) {
  std::vector<uint8_t> t(104, 0);
  memcpy(t.data(), &id, 8);
  memcpy(t.data() + 48, &utime, 8);
  memcpy(t.data() + 92, &sched_flags, 4);
  // Bits 0x1 and 0x4, which the decode test expects back as TH_WAIT and TH_RUN.
  uint32_t state = 0x5;
  memcpy(t.data() + 88, &state, 4);
  return t;
}

// The items a stackshot starts with: its begin tag, the time base and the shared cache.
void stackshot_head(Writer* w) {
  w->item(kStackshotBegin, 0, nullptr, 0);
  // A ratio other than 1 exposes a missing conversion: 3000000 ticks become 3000000 * 125 / 3 =
  // 125000000 ns, the 0.125 s expected of the sample thread.
  uint32_t tb[2] = {125, 3};
  w->item(0x32, 0, tb, 8);
  uint8_t sc[32] = {};
  w->item(0x908, 0, sc, 32);
}

// A stackshot with a kernel task (one image at 0x1000) and one process 42 with an image at
// 0x100000000 (past the kernel image's inferred 1 GiB), one thread with a kernel frame and two user
// frames.
std::vector<uint8_t> sample_buffer() {
  Writer w(1 << 20);
  stackshot_head(&w);
  w.begin_container(0x903, 0);
  uint8_t li[24] = {};
  uint64_t ka = 0x1000;
  memcpy(li, &ka, 8);
  memcpy(li + 8, kU1, 16);
  w.array(0x31, 1, li, 24);
  auto k = task_snapshot(0, "kernel_task");
  w.item(0x905, 0, k.data(), k.size());
  w.end_container(0);
  w.begin_container(0x903, 42);
  uint64_t pa = 0x100000000;
  memcpy(li, &pa, 8);
  // The entry still holds the kernel image's UUID, so changing one byte is enough to make this a
  // different image.
  li[8] = 0x99;
  w.array(0x31, 1, li, 24);
  auto t = task_snapshot(42, "worker");
  w.item(0x905, 0, t.data(), t.size());
  w.begin_container(0x904, 7);
  auto th = thread_snapshot(7, 3000000, 0x4005);
  w.item(0x906, 0, th.data(), th.size());
  w.string(0x909, "main");
  uint64_t kf[2] = {0x1010, 0};
  w.array(0x90B, 1, kf, 16);
  // Each frame is two words with the address first: one inside the process image, one in neither
  // image (the kernel's ends at 0x40001000), and a zero address.
  uint64_t uf[6] = {0x100000020, 0, 0x50000000, 0, 0, 0};
  w.array(0x90D, 3, uf, 16);
  w.end_container(7);
  w.end_container(42);
  w.item(0xF19158ED, 0, nullptr, 0);
  return w.bytes();
}

struct Decoded {
  std::vector<Dict> dicts;
  std::vector<std::string> notes;
  report::Array images;
  std::string json;
};

// The report points into buf instead of copying it, so everything needed is collected before
// returning. The json member holds one line per dictionary in the order they were emitted.
Decoded decode(const std::vector<uint8_t>& buf, const Value& tuning = Value(),
               std::vector<int32_t> frontmost = {}) {
  int64_t code = 0;
  StackShotReport r(0, nullptr, nullptr, &code, 1, 0);
  r.useStackshotBuffer(buf.data(), static_cast<uint32_t>(buf.size()), &frontmost, 0, 0, 0);
  BinaryImageCatalog cat;
  Decoded d;
  r.decodeKCData([&](const Dict& x) { d.dicts.push_back(x); }, tuning, &cat);
  d.notes = r.notes();
  d.images = cat.reportUsedImages();
  for (auto& x : d.dicts) d.json += report::to_json(Value(x)) + "\n";
  return d;
}

TEST(Kcdata, BeginAndEndOnlyEmitsNothing) {
  Writer w(1024);
  w.item(kStackshotBegin, 0, nullptr, 0);
  w.item(0xF19158ED, 0, nullptr, 0);
  Decoded d = decode(w.bytes());
  EXPECT_TRUE(d.dicts.empty());
  EXPECT_TRUE(d.notes.empty());
}

TEST(Kcdata, TasksThreadsFramesTimesAndFlags) {
  Decoded d = decode(sample_buffer());
  ASSERT_EQ(d.notes, std::vector<std::string>{"1 unindexed user-stack frames from 1 pids: 42"});
  // The opening of processByPid, the kernel task, process 42 and the closing entry, in that order.
  ASSERT_EQ(d.dicts.size(), 4u) << d.json;
  EXPECT_EQ(d.json.substr(0, 26), "{\"3041\":\"processByPid\"}\n{\"");
  const Dict& p = d.dicts[2];
  const Value* task = p.get("42");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->as_dict().get("procname")->as_string(), "worker");
  const Value& th = *task->as_dict().get("threadById")->as_dict().get("7");
  EXPECT_DOUBLE_EQ(th.as_dict().get("userTime")->as_double(), 0.125);
  // 0x4005 is 0x1, 0x4 and 0x4000; a bit without a name is reported by its value rather than
  // dropped.
  EXPECT_EQ(report::to_json(*th.as_dict().get("schedFlags")),
            "[\"TH_SFLAG_FAIRSHARE_TRIPPED\",\"TH_SFLAG_THROTTLED\",\"TH_SFLAG_UNKNOWN_0x4000\"]");
  EXPECT_EQ(report::to_json(*th.as_dict().get("state")), "[\"TH_WAIT\",\"TH_RUN\"]");
  EXPECT_EQ(th.as_dict().get("name")->as_string(), "main");
  // The kernel frame resolves against the kernel task's image; user frames against the
  // process image; 0x50000000 is unindexed and counted, the zero address is not.
  EXPECT_EQ(report::to_json(*th.as_dict().get("kernelFrames")), "[[0,16]]");
  // A frame is an image index and an offset: 0x100000020 - 0x100000000 = 32 in image 1. An address
  // outside the known images keeps its full value under index 2, the "A" entry.
  EXPECT_EQ(report::to_json(*th.as_dict().get("userFrames")), "[[1,32],[2,1342177280],[2,0]]");
  EXPECT_EQ(task->as_dict().get("unindexed_frames")->as_int(), 1);
  ASSERT_EQ(d.images.size(), 3u);
  EXPECT_EQ(d.images[0].as_array()[2].as_string(), "K");
  EXPECT_EQ(d.images[1].as_array()[2].as_string(), "P");
  EXPECT_EQ(d.images[2].as_array()[2].as_string(), "A");
  EXPECT_EQ(report::to_json(Value(d.dicts[3])), "{\"3040\":\"\"}");
}

TEST(Kcdata, TuningLeavesOutTasksButTheirFramesStillMarkImages) {
  Dict t;
  t.set("allPids", Value(false));
  t.set("kernel", Value(false));
  Decoded d = decode(sample_buffer(), Value(t));
  EXPECT_TRUE(d.dicts.empty()) << d.json;
  for (auto& n : d.notes) ADD_FAILURE() << n;
  EXPECT_EQ(d.images.size(), 3u);
  // A frontmost pid is emitted even with allPids off. The kernel task stays out, which leaves the
  // opening entry, process 42 and the closing entry.
  Decoded own = decode(sample_buffer(), Value(t), {42});
  ASSERT_EQ(own.dicts.size(), 3u) << own.json;
  EXPECT_EQ(own.dicts[1].get(report::Key::number(report::kMark))->as_int(), 1);
}

// Damaged buffers: each ends the walk with a note, never reads outside the buffer (the
// buffers are exact-size heap copies, so ASan catches any overread).
TEST(Kcdata, DamagedBuffersGiveNotes) {
  std::vector<uint8_t> good = sample_buffer();
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;
    const char* note;
  };
  // Cutting 40 bytes removes the end item and process 42's container end, 16 bytes each, plus half
  // of the thread's container end, so the walk meets an 8-byte piece of a header.
  std::vector<Case> cases = {
      {"bad begin tag", [](std::vector<uint8_t>* b) { (*b)[0] ^= 1; },
       "non-parseable kc snapshot buffer"},
      {"truncated item", [](std::vector<uint8_t>* b) { b->erase(b->end() - 40, b->end()); },
       "kcdata walk stopped"},
      {"size past the buffer",
       [](std::vector<uint8_t>* b) {
         // Overwrites the size field of the second item, whose header starts at offset 16. Its
         // payload starts at 32, and 32 + 0xFFFFFFF0 wraps to 16 in 32 bits, so a bounds check
         // summed that way would let it through.
         uint32_t big = 0xFFFFFFF0;
         memcpy(b->data() + 16 + 4, &big, 4);
       },
       "item runs past the end"},
      {"unclosed container",
       [](std::vector<uint8_t>* b) {
         // Drop the last container end (16 bytes before the 16-byte end item).
         b->erase(b->end() - 32, b->end() - 16);
       },
       "containers left open"},
      {"array count overflow",
       [](std::vector<uint8_t>* b) {
         // The first array (kernel load infos) at offset 16+16+16+48+16+32: find it.
         for (size_t off = 16; off + 16 <= b->size();) {
           uint32_t type, size;
           memcpy(&type, b->data() + off, 4);
           memcpy(&size, b->data() + off + 4, 4);
           if (type == 0x11 || (type >= 0x20 && type <= 0x2f)) {
             // The upper half of the flags is the element type and the lower half the count. The
             // item now claims 0xFFFFFFFF user frames of 16 bytes over a payload of one load info.
             uint64_t flags = (0x90Dull << 32) | 0xFFFFFFFFull;
             memcpy(b->data() + off + 8, &flags, 8);
             return;
           }
           off += 16 + size;
         }
       },
       "array count times element size"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(&b);
    Decoded d = decode(b);
    std::string all;
    for (auto& n : d.notes) all += n + "|";
    EXPECT_NE(all.find(c.note), std::string::npos) << c.name << ": " << all;
  }
}

// A stackshot of one process whose task or thread holds one array of `n` elements of
// `esz` bytes (n * esz a multiple of 16, so the item has no padding); the array's count
// then claims `count` elements.
std::vector<uint8_t> buffer_with_array(uint32_t et, uint32_t n, size_t esz, uint32_t count) {
  // The frame arrays belong inside the thread container, the other types directly in the task's.
  const bool in_thread = et >= 0x90A && et <= 0x90D;
  std::vector<uint8_t> elems(n * esz, 0);
  // Nonzero filler, so that no element reads as a zero address or an all-zero UUID.
  for (size_t i = 0; i < elems.size(); i++) elems[i] = static_cast<uint8_t>(0x40 + i);
  Writer w(1 << 20);
  stackshot_head(&w);
  w.begin_container(0x903, 42);
  if (!in_thread) w.array(et, n, elems.data(), esz);
  auto t = task_snapshot(42, "worker");
  w.item(0x905, 0, t.data(), t.size());
  w.begin_container(0x904, 7);
  auto th = thread_snapshot(7, 3000000, 0x4005);
  w.item(0x906, 0, th.data(), th.size());
  if (in_thread) w.array(et, n, elems.data(), esz);
  w.end_container(7);
  w.end_container(42);
  w.item(0xF19158ED, 0, nullptr, 0);
  std::vector<uint8_t> b = w.bytes();
  for (size_t off = 16; off + 16 <= b.size();) {
    uint32_t type, size;
    uint64_t flags;
    memcpy(&type, b.data() + off, 4);
    memcpy(&size, b.data() + off + 4, 4);
    memcpy(&flags, b.data() + off + 8, 8);
    if (type == 0x11 && (flags >> 32) == et) {
      EXPECT_EQ(size, n * esz);
      // Only the count changes. The item's size stays true, so the walk can fail on nothing but
      // the count check.
      flags = (static_cast<uint64_t>(et) << 32) | count;
      memcpy(b.data() + off + 8, &flags, 8);
      break;
    }
    off += 16 + size;
  }
  return b;
}

TEST(Kcdata, ArrayCountOneElementPastItsItemIsRefused) {
  struct Row {
    const char* name;
    uint32_t type;
    size_t esz;
    uint32_t n;
  } rows[] = {
      {"load infos", 0x30, 20, 4},
      {"64-bit load infos", 0x31, 24, 2},
      {"donating pids", 0x907, 4, 4},
      {"kernel frames", 0x90A, 8, 2},
      {"64-bit kernel frames", 0x90B, 16, 1},
      {"user frames", 0x90C, 8, 2},
      {"64-bit user frames", 0x90D, 16, 1},
  };
  // For the load infos, 4 * 20 = 80 bytes fill the item exactly, while a count of 5 asks for 100.
  const char* note = "array count times element size exceeds the item";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto notes_of = [&](uint32_t count) {
      std::string all;
      // The range binds to a member of the returned Decoded, which keeps that temporary alive for
      // the whole loop. The buffer is gone by then, but the notes are strings of their own.
      for (auto& n : decode(buffer_with_array(r.type, r.n, r.esz, count)).notes) all += n + "|";
      return all;
    };
    // The count the item holds is read; one more is refused.
    EXPECT_EQ(notes_of(r.n).find("kcdata walk stopped"), std::string::npos) << notes_of(r.n);
    EXPECT_NE(notes_of(r.n + 1).find(note), std::string::npos)
        << "an array whose count claims one element more than its item holds was accepted: "
        << notes_of(r.n + 1);
  }
}

TEST(Kcdata, LiveStackshotOfAChildShowsItsThreads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    prctl(PR_SET_NAME, "kcchild");
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void*) -> void* {
          prctl(PR_SET_NAME, "kcworker");
          pause();
          return nullptr;
        },
        nullptr);
    // A new thread starts with its creator's name, so the worker gets time to rename itself before
    // the parent is told to capture.
    usleep(100000);
    (void)!write(fds[1], "x", 1);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // a read that blocks forever.
  close(fds[1]);
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  std::vector<uint8_t> buf;
  // The capture has to come before the kill, since it needs the child's threads still alive, both
  // waiting in pause().
  ASSERT_EQ(orv_stackshot_capture(0, child, &buf), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  Decoded d = decode(buf, Value(), {child});
  // The streamed expression is evaluated only when the check fails, so notes[0] is not touched on
  // an empty list.
  EXPECT_TRUE(d.notes.empty()) << d.notes[0];
  EXPECT_NE(d.json.find("\"procname\":\"kcchild\""), std::string::npos) << d.json;
  EXPECT_NE(d.json.find("\"name\":\"kcworker\""), std::string::npos);
  EXPECT_NE(d.json.find("\"userFrames\":[["), std::string::npos);
}

}  // namespace
}  // namespace orv::crash
