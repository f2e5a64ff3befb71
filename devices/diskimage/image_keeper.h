// The keeper of a writable disk shown through an image's own layer (internal to the
// simulated disk-image controller, kadix_controller.h).
//
// An enciphered or compressed image file is attached as its deciphered or inflated bytes,
// read-write: they live in a memory file the loop device stands on. The keeper is a process of
// its own, started by the attach and outliving it, that holds that memory file and what the
// image's layer needs to write them back: the unlocked encryption layer (its keys never leave
// the keeper's memory), or the image as it was opened (its format). Asked through its socket
// (an abstract Unix socket whose name the backing-store entry keeps; only the keeper's own
// user or root are answered), it writes the bytes back and, when that succeeded, ends: an
// enciphered image gets the blocks whose bytes changed enciphered in place and synced; a
// compressed one, when anything changed, is made anew in its format beside the image, synced
// and renamed over it. A failed write-back is answered with its error and the keeper stays
// (the disk stays attached, nothing is lost). When the loop device lets go of the memory file
// without being asked (a loop device cleared by other means), the keeper writes back and ends
// by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orv::diskimage {
class DiskImage;
class EncryptedLayer;
}  // namespace orv::diskimage

namespace orv::devices {

struct KeeperImage {
  std::string image;  // the image's device path
  int image_fd = -1;  // the image file, open read-write (enciphered images)
  std::unique_ptr<orv::diskimage::EncryptedLayer> layer;  // unlocked, reading image_fd
  std::shared_ptr<orv::diskimage::DiskImage> compressed;  // the image as it was opened
  uint64_t plain_length = 0;  // bytes of the memory file that are the image's
};

// Starts the keeper of the memory file `mem_fd`, which the loop device `loop` (a host path)
// stands on. *socket_name gets the keeper's socket name (without its leading NUL). The keeper
// has its own copies of the descriptors; the caller closes its own. ORV_OK or an ORV_E* code.
int StartImageKeeper(KeeperImage& what, int mem_fd, const std::string& loop,
                     std::string* socket_name);

// Asks the keeper behind `socket_name` to write its disk's bytes back (see above); its answer:
// ORV_OK (the keeper has ended), the write-back's error, or ORV_ECONNREFUSED when no keeper
// answers.
int AskImageKeeperToWriteBack(const std::string& socket_name);

}  // namespace orv::devices
