// A booster bundle without its initialisation function.
extern "C" __attribute__((visibility("default"))) int ZDbooster_interface_create_swdflasher(void) {
  return 99;
}
