// Stand-ins for the gas-gauge library's calls that the firmware steps make, until the library
// is linked in: no gauge opens, no firmware update is needed. Each is weak, so the library's
// definitions replace them.
#include "restore/daemon/firmware/gasgauge_calls.h"

extern "C" {
__attribute__((weak)) void* gasgauge_open(void) { return nullptr; }
__attribute__((weak)) void gasgauge_close(void*) {}
__attribute__((weak)) int gasgauge_disconnect(void*) { return -1; }
__attribute__((weak)) int gasgauge_swupdate(void) { return 0; }
}
