// The web backing store against a real web server on 127.0.0.1 (tests/support/webserve.py,
// Python's http.server with byte ranges), and an image read through it.
#include "platform/diskimage/web_store.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "platform/base/errors.h"
#include "platform/diskimage/disk_image.h"
#include "platform/diskimage/test_bytes.h"
#include "platform/media/test_util.h"

namespace orv::diskimage {
namespace {

using media::testing::MemDisk;
using media::testing::MemMedium;
using testing::ReadAll;
using testing::WriteAll;

// The server as a child process: its port comes on its first line; closing its standard
// input ends it.
class Server {
 public:
  explicit Server(const std::string& root) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string script = std::string(ORVANE_SOURCE_DIR_PATH) + "/tests/support/webserve.py";
      execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f && fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) fclose(f);
  }
  ~Server() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class WebStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/orv-web-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root_ = t;
    std::mt19937 rng(7);
    bytes_.resize(5 * 1024 * 1024 + 1234);
    for (auto& b : bytes_) b = uint8_t(rng());
    WriteAll(root_ + "/blob", bytes_);
    server_ = std::make_unique<Server>(root_);
    ASSERT_GT(server_->port(), 0);
  }
  void TearDown() override {
    server_.reset();
    media::testing::Shell("rm -rf " + root_);
  }
  std::string root_;
  std::vector<uint8_t> bytes_;
  std::unique_ptr<Server> server_;
};

TEST_F(WebStore, ReadsEqualTheFileAndSmallReadsShareOneRequest) {
  WebOptions o;
  o.cache_unit = 1 << 20;
  o.cache_depth = 4;
  o.read_ahead = false;  // requests counted one by one
  std::unique_ptr<WebBackingStore> s;
  std::string error;
  ASSERT_EQ(WebBackingStore::Open(server_->url("/files/blob"), o, &s, &error), ORV_OK) << error;
  EXPECT_EQ(s->length(), bytes_.size());
  EXPECT_EQ(s->requests(), 1u);  // the HEAD
  // A hundred small reads inside the first unit: one range request.
  for (int i = 0; i < 100; i++) {
    uint8_t b[512];
    ASSERT_EQ(s->Read(b, sizeof b, uint64_t(i) * 4000), ORV_OK);
    ASSERT_EQ(memcmp(b, bytes_.data() + i * 4000, sizeof b), 0);
  }
  EXPECT_EQ(s->requests(), 2u);
  // A read across units, and the file's last bytes (a short last unit).
  std::vector<uint8_t> b(3 << 20);
  ASSERT_EQ(s->Read(b.data(), b.size(), 1000), ORV_OK);
  EXPECT_EQ(memcmp(b.data(), bytes_.data() + 1000, b.size()), 0);
  ASSERT_EQ(s->Read(b.data(), 2000, bytes_.size() - 2000), ORV_OK);
  EXPECT_EQ(memcmp(b.data(), bytes_.data() + bytes_.size() - 2000, 2000), 0);
  // Past the end: refused, nothing asked.
  const uint64_t asked = s->requests();
  EXPECT_EQ(s->Read(b.data(), 2, bytes_.size() - 1), ORV_EIO);
  EXPECT_EQ(s->requests(), asked);
  EXPECT_NE(s->first_error().find("past the end"), std::string::npos);
}

TEST_F(WebStore, ReadAheadFetchesEachUnitOnceForAReaderGoingThrough) {
  WebOptions o;
  o.cache_unit = 1 << 20;
  o.cache_depth = 4;  // 8 units kept: the whole file
  std::unique_ptr<WebBackingStore> s;
  ASSERT_EQ(WebBackingStore::Open(server_->url("/files/blob"), o, &s, nullptr), ORV_OK);
  std::vector<uint8_t> b(64 << 10);
  for (uint64_t off = 0; off < bytes_.size(); off += b.size()) {
    const size_t n = size_t(std::min<uint64_t>(b.size(), bytes_.size() - off));
    ASSERT_EQ(s->Read(b.data(), n, off), ORV_OK);
    ASSERT_EQ(memcmp(b.data(), bytes_.data() + off, n), 0) << off;
  }
  const uint64_t units = (bytes_.size() + (1 << 20) - 1) >> 20;
  EXPECT_EQ(s->requests(), 1 + units);  // the HEAD and each unit once
  EXPECT_EQ(s->first_error(), "");
}

TEST_F(WebStore, ThreadsReadingAtOnceAllGetTheFileBytes) {
  WebOptions o;
  o.cache_unit = 256 << 10;
  o.cache_depth = 3;  // fewer units than readers: units are dropped and fetched again
  std::unique_ptr<WebBackingStore> s;
  ASSERT_EQ(WebBackingStore::Open(server_->url("/files/blob"), o, &s, nullptr), ORV_OK);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      std::mt19937_64 rng{uint64_t(t)};
      std::vector<uint8_t> b(300000);
      for (int i = 0; i < 40; i++) {
        uint64_t off = rng() % (bytes_.size() - b.size());
        size_t n = size_t(rng() % b.size()) + 1;
        if (s->Read(b.data(), n, off) != ORV_OK || memcmp(b.data(), bytes_.data() + off, n) != 0)
          bad++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(s->first_error(), "");
}

TEST_F(WebStore, ServerFailuresAreRefusedWithTheirSentence) {
  const uint64_t mib = 1 << 20;
  struct Case {
    std::string path;
    int open_rc;  // the open's answer
    uint64_t read_at;
    int read_rc;
    const char* says;
  } cases[] = {
      {"/files/missing", ORV_ENOENT, 0, 0, "answered 404"},
      {"/nowhere/blob", ORV_ENOENT, 0, 0, "answered 404"},
      {"/drop/" + std::to_string(2 * mib + 10) + "/blob", ORV_OK, 2 * mib, ORV_ECONNRESET,
       "the connection closed after 10 of 1048576 bytes"},
      {"/short/" + std::to_string(3 * mib + 100) + "/blob", ORV_OK, 3 * mib, ORV_EIO,
       "the server answered with bytes 3145728-3145827"},
      {"/norange/blob", ORV_OK, 0, ORV_EIO, "does not serve byte ranges"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    std::unique_ptr<WebBackingStore> s;
    std::string error;
    ASSERT_EQ(WebBackingStore::Open(server_->url(k.path), WebOptions{}, &s, &error), k.open_rc);
    if (k.open_rc != ORV_OK) {
      EXPECT_NE(error.find(k.says), std::string::npos) << error;
      EXPECT_NE(error.find(server_->url(k.path)), std::string::npos) << error;
      continue;
    }
    // What comes before the fault reads as it should.
    std::vector<uint8_t> b(4096);
    if (k.read_at != 0) {
      ASSERT_EQ(s->Read(b.data(), b.size(), 0), ORV_OK);
      EXPECT_EQ(memcmp(b.data(), bytes_.data(), b.size()), 0);
    }
    EXPECT_EQ(s->Read(b.data(), b.size(), k.read_at), k.read_rc);
    EXPECT_NE(s->first_error().find(k.says), std::string::npos) << s->first_error();
  }
  // Nothing listens: refused at once.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/files/blob";
  std::unique_ptr<WebBackingStore> s;
  std::string error;
  EXPECT_EQ(WebBackingStore::Open(closed, WebOptions{}, &s, &error), ORV_ECONNREFUSED);
  EXPECT_NE(error.find(closed), std::string::npos) << error;
  close(sock);
  // A password in the URL is not shown.
  const std::string with_password =
      "http://reader:s3cret@127.0.0.1:" + std::to_string(server_->port()) + "/files/gone";
  EXPECT_EQ(WebBackingStore::Open(with_password, WebOptions{}, &s, &error), ORV_ENOENT);
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_NE(error.find("http://reader:***@127.0.0.1:"), std::string::npos) << error;
  // Another scheme is not spoken.
  EXPECT_EQ(WebBackingStore::Open("ftp://127.0.0.1/x", WebOptions{}, &s, &error), ORV_ENOTSUP);
}

TEST_F(WebStore, AnImageOpensThroughItsURLAsFromItsFile) {
  auto disk = std::make_shared<MemDisk>();
  disk->bytes.resize(4 << 20);
  std::mt19937 rng(3);
  for (size_t i = 0; i < disk->bytes.size(); i += 4) disk->bytes[i] = uint8_t(rng() & 7);
  MakeOptions mo;
  mo.format = "PLIM";
  const std::string path = root_ + "/vol.img";
  ASSERT_EQ(MakeDiskImage(*MemMedium(disk), path, mo), ORV_OK);
  std::shared_ptr<DiskImage> file, web;
  ASSERT_EQ(DiskImage::Open(path, &file), ORV_OK);
  OpenOptions oo;
  std::string error;
  oo.error = &error;
  ASSERT_EQ(DiskImage::Open(server_->url("/files/vol.img"), oo, &web), ORV_OK) << error;
  EXPECT_EQ(web->format(), file->format());
  EXPECT_EQ(web->sector_count(), file->sector_count());
  std::vector<uint8_t> a(disk->bytes.size()), b(disk->bytes.size());
  ASSERT_EQ(file->ReadSectors(0, file->sector_count(), a.data()), ORV_OK);
  ASSERT_EQ(web->ReadSectors(0, web->sector_count(), b.data()), ORV_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, disk->bytes);
  uint32_t e = 0, x = 0;
  EXPECT_EQ(web->ValidateChecksum(&e, &x), ORV_OK);
  EXPECT_EQ(web->backing_error(), "");
  // A missing image keeps the server's answer for the caller.
  EXPECT_EQ(DiskImage::Open(server_->url("/files/gone.img"), oo, &web), ORV_ENOENT);
  EXPECT_NE(error.find("404"), std::string::npos) << error;
  // A file that is no image: refused as one, like a file.
  EXPECT_EQ(DiskImage::Open(server_->url("/files/blob"), oo, &web), ORV_EFTYPE);
}

}  // namespace
}  // namespace orv::diskimage
