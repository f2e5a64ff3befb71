// The multicast client and server as the restore reaches them. They live above the restore
// (imaging/restore/multicast/, which builds on this library): the restore calls them only
// through the table below, which the program registers at start-up, before it parses its
// command line (blockcast: orv::blockcast::mcast::RegisterMulticast).
//
// Registering again replaces the table; null puts the unregistered answers back, which are
// those of a build without multicast: receiving, opening a stream, a stream's partition
// extent and reading a server configuration answer 45; closing releases the context's source
// image (an image file or a web source) and answers 0; there is no stream copy source and no
// stream file systems (null). Registration and look-up are safe from any thread; the table
// is the registrant's and lives as long as the process.
#pragma once

#include <stdint.h>

#include <string>

#include "imaging/restore/context.h"
#include "platform/plist/yk_ref.h"

namespace orv::blockcast {

struct StreamCopySource;

struct MulticastOps {
  // Receives the stream of a blockcast:// source (*done set once a --file copy is saved).
  int (*receive_image)(BlockcastContext* c, bool* done);
  // The restore's source image on the stream: 0 (c->source_image set) or an error.
  int (*open_streamed_image)(BlockcastContext* c);
  // Releases the source image and, with a stream, its reader, receiver and connections. 0.
  int (*close_streamed_image)(BlockcastContext* c);
  // The copy engine's view of the opened stream (none before open_streamed_image).
  StreamCopySource* (*active_copy_source)();
  // The stream metadata's "Filesystems" (none without a stream).
  YkDictionaryRef (*stream_filesystems)();
  // The extent in sectors of the stream's partition with this "Partition ID".
  int (*stream_partition_extent)(uint32_t partition_id, uint64_t* offset, uint64_t* size);
  // The server's configuration from `dict` or, when it is none, from the property list at
  // `path`: 0, or an error after a warning.
  int (*read_server_configuration)(const std::string& path, YkDictionaryRef dict);
};
void RegisterMulticastOps(const MulticastOps* ops);
const MulticastOps& Multicast();

}  // namespace orv::blockcast
