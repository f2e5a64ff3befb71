// suvel-dev: drives the stream and "pbz" libraries from the command line, for end-to-end
// tests and the demo (a fixture program, not part of the device).
//
//   suvel-dev cksum|sha1|sha256 FILE     the checksum as cksum(1), sha1sum(1), sha256sum(1)
//                                        print it ("CRC SIZE FILE" / "HEX  FILE")
//   suvel-dev rmtree DIR                 removes the directory and everything below it
//   suvel-dev pbz -c [-a CODEC] [-b SIZE] [-t N] [-v]   standard input to a "pbz" stream
//   suvel-dev pbz -d [-t N] [-v]         a "pbz" stream back
//   suvel-dev pbzfile MODE FILE [--seek N] [--len M]
//                                        opens FILE with the ParallelCompressionFile mode and
//                                        writes M bytes from offset N (default: all) to
//                                        standard output; in a write mode copies standard
//                                        input into FILE. Prints "blocks decoded: K" on
//                                        standard error after reading.
//   suvel-dev decode-any                 standard input (xz, bzip2, gzip, zlib, "pbz" or
//                                        "pbzx") decoded to standard output
//   suvel-dev patch apply [-v N] [--force-compress] IN OUT PATCH
//                                        applies the patch (chosen by its magic: "BSDIFF40",
//                                        "BXDIFF40", "BXDIFF41", "BXDIFF50", "QJDIFF10")
//   suvel-dev patch apply --in-place [-v N] FILE PATCH
//                                        "BXDIFF50" or "QJDIFF10" applied to FILE itself
//   suvel-dev archive create|list|extract ... | index ...   the archive library
//                                        (archive_cmds.cc)
//   suvel-dev assets identify|size|apply|extract|remove|link ... | package-patch ...
//                                        the ParallelPatch driver and the package patch
//                                        (assets_cmds.cc)
//   suvel-dev mountmap build|ls|stat|cat ...   mount maps and the archive file-system view
//                                        (mountmap_cmds.cc)
//   suvel-dev payload make [options] OLD NEW OUTDIR --key KEY --cert CERT
//                                        a signed update package from two trees, built by
//                                        payload_make.py (installed beside this program in
//                                        ../libexec/suvel-dev/, or in this program's own
//                                        directory in the build tree), which calls back
//                                        into this program for archives, "pbz" and Qit files
// Exit status 0 on success, 1 on failure (after the libraries' messages), 2 on bad usage.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/cli.h"
#include "platform/base/progress.h"
#include "platform/base/sysroot.h"
#include "platform/digest/digest.h"
#include "tests/support/suveldev/archive_cmds.h"
#include "tests/support/suveldev/assets_cmds.h"
#include "tests/support/suveldev/mountmap_cmds.h"
#include "update/archive/pcompress/pcompress_file.h"
#include "update/archive/pcompress/pcompress_filter.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/decoder_stream.h"
#include "update/archive/stream/pbzx_stream.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/stream.h"
#include "update/patch/bxpatch.h"
#include "update/patch/cache_patch.h"
#include "update/plugin/platform/fs_compression.h"

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kMaxPbzxInput = uint64_t(1) << 32;  // "pbzx" is decoded from memory

const char kUsage[] =
    "usage: suvel-dev cksum|sha1|sha256 FILE | rmtree DIR |\n"
    "       pbz -c [-a CODEC] [-b SIZE] [-t N] [-v] | pbz -d [-t N] [-v] |\n"
    "       pbzfile MODE FILE [--seek N] [--len M] | decode-any |\n"
    "       patch apply [-v N] [--force-compress] IN OUT PATCH |\n"
    "       patch apply --in-place [-v N] FILE PATCH |\n"
    "       archive create|list|extract ... | index [-t N] [FILE] |\n"
    "       search [-i] [-c N] [-j N] PATTERN... |\n"
    "       qit gen [--wex] OUT | qit ls FILE | qit check FILE DIR | cpio-sort [-v] FILE |\n"
    "       assets identify|size [--prepare] DIR |\n"
    "       assets apply [-v N] [-j N] [--prepare] [--keep] [--static] [--force-compress]\n"
    "                    [--orig DIR] TARGET ASSETS |\n"
    "       assets extract [-v N] [-t N] [--prepare] [--keep] TARGET ASSETS |\n"
    "       assets remove|link [-v N] [--keep] TARGET ASSETS |\n"
    "       package-patch [-v N] [-t N] IN|- OUT PATCH |\n"
    "       mountmap build [-v N] [-t N] [--cache DIR] LIST OUT |\n"
    "       mountmap ls|stat MAP [PATH] | mountmap cat [--cache-limit N] MAP PATH... |\n"
    "       payload make [--build B] [--pre-build B] OLD NEW OUTDIR --key KEY --cert CERT\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

bool parse_u64(const char* s, uint64_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(s, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

int64_t write_fd(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, b + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<int64_t>(n);
}

int digest_cmd(const std::string& kind, const char* path) {
  int fd = orv_open(path, O_RDONLY);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  std::vector<uint8_t> buf(kChunk);
  CKSUM_CTX ck;
  CKSUM_Init(&ck);
  orv_digest_ctx d;
  const bool is_ck = kind == "cksum";
  if (!is_ck && orv_digest_init(&d, kind == "sha1" ? ORV_DIGEST_SHA1 : ORV_DIGEST_SHA256) != 0) {
    close(fd);
    return 1;
  }
  uint64_t size = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("read");
      close(fd);
      if (!is_ck) orv_digest_free(&d);
      return 1;
    }
    if (n == 0) break;
    size += static_cast<uint64_t>(n);
    if (is_ck)
      CKSUM_Update(&ck, buf.data(), static_cast<size_t>(n));
    else
      orv_digest_update(&d, buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  if (is_ck) {
    uint32_t crc;
    CKSUM_Final(reinterpret_cast<uint8_t*>(&crc), &ck);
    printf("%u %llu %s\n", crc, (unsigned long long)size, path);
    return 0;
  }
  uint8_t out[32];
  const size_t len = orv_digest_length(d.kind);
  if (orv_digest_final(&d, out) != 0) return 1;
  for (size_t i = 0; i < len; ++i) printf("%02x", out[i]);
  printf("  %s\n", path);
  return 0;
}

// Standard input read through a progress line (shown on a terminal only).
struct CountedInput {
  IFileStream* in;
  orv::Progress* progress;
};

int64_t counted_read(void* obj, void* buf, uint64_t count) {
  auto* c = static_cast<CountedInput*>(obj);
  const int64_t n = IFileStreamRead(c->in, buf, count);
  if (n > 0) c->progress->add(static_cast<uint64_t>(n));
  return n;
}

// The size of standard input when it is a regular file (the progress line's total), else 0.
uint64_t input_size() {
  struct stat st {};
  return fstat(0, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

int pbz_cmd(int argc, char** argv) {
  int mode = 0, threads = 0, verbosity = 0;
  PCompressCodec codec = PCOMPRESS_CODEC_LZFSE;
  uint64_t block = 1 << 20;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-c" || a == "-d") {
      mode = a[1];
    } else if (a == "-v") {
      ++verbosity;
    } else if ((a == "-a" || a == "-b" || a == "-t") && i + 1 < argc) {
      const char* v = argv[++i];
      uint64_t n = 0;
      if (a == "-a") {
        codec = PCompressCodecFromKey(v);
        if (codec < 0) {
          fprintf(stderr, "unknown codec: %s\n", v);
          return 2;
        }
      } else if (!parse_u64(v, &n)) {
        return usage();
      } else if (a == "-b") {
        block = n;
      } else {
        threads = n > 4096 ? 4096 : static_cast<int>(n);
      }
    } else {
      return usage();
    }
  }
  if (!mode) return usage();
  if (threads == 0) threads = getDefaultNThreads();
  IFileStream* in = createIFileStreamWithFD(0, 0, UINT64_MAX);
  OFileStream* out = createOFileStreamWithFD(1, UINT64_MAX);
  orv::Progress progress(mode == 'c' ? "compressing" : "decompressing", input_size(),
                         orv::ProgressUnit::kBytes);
  CountedInput counted{in, &progress};
  int rc;
  if (mode == 'c') {
    ParallelCompressionParams p = {verbosity, threads,          codec, block, counted_read,
                                   &counted,  OFileStreamWrite, out};
    rc = ParallelCompressionEncode(&p);
  } else {
    ParallelDecompressionParams p = {verbosity, threads,          counted_read,
                                     &counted,  OFileStreamWrite, out};
    rc = ParallelCompressionDecode(&p);
  }
  progress.finish();
  destroyIFileStream(in);
  destroyOFileStream(out);
  return rc == 0 ? 0 : 1;
}

int pbzfile_cmd(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* mode = argv[0];
  const char* path = argv[1];
  uint64_t seek = 0, len = UINT64_MAX;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seek" && i + 1 < argc) {
      if (!parse_u64(argv[++i], &seek)) return usage();
    } else if (a == "--len" && i + 1 < argc) {
      if (!parse_u64(argv[++i], &len)) return usage();
    } else {
      return usage();
    }
  }
  ParallelCompressionFile* f = ParallelCompressionFileOpen(path, mode);
  if (!f) return 1;
  std::vector<uint8_t> buf(kChunk);
  if (strchr(mode, 'w')) {
    for (;;) {
      const ssize_t n = read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (ParallelCompressionFileWrite(f, buf.data(), static_cast<size_t>(n)) != n) {
        ParallelCompressionFileClose(f);
        return 1;
      }
    }
    return ParallelCompressionFileClose(f) == 0 ? 0 : 1;
  }
  if (seek > INT64_MAX || ParallelCompressionFileSeek(f, static_cast<int64_t>(seek), 0) < 0) {
    fprintf(stderr, "cannot seek to %llu\n", (unsigned long long)seek);
    ParallelCompressionFileClose(f);
    return 1;
  }
  int rc = 0;
  while (len > 0) {
    const size_t want = len < buf.size() ? static_cast<size_t>(len) : buf.size();
    const int64_t n = ParallelCompressionFileRead(f, buf.data(), want);
    if (n < 0) {
      rc = 1;
      break;
    }
    if (n == 0) break;
    if (write_fd(1, buf.data(), static_cast<size_t>(n)) < 0) {
      rc = 1;
      break;
    }
    len -= static_cast<uint64_t>(n);
  }
  fprintf(stderr, "blocks decoded: %llu\n",
          (unsigned long long)ParallelCompressionFileBlocksDecoded(f));
  ParallelCompressionFileClose(f);
  return rc;
}

int pump(IStreamReadProc proc, void* obj) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    const int64_t n = proc(obj, buf.data(), buf.size());
    if (n < 0) return 1;
    if (n == 0) return 0;
    if (write_fd(1, buf.data(), static_cast<size_t>(n)) < 0) return 1;
  }
}

int decode_any_cmd() {
  IFileStream* in = createIFileStreamWithFD(0, 0, UINT64_MAX);
  IMagicStream* m = createIMagicStream(IFileStreamRead, in, 4);
  if (!m) {
    destroyIFileStream(in);
    return 1;
  }
  int rc;
  if (memcmp(getIMagicStreamMagic(m), "pbzx", 4) == 0) {
    // Read whole into memory, bounded.
    std::vector<uint8_t> all;
    std::vector<uint8_t> buf(kChunk);
    rc = 0;
    for (;;) {
      const int64_t n = IMagicStreamRead(m, buf.data(), buf.size());
      if (n < 0) {
        rc = 1;
        break;
      }
      if (n == 0) break;
      if (all.size() + static_cast<uint64_t>(n) > kMaxPbzxInput) {
        fprintf(stderr, "pbzx input above %llu bytes\n", (unsigned long long)kMaxPbzxInput);
        rc = 1;
        break;
      }
      all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    if (rc == 0) {
      ILZMAMemStream* s = createILZMAMemStream(all.data(), all.size());
      rc = s ? pump(ILZMAMemStreamRead, s) : 1;
      destroyILZMAMemStream(s);
    }
  } else {
    ISingleThreadDecoderStream* s = createISingleThreadDecoderStream(IMagicStreamRead, m, kChunk);
    rc = s ? pump(ISingleThreadDecoderStreamRead, s) : 1;
    destroyISingleThreadDecoderStream(s);
  }
  destroyIMagicStream(m);
  destroyIFileStream(in);
  return rc;
}

int patch_cmd(int argc, char** argv) {
  if (argc < 1 || strcmp(argv[0], "apply") != 0) return usage();
  bool in_place = false, force = false;
  int verbosity = 0, i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (strcmp(argv[i], "--in-place") == 0) {
      in_place = true;
    } else if (strcmp(argv[i], "--force-compress") == 0) {
      force = true;
    } else if (strcmp(argv[i], "-v") == 0 && i + 1 < argc) {
      verbosity = atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  const int left = argc - i;
  if (left != (in_place ? 2 : 3)) return usage();
  const char* in = argv[i];
  const char* out = in_place ? argv[i] : argv[i + 1];
  const char* patch_path = argv[argc - 1];
  uint8_t magic[8] = {0};
  {
    int fd = orv_open(patch_path, O_RDONLY);
    if (fd < 0) {
      perror(patch_path);
      return 1;
    }
    const ssize_t n = read(fd, magic, sizeof magic);
    close(fd);
    if (n < 0) return 1;
  }
  if (!in_place) {
    // The output goes into an existing directory: a mistyped path is refused, not created.
    const std::string o(out);
    const size_t slash = o.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : o.substr(0, slash);
    struct stat st;
    if (stat(orv::path(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "suvel-dev: output directory %s does not exist\n", dir.c_str());
      return 1;
    }
  }
  PatchOutputOptions options = {0, force ? 1 : 0};
  if (memcmp(magic, "QJDIFF10", 8) == 0)
    return (in_place ? CachePatchInPlace(in, patch_path, verbosity)
                     : CachePatch(in, out, patch_path, &options, verbosity)) == 0
               ? 0
               : 1;
  uint8_t* patch = nullptr;
  size_t patch_size = 0;
  if (loadFileContents(patch_path, &patch, &patch_size) != 0) return 1;
  int rc;
  if (in_place) {
    rc = memcmp(magic, "BXDIFF50", 8) == 0
             ? BXPatch5InPlace(in, patch, patch_size, verbosity)
             : (fprintf(stderr, "not an in-place patch format\n"), -1);
  } else {
    StreamCompressorQueueRef queue = CreateStreamCompressorQueueWithOptions(nullptr);
    orv::Progress progress("patching", 0, orv::ProgressUnit::kBytes);
    BXPatchFileSetProgress(
        [](void* p, uint64_t done, uint64_t total) {
          auto* shown = static_cast<orv::Progress*>(p);
          shown->set_total(total);
          shown->update(done);
        },
        &progress);
    rc = BXPatchFile(in, out, patch, patch_size, &queue, &options, verbosity);
    BXPatchFileSetProgress(nullptr, nullptr);
    progress.finish();
    FinishStreamCompressorQueue(queue);
  }
  free(patch);
  return rc == 0 ? 0 : 1;
}

// This program's own path, through /proc (argv[0] may be a bare name found on PATH).
std::string self_path() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

// "payload make ...": runs the package builder with python3, naming this program to it.
int payload_cmd(int argc, char** argv) {
  if (argc < 1 || strcmp(argv[0], "make") != 0) return 2;
  const std::string self = self_path();
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  std::string builder;
  for (const std::string& candidate :
       {dir + "../libexec/suvel-dev/payload_make.py", dir + "payload_make.py"}) {
    if (access(candidate.c_str(), R_OK) == 0) {
      builder = candidate;
      break;
    }
  }
  if (self.empty() || builder.empty()) {
    fprintf(stderr, "suvel-dev payload make: payload_make.py not found beside %s\n",
            self.empty() ? "this program" : self.c_str());
    return 1;
  }
  std::vector<std::string> args = {"python3", builder, "--suvel-dev", self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  fflush(stdout);
  execvp("python3", cargs.data());
  fprintf(stderr, "suvel-dev payload make: cannot run python3: %s\n", strerror(errno));
  return 1;
}

}  // namespace

// "suvel-dev VERB --help": the usage lines of that verb, on standard output.
static int verb_help(const std::string& verb) {
  std::string text = kUsage, out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(verb) != std::string::npos) out += line + "\n";
    at = end + 1;
  }
  fputs(out.empty() ? kUsage : out.c_str(), stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (const int s = orv::cli_standard_options(argc, argv, "suvel-dev", kUsage); s >= 0) return s;
  // The package builder answers its own --help.
  if (argc >= 2 && strcmp(argv[1], "payload") == 0) {
    if (argc == 3 && strcmp(argv[2], "--help") == 0) return verb_help("payload");
    if (argc == 2 || strcmp(argv[2], "make") != 0) return usage();
    const int rc = payload_cmd(argc - 2, argv + 2);
    return rc == 2 ? usage() : rc;
  }
  // "--help" anywhere after the verb ("archive create --help") answers for that verb.
  for (int i = 2; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0) return verb_help(argv[1]);
  if (argc < 2) return usage();
  PCompressInstallStreamEngine();
  const std::string verb = argv[1];
  if ((verb == "cksum" || verb == "sha1" || verb == "sha256") && argc == 3)
    return digest_cmd(verb, argv[2]);
  if (verb == "rmtree" && argc == 3) return removeTree(argv[2]) == 0 ? 0 : 1;
  if (verb == "pbz") return pbz_cmd(argc - 2, argv + 2);
  if (verb == "pbzfile") return pbzfile_cmd(argc - 2, argv + 2);
  if (verb == "decode-any" && argc == 2) return decode_any_cmd();
  if (verb == "patch") return patch_cmd(argc - 2, argv + 2);
  if (verb == "assets" && argc >= 3) {
    const int rc = assets_cmd(argc - 2, argv + 2);
    return rc == 2 ? usage() : rc;
  }
  if (verb == "mountmap" && argc >= 3) {
    const int rc = mountmap_cmd(argc - 2, argv + 2);
    return rc == 2 ? usage() : rc;
  }
  if (verb == "package-patch") {
    const int rc = package_patch_cmd(argc - 2, argv + 2);
    return rc == 2 ? usage() : rc;
  }
  if (verb == "index" || verb == "search" || verb == "qit" || verb == "cpio-sort") {
    const int rc = archive_cmd(argc - 1, argv + 1);
    return rc == 2 ? usage() : rc;
  }
  if (verb == "archive" && argc >= 3) {
    const int rc = archive_cmd(argc - 2, argv + 2);
    return rc == 2 ? usage() : rc;
  }
  return usage();
}
