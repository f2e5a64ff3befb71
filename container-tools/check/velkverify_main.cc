// velkverify: checks a container on a device, an image file or a special-device directory.
#include "container-tools/check/velkverify_entry.h"
#include "container/volume/velk_register.h"

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  return velkverify_main(argc, argv);
}
