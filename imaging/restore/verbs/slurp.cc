// The slurp verb: serves the used sectors of a device to one peer over TCP.
//
// The peer receives a 4-byte big-endian length, an XML property list {"Media size",
// "Data Runs": [{"Origin", "Length"}]} (sectors) and then the sectors of each run in order.
// The server listens on 127.0.0.1 unless the setting ORVANE_SLURP_ADDRESS names another
// IPv4 address; the port is --port, else the "blockcast" service's port, else 7800.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "imaging/restore/restore.h"
#include "imaging/restore/verbs/layout.h"
#include "platform/base/errors.h"
#include "platform/media/device_node.h"
#include "platform/media/fsinfo.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {
namespace {

namespace pl = media::pl;
// Works out which sectors of a device are in use from its partition map and file systems, then
// waits for one connection and streams them. SlurpDevice builds and encodes the run list before it
// listens, so a device that cannot be opened is reported without a peer. The same list then drives
// the read loop, which is what lets the peer place the bytes. Where a structure cannot be
// interpreted, more is sent rather than less.
constexpr uint64_t kChunkSectors = 2048;

struct Desc {
  uint64_t media_size = 0;
  std::vector<media::Run> runs;
};

Desc WholeMediaDescription(media::Medium& m, uint64_t origin) {
  Desc d;
  d.media_size = m.sector_count();
  d.runs.push_back({origin, m.sector_count()});
  return d;
}

// Returns 0 on each path: when the layout cannot be read, the description falls back to the whole
// device. With raw set, the map is not looked at.
int Describe(const media::MediumRef& dev, bool raw, Desc* out) {
  if (raw) {
    *out = WholeMediaDescription(*dev, 0);
    return 0;
  }
  media::PartitionMap map;
  int rc = media::XwYkReadMedia(*dev, &map);
  Desc d;
  d.media_size = dev->sector_count();
  if (rc == ORV_OK) {
    // The sectors of the map structures themselves.
    if (map.scheme == "GPT") {
      // A GPT starts with the protective MBR, the header and 32 sectors of entries, 34 in all. The
      // backup at the end has no MBR, hence 33 there.
      d.runs.push_back({0, 34});
    } else {
      d.runs.push_back({0, 1});
    }
    for (const auto& p : map.partitions) {
      media::MediumRef sub;
      // A partition that cannot be opened as a range discards the runs gathered so far in favour
      // of the whole device.
      if ((rc = media::XwMediaCreateWithSubRange(dev, p.offset, p.size, &sub)) != ORV_OK) {
        *out = WholeMediaDescription(*dev, 0);
        return 0;
      }
      media::FsInfo info;
      media::FsInfoOptions o;
      o.record_runs = true;
      // With the partition's start given here, the runs are appended unshifted as sector numbers
      // of the device.
      o.start_offset = p.offset;
      if (media::XwYkCreateFSInfo(*sub, o, &info) == ORV_OK && !info.runs.empty()) {
        for (const auto& r : info.runs) d.runs.push_back(r);
      } else {
        // No recognised file system, or one that reports no runs: the partition is sent in full.
        d.runs.push_back({p.offset, p.size});
      }
    }
    if (map.scheme == "GPT" && dev->sector_count() >= 33)
      d.runs.push_back({dev->sector_count() - 33, 33});
    *out = d;
    return 0;
  }
  // Without a map the device may hold a file system directly. Other read errors skip this and go
  // to the whole device.
  if (rc == media::kNoMap) {
    media::FsInfo info;
    media::FsInfoOptions o;
    o.record_runs = true;
    if (media::XwYkCreateFSInfo(*dev, o, &info) == ORV_OK && !info.runs.empty()) {
      d.runs = info.runs;
      *out = d;
      return 0;
    }
  }
  *out = WholeMediaDescription(*dev, 0);
  return 0;
}

// s_port is in network order. It is converted to host order because AcceptStreamServer applies
// htons itself.
uint16_t LookUpStreamPort() {
  struct servent* s = getservbyname("blockcast", "tcp");
  return s ? ntohs(uint16_t(s->s_port)) : 7800;
}

// Blocks until a peer connects, then closes the listening socket, so a run serves a single
// connection. *conn is set only on success and is the caller's to close.
int AcceptStreamServer(uint16_t port, int* conn) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return orv_errno();
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const char* addr = getenv("ORVANE_SLURP_ADDRESS");
  if (!addr || !*addr) addr = "127.0.0.1";
  if (inet_pton(AF_INET, addr, &a.sin_addr) != 1) {
    close(ls);
    return ORV_EINVAL;
  }
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) {
    // Saved before close, which may overwrite errno.
    int e = orv_errno();
    close(ls);
    return e;
  }
  int c;
  do {
    c = accept(ls, nullptr, nullptr);
  } while (c < 0 && errno == EINTR);
  int e = c < 0 ? orv_errno() : 0;
  close(ls);
  if (c < 0) return e;
  *conn = c;
  return 0;
}

// send may take only part of the data, so the loop continues from where it stopped. MSG_NOSIGNAL
// turns a vanished peer into an error code instead of a SIGPIPE that would end the process.
int SendAll(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return orv_errno();
    }
    b += w;
    n -= size_t(w);
  }
  return 0;
}

}  // namespace

int SlurpDevice(const char* device_path, uint16_t port, bool raw) {
  media::MediumRef dev;
  int rc = media::OpenDeviceNode(device_path, media::OpenOptions{}, &dev);
  if (rc != ORV_OK) return rc;
  Desc d;
  if ((rc = Describe(dev, raw, &d)) != 0) return rc;
  auto top = pl::dict();
  pl::set_num(top.get(), "Media size", int64_t(d.media_size));
  auto runs = pl::array();
  for (const auto& r : d.runs) {
    auto e = pl::dict();
    pl::set_num(e.get(), "Origin", int64_t(r.origin));
    pl::set_num(e.get(), "Length", int64_t(r.length));
    YkArrayAppendValue(runs.get(), e.get());
  }
  pl::set(top.get(), "Data Runs", runs.get());
  std::vector<uint8_t> xml = pl::to_xml(top.get());
  // The length must fit the 4-byte prefix.
  if (xml.empty() || xml.size() > UINT32_MAX) return ORV_EINVAL;
  int conn = -1;
  if ((rc = AcceptStreamServer(port ? port : LookUpStreamPort(), &conn)) != 0) return rc;
  uint8_t len[4] = {uint8_t(xml.size() >> 24), uint8_t(xml.size() >> 16), uint8_t(xml.size() >> 8),
                    uint8_t(xml.size())};
  rc = SendAll(conn, len, 4);
  if (rc == 0) rc = SendAll(conn, xml.data(), xml.size());
  std::vector<uint8_t> buf(kChunkSectors * media::kSectorSize);
  for (const auto& r : d.runs) {
    uint64_t origin = r.origin, left = r.length;
    // rc still carries the result of the header sends, so a failure there skips the data
    // altogether.
    while (rc == 0 && left > 0) {
      uint64_t n = std::min(left, kChunkSectors);
      if ((rc = dev->read(origin, n, buf.data())) != 0) break;
      rc = SendAll(conn, buf.data(), n * media::kSectorSize);
      origin += n;
      left -= n;
    }
    if (rc != 0) break;
  }
  close(conn);
  return rc;
}

}  // namespace orv::blockcast
