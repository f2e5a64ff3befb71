/*
 * Prepares sockets for multicast traffic: buffer size, hop limit, outgoing interface and group
 * membership. The option calls differ between IPv4 and IPv6, so the hop limit and interface
 * setters ask the socket itself for its family, while joining and leaving go by the family of the
 * group address. Nothing is kept between calls.
 */
#include "imaging/restore/multicast/sockets.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/base/errors.h"

namespace orv::blockcast::mcast {
namespace {

// Reads the family from the local address, which the system fills in even before the socket is
// bound. A failure gives -1, which matches neither family, so the callers answer ORV_EAFNOSUPPORT.
int Family(int sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family;
}

int GroupRequest(int sock, const sockaddr* group, socklen_t len, unsigned index, int option) {
  // The address is copied into a sockaddr_storage, so a longer one would overrun req.
  if (len > sizeof(sockaddr_storage)) return ORV_EINVAL;
  group_req req{};
  req.gr_interface = index;
  memcpy(&req.gr_group, group, len);
  int level = group->sa_family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  if (setsockopt(sock, level, option, &req, sizeof req) != 0) return orv_errno();
  return 0;
}

}  // namespace

int MaximizeSocketBuffer(int sock, bool for_sending) {
  int opt = for_sending ? SO_SNDBUF : SO_RCVBUF;
  int good = 1000, bad = 10000000;
  if (setsockopt(sock, SOL_SOCKET, opt, &good, sizeof good) != 0) return orv_errno();
  // Linux caps the plain option at the system's limit without a word; the super-user may
  // go past it.
  int force = for_sending ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
  if (setsockopt(sock, SOL_SOCKET, force, &bad, sizeof bad) == 0) return 0;
  if (setsockopt(sock, SOL_SOCKET, opt, &bad, sizeof bad) == 0) return 0;
  if (errno != ENOBUFS) return orv_errno();
  // Linux caps the size silently; a refusal searches for the largest accepted size.
  while (good < bad - 1) {
    // Here good has been accepted and bad refused, so the loop closes in on the border between
    // them. The first try is 1000 + 9999000 / 2 = 5000500, and about 24 halvings are enough.
    int mid = good + (bad - good) / 2;
    if (setsockopt(sock, SOL_SOCKET, opt, &mid, sizeof mid) == 0)
      good = mid;
    else
      bad = mid;
  }
  setsockopt(sock, SOL_SOCKET, opt, &good, sizeof good);
  return 0;
}

int SetMulticastTTL(int sock, int hops) {
  int f = Family(sock);
  if (f == AF_INET6) {
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0)
      return orv_errno();
    return 0;
  }
  if (f == AF_INET) {
    unsigned char ttl = (unsigned char)hops;
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return orv_errno();
    return 0;
  }
  return ORV_EAFNOSUPPORT;
}

// With both name and index given, IPv6 prefers the index and IPv4 the name. With neither, IPv6
// answers ORV_ENXIO, while IPv4 passes INADDR_ANY and leaves the choice to the system. A failure
// to switch loopback on is not reported.
int SetMulticastInterface(int sock, const char* name, unsigned index) {
  int f = Family(sock);
  unsigned char loop = 1;
  if (f == AF_INET6) {
    unsigned idx = index ? index : (name && name[0] ? if_nametoindex(name) : 0);
    if (!idx) return ORV_ENXIO;
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0)
      return orv_errno();
    unsigned on = 1;
    setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
    return 0;
  }
  if (f != AF_INET) return ORV_EAFNOSUPPORT;
  in_addr addr{};
  addr.s_addr = htonl(INADDR_ANY);
  char ifname[IF_NAMESIZE] = {};
  if (name && name[0]) {
    strncpy(ifname, name, IF_NAMESIZE - 1);
  } else if (index) {
    if (!if_indextoname(index, ifname)) return ORV_ENXIO;
  }
  if (ifname[0]) {
    ifreq ifr{};
    memcpy(ifr.ifr_name, ifname, IF_NAMESIZE);
    ifr.ifr_addr.sa_family = AF_INET;
    // IPv4 selects the interface by its address, so one that has no IPv4 address is refused here.
    if (ioctl(sock, SIOCGIFADDR, &ifr) != 0) return ORV_ENXIO;
    addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
  }
  if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) return orv_errno();
  setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  return 0;
}

int JoinMulticastGroup(int sock, const sockaddr* group, socklen_t len, unsigned index) {
  return GroupRequest(sock, group, len, index, MCAST_JOIN_GROUP);
}

int LeaveMulticastGroup(int sock, const sockaddr* group, socklen_t len) {
  return GroupRequest(sock, group, len, 0, MCAST_LEAVE_GROUP);
}

}  // namespace orv::blockcast::mcast
