// The control channel: one TCP connection between server and client carrying XML property
// lists (requests and XML replies) and raw replies.
//
// The server connects and the client listens. A message reader appends reads of at most
// 1024 bytes until the buffer holds one whole property list, at most kMaxControlMessage
// bytes (a longer message is refused with 7, "argument list too long"); a raw reader reads
// an exact count. Writers write every byte (MSG_NOSIGNAL: a closed peer is an error, not a
// signal).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace orv::blockcast::mcast {

constexpr size_t kMaxControlMessage = 1u << 20;
constexpr int kMessageTooLong = 7;
// The server reaches its one client here; something outside the tool carries it over.
constexpr uint16_t kClientRelayPort = 12345;
constexpr uint16_t kDefaultStreamPort = 7800;

// The port of the service "blockcast" in the services database, else 7800.
uint16_t LookUpStreamPort();

// Connects to host:port (stream sockets, any family): socket or -1 with errno set to a
// Linux errno (EADDRNOTAVAIL when the name does not resolve).
int ConnectToStreamClient(const char* host, uint16_t port);
// Listens on address:port with a backlog of 1 and accepts one connection: socket or -1
// with the platform error number in *error.
int AcceptStreamServer(const char* address, uint16_t port, int* error);

// 0 or a platform error number (5 when the peer closed before everything was written).
int WriteAll(int fd, const void* data, size_t len);
// Reads one property-list message: 0 and the parsed object; 5 when the connection ended
// first (nothing or a partial message), kMessageTooLong, or the read's error.
int ReadMessage(int fd, std::vector<uint8_t>* raw, yk::Ref<YkTypeRef>* out);
// Reads exactly len bytes: 0, 5 on an early end, or the read's error.
int ReadExact(int fd, void* buf, size_t len);

// XML bytes of a property list.
std::vector<uint8_t> MessageBytes(YkTypeRef plist);

}  // namespace orv::blockcast::mcast
