// A flash-programmer booster for the booster tests.
extern "C" {
__attribute__((visibility("default"))) int ZDbooster_interface_init_zandor_api(void* handoff) {
  return handoff == nullptr ? 0 : 0;
}
__attribute__((visibility("default"))) int ZDbooster_interface_create_swdflasher(void) {
  return 42;
}
__attribute__((visibility("default"))) int ZDbooster_interface_create_cpu(void) { return 7; }
}
