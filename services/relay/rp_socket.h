// tunnelrelay's socket objects over stream descriptors.
//
// An RPSocket owns one connected or listening descriptor (close-on-exec, no SIGPIPE on
// write). close() shuts the descriptor down and marks the socket closed, so a thread
// blocked on it wakes; the descriptor itself is closed when the last reference goes
// ("Closed %@ after reading %lld bytes and writing %lld bytes" is logged then). Byte
// counters are atomic. Reads and writes are dumped in hexadecimal at level "Debug".
//
// Framed dictionaries: a 32-bit length in the host's byte order followed by that many bytes
// of a binary property list whose root is a dictionary. A length of 0xFFFFFFFF, or one
// above kMaxFrame, is refused before anything is allocated.
//
// Time-outs are device milliseconds (platform clock; -1 waits without limit).
//
// A connection delivered by the USB service-tunnel library (platform/tethra/tethra.h) is an
// RPSocket over the connection's descriptor whose reads, writes and final close go through
// the library's functions ("tethra fd=%d"); a listener for one of the library's services is
// a TethraService (tethra_service.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/plist/yk_ref.h"
#include "platform/tethra/tethra.h"

namespace orv::relay {

constexpr uint32_t kMaxFrame = 1u << 20;
constexpr size_t kExchangeChunk = 4096;

// The service-tunnel library's connection functions (all present, or no wrapper is made).
struct TethraConnOps {
  tethra_send_fn send = nullptr;
  tethra_recv_fn recv = nullptr;
  tethra_disconnect_fn disconnect = nullptr;
  tethra_get_socket_fn get_socket = nullptr;
};

class RPSocket {
 public:
  explicit RPSocket(int fd);
  // A connection of the service-tunnel library: owned from here on (disconnected when the
  // last reference goes).
  RPSocket(const TethraConnOps* ops, tethra_conn_t conn);
  virtual ~RPSocket();
  RPSocket(const RPSocket&) = delete;
  RPSocket& operator=(const RPSocket&) = delete;

  int fd() const { return fd_; }
  virtual std::string description() const;
  void set_name(const std::string& name);
  // One read or write; the count or -1 (errno set). Counted and dumped.
  ssize_t read(void* buf, size_t size);
  ssize_t write(const void* bytes, size_t size);
  // Waits for the descriptor to be readable; false on time-out.
  bool wait_readable(int timeout_ms);
  void shutdown();
  void close();
  bool closed() const { return closed_; }
  // Accepts one connection, waiting at most timeout_ms (0: only one already pending).
  virtual std::shared_ptr<RPSocket> accept(int timeout_ms);
  // Local port in host order, or -1.
  virtual int get_port();
  // Peer process id from the kernel (SO_PEERCRED), or -1.
  pid_t peer_pid();
  uint64_t bytes_read() const { return read_; }
  uint64_t bytes_written() const { return written_; }
  void reset_counters() {
    read_ = 0;
    written_ = 0;
  }

 protected:
  std::string name() const;

 private:
  int fd_;
  const TethraConnOps* ops_ = nullptr;
  tethra_conn_t conn_ = nullptr;
  mutable std::mutex lock_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> written_{0};
};

using RPSocketRef = std::shared_ptr<RPSocket>;

ssize_t RPSocketRead(RPSocket& s, void* buf, size_t size);
// Exactly n bytes within timeout_ms overall; false (logged) on error, EOF or time-out.
bool RPSocketReadBuffer(RPSocket& s, void* buf, size_t n, int timeout_ms = -1);
bool RPSocketWrite(RPSocket& s, const void* bytes, size_t n);
yk::Ref<YkDictionaryRef> RPSocketReadDictionary(RPSocket& s, int timeout_ms = -1);
bool RPSocketWriteDictionary(RPSocket& s, YkDictionaryRef dict);
// The dictionary as a frame; empty when it cannot be serialised.
std::string frame_dictionary(YkDictionaryRef dict);

// A TCP listener on 127.0.0.1, any port, backlog 128.
RPSocketRef RPCreateSocketAcceptingWithAddress();
// The descriptor handed over for `name` (LISTEN_FDS/LISTEN_FDNAMES), or -1 (logged).
int get_initra_socket(const std::string& name);
void reset_stats(RPSocket& s);
// Pumps both ways between a and b on one thread until either ends; then both are closed.
void ExchangeData(RPSocketRef a, RPSocketRef b);
// Runs ExchangeData on a thread of its own.
void start_exchange(RPSocketRef a, RPSocketRef b);

}  // namespace orv::relay
