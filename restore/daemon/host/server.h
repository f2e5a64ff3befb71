// The server process: the checkpointed start-up table, the listening socket and the event
// loop on the listening socket and the result pipe. RunServer returns the process's exit
// status (0 when the run ended with the success byte).
//
// Listening address and port: 127.0.0.1:62078 by default. ORVANE_TOLVAR_ADDRESS names
// another IPv4 address to bind (for example 0.0.0.0 on a device whose USB channel needs it)
// and ORVANE_TOLVAR_PORT another port (0: the system chooses; the port is then logged as
// "listening on port %u").
//
// At most 50 connections are served at once. When all 50 are taken the loop stops
// accepting (later connections wait in the backlog) but goes on reading the result pipe.
#pragma once

#include <stdint.h>

#include "restore/daemon/checkpoint/checkpoint.h"

extern "C" {
// Turns on the USB device interface for the host; 0 on success.
int enable_usb_connections(void);
int force_enable_usb_connections(void);
}

namespace tolvar {

constexpr uint16_t kDefaultPort = 62078;
constexpr int kMaxConnections = 50;

// Listening socket on address:port (TCP, IPv4, address reuse, backlog 128); -1 on failure.
int create_listen_socket(const char* address, uint16_t port);

int RunServer(const char* progname, checkpoint_engine_t* engine);

}  // namespace tolvar
