// A module for the bundle tests.
extern "C" __attribute__((visibility("default"))) int bundle_test_answer(void) { return 42; }
