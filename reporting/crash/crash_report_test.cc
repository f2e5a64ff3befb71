#include "reporting/crash/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/exception/kcdata_writer.h"
#include "platform/exception/stackshot.h"
#include "platform/report/json.h"
#include "reporting/crash/exception_server.h"
#include "reporting/crash/gpu_event.h"
#include "reporting/crash/purgel_report.h"

namespace orv::crash {
namespace {

using report::Dict;

yk::Ref<YkMutableDictionaryRef> msg(int64_t id, int ncodes, int state_words) {
  auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  auto setn = [&](const char* k, int64_t v) {
    auto n = yk::adopt(YkNumberCreateInt64(v));
    YkDictionarySetValue(d, yk::str(k).get(), n.get());
  };
  setn("id", id);
  setn("exception", 1);
  setn("pid", 1);
  auto codes = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  for (int i = 0; i < ncodes; ++i) {
    auto n = yk::adopt(YkNumberCreateInt64(i));
    YkArrayAppendValue(codes, n.get());
  }
  YkDictionarySetValue(d, yk::str("codes").get(), codes.get());
  std::vector<uint8_t> st(static_cast<size_t>(state_words) * 4);
  auto data = yk::adopt(YkDataCreate(nullptr, st.data(), static_cast<YkIndex>(st.size())));
  YkDictionarySetValue(d, yk::str("state").get(), data.get());
  return d;
}

TEST(ExceptionMessages, LayoutIsCheckedBeforeAnything) {
  struct Case {
    int64_t id;
    int codes, words, expect;
  } cases[] = {{2407, 3, 10, -304},
               {2407, 2, 145, -304},
               {9999, 2, 10, -303},
               {2405, 2, 10, 5},
               {2406, 1, 0, 5}};
  for (const auto& c : cases) {
    void* r = nullptr;
    bool gpu = false;
    EXPECT_EQ(exception_message_demux(msg(c.id, c.codes, c.words).get(), &r, &gpu), c.expect)
        << c.id;
    EXPECT_EQ(r, nullptr);
  }
}

class Probe : public CrashReport {
 public:
  Probe(int type, int flavor, std::vector<uint32_t> state)
      : CrashReport(CrashTask{}, type, -1, flavor, state.data(),
                    static_cast<uint32_t>(state.size())) {}
  std::string text() {
    std::string s;
    streamContentAtLevel(1, [&](const std::string& b) {
      s += b;
      return 0;
    });
    return s;
  }
};

// Microstackshot buffers as the kernel answers them.
struct Microstackshots {
  std::vector<uint8_t> b;
  void put(size_t at, const void* v, size_t n) { memcpy(b.data() + at, v, n); }
  void sample(uint64_t secs) {
    size_t at = b.size();
    b.resize(at + 27);
    uint32_t m = 0x31C54011;
    put(at, &m, 4);
    put(at + 8, &secs, 8);
  }
  void task(int32_t pid, uint32_t loads = 0, bool wide = false) {
    size_t at = b.size();
    b.resize(at + 293 + loads * (wide ? 24 : 20));
    uint32_t m = 0xDECAFBAD, w = wide ? 1 : 0;
    put(at, &m, 4);
    put(at + 4, &pid, 4);
    put(at + 56, &loads, 4);
    put(at + 80, &w, 4);
  }
  // flags bit 0: 8-byte user frames, bit 1: 8-byte kernel frames, bit 2: 8 more bytes.
  void thread(uint64_t tid, const std::vector<uint64_t>& kern, const std::vector<uint64_t>& user,
              uint64_t cont = 0, uint8_t flags = 3) {
    size_t at = b.size();
    size_t fixed = 316 + ((flags & 4) ? 8 : 0);
    size_t ks = (flags & 2) ? 8 : 4, us = (flags & 1) ? 8 : 4;
    b.resize(at + fixed + kern.size() * ks + user.size() * us);
    uint32_t m = 0xFEEDFACE, nk = static_cast<uint32_t>(kern.size()),
             nu = static_cast<uint32_t>(user.size());
    put(at, &m, 4);
    put(at + 4, &nk, 4);
    put(at + 8, &nu, 4);
    put(at + 20, &cont, 8);
    put(at + 28, &tid, 8);
    b[at + 68] = flags;
    size_t o = at + fixed;
    for (uint64_t k : kern) put(o, &k, ks), o += ks;
    for (uint64_t u : user) put(o, &u, us), o += us;
  }
};

TEST(LastException, AddressesLessFourWithBitZeroCleared) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"(0x1005 0x2009)", "(0x1000 0x2004)"},
               {"(0X1005 junk 0x2009) 0x3000)", "(0x1000  0x2004)"},
               {"(0x7ffff6a4524a )", "(0x7ffff6a45246 )"},
               {"0x1005 0x2009)", ""},
               {"(0x1005 0x2009", ""},
               {"()", "()"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(decode_last_exception_backtrace(c.in), c.out) << c.in;
}

TEST(Microstackshots, TreeOfTheProcessOrderedByCount) {
  Microstackshots m;
  m.sample(1000);
  m.task(77, 1, false);
  m.thread(1, {0xffff0010, 0xffff0020}, {0xa0, 0xa1, 0xa2, 0xf1, 0xf2});
  m.sample(5000);
  m.task(78, 2, true);  // another process: neither its samples nor its time count
  m.thread(9, {0xffff0099}, {0x99, 0xf1, 0xf2});
  m.sample(2000);
  m.task(77);
  m.thread(1, {0xffff0010, 0xffff0020}, {0xa0, 0xa1, 0xa2, 0xf1, 0xf2});
  for (int i = 0; i < 3; ++i)
    m.thread(2 + static_cast<uint64_t>(i), {}, {0xb0, 0xf1, 0xf2}, 0xffff0030, i == 1 ? 4 : 0);
  m.thread(6, {}, {0xf1, 0xf2});  // two user frames, no kernel frame: a sample, no path
  Probe p(11, 5, {});
  p.setProcId(77);
  std::string title;
  std::vector<std::string> lines;
  ASSERT_TRUE(p.microstackshotSection(m.b.data(), m.b.size(), &title, &lines));
  EXPECT_EQ(title, "Microstackshots: 6 (from " +
                       report::WqDateString(1000 - report::kAbsoluteTimeEpoch, 2) + " to " +
                       report::WqDateString(2000 - report::kAbsoluteTimeEpoch, 2) + ")");
  std::vector<std::string> want = {"  3 ??? [0xb0]",
                                   "   *3 ??? [0xffff0030]",
                                   "  2 ??? [0xa2]",
                                   "    2 ??? [0xa1]",
                                   "      2 ??? [0xa0]",
                                   "       *2 ??? [0xffff0020]",
                                   "         *2 ??? [0xffff0010]"};
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(p.notes().empty());
}

TEST(Microstackshots, AddFrameKeepsListOrderAndMark) {
  StackTreeNode root = {};
  StackTreeNode* a = add_frame_to_stack_tree(&root, 0x10, false);
  StackTreeNode* k = add_frame_to_stack_tree(&root, 0x10, true);  // same address, kernel
  EXPECT_NE(a, k);
  EXPECT_EQ(add_frame_to_stack_tree(&root, 0x10, true), k);
  StackTreeNode* b = add_frame_to_stack_tree(&root, 0x20, false);
  EXPECT_EQ(root.child, a);
  EXPECT_EQ(a->next, k);
  EXPECT_EQ(k->next, b);
  EXPECT_EQ(a->count, 1u);
  EXPECT_EQ(k->count, kStackTreeKernel | 2u);
  free_stack_tree(&root);
  EXPECT_EQ(root.child, nullptr);
}

TEST(Microstackshots, DamagedBuffersGiveTheirNoteAndNoSection) {
  auto good = [] {
    Microstackshots m;
    m.sample(1000);
    m.task(77);
    m.thread(1, {0xffff0010}, {0xa0, 0xf1, 0xf2});
    return m;
  };
  struct Case {
    const char* what;
    std::function<void(Microstackshots&)> damage;
    const char* note;
  } cases[] = {
      {"bad magic",
       [](Microstackshots& m) {
         uint32_t x = 0x12345678;
         m.b.resize(m.b.size() + 64);
         memcpy(m.b.data() + m.b.size() - 64, &x, 4);
       },
       "Microstackshot error: Bad magic 0x12345678"},
      {"thread id 0",
       [](Microstackshots& m) {
         m.thread(0, {}, {1, 2, 3});
       },
       "Microstackshot error: Bad threadID"},
      {"cut record",
       [](Microstackshots& m) {
         m.sample(3000);
         m.b.resize(m.b.size() - 5);
       },
       "Microstackshot error: data inconsistent"},
      {"two bytes left", [](Microstackshots& m) { m.b.resize(m.b.size() + 2); },
       "Microstackshot error: data inconsistent"},
      {"frames past the end",
       [](Microstackshots& m) {
         m.thread(4, {}, {1, 2, 3, 4});
         uint32_t many = 0xFFFFFFFF;
         memcpy(m.b.data() + m.b.size() - 316 - 32 + 8, &many, 4);
       },
       "Microstackshot error: data inconsistent"},
      {"load table past the end",
       [](Microstackshots& m) {
         m.task(77);
         uint32_t many = 0x7FFFFFFF;
         memcpy(m.b.data() + m.b.size() - 293 + 56, &many, 4);
       },
       "Microstackshot error: data inconsistent"},
  };
  for (const auto& c : cases) {
    Microstackshots m = good();
    c.damage(m);
    Probe p(11, 5, {});
    p.setProcId(77);
    std::string title;
    std::vector<std::string> lines;
    EXPECT_FALSE(p.microstackshotSection(m.b.data(), m.b.size(), &title, &lines)) << c.what;
    ASSERT_EQ(p.notes().size(), 1u) << c.what;
    EXPECT_EQ(p.notes()[0], c.note) << c.what;
  }
  Microstackshots m = good();
  Probe p(11, 5, {});
  p.setProcId(77);
  std::string title;
  std::vector<std::string> lines;
  EXPECT_TRUE(p.microstackshotSection(m.b.data(), m.b.size(), &title, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"  1 ??? [0xa0]", "   *1 ??? [0xffff0010]"}));
}

TEST(CrashText, ArmStateUnknownFlavorAndCodes) {
  std::vector<uint32_t> arm(17);
  for (uint32_t i = 0; i < 17; ++i) arm[i] = 0x1000 + i;
  Probe a(1, 1, arm);
  a.setExceptionCodes({1, 0x10});
  std::string t = a.text();
  EXPECT_NE(t.find("Unknown thread crashed with ARM Thread State (32-bit):\n    r0: 0x00001000    "
                   "r1: 0x00001001"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("    ip: 0x0000100c    sp: 0x0000100d      lr: 0x0000100e      pc: 0x0000100f\n "
                   " cpsr: 0x00001010"),
            std::string::npos);
  EXPECT_NE(
      t.find(
          "Exception Type:  EXC_BAD_ACCESS\nException Subtype: KERN_INVALID_ADDRESS at 0x00000010"),
      std::string::npos);
  EXPECT_NE(t.find("Triggered by Thread:  Unknown"), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 5), "EOF\n\n");
  Probe h(3, 4, std::vector<uint32_t>(54));
  h.setExceptionCodes({0x100, 0});
  EXPECT_EQ(h.exceptionCodesDescriptionWithPrefix(true),
            "Exception Codes: 0x0000000000000100, 0x0000000000000000");
  EXPECT_EQ(h.threadStateDescription(),
            "Unknown thread crashed with unknown flavor: 4, state_count: 54");
  Probe b(1, 5, {});
  b.setExceptionCodes({0x100, 0});
  EXPECT_EQ(b.exceptionCodesDescriptionWithPrefix(true),
            "Exception Subtype: unknown at 0x00000000");
  EXPECT_EQ(b.threadStateDescription(), "No thread state (register information) available");
  Probe s(32, 5, {});
  EXPECT_EQ(s.exceptionTypeDescription(), "00000020");
  s.setSignal(15);
  EXPECT_EQ(s.signalName(), "SIGTRM");
}

TEST(CrashCorpse, CodesUnpackAndBadBufferIsNoted) {
  kcdata::Writer w(4096);
  w.item(0xDEADF157, 0, nullptr, 0);
  int64_t codes[2] = {0x0a600001, 0};
  w.item(0x80E, 0, codes, 16);
  std::string name(70, 'n');
  w.string(0x80F, "/x/" + name);
  w.item(0xF19158ED, 0, nullptr, 0);
  Probe c(13, 5, {});
  c.autopsyCorpse(w.bytes().data(), w.bytes().size());
  EXPECT_EQ(c.exceptionType(), 6);
  EXPECT_EQ(c.signalName(), "SIGBUS");
  EXPECT_EQ(c.procName(), std::string(64, 'n'));
  Probe bad(13, 5, {});
  uint8_t junk[32] = {1, 2, 3};
  bad.autopsyCorpse(junk, sizeof junk);
  EXPECT_NE(bad.text().find("invalid corpse info provided for EXC_CORPSE_NOTIFY"),
            std::string::npos);
  EXPECT_EQ(bad.procName(), "Unknown");
}

TEST(CrashCorpse, ExitReasonsAndTerminator) {
  // LODK with a payload: {version, flags, library, referencing image, symbol} offsets.
  std::vector<uint8_t> payload(24, 0);
  uint32_t flags = 1, lib = 20;
  memcpy(payload.data() + 4, &flags, 4);
  memcpy(payload.data() + 8, &lib, 4);
  const char libname[] = "/usr/lib/libx.dylib";
  payload.resize(20);
  payload.insert(payload.end(), libname, libname + sizeof libname);
  uint8_t snap[20] = {};
  uint32_t ns = 6;
  uint64_t code = 1;
  memcpy(snap, &ns, 4);
  memcpy(snap + 4, &code, 8);
  kcdata::Writer nested(1024);
  nested.item(0x53A20900, 0, nullptr, 0);
  nested.item(0x1001, 0, snap, sizeof snap);
  nested.item(0x1003, 0, payload.data(), payload.size());
  nested.u32(0x36, 1);
  nested.string(0x37, "launcher");
  nested.item(0xF19158ED, 0, nullptr, 0);
  kcdata::Writer w(4096);
  w.item(0xDEADF157, 0, nullptr, 0);
  w.item(0x38, 0, nested.bytes().data(), nested.bytes().size());
  w.item(0xF19158ED, 0, nullptr, 0);
  Probe c(13, 5, {});
  c.autopsyCorpse(w.bytes().data(), w.bytes().size());
  std::string t = c.text();
  EXPECT_NE(t.find("Termination Reason: LODK, Library missing | (terminated at launch; ignore "
                   "backtrace) | Library: /usr/lib/libx.dylib"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Terminating Process: launcher [1]"), std::string::npos);
  EXPECT_NE(t.find("Exception Note:  EXC_CORPSE_NOTIFY"), std::string::npos);
}

TEST(GpuEvents, RecordsAreRefusedAsTheLayoutSays) {
  std::vector<uint8_t> raw(176, 0);
  Dict d;
  EXPECT_FALSE(decode_gpu_event_message(raw.data(), 175));
  EXPECT_TRUE(decode_gpu_hang_record(raw.data(), raw.size(), &d));
  EXPECT_EQ(d.get("core_count")->as_int(), 0);
  EXPECT_FALSE(d.has("master_event_status"));
  uint32_t cores = 3;  // would reach past the body
  memcpy(raw.data() + 120, &cores, 4);
  EXPECT_FALSE(decode_gpu_hang_record(raw.data(), raw.size(), &d));
  std::vector<uint8_t> r(416 + 16, 0);
  uint32_t v = 100, slots = 1, count = 1;
  memcpy(r.data(), &v, 4);
  memcpy(r.data() + 392, &slots, 4);
  memcpy(r.data() + 396, &count, 4);
  uint32_t low = 0x12345, high = 1;
  memcpy(r.data() + 416, &low, 4);
  memcpy(r.data() + 420, &high, 4);
  EXPECT_FALSE(decode_gpu_event_message(r.data(), 415));
  ASSERT_TRUE(decode_gpu_restart_record(r.data(), r.size(), &d));
  EXPECT_TRUE(d.has("R:00112345"));
  uint32_t hdr[2] = {101, 100};
  EXPECT_FALSE(decode_gpu_event_message(reinterpret_cast<uint8_t*>(hdr), 8));
  uint32_t unknown = 150;
  EXPECT_FALSE(decode_gpu_event_message(reinterpret_cast<uint8_t*>(&unknown), 4));
}

std::vector<uint8_t> snapshot(std::vector<std::vector<uint64_t>> entries) {
  // entries: {rpages, maxpages, cause, state}
  std::vector<uint8_t> b(96 + 240 * entries.size(), 0);
  uint64_t n = entries.size();
  memcpy(b.data() + 88, &n, 8);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = b.data() + 96 + 240 * i;
    char name[24];
    snprintf(name, sizeof name, "p%zu", i);
    memcpy(e + 4, name, strlen(name));
    memcpy(e + 88, &entries[i][0], 8);
    memcpy(e + 96, &entries[i][1], 8);
    memcpy(e + 80, &entries[i][2], 8);
    uint32_t st = static_cast<uint32_t>(entries[i][3]);
    memcpy(e + 44, &st, 4);
  }
  return b;
}

TEST(Purgel, SnapshotWalk) {
  PurgelReport empty(nullptr);
  empty.useSnapshot(snapshot({}));
  EXPECT_EQ(empty.largestProcess(), "none");
  EXPECT_FALSE(empty.isActionable());
  EXPECT_EQ(empty.notes().back(), "No processes were jettisoned (either killed or suspended)");
  PurgelReport r(nullptr);
  r.useSnapshot(snapshot({{100, 160, 12, 0}, {100, 100, 0, 0}}));
  EXPECT_EQ(r.largestProcess(), "p0");
  EXPECT_FALSE(r.isSuspendedOnlyPurgel());
  std::string body;
  r.generateLogAtLevel(1, [&](const Dict& d) { body += report::to_json(report::Value(d)); });
  EXPECT_NE(body.find("\"reason\":\"(unknown-kill)\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"pageSpike\":60"), std::string::npos);
  PurgelReport shortsnap(nullptr);
  shortsnap.useSnapshot(std::vector<uint8_t>(50, 0));
  EXPECT_FALSE(shortsnap.hasSnapshot());
  std::vector<uint8_t> liar = snapshot({{1, 1, 1, 0}});
  uint64_t many = 1000;
  memcpy(liar.data() + 88, &many, 8);
  PurgelReport l(nullptr);
  l.useSnapshot(liar);
  EXPECT_EQ(l.notes()[0], "Got fewer purgel entries from the kernel; received 1, expected 1000");
}

TEST(Purgel, DiagnosticSuspendedProcessIsKilledOnlyThroughItsDescriptor) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  std::vector<uint8_t> b = snapshot({{1, 1, 8, 1}});
  memcpy(b.data() + 96, &child, 4);
  {
    PurgelReport without(nullptr);
    without.useSnapshot(b);
    EXPECT_NE(without.notes()[0].find("kill9: -1"), std::string::npos) << without.notes()[0];
  }
  usleep(20000);
  int st = 0;
  EXPECT_EQ(waitpid(child, &st, WNOHANG), 0);  // still alive
  int fd = orv_pidfd_open(child);
  ASSERT_GE(fd, 0);
  PurgelReport with(nullptr);
  with.useSnapshot(b, {{child, fd}});
  EXPECT_NE(with.notes()[0].find("kill9: 0"), std::string::npos) << with.notes()[0];
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

}  // namespace
}  // namespace orv::crash
