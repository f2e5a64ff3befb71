// velkverify: checks a container on a device, an image file or a special-device directory.
#include "container-tools/check/velkverify_entry.h"

int main(int argc, char** argv) { return velkverify_main(argc, argv); }
