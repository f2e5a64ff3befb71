// The USB service-tunnel library, as its clients load it: at run time from
// "/usr/lib/libtethra.dylib" of the device directory, its functions looked up by name.
//
// This system's stand-in (tethra.cc, the module libtethra) serves each checked-in service
// as a project service socket of byte-stream type: a Unix SOCK_STREAM listener at
// "/var/run/services/<name>" of the device directory (platform/service's check-in rules:
// names of letters, digits, '.', '-' and '_'; a stale socket replaced, a live one or
// anything else refused). What the host's side of the tunnel opens there is one connection:
// a thread of the library accepts it and hands it to the service's delivery function.
// Delivery runs on that thread, one connection at a time per service, and owns the
// connection until it calls tethra_disconnect.
//
// Connections are opaque; each has one descriptor (tethra_get_socket) a caller may poll,
// while reads, writes and the close go through tethra_recv, tethra_send and
// tethra_disconnect. tethra_send never raises SIGPIPE. Results follow recv(2) and send(2):
// a count, 0 at the end of the stream, -1 with errno set.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define kTethraLibraryPath "/usr/lib/libtethra.dylib"

typedef struct tethra_conn* tethra_conn_t;
typedef void (*tethra_delivery_fn)(void* context, tethra_conn_t conn);

// 0, or an ORV_E* code (22 for a bad name, 48 when a live service holds the path).
typedef int (*tethra_checkin_relq_fn)(const char* service, tethra_delivery_fn deliver,
                                      void* context);
typedef ssize_t (*tethra_send_fn)(tethra_conn_t conn, const void* bytes, size_t size);
typedef ssize_t (*tethra_recv_fn)(tethra_conn_t conn, void* buf, size_t size);
typedef void (*tethra_disconnect_fn)(tethra_conn_t conn);
typedef int (*tethra_get_socket_fn)(tethra_conn_t conn);

int tethra_checkin_relq(const char* service, tethra_delivery_fn deliver, void* context);
ssize_t tethra_send(tethra_conn_t conn, const void* bytes, size_t size);
ssize_t tethra_recv(tethra_conn_t conn, void* buf, size_t size);
void tethra_disconnect(tethra_conn_t conn);
int tethra_get_socket(tethra_conn_t conn);

#ifdef __cplusplus
}
#endif
