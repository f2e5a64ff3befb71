// The run-time table through which the restore reaches the multicast client and server.
#include "imaging/restore/multicast_ops.h"

#include <atomic>

#include "platform/base/errors.h"

namespace orv::blockcast {
namespace {

// What the table answers before the program registered it.
int NoReceive(BlockcastContext*, bool*) { return ORV_ENOTSUP; }
int NoOpen(BlockcastContext*) { return ORV_ENOTSUP; }
int CloseSourceOnly(BlockcastContext* c) {
  if (c) c->source_image.reset();
  return 0;
}
StreamCopySource* NoCopySource() { return nullptr; }
YkDictionaryRef NoFilesystems() { return nullptr; }
int NoPartitionExtent(uint32_t, uint64_t*, uint64_t*) { return ORV_ENOTSUP; }
int NoServerConfiguration(const std::string&, YkDictionaryRef) { return ORV_ENOTSUP; }

constexpr MulticastOps kNone = {NoReceive,
                                NoOpen,
                                CloseSourceOnly,
                                NoCopySource,
                                NoFilesystems,
                                NoPartitionExtent,
                                NoServerConfiguration};

// Constant-initialised, so that a registration from any point of start-up finds it ready.
std::atomic<const MulticastOps*> g_ops{&kNone};

}  // namespace

void RegisterMulticastOps(const MulticastOps* ops) {
  g_ops.store(ops ? ops : &kNone, std::memory_order_release);
}

const MulticastOps& Multicast() { return *g_ops.load(std::memory_order_acquire); }

}  // namespace orv::blockcast
