// Socket set-up shared by the stream sender and the receiver. Results are platform error
// numbers (0 on success).
#pragma once

#include <stdint.h>
#include <sys/socket.h>

namespace orv::blockcast::mcast {

// Sets the send (or receive) buffer as large as the system allows, up to 10,000,000 bytes.
int MaximizeSocketBuffer(int sock, bool for_sending);
// The multicast hop limit (IPv6) or time-to-live (IPv4); 47 for another family.
int SetMulticastTTL(int sock, int hops);
// The outgoing multicast interface by name (or index): IPv4 uses the interface's address,
// IPv6 its index; the sender's own datagrams are looped back to local receivers.
int SetMulticastInterface(int sock, const char* name, unsigned index);
// Joins the group with MCAST_JOIN_GROUP on the interface (0: the system's default).
int JoinMulticastGroup(int sock, const sockaddr* group, socklen_t len, unsigned index);
int LeaveMulticastGroup(int sock, const sockaddr* group, socklen_t len);

}  // namespace orv::blockcast::mcast
