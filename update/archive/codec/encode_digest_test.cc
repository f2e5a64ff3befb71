// Encoder output stays byte for byte what it was: every encoder of ours whose output is fixed
// by its algorithm (LZ4 raw and framed, LZFSE in its three forms, LZVN) encodes a generated
// corpus, one-shot and through the stream interface, and each encoding's digest is compared
// with the one stored in encode_digests.inc. The corpus is generated from fixed seeds only, so
// it is the same on every machine. A mismatch prints the new table, for a deliberate change.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/stream_test_util.h"
#include "update/archive/codec/test_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Digest {
  const char* name;
  uint64_t fnv;
  uint32_t size;
};

const Digest kStored[] = {
#include "update/archive/codec/encode_digests.inc"
};

uint64_t fnv1a(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct Input {
  std::string name;
  Bytes data;
};

std::vector<Input> inputs() {
  using namespace orv_codec_test;
  std::vector<Input> v;
  const size_t sizes[] = {0, 1, 13, 200, 4096, 65535, 65536, 70001, 300000, 1u << 20};
  for (size_t n : sizes) {
    v.push_back({"text" + std::to_string(n), make_text(n, 7)});
    v.push_back({"mixed" + std::to_string(n), make_mixed(n, 11)});
    v.push_back({"random" + std::to_string(n), make_random(n, 5)});
  }
  v.push_back({"zeros100000", Bytes(100000, 0)});
  return v;
}

struct Coder {
  const char* name;
  int32_t id;
};
const Coder kCoders[] = {{"lz4", CODEC_ID_LZ4},
                         {"lz4raw", CODEC_ID_LZ4_RAW},
                         {"lzfse", CODEC_ID_LZFSE},
                         {"lzfse3", CODEC_ID_LZFSE_HASH3},
                         {"lzfsesmall", CODEC_ID_LZFSE_SMALL},
                         {"lzvn", CODEC_ID_LZVN}};

Bytes encode_buffer(const Bytes& src, int32_t id) {
  Bytes out(src.size() + src.size() / 8 + 4096);
  Bytes scratch(compression_encode_scratch_buffer_size(static_cast<compression_codec_id>(id)));
  const uint32_t n =
      compression_encode_buffer(out.data(), out.size(), src.data(), src.size(), scratch.data(),
                                static_cast<compression_codec_id>(id));
  out.resize(n);
  return out;
}

TEST(EncodeDigest, EveryEncodingMatchesItsStoredDigest) {
  std::vector<Digest> now;
  std::vector<std::string> names;
  for (const Coder& c : kCoders) {
    for (const Input& in : inputs()) {
      Bytes one = encode_buffer(in.data, c.id);
      names.push_back(std::string(c.name) + "/buffer/" + in.name);
      now.push_back({nullptr, fnv1a(one), static_cast<uint32_t>(one.size())});
      // The stream coder, fed in pieces of up to 10000 bytes with output in pieces of up to
      // 7000, where the codec has a stream form (the LZVN stream takes at least 4 bytes).
      if (in.data.size() < 4) continue;
      auto run = orv_codec_test::run_stream(stream_op_encode, c.id, in.data, 3, 10000, 7000);
      if (run.result == -2) continue;
      ASSERT_EQ(run.result, 1) << names.back();
      names.push_back(std::string(c.name) + "/stream/" + in.name);
      now.push_back({nullptr, fnv1a(run.out), static_cast<uint32_t>(run.out.size())});
    }
  }
  bool same = now.size() == sizeof kStored / sizeof kStored[0];
  for (size_t i = 0; same && i < now.size(); ++i)
    same = names[i] == kStored[i].name && now[i].fnv == kStored[i].fnv &&
           now[i].size == kStored[i].size;
  if (!same) {
    std::string table;
    char line[160];
    for (size_t i = 0; i < now.size(); ++i) {
      snprintf(line, sizeof line, "    {\"%s\", 0x%016llxull, %u},\n", names[i].c_str(),
               static_cast<unsigned long long>(now[i].fnv), now[i].size);
      table += line;
    }
    ADD_FAILURE() << "encodings differ from the stored digests; the table of now:\n" << table;
  }
}

}  // namespace
