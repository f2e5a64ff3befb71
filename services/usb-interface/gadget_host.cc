// gadget-host: a small USB device function that loads the device-interface plug-in, binds it
// to the first "RgUSBDeviceInterface" service of the device directory, configures one
// interface with a bulk pipe pair, moves one buffer each way (one of them asynchronously on
// the run loop) and prints the calls the simulated service saw.
#include <dlfcn.h>
#include <stdio.h>

#include <cstring>

#include "devices/usbgadget/usb_gadget_device.h"
#include "platform/base/cli.h"
#include "services/usb-interface/gadgetplug.h"

namespace {

void on_written(void* ctx, int32_t result, uint64_t transferred) {
  printf("write completed on the run loop: result 0x%x, %llu bytes\n",
         static_cast<unsigned>(result), static_cast<unsigned long long>(transferred));
  *static_cast<bool*>(ctx) = true;
}

}  // namespace

namespace {
const char kCliUsage[] =
    "usage: gadget-host plugin-module\n"
    "Loads a USB device-interface plug-in and runs it against the USB device controller.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_options(argc, argv, "gadget-host", "", nullptr, kCliUsage); s_ >= 0)
    return s_;
  if (argc != 2) {
    fprintf(stderr, "usage: gadget-host plugin-module\n");
    return orv::kUsageStatus;
  }
  orv::devices::usbgadget::register_driver();
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "gadget-host: %s\n", dlerror());
    return 1;
  }
  auto factory =
      reinterpret_cast<RgUSBDeviceFactoryFunction>(dlsym(module, kRgUSBDeviceFactoryName));
  OrvUUID type{}, iid{};
  OrvUUIDFromString(kRgUSBDeviceInterfaceTypeIDString, &type);
  OrvUUIDFromString(kRgUSBDeviceInterfaceIDString, &iid);
  auto** plug = factory ? static_cast<OrvPlugInInterface**>(factory(nullptr, type)) : nullptr;
  rg_service_t service = RgServiceGetMatchingService(
      kRgMasterPortDefault, RgServiceMatching(kRgUSBDeviceInterfaceClassName));
  if (!plug || !service) {
    fprintf(stderr, "gadget-host: no plug-in or no %s service\n", kRgUSBDeviceInterfaceClassName);
    return 1;
  }
  int32_t order = 0;
  int32_t r = (*plug)->Probe(plug, nullptr, service, &order);
  if (r == 0) r = (*plug)->Start(plug, nullptr, service);
  void* out = nullptr;
  if (r == 0) r = (*plug)->QueryInterface(plug, iid, &out);
  if (r != 0) {
    fprintf(stderr, "gadget-host: binding failed: 0x%x\n", static_cast<unsigned>(r));
    return 1;
  }
  auto** dev = static_cast<RgUSBDeviceInterfaceInterface**>(out);
  const uint8_t functional[] = {5, 0x24, 0, 0x10, 1};
  uint64_t in_pipe = 0, out_pipe = 0;
  RgUSBDeviceData* data = nullptr;
  (*dev)->open(dev, 0);
  (*dev)->scheduleWithRunLoop(dev, OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode);
  (*dev)->setDescription(dev, "Demo serial function");
  (*dev)->setClassForAlternateSetting(dev, 0, 0x02);
  (*dev)->setSubClassForAlternateSetting(dev, 0, 0x02);
  (*dev)->setProtocolForAlternateSetting(dev, 0, 0x01);
  (*dev)->appendStandardClassOrVendorDescriptor(dev, 0, functional, sizeof functional, 0);
  (*dev)->createPipe(dev, 0, 2, 1, 512, 0, 0, &in_pipe);
  (*dev)->createPipe(dev, 0, 2, 0, 512, 0, 0, &out_pipe);
  (*dev)->commitConfiguration(dev);
  (*dev)->createData(dev, 512, &data);
  uint32_t length = 64;
  r = (*dev)->readPipe(dev, out_pipe, data, &length);
  printf("read: result 0x%x, %u bytes\n", static_cast<unsigned>(r), length);
  bool written = false;
  (*dev)->writePipeAsync(dev, in_pipe, data, 128, on_written, &written);
  while (!written &&
         OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 1.0, true) == kOrvRunLoopRunHandledSource) {
  }
  RgUSBDeviceDataRelease(data);
  (*dev)->close(dev, 0);
  (*dev)->Release(dev);
  (*plug)->Release(plug);
  RgObjectRelease(service);
  printf("calls the device-interface service saw (selector: scalars [structure bytes]):\n");
  for (const auto& c : orv::devices::usbgadget::calls()) {
    printf("  %2u%s:", c.selector, c.async ? " async" : "");
    for (uint64_t v : c.scalars) printf(" 0x%llx", static_cast<unsigned long long>(v));
    if (!c.structure.empty()) printf(" [%zu]", c.structure.size());
    printf("\n");
  }
  return 0;
}
