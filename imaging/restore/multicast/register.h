// The registration of the multicast client and server with the restore: the program calls
// RegisterMulticast once at start-up, before it parses its command line, and the restore
// then reaches this folder's functions through its table (imaging/restore/multicast_ops.h).
#pragma once

namespace orv::blockcast::mcast {

void RegisterMulticast();

}  // namespace orv::blockcast::mcast
