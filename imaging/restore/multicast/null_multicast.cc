// Multicast serving and receiving are not carried out by this system: the server verb and
// a blockcast:// source end with "not supported" (45) and a message.
#include "imaging/restore/messages.h"
#include "imaging/restore/restore.h"

namespace orv::blockcast {

int ServeMulticast(BlockcastContext*, const char*) {
  PostError("Multicast serving is not supported on this system");
  return 45;
}

}  // namespace orv::blockcast
