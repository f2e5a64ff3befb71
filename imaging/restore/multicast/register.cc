// The multicast table the program registers with the restore (see register.h).
#include "imaging/restore/multicast/register.h"

#include "imaging/restore/multicast/client.h"
#include "imaging/restore/multicast/server.h"
#include "imaging/restore/multicast_ops.h"

namespace orv::blockcast::mcast {

void RegisterMulticast() {
  static constexpr MulticastOps kOps = {
      ReceiveMulticastImage, OpenStreamedImage,     CloseStreamedImage,     ActiveStreamCopySource,
      StreamFilesystems,     StreamPartitionExtent, ReadServerConfiguration};
  RegisterMulticastOps(&kOps);
}

}  // namespace orv::blockcast::mcast
