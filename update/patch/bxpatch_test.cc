/*
 * Builds patches in memory from known records, applies them, and checks the output bytes, the
 * result code and, for the calls that work on paths, what is left on disk. Two builders,
 * bsdiff_family and bx50, turn plain records and raw streams into the two patch layouts, so a test
 * can spoil one part and keep the rest well formed. Tests of the memory appliers gather the output
 * through a callback and compare it with bytes worked out separately. Tests of the file appliers
 * share a fixture with its own root: library calls take the path inside that root, while direct
 * system calls need it passed through host() first.
 */
#include "update/patch/bxpatch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/base/testing/temp_root.h"
#include "update/archive/stream/pc_digest.h"
#include "update/patch/lzma_file_stream.h"
#include "update/patch/patch_test_util.h"

namespace {

using namespace orv_patch::testing;

// One control record: add bytes of the diff stream are summed with input bytes, copy bytes are
// taken from the extra stream as they are, then the input position moves by seek, which may be
// negative. The add itself also advances the input position, so seek counts from the end of the
// bytes just read.
struct Triple {
  int64_t add, copy, seek;
};

// Lays out the magic, the compressed control length, the compressed diff length and the output
// size as a 32-byte header, then the control, diff and extra streams. The extra stream's length is
// not stored. out_size is written as given, even when it disagrees with the records, which lets a
// test promise more output than the records produce.
Bytes bsdiff_family(const char* magic, const std::vector<Triple>& t, const Bytes& diff,
                    const Bytes& extra, int64_t out_size, const Bytes* input = nullptr) {
  Bytes ctrl;
  for (const Triple& x : t) {
    put_sm(&ctrl, x.add);
    put_sm(&ctrl, x.copy);
    put_sm(&ctrl, x.seek);
  }
  // The magic alone selects the codec: bzip2 for BSDIFF40, xz for the two BXDIFF formats.
  const bool bzip = strcmp(magic, "BSDIFF40") == 0;
  const Bytes c = bzip ? bz(ctrl) : xz(ctrl), d = bzip ? bz(diff) : xz(diff),
              e = bzip ? bz(extra) : xz(extra);
  Bytes p(magic, magic + 8);
  put_sm(&p, int64_t(c.size()));
  put_sm(&p, int64_t(d.size()));
  put_sm(&p, out_size);
  // The digest sits between the fixed header and the streams, so with an input given the control
  // stream starts at 52 instead of 32. Callers pass it for BXDIFF41 alone.
  if (input) {
    uint8_t dg[20];
    getBufferSHA1Digest(input->data(), input->size(), dg);
    p.insert(p.end(), dg, dg + 20);
  }
  append(&p, c);
  append(&p, d);
  append(&p, e);
  return p;
}

// A "BXDIFF50" patch; variants: (input, diff bytes, position change per record).
struct Variant {
  // The diff bytes are kept uncompressed, and deltas needs one entry per record, empty records
  // included, because bx50 indexes it by record number.
  Bytes input, diff;
  std::vector<int64_t> deltas;
};
// The header is 60 bytes (magic 8, variant count 4, flags 4, output size 8, control length 8,
// archive length 8, output digest 20), followed by 28 bytes per variant (diff length 8, input
// digest 20). Then come the control stream, one diff stream per variant in the same order, and the
// archive stream. Bit 0 of flags must be set for BXPatch5InPlace to accept the patch.
Bytes bx50(const Bytes& out, const std::vector<Variant>& v,
           const std::vector<std::pair<int64_t, int64_t>>& recs, const Bytes& archive,
           uint32_t flags = 1, const Bytes& trailing = {}) {
  Bytes ctrl;
  for (size_t i = 0; i < recs.size(); i++) {
    put_sm(&ctrl, recs[i].first);
    put_sm(&ctrl, recs[i].second);
    // The variants share the two lengths of a record and differ only in the position change, so a
    // record takes (variants + 2) * 8 bytes: 32 with two variants.
    for (const Variant& x : v) put_sm(&ctrl, x.deltas[i]);
  }
  const Bytes c = xz(ctrl), a = xz(archive);
  Bytes p{'B', 'X', 'D', 'I', 'F', 'F', '5', '0'};
  put_le(&p, v.size(), 4);
  put_le(&p, flags, 4);
  put_le(&p, out.size(), 8);
  put_le(&p, c.size(), 8);
  put_le(&p, a.size(), 8);
  uint8_t dg[20];
  getBufferSHA1Digest(out.data(), out.size(), dg);
  p.insert(p.end(), dg, dg + 20);
  // The compressed diffs are held back because their lengths belong in the variant entries, while
  // their bytes may only follow the control stream.
  std::vector<Bytes> ds;
  for (const Variant& x : v) {
    ds.push_back(xz(x.diff));
    put_le(&p, ds.back().size(), 8);
    getBufferSHA1Digest(x.input.data(), x.input.size(), dg);
    p.insert(p.end(), dg, dg + 20);
  }
  append(&p, c);
  for (const Bytes& d : ds) append(&p, d);
  append(&p, a);
  append(&p, trailing);
  return p;
}

// The inverse of the applier's addition, modulo 256: output 5 over input 250 gives 11, and 250 +
// 11 wraps back to 5. Both ranges must lie inside their buffers, as nothing here checks them.
Bytes diff_of(const Bytes& out, const Bytes& in, size_t out_off, size_t in_off, size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(out[out_off + i] - in[in_off + i]);
  return d;
}

TEST(BufferDecoder, ReadsBzip2AndXzAndReportsTheEnd) {
  const Bytes data = pseudo_random(300000, 4);
  for (int codec : {0, 1}) {
    SCOPED_TRACE(codec);
    const Bytes comp = codec == 0 ? bz(data) : xz(data);
    BufferDecoder d;
    ASSERT_EQ(BufferDecoderInit(&d, codec, comp.data(), comp.size()), 0);
    Bytes got;
    uint8_t buf[7000];
    // The bound ends the loop even if the decoder never reports the end; the comparison below then
    // fails instead of the test hanging.
    for (int guard = 0; guard < 100000; guard++) {
      const int64_t n = BufferDecoderRead(&d, buf, sizeof buf);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(BufferDecoderRead(&d, buf, 0), 0);
    BufferDecoderDestroy(&d);
  }
  // Init accepts bytes that are no bzip2 stream; the error only shows at the first read.
  const Bytes junk = pseudo_random(100, 9);
  BufferDecoder d;
  ASSERT_EQ(BufferDecoderInit(&d, 0, junk.data(), junk.size()), 0);
  uint8_t buf[64];
  EXPECT_EQ(BufferDecoderRead(&d, buf, sizeof buf), -1);
  BufferDecoderDestroy(&d);
}

TEST(BXPatch4, AppliesAllThreeFormatsAndChecksTheDigest) {
  const Bytes in = pseudo_random(200000, 1);
  Bytes out(in.begin() + 1000, in.begin() + 150000);
  for (size_t i = 0; i < out.size(); i += 11) out[i] ^= 0x33;
  const Bytes lit = pseudo_random(5000, 2);
  out.insert(out.begin() + 70000, lit.begin(), lit.end());
  // Records: 70000 diff bytes from 1000, 5000 literal bytes, then the rest from 71000.
  Bytes diff = diff_of(out, in, 0, 1000, 70000);
  append(&diff, diff_of(out, in, 75000, 71000, out.size() - 75000));
  // The first record reads nothing and only moves the input to 1000. The second reads up to 71000
  // and inserts the literal, and the third adds the remaining 79000 bytes, ending at 150000. The
  // last seek of -5 has no record after it, so it must not affect the result.
  const std::vector<Triple> t = {
      {1000 - 1000, 0, 1000}, {70000, 5000, 0}, {int64_t(out.size()) - 75000, 0, -5}};
  for (const char* magic : {"BSDIFF40", "BXDIFF40", "BXDIFF41"}) {
    SCOPED_TRACE(magic);
    const Bytes p = bsdiff_family(magic, t, diff, lit, int64_t(out.size()),
                                  strcmp(magic, "BXDIFF41") == 0 ? &in : nullptr);
    Collect c;
    ASSERT_EQ(BXPatch4(in.data(), in.size(), p.data(), p.size(), Collect::proc, &c), 0);
    EXPECT_EQ(c.out, out);
    Collect failing;
    failing.fail_after = 100;
    EXPECT_EQ(BXPatch4(in.data(), in.size(), p.data(), p.size(), Collect::proc, &failing), -1);
  }
  const Bytes p41 = bsdiff_family("BXDIFF41", t, diff, lit, int64_t(out.size()), &in);
  // The records never read below input offset 1000, so a change at byte 5 could not alter the
  // output. Only the input digest of BXDIFF41 can reveal it.
  Bytes other = in;
  other[5] ^= 1;
  Collect c;
  EXPECT_EQ(BXPatch4(other.data(), other.size(), p41.data(), p41.size(), Collect::proc, &c), -1);
  EXPECT_TRUE(c.out.empty()) << "refused before any output byte";
}

// Large streams, which decode ahead of the applier: the same output, a stream damaged past
// what the records use still applies (as when read in step), and damage that is reached
// fails the patch, also while the other streams' decoders wait on a full ring.
TEST(BXPatch4, LargeStreamsDecodedAheadApplyAlike) {
  const Bytes in = pseudo_random(3u << 19, 7);
  uint32_t x = 12345;
  // A fixed linear congruential sequence, so the records are the same on every run. The shift
  // drops the low bits, which repeat with short periods.
  auto next = [&x](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  std::vector<Triple> t;
  size_t adds = 0, copies = 0;
  // Adds and copies run from 1 to 40 and seeks from 0 to 8, so the final record overshoots 1 MiB
  // by at most 79 bytes. A record advances the input by 24.5 bytes on average for 41 bytes of
  // output, so roughly 0.6 MiB of the 1.5 MiB input is used.
  while (adds + copies < (1u << 20)) {
    const Triple r{1 + int64_t(next(40)), 1 + int64_t(next(40)), int64_t(next(9))};
    t.push_back(r);
    adds += size_t(r.add);
    copies += size_t(r.copy);
  }
  const Bytes diff = pseudo_random(adds, 8);
  Bytes extra = pseudo_random(copies, 9);
  // A plain byte-by-byte application of the records gives the expected output without using the
  // applier. The diff bytes can be random because the output is defined by them, not the other way
  // round.
  Bytes want;
  size_t ipos = 0, dpos = 0, epos = 0;
  for (const Triple& r : t) {
    for (int64_t i = 0; i < r.add; i++) want.push_back(uint8_t(diff[dpos++] + in[ipos++]));
    for (int64_t i = 0; i < r.copy; i++) want.push_back(extra[epos++]);
    ipos += size_t(r.seek);
  }
  // Bytes the records never reach, then damage far inside them.
  const Bytes unused = pseudo_random(1u << 20, 10);
  Bytes padded = extra;
  append(&padded, unused);
  for (const char* magic : {"BSDIFF40", "BXDIFF40"}) {
    SCOPED_TRACE(magic);
    const Bytes p = bsdiff_family(magic, t, diff, extra, int64_t(want.size()));
    Collect c;
    ASSERT_EQ(BXPatch4(in.data(), in.size(), p.data(), p.size(), Collect::proc, &c), 0);
    EXPECT_TRUE(c.out == want);

    Bytes late = bsdiff_family(magic, t, diff, padded, int64_t(want.size()));
    // The extra stream is last in the patch, so 2000 bytes before the end falls in the compressed
    // form of the unused padding.
    late[late.size() - 2000] ^= 0x55;
    Collect c2;
    EXPECT_EQ(BXPatch4(in.data(), in.size(), late.data(), late.size(), Collect::proc, &c2), 0);
    EXPECT_TRUE(c2.out == want);

    // Damage in the diff stream (after the 32-byte header and the control stream), then in
    // the control stream: both fail, and the call returns with every decoder stopped.
    const int64_t ctrl_len = int64_t(p[8]) | int64_t(p[9]) << 8 | int64_t(p[10]) << 16;
    // The offsets land 5000 bytes into the compressed diff stream and 3000 into the compressed
    // control stream, well before their ends, so the records cannot be completed and the output
    // must stay shorter than expected.
    for (size_t at : {size_t(32 + ctrl_len + 5000), size_t(32 + 3000)}) {
      Bytes bad = p;
      for (size_t k = 0; k < 64; k++) bad[at + k] ^= 0xA5;
      Collect c3;
      EXPECT_EQ(BXPatch4(in.data(), in.size(), bad.data(), bad.size(), Collect::proc, &c3), -1)
          << at;
      EXPECT_LT(c3.out.size(), want.size()) << at;
    }
  }
}

// An add range is checked against the end of the input before a byte of it is read: the
// input lives in a buffer of exactly its size, so a read past it is also an ASan report.
TEST(BXPatch4, AddRangesStayInsideTheInput) {
  const Bytes in = pseudo_random(5000, 31);
  // seek places the input position with an empty first record, and add is the length then read
  // from there. With 5000 input bytes, 4990 + 10 ends exactly at 5000 and passes, while 4991 + 10
  // needs byte 5001 and fails.
  struct Row {
    const char* what;
    int64_t seek, add;
    int result;
  } rows[] = {
      {"ends at the last input byte", 4990, 10, 0},
      {"one byte past the end", 4991, 10, -1},
      {"starts inside, runs far past", 4000, 3000, -1},
      {"starts at the end", 5000, 1, -1},
      {"starts past the end", 6000, 1, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const char* magic : {"BSDIFF40", "BXDIFF40"}) {
      SCOPED_TRACE(magic);
      // The diff stream holds exactly add bytes of value 1 and the output size is add, so the
      // input range is the only thing that can be refused. On success the output is the end of the
      // input with each byte raised by one.
      const Bytes p =
          bsdiff_family(magic, {{0, 0, r.seek}, {r.add, 0, 0}}, Bytes(size_t(r.add), 1), {}, r.add);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size()]);
      memcpy(exact.get(), in.data(), in.size());
      Collect c;
      EXPECT_EQ(BXPatch4(exact.get(), in.size(), p.data(), p.size(), Collect::proc, &c), r.result);
      if (r.result == 0) {
        Bytes want(in.end() - r.add, in.end());
        for (uint8_t& b : want) b = static_cast<uint8_t>(b + 1);
        EXPECT_EQ(c.out, want);
      } else {
        EXPECT_TRUE(c.out.empty()) << "nothing written from outside the input";
      }
    }
  }
}

TEST(BXPatch5, VariantsNoOpEmptyRecordsAndTrailingBytes) {
  const Bytes a = pseudo_random(20000, 11), b = pseudo_random(20000, 12);
  Bytes out(a.begin() + 5000, a.end());
  const Bytes arch = pseudo_random(3000, 13);
  append(&out, arch);
  // Record 0 only moves the input position (D = A = 0).
  const std::vector<std::pair<int64_t, int64_t>> recs = {{0, 0}, {15000, 3000}};
  // The output begins with bytes 5000 to 20000 of the first input, so this diff is all zeros and
  // its read ends exactly at the end of the input. The second variant starts at 2000 in unrelated
  // data, so picking the wrong diff stream or position field would give wrong bytes.
  const Variant va{a, diff_of(out, a, 0, 5000, 15000), {5000, 0}};
  const Variant vb{b, diff_of(out, b, 0, 2000, 15000), {2000, 0}};
  const Bytes p = bx50(out, {va, vb}, recs, arch, 1, Bytes(10, 0xEE));
  for (const Bytes* input : {&a, &b}) {
    Collect c;
    ASSERT_EQ(BXPatch5(input->data(), input->size(), p.data(), p.size(), Collect::proc, &c, 2), 0);
    EXPECT_EQ(c.out, out) << (input == &a ? "first variant" : "second variant, third field");
  }
  Collect same;
  EXPECT_EQ(BXPatch5(out.data(), out.size(), p.data(), p.size(), Collect::proc, &same, 1), 0);
  EXPECT_EQ(same.out, out) << "an input equal to the output is copied";
  // This input matches neither variant's digest nor the output's. A null input is refused as well,
  // since the patch lists variants and one of them has to match.
  const Bytes c_in = pseudo_random(20000, 99);
  Collect none;
  EXPECT_EQ(BXPatch5(c_in.data(), c_in.size(), p.data(), p.size(), Collect::proc, &none, 0), -1);
  EXPECT_EQ(BXPatch5(nullptr, 0, p.data(), p.size(), Collect::proc, &none, 0), -1);
  // A damaged diff byte that still decodes: the whole output is written, then refused.
  Variant bad = va;
  // The byte is changed before compression, so the stream decodes without error and only the final
  // output digest can fail. By then the callback has received all 18000 bytes, so a caller must
  // treat them as provisional until the call returns 0.
  bad.diff[100] ^= 1;
  const Bytes pb = bx50(out, {bad}, recs, arch);
  Collect damaged;
  EXPECT_EQ(BXPatch5(a.data(), a.size(), pb.data(), pb.size(), Collect::proc, &damaged, 0), -1);
  EXPECT_EQ(damaged.out.size(), out.size());
}

// With zero variants there are no entries and no control or diff streams: the archive stream
// follows the 60-byte header directly and is the whole output, so a null input is enough.
TEST(BXPatch5, FullReplacementNeedsNoInput) {
  const Bytes out = pseudo_random(600000, 5);
  const Bytes payload = xz(out);
  Bytes p{'B', 'X', 'D', 'I', 'F', 'F', '5', '0'};
  put_le(&p, 0, 4);
  put_le(&p, 0, 4);
  put_le(&p, out.size(), 8);
  put_le(&p, 0, 8);
  put_le(&p, payload.size(), 8);
  uint8_t dg[20];
  getBufferSHA1Digest(out.data(), out.size(), dg);
  p.insert(p.end(), dg, dg + 20);
  append(&p, payload);
  Collect c;
  ASSERT_EQ(BXPatch5(nullptr, 0, p.data(), p.size(), Collect::proc, &c, 1), 0);
  EXPECT_EQ(c.out, out);
  // The header still states the full archive length, so the stream now reaches one byte past the
  // end of the patch.
  p.resize(p.size() - 1);
  Collect d;
  EXPECT_EQ(BXPatch5(nullptr, 0, p.data(), p.size(), Collect::proc, &d, 0), -1);
}

class PatchFileTest : public orv::testing::TempRootTest {
 protected:
  PatchFileTest() : TempRootTest("bxpatch") {}
  // The stream is a temporary, so it is flushed and closed before put returns. An existing file is
  // truncated, not recreated, and therefore keeps its mode.
  void put(const std::string& path, const Bytes& b) {
    std::ofstream(host(path), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  Bytes get(const std::string& path) {
    const std::string s = read(path);
    return Bytes(s.begin(), s.end());
  }
};

TEST_F(PatchFileTest, LoadFileContents) {
  // The starting values are deliberately not null and not zero, so the checks after the failed
  // load show that both results are reset. An empty file loads successfully yet also gives a null
  // pointer, so callers must go by the return value. Loaded data is released with free.
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  size_t size = 7;
  EXPECT_EQ(loadFileContents("/missing", &data, &size), -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  put("/empty", {});
  EXPECT_EQ(loadFileContents("/empty", &data, &size), 0);
  EXPECT_EQ(data, nullptr);
  const Bytes b = pseudo_random(70000, 3);
  put("/f", b);
  ASSERT_EQ(loadFileContents("/f", &data, &size), 0);
  EXPECT_EQ(Bytes(data, data + size), b);
  free(data);
}

// A patch that fails leaves the output's previous file (or no file) under its name, and
// no temporary file beside it; a good patch replaces the file with its owner's mode.
TEST_F(PatchFileTest, AFailedPatchLeavesThePreviousFile) {
  const Bytes in = pseudo_random(40000, 41);
  Bytes want(in.begin(), in.begin() + 30000);
  for (size_t i = 0; i < want.size(); i += 7) want[i] ^= 0x5a;
  const Bytes good =
      bsdiff_family("BSDIFF40", {{30000, 0, 0}}, diff_of(want, in, 0, 0, 30000), {}, 30000);
  // The three bad patches fail in different ways: this one has lost the tail of its compressed
  // data, the next promises 30001 bytes from records that make 30000, and the last decodes fully
  // but gives bytes that do not match its output digest.
  Bytes cut = good;
  cut.resize(cut.size() - 20);
  const Bytes too_long =
      bsdiff_family("BSDIFF40", {{30000, 0, 0}}, diff_of(want, in, 0, 0, 30000), {}, 30001);
  const Bytes bad50 = bx50(want, {{in, Bytes(30000), {0}}}, {{30000, 0}}, {}, 0);
  const Bytes old_out = pseudo_random(1234, 42);
  mkdir(host("/d").c_str(), 0755);
  for (const Bytes* p : std::vector<const Bytes*>{&cut, &too_long, &bad50}) {
    put("/d/in", in);
    chmod(host("/d/in").c_str(), 0640);
    put("/d/out", old_out);
    EXPECT_EQ(BXPatchFile("/d/in", "/d/out", p->data(), p->size(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(get("/d/out"), old_out) << "the previous output stays";
    EXPECT_EQ(BXPatchFile("/d/in", "/d/in", p->data(), p->size(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(get("/d/in"), in) << "onto its own path: the input stays";
    unlink(host("/d/out").c_str());
    EXPECT_EQ(BXPatchFile("/d/in", "/d/out", p->data(), p->size(), nullptr, nullptr, 0), -1);
    struct stat st;
    EXPECT_NE(lstat(host("/d/out").c_str(), &st), 0) << "nothing under a new output's name";
    DIR* dir = opendir(host("/d").c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (const dirent* e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries++;
    closedir(dir);
    EXPECT_EQ(entries, 1) << "no temporary file left beside the output";
  }
  ASSERT_EQ(BXPatchFile("/d/in", "/d/in", good.data(), good.size(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(get("/d/in"), want);
  struct stat st;
  ASSERT_EQ(stat(host("/d/in").c_str(), &st), 0);
  // The patched file is a new one renamed over the old, so mode 0640 is there only because
  // BXPatchFile copies it from the input.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The library makes the missing directories of an output (the update's trees need them).
  put("/d/in", in);
  ASSERT_EQ(BXPatchFile("/d/in", "/d/x/y/out", good.data(), good.size(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(get("/d/x/y/out"), want);
}

TEST_F(PatchFileTest, InPlaceMatchesNewFileAndNoOpLeavesTheFile) {
  // The output is written forwards while the input is read backwards, so early writes land on
  // input still needed: the diff record that writes output at 100000 overwrites bytes read only 99
  // records later. This makes the applier keep input pages in memory. The output is also longer
  // than the input, 310000 bytes against 300000, so the file has to grow.
  const Bytes in = pseudo_random(300000, 21);
  Bytes out(in.rbegin(), in.rend());
  out.resize(250000);
  const Bytes arch = pseudo_random(60000, 22);
  append(&out, arch);
  // 250 records of 1000 diff bytes walking the input backwards in 1000-byte steps.
  std::vector<std::pair<int64_t, int64_t>> recs;
  Variant v{in, {}, {}};
  recs.push_back({0, 0});
  v.deltas.push_back(299000);
  for (int i = 0; i < 250; i++) {
    Bytes piece(1000);
    for (int k = 0; k < 1000; k++)
      piece[k] = static_cast<uint8_t>(out[i * 1000 + k] - in[299000 - i * 1000 + k]);
    append(&v.diff, piece);
    recs.push_back({1000, i == 249 ? 60000 : 0});
    // Reading 1000 bytes and moving back 2000 is a net step of -1000: after 299000 to 300000 the
    // next read starts at 298000. The last read starts at 50000 and leaves the position at 49000,
    // still inside the input.
    v.deltas.push_back(-2000);
  }
  const Bytes p = bx50(out, {v}, recs, arch);
  put("/a", in);
  ASSERT_EQ(BXPatch5InPlace("/a", p.data(), p.size(), 0), 0);
  EXPECT_EQ(get("/a"), out);
  // The output already there: nothing is opened for writing.
  struct stat before, after;
  ASSERT_EQ(stat(host("/a").c_str(), &before), 0);
  // The file now matches no variant's input digest, so this succeeds only because the output
  // digest is compared before a variant is looked up.
  EXPECT_EQ(BXPatch5InPlace("/a", p.data(), p.size(), 1), 0);
  ASSERT_EQ(stat(host("/a").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // Records that end one byte short of the output: refused while the file is untouched.
  std::vector<std::pair<int64_t, int64_t>> gap = recs;
  Variant g = v;
  put("/b", in);
  // The records now end at 309999 of 310000, so decoding asks for one more record and finds the
  // control stream exhausted.
  gap.back().second = 59999;
  const Bytes pg = bx50(out, {g}, gap, arch);
  EXPECT_EQ(BXPatch5InPlace("/b", pg.data(), pg.size(), 0), -1);
  EXPECT_EQ(get("/b"), in);
  // Intact streams that do not give the output the patch names (its digest is another
  // output's, or a diff or archive byte differs): refused before the first write, the file
  // still the input, and the right patch then applies to it.
  Bytes other = out;
  other[123456] ^= 1;
  Variant vd = v;
  vd.diff[777] ^= 0x40;
  Bytes arch2 = arch;
  // This is the very last output byte, so the check has to play both streams to their end to
  // notice it.
  arch2[59999] ^= 0x01;
  const struct {
    const char* name;
    Bytes patch;
  } rows[] = {
      {"digest of another output", bx50(other, {v}, recs, arch)},
      {"one diff byte", bx50(out, {vd}, recs, arch)},
      {"one archive byte", bx50(out, {v}, recs, arch2)},
  };
  for (const auto& r : rows) {
    // Rewritten for every row, because the previous one ended by patching the file successfully.
    put("/c", in);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(BXPatch5InPlace("/c", r.patch.data(), r.patch.size(), 0), -1) << r.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid output digest"), std::string::npos) << r.name << ": " << err;
    // The digest message alone does not prove an early refusal, since the check made after writing
    // reports the same words. The unchanged contents do.
    EXPECT_EQ(get("/c"), in) << r.name << ": the file is still the input";
    EXPECT_EQ(BXPatch5InPlace("/c", p.data(), p.size(), 0), 0) << r.name;
    EXPECT_EQ(get("/c"), out) << r.name;
  }
}

TEST_F(PatchFileTest, LzmaFileReader) {
  const Bytes data = pseudo_random(200000, 8);
  Bytes file(1234, 0xAA);
  append(&file, xz(data, LZMA_CHECK_NONE));
  put("/x", file);
  // The offset skips the 1234 filler bytes, so the stream need not start at the beginning of the
  // file.
  LZMA_StreamDecoder* r = LZMA_StreamDecoderOpen("/x", 1234);
  ASSERT_NE(r, nullptr);
  Bytes got(data.size());
  EXPECT_EQ(LZMA_StreamDecoderRead(r, got.data(), 0), 0);
  EXPECT_EQ(LZMA_StreamDecoderRead(r, got.data(), 100000), 100000);
  EXPECT_EQ(LZMA_StreamDecoderRead(r, got.data() + 100000, 100000), 100000);
  EXPECT_EQ(got, data);
  uint8_t one;
  // Unlike BufferDecoderRead, which returns 0 at the end, this reader treats a request it cannot
  // fill as an error.
  EXPECT_EQ(LZMA_StreamDecoderRead(r, &one, 1), -1) << "past the end of the stream";
  LZMA_StreamDecoderClose(r);
  // Truncated: fails, does not wait.
  file.resize(file.size() - 500);
  put("/t", file);
  r = LZMA_StreamDecoderOpen("/t", 1234);
  ASSERT_NE(r, nullptr);
  // A cut of 500 bytes reaches into the compressed data itself, and the read gives -1 instead of a
  // short count.
  EXPECT_EQ(LZMA_StreamDecoderRead(r, got.data(), data.size()), -1);
  LZMA_StreamDecoderClose(r);
  r = LZMA_StreamDecoderOpen("/t", 1 << 30);
  ASSERT_NE(r, nullptr) << "an offset past the end opens";
  EXPECT_EQ(LZMA_StreamDecoderRead(r, &one, 1), -1);
  LZMA_StreamDecoderClose(r);
  EXPECT_EQ(LZMA_StreamDecoderOpen("/none", 0), nullptr);
  LZMA_StreamDecoderClose(nullptr);
}

}  // namespace
